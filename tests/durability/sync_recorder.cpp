#include "tests/durability/sync_recorder.h"

#include <sqlite3.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace {

// ---- SQLite's files ----

struct FileState {
    qint64 unsynced = 0;
    qint64 written = 0;
};

struct SqliteLog {
    std::mutex mutex;
    std::map<std::string, FileState> files;
    qint64 written = 0;
    int syncs = 0;
};

SqliteLog& sqliteLog()
{
    static SqliteLog log;
    return log;
}

sqlite3_vfs* realVfs = nullptr;
sqlite3_vfs recordingVfs;

struct alignas(16) RecordedFile {
    sqlite3_file base;
    sqlite3_file* real;
    std::string* path;  // null: a file whose syncs do not matter here
};

sqlite3_file* real(sqlite3_file* file)
{
    return reinterpret_cast<RecordedFile*>(file)->real;
}

int fileClose(sqlite3_file* file)
{
    auto* recorded = reinterpret_cast<RecordedFile*>(file);
    const int rc = recorded->real->pMethods->xClose(recorded->real);
    delete recorded->path;
    recorded->path = nullptr;
    return rc;
}

int fileRead(sqlite3_file* file, void* into, int amount, sqlite3_int64 offset)
{
    return real(file)->pMethods->xRead(real(file), into, amount, offset);
}

int fileWrite(sqlite3_file* file, const void* bytes, int amount, sqlite3_int64 offset)
{
    const int rc = real(file)->pMethods->xWrite(real(file), bytes, amount, offset);
    auto* recorded = reinterpret_cast<RecordedFile*>(file);
    if (rc == SQLITE_OK && recorded->path) {
        SqliteLog& log = sqliteLog();
        std::lock_guard lock(log.mutex);
        FileState& state = log.files[*recorded->path];
        state.unsynced += amount;
        state.written += amount;
        log.written += amount;
    }
    return rc;
}

int fileTruncate(sqlite3_file* file, sqlite3_int64 size)
{
    return real(file)->pMethods->xTruncate(real(file), size);
}

int fileSync(sqlite3_file* file, int flags)
{
    const int rc = real(file)->pMethods->xSync(real(file), flags);
    auto* recorded = reinterpret_cast<RecordedFile*>(file);
    if (rc == SQLITE_OK && recorded->path) {
        SqliteLog& log = sqliteLog();
        std::lock_guard lock(log.mutex);
        log.files[*recorded->path].unsynced = 0;
        ++log.syncs;
    }
    return rc;
}

int fileSize(sqlite3_file* file, sqlite3_int64* size)
{
    return real(file)->pMethods->xFileSize(real(file), size);
}

int fileLock(sqlite3_file* file, int level)
{
    return real(file)->pMethods->xLock(real(file), level);
}

int fileUnlock(sqlite3_file* file, int level)
{
    return real(file)->pMethods->xUnlock(real(file), level);
}

int fileCheckReservedLock(sqlite3_file* file, int* out)
{
    return real(file)->pMethods->xCheckReservedLock(real(file), out);
}

int fileControl(sqlite3_file* file, int op, void* argument)
{
    return real(file)->pMethods->xFileControl(real(file), op, argument);
}

int fileSectorSize(sqlite3_file* file)
{
    return real(file)->pMethods->xSectorSize(real(file));
}

int fileDeviceCharacteristics(sqlite3_file* file)
{
    return real(file)->pMethods->xDeviceCharacteristics(real(file));
}

int fileShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** at)
{
    return real(file)->pMethods->xShmMap(real(file), region, size, extend, at);
}

int fileShmLock(sqlite3_file* file, int offset, int n, int flags)
{
    return real(file)->pMethods->xShmLock(real(file), offset, n, flags);
}

void fileShmBarrier(sqlite3_file* file)
{
    real(file)->pMethods->xShmBarrier(real(file));
}

int fileShmUnmap(sqlite3_file* file, int deleteFlag)
{
    return real(file)->pMethods->xShmUnmap(real(file), deleteFlag);
}

int fileFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** at)
{
    return real(file)->pMethods->xFetch(real(file), offset, amount, at);
}

int fileUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* at)
{
    return real(file)->pMethods->xUnfetch(real(file), offset, at);
}

const sqlite3_io_methods recordedMethods = {
    3,           fileClose,       fileRead,   fileWrite,      fileTruncate,  fileSync,
    fileSize,    fileLock,        fileUnlock, fileCheckReservedLock, fileControl, fileSectorSize,
    fileDeviceCharacteristics, fileShmMap, fileShmLock, fileShmBarrier, fileShmUnmap, fileFetch,
    fileUnfetch,
};

int vfsOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags)
{
    auto* recorded = reinterpret_cast<RecordedFile*>(file);
    recorded->real = reinterpret_cast<sqlite3_file*>(recorded + 1);
    recorded->path = nullptr;
    const int rc = realVfs->xOpen(realVfs, name, recorded->real, flags, outFlags);
    if (!recorded->real->pMethods) {
        recorded->base.pMethods = nullptr;
        return rc;
    }
    // The unix file system gives every file the third version of the methods.
    if (recorded->real->pMethods->iVersion < 3) {
        recorded->real->pMethods->xClose(recorded->real);
        recorded->base.pMethods = nullptr;
        return SQLITE_CANTOPEN;
    }
    if (name && (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL)))
        recorded->path = new std::string(name);
    recorded->base.pMethods = &recordedMethods;
    return rc;
}

// ---- folders ----

std::atomic<bool> recordingFolders{false};

struct FolderLog {
    std::mutex mutex;
    std::vector<std::pair<FolderSyncRecorder::Event::Kind, std::string>> events;
};

FolderLog& folderLog()
{
    static FolderLog log;
    return log;
}

void noteFolder(FolderSyncRecorder::Event::Kind kind, const char* path)
{
    char canonical[PATH_MAX];
    if (!::realpath(path, canonical))
        return;
    FolderLog& log = folderLog();
    std::lock_guard lock(log.mutex);
    log.events.emplace_back(kind, canonical);
}

void noteSync(int fd)
{
    struct stat info {};
    if (!recordingFolders || ::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode))
        return;
    noteFolder(FolderSyncRecorder::Event::Kind::synced, ("/proc/self/fd/" + std::to_string(fd)).c_str());
}

template <class Function>
Function next(const char* name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// Stand in for the C library's, for the whole process; they pass every call on.
extern "C" int fsync(int fd)
{
    static const auto call = next<int (*)(int)>("fsync");
    const int result = call(fd);
    if (result == 0)
        noteSync(fd);
    return result;
}

extern "C" int fdatasync(int fd)
{
    static const auto call = next<int (*)(int)>("fdatasync");
    const int result = call(fd);
    if (result == 0)
        noteSync(fd);
    return result;
}

extern "C" int mkdir(const char* path, mode_t mode) __THROW
{
    static const auto call = next<int (*)(const char*, mode_t)>("mkdir");
    const int result = call(path, mode);
    if (result == 0 && recordingFolders)
        noteFolder(FolderSyncRecorder::Event::Kind::made, path);
    return result;
}

SqliteSyncRecorder::SqliteSyncRecorder()
{
    realVfs = sqlite3_vfs_find(nullptr);
    recordingVfs = *realVfs;
    recordingVfs.pNext = nullptr;
    recordingVfs.zName = "sync-recorder";
    recordingVfs.szOsFile = int(sizeof(RecordedFile)) + realVfs->szOsFile;
    recordingVfs.xOpen = vfsOpen;
    sqlite3_vfs_register(&recordingVfs, 1);
    SqliteLog& log = sqliteLog();
    std::lock_guard lock(log.mutex);
    log.files.clear();
    log.written = 0;
    log.syncs = 0;
}

SqliteSyncRecorder::~SqliteSyncRecorder()
{
    sqlite3_vfs_unregister(&recordingVfs);
    sqlite3_vfs_register(realVfs, 1);
}

QStringList SqliteSyncRecorder::unsyncedFiles() const
{
    SqliteLog& log = sqliteLog();
    std::lock_guard lock(log.mutex);
    QStringList files;
    for (const auto& [path, state] : log.files) {
        if (state.unsynced > 0)
            files.append(QString::fromStdString(path) + QStringLiteral(" (%1 bytes)").arg(state.unsynced));
    }
    return files;
}

qint64 SqliteSyncRecorder::bytesWritten() const
{
    SqliteLog& log = sqliteLog();
    std::lock_guard lock(log.mutex);
    return log.written;
}

qint64 SqliteSyncRecorder::bytesWrittenTo(const QString& path) const
{
    SqliteLog& log = sqliteLog();
    std::lock_guard lock(log.mutex);
    const auto at = log.files.find(path.toStdString());
    return at == log.files.end() ? 0 : at->second.written;
}

int SqliteSyncRecorder::syncs() const
{
    SqliteLog& log = sqliteLog();
    std::lock_guard lock(log.mutex);
    return log.syncs;
}

FolderSyncRecorder::FolderSyncRecorder()
{
    {
        FolderLog& log = folderLog();
        std::lock_guard lock(log.mutex);
        log.events.clear();
    }
    recordingFolders = true;
}

FolderSyncRecorder::~FolderSyncRecorder()
{
    recordingFolders = false;
}

std::vector<FolderSyncRecorder::Event> FolderSyncRecorder::events() const
{
    FolderLog& log = folderLog();
    std::lock_guard lock(log.mutex);
    std::vector<Event> events;
    for (const auto& [kind, path] : log.events)
        events.push_back({kind, QString::fromStdString(path)});
    return events;
}
