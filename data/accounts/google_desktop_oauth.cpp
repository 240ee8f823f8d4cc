/*
 * Runs the Google sign-in and token refresh, and turns failure codes into sentences for the user.
 * authorizeAccount binds a loopback receiver, sends the browser to Google with a PKCE challenge,
 * waits for the code and passes it to _exchange; refreshToken goes straight to _exchange with a
 * different grant. The static authorize and refresh do the same on a flow built from the
 * installation's settings. Error codes from the browser return and from token replies pass through
 * one list of known codes before they reach an exception or a message.
 */
#include "data/accounts/google_desktop_oauth.h"

#include "core/errors.h"
#include "core/installation_settings.h"
#include "data/accounts/desktop_oauth_callback.h"

#include <initializer_list>

namespace {

// A code outside this list is replaced by "oauth_error", so text chosen by the other side does not
// reach messages. A code added here also needs a row in googleDesktopOAuthFailureExplanation to
// get its own sentence.
const std::initializer_list<const char*> kSafeGoogleCodes = {
    "access_denied",  "disallowed_useragent", "invalid_client",          "invalid_grant",
    "invalid_request", "invalid_scope",       "redirect_uri_mismatch",   "server_error",
    "temporarily_unavailable", "unauthorized_client",
};

const QString kGoogleMailScope = QStringLiteral("https://mail.google.com/");

// Looks at the client id alone; an empty id fails the suffix test and counts as not configured.
bool googleConfigured(const QString& clientId) { return clientId.endsWith(GoogleDesktopOAuth::clientIdSuffix()); }

}  // namespace

// Copies the settings and the runtime as they are at the call, so a later change affects the next
// flow and not one already running.
GoogleDesktopOAuth GoogleDesktopOAuth::_production()
{
    const InstallationSettings& settings = InstallationSettings::current();
    GoogleDesktopOAuth flow;
    flow.clientId = settings.googleClientId;
    flow.clientSecret = settings.googleClientSecret;
    flow.authorizationEndpoint = QUrl(settings.googleAuthorizationUrl);
    flow.tokenEndpoint = QUrl(settings.googleTokenUrl);
    flow.runtime = OAuthRuntime::current();
    return flow;
}

bool GoogleDesktopOAuth::configured() { return googleConfigured(InstallationSettings::current().googleClientId); }

bool GoogleDesktopOAuth::isConfigured() const { return googleConfigured(clientId); }

QCoro::Task<GoogleDesktopToken> GoogleDesktopOAuth::authorize(QString loginHint, CancellationToken cancel)
{
    // The flow has to live in this coroutine's frame until the inner task ends, because
    // authorizeAccount keeps using its members after each suspension. Returning the inner task
    // without awaiting it would leave that task with a destroyed object.
    const GoogleDesktopOAuth flow = _production();
    co_return co_await flow.authorizeAccount(std::move(loginHint), std::move(cancel));
}

QCoro::Task<GoogleDesktopToken> GoogleDesktopOAuth::refresh(QString refreshToken)
{
    // Kept in the frame for the same reason as in authorize.
    const GoogleDesktopOAuth flow = _production();
    co_return co_await flow.refreshToken(std::move(refreshToken));
}

