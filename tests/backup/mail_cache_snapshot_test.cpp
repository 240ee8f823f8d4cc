/*
 * Tests how cached mail folders become a snapshot and then part of a backup payload. Folder texts
 * keyed by path go through the snapshot step, which drops a folder whole when a restore would
 * refuse it and rewrites the records of the others. The payload step then favours folders with
 * newer mail until a message limit or a byte budget is reached. Its count of left-out folders
 * includes those the snapshot had already dropped, and one test hands the finished payload to the
 * restore code to show that both sides agree.
 */
#include "data/backup/mail_cache_snapshot.h"

#include "data/backup/local_auto_backup.h"
#include "data/backup/validated_backup_restore.h"
#include "data/mail/records/mail_item.h"
#include "tests/support/coro.h"

#include <gtest/gtest.h>

namespace {

// The stored text of a folder of `count` messages sent on `sentAt` (none: undated).
QString folderText(qint64 count, const char* sentAt = nullptr, const std::string& body = {})
{
    Json list = Json::array();
    for (qint64 i = 0; i < count; ++i) {
        // Uids start at 1, so folders with the same count, body and date length come out equally
        // large, which the byte budget test relies on.
        Json record = Json::object({{"uid", i + 1}, {"body", body}});
        // Without a date the key is absent rather than null or empty.
        if (sentAt)
            record["sentAt"] = sentAt;
        list.push_back(std::move(record));
    }
    return jsonText(list);
}

QStringList paths(const Json& folders)
{
    // This Json type keeps keys in insertion order, so comparing the returned list checks the
    // order of writing as well as the names.
    QStringList out;
    for (auto it = folders.begin(); it != folders.end(); ++it)
        out.append(qstr(it.key()));
    return out;
}

MailAccount account(const char* email) { return MailAccount({.email = QString::fromUtf8(email), .password = QStringLiteral("pw")}); }

const DateTime kCreated = DateTime::utc(2024, 7, 1, 12, 0, 0);

}  // namespace

TEST(MailCacheSnapshotTest, KeepsOnlyFoldersARestoreAcceptsAndRewritesTheirRecords)
{
    // Twelve folders go in and four come out. QMap sorts by path, so the survivors are expected in
    // sorted order whatever the order of the inserts.
    QMap<QString, QString> caches;
    caches.insert(QStringLiteral("INBOX"), QStringLiteral(R"([{"subject":"Hi","uid":3,"unknownKey":1}])"));
    caches.insert(QStringLiteral("Empty"), QStringLiteral("[]"));
    caches.insert(QStringLiteral("Broken JSON"), QStringLiteral("[{"));
    caches.insert(QStringLiteral("Not a list"), QStringLiteral(R"({"a":1})"));
    caches.insert(QStringLiteral("Not records"), QStringLiteral("[1]"));
    // The first record is fine, but the text uid in the second costs the whole folder; nothing is
    // kept in part.
    caches.insert(QStringLiteral("Wrong types"), QStringLiteral(R"([{"subject":"ok"},{"uid":"seven"}])"));
    // One character more than the 8,388,608 allowed in a plain body. The folder "At the limits"
    // holds exactly that many, and exactly 524,288 of HTML, so both bounds are inclusive.
    caches.insert(QStringLiteral("Big plain"), folderText(1, nullptr, std::string(8388609, 'b')));
    caches.insert(QStringLiteral("Big HTML"),
                  jsonText(Json::array({Json::object({{"htmlBody", std::string(524289, 'h')}})})));
    caches.insert(QStringLiteral("At the limits"),
                  jsonText(Json::array({Json::object(
                      {{"body", std::string(8388608, 'b')}, {"htmlBody", std::string(524288, 'h')}})})));
    caches.insert(QString(513, u'p'), QStringLiteral("[]"));
    caches.insert(QString(512, u'q'), QStringLiteral("[]"));
    caches.insert(QString(), QStringLiteral("[]"));

    const MailCacheSnapshot snapshot = runTask(LocalAutoBackup::prepareCacheSnapshot(caches));
    const Json folders = snapshot.toJson();
    EXPECT_EQ(paths(folders), (QStringList{QStringLiteral("At the limits"), QStringLiteral("Empty"),
                                           QStringLiteral("INBOX"), QString(512, u'q')}));
    EXPECT_EQ(snapshot.leftOutFolders, 8);
    // One message each from "INBOX" and "At the limits"; the two empty folders are kept but add
    // nothing.
    EXPECT_EQ(snapshot.messageCount(), 2);
    // The expected record is built without unknownKey, so this also shows that keys the mail
    // record does not know are dropped.
    EXPECT_EQ(folders["INBOX"][0], MailItem::fromJson(Json::object({{"subject", "Hi"}, {"uid", 3}})).toJson());
    for (const MailCacheSnapshot::Folder& folder : snapshot.folders)
        EXPECT_EQ(folder.encodedBytes, jsonBytes(folder.messages).size());
}

