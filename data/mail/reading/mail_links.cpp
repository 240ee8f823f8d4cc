/*
 * Finds links in mail text, decides which of them may be opened and hands the accepted ones to a
 * launcher. The link functions share splitUri: they judge the parts it cuts out of the text, and
 * the QUrl to open is built only after those checks. A web link's QUrl must then agree with the
 * parts, while a mailto link is rebuilt from its decoded address, subject and body.
 * openMailWebLink also refuses links that look like downloads and passes mailto links on to
 * openExternalMailLink. A refused link ends in FormatException, a launcher that reports failure in
 * StateError.
 */
#include "data/mail/reading/mail_links.h"

#include "core/errors.h"
#include "core/url_host.h"
#include "data/mail/reading/mail_text_patterns.h"

#include <QCoroFuture>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QtConcurrent/QtConcurrentRun>

#include <array>

namespace {

using mail_text::asciiLower;

// The leading dot keeps the match at a label boundary: "printer.local" is refused, a name ending
// in "notlocal" is not caught here. The bare words fail elsewhere, as passesHostRule wants two
// labels.
constexpr std::array<QStringView, 6> kReservedSuffixes = {u".localhost", u".local", u".internal", u".onion",
                                                         u".test", u".invalid"};

// A URI reference split as RFC 3986 appendix B does, on the text as written.
struct UriParts {
    QString scheme;
    bool hasAuthority = false;
    bool hasUserInfo = false;
    QString host;
    std::optional<int> port;  // none when none was given (or ":" alone)
    QString path;
    bool hasQuery = false;
    QString query;
};

bool isHex(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F');
}

// A "%" that begins no escape is written "%25", as a URI parser writes it.
QString escapeStrayPercents(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        // An escape needs two hex digits after the percent sign: "5%" becomes "5%25", "%4" becomes
        // "%254" and "%41" stays. A second pass changes nothing, so callers may apply it to text
        // already treated.
        if (text[i] == u'%' && !(i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])))
            out += QStringLiteral("%25");
        else
            out += text[i];
    }
    return out;
}

// A port is any run of digits; what counts is its value, leading zeros aside
// (":000443" is 443). None when it is not digits or not a port number.
std::optional<int> portValue(QStringView digits)
{
    for (QChar c : digits)
        if (c < u'0' || c > u'9')
            return std::nullopt;
    // Zeros go before the length test, otherwise "000443" would be too long; the last digit is
    // kept, so "000" is 0. At most five digits then reach toInt, which cannot overflow.
    while (digits.size() > 1 && digits.front() == u'0')
        digits = digits.sliced(1);
    if (digits.size() > 5)
        return std::nullopt;
    const int value = digits.toInt();
    if (value > 65535)
        return std::nullopt;
    return value;
}

