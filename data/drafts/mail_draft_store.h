#pragma once

#include "core/async.h"
#include "core/clock.h"
#include "data/drafts/mail_compose_draft.h"
#include "platform/secure_store.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <utility>

// The compose screen's drafts, one secure-store value per account: a compact
// JSON array of draft records in insertion order. Stores keep no copy: every
// call reads the account's list from the secure store and every change writes
// the whole list back, once, as its last step, so a failed call changes nothing.
//
// Every operation on one account's drafts runs in that account's queue, which
// is shared by all draft stores of the process: a store made for a single call
// (account removal) still waits for the compose screen's own store. A call
// takes its place in the queue when it is made, and a failed call never stops
// the ones behind it.
//
// A list that cannot be read (over the size limit, not JSON, more than 20
// records, a bad record, a record of another account, a repeated id) is never
// repaired or skipped: save, delete and list of that account fail with a
// FormatException saying so until deleteAllForAccount removes it.
class MailDraftStore {
public:
    static constexpr int maxDrafts = 20;
    // Of the stored text in UTF-8, exactly as written (escapes included).
    static constexpr qsizetype maxStoredBytes = 262144;

    explicit MailDraftStore(SecureStorePtr store);

    // The address trimmed and lower-cased; ArgumentError "Missing draft account"
    // when nothing is left.
    static QString accountIdFor(const QString& address);
    // "quillet_pro.compose_drafts.v1." + the URI-component-encoded account id.
    static QString storageKey(const QString& address);

    // Stores the draft in the list of its accountId (as given: callers pass the
    // normalised id), in the place of the record with its id or last. StateError
    // "This account has reached the draft limit." for a new id beside 20
    // records, "This draft is too large to save securely." when the new list
    // would exceed maxStoredBytes; nothing is written then.
    QCoro::Task<void> save(MailComposeDraft draft);
    // Removes the records with that id; the key goes with the last record. An
    // id that is not stored is no error.
    QCoro::Task<void> deleteDraft(QString accountId, QString draftId);
    // Newest updatedAt first; equal times keep their stored order.
    QCoro::Task<QList<MailComposeDraft>> listForAccount(QString accountId);
    // Deletes the account's whole draft list once every draft operation of the
    // account queued before has ended. A bad address fails at once, without
    // queuing; a store failure reaches the caller and leaves the drafts stored.
    // The list is not read, so a damaged one is removed too.
    QCoro::Task<void> deleteAllForAccount(QString address);
    // Completes once every operation of the account queued before this call has
    // ended, whatever their outcome.
    static QCoro::Task<void> whenIdle(QString accountId);

    // "<microseconds since the epoch>-<random below 0x7FFFFFFF in lower-case hex>".
    static QString generateDraftId(const IClock& clock = systemClock());

private:
    // Runs `operation` alone for the account, after everything queued before it.
    template <async_detail::TaskFactory F>
    static auto _inAccountQueue(const QString& accountId, F operation) -> decltype(operation())
    {
        return _accountQueue().run(accountId, std::move(operation));
    }
    static KeyedGate& _accountQueue();

    static QCoro::Task<QList<MailComposeDraft>> _read(SecureStorePtr store, QString accountId);
    static QCoro::Task<void> _saveNow(SecureStorePtr store, QString accountId, MailComposeDraft draft);
    static QCoro::Task<void> _deleteNow(SecureStorePtr store, QString accountId, QString draftId);
    static QCoro::Task<QList<MailComposeDraft>> _listNow(SecureStorePtr store, QString accountId);

    SecureStorePtr _store;
};
