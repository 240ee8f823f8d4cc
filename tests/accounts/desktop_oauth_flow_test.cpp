// Each desktop sign-in as a whole: a stand-in browser that performs the
// provider's redirect to the loopback receiver, and local HTTPS token
// endpoints.

#include "data/accounts/google_desktop_oauth.h"
#include "data/accounts/microsoft_desktop_oauth.h"
#include "data/accounts/yahoo_desktop_oauth.h"

#include "core/errors.h"
#include "tests/accounts/oauth_test_support.h"
#include "tests/support/coro.h"

#include <QTcpServer>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testutil::failureOf;

namespace {

QString errorText(std::exception_ptr error) { return describeError(error).text; }

// Names of the query or form, in order.
QStringList keysOf(const QUrlQuery& query)
{
    // Repeated names are kept as they come, so comparing the list catches an extra, missing,
    // doubled or reordered parameter.
    QStringList keys;
    for (const auto& [key, value] : query.queryItems())
        keys << key;
    return keys;
}

QString formValue(const LocalHttpsRequest& request, const QString& key)
{
    // FullyDecoded undoes the percent escapes, so a value sent as 4%2F0Ab compares equal to 4/0Ab.
    return request.formBody().queryItemValue(key, QUrl::FullyDecoded);
}

// Tries to listen on the port itself, which fails while another listener still holds it. The probe
// closes when it goes out of scope, so asking does not keep the port taken. Pass a real port
// number: with 0 the system picks any free port and the answer says nothing.
bool portIsFree(quint16 port)
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, port);
}

// The 3600 seconds here are what the expiry check adds to the test clock; the type and both tokens
// are plain strings.
const QByteArray kToken = R"({"access_token":"at-1","expires_in":3600,"refresh_token":"rt-1","token_type":"Bearer"})";

class FlowTest : public ::testing::Test {
protected:
    // The slash in the code has to be escaped on its way through the redirect and the token form,
    // so a mistake in either encoding shows up in the code the server receives.
    void SetUp() override { install.browser.redirectFor = TestBrowser::returnsCode("4/0Ab"); }

    // The receiver's port, read from the redirect the flow sent.
    quint16 redirectPort() const { return quint16(QUrl(install.browser.parameter(QStringLiteral("redirect_uri"))).port()); }

    // Call this before a flow sends its second request, because the count covers the whole life of
    // the server. It uses EXPECT since a gtest ASSERT cannot stand in a function that returns a
    // value.
    const LocalHttpsRequest& onlyRequest() const
    {
        EXPECT_EQ(server.requests().size(), 1);
        return server.requests().front();
    }

    // The server is declared first because install is built from it; members are destroyed in
    // reverse order, so install also goes away before the server does.
    LocalHttpsServer server;
    ScopedOAuthInstallation install{server};
};

}  // namespace

// --- Google

