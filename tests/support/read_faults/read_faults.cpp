#include "tests/support/read_faults/read_faults.h"

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

namespace {

std::atomic<bool> armed{false};
std::mutex guard;
QByteArray pickedMarker;
std::int64_t keptBytes = -1;
QSet<std::thread::id> noted;

ssize_t systemRead(int fd, void* into, size_t size)
{
    return static_cast<ssize_t>(::syscall(SYS_read, fd, into, size));
}

// How much of a read of `fd` may go through: all of it, or what is left of
// the picked file's kept bytes.
size_t allowed(int fd, size_t size)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[4096];
    const ssize_t length = ::readlink(link, path, sizeof path);
    if (length <= 0)
        return size;
    std::lock_guard lock(guard);
    if (pickedMarker.isEmpty() || !QByteArrayView(path, length).contains(pickedMarker))
        return size;
    noted.insert(std::this_thread::get_id());
    if (keptBytes < 0)
        return size;
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0)
        return size;
    return size_t(std::clamp<std::int64_t>(keptBytes - at, 0, std::int64_t(size)));
}

ssize_t faultyRead(int fd, void* into, size_t size)
{
    if (armed.load(std::memory_order_acquire)) {
        const int saved = errno;
        size = allowed(fd, size);
        errno = saved;
        if (size == 0)
            return 0;
    }
    return systemRead(fd, into, size);
}

}  // namespace

// Defined in the program itself, these stand for the C library's for every
// caller in the process, shared libraries' too.
extern "C" ssize_t read(int fd, void* into, size_t size) { return faultyRead(fd, into, size); }
extern "C" ssize_t __read_chk(int fd, void* into, size_t size, size_t room)
{
    if (size > room)
        std::abort();
    return faultyRead(fd, into, size);
}

namespace readfaults {

void pick(const QByteArray& marker, std::int64_t kept)
{
    std::lock_guard lock(guard);
    pickedMarker = marker;
    keptBytes = kept;
    noted.clear();
    armed.store(true, std::memory_order_release);
}

void clear()
{
    armed.store(false, std::memory_order_release);
    std::lock_guard lock(guard);
    pickedMarker.clear();
    keptBytes = -1;
    noted.clear();
}

QSet<std::thread::id> readers()
{
    std::lock_guard lock(guard);
    return noted;
}

}  // namespace readfaults
