// The secure store on a real small disk (a tmpfs of its own): a first store is
// whole or absent at every free size, and a full disk is told as such, never
// as a lock or an I/O error, with nothing lost once there is room.

#include "platform/file_secure_store.h"

#include "core/errors.h"
#include "tests/support/coro.h"
#include "tests/support/dovecot_server.h"
#include "tests/support/small_disk.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace {

using StorePtr = std::shared_ptr<FileSecureStore>;

class FullDiskStoreTest : public ::testing::Test {
protected:
    void SetUp() override { QP_REQUIRE_SMALL_DISK(); }

    // The key file lies off the small disk, as ~/.config does.
    StorePtr open(const QString& folder) const
    {
        return std::make_shared<FileSecureStore>(folder, config.filePath(QFileInfo(folder).fileName() + ".key"));
    }
    static QStringList filesIn(const QString& folder)
    {
        return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    }
    // `call` fails for want of space, and says so.
    static void expectDiskFull(const std::function<void()>& call)
    {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const StoreFileError& error) {
            EXPECT_EQ(error.reason(), StoreFileError::Reason::diskFull) << error.toString().toStdString();
            EXPECT_TRUE(error.toString().contains(QStringLiteral("the disk is full")))
                << error.toString().toStdString();
        } catch (const AppException& error) {
            ADD_FAILURE() << "not told as a full disk: " << error.toString().toStdString();
        }
    }

    QTemporaryDir config;
};

TEST_F(FullDiskStoreTest, AFirstStoreIsWholeOrAbsentAtEveryFreeSize)
{
    SmallDisk disk(128 * 1024);
    const QString database = QString::fromLatin1(FileSecureStore::kFileName);
    int made = 0;
    int refused = 0;
    for (qint64 free = 0; free <= 96 * 1024; free += SmallDisk::kBlock) {
        SCOPED_TRACE(free);
        disk.clear();
        disk.leaveFree(free);
        // A path of its own each time: the process remembers every store it made.
        const QString folder = disk.filePath(QStringLiteral("data-%1").arg(free));
        bool failed = false;
        try {
            runTask(open(folder)->write(QStringLiteral("a"), QStringLiteral("1")));
        } catch (const StoreFileError& error) {
            failed = true;
            EXPECT_EQ(error.reason(), StoreFileError::Reason::diskFull) << error.toString().toStdString();
        } catch (const AppException& error) {
            failed = true;
            ADD_FAILURE() << "not told as a full disk: " << error.toString().toStdString();
        }

        // The store, with the log it may still need; or nothing at all.
        const QStringList files = filesIn(folder);
        const bool whole = files.contains(database);
        for (const QString& file : files)
            EXPECT_TRUE(file.startsWith(database) && !file.contains(QStringLiteral(".new-"))
                        && !file.endsWith(QStringLiteral(".lock")))
                << file.toStdString();
        if (!whole)
            EXPECT_TRUE(files.isEmpty()) << files.join(u' ').toStdString();
        made += whole ? 1 : 0;
        refused += failed ? 1 : 0;

        // Given room, the next start works with what is there.
        disk.makeRoom();
        StorePtr next = open(folder);
        EXPECT_EQ(runTask(next->read(QStringLiteral("a"))),
                  failed ? std::nullopt : std::optional<QString>(QStringLiteral("1")));
        runTask(next->write(QStringLiteral("b"), QStringLiteral("2")));
        EXPECT_EQ(runTask(next->read(QStringLiteral("b"))), QStringLiteral("2"));
    }
    // Both outcomes were met: the sizes reach from too little to enough.
    EXPECT_GT(refused, 0);
    EXPECT_GT(made, 0);
}

// Every call on a full disk, with the store closed (a reader needs room for its
// shared-memory index) or open, says the disk is full; nothing is lost.
TEST_F(FullDiskStoreTest, AFullDiskIsToldAsSuchAndLosesNothing)
{
    SmallDisk disk(1024 * 1024);
    const QString folder = disk.filePath(QStringLiteral("data"));
    const QMap<QString, QString> kept{{QStringLiteral("a"), QStringLiteral("1")},
                                      {QStringLiteral("b"), QString(2000, QLatin1Char('b'))}};
    {
        StorePtr store = open(folder);
        for (auto it = kept.cbegin(); it != kept.cend(); ++it)
            runTask(store->write(it.key(), it.value()));
    }
    const QString big(64 * 1024, QLatin1Char('x'));
    struct Case {
        const char* what;
        bool openFirst;
    };
    for (const Case c : {Case{"closed", false}, Case{"open", true}}) {
        SCOPED_TRACE(c.what);
        StorePtr store = open(folder);
        if (c.openFirst)
            EXPECT_EQ(runTask(store->read(QStringLiteral("a"))), QStringLiteral("1"));
        disk.fill();
        if (!c.openFirst)
            expectDiskFull([&] { runTask(store->read(QStringLiteral("a"))); });
        expectDiskFull([&] { runTask(store->write(QStringLiteral("c"), big)); });
        disk.makeRoom();
        EXPECT_EQ(runTask(store->readAll()), kept);
    }
    // A first store whose folder cannot even take the lock of its making.
    const QString other = disk.filePath(QStringLiteral("other"));
    disk.fill();
    expectDiskFull([&] { runTask(open(other)->write(QStringLiteral("a"), QStringLiteral("1"))); });
    EXPECT_TRUE(filesIn(other).isEmpty()) << filesIn(other).join(u' ').toStdString();
}

}  // namespace