TEST_F(FlowTest, GoogleSignInSendsTheCodeWithItsVerifierAndClosesTheReceiver)
{
    server.respondWith(LocalHttpsReply::json(kToken));

    // The hint starts with a space on purpose: the check on login_hint below expects it to be sent
    // unchanged.
    const GoogleDesktopToken token = runTask(GoogleDesktopOAuth::authorize(QStringLiteral(" Ann@Example.org")));

    EXPECT_EQ(token.accessToken, QStringLiteral("at-1"));
    EXPECT_EQ(token.refreshToken, QStringLiteral("rt-1"));
    // An exact comparison works because the flow takes the time from install.time, which stands
    // still unless a test advances it: the expiry is that instant plus the 3600 seconds of kToken.
    EXPECT_EQ(token.expiresAt, DateTime(install.time.now() + 3600s, true));

    // ASSERT rather than EXPECT, since front() on the next line needs an entry.
    ASSERT_EQ(install.browser.opened.size(), 1);
    const QUrl authorization = install.browser.opened.front();
    EXPECT_EQ(authorization.path(), QStringLiteral("/google/auth"));
    // Order counts as well as presence: the lists are compared element by element.
    EXPECT_EQ(keysOf(QUrlQuery(authorization)),
              QStringList({"client_id", "redirect_uri", "response_type", "scope", "state", "code_challenge",
                           "code_challenge_method", "access_type", "prompt", "login_hint"}));
    const TestBrowser& browser = install.browser;
    EXPECT_EQ(browser.parameter(QStringLiteral("client_id")), ScopedOAuthInstallation::googleClientId());
    EXPECT_EQ(browser.parameter(QStringLiteral("scope")), QStringLiteral("openid email https://mail.google.com/"));
    EXPECT_EQ(browser.parameter(QStringLiteral("prompt")), QStringLiteral("select_account consent"));
    EXPECT_EQ(browser.parameter(QStringLiteral("access_type")), QStringLiteral("offline"));
    // Google gets the hint untouched, leading space included, whereas the Microsoft and Yahoo
    // flows trim theirs.
    EXPECT_EQ(browser.parameter(QStringLiteral("login_hint")), QStringLiteral(" Ann@Example.org"));
    EXPECT_EQ(browser.parameter(QStringLiteral("redirect_uri")),
              QStringLiteral("http://127.0.0.1:%1").arg(redirectPort()));
    // The decoded scope above cannot show how it was written on the wire. This looks at the raw
    // URL: spaces become plus signs, and the colon and slashes are escaped.
    EXPECT_TRUE(authorization.toEncoded().contains("scope=openid+email+https%3A%2F%2Fmail.google.com%2F"));

    const LocalHttpsRequest& request = onlyRequest();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path(), "/google/token");
    EXPECT_EQ(request.header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(keysOf(request.formBody()),
              QStringList({"grant_type", "code", "redirect_uri", "code_verifier", "client_id", "client_secret"}));
    EXPECT_EQ(formValue(request, QStringLiteral("code")), QStringLiteral("4/0Ab"));
    // The token request has to repeat the redirect address of the authorization, port included,
    // since an OAuth provider compares the two.
    EXPECT_EQ(formValue(request, QStringLiteral("redirect_uri")), browser.parameter(QStringLiteral("redirect_uri")));
    EXPECT_EQ(formValue(request, QStringLiteral("client_secret")), ScopedOAuthInstallation::googleSecret());
    // Ties the two legs together: hashing the verifier sent to the token endpoint must give the
    // challenge the browser carried earlier. A verifier made afresh for the second request would
    // fail here.
    EXPECT_EQ(pkceCodeChallenge(formValue(request, QStringLiteral("code_verifier"))),
              browser.parameter(QStringLiteral("code_challenge")));

    // The browser got one answer from the receiver, a 200 page, before the receiver closed.
    ASSERT_EQ(browser.returns.size(), 1);
    EXPECT_EQ(browser.returns.front().status, 200);
    EXPECT_TRUE(portIsFree(redirectPort()));

    // Without a hint, none is sent.
    runTask(GoogleDesktopOAuth::authorize(QString()));
    EXPECT_FALSE(QUrlQuery(install.browser.opened.back()).hasQueryItem(QStringLiteral("login_hint")));
}

