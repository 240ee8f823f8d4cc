/*
 * Finds a mail provider's servers from the domain of an address: one HTTPS GET, whose reply is
 * decoded, parsed as XML and narrowed to one IMAP and one SMTP server. The shorter download
 * overloads lead to the one taking limits and timers, which hands the text to the parser; the
 * parser also works by itself on text from elsewhere. It flattens the document into a list of
 * elements, takes the first provider, checks the domains listed there, then looks for the first
 * acceptable server of either kind. A step that fails ends the lookup with an empty result, and
 * nothing is kept between calls.
 */
#include "data/accounts/mail_settings_discovery.h"

#include "core/async.h"
#include "core/installation_settings.h"
#include "core/uri.h"
#include "core/utf8.h"
#include "data/accounts/mail_account.h"

#include <QXmlStreamReader>

#include <vector>

using namespace std::chrono_literals;

namespace {

// Borrows the account's id as the normal form instead of trimming here, so comparisons in this
// file agree with what an account would hold.
QString normalizedAddress(const QString& address)
{
    return MailAccount(MailAccount::Fields{.email = address}).id();
}

QString domainOf(const QString& address)
{
    const QString id = normalizedAddress(address);
    return id.mid(id.lastIndexOf(QLatin1Char('@')) + 1);
}

// The document as a flat list of elements in start order. Each element's text
// is a range of one buffer holding all character data in document order, so an
// element's text includes that of its descendants, and nothing recurses.
struct XmlElement {
    QString name;
    QXmlStreamAttributes attributes;
    // Half-open range into XmlDocument::text. The end is filled in when the closing tag is read.
    qsizetype textBegin = 0;
    qsizetype textEnd = 0;
    // Positions in XmlDocument::elements rather than pointers, because that vector moves its
    // elements as it grows.
    std::vector<int> children;
};

// For <a>x<b>y</b>z</a> the buffer is "xyz", with a covering 0 to 3 and b covering 1 to 2. The
// ranges and child positions mean something only together with this document.
struct XmlDocument {
    std::vector<XmlElement> elements;
    QString text;

    QString textOf(const XmlElement& element) const
    {
        return text.mid(element.textBegin, element.textEnd - element.textBegin);
    }
    // The trimmed text of the first direct child named `name`; none without one.
    std::optional<QString> childText(const XmlElement& element, QLatin1String name) const
    {
        for (const int child : element.children) {
            if (elements[size_t(child)].name == name)
                return textOf(elements[size_t(child)]).trimmed();
        }
        return std::nullopt;
    }
    QStringList childTexts(const XmlElement& element, QLatin1String name) const
    {
        QStringList texts;
        for (const int child : element.children) {
            if (elements[size_t(child)].name == name)
                texts.append(textOf(elements[size_t(child)]).trimmed());
        }
        return texts;
    }
};

// Keeps the positions of the open elements on a stack: a start tag links the new element to the
// one on top, an end tag closes the top one.
std::optional<XmlDocument> readXml(const QString& xml)
{
    XmlDocument document;
    std::vector<int> open;
    QXmlStreamReader reader(xml);
    // QXmlStreamReader never fetches external entities; internal ones are
    // refused below, so no expansion happens at all.
    reader.setEntityExpansionLimit(0);
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement: {
            XmlElement element;
            // The qualified name keeps a namespace prefix, so "x:hostname" does not match a search
            // for "hostname".
            element.name = reader.qualifiedName().toString();
            element.attributes = reader.attributes();
            element.textBegin = document.text.size();
            // Taken before the push, so it is the position the element is about to get.
            const int index = int(document.elements.size());
            if (!open.empty())
                document.elements[size_t(open.back())].children.push_back(index);
            document.elements.push_back(std::move(element));
            open.push_back(index);
            break;
        }
        case QXmlStreamReader::EndElement:
            if (open.empty())
                return std::nullopt;
            document.elements[size_t(open.back())].textEnd = document.text.size();
            open.pop_back();
            break;
        case QXmlStreamReader::Characters:
            document.text += reader.text();
            break;
        case QXmlStreamReader::DTD:
            // A plain DOCTYPE passes. Predefined references such as &amp; need no declaration and
            // arrive as ordinary characters.
            if (!reader.entityDeclarations().isEmpty())
                return std::nullopt;
            break;
        // An unresolved reference would leave a gap in the text, for instance inside a host name,
        // so the whole document is refused.
        case QXmlStreamReader::EntityReference:
            return std::nullopt;
        default:
            break;
        }
    }
    // atEnd() is also true after an error, so leaving the loop does not prove that the document
    // was complete.
    if (reader.hasError() || !open.empty())
        return std::nullopt;
    return document;
}

