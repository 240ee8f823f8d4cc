/*
 * Turns the text of a mail's date into a moment, in two separate readers that return nothing
 * rather than guess. The header reader first blanks out comments, then walks the text once, left
 * to right, with a cursor; each step consumes one field, so the order of the calls is the grammar.
 * The IMAP reader tries ISO-8601 first and then scans the fixed form by index. Both take the
 * zone's offset off the written time last, and both share the month table. In mapMimeMessage the
 * header's date comes first, and the IMAP date is read only when the header gives none.
 */
#include "data/mail/mime/mail_header_date.h"

#include "data/mail/html/mail_text_scan.h"

#include <array>
#include <chrono>

namespace {

using namespace mail_text_scan;

// The order matters: the index plus one is the month's number. The entries must stay lower case
// and at least three letters long, because parseImapInternalDate compares their second and third
// letters with lowered input without lowering the entry.
constexpr std::array<const char*, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<const char*, 12> kMonthNames = {"january", "february", "march",     "april",   "may",      "june",
                                                     "july",    "august",   "september", "october", "november", "december"};
// Only membership counts here, so the order of the weekdays has no effect on the result.
constexpr std::array<const char*, 7> kWeekdays = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
constexpr std::array<const char*, 7> kWeekdayNames = {"monday", "tuesday",  "wednesday", "thursday",
                                                      "friday", "saturday", "sunday"};

// A zone name in lower case with its offset in minutes east of UTC, so zones west of Greenwich are
// negative.
struct NamedZone {
    const char* name;
    int minutes;
};
// RFC 5322's obsolete zones. Military letters other than Z are left out: the
// RFC itself says their sign was commonly wrong.
constexpr NamedZone kZones[] = {{"ut", 0},         {"utc", 0},        {"gmt", 0},        {"z", 0},
                                {"est", -5 * 60},  {"edt", -4 * 60},  {"cst", -6 * 60},  {"cdt", -5 * 60},
                                {"mst", -7 * 60},  {"mdt", -6 * 60},  {"pst", -8 * 60},  {"pdt", -7 * 60}};

// Comments "(...)" (nested, with quoted pairs) read as white space.
QString withoutComments(const QString& text)
{
    if (!text.contains(u'('))
        return text;
    QString out;
    out.reserve(text.size());
    int depth = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        // A backslash inside a comment hides the character after it, so "(a\)b)" ends at the
        // second closing parenthesis and not at the first.
        if (depth > 0 && c == u'\\') {
            ++i;
        } else if (c == u'(') {
            // Only the outermost parenthesis writes a blank, which keeps the fields on either side
            // apart: "1(x)Jul" reads as "1 Jul".
            if (depth++ == 0)
                out += u' ';
        } else if (c == u')' && depth > 0) {
            --depth;
        } else if (depth == 0) {
            out += c;
        }
    }
    // A comment left open yields a null string, on which the caller then fails for want of a day.
    return depth == 0 ? out : QString();
}

// A forward reader over a string it does not own: the string must outlive the cursor and the views
// that word() returns. Reading past the end gives 0, which matches no digit, letter or blank, so
// the loops stop there without a bounds check of their own. A failed read does not move the cursor
// back.
class Cursor {
public:
    explicit Cursor(const QString& text) : _t(text) {}

    bool atEnd() const { return _i >= _t.size(); }
    char16_t peek() const { return atEnd() ? 0 : _t[_i].unicode(); }
    // Tells whether it moved, so a caller can demand a separator by testing the result or allow an
    // optional one by ignoring it.
    bool skipSpace()
    {
        const qsizetype from = _i;
        while (!atEnd() && (peek() == u' ' || peek() == u'\t' || peek() == u'\r' || peek() == u'\n'))
            ++_i;
        return _i > from;
    }
    bool take(char16_t c)
    {
        if (peek() != c)
            return false;
        ++_i;
        return true;
    }
    // 1 to maxDigits ASCII digits; -1 when there are none or more.
    int number(int minDigits, int maxDigits)
    {
        int value = 0;
        int digits = 0;
        while (peek() >= u'0' && peek() <= u'9') {
            // One digit too many fails the number instead of being left for the next field: "123"
            // with a maximum of 2 gives -1. The callers ask for at most 4 digits, so the value
            // cannot overflow.
            if (++digits > maxDigits)
                return -1;
            value = value * 10 + (peek() - u'0');
            ++_i;
        }
        return digits >= minDigits ? value : -1;
    }
    // ASCII letters only, compared without regard to case.
    QStringView word()
    {
        const qsizetype from = _i;
        while ((peek() >= u'a' && peek() <= u'z') || (peek() >= u'A' && peek() <= u'Z'))
            ++_i;
        return QStringView(_t).mid(from, _i - from);
    }
    qsizetype position() const { return _i; }
    void reset(qsizetype to) { _i = to; }

private:
    const QString& _t;
    qsizetype _i = 0;
};

