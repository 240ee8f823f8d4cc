/*
 * Maps an email address or a provider id to connection settings, and builds a password account
 * from them. An address is checked, reduced to its domain and looked up in an ordered list of
 * domain sets, whose ids lead to the matching preset; whatever does not match gets the last
 * preset, "other". mailAccountForProvider then combines a preset, or the values typed under the
 * advanced option, with the address and password. The tables are rebuilt on each call because the
 * "rudodizo" entries depend on the current installation settings. Preset ids tie the tables, the
 * account builder and the help texts together, so a renamed id has to change in all of them.
 */
#include "data/accounts/mail_provider_presets.h"

#include "core/errors.h"
#include "core/installation_settings.h"

namespace {

// Goes through MailAccount::id() so that domain matching trims and lower-cases exactly as the
// account keys do.
QString normalizedAddress(const QString& address)
{
    return MailAccount(MailAccount::Fields{.email = address}).id();
}

QString domainOf(const QString& address)
{
    const QString id = normalizedAddress(address);
    return id.mid(id.lastIndexOf(QLatin1Char('@')) + 1);
}

QString makerMailDomain()
{
    const InstallationSettings& settings = InstallationSettings::current();
    // A setting that is blank after trimming counts as not set. The lower-casing is needed because
    // presetForEmail compares it with an already lower-cased domain, case-sensitively.
    if (const QString domain = settings.makerMailDomain.trimmed().toLower(); !domain.isEmpty())
        return domain;
    QString host = settings.defaultMailHost.trimmed().toLower();
    // Derives the domain from the server name: "mail.example.com" has two dots and becomes
    // "example.com". The dot count protects short names: "mail.com" has one dot and stays whole
    // instead of shrinking to "com".
    if (host.startsWith(QLatin1String("mail.")) && host.count(QLatin1Char('.')) >= 2)
        host.remove(0, 5);
    return host;
}

// Ties a preset to the address domains that select it. presetId must equal the id of an entry in
// mailProviderPresets(), because presetForEmail dereferences that lookup without testing it.
struct DomainSet {
    const char* presetId;
    QStringList domains;
};

// Tested in this order; "rudodizo" comes first and is filled in per call.
QList<DomainSet> domainSets()
{
    // Domains are compared whole, so a regional or sub-domain form must be listed itself:
    // "yahoo.co.uk" matches because it is here, "mail.yahoo.com" does not. If the installation's
    // own domain also occurs in a later set, the "rudodizo" entry wins by its place. The "other"
    // preset has no set, since it is what remains when nothing matches.
    return {
        {"rudodizo", {makerMailDomain()}},
        {"yahoo",
         {QStringLiteral("yahoo.com"), QStringLiteral("yahoo.com.au"), QStringLiteral("yahoo.co.uk"),
          QStringLiteral("yahoo.ca"), QStringLiteral("yahoo.co.nz"), QStringLiteral("yahoo.co.in"),
          QStringLiteral("ymail.com"), QStringLiteral("rocketmail.com")}},
        {"gmail", {QStringLiteral("gmail.com"), QStringLiteral("googlemail.com")}},
        {"outlook",
         {QStringLiteral("outlook.com"), QStringLiteral("outlook.com.au"), QStringLiteral("hotmail.com"),
          QStringLiteral("hotmail.com.au"), QStringLiteral("hotmail.co.uk"), QStringLiteral("live.com"),
          QStringLiteral("live.com.au"), QStringLiteral("live.co.uk"), QStringLiteral("msn.com")}},
        {"mailcom", {QStringLiteral("mail.com"), QStringLiteral("email.com")}},
        {"aol", {QStringLiteral("aol.com"), QStringLiteral("aol.com.au"), QStringLiteral("aim.com")}},
        {"icloud", {QStringLiteral("icloud.com"), QStringLiteral("me.com"), QStringLiteral("mac.com")}},
        {"zoho", {QStringLiteral("zoho.com"), QStringLiteral("zohomail.com")}},
    };
}

const QString kHelpPrefix = QStringLiteral("Possible reasons (your password may still be correct):\n");

}  // namespace

