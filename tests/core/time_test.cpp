/*
 * Checks how DateTime reads, writes, converts and compares moments, seen here as microseconds
 * since the epoch plus a flag for UTC or local. Expected moments mostly come from utcMicros, which
 * itself goes through DateTime::utc; literal counts such as -1 give reference points that do not
 * depend on it. Local results depend on the process-wide TZ variable, which the fixture sets
 * before the first case and puts back after the last. One case switches to a New York zone for its
 * own scope.
 */
#include "core/errors.h"
#include "core/time.h"
#include "tests/support/scoped_time_zone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

// Local time is pinned to a zone with daylight saving (CET/CEST) for every case here.
class TimeTest : public testing::Test {
protected:
    // Runs once for the whole suite. The old value has to be read before it is overwritten, and
    // tzset makes the C library take up the new zone.
    static void SetUpTestSuite()
    {
        savedTz = qgetenv("TZ");
        hadTz = qEnvironmentVariableIsSet("TZ");
        qputenv("TZ", "Europe/Berlin");
        tzset();
    }
    static void TearDownTestSuite()
    {
        if (hadTz)
            qputenv("TZ", savedTz);
        else
            qunsetenv("TZ");
        tzset();
    }
    static inline QByteArray savedTz;
    // qgetenv returns an empty array both for an unset variable and for an empty one, so this flag
    // decides whether the teardown restores TZ or removes it.
    static inline bool hadTz = false;
};

// Omitted fields are zero, so a bare date means midnight UTC.
qint64 utcMicros(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0, int us = 0)
{
    return DateTime::utc(y, mo, d, h, mi, s, ms, us).microsecondsSinceEpoch();
}

struct ParseCase {
    const char* input;
    std::optional<qint64> micros;  // no value: not a date
    // Stays true for a numeric offset as well as for Z: the offset is applied and the result is
    // UTC. Only text without a zone gives a local value.
    bool isUtc = true;
};

