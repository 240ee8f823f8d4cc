/*
 * Converts between microseconds since the epoch and calendar fields, in UTC or the process's local
 * zone, and reads and writes ISO 8601 text. Fields from the factories and the parser go through
 * wallMicros, which carries them into one count of wall-clock microseconds, and then through
 * fromWall, which resolves local time and checks the range. The way back is breakDown, which
 * shifts a local moment by its zone offset and splits it; the field accessors and the text output
 * rest on it. Days and seconds are split by rounding down, so that moments before 1970 get
 * ordinary field values too.
 */
#include "core/time.h"

#include "core/errors.h"

#include <QRegularExpression>

#include <ctime>
#include <ostream>

namespace {

constexpr qint64 microsPerMilli = 1000;
constexpr qint64 microsPerSecond = 1000000;
constexpr qint64 microsPerDay = 86400 * microsPerSecond;
// The range a moment may take: 100,000,000 days either side of the epoch.
constexpr qint64 maxMicros = 100000000LL * microsPerDay;

// Rounds toward minus infinity where C++ division truncates toward zero: floorDiv(-1, 1000) is -1,
// not 0. The quotient is corrected only when there is a remainder and the signs differ.
qint64 floorDiv(qint64 a, qint64 b)
{
    qint64 q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

// For a positive b the result lies in 0..b-1, also when a is negative: floorMod(-1, 12) is 11.
qint64 floorMod(qint64 a, qint64 b) { return a - floorDiv(a, b) * b; }

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
qint64 daysFromCivil(qint64 y, int m, int d)
{
    // Years are counted from March here, so that a leap day is the last day of its year and shifts
    // no other date.
    y -= m <= 2;
    const qint64 era = floorDiv(y, 400);
    const qint64 yoe = y - era * 400;
    // March is month 0, and (153 * month + 2) / 5 gives the days before a month: 31 for April,
    // month 1.
    const qint64 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const qint64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years always have 146097 days, and 719468 days lie between 0000-03-01 and the epoch, so
    // 1970-01-01 gives 0.
    return era * 146097 + doe - 719468;
}

struct Civil {
    qint64 year;
    int month;
    int day;
};

// The inverse of daysFromCivil, with the same years that start in March.
Civil civilFromDays(qint64 z)
{
    z += 719468;
    const qint64 era = floorDiv(z, 146097);
    const qint64 doe = z - era * 146097;
    // Takes out the leap days passed so far before dividing by 365. The last term keeps the final
    // day of an era, 146096, in year 399 instead of 400.
    const qint64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const qint64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const qint64 mp = (5 * doy + 2) / 153;
    const int d = int(doy - (153 * mp + 2) / 5 + 1);
    const int m = int(mp < 10 ? mp + 3 : mp - 9);
    // January and February close a March-based year, so they belong to the next calendar year.
    return {yoe + era * 400 + (m <= 2), m, d};
}

// The local zone's offset from UTC at a moment, from the C library (honours TZ).
qint64 localOffsetSeconds(qint64 utcSeconds)
{
    const std::time_t t = std::time_t(utcSeconds);
    std::tm parts{};
    // A moment that the C library cannot break down is treated as having no offset.
    if (localtime_r(&t, &parts) == nullptr)
        return 0;
    return parts.tm_gmtoff;
}

// Calendar fields (carrying over) to microseconds of a wall clock counted like UTC.
// No value when the fields lie far outside the supported range.
std::optional<qint64> wallMicros(qint64 year, qint64 month, qint64 day, qint64 hour, qint64 minute,
                                 qint64 second, qint64 millisecond, qint64 microsecond)
{
    // Month 13 of 2023 becomes month 1 of 2024, and month 0 becomes December of the year before.
    year += floorDiv(month - 1, 12);
    month = floorMod(month - 1, 12) + 1;
    if (year < -400000 || year > 400000)
        return std::nullopt;
    // The day is added to the first of the month, so any day number carries over: 2024-02-30 is
    // February 1 plus 29 days, March 1.
    const qint64 days = daysFromCivil(year, int(month), 1) + (day - 1);
    // Each term fits comfortably: inputs are ints, so seconds stay below 2^53.
    const qint64 seconds = ((days * 24 + hour) * 60 + minute) * 60 + second;
    // Two days of slack, because a wall time differs from its moment by the zone offset. fromWall
    // applies the exact limit after the conversion.
    if (seconds > maxMicros / microsPerSecond + 86400 * 2 || seconds < -maxMicros / microsPerSecond - 86400 * 2)
        return std::nullopt;
    // maxMicros is 8.64e18, close to the 9.22e18 that a qint64 can hold, so the sum is made and
    // compared in 128 bits before it is narrowed.
    const __int128 micros = __int128(seconds) * microsPerSecond + __int128(millisecond) * microsPerMilli + microsecond;
    if (micros > __int128(maxMicros) + 2 * microsPerDay || micros < -__int128(maxMicros) - 2 * microsPerDay)
        return std::nullopt;
    return qint64(micros);
}

// A local wall time to the moment it names. A skipped wall time moves forward,
// a repeated one takes the later moment. Both follow from taking the latest
// candidate: the offsets in force a day either side are the only ones near.
// (Refining one guess instead lands on the wrong side west of UTC.)
qint64 localWallToUtcMicros(qint64 wall)
{
    const qint64 wallSeconds = floorDiv(wall, microsPerSecond);
    // The wall time is looked up as if it were UTC, which can be off by the zone offset; the
    // lookups a day either side bracket a change nearby.
    const qint64 candidates[] = {localOffsetSeconds(wallSeconds - 86400), localOffsetSeconds(wallSeconds),
                                 localOffsetSeconds(wallSeconds + 86400)};
    std::optional<qint64> valid;
    std::optional<qint64> any;
    for (const qint64 offset : candidates) {
        const qint64 seconds = wallSeconds - offset;
        if (!any || seconds > *any)
            any = seconds;
        // Valid only when the moment really has the offset that produced it. Where clocks go from
        // +1 h to +2 h at 02:00, a wall time of 02:30 gives 01:30 and 00:30 UTC, neither valid;
        // the later one shows as 03:30.
        if (localOffsetSeconds(seconds) == offset && (!valid || seconds > *valid))
            valid = seconds;
    }
    // No candidate names this wall time when a change skipped it; the latest
    // one is then the moment just after the gap, shifted by its length.
    const qint64 seconds = valid ? *valid : *any;
    // Only whole seconds are shifted, so the fraction of the wall time is kept.
    return wall - (wallSeconds - seconds) * microsPerSecond;
}

// Passes a missing value on, so that the parser can return it while fromFieldsOrThrow turns it
// into a RangeError.
std::optional<DateTime> fromWall(std::optional<qint64> wall, bool isUtc)
{
    if (!wall)
        return std::nullopt;
    const qint64 micros = isUtc ? *wall : localWallToUtcMicros(*wall);
    if (micros > maxMicros || micros < -maxMicros)
        return std::nullopt;
    return DateTime::fromMicrosecondsSinceEpoch(micros, isUtc);
}

DateTime fromFieldsOrThrow(bool isUtc, int year, int month, int day, int hour, int minute, int second,
                           int millisecond, int microsecond)
{
    const auto value = fromWall(wallMicros(year, month, day, hour, minute, second, millisecond, microsecond), isUtc);
    if (!value)
        throw RangeError(QStringLiteral("Date out of range"));
    return *value;
}

using Broken = DateTime::CalendarFields;

Broken breakDown(const DateTime& value)
{
    qint64 micros = value.microsecondsSinceEpoch();
    // Once shifted by its offset, a local moment is split just like a UTC one.
    if (!value.isUtc)
        micros += localOffsetSeconds(floorDiv(micros, microsPerSecond)) * microsPerSecond;
    const qint64 days = floorDiv(micros, microsPerDay);
    // Never negative, since days was rounded down, so plain division is enough below: -1
    // microsecond is day -1 at 23:59:59.999999.
    qint64 rest = micros - days * microsPerDay;
    const Civil civil = civilFromDays(days);
    Broken b{};
    b.year = civil.year;
    b.month = civil.month;
    b.day = civil.day;
    b.hour = int(rest / (3600 * microsPerSecond));
    rest %= 3600 * microsPerSecond;
    b.minute = int(rest / (60 * microsPerSecond));
    rest %= 60 * microsPerSecond;
    b.second = int(rest / microsPerSecond);
    rest %= microsPerSecond;
    b.millisecond = int(rest / microsPerMilli);
    b.microsecond = int(rest % microsPerMilli);
    // Day 0 was a Thursday: (0 + 3) mod 7, plus 1, is 4.
    b.weekday = int(floorMod(days + 3, 7)) + 1;
    return b;
}

QString padded(qint64 value, int width) { return QStringLiteral("%1").arg(value, width, 10, QLatin1Char('0')); }

QString yearText(qint64 year)
{
    // The sign is written apart from the digits, so that the padding counts digits only: year -5
    // becomes -0005.
    const qint64 absYear = year < 0 ? -year : year;
    if (year >= -9999 && year <= 9999)
        return (year < 0 ? QStringLiteral("-") : QString()) + padded(absYear, 4);
    return (year < 0 ? QStringLiteral("-") : QStringLiteral("+")) + padded(absYear, 6);
}

}  // namespace

DateTime DateTime::fromMicrosecondsSinceEpoch(qint64 microseconds, bool utc)
{
    return DateTime(Instant(std::chrono::microseconds(microseconds)), utc);
}

DateTime DateTime::fromMillisecondsSinceEpoch(qint64 milliseconds, bool utc)
{
    return fromMicrosecondsSinceEpoch(milliseconds * microsPerMilli, utc);
}

DateTime DateTime::utc(int year, int month, int day, int hour, int minute, int second, int millisecond,
                       int microsecond)
{
    return fromFieldsOrThrow(true, year, month, day, hour, minute, second, millisecond, microsecond);
}

DateTime DateTime::local(int year, int month, int day, int hour, int minute, int second, int millisecond,
                         int microsecond)
{
    return fromFieldsOrThrow(false, year, month, day, hour, minute, second, millisecond, microsecond);
}

DateTime DateTime::nowUtc()
{
    // Rounded down explicitly, as the system clock may tick finer than a microsecond.
    return DateTime(std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()), true);
}