bool isName(QStringView word, const char* name)
{
    // The whole word must match, not just its beginning: "Sept" is neither "sep" nor "september"
    // and is refused.
    return word.compare(QLatin1StringView(name), Qt::CaseInsensitive) == 0;
}

template <std::size_t N>
int indexIn(const std::array<const char*, N>& names, QStringView word)
{
    for (std::size_t i = 0; i < N; ++i)
        if (isName(word, names[i]))
            return static_cast<int>(i);
    return -1;
}

// Minutes east of UTC, or nothing.
std::optional<int> zone(Cursor& in)
{
    const char16_t sign = in.peek();
    if (sign == u'+' || sign == u'-') {
        in.take(sign);
        const qsizetype from = in.position();
        const int value = in.number(4, 4);
        if (value < 0 || in.position() - from != 4)
            return std::nullopt;
        // The four digits were read as one number and are split here: "-0330" gives 330, so 3
        // hours and 30 minutes, and returns -210.
        const int hours = value / 100;
        const int minutes = value % 100;
        if (hours > 23 || minutes > 59)
            return std::nullopt;
        return (sign == u'-' ? -1 : 1) * (hours * 60 + minutes);
    }
    // With no letters here the word is empty and matches no entry, so a missing zone ends as
    // nothing, just like an unknown one.
    const QStringView name = in.word();
    for (const NamedZone& z : kZones)
        if (isName(name, z.name))
            return z.minutes;
    return std::nullopt;
}

}  // namespace

std::optional<DateTime> parseMailHeaderDate(const QString& raw)
{
    const QString text = withoutComments(raw);
    Cursor in(text);
    in.skipSpace();

    // Optional weekday; it is not checked against the date.
    const qsizetype start = in.position();
    const QStringView weekday = in.word();
    if (!weekday.isEmpty()) {
        if (indexIn(kWeekdays, weekday) < 0 && indexIn(kWeekdayNames, weekday) < 0)
            return std::nullopt;
        in.skipSpace();
        // The comma may be absent: "Tue 1 Jul" reads like "Tue, 1 Jul".
        in.take(u',');
    } else {
        in.reset(start);
    }
    in.skipSpace();

    const int day = in.number(1, 2);
    if (day < 1 || !in.skipSpace())
        return std::nullopt;
    const QStringView monthWord = in.word();
    int month = indexIn(kMonths, monthWord);
    if (month < 0)
        month = indexIn(kMonthNames, monthWord);
    if (month < 0 || !in.skipSpace())
        return std::nullopt;
    // The digits are counted from the cursor's movement because the value alone cannot tell "03"
    // from "0003", and only short years are shifted.
    const qsizetype yearStart = in.position();
    int year = in.number(2, 4);
    const qsizetype yearDigits = in.position() - yearStart;
    if (year < 0 || !in.skipSpace())
        return std::nullopt;
    // Two digits pivot at 50: 49 becomes 2049 and 50 becomes 1950. Three digits count from 1900,
    // so 103 becomes 2003.
    if (yearDigits == 2)
        year += year < 50 ? 2000 : 1900;
    else if (yearDigits == 3)
        year += 1900;

    const int hour = in.number(1, 2);
    if (hour < 0 || hour > 23 || !in.take(u':'))
        return std::nullopt;
    const int minute = in.number(2, 2);
    if (minute < 0 || minute > 59)
        return std::nullopt;
    int second = 0;
    if (in.take(u':')) {
        second = in.number(2, 2);
        if (second < 0 || second > 59)
            return std::nullopt;
    }
    // The blank before the zone is optional, unlike those between the earlier fields, so
    // "00:01+0000" passes: the minute stops at the sign.
    in.skipSpace();
    const std::optional<int> offset = zone(in);
    if (!offset)
        return std::nullopt;
    in.skipSpace();
    if (!in.atEnd())
        return std::nullopt;

    // The fields are first taken as if they were UTC, so that the check below sees the day as
    // written. The offset must come after it, since it can change the day: 00:30 on 1 July at
    // +0200 is 22:30 on 30 June.
    const DateTime wall = DateTime::utc(year, month + 1, day, hour, minute, second);
    if (wall.day() != day)
        return std::nullopt;  // 31 Feb would roll over into March
    return wall.add(-std::chrono::minutes(*offset));
}

