// Provider sign-in as the add-account screen runs it, identity checks, and
// token hand-out with refresh on virtual time against local provider servers.

#include "data/accounts/oauth_mail_auth.h"

#include "core/errors.h"
#include "core/json.h"
#include "platform/file_secure_store.h"
#include "tests/accounts/oauth_test_support.h"
#include "tests/support/coro.h"
#include "tests/support/faulty_secure_store.h"

#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

using namespace std::chrono_literals;
using testutil::failureOf;

namespace {

// The full text of a failure, as the tests below compare it, including the prefix that names its
// kind, such as "Bad state: ".
QString errorText(std::exception_ptr error) { return describeError(error).text; }

// The provider's endpoints by path; other paths get 404.
class ProviderTest : public ::testing::Test {
protected:
    using Route = std::function<LocalHttpsReply(const LocalHttpsRequest&)>;

    // Routes are looked up when a request arrives, so a test may add or replace them at any time.
    // The path excludes the query, which is why the inbox probe with its $top and $select finds a
    // route without them.
    void SetUp() override
    {
        server.setHandler([this](const LocalHttpsRequest& request) {
            const auto route = routes.find(request.path());
            return route == routes.end() ? LocalHttpsReply::text("none", 404) : route->second(request);
        });
        // By default the browser completes each sign-in at once with this code. Tests that need a
        // sign-in to hang replace the function.
        install.browser.redirectFor = TestBrowser::returnsCode("the-code");
    }

    // Sets a standing reply for a path, replacing an earlier one. The reply is copied into the
    // route, so the caller's object may go away.
    void answer(const QByteArray& path, LocalHttpsReply reply)
    {
        routes[path] = [reply](const LocalHttpsRequest&) { return reply; };
    }

    // Counts over the whole test, not since the last step. Tests that call it repeatedly take the
    // count beforehand and compare the difference.
    int requestsTo(const QByteArray& path) const
    {
        int count = 0;
        for (const LocalHttpsRequest& request : server.requests())
            count += request.path() == path;
        return count;
    }

    LocalHttpsServer server;
    ScopedOAuthInstallation install{server};
    std::map<QByteArray, Route> routes;
};

// A provider's answer to a code or a refresh. With a null refresh the key is missing from the
// JSON, as when a provider keeps the old refresh token valid. The default lifetime of 3600 s is
// where the 3600s in the expected sessions comes from.
LocalHttpsReply tokenReply(const char* access, const char* refresh = nullptr, int expiresIn = 3600)
{
    Json reply = {{"access_token", access}, {"expires_in", expiresIn}};
    if (refresh)
        reply["refresh_token"] = refresh;
    return LocalHttpsReply::json(jsonBytes(reply));
}

LocalHttpsReply identity(const char* json) { return LocalHttpsReply::json(QByteArray(json)); }

}  // namespace

// --- identity