TEST_F(TimeTest, ParsesIsoForms)
{
    // An offset is subtracted to reach UTC: 10:20:30 -05:30 becomes 15:50:30Z. A seventh fraction
    // digit is dropped, not rounded, and a comma works as the decimal mark. Fields too large for
    // the calendar carry over, so February 30 of a leap year is March 1 and 24:00 is the next
    // midnight. The range ends 8640000000000000 ms either side of the epoch; both ends parse, and
    // one millisecond past the upper end is refused.
    const ParseCase cases[] = {
        {"2024-03-05T10:20:30.123456Z", utcMicros(2024, 3, 5, 10, 20, 30, 123, 456)},
        {"2024-03-05T10:20:30.123Z", utcMicros(2024, 3, 5, 10, 20, 30, 123)},
        {"2024-03-05T10:20:30Z", utcMicros(2024, 3, 5, 10, 20, 30)},
        {"2024-03-05T10:20:30z", utcMicros(2024, 3, 5, 10, 20, 30)},
        {"2024-03-05T10:20:30 Z", utcMicros(2024, 3, 5, 10, 20, 30)},
        {"2024-03-05 10:20:30Z", utcMicros(2024, 3, 5, 10, 20, 30)},
        {"2024-03-05T10:20Z", utcMicros(2024, 3, 5, 10, 20)},
        {"2024-03-05T10Z", utcMicros(2024, 3, 5, 10)},
        {"20240305T102030Z", utcMicros(2024, 3, 5, 10, 20, 30)},
        {"2024-03-05T10:20:30,5Z", utcMicros(2024, 3, 5, 10, 20, 30, 500)},
        {"2024-03-05T10:20:30.1234567Z", utcMicros(2024, 3, 5, 10, 20, 30, 123, 456)},
        {"2024-03-05T10:20:30+02:00", utcMicros(2024, 3, 5, 8, 20, 30)},
        {"2024-03-05T10:20:30+0200", utcMicros(2024, 3, 5, 8, 20, 30)},
        {"2024-03-05T10:20:30+02", utcMicros(2024, 3, 5, 8, 20, 30)},
        {"2024-03-05T10:20:30 -05:30", utcMicros(2024, 3, 5, 15, 50, 30)},
        {"2024-03-05T00:10:00+01:00", utcMicros(2024, 3, 4, 23, 10)},
        {"2024-02-30T00:00:00Z", utcMicros(2024, 3, 1)},
        {"2024-01-01T24:00:00Z", utcMicros(2024, 1, 2)},
        {"1969-12-31T23:59:59.999999Z", -1},
        {"1900-01-01T00:00:00Z", -2208988800LL * 1000000},
        {"-0001-01-01T00:00:00Z", utcMicros(-1, 1, 1)},
        {"+275760-09-13T00:00:00Z", 8640000000000000LL * 1000},
        {"-271821-04-20T00:00:00Z", -8640000000000000LL * 1000},
        // No zone: local wall time (CET in winter, CEST in summer).
        {"2024-03-05T10:20:30", utcMicros(2024, 3, 5, 9, 20, 30), false},
        {"2024-07-01 12:00", utcMicros(2024, 7, 1, 10), false},
        {"2024-03-05", utcMicros(2024, 3, 4, 23), false},
        {"20240305", utcMicros(2024, 3, 4, 23), false},
        // Not dates.
        {"", std::nullopt},
        {"2024-3-5", std::nullopt},
        {"2024-03-05T", std::nullopt},
        {"2024-03-05T10:20:30.Z", std::nullopt},
        {"2024-03-05t10:20:30Z", std::nullopt},
        {"2024-03-05T10:20:30+2", std::nullopt},
        {"2024-03-05T10:20:30Z\n", std::nullopt},
        {" 2024-03-05", std::nullopt},
        {"Tue, 5 Mar 2024 10:20:30 +0000", std::nullopt},
        {"+275760-09-13T00:00:00.001Z", std::nullopt},
        {"999999-01-01", std::nullopt},
    };
    for (const ParseCase& c : cases) {
        const auto parsed = DateTime::parseIso8601(QString::fromUtf8(c.input));
        // For refused input there is no value to compare, so the loop moves on before the
        // dereferences below.
        if (!c.micros) {
            EXPECT_FALSE(parsed.has_value()) << c.input;
            continue;
        }
        // Has to be an ASSERT, because the next lines dereference the optional.
        ASSERT_TRUE(parsed.has_value()) << c.input;
        EXPECT_EQ(parsed->microsecondsSinceEpoch(), *c.micros) << c.input;
        EXPECT_EQ(parsed->isUtc, c.isUtc) << c.input;
    }
    // Digits of other scripts are not digits here.
    EXPECT_FALSE(DateTime::parseIso8601(QStringLiteral("\u0662\u0660\u0662\u0664-03-05")));
}

