/*
 * Turns stored cache text into the payload of a backup. Each folder is parsed, rewritten through
 * MailItem and measured once; buildBackupPayload then ranks the folders of all accounts by their
 * newest message and charges them against a message budget and a byte budget. The byte count
 * starts from the serialized skeleton and grows by each folder's cost, so the whole payload need
 * not be serialized again to test its size. Folders that fit are moved into the skeleton, and the
 * others are only counted.
 */
#include "data/backup/mail_cache_snapshot.h"

#include "core/errors.h"
#include "core/worker.h"
#include "data/backup/encrypted_mail_backup.h"
#include "data/mail/records/mail_item.h"

#include <algorithm>
#include <optional>

namespace {

// The folder's records, or none when a restore would refuse any of them.
std::optional<MailCacheSnapshot::Folder> snapshotFolder(const QString& path, const QString& text)
{
    // The length is in UTF-16 units, as in the restore's own test: 512 passes, 513 does not.
    if (path.isEmpty() || path.size() > backup_limits::maxFolderPathLength)
        return std::nullopt;
    MailCacheSnapshot::Folder folder;
    folder.path = path;
    try {
        const Json stored = parseJson(text);
        if (!stored.is_array())
            return std::nullopt;
        for (const Json& record : stored) {
            if (!record.is_object())
                return std::nullopt;
            const MailItem item = MailItem::fromJson(record);
            // The same limits as in folderText of the restore. One oversized body drops the whole
            // folder, so a folder is never carried in part.
            if (item.body().size() > backup_limits::maxPlainBodyLength
                || item.htmlBody().size() > backup_limits::maxHtmlBodyLength)
                return std::nullopt;
            Json rewritten = item.toJson();
            // Read from the rewritten record, so the rank rests on the date the backup carries. A
            // message without a readable date is kept but does not affect the rank.
            if (const Json* sentAt = json::member(rewritten, "sentAt"); sentAt && sentAt->is_string()) {
                if (const auto when = DateTime::parseIso8601(qstr(sentAt->get_ref<const std::string&>())))
                    folder.newestSentAt = std::max(folder.newestSentAt, when->microsecondsSinceEpoch());
            }
            folder.messages.push_back(std::move(rewritten));
        }
    } catch (const std::exception&) {
        // Text that does not parse or a record that MailItem rejects costs only this folder; the
        // others still reach the backup.
        return std::nullopt;
    }
    folder.encodedBytes = jsonBytes(folder.messages).size();
    return folder;
}

// What one folder adds to the payload's compact JSON: its key, the colon, its
// records, and a comma unless it is the first of its account.
qint64 folderCost(const MailCacheSnapshot::Folder& folder, bool first)
{
    // The path is measured as JSON, so its quotes and escapes count. For INBOX with 100 bytes of
    // records the cost is 7 + 1 + 100 = 108 as the first folder and 109 as a later one.
    return jsonBytes(Json(toStdString(folder.path))).size() + 1 + folder.encodedBytes + (first ? 0 : 1);
}

Json payloadSkeleton(const QList<MailAccount>& accounts, const DateTime& createdAt)
{
    Json payload = Json::object();
    Json list = Json::array();
    for (const MailAccount& account : accounts)
        list.push_back(account.toJson());
    payload["accounts"] = std::move(list);
    Json cache = Json::object();
    // Every account gets an empty object, so its key and braces are already in the skeleton's size
    // and folderCost has only the contents to add.
    for (const MailAccount& account : accounts)
        cache[toStdString(account.id())] = Json::object();
    payload["mailCache"] = std::move(cache);
    payload["createdAt"] = toStdString(createdAt.toUtc().toIso8601());
    return payload;
}

}  // namespace

Json MailCacheSnapshot::toJson() const
{
    Json out = Json::object();
    for (const Folder& folder : folders)
        out[toStdString(folder.path)] = folder.messages;
    return out;
}

qint64 MailCacheSnapshot::messageCount() const
{
    qint64 count = 0;
    for (const Folder& folder : folders)
        count += qint64(folder.messages.size());
    return count;
}

