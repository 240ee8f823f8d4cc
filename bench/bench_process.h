#pragma once

// What the benchmarks that run a case per process read of themselves and of
// the machine.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstring>

namespace benchprocess {

// kB of this process from /proc/self/status ("VmRSS:", "VmHWM:").
inline long statusKb(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(static_cast<qsizetype>(std::strlen(field)) + 1).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

inline QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("unknown");
    return QString::fromLatin1(file.readAll().split(' ').mid(0, 3).join(' '));
}

// The number after `key` in a line of "key=value" figures; -1 when it has none.
inline long figure(const QString& line, const char* key)
{
    const qsizetype at = line.indexOf(QLatin1String(key));
    return at < 0 ? -1 : line.mid(at + qsizetype(std::strlen(key))).section(QLatin1Char(' '), 0, 0).toLong();
}

}  // namespace benchprocess
