/*
 * Writes a backup in three stages, each of which must succeed before the next starts: a worker
 * thread writes the bytes to a partial file and reads them back, the result is decrypted as a
 * trial, and a second worker step moves the file to its final name. The POSIX and the Windows
 * branch define the same set of helpers, so the coroutine at the end is written once for both.
 * Failures travel as exceptions and are held back until the partial file has been removed.
 */
#include "data/backup/verified_backup_file.h"

#include "core/errors.h"
#include "core/worker.h"
#include "data/backup/encrypted_mail_backup.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <utility>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

QString destinationExists() { return QStringLiteral("Backup destination already exists."); }

#ifndef Q_OS_WIN

// Takes the error number as an argument, so errno is read at the call, before building the text or
// closing a descriptor can change it.
[[noreturn]] void fail(const char* what, int error)
{
    throw FileSystemException(
        QStringLiteral("%1: %2").arg(QString::fromUtf8(what), QString::fromLocal8Bit(std::strerror(error))));
}

bool exists(const QByteArray& path)
{
    // lstat does not follow links, so a symbolic link whose target is gone still counts as an
    // existing destination.
    struct stat info;
    return ::lstat(path.constData(), &info) == 0;
}

// Sole owner of a file descriptor, closing it on every way out, exceptions included. Copying is
// disabled because a second close could hit a number the system has since given to another file.
class Descriptor {
public:
    explicit Descriptor(int fd) : _fd(fd) {}
    ~Descriptor()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return _fd; }
    // Closes now so that a failing close is seen.
    int close() { return ::close(std::exchange(_fd, -1)); }

private:
    // Negative when open failed or close() has run; the destructor then does nothing.
    int _fd;
};

void writeDurably(const QByteArray& path, const QByteArray& bytes)
{
    // Mode 0600 keeps a new file private to the user, O_TRUNC drops what an earlier partial file
    // held, and O_NOFOLLOW makes the open fail when the last path part is a symbolic link.
    Descriptor file(::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (file.get() < 0)
        fail("Could not create the backup file", errno);
    qsizetype done = 0;
    while (done < bytes.size()) {
        // One write may take only part of the data. Of 100000 bytes a first call might accept
        // 65536; `done` then makes the next call start there with the remaining 34464.
        const ssize_t n = ::write(file.get(), bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 sets no errno, so EIO stands in; without this check the loop could spin
        // without progress.
        if (n <= 0)
            fail("Could not write the backup file", n < 0 ? errno : EIO);
        done += n;
    }
    // Must come before the rename, or a power loss could leave the final name on a file whose
    // contents never reached the disk.
    if (::fsync(file.get()) != 0)
        fail("Could not flush the backup file to disk", errno);
    if (file.close() != 0)
        fail("Could not close the backup file", errno);
}

QByteArray readWhole(const QByteArray& path)
{
    Descriptor file(::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file.get() < 0)
        fail("Could not read the backup file back", errno);
    QByteArray out;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail("Could not read the backup file back", errno);
        if (n == 0)
            return out;
        // Reading past the largest backup only shows it is not one; decrypt says so.
        if (out.size() <= EncryptedMailBackup::maxFileBytes)
            out.append(buffer, n);
    }
}

// Never replaces a file that appeared meanwhile (another process, say).
void renameNoReplace(const QByteArray& from, const QByteArray& to)
{
    // The flag makes the existence check and the rename one atomic step. EINVAL or ENOSYS means
    // that the file system or kernel lacks it, and only those two lead on to the link fallback.
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return;
    if (errno == EEXIST)
        throw FileSystemException(destinationExists());
    if (errno != EINVAL && errno != ENOSYS)
        fail("Could not move the backup file into place", errno);
    // File systems without the flag: a hard link refuses an existing name too.
    if (::link(from.constData(), to.constData()) != 0) {
        if (errno == EEXIST)
            throw FileSystemException(destinationExists());
        fail("Could not move the backup file into place", errno);
    }
    ::unlink(from.constData());
}

// On POSIX systems the new name is an entry of the folder, so it survives a power loss for certain
// only once the folder itself is flushed.
void flushFolder(const QByteArray& folder)
{
    Descriptor dir(::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        fail("Could not open the backup folder", errno);
    // Some file systems cannot flush a folder; the rename itself has happened.
    if (::fsync(dir.get()) != 0 && errno != EINVAL && errno != ENOTSUP)
        fail("Could not flush the backup folder to disk", errno);
}

void removeIfPresent(const QByteArray& path) { ::unlink(path.constData()); }

QByteArray nativePath(const QString& path) { return QFile::encodeName(path); }

#else

[[noreturn]] void fail(const char* what, const QFile& file)
{
    throw FileSystemException(QStringLiteral("%1: %2").arg(QString::fromUtf8(what), file.errorString()));
}

// QFileInfo::exists follows links and reports false for a broken one, hence the separate link
// test.
bool exists(const QString& path) { return QFileInfo::exists(path) || QFileInfo(path).isSymLink(); }

void writeDurably(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        fail("Could not create the backup file", file);
    // flush() hands Qt's own buffer to the system; _commit below can only force out what has
    // already arrived there.
    if (file.write(bytes) != bytes.size() || !file.flush())
        fail("Could not write the backup file", file);
    if (::_commit(file.handle()) != 0)
        fail("Could not flush the backup file to disk", file);
    file.close();
}

QByteArray readWhole(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail("Could not read the backup file back", file);
    // One byte above the limit is enough for an oversized file to stay recognisable as such,
    // without loading the rest.
    return file.read(EncryptedMailBackup::maxFileBytes + 1);
}

void renameNoReplace(const QString& from, const QString& to)
{
    // QFile::rename refuses an existing target.
    QFile file(from);
    if (!file.rename(to)) {
        if (exists(to))
            throw FileSystemException(destinationExists());
        fail("Could not move the backup file into place", file);
    }
}

void flushFolder(const QString&) {}

void removeIfPresent(const QString& path) { QFile::remove(path); }

QString nativePath(const QString& path) { return path; }

#endif

}  // namespace

QCoro::Task<QString> writeVerifiedBackupFile(QString target, QByteArray bytes, QString passphrase)
{
    // The partial file sits in the same folder as the target, so the move stays within one file
    // system, as rename and link require.
    const auto targetPath = nativePath(target);
    const auto partialPath = nativePath(target + QLatin1String(kPartialBackupSuffix));
    const auto folderPath = nativePath(QFileInfo(target).absolutePath());
    // co_await is not allowed inside a catch handler, so the error is parked here and rethrown
    // after the cleanup has been awaited.
    std::exception_ptr failure;
    try {
        QByteArray written = co_await runOnWorker([targetPath, partialPath, bytes = std::move(bytes)] {
            // Refuses early, before anything is written; a target that appears later is still
            // caught by renameNoReplace.
            if (exists(targetPath))
                throw FileSystemException(destinationExists());
            writeDurably(partialPath, bytes);
            return readWhole(partialPath);
        });
        // The decrypted content is discarded. Only the absence of an exception matters, since a
        // throw here skips the rename.
        co_await EncryptedMailBackup::decrypt(std::move(written), std::move(passphrase));
        co_await runOnWorker([targetPath, partialPath, folderPath] {
            renameNoReplace(partialPath, targetPath);
            flushFolder(folderPath);
        });
    } catch (...) {
        failure = std::current_exception();
    }
    // Runs on success as well, when the rename has normally taken the partial name away and there
    // is nothing left to remove.
    co_await runOnWorker([partialPath] { removeIfPresent(partialPath); });
    if (failure)
        std::rethrow_exception(failure);
    co_return target;
}
