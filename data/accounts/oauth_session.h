#pragma once

#include "core/clock.h"
#include "core/json.h"
#include "core/time.h"

#include <QString>

#include <chrono>
#include <iosfwd>
#include <optional>

// The stored OAuth tokens of one account.
struct OAuthSession {
    static QString legacyResource() { return QStringLiteral("legacy"); }
    static QString graphResource() { return QStringLiteral("microsoft_graph_v1"); }
    // A token with less than this left is refreshed before use.
    static constexpr std::chrono::seconds refreshMargin{120};

    QString providerId{};                   // "gmail", "outlook" or "yahoo"
    QString accessToken{};                  // never empty in a saved session
    std::optional<QString> refreshToken{};  // kept across refreshes that return none
    std::optional<DateTime> expiresAt{};
    std::optional<QString> accountEmail{};  // as the provider confirmed it, trimmed and lower-cased
    QString tokenResource = legacyResource();  // "legacy" (IMAP/SMTP) or "microsoft_graph_v1"

    // The six keys in field order; "expiresAt" as UTC ISO-8601 text, absent
    // optionals as null.
    Json toJson() const;
    // Throws TypeError (naming the key, never the value) when "providerId" or
    // "accessToken" is not text, or an optional member is neither text nor null.
    // An "expiresAt" that does not parse means no expiry.
    static OAuthSession fromJson(const Json& record);

    // No expiry, or less than refreshMargin left at `now`.
    bool needsRefresh(Instant now) const;
    bool needsRefresh() const { return needsRefresh(systemClock().now()); }

    friend bool operator==(const OAuthSession&, const OAuthSession&) = default;
};

// Test output with both tokens redacted.
void PrintTo(const OAuthSession& session, std::ostream* out);
