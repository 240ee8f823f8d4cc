// What the store has said it kept is on the device when it says so: every
// write's bytes synced before the call returns, and every folder it made synced
// into the folder above it. Seen through the file system calls themselves
// (sync_recorder.h), on real files.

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
