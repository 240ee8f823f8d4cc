#pragma once

#include <QByteArray>
#include <QString>

// Writes a file the user chose to save: whole or not at all (an earlier file
// of that name stays as it was when the write fails), and never executable,
// also when it replaces a file that was. StateError "Could not write the
// file: ..." on failure.
void writeSavedFile(const QString& path, const QByteArray& bytes);
