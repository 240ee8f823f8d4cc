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
