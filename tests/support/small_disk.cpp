/*
 * Mounts a tmpfs of a chosen size on a temporary folder and lets a test decide how many of its
 * blocks stay free. The constructor sets _path after the mount has succeeded, and the destructor
 * takes a non-empty _path as the sign that there is something to unmount. Free space is steered
 * with one filler file: leaveFree() removes the old filler, measures, and writes a new one, so it
 * may be called again and again, while makeRoom() and clear() give the blocks back.
 */
#include "tests/support/small_disk.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

const QString fillerName = QStringLiteral(".filler");

bool mountTmpfs(const QString& at, qint64 size)
{
    const QByteArray options = "size=" + QByteArray::number(size) + ",mode=0755";
    return ::mount("tmpfs", QFile::encodeName(at).constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData())
           == 0;
}

void unmount(const QString& at)
{
    ::umount2(QFile::encodeName(at).constData(), MNT_DETACH);
}

}  // namespace

QString SmallDisk::unavailableReason()
{
    // The static runs the probe mount once per process; later calls return the kept answer.
    static const QString reason = [] {
        if (::geteuid() != 0)
            return QStringLiteral("A small tmpfs for full-disk cases can be mounted by root only");
        QTemporaryDir probe;
        if (!mountTmpfs(probe.path(), kBlock))
            return QStringLiteral("A small tmpfs cannot be mounted here: %1")
                .arg(QString::fromLocal8Bit(std::strerror(errno)));
        unmount(probe.path());
        return QString();
    }();
    return reason;
}

SmallDisk::SmallDisk(qint64 size) : _mountPoint(std::make_unique<QTemporaryDir>())
{
    // A size of 5000 gives (5000 + 4095) / 4096 = 2 blocks, so 8192 bytes. A size of 0 is raised
    // to one block below, because tmpfs reads size=0 as no limit.
    const qint64 blocks = (size + kBlock - 1) / kBlock;
    if (!_mountPoint->isValid() || !mountTmpfs(_mountPoint->path(), std::max<qint64>(blocks, 1) * kBlock)) {
        ADD_FAILURE() << "no tmpfs of " << size << " bytes: " << std::strerror(errno);
        return;
    }
    _path = _mountPoint->path();
}

SmallDisk::~SmallDisk()
{
    // This body runs before _mountPoint is destroyed, so the tmpfs is gone by the time
    // QTemporaryDir removes the folder under it.
    if (!_path.isEmpty())
        unmount(_path);
}

QString SmallDisk::filePath(const QString& name) const { return _path + QLatin1Char('/') + name; }

qint64 SmallDisk::freeBytes() const
{
    struct statvfs space {};
    if (::statvfs(QFile::encodeName(_path).constData(), &space) != 0)
        return -1;
    return qint64(space.f_bavail) * qint64(space.f_frsize);
}

void SmallDisk::makeRoom()
{
    QFile::remove(filePath(fillerName));
}

void SmallDisk::leaveFree(qint64 bytes)
{
    makeRoom();
    // With 65536 bytes free and 5000 asked for, 4096 stay free and the filler takes 61440, which
    // is 15 whole blocks. A failed freeBytes() returns -1, which makes this negative and stops at
    // the check below.
    const qint64 take = freeBytes() - bytes / kBlock * kBlock;
    ASSERT_GE(take, 0) << "only " << freeBytes() << " bytes are free, not " << bytes;
    const int fd = ::open(QFile::encodeName(filePath(fillerName)).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                          0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const QByteArray zeros(int(kBlock), '\0');
    for (qint64 written = 0; written < take; written += kBlock)
        ASSERT_EQ(::write(fd, zeros.constData(), size_t(kBlock)), kBlock) << std::strerror(errno);
    ::close(fd);
    ASSERT_EQ(freeBytes(), bytes / kBlock * kBlock);
}

void SmallDisk::clear()
{
    const QDir root(_path);
    const auto entries = root.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        // A link to a folder is removed as a link; following it would empty a folder elsewhere.
        if (entry.isDir() && !entry.isSymLink())
            QDir(entry.filePath()).removeRecursively();
        else
            QFile::remove(entry.filePath());
    }
}

void SmallDisk::putFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << file.errorString().toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
    ASSERT_TRUE(file.flush());
}

std::optional<QByteArray> SmallDisk::fileBytes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}