TEST_F(TimeTest, WritesIsoForm)
{
    // Three fraction digits are written even when they are zero, and six only when the microsecond
    // part is not zero. Years beyond four digits get a sign and six digits. Before the epoch the
    // fraction still counts upward: -1001 is 1.001 ms before midnight, hence .998999.
    const struct {
        DateTime value;
        const char* text;
    } cases[] = {
        {DateTime::utc(2024, 3, 5, 10, 20, 30, 123, 456), "2024-03-05T10:20:30.123456Z"},
        {DateTime::utc(2024, 3, 5, 10, 20, 30, 123), "2024-03-05T10:20:30.123Z"},
        {DateTime::utc(2024, 3, 5, 10, 20, 30), "2024-03-05T10:20:30.000Z"},
        {DateTime::utc(2024, 3, 5, 10, 20, 30, 0, 5), "2024-03-05T10:20:30.000005Z"},
        {DateTime::fromMicrosecondsSinceEpoch(-1), "1969-12-31T23:59:59.999999Z"},
        {DateTime::fromMicrosecondsSinceEpoch(-1001), "1969-12-31T23:59:59.998999Z"},
        {DateTime::utc(5, 1, 2), "0005-01-02T00:00:00.000Z"},
        {DateTime::utc(-1, 12, 31), "-0001-12-31T00:00:00.000Z"},
        {DateTime::utc(10000, 1, 1), "+010000-01-01T00:00:00.000Z"},
        {DateTime::utc(-10000, 1, 1), "-010000-01-01T00:00:00.000Z"},
        // Local: wall time, no offset.
        {DateTime::utc(2024, 3, 5, 10, 20, 30).toLocal(), "2024-03-05T11:20:30.000"},
        {DateTime::utc(2024, 7, 5, 10, 20, 30, 1, 2).toLocal(), "2024-07-05T12:20:30.001002"},
        {DateTime::utc(1969, 12, 31, 23, 30).toLocal(), "1970-01-01T00:30:00.000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.value.toIso8601().toStdString(), c.text);
}

TEST_F(TimeTest, WrittenFormReadsBackToTheSameMoment)
{
    // The third value is 7 microseconds into year 1. The local values stay clear of the repeated
    // autumn hour: their text has no offset, so the earlier of two such moments would read back as
    // the later one.
    const DateTime values[] = {
        DateTime::utc(2024, 3, 5, 10, 20, 30, 123, 456),
        DateTime::fromMicrosecondsSinceEpoch(-1001),
        DateTime::fromMicrosecondsSinceEpoch(-62135596800000000LL + 7),
        DateTime::utc(2024, 7, 5, 10, 20, 30, 1, 2).toLocal(),
        DateTime::utc(1950, 1, 1, 0, 0, 0, 0, 999).toLocal(),
    };
    for (const DateTime& value : values) {
        const auto back = DateTime::parseIso8601(value.toIso8601());
        ASSERT_TRUE(back.has_value()) << value.toIso8601().toStdString();
        // Equality includes the zone flag, so a local value must also come back as local.
        EXPECT_EQ(*back, value) << value.toIso8601().toStdString();
    }
}

TEST_F(TimeTest, MillisecondsRoundTowardMinusInfinity)
{
    // Plain integer division truncates toward zero and would give 0 for -1 and -1 for -1001.
    // Flooring keeps the milliseconds in step with the calendar fields, which also count upward
    // before the epoch.
    const std::pair<qint64, qint64> cases[] = {{-1001, -2}, {-1000, -1}, {-999, -1}, {-1, -1},
                                               {0, 0},      {999, 0},    {1000, 1},  {1001, 1}};
    for (const auto& [micros, millis] : cases)
        EXPECT_EQ(DateTime::fromMicrosecondsSinceEpoch(micros).millisecondsSinceEpoch(), millis) << micros;
    EXPECT_EQ(DateTime::fromMillisecondsSinceEpoch(-5).microsecondsSinceEpoch(), -5000);
}

TEST_F(TimeTest, FieldsFollowUtcOrLocal)
{
    // 01:59:59Z on the last Sunday of March 2024 is 03:59:59 CEST.
    const DateTime spring = DateTime::utc(2024, 3, 31, 1, 59, 59, 7, 8);
    EXPECT_EQ(spring.hour(), 1);
    // Weekdays run from Monday as 1 to Sunday as 7.
    EXPECT_EQ(spring.weekday(), 7);
    EXPECT_EQ(spring.timeZoneOffset().count(), 0);
    const DateTime local = spring.toLocal();
    EXPECT_EQ(local.year(), 2024);
    EXPECT_EQ(local.month(), 3);
    EXPECT_EQ(local.day(), 31);
    // The clocks changed at 01:00Z, so the two-hour offset already applies: 1 + 2 = 3.
    EXPECT_EQ(local.hour(), 3);
    EXPECT_EQ(local.minute(), 59);
    EXPECT_EQ(local.second(), 59);
    EXPECT_EQ(local.millisecond(), 7);
    EXPECT_EQ(local.microsecond(), 8);
    // The offset is counted in seconds.
    EXPECT_EQ(local.timeZoneOffset().count(), 7200);
    EXPECT_EQ(DateTime::utc(2024, 1, 1).toLocal().timeZoneOffset().count(), 3600);

    // One microsecond before the epoch is the last one of 1969, so the sub-second fields read 999
    // and 999 and are not negative. The one-hour winter offset then moves the local year to 1970.
    const DateTime beforeEpoch = DateTime::fromMicrosecondsSinceEpoch(-1);
    EXPECT_EQ(beforeEpoch.year(), 1969);
    EXPECT_EQ(beforeEpoch.weekday(), 3);  // Wednesday
    EXPECT_EQ(beforeEpoch.millisecond(), 999);
    EXPECT_EQ(beforeEpoch.microsecond(), 999);
    EXPECT_EQ(beforeEpoch.toLocal().year(), 1970);
}

TEST_F(TimeTest, LocalWallTimesAcrossDaylightSavingChanges)
{
    EXPECT_EQ(DateTime::local(2024, 1, 15, 12).microsecondsSinceEpoch(), utcMicros(2024, 1, 15, 11));
    EXPECT_EQ(DateTime::local(2024, 7, 15, 12).microsecondsSinceEpoch(), utcMicros(2024, 7, 15, 10));
    // 02:30 does not exist on 2024-03-31: it moves forward to 03:30 CEST.
    const DateTime skipped = DateTime::local(2024, 3, 31, 2, 30);
    // The skipped time is read with the offset from before the change: 02:30 at +1 is 01:30Z,
    // which shows as 03:30 at +2.
    EXPECT_EQ(skipped.microsecondsSinceEpoch(), utcMicros(2024, 3, 31, 1, 30));
    EXPECT_EQ(skipped.hour(), 3);
    // 02:30 happens twice on 2024-10-27: the later (CET) one.
    EXPECT_EQ(DateTime::local(2024, 10, 27, 2, 30).microsecondsSinceEpoch(), utcMicros(2024, 10, 27, 1, 30));
    EXPECT_FALSE(DateTime::local(2024, 1, 1).isUtc);
}

TEST_F(TimeTest, LocalWallTimesAcrossDaylightSavingChangesWestOfUtc)
{
    // Offsets below zero: the rule must not depend on the sign of the offset.
    ScopedTimeZone zone("America/New_York");
    // 02:30 does not exist on 2024-03-10: it moves forward to 03:30 EDT.
    const DateTime skipped = DateTime::local(2024, 3, 10, 2, 30);
    // Same rule with negative offsets: 02:30 at -5 is 07:30Z, which shows as 03:30 at -4.
    EXPECT_EQ(skipped.microsecondsSinceEpoch(), utcMicros(2024, 3, 10, 7, 30));
    EXPECT_EQ(skipped.hour(), 3);
    // 01:30 happens twice on 2024-11-03: the later (EST) one.
    EXPECT_EQ(DateTime::local(2024, 11, 3, 1, 30).microsecondsSinceEpoch(), utcMicros(2024, 11, 3, 6, 30));
    // The unambiguous times around both changes must not shift: 00:30 is still at -4, so 04:30Z.
    // In March, 03:30 at -4 is the same moment as the skipped 02:30, while 01:30 at -5 is an hour
    // earlier.
    EXPECT_EQ(DateTime::local(2024, 11, 3, 0, 30).microsecondsSinceEpoch(), utcMicros(2024, 11, 3, 4, 30));
    EXPECT_EQ(DateTime::local(2024, 3, 10, 3, 30).microsecondsSinceEpoch(), utcMicros(2024, 3, 10, 7, 30));
    EXPECT_EQ(DateTime::local(2024, 3, 10, 1, 30).microsecondsSinceEpoch(), utcMicros(2024, 3, 10, 6, 30));
    // Parsing text without a zone picks the later moment too. The false argument marks the
    // expected value as local, without which equality would fail.
    EXPECT_EQ(*DateTime::parseIso8601(QStringLiteral("2024-11-03T01:30:00")),
              DateTime::fromMicrosecondsSinceEpoch(utcMicros(2024, 11, 3, 6, 30), false));
}

TEST_F(TimeTest, FieldConstructorsCarryOverAndRefuseTheImpossible)
{
    // Out-of-range fields carry in both directions: month 13 is the next January, day 0 is the
    // last day of the month before, and -1 microsecond borrows from the previous second.
    EXPECT_EQ(DateTime::utc(2024, 13, 1), DateTime::utc(2025, 1, 1));
    EXPECT_EQ(DateTime::utc(2024, 3, 0), DateTime::utc(2024, 2, 29));
    EXPECT_EQ(DateTime::utc(2024, 1, 1, 0, 0, 0, 1000), DateTime::utc(2024, 1, 1, 0, 0, 1));
    EXPECT_EQ(DateTime::utc(2024, 1, 1, 0, 0, 0, 0, -1).microsecondsSinceEpoch(), utcMicros(2024, 1, 1) - 1);
    // Carrying has a limit: a year beyond the supported range throws.
    EXPECT_THROW(DateTime::utc(300000, 1, 1), RangeError);
}

TEST_F(TimeTest, EqualityComparesMomentAndZoneFlag)
{
    const DateTime utc = DateTime::utc(2024, 3, 5);
    EXPECT_NE(utc, utc.toLocal());
    EXPECT_TRUE(utc.isAtSameMomentAs(utc.toLocal()));
    EXPECT_EQ(utc.toLocal().toUtc(), utc);
    const DateTime later = utc.add(std::chrono::microseconds(1));
    EXPECT_TRUE(utc.isBefore(later));
    EXPECT_TRUE(later.isAfter(utc));
    EXPECT_EQ(later.difference(utc).count(), 1);
    EXPECT_EQ(utc.compareTo(later), -1);
    EXPECT_EQ(later.compareTo(utc), 1);
    // Ordering looks at the moment alone, so two values can compare as 0 and still be unequal, as
    // at the top of this test.
    EXPECT_EQ(utc.compareTo(utc.toLocal()), 0);
}

TEST_F(TimeTest, QDateTimeForDisplayKeepsMilliseconds)
{
    const DateTime value = DateTime::fromMicrosecondsSinceEpoch(-1001);
    const QDateTime utc = value.toQDateTime();
    // QDateTime holds whole milliseconds, so -1001 microseconds floors to -2 ms. The way back
    // therefore gives -2 ms, not the original value.
    EXPECT_EQ(utc.toMSecsSinceEpoch(), -2);
    EXPECT_EQ(utc.timeSpec(), Qt::UTC);
    const QDateTime local = DateTime::utc(2024, 7, 1, 10).toLocal().toQDateTime();
    EXPECT_EQ(local.timeSpec(), Qt::LocalTime);
    EXPECT_EQ(local.toMSecsSinceEpoch(), utcMicros(2024, 7, 1, 10) / 1000);
    EXPECT_EQ(DateTime::fromQDateTime(utc), DateTime::fromMillisecondsSinceEpoch(-2));
    EXPECT_FALSE(DateTime::fromQDateTime(local).isUtc);
}

TEST_F(TimeTest, NowIsUtcAndRecent)
{
    const DateTime now = DateTime::nowUtc();
    EXPECT_TRUE(now.isUtc);
    // The real clock is read here, so only a lower bound can be checked.
    EXPECT_TRUE(now.isAfter(DateTime::utc(2024, 1, 1)));
    EXPECT_FALSE(DateTime::nowLocal().isUtc);
}

}  // namespace
