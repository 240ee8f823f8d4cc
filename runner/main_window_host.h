#pragma once

#include <QString>
#include <QStringList>

// Starts the program: loads the application library from `dataDir`, creates the
// hidden main window, runs the entry and shows the window once it has something
// to draw. Returns the process exit code.
int runVornMail(const QString& dataDir, const QStringList& arguments);
