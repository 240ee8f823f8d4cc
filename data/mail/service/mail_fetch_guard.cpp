/*
 * Holds the decisions around fetching a page of the inbox: which sequence numbers to ask for,
 * whether a failed fetch was caused by outdated numbers, and whether a status read calls for a new
 * fetch at all. The functions keep no state and do no input or output. The status comparison leans
 * towards fetching: whatever is unknown, old or changed gives true.
 */
#include "data/mail/service/mail_fetch_guard.h"

#include "core/errors.h"

#include <algorithm>
#include <chrono>
#include <limits>

std::optional<ImapPageWindow> imapPageWindow(int pageCount, int offset, int exists)
{
    if (exists < 0 || pageCount < 1 || offset < 0)
        throw ArgumentError(QStringLiteral("Invalid IMAP page bounds"));
    // 64-bit: exists - offset - pageCount must not overflow for extreme inputs.
    const qint64 end = qint64(exists) - offset;
    // An empty folder, or an offset that reaches past its oldest message, ends here.
    if (end < 1)
        return std::nullopt;
    // With 100 messages, offset 20 and pageCount 30, end is 80 and start is 51. With 10 messages,
    // offset 0 and pageCount 30, start would be -19 and is raised to 1.
    const qint64 start = std::max<qint64>(1, end - pageCount + 1);
    return ImapPageWindow{static_cast<int>(start), static_cast<int>(end)};
}

bool isInvalidMessageSetFailure(std::exception_ptr failure)
{
    if (!failure)
        return false;
    const QString text = describeError(failure).text.toLower();
    return text.contains(QLatin1String("invalid messageset")) || text.contains(QLatin1String("invalid message set"));
}

namespace {

std::optional<qint64> watermarkValue(const Json& watermark, const char* key)
{
    if (!watermark.is_object())
        return std::nullopt;
    const auto it = watermark.find(key);
    if (it == watermark.end() || !it->is_number_integer())
        return std::nullopt;
    // A larger unsigned number would not fit the signed result, so it counts as unknown.
    if (it->is_number_unsigned() && it->get<quint64>() > quint64(std::numeric_limits<qint64>::max()))
        return std::nullopt;
    return it->get<qint64>();
}

}  // namespace

bool shouldFetchInboxBodiesAfterStatus(const InboxStatusComparison& s)
{
    if (!s.listShowsMessages || !s.knownUnread || !s.knownWatermark)
        return true;
    const auto knownNext = watermarkValue(*s.knownWatermark, "uidNext");
    const auto knownValidity = watermarkValue(*s.knownWatermark, "uidValidity");
    const auto currentNext = watermarkValue(s.currentWatermark, "uidNext");
    const auto currentValidity = watermarkValue(s.currentWatermark, "uidValidity");
    if (!knownNext || !knownValidity || !currentNext || !currentValidity)
        return true;
    // A last fetch that lies in the future gives no usable age.
    if (!s.lastFetchAt || s.now.isBefore(*s.lastFetchAt))
        return true;
    // Exactly 10 minutes already counts as too old.
    if (s.now.difference(*s.lastFetchAt) >= std::chrono::minutes(10))
        return true;
    if (s.currentTotal != s.knownTotal || s.currentUnread != *s.knownUnread)
        return true;
    // The four values may be dereferenced because a missing one has returned above.
    return *currentNext != *knownNext || *currentValidity != *knownValidity;
}

bool shouldFetchInboxBodiesAfterStatus(int currentTotal, int currentUnread, const Json& currentWatermark,
                                       bool listShowsMessages, const std::optional<DateTime>& lastFetchAt,
                                       const DateTime& now, int knownTotal, std::optional<int> knownUnread,
                                       const std::optional<Json>& knownWatermark)
{
    return shouldFetchInboxBodiesAfterStatus(InboxStatusComparison{
        .currentTotal = currentTotal,
        .currentUnread = currentUnread,
        .currentWatermark = currentWatermark,
        .listShowsMessages = listShowsMessages,
        .lastFetchAt = lastFetchAt,
        .now = now,
        .knownTotal = knownTotal,
        .knownUnread = knownUnread,
        .knownWatermark = knownWatermark,
    });
}