std::optional<UriParts> splitUri(const QString& raw)
{
    // The groups are 1 scheme, 2 authority, 3 path, 4 query and 5 fragment. A group that took no
    // part has a start of -1, which tells a missing query from an empty one.
    static const QRegularExpression reference(
        QStringLiteral("^(?:([^:/?#]+):)?(?://([^/?#]*))?([^?#]*)(?:\\?([^#]*))?(?:#(.*))?$"),
        QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression schemeSyntax(QStringLiteral("^[A-Za-z][A-Za-z0-9+.\\-]*$"));
    const QString text = escapeStrayPercents(raw);
    const QRegularExpressionMatch match = reference.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    UriParts parts;
    parts.scheme = match.captured(1);
    if (match.capturedStart(1) >= 0 && !schemeSyntax.match(parts.scheme).hasMatch())
        return std::nullopt;
    parts.hasAuthority = match.capturedStart(2) >= 0;
    QString authority = match.captured(2);
    QStringView port;
    // The last "@" ends the user info: in "x@y@host" the host is "host". The "@" of a mailto
    // address is not seen here, as without "//" it belongs to the path.
    const qsizetype at = authority.lastIndexOf(u'@');
    if (at >= 0) {
        parts.hasUserInfo = true;
        authority = authority.mid(at + 1);
    }
    // An IPv6 literal holds colons itself, so the port is looked for only after the bracket:
    // "[::1]:443" gives the host "[::1]" and port 443, "[::1]x" is refused.
    if (authority.startsWith(u'[')) {
        const qsizetype close = authority.indexOf(u']');
        if (close < 0)
            return std::nullopt;
        parts.host = authority.left(close + 1);
        port = QStringView(authority).sliced(close + 1);
        if (!port.isEmpty() && !port.startsWith(u':'))
            return std::nullopt;
        port = port.mid(1);
    } else {
        const qsizetype colon = authority.lastIndexOf(u':');
        parts.host = colon >= 0 ? authority.left(colon) : authority;
        port = colon >= 0 ? QStringView(authority).sliced(colon + 1) : QStringView();
    }
    if (!port.isEmpty()) {
        parts.port = portValue(port);
        if (!parts.port)
            return std::nullopt;
    }
    parts.path = match.captured(3);
    parts.hasQuery = match.capturedStart(4) >= 0;
    parts.query = match.captured(4);
    if (!QUrl(text, QUrl::TolerantMode).isValid())
        return std::nullopt;
    return parts;
}

// Percent-decoding whose bytes must be UTF-8; none otherwise.
std::optional<QString> percentDecoded(const QString& text)
{
    const QByteArray bytes = QByteArray::fromPercentEncoding(escapeStrayPercents(text).toUtf8());
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // Decoding happens in this conversion to QString, so hasError is meaningful only after it;
    // declaring the variable with auto would put it off.
    QString decoded = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return decoded;
}

bool isLabel(QStringView label)
{
    if (label.isEmpty() || label.size() > 63 || label.startsWith(u'-') || label.endsWith(u'-'))
        return false;
    for (QChar c : label) {
        const char16_t u = c.unicode();
        if (!((u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || u == u'-'))
            return false;
    }
    return true;
}

bool passesHostRule(const QString& writtenHost)
{
    const QString host = asciiLower(writtenHost);
    if (host == u"localhost")
        return false;
    for (QStringView suffix : kReservedSuffixes)
        if (host.endsWith(suffix))
            return false;
    const QList<QStringView> labels = QStringView(host).split(u'.');
    // A single label is refused, and so is a name with a closing dot, which leaves an empty last
    // label for isLabel to reject.
    if (labels.size() < 2)
        return false;
    for (QStringView label : labels)
        if (!isLabel(label))
            return false;
    // "127.1", "0x7f.1" or "foo.123" are addresses (or broken ones) to a URL parser.
    const std::optional<CanonicalHost> canonical = canonicalizeHost(host);
    return canonical && canonical->kind == HostKind::name;
}

bool isSafeBrowserParts(const UriParts& parts)
{
    // User info is refused even when empty, since the text before an "@" can pass for the host
    // while the link leads to the name after it.
    if (asciiLower(parts.scheme) != u"https" || !parts.hasAuthority || parts.hasUserInfo || parts.host.isEmpty())
        return false;
    if (parts.port && *parts.port != 443)
        return false;
    return passesHostRule(parts.host);
}

bool isSafeMailtoParts(const UriParts& parts)
{
    if (asciiLower(parts.scheme) != u"mailto" || parts.hasUserInfo)
        return false;
    const std::optional<QString> decoded = percentDecoded(parts.path);
    if (!decoded)
        return false;
    const QString address = decoded->trimmed();
    if (!address.contains(u'@'))
        return false;
    // Checked after decoding, so that an escaped line break, "%0A", inside the address is refused
    // as well; blanks at its ends are trimmed here and again when the link is rebuilt.
    for (QChar c : address)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F || mail_text::isEcmaWhiteSpace(c))
            return false;
    return true;
}

// The QUrl handed to the browser, after making sure it reads the link as the checks did.
std::optional<QUrl> browserUrl(const QString& uri, const UriParts& parts)
{
    const QUrl url(escapeStrayPercents(uri), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != u"https" || !url.userInfo().isEmpty()
        || url.host(QUrl::FullyEncoded) != asciiLower(parts.host) || url.port(443) != 443)
        return std::nullopt;
    return url;
}

// Percent-encodes all but unreserved characters and the address separators.
QString encodeMailtoPart(const QString& text, bool address)
{
    QString out;
    for (const char byte : text.toUtf8()) {
        const auto b = static_cast<unsigned char>(byte);
        // In a subject or body "@" and "," are escaped like "&" and "=", so no value can begin
        // another field.
        const bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-'
                          || b == '.' || b == '_' || b == '~' || (address && (b == '@' || b == ','));
        if (keep)
            out += QChar(b);
        else
            out += QStringLiteral("%%1").arg(b, 2, 16, QLatin1Char('0')).toUpper();
    }
    return out;
}

// Where a matched link ends once trailing punctuation and closing brackets
// without their opening partner inside it are cut, one character at a time.
// The bracket counts run along with the cut, so a run of brackets costs its
// length, not its square.
qsizetype trimmedLinkEnd(QStringView candidate)
{
    qsizetype round[2] = {0, 0};   // "(" and ")"
    qsizetype square[2] = {0, 0};  // "[" and "]"
    for (QChar c : candidate) {
        round[0] += c == u'(';
        round[1] += c == u')';
        square[0] += c == u'[';
        square[1] += c == u']';
    }
    qsizetype end = candidate.size();
    while (end > 0) {
        const QChar last = candidate[end - 1];
        // For a link ending in "x_(y))." the full stop goes, then one ")" because two closing
        // stand against one opening; at one against one the cut stops, leaving "x_(y)".
        const bool unopened = (last == u')' && round[1] > round[0]) || (last == u']' && square[1] > square[0]);
        if (!unopened && !QStringView(u".,;:!?").contains(last))
            break;
        round[1] -= last == u')';
        square[1] -= last == u']';
        --end;
    }
    return end;
}

BrowserLauncher orSystem(BrowserLauncher launcher)
{
    return launcher ? std::move(launcher) : BrowserLauncher(&launchInSystemBrowser);
}

}  // namespace

