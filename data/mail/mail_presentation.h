#pragma once

#include "core/time.h"

#include <QString>

#include <optional>

// Pure helpers that turn what servers deliver into what screens show. They use
// the machine's local time zone and English month names, and never throw.

// "5 Mar 2024, 9:07 AM" in local time; empty when there is no date.
QString formatMailTimestamp(const std::optional<DateTime>& date);

// "5/3 · 9:30 PM" (day/month) in local time, for list rows.
QString formatInboxTimestamp(const DateTime& date);

// Decodes &amp; &lt; &gt; &quot; &apos; &nbsp; (as a plain space) and numeric
// references. NUL and surrogate code points become U+FFFD; out-of-range numbers
// and other names stay as written.
QString decodeMailEntities(const QString& text);

// The sender as a list shows it: the display name without surrounding quotes
// and with white space collapsed, else the trimmed address, else `fallback`.
QString displaySenderName(const QString& address, const QString& fallback,
                          const std::optional<QString>& name);

// Plain-text rendering of an HTML body: links as "label (target)" when the
// target is http(s) or mailto, line breaks for <br> and block ends, tags,
// comments, scripts and styles dropped, references decoded, white space
// tidied. Linear in the input's length whatever it contains.
QString htmlMailToText(const QString& html);

// An IMAP INTERNALDATE ("17-Jul-1996 02:44:25 -0700", optionally quoted) or an
// ISO-8601 date-time, as local time; nothing when it does not read as either.
std::optional<DateTime> parseImapInternalDate(const std::optional<QString>& text);