TEST_F(ProviderTest, GoogleIdentityMustBeAVerifiedAddress)
{
    struct Case {
        const char* name;
        LocalHttpsReply reply;
        QString result;  // the address, or the failure text
    };
    // The limit is 8192 bytes. 8193 are too many whether counted in chunks or declared up front,
    // while 8192 spaces pass the size check and fail only because they hold no identity. The text
    // "true" does not count as verified.
    const Case cases[] = {
        {"verified", identity(R"({"email":" Ann@Example.ORG ","email_verified":true,"sub":"1"})"),
         QStringLiteral("ann@example.org")},
        {"verified as text", identity(R"({"email":"ann@example.org","email_verified":"true"})"),
         QStringLiteral("Bad state: Google did not return a verified mailbox email.")},
        {"unverified", identity(R"({"email":"ann@example.org","email_verified":false})"),
         QStringLiteral("Bad state: Google did not return a verified mailbox email.")},
        {"no address", identity(R"({"email":"ann","email_verified":true})"),
         QStringLiteral("Bad state: Google did not return a verified mailbox email.")},
        {"not an object", identity(R"(["ann@example.org"])"),
         QStringLiteral("Bad state: Google did not return a verified mailbox email.")},
        {"not JSON", LocalHttpsReply::text("ann@example.org"),
         QStringLiteral("Bad state: Google did not return a verified mailbox email.")},
        {"refused", LocalHttpsReply::json(R"({"error":"invalid_token"})", 401),
         QStringLiteral("Bad state: Google could not confirm the signed-in identity.")},
        {"oversize", LocalHttpsReply::unsized(8193, LocalHttpsReply::Framing::chunked),
         QStringLiteral("FormatException: Google identity response was too large")},
        {"oversize by its declared length", LocalHttpsReply::text(QByteArray(8193, ' ')),
         QStringLiteral("FormatException: Google identity response was too large")},
        {"8 KiB exactly", LocalHttpsReply::text(QByteArray(8192, ' ')),
         QStringLiteral("Bad state: Google did not return a verified mailbox email.")},
        // A refusal's body is only discarded, whatever its size.
        {"refused at length", LocalHttpsReply::text(QByteArray(20000, 'x'), 401),
         QStringLiteral("Bad state: Google could not confirm the signed-in identity.")},
        {"refused without end", [] { auto r = LocalHttpsReply::unsized(64 << 20); r.status = 403; return r; }(),
         QStringLiteral("Bad state: Google could not confirm the signed-in identity.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answer("/google/v1/userinfo", c.reply);
        // failureOf gives the error but not the value, so a successful case is asked a second time
        // for its address. The route's reply is a standing one, which makes both calls alike.
        const std::exception_ptr error = failureOf(OAuthMailAuth::googleAccountEmail(QStringLiteral("ya29.t")));
        EXPECT_EQ(error ? errorText(error) : runTask(OAuthMailAuth::googleAccountEmail(QStringLiteral("ya29.t"))),
                  c.result);
    }
    // What is read of a refusal is capped: the endless one was cut short.
    for (const LocalHttpsDelivery& delivery : server.deliveries())
        EXPECT_LT(delivery.bodyBytesSent, 32 << 20);
    // The most recent request, made by the last case. Refused or not, each identity read carries
    // the token in its header.
    const LocalHttpsRequest& request = server.requests().back();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("authorization"), "Bearer ya29.t");
    EXPECT_EQ(request.header("accept"), "application/json");

    const int before = int(server.requests().size());
    EXPECT_EQ(errorText(failureOf(OAuthMailAuth::googleAccountEmail(QString()))),
              QStringLiteral("Bad state: Google access token missing."));
    // An empty token is turned down before a request is made, so the provider never sees an empty
    // bearer header.
    EXPECT_EQ(server.requests().size(), before);
}

// Two limits are tested one after the other: the pause allowed between pieces of a body that is
// wanted, and the total time given to a refusal's body that is only thrown away.
TEST_F(ProviderTest, IdentityReadsKeepTheirTimeLimits)
{
    install.limits.identity.betweenChunks = 300ms;
    // The edited limits are handed over by apply(), so every change made in this test is followed
    // by it.
    install.apply();
    answer("/google/v1/userinfo", LocalHttpsReply::stalling(500, 10));
    EXPECT_EQ(describeError(failureOf(OAuthMailAuth::googleAccountEmail(QStringLiteral("t")))).typeName,
              QStringLiteral("TimeoutException"));

    // A refusal's body only gets the short discard limit.
    install.limits.identity.betweenChunks = 10s;
    // The chunk limit was just raised to 10 s, so only this one can end the read quickly. A
    // refusal that stalls is reported as a timeout, not as a refused identity.
    install.limits.identity.otherStatusBody = 300ms;
    install.apply();
    LocalHttpsReply slowRefusal = LocalHttpsReply::stalling(500, 10);
    slowRefusal.status = 401;
    answer("/google/v1/userinfo", slowRefusal);
    EXPECT_EQ(describeError(failureOf(OAuthMailAuth::googleAccountEmail(QStringLiteral("t")))).typeName,
              QStringLiteral("TimeoutException"));
}

// Yahoo's checks run in the opposite order from Google's: body size first, then status. The
// 9000-byte refusal is therefore reported as too large, although its status is 403.
TEST_F(ProviderTest, YahooIdentityIsReadWholeBeforeItsStatus)
{
    struct Case {
        const char* name;
        LocalHttpsReply reply;
        QString result;
    };
    // A missing email_verified counts the same as false. An array gets a format failure here,
    // where Google's reader answers that no verified address was returned.
    const Case cases[] = {
        {"verified", identity(R"({"email":"Amy@Yahoo.com","email_verified":true})"), QStringLiteral("amy@yahoo.com")},
        {"unverified", identity(R"({"email":"amy@yahoo.com"})"),
         QStringLiteral("Bad state: Yahoo did not return a verified mailbox email.")},
        {"refused", LocalHttpsReply::json(R"({"error":"x"})", 403),
         QStringLiteral("Bad state: Provider could not confirm the signed-in identity.")},
        {"oversize refusal", [] { auto r = LocalHttpsReply::unsized(9000); r.status = 403; return r; }(),
         QStringLiteral("FormatException: Identity response too large")},
        {"not an object", identity("[1]"), QStringLiteral("FormatException: Invalid identity response")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answer("/openid/v1/userinfo", c.reply);
        const std::exception_ptr error = failureOf(OAuthMailAuth::yahooAccountEmail(QStringLiteral("y.t")));
        EXPECT_EQ(error ? errorText(error) : runTask(OAuthMailAuth::yahooAccountEmail(QStringLiteral("y.t"))),
                  c.result);
    }
    answer("/openid/v1/userinfo", LocalHttpsReply::text("{"));
    // Calls the reader beneath yahooAccountEmail directly, to show that broken JSON leaves it as a
    // FormatException.
    EXPECT_EQ(describeError(failureOf(OAuthMailAuth::_getOAuthIdentity(QStringLiteral("y.t")))).typeName,
              QStringLiteral("FormatException"));
}

// --- sign-in

TEST_F(ProviderTest, SignInNeedsASupportedConfiguredProvider)
{
    EXPECT_TRUE(OAuthMailAuth::supportsProvider(QStringLiteral("gmail")));
    EXPECT_FALSE(OAuthMailAuth::supportsProvider(QStringLiteral("icloud")));
    EXPECT_FALSE(OAuthProviderSetup::forProvider(QStringLiteral("icloud")).has_value());
    // The dereference relies on each of these ids having a setup; forProvider returns nothing for
    // others, as shown just above.
    for (const char* id : {"gmail", "outlook", "yahoo"})
        EXPECT_TRUE(OAuthProviderSetup::forProvider(QString::fromLatin1(id))->isConfigured()) << id;

    const QString refusal = QStringLiteral("Bad state: Secure sign-in needs a registered OAuth client on this "
                                           "platform. Contact the application administrator.");
    EXPECT_EQ(errorText(failureOf(OAuthMailAuth::signIn(QStringLiteral("icloud"), QString()))), refusal);
    // An empty client id leaves the provider known but unconfigured: forProvider still returns a
    // setup, and only isConfigured() changes.
    install.settings.yahooClientId.clear();
    install.apply();
    EXPECT_FALSE(OAuthProviderSetup::forProvider(QStringLiteral("yahoo"))->isConfigured());
    EXPECT_EQ(errorText(failureOf(OAuthMailAuth::signIn(QStringLiteral("yahoo"), QString()))), refusal);
    // Covers both refused sign-ins. Opening a page that could not lead to a session would leave
    // the user stranded there.
    EXPECT_TRUE(install.browser.opened.isEmpty());
}

// Walks the whole path with Google: browser, code exchange, identity read, then the comparison
// with the address the user typed. The session is only returned; saving it is left to the caller.
TEST_F(ProviderTest, GoogleSignInReturnsAnUnsavedSessionForTheHintedAccount)
{
    answer("/google/token", tokenReply("ya29.a", "1//r"));
    answer("/google/v1/userinfo", identity(R"({"email":"ann@example.org","email_verified":true})"));

    // The hint is compared after trimming and without case. An empty or blank one means no
    // preference, and whichever account signed in is accepted.
    for (const QString& hint : {QStringLiteral("  ANN@example.org "), QString(), QStringLiteral("   ")}) {
        SCOPED_TRACE(hint.toStdString());
        const OAuthSession session = runTask(OAuthMailAuth::signIn(QStringLiteral("gmail"), hint));
        EXPECT_EQ(session.providerId, QStringLiteral("gmail"));
        EXPECT_EQ(session.accessToken, QStringLiteral("ya29.a"));
        EXPECT_EQ(session.refreshToken, QStringLiteral("1//r"));
        // Exact equality works because time is virtual and does not move during the sign-in: the
        // expiry is now plus the 3600 s of the reply.
        EXPECT_EQ(session.expiresAt, DateTime(install.time.now() + 3600s, true));
        EXPECT_EQ(session.accountEmail, QStringLiteral("ann@example.org"));
        EXPECT_EQ(session.tokenResource, OAuthSession::legacyResource());
    }
    // The provider completes this sign-in without complaint. The mismatch is found afterwards, and
    // the new tokens are not returned.
    EXPECT_EQ(errorText(failureOf(OAuthMailAuth::signIn(QStringLiteral("gmail"), QStringLiteral("bob@example.org")))),
              QStringLiteral("Bad state: Choose the Google account matching the email entered."));
}

// Outlook takes two requests after the token exchange: the profile for the address and the inbox
// to show that the mailbox can be read.
TEST_F(ProviderTest, MicrosoftSignInTakesTheGraphProfilesAddressAfterTheInboxProbe)
{
    answer("/common/oauth2/v2.0/token", tokenReply("eyJ.graph", "M.R"));
    answer("/v1.0/me", identity(R"({"id":"1","mail":null,"userPrincipalName":"Bob@Contoso.com"})"));
    answer("/v1.0/me/mailFolders/inbox/messages", identity(R"({"value":[]})"));

    // The hint matches neither address of the profile, yet the sign-in succeeds with the profile's
    // own. This differs from Google and Yahoo, where a mismatch ends it.
    const OAuthSession session = runTask(OAuthMailAuth::signIn(QStringLiteral("outlook"), QStringLiteral("other@x.org")));
    EXPECT_EQ(session.providerId, QStringLiteral("outlook"));
    EXPECT_EQ(session.accountEmail, QStringLiteral("bob@contoso.com"));
    // The resource is kept with the session because a Graph token is no use to IMAP. tokenFor
    // later compares it with the one requested.
    EXPECT_EQ(session.tokenResource, OAuthSession::graphResource());
    const LocalHttpsRequest& probe = server.requests().back();
    // The last request of the sign-in. It asks for a single message and only its id, enough to
    // prove access without fetching mail. The empty list in the reply passes, so an empty inbox is
    // no failure.
    EXPECT_EQ(probe.target, "/v1.0/me/mailFolders/inbox/messages?$top=1&$select=id");
    EXPECT_EQ(probe.header("authorization"), "Bearer eyJ.graph");
}

// Checks Yahoo's sign-in with a matching and a differing hint, then with a cancellation that
// arrives as late as possible.
TEST_F(ProviderTest, YahooSignInChecksTheCancellationAfterEachStep)
{
    install.pickYahooPort();
    answer("/oauth2/get_token", tokenReply("y.a", "y.r"));
    answer("/openid/v1/userinfo", identity(R"({"email":"amy@yahoo.com","email_verified":true})"));

    const OAuthSession session =
        runTask(OAuthMailAuth::signIn(QStringLiteral("yahoo"), QStringLiteral("Amy@yahoo.com"), YahooOAuthCancellation()));
    EXPECT_EQ(session.accountEmail, QStringLiteral("amy@yahoo.com"));
    EXPECT_EQ(session.tokenResource, OAuthSession::legacyResource());
    EXPECT_EQ(errorText(failureOf(OAuthMailAuth::signIn(QStringLiteral("yahoo"), QStringLiteral("zed@yahoo.com")))),
              QStringLiteral("Bad state: Choose the Yahoo account matching the email entered."));

    // Cancelled while the identity is read, which then succeeds.
    YahooOAuthCancellation cancellation;
    // The lambda holds a copy, and cancelling the copy cancels the sign-in too, so copies of a
    // cancellation share one state. The lambda is mutable because cancel() changes the captured
    // object.
    routes["/openid/v1/userinfo"] = [cancellation](const LocalHttpsRequest&) mutable {
        cancellation.cancel();
        return identity(R"({"email":"amy@yahoo.com","email_verified":true})");
    };
    // The identity reply was valid and the hint empty, so nothing except a check after that step
    // can produce this failure. Without one, a session would be returned to a user who had already
    // given up.
    EXPECT_EQ(errorText(failureOf(OAuthMailAuth::signIn(QStringLiteral("yahoo"), QString(), cancellation))),
              QStringLiteral("Yahoo desktop sign-in failed (cancelled)"));
}

// Cancels at three moments for each provider: while the browser is open, while the identity is
// being read, and before the start. All three must end with the same text.
TEST_F(ProviderTest, GoogleAndMicrosoftSignInsEndWhenCancelled)
{
    struct Case {
        const char* provider;
        const char* tokenPath;
        const char* identityPath;  // cancelled while this answers
        const char* identityReply;
    };
    const Case cases[] = {
        {"gmail", "/google/token", "/google/v1/userinfo", R"({"email":"ann@example.org","email_verified":true})"},
        {"outlook", "/common/oauth2/v2.0/token", "/v1.0/me", R"({"id":"1","mail":"bob@contoso.com"})"},
    };
    const QString cancelled = QStringLiteral("Bad state: Sign-in was cancelled.");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.provider);
        const QString provider = QString::fromLatin1(c.provider);
        // Taken before the first step, so that the waiting sign-in can be shown to have exchanged
        // nothing.
        const int exchanged = requestsTo(c.tokenPath);
        answer(c.tokenPath, tokenReply("at", "rt"));
        // Lets Outlook's inbox probe succeed. If the cancellation were missed, the sign-in would
        // complete and the test would notice. Gmail makes no use of this route.
        answer("/v1.0/me/mailFolders/inbox/messages", identity(R"({"value":[]})"));

        // Waiting for the browser: the receiver closes at once and nothing is exchanged.
        install.browser.opened.clear();
        // With no redirect function the browser opens the page but never comes back, which leaves
        // the sign-in waiting at its local receiver.
        install.browser.redirectFor = {};
        install.apply();
        YahooOAuthCancellation waiting;
        QCoro::Task<OAuthSession> signIn = OAuthMailAuth::signIn(provider, QString(), waiting);
        // The event loop has to run until the page is opened. Only then is there a redirect_uri to
        // read the receiver's port from, and only then does the cancellation hit the waiting
        // stage.
        ASSERT_TRUE(pumpUntil([&] { return !install.browser.opened.isEmpty(); }));
        const quint16 port = quint16(QUrl(install.browser.parameter(QStringLiteral("redirect_uri"))).port());
        waiting.cancel();
        EXPECT_EQ(errorText(failureOf(std::move(signIn))), cancelled);
        // Listening on the same port succeeds only if the receiver has let go of it. A receiver
        // left open could still accept a late redirect and would hold the port for the next
        // attempt.
        QTcpServer probe;
        EXPECT_TRUE(probe.listen(QHostAddress::LocalHost, port));
        EXPECT_EQ(requestsTo(c.tokenPath), exchanged);

        // Given up while the identity is read: the session is dropped.
        install.browser.opened.clear();
        install.browser.redirectFor = TestBrowser::returnsCode("the-code");
        install.apply();
        YahooOAuthCancellation late;
        // Replaces the identity route by one that cancels first and then sends a valid reply. Any
        // failure is thus due to the cancellation, and the tokens already received must be
        // dropped.
        routes[c.identityPath] = [late, reply = QByteArray(c.identityReply)](const LocalHttpsRequest&) mutable {
            late.cancel();
            return LocalHttpsReply::json(reply);
        };
        EXPECT_EQ(errorText(failureOf(OAuthMailAuth::signIn(provider, QString(), late))), cancelled);

        // A token cancelled before the start opens no browser.
        install.browser.opened.clear();
        YahooOAuthCancellation early;
        early.cancel();
        EXPECT_EQ(errorText(failureOf(OAuthMailAuth::signIn(provider, QString(), early))), cancelled);
        // The browser would still answer with a code at this point, so an attempt to open it would
        // show up in this list.
        EXPECT_TRUE(install.browser.opened.isEmpty());
    }
}