DateTime DateTime::nowLocal()
{
    return nowUtc().toLocal();
}

DateTime DateTime::fromQDateTime(const QDateTime& value)
{
    if (!value.isValid())
        return DateTime();
    return fromMillisecondsSinceEpoch(value.toMSecsSinceEpoch(), value.timeSpec() != Qt::LocalTime);
}

std::optional<DateTime> DateTime::parseIso8601(const QString& text)
{
    // One per thread: parsing runs on workers too, and a shared instance would be
    // matched from several threads at once.
    thread_local const QRegularExpression pattern(QStringLiteral(
        "^([+-]?[0-9]{4,6})-?([0-9]{2})-?([0-9]{2})"
        "(?:[ T]([0-9]{2})(?::?([0-9]{2})(?::?([0-9]{2})(?:[.,]([0-9]+))?)?)?"
        "( ?[zZ]| ?([-+])([0-9]{2})(?::?([0-9]{2}))?)?)?\\z"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    // A group that took no part in the match counts as 0, so a date alone means midnight.
    const auto number = [&](int group) -> qint64 {
        const QString captured = match.captured(group);
        return captured.isEmpty() ? 0 : captured.toLongLong();
    };
    qint64 fraction = 0;
    const QString digits = match.captured(7);
    // Takes exactly six digits and fills up with zeros: ".5" becomes 500000 microseconds.
    for (int i = 0; i < 6; ++i)
        fraction = fraction * 10 + (i < digits.size() ? digits.at(i).unicode() - '0' : 0);

    qint64 minute = number(5);
    const bool isUtc = match.hasCaptured(8) && !match.captured(8).isEmpty();
    if (isUtc && !match.captured(9).isEmpty()) {
        const qint64 sign = match.captured(9) == QLatin1String("-") ? -1 : 1;
        // A zone ahead of UTC is subtracted: 10:20+02:00 gives minute 20 - 120 = -100, which
        // wallMicros carries over to 08:20.
        minute -= sign * (number(10) * 60 + number(11));
    }
    return fromWall(wallMicros(number(1), number(2), number(3), number(4), minute, number(6),
                               fraction / microsPerMilli, fraction % microsPerMilli),
                    isUtc);
}

QString DateTime::toIso8601() const
{
    const Broken b = breakDown(*this);
    QString text = yearText(b.year) + QLatin1Char('-') + padded(b.month, 2) + QLatin1Char('-') + padded(b.day, 2)
        + QLatin1Char('T') + padded(b.hour, 2) + QLatin1Char(':') + padded(b.minute, 2) + QLatin1Char(':')
        + padded(b.second, 2) + QLatin1Char('.') + padded(b.millisecond, 3);
    if (b.microsecond != 0)
        text += padded(b.microsecond, 3);
    if (isUtc)
        text += QLatin1Char('Z');
    return text;
}

qint64 DateTime::millisecondsSinceEpoch() const
{
    return floorDiv(microsecondsSinceEpoch(), microsPerMilli);
}

QDateTime DateTime::toQDateTime() const
{
    return QDateTime::fromMSecsSinceEpoch(millisecondsSinceEpoch(), isUtc ? Qt::UTC : Qt::LocalTime);
}

DateTime::CalendarFields DateTime::calendarFields() const { return breakDown(*this); }
int DateTime::year() const { return int(breakDown(*this).year); }
int DateTime::month() const { return breakDown(*this).month; }
int DateTime::day() const { return breakDown(*this).day; }
int DateTime::hour() const { return breakDown(*this).hour; }
int DateTime::minute() const { return breakDown(*this).minute; }
int DateTime::second() const { return breakDown(*this).second; }
int DateTime::millisecond() const { return breakDown(*this).millisecond; }
int DateTime::microsecond() const { return breakDown(*this).microsecond; }
int DateTime::weekday() const { return breakDown(*this).weekday; }

std::chrono::seconds DateTime::timeZoneOffset() const
{
    if (isUtc)
        return std::chrono::seconds(0);
    // Rounded down to whole seconds as in breakDown, so the offset reported is the one its fields
    // were made with.
    return std::chrono::seconds(localOffsetSeconds(floorDiv(microsecondsSinceEpoch(), microsPerSecond)));
}

int DateTime::compareTo(const DateTime& other) const
{
    // Ignores isUtc, so 0 may be returned for two values that operator== tells apart.
    return instant < other.instant ? -1 : (instant > other.instant ? 1 : 0);
}

void PrintTo(const DateTime& value, std::ostream* out)
{
    *out << value.toIso8601().toStdString();
}
