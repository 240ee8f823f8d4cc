/*
 * Runs the Yahoo sign-in in the system browser and trades its result for tokens. authorizeAccount
 * checks the settings, binds a local receiver, opens the browser with a PKCE challenge, waits for
 * the redirect to bring a code, and hands that code with the verifier to _exchange. A refresh goes
 * straight to _exchange, which sends the token request for both. The receiver must be listening
 * before the browser opens, since the authorization address carries its redirect and state.
 * Refusals from the redirect and from the token endpoint pass through the same list of safe codes.
 */
#include "data/accounts/yahoo_desktop_oauth.h"

#include "core/installation_settings.h"

namespace {

// What a server may put into an exception's code and message: both refusal paths hand their error
// value to safeOAuthCode with this list, so a new code has to be added here to be reported by
// name.
const std::initializer_list<const char*> kSafeYahooCodes = {
    "access_denied", "invalid_client", "invalid_grant", "invalid_request",
    "invalid_scope", "server_error",   "temporarily_unavailable",
};

// The one redirect registered for the Yahoo client.
constexpr int kRegisteredPort = 49152;
const QString kCallbackPath = QStringLiteral("/oauth2callback");

// A parameter that is missing or repeated gives nullopt, so no caller has to choose between two
// values.
std::optional<QString> singleValue(const OAuthCallbackQuery& query, const QString& key)
{
    const QStringList values = query.value(key);
    return values.size() == 1 ? std::optional<QString>(values.front()) : std::nullopt;
}

// Exactly the registered redirect: http, localhost, port 49152, the callback
// path, nothing more. Yahoo refuses any other, so another one in the
// installation's settings could only end in a failed sign-in.
bool isRegisteredRedirect(const QUrl& redirect)
{
    return redirect.isValid() && redirect.scheme() == QLatin1String("http")
        && redirect.host() == QLatin1String("localhost") && redirect.port() == kRegisteredPort
        && redirect.userInfo().isEmpty() && redirect.path() == kCallbackPath && !redirect.hasQuery()
        && !redirect.hasFragment();
}

[[noreturn]] void throwCancelled() { throw YahooDesktopOAuthException(QStringLiteral("cancelled")); }

void throwIfCancelled(const std::optional<YahooOAuthCancellation>& cancellation)
{
    if (cancellation)
        cancellation->throwIfCancelled();
}

// The task's value, unless the cancellation or the time limit comes first.
template <class T>
QCoro::Task<T> untilCancelledOrLate(QCoro::Task<T> task, CancellationToken cancel, std::chrono::milliseconds limit,
                                    QString what, ITimerSource* timers)
{
    // The index follows the argument order: 0 is the task, 1 the cancellation, 2 the delay.
    // Reordering the arguments means changing the checks below.
    auto first = co_await firstOf(std::move(task), cancel, afterDelay(limit, *timers));
    if (first.index() == 1)
        throwCancelled();
    if (first.index() == 2)
        throw TimeoutException(std::move(what), limit);
    co_return std::get<0>(std::move(first));
}

}  // namespace

// The base class is initialised before _code, so the message copies `code` before it is moved
// away.
YahooDesktopOAuthException::YahooDesktopOAuthException(QString code)
    : AppException(QStringLiteral("Yahoo desktop sign-in failed (") + code + QLatin1Char(')')), _code(std::move(code))
{
}

void YahooOAuthCancellation::throwIfCancelled() const
{
    if (isCancelled())
        throwCancelled();
}

// --- receiver

YahooOAuthCallback::YahooOAuthCallback(QUrl redirect, OAuthRuntime runtime)
    : DesktopOAuthCallback(std::move(runtime)), _redirect(std::move(redirect))
{
}

std::unique_ptr<YahooOAuthCallback> YahooOAuthCallback::bind(QUrl redirect, OAuthRuntime runtime)
{
    // Read before the next line moves both `redirect` and `runtime` away.
    const auto port = runtime.yahooReceiverPort.value_or(quint16(redirect.port()));
    // The constructor is protected, which std::make_unique could not reach; hence the plain new.
    std::unique_ptr<YahooOAuthCallback> receiver(new YahooOAuthCallback(std::move(redirect), std::move(runtime)));
    receiver->_listen(port, true);
    return receiver;
}