MailCacheSnapshot safeMailCacheSnapshot(const QMap<QString, QString>& caches)
{
    MailCacheSnapshot snapshot;
    // QMap iterates in key order, so the folders come out sorted by path, which later settles ties
    // in rank within an account.
    for (auto it = caches.cbegin(); it != caches.cend(); ++it) {
        if (std::optional<MailCacheSnapshot::Folder> folder = snapshotFolder(it.key(), it.value()))
            snapshot.folders.append(std::move(*folder));
        else
            ++snapshot.leftOutFolders;
    }
    return snapshot;
}

BackupPayload buildBackupPayload(const QList<MailAccount>& accounts, QList<MailCacheSnapshot> snapshots,
                                 const DateTime& createdAt, qint64 maxPayloadBytes)
{
    if (snapshots.size() != accounts.size())
        throw ArgumentError(QStringLiteral("One cache snapshot is needed per account"));
    // A negative value, the default argument, stands for the limit of one backup file; 0 is a real
    // limit.
    if (maxPayloadBytes < 0)
        maxPayloadBytes = EncryptedMailBackup::maxPayloadBytes();

    BackupPayload result;
    result.payload = payloadSkeleton(accounts, createdAt);

    struct Candidate {
        qsizetype account;
        qsizetype folder;
        qint64 newest;
    };
    QList<Candidate> order;
    for (qsizetype a = 0; a < snapshots.size(); ++a) {
        result.leftOutFolders += snapshots[a].leftOutFolders;
        for (qsizetype f = 0; f < snapshots[a].folders.size(); ++f)
            order.append({a, f, snapshots[a].folders[f].newestSentAt});
    }
    // Stable, so folders of equal date keep account order and then path order. Undated folders
    // hold the smallest qint64 and come last.
    std::stable_sort(order.begin(), order.end(),
                     [](const Candidate& x, const Candidate& y) { return x.newest > y.newest; });

    QList<QList<bool>> kept;
    for (const MailCacheSnapshot& snapshot : snapshots)
        kept.append(QList<bool>(snapshot.folders.size(), false));
    QList<bool> accountHasFolder(snapshots.size(), false);
    qint64 messages = 0;
    // Size of the payload with no folders in it, the base to which each cost is added.
    qint64 bytes = jsonBytes(result.payload).size();
    qsizetype taken = 0;
    for (; taken < order.size(); ++taken) {
        const Candidate& c = order[taken];
        const MailCacheSnapshot::Folder& folder = snapshots[c.account].folders[c.folder];
        const qint64 count = qint64(folder.messages.size());
        const qint64 cost = folderCost(folder, !accountHasFolder[c.account]);
        // Stops at the first folder that does not fit instead of trying smaller ones: with 49,000
        // messages taken, a folder of 2,000 ends the loop even if one of 500 follows.
        if (messages + count > backup_limits::maxCachedMessages || bytes + cost > maxPayloadBytes)
            break;
        messages += count;
        bytes += cost;
        kept[c.account][c.folder] = true;
        accountHasFolder[c.account] = true;
    }
    // After a break, taken is the index of the refused folder, so it is counted too: 10 candidates
    // stopped at index 7 add 3.
    result.leftOutFolders += int(order.size() - taken);

    Json& cache = result.payload["mailCache"];
    for (qsizetype a = 0; a < snapshots.size(); ++a) {
        Json& folders = cache[toStdString(accounts[a].id())];
        for (qsizetype f = 0; f < snapshots[a].folders.size(); ++f) {
            // Moving avoids a second copy of the mail; the snapshots are this function's own
            // parameter and are not read again.
            if (kept[a][f])
                folders[toStdString(snapshots[a].folders[f].path)] = std::move(snapshots[a].folders[f].messages);
        }
    }
    return result;
}

QCoro::Task<BackupPayload> prepareBackupPayload(QList<MailAccount> accounts, QList<MailCacheSnapshot> snapshots,
                                                DateTime createdAt)
{
    // The worker's lambda owns its inputs, and it is mutable because a const capture could not be
    // moved out of.
    co_return co_await runOnWorker(
        [accounts = std::move(accounts), snapshots = std::move(snapshots), createdAt]() mutable {
            return buildBackupPayload(accounts, std::move(snapshots), createdAt);
        });
}
