/*
 * Signs a user in through the system browser with an authorization code and PKCE, and trades that
 * code or a refresh token for access tokens. A sign-in first binds a local receiver, because the
 * redirect address has to be known before the browser's URL can be built; it then waits for the
 * code and enters the token exchange, which a refresh enters directly. The static entry points
 * build a flow from the installation's settings at each call. A refusal, in the redirect or in a
 * token reply, becomes one exception type carrying a filtered code, an optional reference number
 * and the stage.
 */
#include "data/accounts/microsoft_desktop_oauth.h"

#include "core/errors.h"
#include "core/installation_settings.h"

#include <QRegularExpression>

namespace {

// The codes given to safeOAuthCode together with Microsoft's own value. Its result ends up in the
// exception's message.
const std::initializer_list<const char*> kSafeMicrosoftCodes = {
    "access_denied", "invalid_client", "invalid_grant", "invalid_request", "invalid_scope",
    "server_error",  "temporarily_unavailable", "unauthorized_client", "user_cancelled",
};

// Scopes every Microsoft reply grants or leaves out on its own.
const QStringList kUncheckedScopes = {QStringLiteral("openid"), QStringLiteral("profile"), QStringLiteral("email"),
                                      QStringLiteral("offline_access")};

// The value of `key` when it occurs exactly once.
std::optional<QString> singleValue(const OAuthCallbackQuery& query, const QString& key)
{
    // A repeated key is ambiguous, so "code=a&code=b" counts as no code, just like a missing key.
    const QStringList values = query.value(key);
    return values.size() == 1 ? std::optional<QString>(values.front()) : std::nullopt;
}

// Accepts a null object, so the refusal handler can pass on its reply pointer without a check. A
// member that is not a string counts as missing.
std::optional<QString> textMember(const Json* object, const char* key)
{
    const Json* value = object ? json::member(*object, key) : nullptr;
    return value && value->is_string() ? std::optional<QString>(qstr(value->get<std::string>())) : std::nullopt;
}

// Reads the stage from the form itself, so callers need not name it. The first grant_type decides;
// any value but "refresh_token", or none, means an exchange.
QString stageFor(const OAuthFields& form)
{
    for (const auto& [name, value] : form)
        if (name == QLatin1String("grant_type"))
            return value == QLatin1String("refresh_token") ? QStringLiteral("token_refresh")
                                                           : QStringLiteral("token_exchange");
    return QStringLiteral("token_exchange");
}

}  // namespace

// --- receiver

std::unique_ptr<MicrosoftDesktopOAuthCallback> MicrosoftDesktopOAuthCallback::bind(OAuthRuntime runtime)
{
    std::unique_ptr<MicrosoftDesktopOAuthCallback> receiver(new MicrosoftDesktopOAuthCallback(std::move(runtime)));
    // The receiver is handed out only after this call; if it throws, the unique_ptr destroys the
    // receiver.
    receiver->_listen(0, true);
    return receiver;
}

DesktopOAuthCallback::Rules MicrosoftDesktopOAuthCallback::_rulesFor(quint16 port) const
{
    Rules rules = DesktopOAuthCallback::_rulesFor(port);
    const QByteArray authority = "localhost:" + QByteArray::number(port);
    rules.redirect = QStringLiteral("http://") + QString::fromLatin1(authority) + QLatin1Char('/');
    rules.expectedHost = authority;
    rules.closedText = QStringLiteral("Microsoft sign-in was closed.");
    return rules;
}

// Success needs exactly one non-empty code and no "error" key, so "code=x&error=access_denied" is
// a refusal. The failure is returned as a value, not thrown here.
OAuthCallbackOutcome MicrosoftDesktopOAuthCallback::_outcome(const OAuthCallbackQuery& query) const
{
    const std::optional<QString> code = singleValue(query, QStringLiteral("code"));
    if (!query.contains(QStringLiteral("error")) && code && !code->isEmpty())
        return *code;
    return std::make_exception_ptr(MicrosoftDesktopOAuthException(
        MicrosoftDesktopOAuth::_safeMicrosoftOAuthErrorCode(singleValue(query, QStringLiteral("error"))),
        MicrosoftDesktopOAuth::_safeMicrosoftOAuthReference(singleValue(query, QStringLiteral("error_description"))),
        QStringLiteral("authorization")));
}