DesktopOAuthCallback::Rules YahooOAuthCallback::_rulesFor(quint16) const
{
    // Built from the registered redirect, not from the port passed in. With a test port bound, the
    // address sent to Yahoo and the expected Host therefore still name the redirect's own port.
    return Rules{
        .redirect = _redirect.toString(QUrl::FullyEncoded),
        .expectedHost = "localhost:" + QByteArray::number(_redirect.port()),
        .path = _redirect.path(QUrl::FullyEncoded).toLatin1(),
        .contentSecurityPolicy = "default-src 'none'; frame-ancestors 'none'",
        .successPage = QByteArrayLiteral("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Quillet Pro</title>"
                                         "</head><body><h1>Quillet Pro</h1><p>You can return to the app and close "
                                         "this tab.</p></body></html>\n"),
        .refusalBody = {},
        .closedText = QStringLiteral("Yahoo sign-in was closed."),
    };
}

bool YahooOAuthCallback::_acceptsQuery(const OAuthCallbackQuery& query) const
{
    const bool oneCode = query.value(QStringLiteral("code")).size() == 1;
    const bool oneError = query.value(QStringLiteral("error")).size() == 1;
    // One code and no error gives true != false and is accepted. One of each, neither, or a code
    // given twice without an error gives equal values and is refused.
    return oneCode != oneError;
}

OAuthCallbackOutcome YahooOAuthCallback::_outcome(const OAuthCallbackQuery& query) const
{
    const std::optional<QString> error = singleValue(query, QStringLiteral("error"));
    const std::optional<QString> code = singleValue(query, QStringLiteral("code"));
    // An empty `code=` occurs once and so passes _acceptsQuery; it is turned into a failure here,
    // before it could reach the token request.
    if (!error && code && !code->isEmpty())
        return *code;
    return std::make_exception_ptr(YahooDesktopOAuthException(YahooDesktopOAuth::_safeYahooOAuthErrorCode(error)));
}

// --- flow

YahooDesktopOAuth YahooDesktopOAuth::_production()
{
    const InstallationSettings& settings = InstallationSettings::current();
    YahooDesktopOAuth flow;
    flow.clientId = settings.yahooClientId;
    // StrictMode makes a malformed address invalid instead of repairing it, and
    // isRegisteredRedirect then refuses it.
    flow.redirectUri = QUrl(settings.yahooRedirectUri, QUrl::StrictMode);
    flow.authorizationEndpoint = QUrl(settings.yahooAuthorizationUrl);
    flow.tokenEndpoint = QUrl(settings.yahooTokenUrl);
    flow.runtime = OAuthRuntime::current();
    return flow;
}

bool YahooDesktopOAuth::configured() { return _production().isConfigured(); }

bool YahooDesktopOAuth::isConfigured() const
{
    return !clientId.trimmed().isEmpty() && redirectUri.scheme() == QLatin1String("http");
}

QCoro::Task<YahooDesktopOAuthResult> YahooDesktopOAuth::authorize(QString loginHint,
                                                                  std::optional<YahooOAuthCancellation> cancellation)
{
    // authorizeAccount is a member coroutine that uses its object after each wait. Awaiting it
    // here keeps `flow` alive in this frame until it ends; returning its task directly would leave
    // it with a destroyed object.
    const YahooDesktopOAuth flow = _production();
    co_return co_await flow.authorizeAccount(std::move(loginHint), std::move(cancellation));
}

QCoro::Task<YahooDesktopOAuthResult> YahooDesktopOAuth::refresh(QString refreshToken)
{
    const YahooDesktopOAuth flow = _production();
    co_return co_await flow.refreshToken(std::move(refreshToken));
}

QUrl YahooDesktopOAuth::authorizationUri(const QString& codeChallenge, const QString& loginHint, const QString& nonce,
                                         const QString& redirect, const QString& state) const
{
    OAuthFields query = {
        {QStringLiteral("client_id"), clientId},
        {QStringLiteral("redirect_uri"), redirect},
        {QStringLiteral("response_type"), QStringLiteral("code")},
        {QStringLiteral("scope"), QStringLiteral("openid email profile mail-r mail-w")},
        {QStringLiteral("state"), state},
        {QStringLiteral("code_challenge"), codeChallenge},
        {QStringLiteral("code_challenge_method"), QStringLiteral("S256")},
        {QStringLiteral("nonce"), nonce},
    };
    const QString hint = loginHint.trimmed();
    // A blank hint is left out altogether, so no empty login_hint is sent.
    if (!hint.isEmpty())
        query.append({QStringLiteral("login_hint"), hint});
    return withOAuthQuery(authorizationEndpoint, query);
}