// The order matters: presetForEmail takes the last entry as its fallback, so "other" must stay at
// the end and new presets go before it.
QList<MailProviderPreset> mailProviderPresets()
{
    const QString makerHost = InstallationSettings::current().defaultMailHost;
    // smtpPort and smtpStartTls belong together: 465 speaks TLS from the first byte and goes with
    // false, while 587 starts in plain text and is upgraded, so it goes with true. Changing one
    // without the other breaks sending. There is no IMAP port here because mailAccountForProvider
    // uses 993 for every preset. "other" leaves both hosts empty, as they have to come from the
    // user.
    return {
        {
            .id = QStringLiteral("rudodizo"),
            .name = QStringLiteral("RudoDizo"),
            .imapHost = makerHost,
            .smtpHost = makerHost,
            .help = QStringLiteral("Private RudoDizo mailboxes: IMAP 993 and SMTP 465 with TLS."),
            .helpUrl = QString(),
            .smtpPort = 465,
            .smtpStartTls = false,
            .offersOAuth = false,
            .usesAppPassword = false,
        },
        {
            .id = QStringLiteral("yahoo"),
            .name = QStringLiteral("Yahoo Mail / Ymail"),
            .imapHost = QStringLiteral("imap.mail.yahoo.com"),
            .smtpHost = QStringLiteral("smtp.mail.yahoo.com"),
            .help = QStringLiteral("Use official Yahoo OAuth with PKCE. An app password is available only as an "
                                   "explicit Advanced fallback. IMAP 993 TLS and SMTP 465 TLS; 587 STARTTLS is "
                                   "also supported."),
            .helpUrl = QStringLiteral("https://developer.yahoo.com/sign-in-with-yahoo/"),
            .smtpPort = 465,
            .smtpStartTls = false,
            .offersOAuth = true,
            .usesAppPassword = true,
        },
        {
            .id = QStringLiteral("gmail"),
            .name = QStringLiteral("Gmail / Google Workspace"),
            .imapHost = QStringLiteral("imap.gmail.com"),
            .smtpHost = QStringLiteral("smtp.gmail.com"),
            .help = QStringLiteral("Use official Google OAuth sign-in, or a Google-generated app password under "
                                   "Advanced when the account is eligible. Never use the normal Google account "
                                   "password for IMAP/SMTP."),
            .helpUrl = QString(),
            .smtpPort = 465,
            .smtpStartTls = false,
            .offersOAuth = true,
            .usesAppPassword = true,
        },
        {
            .id = QStringLiteral("outlook"),
            .name = QStringLiteral("Outlook / Hotmail / Live"),
            .imapHost = QStringLiteral("outlook.office365.com"),
            .smtpHost = QStringLiteral("smtp-mail.outlook.com"),
            .help = QStringLiteral("Microsoft Outlook.com requires OAuth2/Modern Auth. Password-only sign-in is not "
                                   "supported. IMAP access may need enabling in Outlook.com settings."),
            .helpUrl = QStringLiteral(
                "https://support.microsoft.com/en-us/outlook/pop-imap-and-smtp-settings-for-outlook-com"),
            .smtpPort = 587,
            .smtpStartTls = true,
            .offersOAuth = true,
            .usesAppPassword = false,
        },
        {
            .id = QStringLiteral("mailcom"),
            .name = QStringLiteral("mail.com / email.com"),
            .imapHost = QStringLiteral("imap.mail.com"),
            .smtpHost = QStringLiteral("smtp.mail.com"),
            .help = QStringLiteral("mail.com IMAP access may require Premium and must be enabled in mailbox "
                                   "settings. Use SSL/TLS IMAP 993 and SMTP 587 STARTTLS. Other mail.com-owned "
                                   "domains can select this preset explicitly."),
            .helpUrl = QStringLiteral("https://support.mail.com/premium/imap/server.html"),
            .smtpPort = 587,
            .smtpStartTls = true,
            .offersOAuth = false,
            .usesAppPassword = false,
        },
        {
            .id = QStringLiteral("aol"),
            .name = QStringLiteral("AOL Mail"),
            .imapHost = QStringLiteral("imap.aol.com"),
            .smtpHost = QStringLiteral("smtp.aol.com"),
            .help = QStringLiteral("Use an AOL-generated app password where available. IMAP 993 TLS and SMTP 465 "
                                   "TLS."),
            .helpUrl = QStringLiteral(
                "https://help.aol.com/articles/how-do-i-use-other-email-applications-to-send-and-receive-my-aol-mail"),
            .smtpPort = 465,
            .smtpStartTls = false,
            .offersOAuth = false,
            .usesAppPassword = true,
        },
        {
            .id = QStringLiteral("icloud"),
            .name = QStringLiteral("iCloud Mail"),
            .imapHost = QStringLiteral("imap.mail.me.com"),
            .smtpHost = QStringLiteral("smtp.mail.me.com"),
            .help = QStringLiteral("Generate an Apple app-specific password. If IMAP login with your full email "
                                   "address fails, Apple documents using the local part before @ for the IMAP "
                                   "username; separate usernames are not yet supported in this version."),
            .helpUrl = QStringLiteral("https://support.apple.com/en-au/102525"),
            .smtpPort = 587,
            .smtpStartTls = true,
            .offersOAuth = false,
            .usesAppPassword = true,
        },
        {
            .id = QStringLiteral("zoho"),
            .name = QStringLiteral("Zoho Mail (personal)"),
            .imapHost = QStringLiteral("imap.zoho.com"),
            .smtpHost = QStringLiteral("smtp.zoho.com"),
            .help = QStringLiteral("Enable IMAP in Zoho settings. Two-factor login may require an app password. "
                                   "Zoho paid domains / regions may use different hosts: use Advanced and your "
                                   "account's Server Configuration."),
            .helpUrl = QStringLiteral("https://www.zoho.com/mail/help/imap-access.html"),
            .smtpPort = 465,
            .smtpStartTls = false,
            .offersOAuth = false,
            .usesAppPassword = true,
        },
        {
            .id = QStringLiteral("other"),
            .name = QStringLiteral("Other / cPanel / custom domain"),
            .imapHost = QString(),
            .smtpHost = QString(),
            .help = QStringLiteral("Enter the secure IMAP/SMTP hostnames from your actual provider. The email domain "
                                   "alone does not prove which company hosts its mail."),
            .helpUrl = QString(),
            .smtpPort = 465,
            .smtpStartTls = false,
            .offersOAuth = false,
            .usesAppPassword = false,
        },
    };
}

