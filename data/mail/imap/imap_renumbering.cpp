/*
 * Translates message numbers between now and the start of a command, from a count of removals
 * below the range and a sorted list of those inside it.
 */
#include "data/mail/imap/imap_renumbering.h"

#include "data/mail/imap/imap_errors.h"

#include <algorithm>

std::optional<quint32> ImapRenumbering::original(quint32 current) const
{
    // With low 5, one removal below and 6 gone, current 5 becomes 6, then steps over the gone 6 to
    // give 7.
    quint64 number = quint64(current) + _below;
    // Below the range only a count is kept: such a number stays below it.
    if (number >= _low) {
        for (const quint32 gone : _gone) {
            if (gone > number)
                break;
            ++number;
        }
    }
    if (number > 0xffffffffULL)
        return std::nullopt;
    return static_cast<quint32>(number);
}

void ImapRenumbering::expunge(quint32 current)
{
    const std::optional<quint32> number = original(current);
    if (!number || *number > _high)
        return;
    if (*number < _low) {
        ++_below;
        return;
    }
    if (_gone.size() >= kMaxExpunged)
        throw ImapProtocolError(QStringLiteral("The IMAP server expunged more messages than a command can follow"));
    // Inserting in order keeps the list ascending, which the early break in original() and both
    // binary searches depend on.
    _gone.insert(std::lower_bound(_gone.begin(), _gone.end(), *number), *number);
}

bool ImapRenumbering::expunged(quint32 original) const
{
    return std::binary_search(_gone.begin(), _gone.end(), original);
}

std::optional<quint32> ImapRenumbering::current(quint32 original) const
{
    if (expunged(original))
        return std::nullopt;
    const quint64 before = _below + quint64(std::lower_bound(_gone.begin(), _gone.end(), original) - _gone.begin());
    if (before >= original)
        return std::nullopt;
    return static_cast<quint32>(original - before);
}