// --- flow

MicrosoftDesktopOAuth MicrosoftDesktopOAuth::_production()
{
    // Read at each call and copied into the flow, so changed settings apply from the next sign-in
    // or refresh on.
    const InstallationSettings& settings = InstallationSettings::current();
    MicrosoftDesktopOAuth flow;
    flow.clientId = settings.microsoftClientId;
    flow.authorizationEndpoint = QUrl(settings.microsoftAuthorizationUrl);
    flow.tokenEndpoint = QUrl(settings.microsoftTokenUrl);
    flow.scopes = {QStringLiteral("offline_access"), QStringLiteral("User.Read"), QStringLiteral("Mail.ReadWrite"),
                   QStringLiteral("Mail.Send")};
    flow.runtime = OAuthRuntime::current();
    return flow;
}

bool MicrosoftDesktopOAuth::configured() { return !InstallationSettings::current().microsoftClientId.trimmed().isEmpty(); }

// Looks at this flow's own client id, which need not be the installation's.
bool MicrosoftDesktopOAuth::isConfigured() const { return !clientId.trimmed().isEmpty(); }

QCoro::Task<MicrosoftDesktopToken> MicrosoftDesktopOAuth::authorize(QString loginHint, CancellationToken cancel)
{
    // The inner coroutine uses this flow through `this`, so the flow must stay alive until it
    // ends. Awaiting here does that; returning the inner task would destroy the flow too early.
    const MicrosoftDesktopOAuth flow = _production();
    co_return co_await flow.authorizeAccount(std::move(loginHint), std::move(cancel));
}

QCoro::Task<MicrosoftDesktopToken> MicrosoftDesktopOAuth::refresh(QString refreshToken)
{
    // Awaited for the same reason as in authorize.
    const MicrosoftDesktopOAuth flow = _production();
    co_return co_await flow.refreshToken(std::move(refreshToken));
}

