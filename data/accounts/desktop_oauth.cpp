/*
 * Carries the pieces of an OAuth sign-in through the system browser: random values and PKCE
 * challenges, form and query encoding, reading the callback query, and the token request. The
 * browser launcher, clocks and limits come from an OAuthRuntime, whose current instance sits in
 * one process-wide slot that can be replaced. A token request posts the encoded fields, then
 * either turns a 200 reply into a token with two expiry times or throws the exception that the
 * request builds from the refusal.
 */
#include "data/accounts/desktop_oauth.h"

#include "core/errors.h"
#include "core/uri.h"

#include <QCryptographicHash>
#include <QDesktopServices>

#include <openssl/rand.h>

#include <cmath>

namespace {

// Built on first use. current() returns a reference into this slot, so a caller that keeps the
// reference sees whatever setCurrent() assigns later.
OAuthRuntime& runtimeSlot()
{
    static OAuthRuntime runtime;
    return runtime;
}

bool keptInQuery(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
        || c == '_' || c == '~';
}

// Works on UTF-8 bytes, so one character can give several escapes: "é b" becomes "%C3%A9+b".
void appendQueryComponent(QByteArray& out, const QString& text)
{
    static const char hex[] = "0123456789ABCDEF";
    for (const char c : text.toUtf8()) {
        if (keptInQuery(c)) {
            out.append(c);
        } else if (c == ' ') {
            out.append('+');
        } else {
            out.append('%');
            out.append(hex[(uchar(c) >> 4) & 0xF]);
            out.append(hex[uchar(c) & 0xF]);
        }
    }
}

QString decodeQueryComponent(QByteArrayView raw)
{
    QString text;
    text.reserve(raw.size());
    for (const char c : raw) {
        if (uchar(c) >= 0x80)
            throw FormatException(QStringLiteral("Raw non-ASCII byte in a query"));
        // The plus is replaced before the escapes are decoded; the other way round, a plus sent as
        // %2B would turn into a space.
        text.append(c == '+' ? QChar(u' ') : QChar(QLatin1Char(c)));
    }
    return decodeUriComponent(text);
}

}  // namespace

QCoro::Task<bool> launchInSystemBrowser(QUrl uri) { co_return QDesktopServices::openUrl(uri); }

QCoro::Task<bool> OAuthRuntime::launch(QUrl uri) const
{
    // Inside this method the plain name means the member, so the leading :: is needed to reach the
    // free function when no launcher is set.
    return launchInSystemBrowser ? launchInSystemBrowser(std::move(uri)) : ::launchInSystemBrowser(std::move(uri));
}

const OAuthRuntime& OAuthRuntime::current() { return runtimeSlot(); }

void OAuthRuntime::setCurrent(OAuthRuntime runtime) { runtimeSlot() = std::move(runtime); }