QCoro::Task<GoogleDesktopToken> GoogleDesktopOAuth::authorizeAccount(QString loginHint, CancellationToken cancel) const
{
    if (!isConfigured())
        throw StateError(
            QStringLiteral("Google desktop sign-in needs the registered Desktop OAuth client credentials in this build."));
    // Closed when this frame ends, in every outcome.
    const std::unique_ptr<DesktopOAuthCallback> receiver = DesktopOAuthCallback::bind(runtime);

    // The browser request carries only the hash of the verifier. The verifier itself goes out with
    // the code in the token request, which ties the two requests together.
    const QString verifier = randomOAuthValue();
    // Offline access asks for a refresh token, and the consent prompt makes Google issue one even
    // to an account that has agreed before. The "openid email" scopes cover the account's
    // identity, next to the mail scope.
    OAuthFields query = {
        {QStringLiteral("client_id"), clientId},
        {QStringLiteral("redirect_uri"), receiver->redirect()},
        {QStringLiteral("response_type"), QStringLiteral("code")},
        {QStringLiteral("scope"), QStringLiteral("openid email ") + kGoogleMailScope},
        {QStringLiteral("state"), receiver->state()},
        {QStringLiteral("code_challenge"), pkceCodeChallenge(verifier)},
        {QStringLiteral("code_challenge_method"), QStringLiteral("S256")},
        {QStringLiteral("access_type"), QStringLiteral("offline")},
        {QStringLiteral("prompt"), QStringLiteral("select_account consent")},
    };
    if (!loginHint.isEmpty())
        query.append({QStringLiteral("login_hint"), loginHint});

    // A refusal, timeout, cancellation or browser failure throws here, so no token request is made
    // without a code.
    const QString authorizationCode = co_await receiver->openAndWait(
        withOAuthQuery(authorizationEndpoint, query), QStringLiteral("Google could not open the system browser."),
        cancel);
    // The redirect must be the same text as in the browser request, or Google rejects the code.
    co_return co_await _exchange({
        {QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
        {QStringLiteral("code"), authorizationCode},
        {QStringLiteral("redirect_uri"), receiver->redirect()},
        {QStringLiteral("code_verifier"), verifier},
    });
}

QCoro::Task<GoogleDesktopToken> GoogleDesktopOAuth::refreshToken(QString refreshToken) const
{
    // Hands on the task of _exchange without a frame of its own, so this object must outlive the
    // returned task.
    return _exchange({
        {QStringLiteral("grant_type"), QStringLiteral("refresh_token")},
        {QStringLiteral("refresh_token"), std::move(refreshToken)},
    });
}

QCoro::Task<GoogleDesktopToken> GoogleDesktopOAuth::_exchange(OAuthFields fields) const
{
    // Repeated here because a refresh arrives without passing through authorizeAccount. As this is
    // a coroutine, the error surfaces when the task is awaited.
    if (!isConfigured())
        throw StateError(QStringLiteral("Google desktop sign-in is not configured."));
    DesktopTokenRequest request;
    request.endpoint = tokenEndpoint;
    request.form = std::move(fields);
    request.form.append({QStringLiteral("client_id"), clientId});
    request.form.append({QStringLiteral("client_secret"), clientSecret});
    request.tooLargeText = QStringLiteral("Google response too large");
    request.invalidReplyText = QStringLiteral("Google did not issue a valid mail token");
    // Captures nothing, so it does not depend on the lifetime of this object. A body that is no
    // JSON object arrives as null and ends up as "oauth_error".
    request.refusal = [](const Json* reply) {
        return std::make_exception_ptr(GoogleDesktopOAuthException(
            _safeGoogleOAuthErrorCode(reply ? json::member(*reply, "error") : nullptr), QStringLiteral("token_exchange")));
    };
    co_return co_await requestDesktopToken(std::move(request), runtime);
}

QString GoogleDesktopOAuth::_safeGoogleOAuthErrorCode(const std::optional<QString>& value)
{
    return safeOAuthCode(value, kSafeGoogleCodes);
}

QString GoogleDesktopOAuth::_safeGoogleOAuthErrorCode(const Json* value) { return safeOAuthCode(value, kSafeGoogleCodes); }

QString googleDesktopOAuthStageExplanation(const QString& stage, const QString& code)
{
    // Only the token exchange has wording of its own; a failure at another stage gets the general
    // sentence for its code.
    if (stage != QLatin1String("token_exchange"))
        return googleDesktopOAuthFailureExplanation(code);
    if (code == QLatin1String("invalid_grant"))
        return QStringLiteral("Google received the browser return, but rejected the one-time code. Restart sign-in and "
                              "complete it once in the same browser session.");
    if (code == QLatin1String("invalid_client") || code == QLatin1String("unauthorized_client"))
        return QStringLiteral("Google received the browser return, but rejected the Desktop OAuth client at token "
                              "exchange. Check that the ID belongs to an enabled Desktop app client.");
    // The code is filtered again because callers can pass any text: "foo" is shown as
    // "oauth_error".
    return QStringLiteral("Google received the browser return, but token exchange failed (reference: ")
           + GoogleDesktopOAuth::_safeGoogleOAuthErrorCode(std::optional<QString>(code))
           + QStringLiteral("). Check the Desktop client type and loopback redirect.");
}

QString googleDesktopOAuthFailureExplanation(const QString& code)
{
    // Must stay an aggregate. Brace initialization then keeps the arrays behind the lists alive as
    // long as the static table; a constructor taking the list would leave them dangling.
    struct Row {
        std::initializer_list<const char*> codes;
        const char* sentence;
    };
    static const Row rows[] = {
        {{"access_denied"},
         "Google did not authorize Quillet Pro. If the OAuth app is in Testing, confirm this test account is listed as "
         "a test user, then retry consent."},
        {{"disallowed_useragent"},
         "Google blocked this sign-in browser. Retry using the system browser; embedded sign-in windows are not "
         "supported."},
        {{"invalid_client", "unauthorized_client"},
         "Google rejected the Desktop OAuth client. Check that the Windows build uses the registered Desktop client ID "
         "and that the OAuth app is enabled."},
        {{"redirect_uri_mismatch"},
         "Google rejected the OAuth return address. Check the Desktop OAuth client type and loopback redirect "
         "configuration."},
        {{"invalid_scope"},
         "Google rejected the requested Gmail permission. Check the OAuth consent configuration and Gmail mail scope."},
        {{"invalid_grant"},
         "Google rejected the one-time sign-in code or refresh grant. Restart sign-in and complete it once in the same "
         "browser session."},
        {{"invalid_request"}, "Google rejected the sign-in request. Check the Desktop OAuth client configuration and retry."},
        {{"temporarily_unavailable", "server_error"}, "Google sign-in is temporarily unavailable. Wait briefly and retry."},
    };
    for (const Row& row : rows)
        for (const char* candidate : row.codes)
            if (code == QLatin1String(candidate))
                return QString::fromUtf8(row.sentence);
    // Each code on the safe list has a row above, so the reference shown here is "oauth_error"
    // until a safe code is added without a row.
    return QStringLiteral("Google sign-in failed (reference: ")
           + GoogleDesktopOAuth::_safeGoogleOAuthErrorCode(std::optional<QString>(code))
           + QStringLiteral("). Check the OAuth client and consent configuration.");
}
