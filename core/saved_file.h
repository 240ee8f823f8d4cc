#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>

// Writes a file the user chose to save, whole or not at all: the bytes go to a
// temporary file beside it, are flushed to the device and read back, and only
// when they read back exactly does the file take its name, replacing an earlier
// file of that name, which stays as it was when any step fails. The temporary
// is removed in every outcome. Never executable, also when it replaces a file
// that was. Blocks: call it on a worker thread. StateError "Could not write the
// file: ..." on failure.
void writeSavedFile(const QString& path, const QByteArray& bytes);

// Makes a finished rename or link in `folder` survive a power cut where the
// file system can; best effort (Windows renames write through instead).
void syncFolder(const QString& folder);

// Makes `folder` and every missing folder above it, and syncs each new folder
// into its parent, up to the first folder that existed: a file named in a new
// folder is lost with the folder when only the folder itself is synced. False
// when a folder could not be made (errno tells why).
bool makeFolders(const QString& folder);

// writeSavedFile on a worker thread, awaited: what a save dialog's write runs.
QCoro::Task<void> saveFileOffThread(QString path, QByteArray bytes);