// --- token hand-out

namespace {

// Fixture for handing out stored tokens. Setup and checks use the real store directly, while the
// code under test goes through the faulty wrapper around it, so an injected failure strikes only
// the operations being tested.
class TokenForTest : public ProviderTest {
protected:
    static constexpr const char* kId = "ann@example.org";

    void store(OAuthSession session, const QString& id = QString::fromLatin1(kId))
    {
        runTask(OAuthMailAuth::save(real, id, std::move(session)));
    }
    // The raw stored text, or nothing if the entry is gone. Comparing it before and after shows
    // that a session was left untouched, which comparing parsed fields could miss.
    std::optional<QString> storedText(const QString& id = QString::fromLatin1(kId))
    {
        return runTask(real->read(OAuthMailAuth::storageKey(id)));
    }
    // Dereferences without a check, so it may only be used where a session is known to be stored.
    OAuthSession storedSession() { return *runTask(OAuthMailAuth::load(real, QString::fromLatin1(kId))); }

    // A session whose remaining time is counted from the virtual clock. Without a value for left
    // it has no expiry at all, which tokenFor treats as due for refresh.
    OAuthSession session(const char* provider, std::optional<std::chrono::seconds> left,
                         const QString& resource = OAuthSession::legacyResource())
    {
        OAuthSession s;
        s.providerId = QString::fromLatin1(provider);
        s.accessToken = QStringLiteral("old-access");
        s.refreshToken = QStringLiteral("old-refresh");
        if (left)
            s.expiresAt = DateTime(install.time.now() + *left, true);
        s.accountEmail = QString::fromLatin1(kId);
        s.tokenResource = resource;
        return s;
    }

