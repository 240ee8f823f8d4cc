#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

class QTemporaryDir;

// A real small file system for full-disk cases: a tmpfs of its own size,
// mounted for the life of the object and unmounted when it goes. Mounting
// needs root; the test binaries then run in a mount namespace of their own
// (see test_main.cpp), so a mount never outlives its process, however the
// test ends.
class SmallDisk {
public:
    static constexpr qint64 kBlock = 4096;

    // Empty when one can be mounted here, else why not.
    static QString unavailableReason();

    // `size` is rounded up to whole blocks.
    explicit SmallDisk(qint64 size);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    QString path() const { return _path; }
    QString filePath(const QString& name) const;
    // Takes all the room but `bytes` (rounded down to whole blocks) with a filler file.
    void leaveFree(qint64 bytes);
    // Takes every block.
    void fill() { leaveFree(0); }
    // Removes the filler.
    void makeRoom();
    // Removes everything on it, the filler too.
    void clear();
    qint64 freeBytes() const;

    // A file of the test's (an earlier file a save must keep), written whole.
    static void putFile(const QString& path, const QByteArray& bytes);
    // What a file holds; none when there is no file.
    static std::optional<QByteArray> fileBytes(const QString& path);

private:
    std::unique_ptr<QTemporaryDir> _mountPoint;
    QString _path;
};

// For the SetUp of full-disk tests (include <gtest/gtest.h>): skips where no
// tmpfs can be mounted. Not required even in CI, unlike the mail servers: a
// sandbox may refuse mounts to root.
#define QP_REQUIRE_SMALL_DISK()                                        \
    do {                                                               \
        const QString qpWhy = SmallDisk::unavailableReason();          \
        if (!qpWhy.isEmpty())                                          \
            GTEST_SKIP() << qpWhy.toStdString();                       \
    } while (false)