// 32 random bytes give 43 base64url characters without padding, which pass through
// appendQueryComponent unescaped.
QString randomOAuthValue()
{
    QByteArray bytes(32, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), int(bytes.size())) != 1)
        throw StateError(QStringLiteral("The secure random source failed"));
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Hashes the characters of the verifier as sent, not the bytes they encode. The 32-byte digest
// again gives 43 characters.
QString pkceCodeChallenge(const QString& verifier)
{
    const QByteArray digest = QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QByteArray encodeOAuthFields(const OAuthFields& fields)
{
    QByteArray out;
    for (const auto& [name, value] : fields) {
        // Each field writes at least its '=', so an empty buffer means that this is the first
        // field, even if names or values are empty.
        if (!out.isEmpty())
            out.append('&');
        appendQueryComponent(out, name);
        out.append('=');
        appendQueryComponent(out, value);
    }
    return out;
}

// Keeps the endpoint's own query in front and drops its fragment: "?a=1" with the field b=2
// becomes "?a=1&b=2". The text is already encoded, so strict parsing takes it as it stands instead
// of repairing it.
QUrl withOAuthQuery(const QUrl& endpoint, const OAuthFields& fields)
{
    QByteArray text = endpoint.toEncoded(QUrl::RemoveQuery | QUrl::RemoveFragment);
    const QByteArray existing = endpoint.query(QUrl::FullyEncoded).toLatin1();
    text += '?';
    if (!existing.isEmpty())
        text += existing + '&';
    text += encodeOAuthFields(fields);
    return QUrl::fromEncoded(text, QUrl::StrictMode);
}

bool constantTimeEquals(const QString& a, const QString& b)
{
    if (a.size() != b.size())
        return false;
    char16_t difference = 0;
    // Differences are gathered over the full length instead of stopping at the first, so the time
    // does not tell where the strings part. Only unequal lengths return early.
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= char16_t(a.at(i).unicode() ^ b.at(i).unicode());
    return difference == 0;
}

// A target without '?' gives an empty query, while an AppException during decoding discards the
// whole query instead of returning part of it. Repeated keys keep all their values in order, so
// "a=1&a=2" stores both under "a" and the caller can notice the duplicate.
std::optional<OAuthCallbackQuery> decodeOAuthCallbackQuery(QByteArrayView target)
{
    OAuthCallbackQuery query;
    const qsizetype mark = target.indexOf('?');
    if (mark < 0)
        return query;
    try {
        const QList<QByteArray> parts = target.sliced(mark + 1).toByteArray().split('&');
        for (const QByteArray& part : parts) {
            if (part.isEmpty())
                continue;
            // Only the first '=' separates, so "a=b=c" has the value "b=c"; a piece without one
            // gets a null string as its value.
            const qsizetype equals = part.indexOf('=');
            const QString key = decodeQueryComponent(equals < 0 ? QByteArrayView(part) : QByteArrayView(part).first(equals));
            const QString value = equals < 0 ? QString() : decodeQueryComponent(QByteArrayView(part).sliced(equals + 1));
            query[key].append(value);
        }
    } catch (const AppException&) {
        return std::nullopt;
    }
    return query;
}

DesktopOAuthToken readDesktopTokenReply(const Json& reply, Instant now, const QString& invalidReplyText,
                                        SteadyInstant steadyNow)
{
    const auto invalid = [&] { return FormatException(invalidReplyText); };
    if (!reply.is_object())
        throw invalid();
    const Json* access = json::member(reply, "access_token");
    if (!access || !access->is_string() || access->get_ref<const std::string&>().empty())
        throw invalid();
    const Json* expiresIn = json::member(reply, "expires_in");
    if (!expiresIn || !expiresIn->is_number())
        throw invalid();
    const double seconds = expiresIn->get<double>();
    // Written as a negated range so that NaN fails too. The limit of one day also keeps the
    // conversion to whole seconds and the additions below far from overflow.
    if (!(seconds > 0 && seconds <= 86400))
        throw invalid();
    const Json* refresh = json::member(reply, "refresh_token");
    // A missing or null refresh token is accepted and leaves the field at its default; any other
    // non-string value refuses the whole reply.
    if (refresh && !refresh->is_null() && !refresh->is_string())
        throw invalid();

    DesktopOAuthToken token;
    token.accessToken = qstr(access->get<std::string>());
    if (refresh && refresh->is_string())
        token.refreshToken = qstr(refresh->get<std::string>());
    // Whole seconds only: 3599.9 is 3599.
    const qint64 whole = expiresIn->is_number_float() ? qint64(std::floor(seconds)) : expiresIn->get<qint64>();
    token.expiresAt = DateTime(now + std::chrono::seconds(whole), true);
    // The same lifetime is also set on the steady clock, which a change of the wall clock does not
    // move.
    token.steadyExpiresAt = steadyNow + std::chrono::seconds(whole);
    return token;
}

// Both parameters are taken by value, so the coroutine owns them while it is suspended in the
// post.
QCoro::Task<DesktopOAuthToken> requestDesktopToken(DesktopTokenRequest request, OAuthRuntime runtime)
{
    HttpsClient client;
    HttpsResponse response;
    try {
        response = co_await client.post(request.endpoint, encodeOAuthFields(request.form), runtime.limits.tokenRequest,
                                        {{"content-type", "application/x-www-form-urlencoded"}});
    } catch (const HttpsResponseTooLargeException&) {
        throw FormatException(request.tooLargeText);
    }

    if (response.status == 200) {
        const Json reply = parseJson(response.body);
        // The clocks are read after the reply has arrived, so the lifetime counts from receipt,
        // not from sending.
        DesktopOAuthToken token = readDesktopTokenReply(reply, runtime.now(), request.invalidReplyText, runtime.steadyNow());
        // Runs once the token fields have passed; if it throws, the caller gets no token.
        if (request.checkReply)
            request.checkReply(reply);
        co_return token;
    }

    // Only the error code is read from a refusal; a body that is no JSON has none.
    std::optional<Json> refusal;
    try {
        refusal = parseJson(response.body);
    } catch (const FormatException&) {
    }
    // The callback gets null unless the body is a JSON object, and the pointer refers to a local
    // of this coroutine. It must return a non-null exception pointer, as rethrowing a null one is
    // undefined.
    std::rethrow_exception(request.refusal(refusal && refusal->is_object() ? &*refusal : nullptr));
}

QString safeOAuthCode(const Json* value, std::initializer_list<const char*> allowed)
{
    if (!value || !value->is_string())
        return QStringLiteral("oauth_error");
    return safeOAuthCode(std::optional<QString>(qstr(value->get<std::string>())), allowed);
}

// Only a text from the allowed list gets through, compared exactly and with case. Anything else
// the server sent, or no value, becomes the fixed "oauth_error", so foreign text does not reach
// the caller.
QString safeOAuthCode(const std::optional<QString>& value, std::initializer_list<const char*> allowed)
{
    if (value) {
        for (const char* code : allowed)
            if (*value == QLatin1String(code))
                return *value;
    }
    return QStringLiteral("oauth_error");
}