// A server that passed the checks in firstAcceptable. startTls is set only for SMTP on 587.
struct ServerEntry {
    QString host;
    int port = 0;
    bool startTls = false;
    bool oauthOnly = false;
};

// The host after placeholder replacement when it passes the host rule.
std::optional<QString> trustedHost(const XmlDocument& document, const XmlElement& entry, const QString& domain)
{
    // The placeholder is filled in before the check, so the rule judges the final name:
    // "imap.%EMAILDOMAIN%" for example.org is checked as "imap.example.org".
    QString host = document.childText(entry, QLatin1String("hostname")).value_or(QString());
    host.replace(QLatin1String("%EMAILDOMAIN%"), domain);
    if (!isValidMailServerHost(host))
        return std::nullopt;
    // The check trims white space as the rest of the program does, a byte-order
    // mark included, which QString::trimmed keeps: return only what it checked,
    // the run of host characters inside.
    const auto isHostChar = [](QChar c) {
        return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-') || c == QLatin1Char('.');
    };
    qsizetype begin = 0;
    qsizetype end = host.size();
    // Neither loop tests a bound: both rely on an accepted host holding at least one host
    // character.
    while (!isHostChar(host.at(begin)))
        ++begin;
    while (!isHostChar(host.at(end - 1)))
        --end;
    return host.mid(begin, end - begin);
}

// The log-in must be the full address: no username, the placeholder for it,
// or the address itself.
bool supportedUser(const XmlDocument& document, const XmlElement& entry, const QString& address)
{
    const std::optional<QString> user = document.childText(entry, QLatin1String("username"));
    // Compared with the address trimmed as it was validated, not by QString::trimmed.
    return !user || *user == QLatin1String("%EMAILADDRESS%")
        || user->compare(normalizedAddress(address), Qt::CaseInsensitive) == 0;
}

// An entry that lists no method, or offers a password method beside OAuth2, is not OAuth-only. The
// names are compared exactly, case included.
bool offersOAuthOnly(const XmlDocument& document, const XmlElement& entry)
{
    const QStringList methods = document.childTexts(entry, QLatin1String("authentication"));
    return methods.contains(QLatin1String("OAuth2")) && !methods.contains(QLatin1String("password-cleartext"))
        && !methods.contains(QLatin1String("password-encrypted"));
}

// Document order is the preference. An entry that fails a check is skipped and the search goes on:
// STARTTLS on 25 followed by STARTTLS on 587 gives the second.
std::optional<ServerEntry> firstAcceptable(const XmlDocument& document, const XmlElement& provider,
                                           QLatin1String elementName, QLatin1String type, const QString& address,
                                           const QString& domain)
{
    for (const int child : provider.children) {
        const XmlElement& entry = document.elements[size_t(child)];
        if (entry.name != elementName || entry.attributes.value(QLatin1String("type")) != type)
            continue;
        const QString socket = document.childText(entry, QLatin1String("socketType")).value_or(QString());
        const QString port = document.childText(entry, QLatin1String("port")).value_or(QString());
        ServerEntry accepted;
        if (type == QLatin1String("imap")) {
            // Socket type and port must fit as a pair. The port is compared as text, so no number
            // is parsed and "0993" does not pass.
            if (socket != QLatin1String("SSL") || port != QLatin1String("993"))
                continue;
            accepted.port = 993;
        } else if (socket == QLatin1String("SSL") && port == QLatin1String("465")) {
            accepted.port = 465;
        } else if (socket == QLatin1String("STARTTLS") && port == QLatin1String("587")) {
            accepted.port = 587;
            accepted.startTls = true;
        } else {
            continue;
        }
        const std::optional<QString> host = trustedHost(document, entry, domain);
        if (!host || !supportedUser(document, entry, address))
            continue;
        accepted.host = *host;
        accepted.oauthOnly = offersOAuthOnly(document, entry);
        return accepted;
    }
    return std::nullopt;
}

}  // namespace

HttpsLimits settingsDiscoveryLimits()
{
    HttpsLimits limits;
    limits.connect = 5s;
    limits.head = 6s;
    limits.betweenChunks = 7s;
    limits.maxBodyBytes = kMaxAutoconfigBytes;
    return limits;
}