std::optional<DateTime> parseImapInternalDate(const std::optional<QString>& text)
{
    if (!text)
        return std::nullopt;
    const QString trimmed = text->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    if (const auto iso = DateTime::parseIso8601(trimmed))
        return iso->toLocal();

    // dd-Mon-yyyy hh:mm:ss +zzzz, optionally quoted.
    const Text t(*text);
    qsizetype i = t.skipSpace(0);
    if (t[i] == u'"')
        ++i;
    // Up to maxCount digits; what follows is checked by the next step.
    auto digits = [&](qsizetype minCount, qsizetype maxCount, int& value) {
        value = 0;
        qsizetype count = 0;
        for (; count < maxCount && isDigit(t[i]); ++count, ++i)
            value = value * 10 + (t[i] - u'0');
        return count >= minCount;
    };
    auto expect = [&](char16_t c) { return t[i] == c ? (++i, true) : false; };
    auto spaces = [&] {
        const qsizetype start = i;
        i = t.skipSpace(i);
        return i > start;
    };
    int day = 0, year = 0, hour = 0, minute = 0, second = 0, zoneHours = 0, zoneMinutes = 0;
    if (!digits(1, 2, day) || !expect(u'-'))
        return std::nullopt;
    // Counts from 1, with 0 for no match, unlike the index from 0 in parseMailHeaderDate.
    int month = 0;
    for (int m = 0; m < 12; ++m) {
        const char* name = kMonths[size_t(m)];
        if (asciiLower(t[i]) == asciiLower(char16_t(name[0])) && asciiLower(t[i + 1]) == char16_t(name[1])
            && asciiLower(t[i + 2]) == char16_t(name[2]))
            month = m + 1;
    }
    // Three letters that name no month get past this test with month still 0, and the range check
    // further down refuses them.
    const bool letters = [&] {
        for (qsizetype k = 0; k < 3; ++k) {
            const char16_t l = asciiLower(t[i + k]);
            if (l < u'a' || l > u'z')
                return false;
        }
        return true;
    }();
    if (!letters)
        return std::nullopt;
    i += 3;
    if (!expect(u'-') || !digits(4, 4, year) || !spaces() || !digits(2, 2, hour) || !expect(u':')
        || !digits(2, 2, minute) || !expect(u':') || !digits(2, 2, second) || !spaces())
        return std::nullopt;
    const char16_t sign = t[i];
    if (sign != u'+' && sign != u'-')
        return std::nullopt;
    ++i;
    if (!digits(2, 2, zoneHours) || !digits(2, 2, zoneMinutes))
        return std::nullopt;
    expect(u'"');
    if (t.skipSpace(i) != t.size())
        return std::nullopt;

    // Ranges are checked before the calendar types are built; a day the month lacks, such as 31
    // February, is left to date.ok().
    if (month == 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59 || zoneHours > 23
        || zoneMinutes > 59)
        return std::nullopt;
    using namespace std::chrono;
    const year_month_day date{std::chrono::year(year), std::chrono::month(unsigned(month)),
                              std::chrono::day(unsigned(day))};
    if (!date.ok())
        return std::nullopt;
    // East is positive and is subtracted: 02:44:25 at -0700 has an offset of -420 minutes and
    // becomes 09:44:25 UTC.
    const minutes offset((sign == u'-' ? -1 : 1) * (zoneHours * 60 + zoneMinutes));
    const auto instant = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) - offset;
    return DateTime(time_point_cast<microseconds>(instant), false);
}
