#pragma once

#include "core/json.h"
#include "core/time.h"
#include "data/accounts/mail_account.h"

#include <QCoroTask>
#include <QList>
#include <QMap>
#include <QString>

#include <limits>

// What a backup may carry of one account's cached folders: only folders that a
// restore accepts as they stand, each message rewritten through MailItem.
struct MailCacheSnapshot {
    struct Folder {
        QString path;
        Json messages = Json::array();  // MailItem::toJson records, in stored order
        qint64 encodedBytes = 0;        // UTF-8 size of the compact JSON of `messages`
        // Microseconds since the epoch of its newest dated message: the folder
        // most recently fetched into holds the newest mail.
        qint64 newestSentAt = std::numeric_limits<qint64>::min();
    };

    QList<Folder> folders;   // in the order of the stored caches
    int leftOutFolders = 0;  // left out as damaged, oversized or beyond the backup's limits

    // folder path -> messages, in order.
    Json toJson() const;
    qint64 messageCount() const;
};

// The restore limits a snapshot keeps to.
namespace backup_limits {
inline constexpr int maxFolderPathLength = 512;
inline constexpr qint64 maxCachedMessages = 50000;
inline constexpr qsizetype maxPlainBodyLength = 8388608;
inline constexpr qsizetype maxHtmlBodyLength = 524288;
}  // namespace backup_limits

// Folder path -> stored cache text, as SecureAccountVault::readMailCaches gives
// them. A folder stays only when its path has 1 to 512 characters, its text is
// a JSON array of records MailItem::fromJson reads, and no message body is over
// the limits; any other folder is left out whole. Never fails.
MailCacheSnapshot safeMailCacheSnapshot(const QMap<QString, QString>& caches);

// The payload of a backup of `accounts` (in vault order), with the snapshot of
// each account at the same index. Folders are taken newest-used first, across
// all accounts, until the next would take the cached messages over 50,000 or
// the payload over what one backup file holds; that folder and every older-used
// one are left out (and counted), so the payload always passes validation as far
// as the cached mail goes.
struct BackupPayload {
    Json payload;
    int leftOutFolders = 0;  // the snapshots' own plus those the limits left out
};
// `maxPayloadBytes` defaults to what one backup file holds.
BackupPayload buildBackupPayload(const QList<MailAccount>& accounts, QList<MailCacheSnapshot> snapshots,
                                 const DateTime& createdAt, qint64 maxPayloadBytes = -1);
// The same on a worker thread.
QCoro::Task<BackupPayload> prepareBackupPayload(QList<MailAccount> accounts, QList<MailCacheSnapshot> snapshots,
                                                DateTime createdAt);