QCoro::Task<MicrosoftDesktopToken> MicrosoftDesktopOAuth::authorizeAccount(QString loginHint, CancellationToken cancel) const
{
    // Checked before the receiver is bound, so an unconfigured flow opens neither a port nor a
    // browser.
    if (!isConfigured())
        throw StateError(QStringLiteral("Microsoft desktop sign-in is not configured."));
    const std::unique_ptr<MicrosoftDesktopOAuthCallback> receiver = MicrosoftDesktopOAuthCallback::bind(runtime);

    // Only the hash of the verifier goes into the browser's URL. The verifier itself follows in
    // the token request and proves that both come from the same sign-in.
    const QString verifier = randomOAuthValue();
    // The redirect and the state come from the receiver that will take the callback, so it has to
    // exist by now.
    OAuthFields query = {
        {QStringLiteral("client_id"), clientId},
        {QStringLiteral("redirect_uri"), receiver->redirect()},
        {QStringLiteral("response_type"), QStringLiteral("code")},
        {QStringLiteral("response_mode"), QStringLiteral("query")},
        {QStringLiteral("scope"), scopeText()},
        {QStringLiteral("state"), receiver->state()},
        {QStringLiteral("code_challenge"), pkceCodeChallenge(verifier)},
        {QStringLiteral("code_challenge_method"), QStringLiteral("S256")},
        {QStringLiteral("prompt"), QStringLiteral("select_account")},
    };
    // A blank hint is left out instead of being sent as an empty parameter.
    const QString hint = loginHint.trimmed();
    if (!hint.isEmpty())
        query.append({QStringLiteral("login_hint"), hint});

    const QString authorizationCode = co_await receiver->openAndWait(
        withOAuthQuery(authorizationEndpoint, query), QStringLiteral("Microsoft could not open the system browser."),
        cancel);
    // OAuth requires the same redirect address here as in the authorization request, so the
    // receiver is asked for it again.
    co_return co_await _exchange({
        {QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
        {QStringLiteral("code"), authorizationCode},
        {QStringLiteral("redirect_uri"), receiver->redirect()},
        {QStringLiteral("code_verifier"), verifier},
        {QStringLiteral("scope"), scopeText()},
    });
}

// Returns the exchange's task directly, so this flow must outlive the returned task.
QCoro::Task<MicrosoftDesktopToken> MicrosoftDesktopOAuth::refreshToken(QString refreshToken) const
{
    return _exchange({
        {QStringLiteral("grant_type"), QStringLiteral("refresh_token")},
        {QStringLiteral("refresh_token"), std::move(refreshToken)},
        {QStringLiteral("scope"), scopeText()},
    });
}

QCoro::Task<MicrosoftDesktopToken> MicrosoftDesktopOAuth::_exchange(OAuthFields fields) const
{
    // Repeated here because a refresh does not pass through authorizeAccount.
    if (!isConfigured())
        throw StateError(QStringLiteral("Microsoft desktop sign-in is not configured."));
    // Must be read before `fields` is moved into the request below.
    const QString stage = stageFor(fields);
    // With the production scopes, "offline_access" drops out and "user.read", "mail.readwrite" and
    // "mail.send" remain.
    QStringList required;
    for (const QString& scope : scopes)
        if (!kUncheckedScopes.contains(scope.toLower()))
            required.append(scope.toLower());

    DesktopTokenRequest request;
    request.endpoint = tokenEndpoint;
    request.form = std::move(fields);
    request.form.append({QStringLiteral("client_id"), clientId});
    request.tooLargeText = QStringLiteral("Microsoft response too large");
    request.invalidReplyText = QStringLiteral("Microsoft did not issue a valid mail token");
    // Captures the stage by value because the handler runs later. Only the reference number is
    // taken from Microsoft's description; its free text goes no further.
    request.refusal = [stage](const Json* reply) {
        return std::make_exception_ptr(MicrosoftDesktopOAuthException(
            _safeMicrosoftOAuthErrorCode(textMember(reply, "error")),
            _safeMicrosoftOAuthReference(textMember(reply, "error_description")), stage));
    };
    // A reply without a scope, or with null, is accepted: OAuth lets a server leave it out when it
    // granted what was asked.
    request.checkReply = [stage, required](const Json& reply) {
        const Json* scope = json::member(reply, "scope");
        if (!scope || scope->is_null())
            return;
        if (!scope->is_string())
            throw FormatException(QStringLiteral("Invalid Microsoft scope response"));
        static const QRegularExpression space(QStringLiteral("\\s+"));
        const QStringList granted = qstr(scope->get<std::string>()).toLower().split(space, Qt::SkipEmptyParts);
        // Extra scopes do no harm, but a missing one does: "Mail.ReadWrite User.Read" lacks
        // "mail.send" and fails as "invalid_scope".
        for (const QString& wanted : required)
            if (!granted.contains(wanted))
                throw MicrosoftDesktopOAuthException(QStringLiteral("invalid_scope"), std::nullopt, stage);
    };
    co_return co_await requestDesktopToken(std::move(request), runtime);
}

QString MicrosoftDesktopOAuth::_safeMicrosoftOAuthErrorCode(const std::optional<QString>& value)
{
    return safeOAuthCode(value, kSafeMicrosoftCodes);
}

std::optional<QString> MicrosoftDesktopOAuth::_safeMicrosoftOAuthReference(const std::optional<QString>& description)
{
    if (!description)
        return std::nullopt;
    // "AADSTS65001: ..." gives "AADSTS65001". The closing word boundary refuses nine digits
    // instead of cutting them to eight.
    static const QRegularExpression reference(QStringLiteral("\\bAADSTS[0-9]{4,8}\\b"),
                                              QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = reference.match(*description);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(0).toUpper();
}
