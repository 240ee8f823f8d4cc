// What the store has said it kept is on the device when it says so: every
// write's bytes synced before the call returns, and every folder it made synced
// into the folder above it. Seen through the file system calls themselves
// (sync_recorder.h), on real files.

#include "data/accounts/secure_account_vault.h"
#include "data/backup/local_auto_backup.h"
#include "platform/file_secure_store.h"
#include "tests/durability/sync_recorder.h"
#include "tests/support/coro.h"
#include "tests/support/qstring_printer.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace {

QString valueOf(int size, char seed)
{
    QString text;
    text.reserve(size);
    while (text.size() < size)
        text += QStringLiteral("{\"subject\":\"caf\u00e9 %1\",\"n\":[1,2,3]}").arg(QLatin1Char(seed));
    text.truncate(size);
    return text;
}

MailAccount account(const QString& email)
{
    return MailAccount({.email = email, .password = QStringLiteral("pw")});
}

class StoreDurabilityTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    SqliteSyncRecorder recorder;
    std::shared_ptr<FileSecureStore> store = std::make_shared<FileSecureStore>(
        dir.filePath(QStringLiteral("store")), dir.filePath(QStringLiteral("key/secure_store.key")));
    SecureAccountVault vault{store};
};

TEST_F(StoreDurabilityTest, EveryChangeIsSyncedBeforeTheCallReturns)
{
    const struct {
        const char* what;
        std::function<void()> change;
        bool writes;
    } cases[] = {
        {"a first value, in a new store", [&] { runTask(store->write(QStringLiteral("a"), valueOf(100, 'a'))); }, true},
        {"a value replaced", [&] { runTask(store->write(QStringLiteral("a"), valueOf(300, 'b'))); }, true},
        {"a value of 2 MB", [&] { runTask(store->write(QStringLiteral("big"), valueOf(2'000'000, 'c'))); }, true},
        {"an update",
         [&] {
             runTask(store->update(QStringLiteral("a"),
                                   [](std::optional<QString> current) { return current.value_or(QString()) + 'x'; }));
         },
         true},
        {"a removal", [&] { runTask(store->remove(QStringLiteral("a"))); }, true},
        {"an account added", [&] { runTask(vault.add(account(QStringLiteral("ana@example.org")))); }, true},
        {"the selected account", [&] { runTask(vault.writeSelectedAccountId(QStringLiteral("ana@example.org"))); },
         true},
        {"an account removed", [&] { runTask(vault.remove(QStringLiteral("ana@example.org"))); }, true},
        // A commit that changes nothing costs no write and no sync.
        {"the stored value again", [&] { runTask(store->write(QStringLiteral("big"), valueOf(2'000'000, 'c'))); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const qint64 written = recorder.bytesWritten();
        const int syncs = recorder.syncs();
        c.change();
        EXPECT_EQ(recorder.unsyncedFiles(), QStringList());
        EXPECT_EQ(recorder.bytesWritten() > written, c.writes);
        EXPECT_EQ(recorder.syncs() > syncs, c.writes);
    }
}

// Values of 20 KB until the log has been copied into the database (a thousand
// pages each time) and begun again several times.
TEST_F(StoreDurabilityTest, ChangesStaySyncedThroughCheckpoints)
{
    const QString database = QFileInfo(dir.path()).canonicalFilePath() + QStringLiteral("/store/secure_store.db");
    int checkpoints = 0;
    for (int i = 0; i < 700; ++i) {
        const qint64 copied = recorder.bytesWrittenTo(database);
        runTask(store->write(QStringLiteral("cache.%1").arg(i % 40), valueOf(20'000, char('a' + i % 26))));
        ASSERT_EQ(recorder.unsyncedFiles(), QStringList()) << "after write " << i;
        checkpoints += recorder.bytesWrittenTo(database) > copied;
    }
    EXPECT_GE(checkpoints, 2);
}

// Each folder made is synced into its parent after it is made, up to the first
// folder that existed (the temporary folder).
void expectEachSyncedIntoParent(const std::vector<FolderSyncRecorder::Event>& events, const QStringList& made)
{
    for (const QString& path : made) {
        SCOPED_TRACE(path.toStdString());
        const QString folder = QFileInfo(path).canonicalFilePath();
        const QString parent = QFileInfo(folder).absolutePath();
        auto at = std::find_if(events.begin(), events.end(), [&](const FolderSyncRecorder::Event& event) {
            return event.kind == FolderSyncRecorder::Event::Kind::made && event.folder == folder;
        });
        ASSERT_TRUE(at != events.end()) << "not made";
        const bool synced = std::any_of(at, events.end(), [&](const FolderSyncRecorder::Event& event) {
            return event.kind == FolderSyncRecorder::Event::Kind::synced && event.folder == parent;
        });
        EXPECT_TRUE(synced) << "not synced into " << parent.toStdString() << " after it was made";
    }
}

TEST(FolderDurabilityTest, TheStoreTheKeyFileAndTheBackupsHaveTheirFoldersSyncedIntoTheirParents)
{
    QTemporaryDir dir;
    const QString root = dir.path();
    FolderSyncRecorder folders;
    auto store = std::make_shared<FileSecureStore>(root + QStringLiteral("/data/Company/Product"),
                                                   root + QStringLiteral("/config/Company/Product/secure_store.key"));
    runTask(store->write(QStringLiteral("a"), QStringLiteral("b")));
    LocalAutoBackup backup(store, root + QStringLiteral("/data/Company/Product"));
    const QString backups = runTask(backup._directory());
    ASSERT_TRUE(QFileInfo(backups).isDir());

    expectEachSyncedIntoParent(folders.events(),
                               {root + QStringLiteral("/data"), root + QStringLiteral("/data/Company"),
                                root + QStringLiteral("/data/Company/Product"), root + QStringLiteral("/config"),
                                root + QStringLiteral("/config/Company"),
                                root + QStringLiteral("/config/Company/Product"),
                                root + QStringLiteral("/data/Company/Product/quillet-pro"),
                                root + QStringLiteral("/data/Company/Product/quillet-pro/auto-backups")});
}

}  // namespace