std::optional<MailProviderPreset> mailProviderPresetById(const QString& providerId)
{
    // The list is a temporary that lives only as long as this loop, so the match is returned as a
    // copy. Ids are compared exactly, including case.
    for (const MailProviderPreset& preset : mailProviderPresets()) {
        if (preset.id == providerId)
            return preset;
    }
    return std::nullopt;
}

QStringList mailProviderDomains(const QString& providerId)
{
    // Gives an empty list for "other" as well as for an unknown id, so an empty result does not
    // tell the two apart. For "rudodizo" the list holds the one domain worked out from the
    // settings.
    for (const DomainSet& set : domainSets()) {
        if (providerId == QLatin1String(set.presetId))
            return set.domains;
    }
    return {};
}

MailProviderPreset presetForEmail(const QString& address)
{
    const QList<MailProviderPreset> presets = mailProviderPresets();
    // An address that is incomplete or mistyped gets "other" and not an error, so this can be
    // called on unfinished input. The check also guarantees the @ that domainOf relies on.
    if (!isValidMailAddress(address))
        return presets.last();
    const QString domain = domainOf(address);
    for (const DomainSet& set : domainSets()) {
        if (set.domains.contains(domain))
            return *mailProviderPresetById(QLatin1String(set.presetId));
    }
    return presets.last();
}

// Five of the parameters are strings and both ports are ints, so swapped arguments still compile;
// check the order at each call. The typed hosts, ports and STARTTLS flag count only when advanced
// is true and are otherwise ignored in favour of the preset. Typed ports are stored as given, with
// no range check here.
MailAccount mailAccountForProvider(bool advanced, const QString& imapHost, int imapPort, const QString& smtpHost,
                                   int smtpPort, bool smtpStartTls, const QString& email,
                                   const QString& password, const QString& providerId)
{
    const std::optional<MailProviderPreset> preset = mailProviderPresetById(providerId);
    if (!preset)
        throw StateError(QStringLiteral("No mail provider preset for this provider"));
    // The "other" preset has empty hosts, and a custom account does not fall back to the default
    // host, so without typed settings there would be no server to connect to.
    if (preset->id == QLatin1String("other") && !advanced)
        throw ArgumentError(QStringLiteral("Other providers must confirm their custom server settings."));

    QString storedPassword = password;
    // "abcd efgh ijkl mnop" is stored as "abcdefghijklmnop". This is limited to presets where an
    // app password is expected, because a space can be a real character of an ordinary password.
    // For the same reason it is skipped under advanced, and for "zoho", whose help text asks for
    // an app password only in some cases.
    if (preset->usesAppPassword && !advanced && preset->id != QLatin1String("zoho")) {
        // App passwords are shown in spaced groups; the spaces are not part of them.
        storedPassword.removeIf([](QChar c) { return c.isSpace(); });
    }

    MailAccount::Fields fields;
    fields.email = email;
    fields.password = storedPassword;
    fields.displayName = QString();
    // For the other presets this must be true, or MailAccount would ignore the hosts set below and
    // a Gmail account would go to the installation's default host. "rudodizo" without advanced
    // leaves it false, so its host is looked up in the settings at each use and follows later
    // changes.
    fields.useCustomServer = preset->id == QLatin1String("rudodizo") ? advanced : true;
    if (advanced) {
        // Only the hosts are trimmed; the email is kept as entered, and MailAccount::id()
        // normalises it when a key is needed.
        fields.imapHost = imapHost.trimmed();
        fields.smtpHost = smtpHost.trimmed();
        fields.customImapPort = imapPort;
        fields.customSmtpPort = smtpPort;
        fields.smtpStartTls = smtpStartTls;
    } else {
        // For "outlook" this gives IMAP 993 and SMTP 587 with STARTTLS. For "rudodizo" the
        // effective getters pass over these fields while useCustomServer is false, yet they hold
        // the same default host and ports.
        fields.imapHost = preset->imapHost;
        fields.smtpHost = preset->smtpHost;
        fields.customImapPort = MailAccount::defaultImapPort;
        fields.customSmtpPort = preset->smtpPort;
        fields.smtpStartTls = preset->smtpStartTls;
    }
    // The result is a password account, even for a preset with offersOAuth set; an OAuth account
    // needs other values in these two fields.
    fields.useOAuth2 = false;
    fields.oauthTransport = MailAccount::imapTransport();
    return MailAccount(std::move(fields));
}

