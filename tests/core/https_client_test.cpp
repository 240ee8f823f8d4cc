/*
 * Drives an HTTPS client against a local TLS server and checks what it sends, what it returns and
 * how it fails. A test scripts the server's reply first, then runs the client's coroutine to its
 * end with runTask, or with failureOf where an exception is expected, and last reads back the
 * requests and deliveries the server recorded. Failures are compared by exception type and by the
 * text from describeError. The larger tests loop over a table of cases and name the running row
 * with SCOPED_TRACE, so a failed expectation can be traced to its row.
 */
#include "core/https_client.h"

#include "tests/support/coro.h"
#include "tests/support/dovecot_server.h"
#include "tests/support/local_https_server.h"
#include "tests/support/test_ca.h"

#include <QTcpServer>

#include <gtest/gtest.h>

#include <functional>

using namespace std::chrono_literals;
using Framing = LocalHttpsReply::Framing;

namespace {

// The expected messages spell this value out as "0:00:00.300000", so changing it means changing
// those strings too.
constexpr std::chrono::milliseconds kShort = 300ms;

// Short limits for the limit under test, generous ones for the others.
HttpsLimits limits(qint64 maxBody = 1 << 20)
{
    // wholeBody and otherStatusBody are not set here and keep the defaults of HttpsLimits; tests
    // that need them set them on the returned copy.
    HttpsLimits l;
    l.connect = 10s;
    l.head = 10s;
    l.betweenChunks = 10s;
    // Callers that pass no size get 1 << 20 bytes, which is 1 MiB.
    l.maxBodyBytes = maxBody;
    return l;
}

using testutil::failureOf;
using testutil::isA;

// GoogleTest builds a new fixture for each test, so the server's recorded requests and connection
// counts start fresh. The server is declared first and therefore outlives the client when both are
// destroyed.
class HttpsClientTest : public ::testing::Test {
protected:
    LocalHttpsServer server;
    // The inner braces are a list with one certificate. Handing over the test CA is what lets the
    // handshake with the local server succeed; a client built with an empty list fails in
    // UntrustedCertificatesFailTheHandshake.
    HttpsClient client{{TestCa::shared().caCertificate()}};
};

}  // namespace

TEST_F(HttpsClientTest, GetReturnsStatusHeadersAndBodyAndSendsHeaders)
{
    server.respondWith(LocalHttpsReply::json(R"({"ok":true})").header("X-Trace", "abc"));

    const HttpsResponse response =
        runTask(client.get(server.url(QStringLiteral("/v1.1/example.org?a=1&b=two%20words")), limits(),
                           {{"Accept", "application/json"}}));

    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, R"({"ok":true})");
    // The header was set as "X-Trace" and is read in another case, here and on the next line,
    // because lookup has to ignore case.
    EXPECT_EQ(response.header("x-trace"), "abc");
    EXPECT_EQ(response.header("CONTENT-TYPE"), "application/json; charset=utf-8");
    // isNull is stricter than isEmpty: a header that is present with an empty value would be empty
    // but need not be null.
    EXPECT_TRUE(response.header("X-Absent").isNull());
    // This has to be an ASSERT, since at(0) below is out of range when no request arrived.
    ASSERT_EQ(server.requests().size(), 1);
    const LocalHttpsRequest& request = server.requests().at(0);
    EXPECT_EQ(request.method, "GET");
    // The space must still be "%20" and the "&" untouched, so the target goes out in the encoding
    // the caller chose.
    EXPECT_EQ(request.target, "/v1.1/example.org?a=1&b=two%20words");
    EXPECT_EQ(request.header("Host"), "localhost:" + QByteArray::number(server.port()));
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_FALSE(request.hasHeader("Content-Length"));
    EXPECT_TRUE(request.body.isEmpty());
}

