/*
 * Resolves what an account entered by the user means in practice, stores it as JSON and reads it
 * back, and checks addresses, hosts and ports. The effective getters choose between an account's
 * own server fields and the installation's default host with fixed ports; toJson writes those
 * resolved values, and fromJson applies the same choice while reading. The text checks share one
 * trimming rule and one set of domain label rules. Accounts are matched by the trimmed,
 * lower-cased address, so id(), mailAccountIdFor and sign-out must keep normalising alike.
 */
#include "data/accounts/mail_account.h"

#include "core/errors.h"
#include "core/installation_settings.h"

#include <QDebug>

#include <ostream>

namespace {

// White space as the rest of the program trims it: ASCII controls 9-13, space,
// NEL, NBSP and the Unicode space separators, plus a byte-order mark.
bool isTrimmedSpace(char16_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
        || c == 0x3000 || c == 0xFEFF;
}

// QString::trimmed() would leave a byte-order mark in place, hence this version. For text that is
// all white space the first loop moves begin up to end, the second does nothing, and the result is
// empty.
QString trimmed(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isTrimmedSpace(text.at(begin).unicode()))
        ++begin;
    while (end > begin && isTrimmedSpace(text.at(end - 1).unicode()))
        --end;
    return text.mid(begin, end - begin);
}

// QChar's own letter test would also accept letters outside ASCII. With this one an
// internationalised domain passes only in its "xn--" form.
bool isAsciiAlnum(char16_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool isValidLabel(QStringView label)
{
    // The empty check has to come first, because front() and back() may not be called on an empty
    // view.
    if (label.isEmpty() || label.size() > 63)
        return false;
    if (label.front() == QLatin1Char('-') || label.back() == QLatin1Char('-'))
        return false;
    for (const QChar c : label) {
        if (!isAsciiAlnum(c.unicode()) && c != QLatin1Char('-'))
            return false;
    }
    return true;
}

bool hasValidLabels(QStringView name)
{
    // split() keeps empty parts, so "a..com" and "example.com." each yield an empty label and are
    // refused. A single name such as "localhost" fails the two-label minimum, while a dotted IPv4
    // address passes, since digits are valid label characters.
    const auto labels = name.split(QLatin1Char('.'));
    if (labels.size() < 2)
        return false;
    for (const QStringView label : labels) {
        if (!isValidLabel(label))
            return false;
    }
    return true;
}

bool isLocalPartChar(char16_t c)
{
    static const QLatin1String specials("!#$%&'*+/=?^_`{|}~.-");
    // The range test must precede the cast to char, which drops the high byte: U+0121 would turn
    // into 0x21 and pass as "!".
    return isAsciiAlnum(c) || (c < 0x80 && specials.contains(QLatin1Char(char(c))));
}

QString defaultHost()
{
    // Read on every call, so an account without a custom server follows the current setting and
    // not a host remembered earlier.
    return InstallationSettings::current().defaultMailHost;
}

// Type errors of a record name the key and the types only: a password must never
// end up in an error text.
template <class Read>
auto readField(Read read) -> decltype(read())
{
    try {
        return read();
    } catch (const TypeError& error) {
        throw TypeError(QStringLiteral("Mail account record: ") + error.message());
    }
}

}  // namespace

QString trimmedMailText(const QString& text)
{
    return trimmed(text);
}

QString mailAccountIdFor(const QString& address)
{
    return trimmed(address).toLower();
}

QString MailAccount::id() const
{
    return mailAccountIdFor(_f.email);
}

QString MailAccount::effectiveImapHost() const
{
    // A custom server with a blank host gives an empty string here; it does not fall back to the
    // default host.
    return _f.useCustomServer ? trimmed(_f.imapHost) : defaultHost();
}

QString MailAccount::effectiveSmtpHost() const
{
    return _f.useCustomServer ? trimmed(_f.smtpHost) : defaultHost();
}

int MailAccount::effectiveImapPort() const
{
    return _f.useCustomServer ? _f.customImapPort : defaultImapPort;
}

int MailAccount::effectiveSmtpPort() const
{
    return _f.useCustomServer ? _f.customSmtpPort : defaultSmtpPort;
}

