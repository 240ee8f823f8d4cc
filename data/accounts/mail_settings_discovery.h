#pragma once

#include "core/clock.h"
#include "core/https_client.h"

#include <QCoroTask>
#include <QString>

#include <chrono>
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

// The whole lookup, however its peer paces it: the steps' own limits allow a
// body that comes a byte at a time for hours. Past it the lookup gives none.
inline constexpr std::chrono::milliseconds kSettingsDiscoveryWholeLimit{20000};

// One GET of the installation's settings database for the address's domain,
// within kSettingsDiscoveryWholeLimit on `timers`. Never fails: any failure,
// refusal, mismatch or the whole limit passing gives none. No request for an
// invalid address.
QCoro::Task<std::optional<DiscoveredMailConfig>> discoverProviderSettings(QString address);
QCoro::Task<std::optional<DiscoveredMailConfig>> discoverProviderSettings(QString address, ITimerSource& timers);
// The same with other step limits (tests shorten them).
QCoro::Task<std::optional<DiscoveredMailConfig>> discoverProviderSettings(QString address, HttpsLimits limits,
                                                                          ITimerSource& timers = systemTimers());

// Reads an autoconfig document. Accepts IMAP only as SSL on 993 and SMTP as SSL
// on 465 or STARTTLS on 587, with valid host names and the full address (or no
// username) as the log-in. Never fails; malformed XML gives none. The reader
// never loads anything external, and a document declaring entities is refused.
std::optional<DiscoveredMailConfig> parseProviderAutoconfig(const QString& xml, const QString& address);