    QCoro::Task<QString> tokenFor(const QString& resource = OAuthSession::legacyResource())
    {
        // The address is deliberately spelled with spaces and a capital, while the session is
        // stored under the plain kId. Every test using this helper therefore also relies on both
        // leading to the same entry.
        return OAuthMailAuth::tokenFor(faulty, QStringLiteral(" Ann@Example.org "), resource);
    }

    QTemporaryDir dir;
    SecureStorePtr real = std::make_shared<FileSecureStore>(dir.filePath(QStringLiteral("store")),
                                                            dir.filePath(QStringLiteral("store.key")));
    std::shared_ptr<FaultySecureStore> faulty = std::make_shared<FaultySecureStore>(real);
};

}  // namespace

// Walks around the limit of 120 s: with 121 s left the stored token is returned without a request,
// with 119 s it is refreshed. An unknown expiry cannot be trusted to lie ahead and is refreshed
// too.
TEST_F(TokenForTest, RefreshesWithLessThanTwoMinutesLeft)
{
    answer("/google/token", tokenReply("new-access"));
    struct Case {
        std::optional<std::chrono::seconds> left;
        bool refreshes;
    };
    for (const Case& c : {Case{121s, false}, Case{119s, true}, Case{std::nullopt, true}}) {
        // -1 stands for the case without an expiry in the trace output.
        SCOPED_TRACE(c.left ? c.left->count() : -1);
        store(session("gmail", c.left));
        const QString before = *storedText();
        const int requests = requestsTo("/google/token");

        const QString token = runTask(tokenFor());

        EXPECT_EQ(requestsTo("/google/token"), requests + (c.refreshes ? 1 : 0));
        if (!c.refreshes) {
            EXPECT_EQ(token, QStringLiteral("old-access"));
            // Handing out a token that is still good must not rewrite the entry.
            EXPECT_EQ(storedText(), before);
            continue;
        }
        EXPECT_EQ(token, QStringLiteral("new-access"));
        // The form that was sent holds the stored refresh token, so the refresh used the session
        // and not some earlier grant.
        EXPECT_EQ(server.requests().back().formBody().queryItemValue(QStringLiteral("refresh_token")),
                  QStringLiteral("old-refresh"));
        // The reply had no refresh token: the old one stays, and so do the
        // address and the resource.
        OAuthSession expected = session("gmail", 3600s);
        // Apart from the access token, everything equals a fresh session with an hour left. The
        // virtual clock stood still, so even the new expiry can be compared exactly.
        expected.accessToken = QStringLiteral("new-access");
        EXPECT_EQ(storedSession(), expected);
    }
    // The running call is forgotten once it is done; otherwise later callers would be handed its
    // old result.
    EXPECT_FALSE(OAuthMailAuth::isTokenCallRunning(QString::fromLatin1(kId)));
}

