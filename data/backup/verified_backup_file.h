#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>

// Writes `bytes` to `target` only once they are known to decrypt from disk with
// `passphrase`: they go to target + ".partial", are flushed to the device, read
// back and decrypted; then the file is renamed into place (never over an
// existing file) and the folder flushed. The ".partial" file is removed in
// every outcome. Returns the target path.
//
// An existing target: FileSystemException "Backup destination already exists.",
// nothing written. File failures are FileSystemExceptions; a failing decrypt
// ends the write with that error.
QCoro::Task<QString> writeVerifiedBackupFile(QString target, QByteArray bytes, QString passphrase);

// The suffix of the file being written and verified.
inline constexpr char kPartialBackupSuffix[] = ".partial";