bool MailAccount::effectiveSmtpStartTls() const
{
    return _f.useCustomServer && _f.smtpStartTls;
}

Json MailAccount::toJson() const
{
    Json record = Json::object();
    record["email"] = toStdString(_f.email);
    record["password"] = toStdString(_f.password);
    // With useCustomServer off, leftover custom fields do not reach the record: a customImapPort
    // of 1993 is written as 993, and the host as the installation's default.
    record["imapHost"] = toStdString(effectiveImapHost());
    record["smtpHost"] = toStdString(effectiveSmtpHost());
    record["displayName"] = toStdString(_f.displayName);
    record["useCustomServer"] = _f.useCustomServer;
    // fromJson wants both flags true, so without this key a custom account would come back as a
    // default-server one.
    record["customServerApproved"] = _f.useCustomServer;
    record["customImapPort"] = effectiveImapPort();
    record["customSmtpPort"] = effectiveSmtpPort();
    record["smtpStartTls"] = effectiveSmtpStartTls();
    record["useOAuth2"] = _f.useOAuth2;
    record["oauthTransport"] = toStdString(_f.oauthTransport);
    return record;
}

MailAccount MailAccount::fromJson(const Json& record)
{
    return readField([&] {
        json::requireObject(record, QStringLiteral("the record"));
        Fields f;
        // A record that has only one of the two flags is read as a default-server account, and its
        // stored hosts and ports are ignored.
        f.useCustomServer = json::isTrue(record, "customServerApproved") && json::isTrue(record, "useCustomServer");
        f.email = json::requiredString(record, "email");
        f.password = json::requiredString(record, "password");
        if (f.useCustomServer) {
            f.imapHost = trimmed(json::optionalString(record, "imapHost"));
            f.smtpHost = trimmed(json::optionalString(record, "smtpHost"));
            // Stands in for an absent port key. validMailPort gives no value for null, just as for
            // "abc" or 70000, so each of these cases ends at the default port.
            static const Json null;
            const Json* imapPort = json::member(record, "customImapPort");
            const Json* smtpPort = json::member(record, "customSmtpPort");
            f.customImapPort = validMailPort(imapPort ? *imapPort : null).value_or(defaultImapPort);
            f.customSmtpPort = validMailPort(smtpPort ? *smtpPort : null).value_or(defaultSmtpPort);
            f.smtpStartTls = json::isTrue(record, "smtpStartTls");
        } else {
            // The stored host is deliberately not consulted, so a changed installation default
            // also reaches accounts saved before the change.
            f.imapHost = defaultHost();
            f.smtpHost = defaultHost();
            f.customImapPort = defaultImapPort;
            f.customSmtpPort = defaultSmtpPort;
            f.smtpStartTls = false;
        }
        f.displayName = json::optionalString(record, "displayName");
        f.useOAuth2 = json::isTrue(record, "useOAuth2");
        f.oauthTransport = json::optionalString(record, "oauthTransport", imapTransport());
        return MailAccount(std::move(f));
    });
}

std::optional<int> validMailPort(const QString& text)
{
    // Examples: " 587 " and "+587" give 587; "", "+", "0", "-5", "58x" and "65536" give no value.
    const QString t = trimmed(text);
    qsizetype i = 0;
    bool negative = false;
    if (i < t.size() && (t.at(i) == QLatin1Char('+') || t.at(i) == QLatin1Char('-'))) {
        negative = t.at(i) == QLatin1Char('-');
        ++i;
    }
    if (i == t.size())
        return std::nullopt;
    qint64 value = 0;
    for (; i < t.size(); ++i) {
        const char16_t c = t.at(i).unicode();
        if (c < '0' || c > '9')
            return std::nullopt;
        // Saturate: anything past 65535 is out of range anyway.
        value = std::min<qint64>(value * 10 + (c - '0'), 1000000);
    }
    if (negative || value < 1 || value > 65535)
        return std::nullopt;
    return int(value);
}