QList<MailLinkMatch> findMailLinks(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("(?:https?://|mailto:|www\\.)[^<>\"'")
                                            + mail_text::kEcmaWhiteSpaceClass + QStringLiteral("]+"));
    QList<MailLinkMatch> links;
    // Matched on an ASCII-lower-cased copy: only A-Z fold, as in a JavaScript
    // pattern, and positions stay those of the text.
    const QString folded = asciiLower(text);
    for (auto it = pattern.globalMatch(folded); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const int start = int(match.capturedStart());
        const int end = start + int(trimmedLinkEnd(QStringView(text).sliced(start, match.capturedLength())));
        if (end == start)
            continue;
        QString candidate = text.mid(start, end - start);
        // From here the candidate may differ from its span: with the prefix it is 8 characters
        // longer than the text between start and end, which still mark what the mail shows.
        if (asciiLower(candidate.left(4)) == u"www.")
            candidate.prepend(QStringLiteral("https://"));
        const std::optional<UriParts> parts = splitUri(candidate);
        if (!parts)
            continue;
        const QString scheme = asciiLower(parts->scheme);
        if (scheme != u"https" && scheme != u"http" && scheme != u"mailto")
            continue;
        if (scheme != u"mailto" && parts->host.isEmpty())
            continue;
        links.append(MailLinkMatch{start, end, candidate});
    }
    return links;
}

QCoro::Task<QList<MailLinkMatch>> findMailLinksAsync(QString text)
{
    co_return co_await QtConcurrent::run([text = std::move(text)] { return findMailLinks(text); });
}

bool isSafeMailBrowserUrl(const QString& uri)
{
    const std::optional<UriParts> parts = splitUri(uri);
    return parts && isSafeBrowserParts(*parts);
}

bool isMailBrowserDownloadUrl(const QString& uri)
{
    static const QRegularExpression queryKey(QStringLiteral("(^|&)(download|attachment|filename)="));
    static const QRegularExpression extension(QStringLiteral(
        "\\.(apk|aab|apks|xapk|exe|msi|msp|appx|msix|dmg|pkg|deb|rpm|jar|bat|cmd|ps1|vbs|scr|com|sh|command|ipa|"
        "zip|rar|7z|tar|gz|iso|img|pdf|docm|xlsm|pptm)(?:$|/)"));
    // A literal percent sign may hide a second encoding: "a%252Epdf" decodes once to "a%2Epdf",
    // where the extension would be missed. Any "%25" therefore counts as a download, and so does a
    // stray "%".
    if (asciiLower(escapeStrayPercents(uri)).contains(u"%25"))
        return true;
    const std::optional<UriParts> parts = splitUri(uri);
    // What cannot be read counts as a download, so that openMailWebLink blocks it.
    if (!parts)
        return true;
    const std::optional<QString> path = percentDecoded(parts->path);
    if (!path)
        return true;
    if (queryKey.match(asciiLower(parts->query)).hasMatch())
        return true;
    // The extension must be followed by the end or a slash: "/a.pdf" and "/a.pdf/view" match,
    // "/a.pdfx" does not.
    return extension.match(asciiLower(*path)).hasMatch();
}