TEST_F(HttpsClientTest, EveryMethodSendsItsBodyAndHeaders)
{
    // A row pairs the call to make with the method and body the server should then have seen, so
    // one loop can cover four verbs with different signatures.
    struct Case {
        QByteArray method;
        std::function<QCoro::Task<HttpsResponse>(HttpsClient&, QUrl)> call;
        QByteArray body;
    };
    const HttpsHeaders headers{{"Authorization", "Bearer t0ken"}, {"Content-Type", "application/json"}};
    // The lambdas capture headers by reference, which is fine as they run inside this test. The
    // PUT row sends 320 * 1024 = 327680 bytes, so a large body is covered too, and the second POST
    // row covers an empty one.
    const Case cases[] = {
        {"POST", [&](HttpsClient& c, QUrl u) { return c.post(u, "grant_type=x&code=y", limits(), headers); },
         "grant_type=x&code=y"},
        {"POST", [&](HttpsClient& c, QUrl u) { return c.post(u, {}, limits(), headers); }, ""},
        {"PATCH", [&](HttpsClient& c, QUrl u) { return c.patch(u, R"({"isRead":true})", limits(), headers); },
         R"({"isRead":true})"},
        {"PUT", [&](HttpsClient& c, QUrl u) { return c.put(u, QByteArray(320 * 1024, 'p'), limits(), headers); },
         QByteArray(320 * 1024, 'p')},
        {"DELETE", [&](HttpsClient& c, QUrl u) { return c.del(u, limits(), headers); }, ""},
    };
    server.respondWith(LocalHttpsReply::text("", 204));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method.toStdString() + " of " + std::to_string(c.body.size()) + " bytes");
        // One server handles all rows and its list of requests keeps growing, so the check is for
        // one more than before rather than for a fixed count.
        const qsizetype before = server.requests().size();
        const HttpsResponse response = runTask(c.call(client, server.url(QStringLiteral("/me/messages/1"))));
        EXPECT_EQ(response.status, 204);
        ASSERT_EQ(server.requests().size(), before + 1);
        const LocalHttpsRequest& request = server.requests().last();
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.body, c.body);
        EXPECT_EQ(request.header("Authorization"), "Bearer t0ken");
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        // DELETE takes no body argument, so its length header is left open. The empty POST is
        // still checked and must declare "0".
        if (c.method != "DELETE") {
            EXPECT_EQ(request.header("Content-Length"), QByteArray::number(c.body.size()));
        }
    }
}

TEST_F(HttpsClientTest, BodiesOfEveryFramingArriveWholeUpToTheCap)
{
    // The limit is inclusive: a body of exactly 102400 bytes must arrive whole. The other side of
    // the edge, one byte more, is a row in ServerMisbehaviourFailsWithTheMatchingError.
    constexpr qint64 cap = 100 * 1024;
    struct Case {
        const char* name;
        LocalHttpsReply reply;
        qint64 expectedSize;
    };
    // The framings end a body in different ways: by a declared length, by a last chunk, or by
    // closing the connection. The empty rows make sure that a body without bytes is a result and
    // not an error. The 400 row expects 25, the length of its JSON text.
    const Case cases[] = {
        {"content-length", LocalHttpsReply::unsized(cap, Framing::contentLength), cap},
        {"chunked", LocalHttpsReply::unsized(cap, Framing::chunked), cap},
        {"close-delimited", LocalHttpsReply::unsized(cap, Framing::close), cap},
        {"empty chunked", LocalHttpsReply::unsized(0, Framing::chunked), 0},
        {"empty close-delimited", LocalHttpsReply::unsized(0, Framing::close), 0},
        {"error status keeps its body", LocalHttpsReply::json(R"({"error":"invalid_grant"})", 400), 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.respondWith(c.reply);
        const HttpsResponse response = runTask(client.get(server.url(), limits(cap)));
        EXPECT_EQ(response.status, c.reply.status);
        EXPECT_EQ(response.body.size(), c.expectedSize);
        // Generated bodies consist of the letter x, so their content can be rebuilt and compared.
        // The remaining rows are checked by status and size.
        if (c.reply.generatedBytes > 0) {
            EXPECT_EQ(response.body, QByteArray(c.expectedSize, 'x'));
        }
    }
}

TEST_F(HttpsClientTest, RedirectIsReturnedNotFollowed)
{
    server.respondWith(LocalHttpsReply::redirect(server.url(QStringLiteral("/elsewhere")).toEncoded()));

    const HttpsResponse response = runTask(client.get(server.url(QStringLiteral("/start")), limits()));

    EXPECT_EQ(response.status, 302);
    EXPECT_TRUE(response.isRedirect());
    EXPECT_EQ(response.header("location"), server.url(QStringLiteral("/elsewhere")).toEncoded());
    // A followed redirect would show up as a second request for /elsewhere.
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests().at(0).path(), "/start");
}

