/*
 * Maps asset names to files under one process-wide data folder and reads them whole; a refused
 * name becomes an empty path, which loading reports like a missing file.
 */
#include "core/app_assets.h"

#include "core/errors.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

namespace {

QString& configuredDataDir()
{
    static QString dir;
    return dir;
}

bool isSafeName(const QString& name)
{
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
        return false;
    const QStringList parts = name.split(QLatin1Char('/'));
    // The split keeps empty parts, so "a//b" and "a/" are refused as well as "a/../b".
    for (const QString& part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    }
    return true;
}

}  // namespace

void AppAssets::setDataDir(const QString& dataDir) { configuredDataDir() = dataDir; }

QString AppAssets::dataDir()
{
    // An empty folder counts as unset, so setting one brings back the default.
    if (!configuredDataDir().isEmpty())
        return configuredDataDir();
    return QCoreApplication::applicationDirPath() + QStringLiteral("/data");
}

QString AppAssets::path(const QString& name)
{
    if (!isSafeName(name))
        return {};
    return QDir(dataDir()).filePath(name);
}

QByteArray AppAssets::loadNow(const QString& name)
{
    const QString file = path(name);
    QFile input(file);
    if (file.isEmpty() || !input.open(QIODevice::ReadOnly))
        throw StateError(QStringLiteral("Missing application asset: ") + name);
    return input.readAll();
}

// The read never suspends, so it blocks the calling thread; a StateError reaches the caller when
// the task is awaited.
QCoro::Task<QByteArray> AppAssets::load(QString name) { co_return loadNow(name); }
