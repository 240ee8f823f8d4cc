#pragma once

#include "core/json.h"
#include "data/accounts/mail_account.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <utility>

// Exactly what a restore may write, made from a decrypted backup payload and
// the accounts already configured. Every defect of the payload is a
// FormatException with its own sentence; more than 25 merged accounts is
// AccountLimitReachedException; the record readers' TypeErrors pass through.
class ValidatedBackupRestore {
public:
    // Folder path -> compact JSON array of the folder's message records, in payload order.
    using Folders = QList<std::pair<QString, QString>>;
    using MailCache = QList<std::pair<QString, Folders>>;

    // The existing accounts unchanged and in their order, then the backup's new ones.
    const QList<MailAccount>& accounts() const { return _accounts; }
    // Account id -> folders, for the backup's new accounts only, in payload order.
    const MailCache& mailCache() const { return _mailCache; }
    // The folders of one account id; empty when it has none here.
    Folders folders(const QString& accountId) const;

    // fromPayload on a worker thread.
    static QCoro::Task<ValidatedBackupRestore> prepare(Json payload, QList<MailAccount> existing);
    static ValidatedBackupRestore fromPayload(const Json& payload, const QList<MailAccount>& existing);

private:
    ValidatedBackupRestore(QList<MailAccount> accounts, MailCache mailCache)
        : _accounts(std::move(accounts)), _mailCache(std::move(mailCache))
    {
    }

    QList<MailAccount> _accounts;
    MailCache _mailCache;
};

// The backup accounts on a custom server whose credentials a restore would send
// somewhere the user has not approved: no existing account with the id, or one
// that is not custom or differs in trimmed hosts (case counts), ports or STARTTLS.
QList<MailAccount> backupServersRequiringApproval(const QList<MailAccount>& backup,
                                                  const QList<MailAccount>& existing);