std::optional<int> validMailPort(const Json& value)
{
    // is_number_integer() is true for unsigned numbers too, so they are taken first, at their own
    // width. The range test comes before narrowing to int: 4294968289 cut to 32 bits would look
    // like 993.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        return n >= 1 && n <= 65535 ? std::optional<int>(int(n)) : std::nullopt;
    }
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        return n >= 1 && n <= 65535 ? std::optional<int>(int(n)) : std::nullopt;
    }
    if (value.is_string())
        return validMailPort(qstr(value.get_ref<const std::string&>()));
    // Reals, flags, null, lists and objects have no whole-number text form.
    return std::nullopt;
}

bool isValidMailAddress(const QString& address)
{
    // Only this local copy is trimmed. An address with outer spaces can pass while the caller
    // still holds the untrimmed text. The views below point into the copy.
    const QString text = trimmed(address);
    if (text.isEmpty() || text.size() > 254)
        return false;
    const qsizetype at = text.indexOf(QLatin1Char('@'));
    // Demands exactly one @ with something on both sides; at <= 0 covers a missing @ (-1) as well
    // as a leading one.
    if (at <= 0 || at != text.lastIndexOf(QLatin1Char('@')) || at >= text.size() - 1)
        return false;
    const QStringView local = QStringView(text).left(at);
    const QStringView domain = QStringView(text).mid(at + 1);
    if (local.size() > 64 || local.startsWith(QLatin1Char('.')) || local.endsWith(QLatin1Char('.'))
        || local.contains(QLatin1String("..")))
        return false;
    for (const QChar c : local) {
        if (!isLocalPartChar(c.unicode()))
            return false;
    }
    return hasValidLabels(domain);
}

bool isValidMailServerHost(const QString& host)
{
    const QString text = trimmed(host);
    if (text.isEmpty() || text.size() > 253)
        return false;
    // hasValidLabels would refuse these characters too. A pasted URL, "imap.example.com:993" or an
    // IPv6 address therefore does not count as a host.
    if (text.contains(QLatin1Char('/')) || text.contains(QLatin1Char(':')) || text.contains(QLatin1Char(' ')))
        return false;  // also covers "://"
    return hasValidLabels(text);
}

QList<MailAccount> mailAccountsAfterSignOut(QList<MailAccount> accounts, QString accountId)
{
    // Normalised again so a caller passing the address as typed still signs it out.
    const QString id = trimmed(accountId).toLower();
    QList<MailAccount> kept;
    kept.reserve(accounts.size());
    for (MailAccount& account : accounts) {
        // The id is compared before the account is moved from. Duplicates of the address are all
        // dropped, and an unknown id leaves the list as it was.
        if (account.id() != id)
            kept.append(std::move(account));
    }
    return kept;
}

QString debugText(const MailAccount& a)
{
    // Joined, not arg()-chained: a "%1" inside a field must not be substituted again.
    const auto flag = [](bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); };
    const QStringList parts{
        QStringLiteral("email: ") + a.email(),
        QStringLiteral("password: ") + (a.password().isEmpty() ? QStringLiteral("<empty>") : QStringLiteral("<redacted>")),
        QStringLiteral("imapHost: ") + a.imapHost(),
        QStringLiteral("smtpHost: ") + a.smtpHost(),
        QStringLiteral("displayName: ") + a.displayName(),
        QStringLiteral("useCustomServer: ") + flag(a.useCustomServer()),
        QStringLiteral("customImapPort: ") + QString::number(a.customImapPort()),
        QStringLiteral("customSmtpPort: ") + QString::number(a.customSmtpPort()),
        QStringLiteral("smtpStartTls: ") + flag(a.smtpStartTls()),
        QStringLiteral("useOAuth2: ") + flag(a.useOAuth2()),
        QStringLiteral("oauthTransport: ") + a.oauthTransport(),
    };
    return QStringLiteral("MailAccount(") + parts.join(QStringLiteral(", ")) + QLatin1Char(')');
}

QDebug operator<<(QDebug debug, const MailAccount& account)
{
    // Restores the caller's stream settings on return, so noquote() does not affect what is logged
    // afterwards.
    QDebugStateSaver saver(debug);
    debug.noquote() << debugText(account);
    return debug;
}

// GoogleTest finds this function by its name and argument type when it prints a value, so it has
// to stay in the namespace of MailAccount.
void PrintTo(const MailAccount& account, std::ostream* out)
{
    *out << debugText(account).toStdString();
}