// Several connections may want a token at the same moment. They must share one refresh, because a
// provider that replaces the refresh token each time could reject the second request.
TEST_F(TokenForTest, CallersMeanwhileShareOneRefreshAndItsFailure)
{
    store(session("outlook", 10s, OAuthSession::graphResource()));
    answer("/common/oauth2/v2.0/token", tokenReply("graph-2", "refresh-2"));

    // The second asks for another resource; it still shares the running call.
    QCoro::Task<QString> first = tokenFor(OAuthSession::graphResource());
    // Started before the event loop has run, so the first call is still waiting for the provider.
    // Asked alone, this request for an Outlook token with the legacy resource would be refused;
    // here it joins the running call and receives that call's result.
    QCoro::Task<QString> second = tokenFor(OAuthSession::legacyResource());
    // The spelling differs from the one passed to tokenFor, so running calls are found by the
    // normalised address too.
    EXPECT_TRUE(OAuthMailAuth::isTokenCallRunning(QStringLiteral("ANN@example.org")));
    EXPECT_EQ(runTask(std::move(first)), QStringLiteral("graph-2"));
    EXPECT_EQ(runTask(std::move(second)), QStringLiteral("graph-2"));
    EXPECT_EQ(requestsTo("/common/oauth2/v2.0/token"), 1);
    // The provider sent a new refresh token this time, and it replaces the stored one. Keeping the
    // old one could make the next refresh fail.
    EXPECT_EQ(storedSession().refreshToken, QStringLiteral("refresh-2"));

    store(session("outlook", 10s, OAuthSession::graphResource()));
    answer("/common/oauth2/v2.0/token", LocalHttpsReply::json(R"({"error":"invalid_grant"})", 400));
    const QString before = *storedText();
    QCoro::Task<QString> a = tokenFor(OAuthSession::graphResource());
    QCoro::Task<QString> b = tokenFor(OAuthSession::graphResource());
    const QString refusal = QStringLiteral("Microsoft desktop sign-in failed (token_refresh: invalid_grant)");
    EXPECT_EQ(errorText(failureOf(std::move(a))), refusal);
    EXPECT_EQ(errorText(failureOf(std::move(b))), refusal);
    // Two in total: one from the successful round above and one shared by both failing callers.
    // The second caller does not try again by itself.
    EXPECT_EQ(requestsTo("/common/oauth2/v2.0/token"), 2);
    // A refused refresh leaves the entry as it was, so the stored session is not lost through it.
    EXPECT_EQ(storedText(), before);
    // The call is cleared after a failure as well, so the next caller starts a new refresh.
    EXPECT_FALSE(OAuthMailAuth::isTokenCallRunning(QString::fromLatin1(kId)));
}