std::optional<QString> suggestedMailHost(const QString& address)
{
    if (!isValidMailAddress(address))
        return std::nullopt;
    return QStringLiteral("mail.") + domainOf(address);
}

// Picks the text by exact id and gives an answer for any input: "rudodizo", "other" and unknown
// ids reach the general advice at the end. A preset added to mailProviderPresets() gets that
// general text too until it has a branch here.
QString providerConnectionHelp(const QString& providerId)
{
    if (providerId == QLatin1String("mailcom"))
        return kHelpPrefix
            + QStringLiteral("mail.com Free works in the official app, but third-party IMAP access requires "
                             "mail.com Premium. POP3/IMAP must also be enabled in mailbox settings. An "
                             "application-specific password may be needed. Signing in to the official app does "
                             "not confirm third-party access.");
    if (providerId == QLatin1String("zoho"))
        return kHelpPrefix
            + QStringLiteral("New Zoho Free accounts do not include IMAP access. Eligible accounts must enable "
                             "IMAP; organization policies can block it. Use your account's regional server "
                             "settings and an app password when two-factor authentication is enabled.");
    // The text steers away from passwords, in line with the "outlook" preset, which has
    // offersOAuth set and usesAppPassword unset.
    if (providerId == QLatin1String("outlook"))
        return kHelpPrefix
            + QStringLiteral("Microsoft requires Continue with Microsoft (OAuth), not password-only login. IMAP "
                             "must be enabled in Outlook settings. Work or school policies may block consent or "
                             "outgoing SMTP access. If Microsoft sign-in is unavailable, this app build needs its "
                             "Microsoft registration configured; changing your password will not fix that.");
    if (providerId == QLatin1String("icloud"))
        return kHelpPrefix
            + QStringLiteral("Use an Apple app-specific password, not your normal Apple Account password, and "
                             "enable iCloud Mail. Apple may require only the part before @ as the incoming "
                             "username, while outgoing uses the full email address. This build currently uses the "
                             "full address for both; separate incoming usernames still need app support.");
    if (providerId == QLatin1String("gmail"))
        return kHelpPrefix
            + QStringLiteral("Use Sign in with Google when possible. As an alternative, use a Google-generated app "
                             "password under More sign-in options if your account is eligible; Google requires "
                             "2-Step Verification and some work, school, or protected accounts cannot create app "
                             "passwords. Never enter your regular Google password here.");
    // One text serves both ids, so an edit for one provider has to hold for the other too.
    if (providerId == QLatin1String("yahoo") || providerId == QLatin1String("aol"))
        return kHelpPrefix
            + QStringLiteral("Use a provider-generated app password instead of your normal password. Your provider "
                             "may restrict app-password creation or temporarily block third-party access, even "
                             "when its official app works.");
    return kHelpPrefix
        + QStringLiteral("Check your hosting provider's incoming and outgoing server settings, mailbox username and "
                         "password. Mailbox restrictions, TLS/certificate problems or a temporary server/network "
                         "failure can also prevent a connection. Webmail login alone does not verify IMAP/SMTP "
                         "access.");
}
