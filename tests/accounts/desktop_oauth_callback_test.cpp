// The loopback receivers of the three sign-ins, driven over raw sockets the
// way a browser (or another local program) would reach them.

#include "data/accounts/desktop_oauth_callback.h"
#include "data/accounts/google_desktop_oauth_exception.h"
#include "data/accounts/microsoft_desktop_oauth.h"
#include "data/accounts/yahoo_desktop_oauth.h"

#include "core/errors.h"
#include "core/virtual_time.h"
#include "tests/accounts/oauth_test_support.h"
#include "tests/support/coro.h"

#include <QTcpServer>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testutil::failureOf;

namespace {

// The body that the Google and Microsoft receivers send with a refusal. The Yahoo receiver leaves
// the body empty instead.
const QByteArray kRefused = "This sign-in callback was not accepted. Return to Quillet Pro.";

class CallbackTest : public ::testing::Test {
protected:
    // The clock and the timers share one virtual time, so the 180-second wait can run out without
    // real waiting.
    OAuthRuntime runtime()
    {
        OAuthRuntime r;
        r.clock = &time;
        r.timers = &time;
        return r;
    }

    // The parameter is the Google receiver's type, but the Microsoft and Yahoo receivers are
    // passed through it too. No address is given, so a test that needs IPv6 calls rawHttp itself.
    static RawHttpReply send(const DesktopOAuthCallback& receiver, const QByteArray& request)
    {
        return runTask(rawHttp(receiver.port(), request));
    }

    VirtualTime time{DateTime::utc(2024, 6, 1, 12).instant};
};

QString errorText(std::exception_ptr error) { return describeError(error).text; }

}  // namespace

TEST_F(CallbackTest, GoogleReceiverAcceptsOnlyTheFirstValidCallback)
{
    const auto receiver = DesktopOAuthCallback::bind(runtime());
    const QByteArray port = QByteArray::number(receiver->port());
    // The Host header has to match this text, port included; localhost is refused even though it
    // names the same machine.
    const QByteArray host = "127.0.0.1:" + port;
    const QByteArray state = receiver->state().toLatin1();
    EXPECT_EQ(receiver->redirect(), QStringLiteral("http://127.0.0.1:") + QString::fromLatin1(port));
    EXPECT_FALSE(receiver->listensOnIpv6());

    QByteArray offByOne = state;
    // Replaces one character and keeps the length. An A becomes B and anything else becomes A, so
    // the result differs from the real state whatever was drawn.
    offByOne[5] = offByOne[5] == 'A' ? 'B' : 'A';
    struct Case {
        const char* name;
        QByteArray request;
    };
    // Most rows change one point of a callback that would otherwise be accepted. For the long
    // target, "/?code=c&state=" has 15 characters and "&pad=" has 5, hence the 20: with the state
    // and the padding the target comes to exactly 8192.
    const Case refused[] = {
        {"a POST", "POST /?code=c&state=" + state + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 0\r\n\r\n"},
        {"the Host named localhost", httpGet("/?code=c&state=" + state, "localhost:" + port)},
        {"no Host", httpGet("/?code=c&state=" + state, {})},
        {"two Host headers",
         "GET /?code=c&state=" + state + " HTTP/1.1\r\nHost: " + host + "\r\nHost: " + host + "\r\n\r\n"},
        {"another path", httpGet("/callback?code=c&state=" + state, host)},
        {"a target of 8192 characters",
         httpGet("/?code=c&state=" + state + "&pad=" + QByteArray(8192 - 20 - state.size(), 'x'), host)},
        {"a state one character off", httpGet("/?code=c&state=" + offByOne, host)},
        {"the state twice", httpGet("/?code=c&state=" + state + "&state=" + state, host)},
        {"no state", httpGet("/?code=c", host)},
        {"not HTTP", "hello\r\n\r\n"},
        {"a head over the limit", "GET /?x=" + QByteArray(40000, 'y') + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n"},
    };
    // All requests go to the same receiver: a refused one must not use up the sign-in, or any
    // local program could end it with a bad request.
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        const RawHttpReply reply = send(*receiver, c.request);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, kRefused);
        EXPECT_FALSE(receiver->isSettled());
    }
    // A query that does not decode gets an empty 400.
    const RawHttpReply undecodable = send(*receiver, httpGet("/?code=%zz&state=" + state, host));
    EXPECT_EQ(undecodable.status, 400);
    EXPECT_EQ(undecodable.body, QByteArray());
    EXPECT_EQ(undecodable.header("X-Frame-Options"), "DENY");

    // The task is already waiting when the valid callback arrives; its result is collected further
    // down.
    QCoro::Task<QString> code = receiver->wait();
    // One character under the limit.
    const QByteArray exact = "/?code=4%2F0Ab&state=" + state + "&pad=";
    // Padded to 8191 characters in total. Together with the refused 8192 this fixes the limit from
    // both sides.
    const RawHttpReply accepted = send(*receiver, httpGet(exact + QByteArray(8191 - exact.size(), 'x'), host));
    EXPECT_EQ(accepted.status, 200);
    EXPECT_EQ(accepted.header("cache-control"), "no-store");
    EXPECT_EQ(accepted.header("X-Frame-Options"), "DENY");
    // The page may use inline styles and nothing else, and no other site may put it in a frame.
    EXPECT_EQ(accepted.header("Content-Security-Policy"),
              "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'");
    EXPECT_EQ(accepted.header("content-type"), "text/html; charset=utf-8");
    EXPECT_TRUE(accepted.body.contains("<title>Quillet Pro</title>"));
    EXPECT_TRUE(accepted.body.contains("You can return to the app and close this tab."));
    // The code comes back decoded: "%2F" in the query has become a slash.
    EXPECT_EQ(runTask(std::move(code)), QStringLiteral("4/0Ab"));

    // The state is still the right one, but the receiver has settled and takes no second code. It
    // keeps answering, so the browser gets a reply and not a dropped connection.
    const RawHttpReply second = send(*receiver, httpGet("/?code=other&state=" + state, host));
    EXPECT_EQ(second.status, 400);
    EXPECT_EQ(second.body, kRefused);
}

