#pragma once

#include "core/async.h"
#include "core/errors.h"
#include "core/json.h"
#include "data/accounts/mail_account.h"
#include "platform/secure_store.h"

#include <QCoroTask>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <optional>

// The stored account list may hold at most 25 accounts (and no id twice).
class AccountLimitReachedException : public AppException {
public:
    AccountLimitReachedException();
    QString typeName() const override { return QStringLiteral("AccountLimitReachedException"); }
    // Not a state error: diagnostics count it with the other failures of ours.
    ErrorKind kind() const override { return ErrorKind::unexpected; }
    // "A maximum of 25 accounts is allowed."
    QString toString() const override { return message(); }
};

// The inbox watermark of an account: both values are positive.
struct InboxUidWatermark {
    qint64 uidNext = 0;
    qint64 uidValidity = 0;

    // {"uidNext": n, "uidValidity": v}
    Json toJson() const;
    // Only an object whose two members are JSON integers above 0; text is not parsed.
    static std::optional<InboxUidWatermark> fromJson(const Json& value);

    friend bool operator==(const InboxUidWatermark&, const InboxUidWatermark&) = default;
};

using UnreadCounts = QMap<QString, int>;
using InboxUidWatermarks = QMap<QString, InboxUidWatermark>;

// Everything kept per account apart from drafts, OAuth sessions and settings:
// the account list, unread counts, inbox watermarks, the selected account and
// the per-folder message caches. Holds no copy of anything: every call reads
// or writes the secure store. Account ids are MailAccount::id values.
//
// Adding and removing read and write the account list in one step of the
// store, so that copies of the program changing it at once lose nothing;
// beyond that only the selected-account writes are serialised, and callers run
// one account-list change at a time. A vault may be destroyed while its calls
// run: they hold the store themselves.
class SecureAccountVault {
public:
    static constexpr int maxAccounts = 25;
    static const QString accountsKey;        // "vorn_mail.accounts.v1"
    static const QString unreadCountsKey;    // "vorn_mail.unread_counts.v1"
    static const QString watermarksKey;      // "vorn_mail.uid_watermarks.v1"
    static const QString selectedAccountKey; // "vorn_mail.selected_account.v1"
    static const QString cacheKeyPrefix;     // "vorn_mail.cache."

    explicit SecureAccountVault(SecureStorePtr store);
    SecureAccountVault(const SecureAccountVault&) = delete;
    SecureAccountVault& operator=(const SecureAccountVault&) = delete;

    const SecureStorePtr& store() const { return _store; }

    // In stored order. An unreadable list (bad JSON, not an array of
    // records, a record MailAccount::fromJson refuses) fails the whole call.
    QCoro::Task<QList<MailAccount>> readAll();
    // Replaces the stored account with the same id in place, else appends;
    // a 26th account fails with AccountLimitReachedException.
    QCoro::Task<void> add(MailAccount account);
    // More than 25 entries or an id twice: AccountLimitReachedException, nothing written.
    QCoro::Task<void> replaceAll(QList<MailAccount> accounts);
    // Removes the account and everything kept for it: its caches, drafts and
    // OAuth session, the record, its unread count and its watermark, in that
    // order. Stops at the first failure up to the record; the count and
    // watermark steps never fail the call.
    QCoro::Task<void> remove(QString accountId);

    // A store failure reaches the caller; bad stored values degrade to {} or 0.
    QCoro::Task<UnreadCounts> readUnreadCounts();
    QCoro::Task<void> writeUnreadCounts(UnreadCounts counts);
    // Never fails: any failure, the store's included, gives {}.
    QCoro::Task<InboxUidWatermarks> readInboxUidWatermarks();
    QCoro::Task<void> writeInboxUidWatermarks(InboxUidWatermarks watermarks);

    // Queued behind the earlier selected-account writes of this vault; the
    // returned task reports only this write's failure, and a failure never
    // stops the writes queued after it. None deletes the key.
    QCoro::Task<void> writeSelectedAccountId(std::optional<QString> accountId);
    // Reads the store directly, not waiting for queued writes.
    QCoro::Task<std::optional<QString>> readSelectedAccountId();

    QCoro::Task<void> writeMailCache(QString accountId, QString cacheName, QString value);
    QCoro::Task<std::optional<QString>> readMailCache(QString accountId, QString cacheName);
    QCoro::Task<void> deleteMailCache(QString accountId, QString cacheName);
    // Every cache the account owns: decoded cache name -> value.
    QCoro::Task<QMap<QString, QString>> readMailCaches(QString accountId);

    // What the home screen reads to start, in one turn of the store: the
    // accounts, the selected account's id, the unread counts, the watermarks,
    // and the `cacheName` cache of the selected account (the first when none
    // is selected). Fails as readAll, readSelectedAccountId and
    // readUnreadCounts would, in that order; the watermarks never fail it, and
    // a cache that cannot be read is given as its failure.
    struct StartRead {
        QList<MailAccount> accounts;
        std::optional<QString> selectedAccountId;
        UnreadCounts unreadCounts;
        InboxUidWatermarks watermarks;
        QString cacheAccountId;  // whose cache was read; empty with no accounts
        std::optional<QString> cache;
        std::exception_ptr cacheFailure;
    };
    QCoro::Task<StartRead> readStart(QString cacheName);

    // The one definition of a cache key: "vorn_mail.cache." + E(id) + "." + E(name).
    // Backup import uses it to snapshot and roll back caches itself.
    static QString _cacheKey(const QString& accountId, const QString& cacheName);
    // "vorn_mail.cache." + E(id) + "."
    static QString _accountCachePrefix(const QString& accountId);
    // Among `keys`, those the account owns, given the stored `accounts`: they
    // begin with its prefix and with no longer prefix of another stored
    // account. Keeps the order of `keys`.
    static QStringList _ownedCacheKeys(const QString& accountId, const QStringList& keys,
                                       const QList<MailAccount>& accounts);

private:
    // The stored list's text read as _readAll reads it, and the text _write writes.
    static QList<MailAccount> _accountsOf(const std::optional<QString>& text);
    static QString _accountsText(const QList<MailAccount>& accounts);
    static QCoro::Task<QList<MailAccount>> _readAll(SecureStorePtr store);
    static QCoro::Task<void> _write(SecureStorePtr store, QList<MailAccount> accounts);
    static UnreadCounts _unreadCountsOf(const std::optional<QString>& text);
    static InboxUidWatermarks _watermarksOf(const std::optional<QString>& text);
    static QCoro::Task<UnreadCounts> _readUnreadCounts(SecureStorePtr store);
    static QCoro::Task<void> _writeUnreadCounts(SecureStorePtr store, UnreadCounts counts);
    // Bad stored values give {}; a store failure is thrown.
    static QCoro::Task<InboxUidWatermarks> _readWatermarksOrThrow(SecureStorePtr store);
    static QCoro::Task<void> _writeWatermarks(SecureStorePtr store, InboxUidWatermarks watermarks);
    // Deletes the owned caches one by one, ownership computed against `accounts`.
    static QCoro::Task<void> _deleteMailCaches(SecureStorePtr store, QString accountId,
                                               QList<MailAccount> accounts);

    SecureStorePtr _store;
    WriteChain _selectedAccountWrites;
};
