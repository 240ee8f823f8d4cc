#pragma once

#include "core/https_client.h"

#include <QCoroTask>
#include <QString>

#include <optional>

// Accepted settings from the public ISP settings database.
struct DiscoveredMailConfig {
    static QString ispdbSource() { return QStringLiteral("Thunderbird ISPDB"); }

    QString imapHost{};
    QString smtpHost{};
    QString source = ispdbSource();
    int imapPort = 993;
    int smtpPort = 465;        // 465 or 587
    bool smtpStartTls = false;  // true for 587 with STARTTLS
    bool oauthOnly = false;     // an entry offers OAuth2 and no password log-in

    friend bool operator==(const DiscoveredMailConfig&, const DiscoveredMailConfig&) = default;
};

// Largest accepted reply body (bytes) and XML text (characters).
inline constexpr qint64 kMaxAutoconfigBytes = 120000;

// 5 s to connect, 6 s for the head, 7 s between body chunks, 120,000 bytes.
HttpsLimits settingsDiscoveryLimits();

// One GET of the installation's settings database for the address's domain.
// Never fails: any failure, refusal or mismatch gives none. No request for an
// invalid address.
QCoro::Task<std::optional<DiscoveredMailConfig>> discoverProviderSettings(QString address);
// The same with other limits (tests shorten them).
QCoro::Task<std::optional<DiscoveredMailConfig>> discoverProviderSettings(QString address, HttpsLimits limits);

// Reads an autoconfig document. Accepts IMAP only as SSL on 993 and SMTP as SSL
// on 465 or STARTTLS on 587, with valid host names and the full address (or no
// username) as the log-in. Never fails; malformed XML gives none. The reader
// never loads anything external, and a document declaring entities is refused.
std::optional<DiscoveredMailConfig> parseProviderAutoconfig(const QString& xml, const QString& address);
