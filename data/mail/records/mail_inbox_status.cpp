#include "data/mail/records/mail_inbox_status.h"

#include "data/mail/imap/imap_types.h"

#include <algorithm>
#include <limits>

int countUnreadSearchMatches(const ImapSearchResult& result)
{
    const qint64 count = result.count ? qint64(*result.count) : qint64(result.ids.size());
    return int(std::min<qint64>(count, std::numeric_limits<int>::max()));
}

namespace {

std::optional<qint64> integerMember(const Json& object, const char* key)
{
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer())
        return std::nullopt;
    if (it->is_number_unsigned() && it->get<quint64>() > quint64(std::numeric_limits<qint64>::max()))
        return std::nullopt;
    return it->get<qint64>();
}

}  // namespace

int countNewMailByUid(const InboxSnapshot& current, const std::optional<Json>& stored)
{
    if (!stored || !current.uidNext || !current.uidValidity)
        return 0;
    const auto storedValidity = integerMember(*stored, "uidValidity");
    if (!storedValidity || *storedValidity != *current.uidValidity)
        return 0;
    const auto storedNext = integerMember(*stored, "uidNext");
    if (!storedNext || *storedNext <= 0 || *storedNext >= *current.uidNext)
        return 0;
    // A server's UIDNEXT can leap (to 4,294,967,295, say): no more can be new
    // than the inbox holds.
    const qint64 held = std::max(current.totalCount, 0);
    return int(std::min<qint64>({*current.uidNext - *storedNext, held, std::numeric_limits<int>::max()}));
}
