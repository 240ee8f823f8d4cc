#pragma once

#include <QString>
#include <QStringList>

#include <vector>

// What SQLite hands the file system, seen through a file system of its own that
// is made SQLite's default while a recorder lives and passes every call on to the
// one it replaces. Of the databases and their logs it keeps the bytes written
// since each file's last sync.
class SqliteSyncRecorder {
public:
    SqliteSyncRecorder();
    ~SqliteSyncRecorder();
    SqliteSyncRecorder(const SqliteSyncRecorder&) = delete;
    SqliteSyncRecorder& operator=(const SqliteSyncRecorder&) = delete;

    // The files holding written bytes that have not been synced since.
    QStringList unsyncedFiles() const;
    // Bytes written, and syncs, since the recorder was made.
    qint64 bytesWritten() const;
    int syncs() const;
    // Bytes written to the file at `path` since the recorder was made.
    qint64 bytesWrittenTo(const QString& path) const;
};

// The folders this process made (mkdir) and synced (fsync, fdatasync of a folder),
// in the order it did so, while a recorder lives.
class FolderSyncRecorder {
public:
    struct Event {
        enum class Kind { made, synced };
        Kind kind;
        QString folder;  // canonical
    };

    FolderSyncRecorder();
    ~FolderSyncRecorder();
    FolderSyncRecorder(const FolderSyncRecorder&) = delete;
    FolderSyncRecorder& operator=(const FolderSyncRecorder&) = delete;

    std::vector<Event> events() const;
};
