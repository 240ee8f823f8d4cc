#include "core/saved_file.h"

#include "core/errors.h"
#include "core/worker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <utility>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

// QSaveFile is not used: for a write it buffers, a failing flush on a full disk
// leaves commit() true and an empty file in place of the old one.

namespace {

[[noreturn]] void fail(const QString& why)
{
    throw StateError(QStringLiteral("Could not write the file: ") + why);
}

// A save to a symbolic link writes the file it leads to.
QString finalPath(const QString& path)
{
    QFileInfo info(path);
    for (int depth = 0; info.isSymLink() && depth < 128; ++depth)
        info.setFile(info.symLinkTarget());
    return info.isSymLink() ? path : info.filePath();
}

// Bytes in one name on the file systems a file is saved to.
constexpr qsizetype kNameMax = 255;

// Beside the target, its name cut where it must be so that the suffix fits: a
// name near the limit is still a name that can be saved.
QString temporaryPathFor(const QString& target)
{
    const QString suffix = QStringLiteral(".saving-") + QString::number(QRandomGenerator::system()->generate64(), 16);
    const QString name = QFileInfo(target).fileName();
    QString kept = name;
    while (!kept.isEmpty() && QFile::encodeName(kept + suffix).size() > kNameMax) {
        kept.chop(1);
        if (!kept.isEmpty() && kept.back().isHighSurrogate())
            kept.chop(1);
    }
    return target.left(target.size() - name.size()) + kept + suffix;
}

// Whether what `read` gives, piece by piece until it gives nothing, is exactly `bytes`.
template <class Read>
bool readsBackAs(const QByteArray& bytes, Read read)
{
    char buffer[1 << 16];
    qsizetype at = 0;
    for (;;) {
        const qint64 n = read(buffer, qint64(sizeof buffer));
        if (n == 0)
            return at == bytes.size();
        if (at + n > bytes.size() || std::memcmp(buffer, bytes.constData() + at, size_t(n)) != 0)
            return false;
        at += n;
    }
}

#ifndef Q_OS_WIN

[[noreturn]] void failWith(int error)
{
    fail(QString::fromLocal8Bit(std::strerror(error)));
}

void writeAll(int fd, const QByteArray& bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            failWith(n < 0 ? errno : EIO);
        done += n;
    }
}

// Writes, flushes to the device and closes, each step checked.
void writeDurably(const QByteArray& path, const QByteArray& bytes, const struct stat* replaced)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        failWith(errno);
    auto closeFd = qScopeGuard([fd] { ::close(fd); });
    // What the replaced file allowed, but never its executable bits.
    if (replaced && ::fchmod(fd, replaced->st_mode & 0666) != 0)
        failWith(errno);
    writeAll(fd, bytes);
    if (::fsync(fd) != 0)
        failWith(errno);
    closeFd.dismiss();
    if (::close(fd) != 0)
        failWith(errno);
}

bool holdsExactly(const QByteArray& path, const QByteArray& bytes)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        failWith(errno);
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    return readsBackAs(bytes, [fd](char* into, qint64 size) -> qint64 {
        for (;;) {
            const ssize_t n = ::read(fd, into, size_t(size));
            if (n >= 0)
                return n;
            if (errno != EINTR)
                failWith(errno);
        }
    });
}

}  // namespace

void syncFolder(const QString& folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

bool makeFolders(const QString& folder)
{
    // The missing folders, innermost first.
    QStringList missing;
    for (QString at = QDir::cleanPath(QFileInfo(folder).absoluteFilePath()); !QFileInfo(at).isDir();) {
        missing.append(at);
        const QString parent = QFileInfo(at).absolutePath();
        if (parent == at)
            break;
        at = parent;
    }
    for (qsizetype i = missing.size() - 1; i >= 0; --i) {
        // Another process may make the same folder meanwhile.
        if (::mkdir(QFile::encodeName(missing[i]).constData(), 0777) != 0 && errno != EEXIST)
            return false;
        if (!QFileInfo(missing[i]).isDir()) {
            errno = ENOTDIR;
            return false;
        }
    }
    for (const QString& made : std::as_const(missing))
        syncFolder(QFileInfo(made).absolutePath());
    return true;
}

void writeSavedFile(const QString& path, const QByteArray& bytes)
{
    const QString target = finalPath(path);
    const QByteArray targetName = QFile::encodeName(target);
    const QByteArray temporary = QFile::encodeName(temporaryPathFor(target));
    struct stat existing {};
    const bool replaces = ::stat(targetName.constData(), &existing) == 0;
    bool named = false;
    const auto removeTemporary = qScopeGuard([&] {
        if (!named)
            ::unlink(temporary.constData());
    });
    writeDurably(temporary, bytes, replaces ? &existing : nullptr);
    if (!holdsExactly(temporary, bytes))
        fail(QStringLiteral("it did not read back as written"));
    if (::rename(temporary.constData(), targetName.constData()) != 0)
        failWith(errno);
    named = true;
    syncFolder(QFileInfo(target).absolutePath());
}

#else

[[noreturn]] void failWith(const QFile& file)
{
    fail(file.errorString());
}

}  // namespace

void syncFolder(const QString&) {}

bool makeFolders(const QString& folder)
{
    return QDir().mkpath(folder);
}

void writeSavedFile(const QString& path, const QByteArray& bytes)
{
    const QString target = finalPath(path);
    const QString temporary = temporaryPathFor(target);
    const bool replaces = QFileInfo::exists(target);
    bool named = false;
    const auto removeTemporary = qScopeGuard([&] {
        if (!named)
            QFile::remove(temporary);
    });
    {
        QFile file(temporary);
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            failWith(file);
        if (file.write(bytes) != bytes.size() || !file.flush())
            failWith(file);
        if (::_commit(file.handle()) != 0)
            fail(QStringLiteral("it could not be flushed to disk"));
        file.close();
        if (file.error() != QFileDevice::NoError)
            failWith(file);
        constexpr QFileDevice::Permissions executable = QFileDevice::ExeOwner | QFileDevice::ExeUser
                                                        | QFileDevice::ExeGroup | QFileDevice::ExeOther;
        if (replaces)
            file.setPermissions(QFile::permissions(target) & ~executable);
    }
    {
        QFile file(temporary);
        if (!file.open(QIODevice::ReadOnly))
            failWith(file);
        const bool same = readsBackAs(bytes, [&file](char* into, qint64 size) -> qint64 {
            const qint64 n = file.read(into, size);
            if (n < 0)
                failWith(file);
            return n;
        });
        if (!same)
            fail(QStringLiteral("it did not read back as written"));
    }
    if (!MoveFileExW(reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(temporary).utf16()),
                     reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(target).utf16()),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        fail(QStringLiteral("it could not be moved into place (error %1)").arg(GetLastError()));
    named = true;
}

#endif

QCoro::Task<void> saveFileOffThread(QString path, QByteArray bytes)
{
    co_await runOnWorker([path = std::move(path), bytes = std::move(bytes)] { writeSavedFile(path, bytes); });
}