// Each failure the server can be made to produce, with the words callers match.
TEST_F(HttpsClientTest, ServerMisbehaviourFailsWithTheMatchingError)
{
    constexpr qint64 cap = 64 * 1024;
    // shorten may be empty, which leaves the generous limits in force. All entries of words must
    // occur in the error text. serverSeesEarlyClose marks the rows in which the client has to hang
    // up while the server still has body bytes left to send.
    struct Case {
        const char* name;
        LocalHttpsReply reply;
        std::function<void(HttpsLimits&)> shorten;
        std::function<bool(std::exception_ptr)> isExpectedType;
        QString typeName;
        QStringList words;
        bool serverSeesEarlyClose;
    };
    // An oversize body has its own exception class but is described under the type name
    // "FormatException", so the rows check both. The endless rows offer 1 << 36 bytes, or 64 GiB,
    // and can end only through the cap. The row with a declared length over the cap sends no body
    // bytes, so the length in the head alone must cause the failure. The row one byte over expects
    // no early close, as the server may have sent everything before the client gives up.
    const Case cases[] = {
        {"slow head", [] { auto r = LocalHttpsReply::text("late"); r.headDelay = 5s; return r; }(),
         [](HttpsLimits& l) { l.head = kShort; }, isA<TimeoutException>, QStringLiteral("TimeoutException"),
         {QStringLiteral("TimeoutException after 0:00:00.300000"), QStringLiteral("head")}, false},
        {"stalled body", LocalHttpsReply::stalling(10000, 1000), [](HttpsLimits& l) { l.betweenChunks = kShort; },
         isA<TimeoutException>, QStringLiteral("TimeoutException"),
         {QStringLiteral("TimeoutException after 0:00:00.300000"), QStringLiteral("stalled")}, true},
        {"stalled body, whole-body limit", LocalHttpsReply::stalling(10000, 1000),
         [](HttpsLimits& l) { l.wholeBody = kShort; }, isA<TimeoutException>, QStringLiteral("TimeoutException"),
         {QStringLiteral("TimeoutException after 0:00:00.300000")}, true},
        {"stalled refusal body, refusal limit",
         [] { auto r = LocalHttpsReply::stalling(10000, 1000); r.status = 401; return r; }(),
         [](HttpsLimits& l) { l.otherStatusBody = kShort; }, isA<TimeoutException>,
         QStringLiteral("TimeoutException"), {QStringLiteral("TimeoutException after 0:00:00.300000")}, true},
        {"endless chunked body", LocalHttpsReply::unsized(qint64(1) << 36, Framing::chunked), {},
         isA<HttpsResponseTooLargeException>, QStringLiteral("FormatException"),
         {QStringLiteral("FormatException: HTTPS response exceeds the size limit")}, true},
        {"endless close-delimited body", LocalHttpsReply::unsized(qint64(1) << 36, Framing::close), {},
         isA<HttpsResponseTooLargeException>, QStringLiteral("FormatException"),
         {QStringLiteral("exceeds the size limit")}, true},
        {"one byte over the cap, chunked", LocalHttpsReply::unsized(cap + 1, Framing::chunked), {},
         isA<HttpsResponseTooLargeException>, QStringLiteral("FormatException"),
         {QStringLiteral("exceeds the size limit")}, false},
        {"declared length over the cap", LocalHttpsReply::stalling(cap + 1, 0), {},
         isA<HttpsResponseTooLargeException>, QStringLiteral("FormatException"),
         {QStringLiteral("exceeds the size limit")}, true},
        {"malformed chunked body",
         LocalHttpsReply::text("zz\r\nbody\r\n0\r\n\r\n").header("Transfer-Encoding", "chunked"), {},
         isA<FormatException>, QStringLiteral("FormatException"), {QStringLiteral("chunked")}, false},
        {"closed before the head", [] { LocalHttpsReply r; r.dropConnection = true; return r; }(), {},
         isA<SocketException>, QStringLiteral("SocketException"), {QStringLiteral("Connection closed")}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A server per row keeps deliveries at index 0 tied to the current case.
        LocalHttpsServer s;
        s.respondWith(c.reply);
        HttpsLimits l = limits(cap);
        // Calling an empty std::function throws bad_function_call, hence the test before the call.
        if (c.shorten)
            c.shorten(l);

        // The body, the Authorization header and the path carry marker words, so the checks below
        // can prove that none of them reaches the error text.
        const std::exception_ptr error = failureOf(
            client.post(s.url(QStringLiteral("/token")), "client_secret=s3cret", l, {{"Authorization", "Bearer t0ken"}}));

        ASSERT_TRUE(error);
        EXPECT_TRUE(c.isExpectedType(error));
        const ErrorInfo info = describeError(error);
        EXPECT_EQ(info.typeName, c.typeName);
        for (const QString& word : c.words)
            EXPECT_TRUE(info.text.contains(word)) << info.text.toStdString();
        // The peer is named apart from the reason, so the reason reads without it.
        EXPECT_FALSE(info.textWithoutAddress().contains(QStringLiteral("localhost"))) << info.text.toStdString();
        EXPECT_FALSE(info.text.contains(QStringLiteral("s3cret")));
        EXPECT_FALSE(info.text.contains(QStringLiteral("t0ken")));
        EXPECT_FALSE(info.text.contains(QStringLiteral("/token")));
        if (c.serverSeesEarlyClose) {
            // The server notices the close some time after the client has failed, so this has to
            // wait. value(0) yields a default entry while no delivery is recorded, where at(0)
            // would be out of range.
            EXPECT_TRUE(runTask(s.waitUntil([&] { return s.deliveries().value(0).peerClosed; })));
            EXPECT_LT(s.deliveries().value(0).bodyBytesSent, c.reply.body.size() + c.reply.generatedBytes);
        }
    }
}

TEST_F(HttpsClientTest, OversizeBodyIsStoppedSoonAfterTheCap)
{
    // The cap is 65536 bytes against a reply of 64 GiB, so a client that read on would be far over
    // the bound at the end.
    constexpr qint64 cap = 64 * 1024;
    server.respondWith(LocalHttpsReply::unsized(qint64(1) << 36, Framing::chunked));

    const std::exception_ptr error = failureOf(client.get(server.url(), limits(cap)));

    ASSERT_TRUE(isA<HttpsResponseTooLargeException>(error));
    ASSERT_TRUE(runTask(server.waitUntil([&] { return server.deliveries().value(0).peerClosed; })));
    // Only what was in flight when the cap was crossed: kernel and TLS buffers.
    EXPECT_LT(server.deliveries().at(0).bodyBytesSent, 16 * 1024 * 1024);
}

TEST_F(HttpsClientTest, TlsServerThatNeverHandshakesHitsTheConnectLimit)
{
    QTcpServer silent;  // accepts TCP (in the backlog) and never speaks TLS
    // Port 0 lets the system pick a free port, which serverPort then reports for the URL.
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    HttpsLimits l = limits();
    // The TCP connection succeeds, so the time is lost in the TLS handshake. The connect limit
    // must cover that phase as well; the other limits set here are 10 s and would give a different
    // text.
    l.connect = kShort;

    const std::exception_ptr error =
        failureOf(client.get(QUrl(QStringLiteral("https://localhost:%1/").arg(silent.serverPort())), l));

    ASSERT_TRUE(isA<TimeoutException>(error));
    EXPECT_TRUE(describeError(error).text.startsWith(QStringLiteral("TimeoutException after 0:00:00.300000")));
}

TEST_F(HttpsClientTest, UntrustedCertificatesFailTheHandshake)
{
    LocalHttpsServer foreign(TestCa::untrusted());
    // With no extra certificate this client has to refuse the fixture's server, although the
    // fixture's own client accepts it.
    HttpsClient systemOnly{{}};
    struct Case {
        const char* name;
        HttpsClient* client;
        QUrl url;
    };
    const Case cases[] = {
        {"certificate of another CA", &client, foreign.url()},
        {"test CA not injected", &systemOnly, server.url()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::exception_ptr error = failureOf(c.client->get(c.url, limits()));
        ASSERT_TRUE(isA<HandshakeException>(error));
        const ErrorInfo info = describeError(error);
        EXPECT_TRUE(info.text.startsWith(QStringLiteral("HandshakeException: "))) << info.text.toStdString();
        EXPECT_TRUE(info.text.contains(QStringLiteral("certificate"))) << info.text.toStdString();
        EXPECT_EQ(info.kind, ErrorKind::tls);
    }
    // The handshake comes before any HTTP data, so neither server may have seen a request.
    EXPECT_TRUE(foreign.requests().isEmpty());
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(HttpsClientTest, ConnectionFailuresAreSocketErrors)
{
    const quint16 closedPort = mailharness::refusedLoopbackPort();
    struct Case {
        const char* name;
        QUrl url;
        std::optional<QHostAddress> connectAddress;
        QString words;
    };
    // Names under .invalid are reserved and do not resolve, which gives a stable lookup failure.
    // The last row sets connectAddress to loopback, so its made-up host needs no lookup and the
    // refusal comes from the closed port.
    const Case cases[] = {
        {"unknown host", QUrl(QStringLiteral("https://no-such-host.invalid/x")), {},
         QStringLiteral("Failed host lookup")},
        {"closed port", QUrl(QStringLiteral("https://localhost:%1/").arg(closedPort)), {},
         QStringLiteral("Connection refused")},
        // A host name may hold any word; the reason is read without it.
        {"closed port of a host named for sign-in",
         QUrl(QStringLiteral("https://oauth2.timeout.example:%1/").arg(closedPort)), QHostAddress(QHostAddress::LocalHost),
         QStringLiteral("Connection refused")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsRequest request;
        request.url = c.url;
        request.limits = limits();
        request.connectAddress = c.connectAddress;
        const std::exception_ptr error = failureOf(client.send(request));
        ASSERT_TRUE(isA<SocketException>(error));
        const ErrorInfo info = describeError(error);
        EXPECT_TRUE(info.text.startsWith(QStringLiteral("SocketException: ")));
        EXPECT_TRUE(info.text.contains(c.words)) << info.text.toStdString();
        EXPECT_EQ(info.kind, ErrorKind::network);
        // port(443) supplies the default when the URL has none, so the first row expects
        // "no-such-host.invalid:443".
        EXPECT_EQ(info.address, QStringLiteral("%1:%2").arg(c.url.host()).arg(c.url.port(443)));
        EXPECT_FALSE(info.textWithoutAddress().contains(c.url.host())) << info.text.toStdString();
    }
}

TEST_F(HttpsClientTest, RequestsThatCannotBeSentAreArgumentErrors)
{
    struct Case {
        const char* name;
        HttpsRequest request;
    };
    // Starts from a request to the running server and applies one change, so the change is the
    // sole reason for the refusal.
    auto with = [&](std::function<void(HttpsRequest&)> change) {
        HttpsRequest r;
        r.url = server.url();
        change(r);
        return r;
    };
    const Case cases[] = {
        {"http", with([](HttpsRequest& r) { r.url = QUrl(QStringLiteral("http://localhost/")); })},
        {"no scheme", with([](HttpsRequest& r) { r.url = QUrl(QStringLiteral("localhost/x")); })},
        {"empty url", with([](HttpsRequest& r) { r.url = QUrl(); })},
        {"user info", with([&](HttpsRequest& r) {
             r.url = QUrl(QStringLiteral("https://me:pw@localhost:%1/").arg(server.port()));
         })},
        {"header injection", with([](HttpsRequest& r) { r.headers = {{"X-A", "v\r\nX-Evil: s3cret"}}; })},
        {"bad header name", with([](HttpsRequest& r) { r.headers = {{"X A", "v"}}; })},
        {"managed header", with([](HttpsRequest& r) { r.headers = {{"content-length", "5"}}; })},
        {"bad method", with([](HttpsRequest& r) { r.method = "GE T"; })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::exception_ptr error = failureOf(client.send(c.request));
        ASSERT_TRUE(isA<ArgumentError>(error));
        EXPECT_FALSE(describeError(error).text.contains(QStringLiteral("s3cret")));
    }
    // The rows that keep the server's URL would have connected here if the check came after the
    // connection was opened. Zero shows that arguments are checked first.
    EXPECT_EQ(server.acceptedConnections(), 0);
}

TEST_F(HttpsClientTest, BodyOfAnotherStatusHasItsOwnWholeBodyLimit)
{
    // The between-chunk limit is far away: only the other-status limit can end these.
    HttpsLimits l = limits();
    l.otherStatusBody = kShort;
    LocalHttpsReply stalled = LocalHttpsReply::stalling(1000, 10);
    stalled.status = 503;
    server.respondWith(stalled);
    const std::exception_ptr error = failureOf(client.get(server.url(), l));
    ASSERT_TRUE(isA<TimeoutException>(error));
    // Rethrowing gives access to the typed exception, whose limit() tells which limit ended the
    // request: 300 ms rather than the 10 s ones.
    try {
        std::rethrow_exception(error);
    } catch (const TimeoutException& e) {
        EXPECT_EQ(e.limit(), kShort);
    }

    // A successful status is not bound by it.
    server.respondWith(LocalHttpsReply::json(R"({"ok":true})"));
    EXPECT_EQ(runTask(client.get(server.url(), l)).status, 200);
    server.respondWith(LocalHttpsReply::json(R"({"error":"x"})", 404));
    // The limit bounds time and does not reject the status: a 404 whose body arrives at once is
    // returned as a normal response.
    EXPECT_EQ(runTask(client.get(server.url(), l)).status, 404);
}

TEST_F(HttpsClientTest, CancellingDropsTheConnectionAndFailsTheRequest)
{
    server.respondWith(LocalHttpsReply::stalling(5000, 100));
    HttpsLimits l = limits();
    l.betweenChunks = std::chrono::milliseconds(0);  // no limit: only the cancel ends it
    CancellationSource source;
    HttpsRequest request;
    request.url = server.url();
    request.limits = l;
    request.cancellation = source.token();
    // A QCoro task starts running when it is created, so the request is under way before anything
    // awaits it.
    QCoro::Task<HttpsResponse> running = client.send(request);
    // Waiting for the first body bytes places the cancel in the middle of the body, after the head
    // has been sent.
    ASSERT_TRUE(runTask(server.waitUntil([&] { return server.deliveries().value(0).bodyBytesSent > 0; })));
    source.cancel();
    const std::exception_ptr error = failureOf(std::move(running));
    ASSERT_TRUE(isA<StateError>(error));
    EXPECT_TRUE(describeError(error).text.contains(QStringLiteral("cancelled")));
    // The failure alone does not show that the connection is gone, so the server's count of closed
    // connections is awaited too.
    EXPECT_TRUE(runTask(server.waitUntil([&] { return server.closedConnections() == 1; })));

    // Already cancelled: nothing is sent.
    EXPECT_TRUE(isA<StateError>(failureOf(client.send(request))));
    // The second send reuses the request with its cancelled token, and the count stays at the one
    // request made before.
    EXPECT_EQ(server.requests().size(), 1);
}
