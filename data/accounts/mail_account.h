#pragma once

#include "core/json.h"

#include <QList>
#include <QString>

#include <iosfwd>
#include <optional>

class QDebug;

// One configured mail account. An immutable value: build it from Fields, read it
// through getters; to change something copy fields(), edit, and build anew.
class MailAccount {
public:
    static constexpr int defaultImapPort = 993;
    static constexpr int defaultSmtpPort = 465;
    static QString imapTransport() { return QStringLiteral("imap"); }
    static QString graphTransport() { return QStringLiteral("microsoft_graph_v1"); }

    // In record order, so designated initialisers read like the stored form:
    // MailAccount({.email = e, .password = p, .useCustomServer = true, ...}).
    struct Fields {
        QString email{};             // as entered; also the IMAP/SMTP login name
        QString password{};          // password or app password; empty for OAuth
        QString imapHost{};          // used only with useCustomServer
        QString smtpHost{};          // used only with useCustomServer
        QString displayName{};       // carried and stored, never shown or sent
        bool useCustomServer = false;
        int customImapPort = defaultImapPort;
        int customSmtpPort = defaultSmtpPort;
        bool smtpStartTls = false;
        bool useOAuth2 = false;
        QString oauthTransport = imapTransport();

        friend bool operator==(const Fields&, const Fields&) = default;
    };

    MailAccount() = default;
    explicit MailAccount(Fields fields) : _f(std::move(fields)) {}

    const Fields& fields() const { return _f; }
    const QString& email() const { return _f.email; }
    const QString& password() const { return _f.password; }
    const QString& imapHost() const { return _f.imapHost; }
    const QString& smtpHost() const { return _f.smtpHost; }
    const QString& displayName() const { return _f.displayName; }
    bool useCustomServer() const { return _f.useCustomServer; }
    int customImapPort() const { return _f.customImapPort; }
    int customSmtpPort() const { return _f.customSmtpPort; }
    bool smtpStartTls() const { return _f.smtpStartTls; }
    bool useOAuth2() const { return _f.useOAuth2; }
    const QString& oauthTransport() const { return _f.oauthTransport; }

    // The address trimmed and lower-cased: the key of every per-account store.
    QString id() const;
    // imapHost/smtpHost trimmed with a custom server, else the installation's default host.
    QString effectiveImapHost() const;
    QString effectiveSmtpHost() const;
    // customImapPort/customSmtpPort with a custom server, else 993 / 465.
    int effectiveImapPort() const;
    int effectiveSmtpPort() const;
    // STARTTLS only when both useCustomServer and smtpStartTls are set.
    bool effectiveSmtpStartTls() const;
    // The transport is exactly "microsoft_graph_v1".
    bool usesGraphTransport() const { return _f.oauthTransport == graphTransport(); }

    // The stored form: twelve keys, "customServerApproved" repeating the custom
    // flag; hosts, ports and STARTTLS written as their effective values.
    Json toJson() const;
    // Reads a stored record. Throws TypeError (naming the key, never the value)
    // when "email" or "password" is missing or not text, when "displayName" or
    // "oauthTransport" is present and not text, or, for a custom record, when
    // "imapHost" or "smtpHost" is; bad flags and ports fall back instead.
    static MailAccount fromJson(const Json& record);

    // Field by field; note that a default-server account read back from its
    // stored form holds the default host and ports in its fields.
    friend bool operator==(const MailAccount&, const MailAccount&) = default;

private:
    Fields _f;
};

// A port in 1..65535 from a JSON integer or from text holding an optional sign
// and decimal digits (white space around ignored); anything else gives no value.
std::optional<int> validMailPort(const Json& value);
std::optional<int> validMailPort(const QString& text);

// White space trimmed as everywhere in the program: ASCII controls 9-13, space,
// NEL, NBSP, the Unicode space separators and a byte-order mark.
QString trimmedMailText(const QString& text);
// An address as an account id: trimmed and lower-cased, as MailAccount::id.
QString mailAccountIdFor(const QString& address);

bool isValidMailAddress(const QString& address);
bool isValidMailServerHost(const QString& host);

// The accounts whose trimmed, lower-cased address differs from `accountId`, in
// their order. `accountId` is trimmed and lower-cased here too, so an address as
// typed cannot leave the account behind.
QList<MailAccount> mailAccountsAfterSignOut(QList<MailAccount> accounts, QString accountId);

// Debug and test output with the password shown only as "<redacted>" (or
// "<empty>"), so a failing test or a log line never carries it.
QString debugText(const MailAccount& account);
QDebug operator<<(QDebug debug, const MailAccount& account);
void PrintTo(const MailAccount& account, std::ostream* out);