TEST_F(FlowTest, GoogleSignInFailuresPassOnAfterTheReceiverClosed)
{
    // One row per way to fail. The row sets the token reply, the browser's return and whether the
    // browser opens, and names the exact error text expected.
    struct Case {
        const char* name;
        LocalHttpsReply tokenReply;
        std::optional<QByteArray> callbackQuery;  // none: the code and the state
        bool browserOpens;
        QString text;
    };
    // The error code is quoted only when the reply holds a usable one, as with invalid_grant. A
    // body that is not JSON, a numeric error and a redirect all fall back to oauth_error. The
    // oversize body is 65537 bytes, one more than 64 KiB, and chunked framing announces no total
    // length, so its size shows only as it is read.
    const Case cases[] = {
        {"refused grant", LocalHttpsReply::json(R"({"error":"invalid_grant","error_description":"Bad code"})", 400),
         std::nullopt, true, QStringLiteral("Bad state: Google desktop sign-in failed (token_exchange: invalid_grant).")},
        {"refusal that is no JSON", LocalHttpsReply::text("<html>oops</html>", 400), std::nullopt, true,
         QStringLiteral("Bad state: Google desktop sign-in failed (token_exchange: oauth_error).")},
        {"numeric error", LocalHttpsReply::json(R"({"error":5})", 401), std::nullopt, true,
         QStringLiteral("Bad state: Google desktop sign-in failed (token_exchange: oauth_error).")},
        {"redirect", LocalHttpsReply::redirect("https://elsewhere.example/"), std::nullopt, true,
         QStringLiteral("Bad state: Google desktop sign-in failed (token_exchange: oauth_error).")},
        {"token without expiry", LocalHttpsReply::json(R"({"access_token":"a"})"), std::nullopt, true,
         QStringLiteral("FormatException: Google did not issue a valid mail token")},
        {"oversize reply", LocalHttpsReply::unsized(65537, LocalHttpsReply::Framing::chunked), std::nullopt, true,
         QStringLiteral("FormatException: Google response too large")},
        {"consent denied", LocalHttpsReply::json(kToken), QByteArray("error=access_denied"), true,
         QStringLiteral("Bad state: Google desktop sign-in failed (authorization: access_denied).")},
        {"no browser", LocalHttpsReply::json(kToken), std::nullopt, false,
         QStringLiteral("Bad state: Google could not open the system browser.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A server and installation of its own for each row keeps the request count and the
        // recorded browser parameters from mixing with the previous row's.
        LocalHttpsServer provider;
        ScopedOAuthInstallation scoped(provider);
        provider.respondWith(c.tokenReply);
        scoped.browser.opens = c.browserOpens;
        scoped.browser.redirectFor = TestBrowser::returnsCode("4/0Ab");
        if (c.callbackQuery) {
            // Copied into the lambda by value, because the lambda outlives this block and runs
            // once the sign-in is under way.
            const QByteArray query = *c.callbackQuery;
            scoped.browser.redirectFor = [query](const QUrlQuery& authorization) -> std::optional<QByteArray> {
                // The state is echoed from the authorization request so that the receiver takes
                // the return as its own. The denied row thus sends error=access_denied&state=
                // followed by the value of this attempt.
                return query + "&state=" + authorization.queryItemValue(QStringLiteral("state")).toLatin1();
            };
        }
        scoped.apply();

        EXPECT_EQ(errorText(failureOf(GoogleDesktopOAuth::authorize(QString()))), c.text);
        // The condition groups as (callbackQuery || !browserOpens) ? 0 : 1. A denied consent or a
        // browser that did not open ends the flow before the token endpoint is asked; the other
        // rows reach it exactly once, so a redirect or refusal is not retried.
        EXPECT_EQ(provider.requests().size(), c.callbackQuery || !c.browserOpens ? 0 : 1);
        const quint16 port = quint16(QUrl(scoped.browser.parameter(QStringLiteral("redirect_uri"))).port());
        EXPECT_TRUE(portIsFree(port));
    }
}

TEST_F(FlowTest, GoogleRefreshAndItsConfiguredCheck)
{
    // This reply leaves out refresh_token, and the result then reports none instead of handing
    // back the one that was sent.
    server.respondWith(LocalHttpsReply::json(R"({"access_token":"at-2","expires_in":60})"));
    // The slashes and the space in the refresh token check that it is form-encoded and arrives
    // whole.
    const GoogleDesktopToken token = runTask(GoogleDesktopOAuth::refresh(QStringLiteral("1//r t")));
    EXPECT_EQ(token.refreshToken, std::nullopt);
    EXPECT_EQ(keysOf(onlyRequest().formBody()),
              QStringList({"grant_type", "refresh_token", "client_id", "client_secret"}));
    EXPECT_EQ(formValue(onlyRequest(), QStringLiteral("refresh_token")), QStringLiteral("1//r t"));

    server.respondWith(LocalHttpsReply::json(R"({"error":"invalid_grant"})", 400));
    // Google names the stage token_exchange for a refresh too, unlike Microsoft, which reports
    // token_refresh.
    EXPECT_EQ(errorText(failureOf(GoogleDesktopOAuth::refresh(QStringLiteral("r")))),
              QStringLiteral("Bad state: Google desktop sign-in failed (token_exchange: invalid_grant)."));

    // Not empty, yet still refused: configured() looks at the form of the id and not just at its
    // presence.
    install.settings.googleClientId = QStringLiteral("123-abc.example.com");
    install.apply();
    EXPECT_FALSE(GoogleDesktopOAuth::configured());
    // Refreshing and signing in word the missing configuration differently, so both texts are
    // pinned.
    EXPECT_EQ(errorText(failureOf(GoogleDesktopOAuth::refresh(QStringLiteral("r")))),
              QStringLiteral("Bad state: Google desktop sign-in is not configured."));
    EXPECT_EQ(errorText(failureOf(GoogleDesktopOAuth::authorize(QString()))),
              QStringLiteral("Bad state: Google desktop sign-in needs the registered Desktop OAuth client credentials "
                             "in this build."));
    EXPECT_TRUE(install.browser.opened.isEmpty());
    // The two requests are the refreshes made while configured. The unconfigured calls failed
    // before any request or browser launch.
    EXPECT_EQ(server.requests().size(), 2);
}

TEST_F(FlowTest, TokenRequestsKeepTheirTimeLimits)
{
    // The reply's head comes after 5 s against a limit of 300 ms, so the limit must end the wait
    // long before the server answers.
    install.limits.tokenRequest.head = 300ms;
    install.apply();
    LocalHttpsReply slow = LocalHttpsReply::json(kToken);
    slow.headDelay = 5s;
    server.respondWith(slow);
    EXPECT_EQ(describeError(failureOf(GoogleDesktopOAuth::refresh(QStringLiteral("r")))).typeName,
              QStringLiteral("TimeoutException"));

    // The browser's return has 180 seconds, counted from before it opens.
    install.browser.redirectFor = {};
    install.apply();
    QCoro::Task<GoogleDesktopToken> waiting = GoogleDesktopOAuth::authorize(QString());
    // Pumping until the page has opened makes sure the wait has begun, and its deadline with it,
    // before the clock is moved.
    ASSERT_TRUE(pumpUntil([&] { return !install.browser.opened.isEmpty(); }));
    install.time.advance(179s);
    // At 179 s the sign-in must still be waiting; the single second added next reaches 180 and
    // ends it. Checking both sides pins the limit exactly.
    EXPECT_FALSE(waiting.isReady());
    install.time.advance(1s);
    EXPECT_EQ(describeError(failureOf(std::move(waiting))).typeName, QStringLiteral("TimeoutException"));
    EXPECT_TRUE(portIsFree(redirectPort()));
}

// --- Microsoft

TEST_F(FlowTest, MicrosoftSignInAsksForTheMailScopesOnALocalhostRedirect)
{
    // The granted scopes come in another order, with extras and without offline_access. The
    // sign-in still succeeds, since the three mail-related scopes it needs are all there.
    server.respondWith(LocalHttpsReply::json(
        R"({"access_token":"eyJ0","expires_in":3599,"refresh_token":"M.R3","scope":"User.Read Mail.ReadWrite Mail.Send profile openid email"})"));

    const MicrosoftDesktopToken token = runTask(MicrosoftDesktopOAuth::authorize(QStringLiteral("  bob@outlook.com ")));
    EXPECT_EQ(token.accessToken, QStringLiteral("eyJ0"));

    const TestBrowser& browser = install.browser;
    EXPECT_EQ(install.browser.opened.front().path(), QStringLiteral("/common/oauth2/v2.0/authorize"));
    EXPECT_EQ(keysOf(QUrlQuery(browser.opened.front())),
              QStringList({"client_id", "redirect_uri", "response_type", "response_mode", "scope", "state",
                           "code_challenge", "code_challenge_method", "prompt", "login_hint"}));
    EXPECT_EQ(browser.parameter(QStringLiteral("redirect_uri")),
              QStringLiteral("http://localhost:%1/").arg(redirectPort()));
    EXPECT_EQ(browser.parameter(QStringLiteral("scope")),
              QStringLiteral("offline_access User.Read Mail.ReadWrite Mail.Send"));
    EXPECT_EQ(browser.parameter(QStringLiteral("prompt")), QStringLiteral("select_account"));
    EXPECT_EQ(browser.parameter(QStringLiteral("login_hint")), QStringLiteral("bob@outlook.com"));

    const LocalHttpsRequest& request = onlyRequest();
    // The form carries the scope a second time and has no client_secret, so PKCE is what binds
    // this exchange to its sign-in.
    EXPECT_EQ(keysOf(request.formBody()),
              QStringList({"grant_type", "code", "redirect_uri", "code_verifier", "scope", "client_id"}));
    EXPECT_EQ(formValue(request, QStringLiteral("redirect_uri")), browser.parameter(QStringLiteral("redirect_uri")));
    EXPECT_TRUE(portIsFree(redirectPort()));
}

TEST_F(FlowTest, MicrosoftRepliesMustGrantTheMailScopes)
{
    struct Case {
        const char* scope;  // the JSON value, or null for none
        QString text;        // empty: accepted
    };
    // Scope names match without regard to case and are split at any run of whitespace; the \t in
    // the raw string is a JSON escape that decodes to a tab. Leaving out Mail.Send alone is enough
    // for a refusal. A null or absent scope is accepted, while a number is a malformed reply.
    const Case cases[] = {
        {R"("openid profile email offline_access")",
         QStringLiteral("Microsoft desktop sign-in failed (token_exchange: invalid_scope)")},
        {R"("user.read  MAIL.READWRITE\tmail.send")", QString()},
        {R"("User.Read Mail.ReadWrite")", QStringLiteral("Microsoft desktop sign-in failed (token_exchange: invalid_scope)")},
        {"null", QString()},
        {nullptr, QString()},
        {"5", QStringLiteral("FormatException: Invalid Microsoft scope response")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scope ? c.scope : "(absent)");
        // The reply is built open-ended so that the scope can be left out altogether. The last row
        // becomes {"access_token":"a","expires_in":60,"scope":5}.
        QByteArray reply = R"({"access_token":"a","expires_in":60)";
        if (c.scope)
            reply += QByteArray(R"(,"scope":)") + c.scope;
        server.respondWith(LocalHttpsReply::json(reply + "}"));
        const std::exception_ptr error = failureOf(MicrosoftDesktopOAuth::authorize(QString()));
        // failureOf gives a null pointer when the sign-in succeeds, which maps to the empty text
        // of an accepted row; errorText is called only for a real error.
        EXPECT_EQ(error ? errorText(error) : QString(), c.text);
    }
}

TEST_F(FlowTest, MicrosoftRefreshRefusalsCarryStageAndReference)
{
    server.respondWith(LocalHttpsReply::json(
        R"({"error":"invalid_grant","error_description":"AADSTS70008: The provided authorization code or refresh token has expired. Trace ID: 1"})",
        400));
    // Caught by its own type, since the code, reference and stage are separate accessors that the
    // described text would not show one by one.
    try {
        runTask(MicrosoftDesktopOAuth::refresh(QStringLiteral("M.R3")));
        ADD_FAILURE() << "refreshed";
    } catch (const MicrosoftDesktopOAuthException& refusal) {
        EXPECT_EQ(refusal.code(), QStringLiteral("invalid_grant"));
        // The reference is the AADSTS code at the start of error_description, cut off before the
        // colon; the rest of the sentence is not part of it.
        EXPECT_EQ(refusal.reference(), QStringLiteral("AADSTS70008"));
        EXPECT_EQ(refusal.stage(), QStringLiteral("token_refresh"));
    }
    EXPECT_EQ(keysOf(onlyRequest().formBody()), QStringList({"grant_type", "refresh_token", "scope", "client_id"}));

    // A refresh is held to the same scopes as a sign-in: Mail.Send alone is refused, this time
    // under the stage token_refresh.
    server.respondWith(LocalHttpsReply::json(R"({"access_token":"a","expires_in":60,"scope":"Mail.Send"})"));
    EXPECT_EQ(errorText(failureOf(MicrosoftDesktopOAuth::refresh(QStringLiteral("M.R3")))),
              QStringLiteral("Microsoft desktop sign-in failed (token_refresh: invalid_scope)"));

    // With close framing the body ends when the connection does, so no length warns of the 70000
    // bytes in advance.
    server.respondWith(LocalHttpsReply::unsized(70000, LocalHttpsReply::Framing::close));
    EXPECT_EQ(errorText(failureOf(MicrosoftDesktopOAuth::refresh(QStringLiteral("M.R3")))),
              QStringLiteral("FormatException: Microsoft response too large"));

    install.settings.microsoftClientId = QStringLiteral("  ");
    install.apply();
    EXPECT_FALSE(MicrosoftDesktopOAuth::configured());
    // The unary plus turns each lambda into a plain function pointer. Without it the two would
    // have different types and could not share one initializer list.
    for (auto* failing : {+[] { return failureOf(MicrosoftDesktopOAuth::refresh(QStringLiteral("r"))); },
                          +[] { return failureOf(MicrosoftDesktopOAuth::authorize(QString())); }})
        EXPECT_EQ(errorText(failing()), QStringLiteral("Bad state: Microsoft desktop sign-in is not configured."));
}

// --- Yahoo

class YahooFlowTest : public FlowTest {
protected:
    // Replaces the fixed reply by a handler that reads tokenReply and onTokenRequest anew at every
    // request, so a test can change either at any time without installing it again. The base SetUp
    // comes first because it sets up the browser's return.
    void SetUp() override
    {
        FlowTest::SetUp();
        port = install.pickYahooPort();
        server.setHandler([this](const LocalHttpsRequest& request) {
            if (onTokenRequest)
                onTokenRequest();
            (void)request;
            return tokenReply;
        });
    }

    quint16 port = 0;
    LocalHttpsReply tokenReply = LocalHttpsReply::json(kToken);
    // Runs while the token request is being handled, before the reply goes out, which lets a test
    // act in the middle of the exchange. Left empty, it is skipped.
    std::function<void()> onTokenRequest;
};

TEST_F(YahooFlowTest, SignInUsesTheRegisteredRedirectAndANonce)
{
    const YahooDesktopOAuthResult token =
        runTask(YahooDesktopOAuth::authorize(QStringLiteral(" amy@yahoo.com "), YahooOAuthCancellation()));
    EXPECT_EQ(token.accessToken, QStringLiteral("at-1"));

    const TestBrowser& browser = install.browser;
    EXPECT_EQ(keysOf(QUrlQuery(browser.opened.front())),
              QStringList({"client_id", "redirect_uri", "response_type", "scope", "state", "code_challenge",
                           "code_challenge_method", "nonce", "login_hint"}));
    EXPECT_EQ(browser.parameter(QStringLiteral("redirect_uri")), QStringLiteral("http://localhost:49152/oauth2callback"));
    EXPECT_EQ(browser.parameter(QStringLiteral("scope")), QStringLiteral("openid email profile mail-r mail-w"));
    EXPECT_EQ(browser.parameter(QStringLiteral("login_hint")), QStringLiteral("amy@yahoo.com"));
    // 43 characters are what 32 bytes give in unpadded base64url. The next check makes sure the
    // nonce is a value of its own and not the state used twice.
    EXPECT_EQ(browser.parameter(QStringLiteral("nonce")).size(), 43);
    EXPECT_NE(browser.parameter(QStringLiteral("nonce")), browser.parameter(QStringLiteral("state")));
    EXPECT_EQ(keysOf(onlyRequest().formBody()),
              QStringList({"grant_type", "code", "redirect_uri", "code_verifier", "client_id"}));
    EXPECT_TRUE(portIsFree(port));
}

TEST_F(YahooFlowTest, CancellingEndsTheSignInAtEachPointAndFreesThePort)
{
    const QString cancelled = QStringLiteral("Yahoo desktop sign-in failed (cancelled)");

    // Before it starts: no browser, no port.
    YahooOAuthCancellation early;
    early.cancel();
    EXPECT_EQ(errorText(failureOf(YahooDesktopOAuth::authorize(QString(), early))), cancelled);
    EXPECT_TRUE(install.browser.opened.isEmpty());

    // While the browser opens: the launcher never answers.
    YahooOAuthCancellation opening;
    // A copy of the current runtime with only the launcher replaced, so the endpoints, clock and
    // limits stay those of the installation.
    OAuthRuntime stuck = OAuthRuntime::current();
    auto never = std::make_shared<CancellationSource>();
    // The lambda holds its own copy of the cancellation, so cancelling it reaches the sign-in only
    // because copies share one state. The source it then waits on is never cancelled, which means
    // the launcher cannot finish by itself and the sign-in has to stop without it.
    stuck.launchInSystemBrowser = [opening, never](QUrl) mutable -> QCoro::Task<bool> {
        opening.cancel();
        co_await never->token().whenCancelled();
        co_return true;
    };
    OAuthRuntime::setCurrent(stuck);
    EXPECT_EQ(errorText(failureOf(YahooDesktopOAuth::authorize(QString(), opening))), cancelled);
    EXPECT_TRUE(portIsFree(port));
    // Puts the installation's own launcher back in place of the stuck one.
    install.apply();

    // While waiting for the browser's return.
    install.browser.redirectFor = {};
    install.apply();
    YahooOAuthCancellation waiting;
    QCoro::Task<YahooDesktopOAuthResult> signIn = YahooDesktopOAuth::authorize(QString(), waiting);
    // The list is still empty at this point, because the first case opened nothing and the second
    // went to the replaced launcher. An entry therefore marks this sign-in.
    ASSERT_TRUE(pumpUntil([&] { return !install.browser.opened.isEmpty(); }));
    waiting.cancel();
    EXPECT_EQ(errorText(failureOf(std::move(signIn))), cancelled);
    EXPECT_TRUE(portIsFree(port));

    // After the exchange: the tokens received are dropped.
    install.browser.redirectFor = TestBrowser::returnsCode("y-code");
    install.apply();
    YahooOAuthCancellation late;
    // Cancels while the server handles the token request, so valid tokens are on their way back
    // when the sign-in is already cancelled.
    onTokenRequest = [late]() mutable { late.cancel(); };
    EXPECT_EQ(errorText(failureOf(YahooDesktopOAuth::authorize(QString(), late))), cancelled);
    // One request over all four cases: the first three ended before the exchange.
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_TRUE(portIsFree(port));
}

TEST_F(YahooFlowTest, TheLauncherAndTheReturnEachHave180Seconds)
{
    OAuthRuntime stuck = OAuthRuntime::current();
    auto never = std::make_shared<CancellationSource>();
    stuck.launchInSystemBrowser = [never](QUrl) -> QCoro::Task<bool> {
        co_await never->token().whenCancelled();
        co_return true;
    };
    OAuthRuntime::setCurrent(stuck);
    // No pumping is needed: a QCoro task starts running when called and goes on to its first real
    // wait, here the launcher that never answers. The clock can move at once.
    QCoro::Task<YahooDesktopOAuthResult> launching = YahooDesktopOAuth::authorize(QString(), std::nullopt);
    install.time.advance(180s);
    EXPECT_EQ(describeError(failureOf(std::move(launching))).typeName, QStringLiteral("TimeoutException"));

    install.browser.redirectFor = {};
    install.apply();
    QCoro::Task<YahooDesktopOAuthResult> returning = YahooDesktopOAuth::authorize(QString(), YahooOAuthCancellation());
    // This time the launcher answers, so the 180 seconds measured below belong to the wait for the
    // browser's return.
    ASSERT_TRUE(pumpUntil([&] { return !install.browser.opened.isEmpty(); }));
    install.time.advance(179s);
    EXPECT_FALSE(returning.isReady());
    install.time.advance(1s);
    EXPECT_EQ(describeError(failureOf(std::move(returning))).typeName, QStringLiteral("TimeoutException"));
    EXPECT_TRUE(portIsFree(port));
}

TEST_F(YahooFlowTest, RefusalsAndSetUpFailures)
{
    struct Case {
        const char* name;
        LocalHttpsReply reply;
        QString text;
    };
    // Yahoo errors name the code without a stage. As with Google, a refusal without a readable
    // code becomes oauth_error, and a reply past the size limit is a format error. The lifetime of
    // 0 makes the third token invalid.
    const Case cases[] = {
        {"refused", LocalHttpsReply::json(R"({"error":"invalid_grant"})", 400),
         QStringLiteral("Yahoo desktop sign-in failed (invalid_grant)")},
        {"refusal that is no JSON", LocalHttpsReply::text("no", 500),
         QStringLiteral("Yahoo desktop sign-in failed (oauth_error)")},
        {"invalid token", LocalHttpsReply::json(R"({"access_token":"a","expires_in":0})"),
         QStringLiteral("FormatException: Yahoo token response invalid")},
        {"oversize", LocalHttpsReply::unsized(65537, LocalHttpsReply::Framing::chunked),
         QStringLiteral("FormatException: Yahoo response too large")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tokenReply = c.reply;
        EXPECT_EQ(errorText(failureOf(YahooDesktopOAuth::authorize(QString(), std::nullopt))), c.text);
        // Checked in every round, since the next sign-in has to bind the same port again.
        EXPECT_TRUE(portIsFree(port));
    }

    {
        // Another program holds the port: the binding error.
        QTcpServer holder;
        ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, port));
        EXPECT_EQ(describeError(failureOf(YahooDesktopOAuth::authorize(QString(), std::nullopt))).typeName,
                  QStringLiteral("SocketException"));

        // Without a client id nothing is bound (the taken port would fail it).
        install.settings.yahooClientId.clear();
        install.apply();
        EXPECT_FALSE(YahooDesktopOAuth::configured());
        EXPECT_EQ(errorText(failureOf(YahooDesktopOAuth::authorize(QString(), std::nullopt))),
                  QStringLiteral("Bad state: Yahoo OAuth is not configured."));
    }

    // A client id of spaces is none: nothing is bound or opened.
    install.settings.yahooClientId = QStringLiteral("   ");
    install.apply();
    // Earlier sign-ins have already opened pages, so the check compares with this count and not
    // with zero.
    const qsizetype opened = install.browser.opened.size();
    EXPECT_FALSE(YahooDesktopOAuth::configured());
    EXPECT_EQ(errorText(failureOf(YahooDesktopOAuth::authorize(QString(), std::nullopt))),
              QStringLiteral("Bad state: Yahoo OAuth is not configured."));
    EXPECT_EQ(install.browser.opened.size(), opened);

    // A valid client id goes back in first; otherwise the missing id would be reported before the
    // redirect is looked at.
    install.settings.yahooClientId = ScopedOAuthInstallation::yahooClientId();
    // Each address departs from the accepted one in one respect: the host, the path, the scheme,
    // the port, a missing port, or an added query.
    for (const char* redirect : {"http://127.0.0.1:49152/oauth2callback", "http://localhost:49152/callback",
                                 "https://localhost:49152/oauth2callback", "http://localhost:49163/oauth2callback",
                                 "http://localhost/oauth2callback", "http://localhost:49152/oauth2callback?x=1"}) {
        SCOPED_TRACE(redirect);
        install.settings.yahooRedirectUri = QString::fromLatin1(redirect);
        install.apply();
        EXPECT_EQ(errorText(failureOf(YahooDesktopOAuth::authorize(QString(), std::nullopt))),
                  QStringLiteral("Bad state: Yahoo Windows callback must use the registered localhost redirect."));
    }
    // The four requests are those of the table above. The taken port, the missing client id and
    // the refused redirects all fail before the exchange.
    EXPECT_EQ(server.requests().size(), 4);
}
