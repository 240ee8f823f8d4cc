// Saving a file the user chose, on a real small disk (a tmpfs of its own): a
// save is there, read back, or it failed and an earlier file is untouched.

#include "core/saved_file.h"

#include "core/errors.h"
#include "tests/support/coro.h"
#include "tests/support/dovecot_server.h"
#include "tests/support/read_faults/read_faults.h"
#include "tests/support/small_disk.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray pattern(qsizetype size, char seed)
{
    QByteArray bytes(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(seed + i % 251);
    return bytes;
}

class SavedFileTest : public ::testing::Test {
protected:
    void SetUp() override { QP_REQUIRE_SMALL_DISK(); }

    // Nothing but what the test put there, and the filler.
    static QStringList leftovers(const SmallDisk& disk)
    {
        QStringList names = QDir(disk.path()).entryList(QDir::Files | QDir::Hidden | QDir::System);
        names.removeAll(QStringLiteral(".filler"));
        return names;
    }
};

// Up to 16 KB a buffered write reaches the disk only when it is flushed, the
// step whose failure went unseen; 100 KB fails while it is written.
TEST_F(SavedFileTest, ASaveOntoAFullDiskFailsAndLeavesAnEarlierFileAsItWas)
{
    SmallDisk disk(512 * 1024);
    const QString target = disk.filePath(QStringLiteral("saved.bin"));
    const QByteArray earlier = pattern(3000, 'e');
    for (const qsizetype size : {qsizetype(100), qsizetype(4096), qsizetype(16 * 1024), qsizetype(100 * 1024)}) {
        for (const bool replacing : {false, true}) {
            for (const qint64 free : {qint64(0), qint64(size / 2)}) {
                SCOPED_TRACE(testing::Message() << size << " bytes, " << (replacing ? "over a file" : "a new file")
                                                << ", " << free << " bytes free");
                disk.clear();
                if (replacing) {
                    QFile old(target);
                    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
                    ASSERT_EQ(old.write(earlier), earlier.size());
                }
                disk.leaveFree(free);
                try {
                    runTask(saveFileOffThread(target, pattern(size, 's')));
                    ADD_FAILURE() << "said saved";
                } catch (const StateError& error) {
                    EXPECT_TRUE(error.message().startsWith(QStringLiteral("Could not write the file: ")))
                        << error.message().toStdString();
                }
                EXPECT_EQ(QFile::exists(target), replacing);
                if (replacing)
                    EXPECT_EQ(fileBytes(target), earlier);
                EXPECT_EQ(leftovers(disk), replacing ? QStringList{QStringLiteral("saved.bin")} : QStringList());

                // With room, the same save is whole.
                disk.makeRoom();
                runTask(saveFileOffThread(target, pattern(size, 's')));
                EXPECT_EQ(fileBytes(target), pattern(size, 's'));
                EXPECT_EQ(leftovers(disk), QStringList{QStringLiteral("saved.bin")});
            }
        }
    }
}

// The temporary beside the file must fit the file system's 255 bytes of a name
// as the file's own name does, however its characters are encoded.
TEST(SavedFileNameTest, ANameUpToTheLimitSavesAndReplacesWithNoTemporaryLeft)
{
    const QString ascii = QStringLiteral("attachment-with-a-long-name");
    const struct {
        const char* what;
        QString name;
    } cases[] = {
        {"232 bytes", ascii.repeated(9).left(228) + QStringLiteral(".pdf")},
        {"247 bytes", ascii.repeated(10).left(243) + QStringLiteral(".pdf")},
        {"255 bytes", ascii.repeated(10).left(251) + QStringLiteral(".pdf")},
        {"two-byte letters, 254 bytes", QString(125, QChar(0x00e9)) + QStringLiteral(".pdf")},
        {"four-byte characters, 255 bytes",
         QStringLiteral("abc") + QString::fromUtf8("\xf0\x9f\x93\x8e").repeated(62) + QStringLiteral(".pdf")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_LE(QFile::encodeName(c.name).size(), 255);
        QTemporaryDir dir;
        const QString target = dir.filePath(c.name);
        for (const char seed : {'a', 'b'}) {
            runTask(saveFileOffThread(target, pattern(5000, seed)));
            EXPECT_EQ(fileBytes(target), pattern(5000, seed));
            EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList{c.name});
        }
    }
}

// A file system that takes the whole write but gives less of it back, as a
// failing device does: the save is refused before the file takes its name,
// an earlier file stays as it was, and no temporary is left.
TEST(SavedFileReadBack, AFileThatReadsBackShortNeverTakesTheName)
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("saved.bin"));
    const QByteArray bytes = pattern(200 * 1024, 's');
    const QByteArray earlier = pattern(3000, 'e');
    const auto names = [&dir] { return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System); };
    for (const qint64 kept : {qint64(0), qint64(64 * 1024), qint64(bytes.size() - 1)}) {
        for (const bool replacing : {false, true}) {
            SCOPED_TRACE(testing::Message() << kept << " bytes read back, " << (replacing ? "over a file" : "a new file"));
            QFile::remove(target);
            if (replacing) {
                QFile old(target);
                ASSERT_TRUE(old.open(QIODevice::WriteOnly));
                ASSERT_EQ(old.write(earlier), earlier.size());
            }
            {
                const readfaults::Picked shortRead(QByteArrayLiteral(".saving-"), kept);
                try {
                    runTask(saveFileOffThread(target, bytes));
                    ADD_FAILURE() << "said saved";
                } catch (const StateError& error) {
                    EXPECT_EQ(error.message(), QStringLiteral("Could not write the file: it did not read back as written"));
                }
                EXPECT_FALSE(readfaults::readers().isEmpty()) << "never read back";
            }
            EXPECT_EQ(QFile::exists(target), replacing);
            if (replacing)
                EXPECT_EQ(fileBytes(target), earlier);
            EXPECT_EQ(names(), replacing ? QStringList{QStringLiteral("saved.bin")} : QStringList());
        }
    }
    // Read back whole, the same save takes the name.
    runTask(saveFileOffThread(target, bytes));
    EXPECT_EQ(fileBytes(target), bytes);
    EXPECT_EQ(names(), QStringList{QStringLiteral("saved.bin")});
}

}  // namespace
