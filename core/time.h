#pragma once

#include <QDateTime>
#include <QString>
#include <QtGlobal>

#include <chrono>
#include <iosfwd>
#include <optional>

// A moment to the microsecond, plus whether it is shown in UTC or in local time.
// Local time follows the process's time zone (TZ); after changing TZ call tzset().
// QDateTime is only for display (it keeps milliseconds).
struct DateTime {
    using Instant = std::chrono::sys_time<std::chrono::microseconds>;

    Instant instant{};
    bool isUtc = true;

    DateTime() = default;
    explicit DateTime(Instant at, bool utc = true) : instant(at), isUtc(utc) {}

    static DateTime fromMicrosecondsSinceEpoch(qint64 microseconds, bool isUtc = true);
    static DateTime fromMillisecondsSinceEpoch(qint64 milliseconds, bool isUtc = true);
    // From calendar fields; fields out of range carry over (month 13 is January
    // of the next year, day 0 the last day of the month before).
    static DateTime utc(int year, int month = 1, int day = 1, int hour = 0, int minute = 0,
                        int second = 0, int millisecond = 0, int microsecond = 0);
    // Local wall time. A time skipped by a daylight-saving change moves forward;
    // a repeated one takes the later (standard time) moment.
    static DateTime local(int year, int month = 1, int day = 1, int hour = 0, int minute = 0,
                          int second = 0, int millisecond = 0, int microsecond = 0);
    static DateTime nowUtc();
    static DateTime nowLocal();
    // A QDateTime's moment (milliseconds); UTC unless it is in local time. An invalid one gives the epoch.
    static DateTime fromQDateTime(const QDateTime& value);

    // Reads "2024-03-05T10:20:30.123456Z", "2024-03-05 10:20:30+02:00", "+0200",
    // "+02", "20240305T102030", a date alone, with or without seconds and
    // fraction (digits after the sixth are dropped). With a zone the result is
    // UTC; without one it is local wall time (isUtc false). Out-of-range fields
    // carry over ("2024-02-30" is March 1). Anything else gives no value.
    static std::optional<DateTime> parseIso8601(const QString& text);

    // "YYYY-MM-DDTHH:MM:SS.mmm" plus "uuu" when the microseconds within the
    // millisecond are not 0, plus "Z" when UTC. Local times are written as local
    // wall time with no offset. Years outside 0..9999 get a sign (6 digits
    // beyond -9999..9999).
    QString toIso8601() const;

    qint64 microsecondsSinceEpoch() const { return instant.time_since_epoch().count(); }
    // Rounded toward minus infinity: -1001 microseconds is -2 milliseconds.
    qint64 millisecondsSinceEpoch() const;

    DateTime toUtc() const { return DateTime(instant, true); }
    DateTime toLocal() const { return DateTime(instant, false); }
    // For display: the same moment to the millisecond (floor), as UTC or local time.
    QDateTime toQDateTime() const;

    // Calendar fields in UTC or local time as isUtc says.
    struct CalendarFields {
        qint64 year;
        int month, day, hour, minute, second, millisecond, microsecond, weekday;
    };
    // All of them at once: local time looks its zone up once, not per field.
    CalendarFields calendarFields() const;
    int year() const;
    int month() const;        // 1..12
    int day() const;          // 1..31
    int hour() const;         // 0..23
    int minute() const;       // 0..59
    int second() const;       // 0..59
    int millisecond() const;  // 0..999
    int microsecond() const;  // 0..999, within the millisecond
    int weekday() const;      // 1 Monday .. 7 Sunday
    // Offset of the shown time from UTC (0 when UTC).
    std::chrono::seconds timeZoneOffset() const;

    DateTime add(std::chrono::microseconds duration) const { return DateTime(instant + duration, isUtc); }
    std::chrono::microseconds difference(const DateTime& other) const { return instant - other.instant; }
    bool isBefore(const DateTime& other) const { return instant < other.instant; }
    bool isAfter(const DateTime& other) const { return instant > other.instant; }
    bool isAtSameMomentAs(const DateTime& other) const { return instant == other.instant; }
    // Orders by moment only: negative, 0 or positive.
    int compareTo(const DateTime& other) const;

    // Same moment and same UTC flag (a UTC and a local view of one moment differ).
    friend bool operator==(const DateTime&, const DateTime&) = default;
};

// For test output.
void PrintTo(const DateTime& value, std::ostream* out);
