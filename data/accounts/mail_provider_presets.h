#pragma once

#include "data/accounts/mail_account.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// One entry of the add-account screen's provider list. IMAP is always port 993
// with implicit TLS, so no preset carries an IMAP port.
struct MailProviderPreset {
    QString id{};        // also the OAuth provider id where there is one
    QString name{};
    QString imapHost{};  // empty for "other"
    QString smtpHost{};  // empty for "other"
    QString help{};
    QString helpUrl{};   // an https page about the provider's settings, or empty
    int smtpPort = 465;
    bool smtpStartTls = false;
    bool offersOAuth = false;
    bool usesAppPassword = false;

    friend bool operator==(const MailProviderPreset&, const MailProviderPreset&) = default;
};

// The nine presets in list order, "other" last. The "rudodizo" hosts are the
// installation's default mail host, read at each call.
QList<MailProviderPreset> mailProviderPresets();
// The preset with this id, or none.
std::optional<MailProviderPreset> mailProviderPresetById(const QString& providerId);
// The exact lower-case domains that choose the preset (empty for "other").
// The maker's own domain is the installation's default mail host without a
// leading "mail." label.
QStringList mailProviderDomains(const QString& providerId);

// The preset whose domains hold the address's domain (exact match), else "other";
// an invalid address gives "other".
MailProviderPreset presetForEmail(const QString& address);

// A password account from a preset and the form's fields. "other" without
// `advanced` fails with ArgumentError; an unknown provider with StateError.
// Hosts and ports are not validated here.
MailAccount mailAccountForProvider(bool advanced, const QString& imapHost, int imapPort, const QString& smtpHost,
                                   int smtpPort, bool smtpStartTls, const QString& email,
                                   const QString& password, const QString& providerId);

// "mail." + the address's domain for a valid address, else none.
std::optional<QString> suggestedMailHost(const QString& address);

// The hint shown after a failed password login.
QString providerConnectionHelp(const QString& providerId);