// The stored entry may be replaced or removed between reading the session and saving the refreshed
// one. In that case the refresh must be given up, as saving it would undo a new sign-in or bring
// back a removed account.
TEST_F(TokenForTest, ASessionChangedDuringTheRefreshIsNotOverwritten)
{
    const QString key = OAuthMailAuth::storageKey(QString::fromLatin1(kId));
    OAuthSession other = session("gmail", 3600s);
    other.accessToken = QStringLiteral("written-by-another-copy");
    const QString otherText = jsonText(other.toJson());

    for (const bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "removed" : "replaced");
        store(session("gmail", 60s));
        // Another running copy of the program writes while the provider answers.
        routes["/google/token"] = [this, key, otherText, removed](const LocalHttpsRequest&) {
            // Runs inside the provider's handler, hence after the session was read and before the
            // reply could be saved. That is exactly the interval the check has to cover.
            spawn(removed ? real->remove(key) : real->write(key, otherText));
            return tokenReply("lost-access", "lost-refresh");
        };
        EXPECT_EQ(errorText(failureOf(tokenFor())),
                  QStringLiteral("Bad state: The mailbox session changed during refresh. Sign in again if this account "
                                 "is still connected."));
        // Neither of the tokens from the reply may be stored: the replacement stays word for word,
        // and a removed entry stays removed.
        EXPECT_EQ(storedText(), removed ? std::nullopt : std::optional<QString>(otherText));
    }
}