// The size check matters to direct callers: a UTF-8 body within the byte limit cannot decode to
// more UTF-16 units than it had bytes.
std::optional<DiscoveredMailConfig> parseProviderAutoconfig(const QString& xml, const QString& address)
{
    if (!isValidMailAddress(address) || xml.size() > kMaxAutoconfigBytes)
        return std::nullopt;
    const std::optional<XmlDocument> document = readXml(xml);
    if (!document)
        return std::nullopt;

    // Points into the document's vector, which no longer changes. The first "emailProvider" at any
    // depth is used and later ones are ignored.
    const XmlElement* provider = nullptr;
    for (const XmlElement& element : document->elements) {
        if (element.name == QLatin1String("emailProvider")) {
            provider = &element;
            break;
        }
    }
    if (!provider)
        return std::nullopt;

    const QString domain = domainOf(address);
    QStringList domains = document->childTexts(*provider, QLatin1String("domain"));
    for (QString& listed : domains)
        listed = listed.toLower();
    // Listed domains must include this one exactly: "example.org" does not cover
    // "mail.example.org". A provider that lists no domain is accepted for the address.
    if (!domains.isEmpty() && !domains.contains(domain))
        return std::nullopt;

    const auto imap = firstAcceptable(*document, *provider, QLatin1String("incomingServer"), QLatin1String("imap"),
                                      address, domain);
    const auto smtp = firstAcceptable(*document, *provider, QLatin1String("outgoingServer"), QLatin1String("smtp"),
                                      address, domain);
    // Half a configuration is of no use, so one kind of server without the other gives none.
    if (!imap || !smtp)
        return std::nullopt;

    DiscoveredMailConfig config;
    config.imapHost = imap->host;
    config.smtpHost = smtp->host;
    config.imapPort = 993;
    config.smtpPort = smtp->port;
    config.smtpStartTls = smtp->startTls;
    // One OAuth-only server is enough, since a password could then not serve both.
    config.oauthOnly = imap->oauthOnly || smtp->oauthOnly;
    return config;
}

// Not a coroutine itself: it returns the task of the full overload, whose timers default to the
// system's.
QCoro::Task<std::optional<DiscoveredMailConfig>> discoverProviderSettings(QString address)
{
    return discoverProviderSettings(std::move(address), settingsDiscoveryLimits());
}

QCoro::Task<std::optional<DiscoveredMailConfig>> discoverProviderSettings(QString address, ITimerSource& timers)
{
    return discoverProviderSettings(std::move(address), settingsDiscoveryLimits(), timers);
}

// The address and limits are copies that live in the coroutine, while `timers` is a reference and
// must outlive the task.
QCoro::Task<std::optional<DiscoveredMailConfig>> discoverProviderSettings(QString address, HttpsLimits limits,
                                                                          ITimerSource& timers)
{
    if (!isValidMailAddress(address))
        co_return std::nullopt;
    try {
        HttpsRequest request;
        // The domain is appended directly to the base URL, so the base must end exactly where the
        // domain belongs. Encoding keeps the domain a single path component.
        request.url = QUrl(InstallationSettings::current().settingsDiscoveryBaseUrl
                               + encodeUriComponent(domainOf(address)),
                           QUrl::StrictMode);
        request.limits = limits;
        // Cancelling drops the connection at once, and the request fails.
        CancellationSource whole;
        request.cancellation = whole.token();
        // The callback cancels through its own copy of the source, so it holds no reference into
        // this coroutine.
        const std::unique_ptr<TimerHandle> limit = timers.start(kSettingsDiscoveryWholeLimit, [whole]() mutable {
            whole.cancel();
        });
        // One exchange per client; the connection is closed whatever happens.
        HttpsClient client;
        const HttpsResponse response = co_await client.send(std::move(request));
        // Redirects come back unfollowed and are refused here like any other status.
        if (response.status != 200)
            co_return std::nullopt;
        const std::optional<QString> text = decodeStrictUtf8(response.body);
        if (!text)
            co_return std::nullopt;
        co_return parseProviderAutoconfig(*text, address);
    } catch (...) {
        // Timeouts, cancellation and transport errors all end here, so a caller cannot tell a
        // failed lookup from a domain without settings.
        co_return std::nullopt;
    }
}
