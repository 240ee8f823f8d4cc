#pragma once

#include <QFile>
#include <QString>

// Debian's own copy of a tool (its python3 is the one the packaged modules and
// test corpora belong to), whatever else comes first on PATH.
inline QString debianTool(const QString& name)
{
    const QString debian = QStringLiteral("/usr/bin/") + name;
    return QFile::exists(debian) ? debian : name;
}