// Goes through the reasons for which a refresh is not even tried. Each has its own text, leaves
// the stored entry unchanged and sends nothing to the provider.
TEST_F(TokenForTest, EachRefusalBeforeTheRefreshLeavesTheSessionAsItWas)
{
    struct Case {
        const char* name;
        std::function<void(OAuthSession&)> shape;  // of a session stored 60 s before expiry
        QString resource;
        QString text;
    };
    // The resource says what a token may be used for. The first two cases differ only in this
    // argument: asking for an Outlook token for legacy use is refused as such, asking for Graph is
    // refused because the stored token is a legacy one.
    const QString legacy = OAuthSession::legacyResource();
    const QString graph = OAuthSession::graphResource();
    const Case cases[] = {
        {"Microsoft for IMAP", [](OAuthSession& s) { s.providerId = QStringLiteral("outlook"); }, legacy,
         QStringLiteral("Bad state: Microsoft needs a fresh sign-in to grant secure Graph mailbox access.")},
        {"Microsoft legacy token for Graph", [](OAuthSession& s) { s.providerId = QStringLiteral("outlook"); }, graph,
         QStringLiteral("Bad state: This mailbox token belongs to a different mail transport. Sign in again before "
                        "connecting it.")},
        {"unknown provider", [](OAuthSession& s) { s.providerId = QStringLiteral("icloud"); }, legacy,
         QStringLiteral("Bad state: Provider sign-in expired. Open account settings and sign in again with your "
                        "provider.")},
        {"no Google refresh token", [](OAuthSession& s) { s.refreshToken.reset(); }, legacy,
         QStringLiteral("Bad state: Sign in with Google again to refresh this desktop session.")},
        {"empty Microsoft refresh token",
         [](OAuthSession& s) {
             s.providerId = QStringLiteral("outlook");
             s.tokenResource = OAuthSession::graphResource();
             s.refreshToken = QString();
         },
         graph, QStringLiteral("Bad state: Sign in with Microsoft again to refresh this desktop session.")},
        {"no Yahoo refresh token",
         [](OAuthSession& s) {
             s.providerId = QStringLiteral("yahoo");
             s.refreshToken.reset();
         },
         legacy, QStringLiteral("Bad state: Sign in with Yahoo again to refresh this session.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 60 s left is below the two-minute limit, so a plain session would be refreshed here; the
        // change made by shape is what prevents it.
        OAuthSession s = session("gmail", 60s);
        c.shape(s);
        store(s);
        const QString before = *storedText();
        EXPECT_EQ(errorText(failureOf(tokenFor(c.resource))), c.text);
        EXPECT_EQ(storedText(), before);
    }
    // Counted after all the cases, so none of them reached the provider.
    EXPECT_EQ(server.requests().size(), 0);

    // Google without its registered client cannot refresh.
    store(session("gmail", 60s));
    install.settings.googleClientId = QStringLiteral("not-registered");
    install.apply();
    // The session is complete and has a refresh token; only the client id is unusable. The text is
    // the one an unknown provider gets.
    EXPECT_EQ(errorText(failureOf(tokenFor())),
              QStringLiteral("Bad state: Provider sign-in expired. Open account settings and sign in again with your "
                             "provider."));

    runTask(OAuthMailAuth::forget(real, QString::fromLatin1(kId)));
    // With no stored entry there is nothing to refresh, and the user is asked to sign in.
    EXPECT_EQ(errorText(failureOf(tokenFor())),
              QStringLiteral("Bad state: This mailbox needs a fresh provider sign-in to continue."));

    runTask(real->write(OAuthMailAuth::storageKey(QString::fromLatin1(kId)), QStringLiteral(R"({"providerId":1})")));
    // An entry that parses as JSON but holds a wrong type is reported as an error of its own, not
    // treated as a missing session.
    EXPECT_EQ(describeError(failureOf(tokenFor())).typeName, QStringLiteral("TypeError"));
}

// The provider has issued new tokens but they cannot be saved. The caller gets the storage failure
// instead of a token that no later call would find.
TEST_F(TokenForTest, AFailedWriteAfterTheRefreshKeepsTheOldSession)
{
    store(session("gmail", 60s));
    const QString before = *storedText();
    answer("/google/token", tokenReply("new-access", "new-refresh"));
    // Makes the first write through the wrapper fail. The store() above went to the real store and
    // does not count, so this is the write after the refresh.
    faulty->failOn(FaultySecureStore::Operation::write, 1);
    EXPECT_EQ(errorText(failureOf(tokenFor())), QStringLiteral("Bad state: Injected secure store failure"));
    EXPECT_EQ(storedText(), before);
    // The refresh is not repeated because of the failed write.
    EXPECT_EQ(requestsTo("/google/token"), 1);
}

// The wall clock set a day ahead at a refresh and then right again, or an
// hour back after it: the token is refreshed when its real hour runs out, by
// the steady clock, not a day (or an hour) late by the stored expiry.
TEST_F(TokenForTest, ATokenLastsItsLifetimeWhateverTheWallClockDoes)
{
    int issued = 0;
    routes["/google/token"] = [&issued](const LocalHttpsRequest&) {
        // Numbered tokens show which refresh a result came from. The counter runs on through all
        // the cases.
        return tokenReply(QByteArray("access-" + QByteArray::number(++issued)).constData());
    };
    struct Case {
        const char* what;
        std::chrono::seconds atRefresh;     // the wall clock's step before the refresh
        std::chrono::seconds afterRefresh;  // and after it
    };
    // In the first case the stored expiry would still show 24 h 2 min left after 58 minutes, in
    // the second 1 h 2 min. In the third, wall clock and expiry agree, so the result must be the
    // same whichever clock is used.
    for (const Case& c : {Case{"a day ahead, then set right", 24h, -24h}, Case{"an hour back", 0s, -1h},
                          Case{"a day ahead and left so", 24h, 0s}}) {
        SCOPED_TRACE(c.what);
        store(session("gmail", 60s));
        // A step of a day puts the stored expiry in the past, and a step of zero leaves 60 s.
        // Either way the next call refreshes.
        install.time.stepWallClock(c.atRefresh);
        const QString first = runTask(tokenFor());
        EXPECT_EQ(first, QStringLiteral("access-%1").arg(issued));
        install.time.stepWallClock(c.afterRefresh);

        // 58 minutes on, two are left: the same token.
        install.time.advance(58min);
        // Exactly 120 s left still counts as enough; the refresh starts below that.
        EXPECT_EQ(runTask(tokenFor()), first);
        // 119 seconds left: refreshed.
        install.time.advance(1s);
        const QString second = runTask(tokenFor());
        EXPECT_NE(second, first);
        EXPECT_EQ(second, QStringLiteral("access-%1").arg(issued));
        // Undoes both steps so the next case starts with the clocks in line again: 0 in the first
        // case, an hour forward in the second and a day back in the third.
        install.time.stepWallClock(-c.atRefresh - c.afterRefresh);
    }
}

// A token a server refused is refreshed once, however long its stored expiry
// says it has, and every caller meanwhile shares that one refresh.
TEST_F(TokenForTest, ARefusedTokenIsRenewedOnceForEveryCaller)
{
    int issued = 0;
    routes["/google/token"] = [&issued](const LocalHttpsRequest&) {
        return tokenReply(QByteArray("access-" + QByteArray::number(++issued)).constData(), "refresh-2");
    };
    // Names the token that was refused along with the account. The address again differs from kId
    // in case and spacing.
    const auto renew = [this](const char* refused) {
        return OAuthMailAuth::renewRefusedToken(faulty, QStringLiteral("ANN@example.org "),
                                                OAuthSession::legacyResource(), QString::fromLatin1(refused));
    };
    // Stored a day ahead of the real time: the expiry would hold it for a day.
    store(session("gmail", 25h));
    // Shows that the ordinary way would keep handing out the refused token, with 25 hours left by
    // its expiry.
    EXPECT_EQ(runTask(tokenFor()), QStringLiteral("old-access"));

    QCoro::Task<QString> imap = renew("old-access");
    QCoro::Task<QString> smtp = renew("old-access");
    // Alone, this call would return "old-access" at once, as just seen. While a renewal runs it
    // waits for that one instead, so it does not hand out a token known to be dead.
    QCoro::Task<QString> other = tokenFor();
    EXPECT_TRUE(OAuthMailAuth::isTokenCallRunning(QString::fromLatin1(kId)));
    EXPECT_EQ(runTask(std::move(imap)), QStringLiteral("access-1"));
    EXPECT_EQ(runTask(std::move(smtp)), QStringLiteral("access-1"));
    EXPECT_EQ(runTask(std::move(other)), QStringLiteral("access-1"));
    // Two renewals and one ordinary call led to a single request.
    EXPECT_EQ(requestsTo("/google/token"), 1);
    OAuthSession expected = session("gmail", 3600s);
    expected.accessToken = QStringLiteral("access-1");
    expected.refreshToken = QStringLiteral("refresh-2");
    EXPECT_EQ(storedSession(), expected);

    // Refused after someone else already renewed it: the stored token, no request.
    EXPECT_EQ(runTask(renew("old-access")), QStringLiteral("access-1"));
    EXPECT_EQ(requestsTo("/google/token"), 1);

    // A renewal the provider refuses reaches the caller and keeps the session.
    const QString before = *storedText();
    answer("/google/token", LocalHttpsReply::json(R"({"error":"invalid_grant"})", 400));
    // "access-1" is the stored token, so this refusal does lead to a request, and the provider's
    // error passes through to the caller.
    EXPECT_EQ(errorText(failureOf(renew("access-1"))),
              QStringLiteral("Bad state: Google desktop sign-in failed (token_exchange: invalid_grant)."));
    EXPECT_EQ(storedText(), before);

    // The same refusals as tokenFor's before any refresh.
    store(session("outlook", 25h));
    // The stored token matches the refused one and has 25 hours left, yet no refresh is tried: an
    // Outlook session for the legacy resource is turned down first.
    EXPECT_EQ(errorText(failureOf(renew("old-access"))),
              QStringLiteral("Bad state: Microsoft needs a fresh sign-in to grant secure Graph mailbox access."));
    // Neither the failed renewal nor the early refusal leaves a call marked as running.
    EXPECT_FALSE(OAuthMailAuth::isTokenCallRunning(QString::fromLatin1(kId)));
}
