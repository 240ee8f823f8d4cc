#pragma once

#include "core/time.h"

#include <QString>

#include <optional>

// Pure helpers that turn a message's fields into what screens show. They use
// the machine's local time zone and English month names, and never throw.

// "5 Mar 2024, 9:07 AM" in local time; empty when there is no date.
QString formatMailTimestamp(const std::optional<DateTime>& date);

// "5/3 · 9:30 PM" (day/month) in local time, for list rows.
QString formatInboxTimestamp(const DateTime& date);

// The sender as a list shows it: the display name without surrounding quotes
// and with white space collapsed, else the trimmed address, else `fallback`.
QString displaySenderName(const QString& address, const QString& fallback,
                          const std::optional<QString>& name);