// These callbacks carry the right state, so they are accepted as the provider's answer and end the
// wait, unlike the refused requests, which leave it open.
TEST_F(CallbackTest, GoogleCallbacksThatRefuseSettleWithTheSafeCode)
{
    struct Case {
        const char* query;
        const char* code;
    };
    // An error parameter counts even when it is empty and beats a code next to it. A single
    // well-formed error name is passed on, also beside repeated codes; an empty or capitalised
    // one, a repeated code or an empty code becomes "oauth_error".
    const Case cases[] = {
        {"error=access_denied", "access_denied"},
        {"error=redirect_uri_mismatch&error_description=secret%20text", "redirect_uri_mismatch"},
        {"code=c&error=", "oauth_error"},
        {"code=a&code=b", "oauth_error"},
        {"code=a&code=b&error=invalid_scope", "invalid_scope"},
        {"code=", "oauth_error"},
        {"error=Access_Denied", "oauth_error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const auto receiver = DesktopOAuthCallback::bind(runtime());
        QCoro::Task<QString> code = receiver->wait();
        const RawHttpReply reply = send(*receiver, httpGet("/?" + QByteArray(c.query) + "&state=" + receiver->state().toLatin1(),
                                                           "127.0.0.1:" + QByteArray::number(receiver->port())));
        // The browser gets the normal page even for a refusal; the reason reaches only the app,
        // through the failed wait.
        EXPECT_EQ(reply.status, 200);
        const std::exception_ptr error = failureOf(std::move(code));
        // Checked before the rethrow, because the catch below takes this type alone and another
        // one would leave the loop.
        ASSERT_TRUE(testutil::isA<GoogleDesktopOAuthException>(error));
        try {
            std::rethrow_exception(error);
        } catch (const GoogleDesktopOAuthException& refusal) {
            EXPECT_EQ(refusal.code(), QString::fromLatin1(c.code));
            EXPECT_EQ(refusal.stage(), QStringLiteral("authorization"));
            // The description in the second row decodes to "secret text"; the provider's free text
            // must not reach the error's own text.
            EXPECT_FALSE(refusal.toString().contains(QLatin1String("secret")));
        }
    }
}

TEST_F(CallbackTest, TheWaitEndsAfter180SecondsOrWhenClosed)
{
    const auto late = DesktopOAuthCallback::bind(runtime());
    QCoro::Task<QString> waiting = late->wait();
    time.advance(179s);
    // At 179 s the wait is still open; the next second completes the 180.
    EXPECT_FALSE(waiting.isReady());
    time.advance(1s);
    EXPECT_EQ(describeError(failureOf(std::move(waiting))).typeName, QStringLiteral("TimeoutException"));

    const auto closed = DesktopOAuthCallback::bind(runtime());
    const quint16 port = closed->port();
    QCoro::Task<QString> cut = closed->wait();
    // Closing settles a pending wait at once with an error, so the caller is not left to sit out
    // the time limit.
    closed->close();
    EXPECT_EQ(errorText(failureOf(std::move(cut))), QStringLiteral("Bad state: Google sign-in was closed."));
    // The port is free again.
    QTcpServer reuse;
    // Listening on the same port succeeds only if closing really released the socket, although the
    // receiver object still exists.
    EXPECT_TRUE(reuse.listen(QHostAddress::LocalHost, port));
}

TEST_F(CallbackTest, MicrosoftReceiverWantsLocalhostAndReadsSingleValues)
{
    const auto receiver = MicrosoftDesktopOAuthCallback::bind(runtime());
    const QByteArray port = QByteArray::number(receiver->port());
    const QByteArray state = receiver->state().toLatin1();
    // Uses the name localhost and ends in a slash, where the Google redirect has the numeric
    // address and no slash.
    EXPECT_EQ(receiver->redirect(), QStringLiteral("http://localhost:") + QString::fromLatin1(port) + u'/');

    // The reverse of the Google rule: here the numeric address is refused. The receiver stays
    // open, and the same state is accepted below under the right name.
    const RawHttpReply numeric = send(*receiver, httpGet("/?code=c&state=" + state, "127.0.0.1:" + port));
    EXPECT_EQ(numeric.status, 400);
    EXPECT_EQ(numeric.body, kRefused);

    // Where the machine has IPv6 loopback, a browser resolving localhost to
    // ::1 reaches this receiver there.
    QCoro::Task<QString> code = receiver->wait();
    const QHostAddress address = receiver->listensOnIpv6() ? QHostAddress(QHostAddress::LocalHostIPv6)
                                                           : QHostAddress(QHostAddress::LocalHost);
    const RawHttpReply accepted =
        runTask(rawHttp(receiver->port(), httpGet("/?code=M.C1&state=" + state, "localhost:" + port), address));
    EXPECT_EQ(accepted.status, 200);
    EXPECT_EQ(runTask(std::move(code)), QStringLiteral("M.C1"));

    const auto closed = MicrosoftDesktopOAuthCallback::bind(runtime());
    QCoro::Task<QString> cut = closed->wait();
    closed->close();
    EXPECT_EQ(errorText(failureOf(std::move(cut))), QStringLiteral("Bad state: Microsoft sign-in was closed."));
}

TEST_F(CallbackTest, MicrosoftRefusalsCarryTheSafeCodeAndReference)
{
    struct Case {
        const char* query;
        const char* code;
        std::optional<QString> reference;
    };
    // The reference is AADSTS with a run of digits: 5, 6 and 8 digits are taken, 3 and 9 are not.
    // Lower case is accepted and returned in capitals, and a letter directly before it spoils the
    // match. A repeated error becomes "oauth_error", and a repeated description gives no reference
    // even if one of them holds it.
    const Case cases[] = {
        {"error=access_denied&error_description=AADSTS65004%3A+User+declined", "access_denied",
         QStringLiteral("AADSTS65004")},
        {"error=invalid_request&error_description=see+aadsts700016+now", "invalid_request",
         QStringLiteral("AADSTS700016")},
        {"error=invalid_request&error_description=AADSTS123+only", "invalid_request", std::nullopt},
        {"error=invalid_request&error_description=AADSTS12345678", "invalid_request", QStringLiteral("AADSTS12345678")},
        {"error=invalid_request&error_description=AADSTS123456789", "invalid_request", std::nullopt},
        {"error=invalid_request&error_description=XAADSTS50011", "invalid_request", std::nullopt},
        {"error=access_denied&error=user_cancelled", "oauth_error", std::nullopt},
        {"error=user_cancelled&error_description=a&error_description=AADSTS50011", "user_cancelled", std::nullopt},
        {"code=c&error=", "oauth_error", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const auto receiver = MicrosoftDesktopOAuthCallback::bind(runtime());
        // Started before the request is sent, so the refusal settles a wait that is already
        // pending.
        QCoro::Task<QString> code = receiver->wait();
        send(*receiver, httpGet("/?" + QByteArray(c.query) + "&state=" + receiver->state().toLatin1(),
                                "localhost:" + QByteArray::number(receiver->port())));
        try {
            runTask(std::move(code));
            // Reached only if the wait returned a code. It records the failure and lets the
            // remaining rows run.
            ADD_FAILURE() << "settled with a code";
        } catch (const MicrosoftDesktopOAuthException& refusal) {
            EXPECT_EQ(refusal.code(), QString::fromLatin1(c.code));
            EXPECT_EQ(refusal.reference(), c.reference);
            EXPECT_EQ(refusal.stage(), QStringLiteral("authorization"));
        }
    }
}

TEST_F(CallbackTest, YahooReceiverWantsExactlyOneOfCodeAndError)
{
    // The Yahoo redirect is given to bind and not chosen by it, so a free port is needed first:
    // listening on port 0 makes the system pick one, and the probe is closed to release it.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();
    const QUrl redirect(QStringLiteral("http://localhost:%1/oauth2callback").arg(port));
    const QByteArray host = "localhost:" + QByteArray::number(port);

    // With neither a code nor a refusal set, the row expects a 400 and a receiver that is still
    // waiting.
    struct Case {
        const char* query;  // the state is appended
        const char* hostOverride;
        std::optional<QString> code;        // accepted with this code
        std::optional<QString> refusalCode;  // accepted with this refusal
    };
    // A repeated parameter counts as absent: a code beside two errors is accepted, and an error
    // beside two codes is a refusal. One of each, or neither, is turned away.
    // "redirect_uri_mismatch", which the Google receiver passes on, becomes "oauth_error" here.
    const Case cases[] = {
        {"code=y1", nullptr, QStringLiteral("y1"), std::nullopt},
        {"code=y1&error=a&error=b", nullptr, QStringLiteral("y1"), std::nullopt},
        {"code=y1&error=access_denied", nullptr, std::nullopt, std::nullopt},
        {"", nullptr, std::nullopt, std::nullopt},
        {"code=y1", "127.0.0.1", std::nullopt, std::nullopt},
        {"error=access_denied", nullptr, std::nullopt, QStringLiteral("access_denied")},
        {"error=redirect_uri_mismatch", nullptr, std::nullopt, QStringLiteral("oauth_error")},
        {"error=access_denied&code=a&code=b", nullptr, std::nullopt, QStringLiteral("access_denied")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        // Every round binds the same port, so the receiver of the round before must have released
        // it when it was destroyed.
        const auto receiver = YahooOAuthCallback::bind(redirect, runtime());
        EXPECT_EQ(receiver->redirect(), redirect.toString());
        QCoro::Task<QString> code = receiver->pendingCode();
        // An override replaces only the name; the port stays right, so the numeric address alone
        // causes that refusal.
        const QByteArray hostHeader = c.hostOverride ? QByteArray(c.hostOverride) + ':' + QByteArray::number(port) : host;
        const RawHttpReply reply = send(*receiver, httpGet("/oauth2callback?" + QByteArray(c.query) + "&state="
                                                               + receiver->state().toLatin1(),
                                                           hostHeader));
        // Checked ahead of the branch, so it holds for refused and accepted requests alike.
        EXPECT_EQ(reply.header("Content-Security-Policy"), "default-src 'none'; frame-ancestors 'none'");
        if (!c.code && !c.refusalCode) {
            EXPECT_EQ(reply.status, 400);
            EXPECT_EQ(reply.body, QByteArray());
            // The wait is still open after a refusal, so its task is left unread and the round
            // ends here.
            EXPECT_FALSE(receiver->isSettled());
            continue;
        }
        EXPECT_EQ(reply.status, 200);
        // This policy has no style exception, so a browser would ignore an inline style; the page
        // is sent without one.
        EXPECT_FALSE(reply.body.contains("<style"));
        EXPECT_TRUE(reply.body.contains("You can return to the app and close this tab."));
        if (c.code) {
            EXPECT_EQ(runTask(std::move(code)), *c.code);
        } else {
            try {
                runTask(std::move(code));
                ADD_FAILURE() << "settled with a code";
            } catch (const YahooDesktopOAuthException& refusal) {
                EXPECT_EQ(refusal.code(), *c.refusalCode);
            }
        }
    }
}
