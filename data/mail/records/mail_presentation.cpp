/*
 * Builds the English date and sender texts of a message without asking a locale. Both timestamp
 * functions convert to local time before they read any calendar field, so the day shown can differ
 * from the UTC day. The sender function works separately on plain strings, and nothing here keeps
 * state between calls.
 */
#include "data/mail/records/mail_presentation.h"

#include <algorithm>
#include <array>

namespace {

constexpr std::array<const char*, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

QString formatMailTimestamp(const std::optional<DateTime>& date)
{
    if (!date)
        return {};
    const DateTime::CalendarFields local = date->toLocal().calendarFields();
    const int hour = local.hour;
    // The remainder is 0 at midnight and at noon, and both show as 12: hour 0 gives 12 AM, 12
    // gives 12 PM, 13 gives 1 PM.
    const int hour12 = hour % 12 == 0 ? 12 : hour % 12;
    const char* const month = kMonthNames[size_t(local.month - 1)];
    const char* const half = hour < 12 ? "AM" : "PM";
    // The buffer below has room for exactly four year digits, so other years are left to QString.
    if (local.year < 0 || local.year > 9999) {
        return QStringLiteral("%1 %2 %3, %4:%5 %6")
            .arg(local.day)
            .arg(QLatin1StringView(month))
            .arg(int(local.year), 4, 10, QChar(u'0'))
            .arg(hour12)
            .arg(local.minute, 2, 10, QChar(u'0'))
            .arg(QLatin1StringView(half));
    }
    // "5 Mar 2024, 9:07 AM" written out directly: every message of a page gets one.
    char text[24];
    // The longest text, such as "25 Dec 2024, 12:07 PM", takes 21 characters. No terminator is
    // written, so the length goes to fromLatin1.
    char* out = text;
    // Holds for 0 to 99 only: 7 gives "7", or "07" when padded.
    const auto twoDigits = [&out](int value, bool padded) {
        if (value >= 10 || padded)
            *out++ = char('0' + value / 10);
        *out++ = char('0' + value % 10);
    };
    twoDigits(local.day, false);
    *out++ = ' ';
    out = std::copy_n(month, 3, out);
    *out++ = ' ';
    const int year = int(local.year);
    // 2024 is written as 20 and 24; padding turns 905 into 0905.
    twoDigits(year / 100, true);
    twoDigits(year % 100, true);
    *out++ = ',';
    *out++ = ' ';
    twoDigits(hour12, false);
    *out++ = ':';
    twoDigits(local.minute, true);
    *out++ = ' ';
    out = std::copy_n(half, 2, out);
    return QString::fromLatin1(text, out - text);
}

QString formatInboxTimestamp(const DateTime& date)
{
    const DateTime local = date.toLocal();
    const int hour = local.hour();
    return QStringLiteral("%1/%2 \u00B7 %3:%4 %5")
        .arg(local.day())
        .arg(local.month())
        .arg(hour % 12 == 0 ? 12 : hour % 12)
        .arg(local.minute(), 2, 10, QChar(u'0'))
        .arg(hour < 12 ? QStringLiteral("AM") : QStringLiteral("PM"));
}

QString displaySenderName(const QString& address, const QString& fallback, const std::optional<QString>& name)
{
    if (name) {
        QString trimmed = name->trimmed();
        // A lone quote is both first and last character; the size test keeps it as the name.
        if (trimmed.size() >= 2
            && ((trimmed.front() == u'"' && trimmed.back() == u'"')
                || (trimmed.front() == u'\'' && trimmed.back() == u'\'')))
            trimmed = trimmed.mid(1, trimmed.size() - 2).trimmed();
        // A name of quotes around blanks is empty by now and gives way to the address.
        if (!trimmed.isEmpty())
            return trimmed.simplified();
    }
    const QString trimmedAddress = address.trimmed();
    return trimmedAddress.isEmpty() ? fallback : trimmedAddress;
}
