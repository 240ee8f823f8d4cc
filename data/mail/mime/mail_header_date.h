#pragma once

#include "core/time.h"

#include <QString>

#include <optional>

// The moment a Date header names (RFC 5322 with its obsolete forms: optional
// weekday and seconds, two- and three-digit years, named zones, comments), in
// UTC; nothing when the text does not name one exactly: a missing or unknown
// zone, a field out of range, a day the month lacks, anything left over.
// A numeric zone glued to the time ("00:01+0000") still reads exactly.
std::optional<DateTime> parseMailHeaderDate(const QString& text);

// An IMAP INTERNALDATE ("17-Jul-1996 02:44:25 -0700", optionally quoted) or an
// ISO-8601 date-time, as local time; nothing when it does not read as either.
std::optional<DateTime> parseImapInternalDate(const std::optional<QString>& text);
