#pragma once

#include <QList>

#include <optional>

// Message numbers as they were when a command started, whatever EXPUNGE
// responses renumber meanwhile (RFC 3501 7.4.1: each one moves every later
// number down by one). Only numbers from `low` to `high` are told apart; of
// those below, only how many went, and those above change nothing in range.
class ImapRenumbering {
public:
    ImapRenumbering() = default;  // nothing in range: numbers pass unchanged
    ImapRenumbering(quint32 low, quint32 high) : _low(low), _high(high) {}

    // An EXPUNGE of the message now numbered `current`. Throws
    // ImapProtocolError past kMaxExpunged in range.
    void expunge(quint32 current);
    // The number at the start of the message now numbered `current`; none
    // past what a number can be.
    std::optional<quint32> original(quint32 current) const;
    // The number now of the message numbered `original` at the start; none
    // once it was expunged.
    std::optional<quint32> current(quint32 original) const;
    bool expunged(quint32 original) const;
    bool renumbered() const { return _below > 0 || !_gone.isEmpty(); }

    static constexpr qsizetype kMaxExpunged = 1 << 16;

private:
    quint32 _low = 1;
    quint32 _high = 0;
    quint64 _below = 0;
    QList<quint32> _gone;  // in range, ascending, by their numbers at the start
};