QCoro::Task<YahooDesktopOAuthResult> YahooDesktopOAuth::authorizeAccount(
    QString loginHint, std::optional<YahooOAuthCancellation> cancellation) const
{
    // Checked before the port is bound or the browser opened, so a sign-in cancelled early has no
    // visible effect.
    throwIfCancelled(cancellation);
    if (clientId.trimmed().isEmpty())
        throw StateError(QStringLiteral("Yahoo OAuth is not configured."));
    if (!isRegisteredRedirect(redirectUri))
        throw StateError(QStringLiteral("Yahoo Windows callback must use the registered localhost redirect."));

    // Closed (forcibly) when this frame ends, so the fixed port is free again.
    const std::unique_ptr<YahooOAuthCallback> receiver = YahooOAuthCallback::bind(redirectUri, runtime);
    const QString nonce = randomOAuthValue();
    // Only the hash of the verifier goes through the browser. The verifier itself is first sent
    // with the token request, which ties the code to this sign-in.
    const QString verifier = randomOAuthValue();
    const QUrl uri = authorizationUri(pkceCodeChallenge(verifier), loginHint, nonce, receiver->redirect(),
                                      receiver->state());
    const CancellationToken cancel = cancellation ? cancellation->token() : CancellationToken();
    const std::chrono::milliseconds limit = runtime.limits.callbackWait;

    // The limit applies to each wait separately: opening the browser and waiting for the redirect
    // may together take up to twice callbackWait.
    const bool opened = co_await untilCancelledOrLate(runtime.launch(uri), cancel, limit,
                                                      QStringLiteral("The browser did not open"), runtime.timers);
    if (!opened)
        throw StateError(QStringLiteral("Yahoo could not open the system browser."));
    const QString code = co_await untilCancelledOrLate(receiver->pendingCode(), cancel, limit,
                                                       QStringLiteral("The browser did not return to the sign-in"),
                                                       runtime.timers);
    // Catches a cancellation that came when the code had already won the race, before the code is
    // spent.
    throwIfCancelled(cancellation);
    // OAuth requires the redirect_uri here to equal the one in the authorization request, so both
    // are taken from the receiver.
    YahooDesktopOAuthResult result = co_await _exchange({
        {QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
        {QStringLiteral("code"), code},
        {QStringLiteral("redirect_uri"), receiver->redirect()},
        {QStringLiteral("code_verifier"), verifier},
    });
    // An exchange already sent is not interrupted; its tokens are dropped.
    throwIfCancelled(cancellation);
    co_return result;
}

QCoro::Task<YahooDesktopOAuthResult> YahooDesktopOAuth::refreshToken(QString refreshToken) const
{
    // Passes on _exchange's task without a frame of its own, so this object must live until that
    // task ends; refresh() sees to it by awaiting.
    return _exchange({
        {QStringLiteral("grant_type"), QStringLiteral("refresh_token")},
        {QStringLiteral("refresh_token"), std::move(refreshToken)},
    });
}

QCoro::Task<YahooDesktopOAuthResult> YahooDesktopOAuth::_exchange(OAuthFields fields) const
{
    DesktopTokenRequest request;
    request.endpoint = tokenEndpoint;
    request.form = std::move(fields);
    request.form.append({QStringLiteral("client_id"), clientId});
    request.tooLargeText = QStringLiteral("Yahoo response too large");
    request.invalidReplyText = QStringLiteral("Yahoo token response invalid");
    request.refusal = [](const Json* reply) {
        // The refusal may come without a JSON reply, and the reply without an "error" member; both
        // give a null `error`. Only the code goes into the exception, no other text of the reply.
        const Json* error = reply ? json::member(*reply, "error") : nullptr;
        return std::make_exception_ptr(YahooDesktopOAuthException(safeOAuthCode(error, kSafeYahooCodes)));
    };
    co_return co_await requestDesktopToken(std::move(request), runtime);
}

QString YahooDesktopOAuth::_safeYahooOAuthErrorCode(const std::optional<QString>& value)
{
    return safeOAuthCode(value, kSafeYahooCodes);
}
