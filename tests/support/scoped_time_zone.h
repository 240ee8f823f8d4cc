#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <ctime>

// Pins the process's local time zone for a test and restores it after, so
// local-time conversions behave the same on every machine. Default: a zone
// with daylight saving.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone = "Europe/Berlin")
        : _had(qEnvironmentVariableIsSet("TZ")), _saved(qgetenv("TZ"))
    {
        qputenv("TZ", zone);
        tzset();
    }
    ~ScopedTimeZone()
    {
        if (_had)
            qputenv("TZ", _saved);
        else
            qunsetenv("TZ");
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    bool _had;
    QByteArray _saved;
};