// Links that look like downloads are not refused here, unlike in openMailWebLink.
bool isSafeExternalMailLink(const QString& uri)
{
    const std::optional<UriParts> parts = splitUri(uri);
    if (!parts)
        return false;
    const QString scheme = asciiLower(parts->scheme);
    if (scheme == u"mailto")
        return isSafeMailtoParts(*parts);
    return scheme == u"https" && isSafeBrowserParts(*parts);
}

QString mailLinkLabel(const QString& uri)
{
    QString label;
    if (const std::optional<UriParts> parts = splitUri(uri))
        label = asciiLower(parts->scheme) == u"mailto" ? parts->path : asciiLower(parts->host);
    return label.isEmpty() ? QStringLiteral("Open link") : label;
}

std::optional<QUrl> rebuiltMailtoLink(const QString& uri)
{
    const std::optional<UriParts> parts = splitUri(uri);
    if (!parts || !isSafeMailtoParts(*parts))
        return std::nullopt;
    std::optional<QString> subject;
    std::optional<QString> body;
    for (const QString& pair : parts->query.split(u'&')) {
        const qsizetype equals = pair.indexOf(u'=');
        const QString key = asciiLower(percentDecoded(pair.left(equals)).value_or(QString()));
        // Other fields get no slot and are dropped: of "cc=x&subject=Hi" only "subject=Hi" reaches
        // the rebuilt link.
        std::optional<QString>* slot = key == u"subject" ? &subject : key == u"body" ? &body : nullptr;
        // The first value that decodes wins, so in "subject=A&subject=B" the A stays; a key
        // without "=" is ignored.
        if (slot && !*slot && equals >= 0)
            *slot = percentDecoded(pair.mid(equals + 1));
    }
    // Dereferenced without a test because isSafeMailtoParts has already decoded this same path.
    QString rebuilt = QStringLiteral("mailto:") + encodeMailtoPart(percentDecoded(parts->path)->trimmed(), true);
    QStringList query;
    if (subject)
        query << QStringLiteral("subject=") + encodeMailtoPart(*subject, false);
    if (body)
        query << QStringLiteral("body=") + encodeMailtoPart(*body, false);
    if (!query.isEmpty())
        rebuilt += u'?' + query.join(u'&');
    return QUrl(rebuilt, QUrl::StrictMode);
}

QCoro::Task<void> openMailWebLink(BrowserLauncher launcher, QString uri)
{
    const std::optional<UriParts> parts = splitUri(uri);
    if (parts && asciiLower(parts->scheme) == u"mailto") {
        co_await openExternalMailLink(std::move(launcher), std::move(uri));
        co_return;
    }
    if (!parts || !isSafeBrowserParts(*parts))
        throw FormatException(QStringLiteral("Blocked unsafe or insecure email link"));
    if (isMailBrowserDownloadUrl(uri))
        throw FormatException(QStringLiteral("Downloads are blocked in the secure preview"));
    const std::optional<QUrl> url = browserUrl(uri, *parts);
    if (!url)
        throw FormatException(QStringLiteral("Blocked unsafe or insecure email link"));
    // Kept in a local so that the launcher outlives the suspended call.
    const BrowserLauncher open = orSystem(std::move(launcher));
    if (!co_await open(*url))
        throw StateError(QStringLiteral("Could not open the device browser"));
}

QCoro::Task<void> openExternalMailLink(BrowserLauncher launcher, QString uri)
{
    const std::optional<UriParts> parts = splitUri(uri);
    if (!parts || !isSafeExternalMailLink(uri))
        throw FormatException(QStringLiteral("Unsafe or insecure email link blocked."));
    const std::optional<QUrl> target =
        asciiLower(parts->scheme) == u"mailto" ? rebuiltMailtoLink(uri) : browserUrl(uri, *parts);
    // browserUrl gives none when QUrl reads the link differently, and a rebuilt mailto link may
    // still not be valid, hence this second test before opening.
    if (!target || !target->isValid())
        throw FormatException(QStringLiteral("Unsafe or insecure email link blocked."));
    const BrowserLauncher open = orSystem(std::move(launcher));
    if (!co_await open(*target))
        throw StateError(QStringLiteral("No default browser or mail app is available."));
}
