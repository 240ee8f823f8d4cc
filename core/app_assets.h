#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>

// The program's data folder (beside the executable: fonts, icons, images, the
// installation settings) and the named assets in it, such as
// "assets/brand/rudodizo-horizontal.png".
class AppAssets {
public:
    AppAssets() = delete;

    // Set once by the program entry (and by tests); until then the folder
    // "data" beside the running executable.
    static void setDataDir(const QString& dataDir);
    static QString dataDir();
    // The file of a named asset; names never climb out of the data folder.
    static QString path(const QString& name);
    // The asset's bytes. A missing or unreadable file throws StateError
    // "Missing application asset: <name>".
    static QCoro::Task<QByteArray> load(QString name);
    static QByteArray loadNow(const QString& name);
};