TEST(MailCacheSnapshotTest, PayloadKeepsTheNewestUsedFoldersWithinTheMessageLimit)
{
    QMap<QString, QString> first;
    first.insert(QStringLiteral("INBOX"), folderText(30000, "2024-06-30T08:00:00.000Z"));
    first.insert(QStringLiteral("Archive"), folderText(15000, "2020-01-01T08:00:00.000Z"));
    first.insert(QStringLiteral("Drafts"), QStringLiteral("[{"));
    QMap<QString, QString> second;
    second.insert(QStringLiteral("INBOX"), folderText(20000, "2024-05-30T08:00:00.000Z"));
    second.insert(QStringLiteral("Notes"), folderText(3));
    const QList<MailAccount> accounts{account("Ana@Example.org"), account("bo@example.org"), account("cy@example.org")};

    const BackupPayload built = runTask(prepareBackupPayload(
        accounts, {safeMailCacheSnapshot(first), safeMailCacheSnapshot(second), safeMailCacheSnapshot({})}, kCreated));

    // 30,000 + 20,000 fill the limit; the older Archive and the undated Notes stay out.
    EXPECT_EQ(built.leftOutFolders, 3);
    const Json& cache = built.payload["mailCache"];
    EXPECT_EQ(paths(cache), (QStringList{QStringLiteral("ana@example.org"), QStringLiteral("bo@example.org"),
                                         QStringLiteral("cy@example.org")}));
    EXPECT_EQ(paths(cache["ana@example.org"]), QStringList{QStringLiteral("INBOX")});
    EXPECT_EQ(paths(cache["bo@example.org"]), QStringList{QStringLiteral("INBOX")});
    // An account without folders still gets an entry, an empty object, instead of being skipped.
    EXPECT_EQ(cache["cy@example.org"], Json::object());
    EXPECT_EQ(paths(built.payload), (QStringList{QStringLiteral("accounts"), QStringLiteral("mailCache"),
                                                 QStringLiteral("createdAt")}));
    EXPECT_EQ(built.payload["accounts"][0], accounts[0].toJson());
    EXPECT_EQ(built.payload["createdAt"], "2024-07-01T12:00:00.000Z");
    EXPECT_NO_THROW(ValidatedBackupRestore::fromPayload(built.payload, {}));
}

TEST(MailCacheSnapshotTest, PayloadStaysWithinTheByteBudget)
{
    const std::string body(10000, 'b');
    QMap<QString, QString> caches;
    caches.insert(QStringLiteral("A"), folderText(3, "2024-06-03T00:00:00Z", body));
    caches.insert(QStringLiteral("B"), folderText(3, "2024-06-02T00:00:00Z", body));
    caches.insert(QStringLiteral("C"), folderText(3, "2024-06-01T00:00:00Z", body));
    const MailCacheSnapshot snapshot = safeMailCacheSnapshot(caches);
    const QList<MailAccount> accounts{account("ana@example.org")};

    // Size of the payload with all three folders, used as the reference point for the tighter
    // budgets.
    const qint64 everything = jsonBytes(buildBackupPayload(accounts, {snapshot}, kCreated).payload).size();
    const qint64 oneFolder = snapshot.folders[0].encodedBytes;
    // The budgets are an exact fit, one byte short, short by one folder's messages, and short by
    // two folders' messages plus 20 bytes, where names and separators matter too.
    for (const qint64 budget : {everything, everything - 1, everything - oneFolder, everything - 2 * oneFolder - 20}) {
        SCOPED_TRACE(budget);
        const BackupPayload built = buildBackupPayload(accounts, {snapshot}, kCreated, budget);
        EXPECT_LE(jsonBytes(built.payload).size(), budget);
        // C has the oldest mail and goes first, then B, so the kept folders must be a prefix of A,
        // B, C. With one left out, kept is 2 and the paths are A and B.
        const int kept = 3 - built.leftOutFolders;
        EXPECT_EQ(paths(built.payload["mailCache"]["ana@example.org"]),
                  (QStringList{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}.mid(0, kept)));
    }
    EXPECT_EQ(buildBackupPayload(accounts, {snapshot}, kCreated, everything).leftOutFolders, 0);
    // Folders are never cut short, so a single missing byte costs one complete folder.
    EXPECT_EQ(buildBackupPayload(accounts, {snapshot}, kCreated, everything - 1).leftOutFolders, 1);
}
