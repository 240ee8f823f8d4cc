// The Graph client against a scripted local HTTPS server standing in for
// Graph and its upload hosts (the installation's Graph origin points at it).

#include "data/accounts/microsoft_graph_client.h"

#include "tests/accounts/oauth_test_support.h"
#include "tests/support/coro.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testutil::failureOf;

namespace {

// The Graph code of a failure, else its type.
QString codeOf(std::exception_ptr error)
{
    // A null error skips the throw and falls through to "ok", so one comparison covers success and
    // failure alike. With a status the result reads "throttled/429"; without one it is the bare
    // code, such as "missing_token", which lets a test tell a refused reply from a call that never
    // had one.
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const MicrosoftGraphException& graph) {
        return graph.code() + (graph.status() ? QStringLiteral("/%1").arg(*graph.status()) : QString());
    } catch (...) {
        // Failures that are not Graph's own are reported by type name, for instance
        // "FormatException" for a body that does not parse or "StateError" from a token source.
        return describeError(std::current_exception()).typeName;
    }
    return QStringLiteral("ok");
}

// Fixture for the client tests. The server is declared before the installation that is pointed at
// it, and so outlives it. Clients made here hold a token source that captures the fixture, so they
// must not outlive the test.
class GraphTest : public ::testing::Test {
protected:
    // Builds a client whose token source reads the fixture's token at each call. A test can
    // therefore change the token after the client was made, and tokenRequests shows how often the
    // client asked for one.
    MicrosoftGraphClient client(MicrosoftGraphLimits limits = {})
    {
        return MicrosoftGraphClient(
            [this]() -> QCoro::Task<QString> {
                ++tokenRequests;
                co_return QString(token);  // QCoro moves from a non-const lvalue
            },
            limits, timers);
    }

    // The port is only known once the server runs, so expected addresses have to be built from it
    // at run time.
    QString origin() const { return QStringLiteral("https://localhost:%1").arg(server.port()); }

    LocalHttpsServer server;
    ScopedOAuthInstallation install{server};
    QuickTimers timers;
    QString token = QStringLiteral("eyJ0eXAi.graph");
    int tokenRequests = 0;
};

// A 429 whose code the client is expected to report as its own "throttled". With a null retryAfter
// the header is left out altogether, which is a different case from an unreadable value: the
// client then falls back to its default delay.
LocalHttpsReply throttled(const char* retryAfter = nullptr)
{
    LocalHttpsReply reply = LocalHttpsReply::json(R"({"error":{"code":"ApplicationThrottled"}})", 429);
    if (retryAfter)
        reply.header("Retry-After", retryAfter);
    return reply;
}

}  // namespace

// uri() takes either a path relative to /v1.0 or a full address, and must end up below origin +
// "/v1.0/" in both cases. The table pairs accepted spellings with near misses that differ from
// them in one part: scheme, port, user, fragment or path.
TEST_F(GraphTest, RequestUrisStayUnderTheServiceRoot)
{
    const QString root = origin() + QStringLiteral("/v1.0");
    struct Case {
        QString input;
        QString expected;  // empty: untrusted_request
    };
    const QString port = QString::number(server.port());
    // Dot segments are resolved before the root is checked. "me/./mailFolders/../messages" ends as
    // /v1.0/me/messages and passes, while "me/../../beta/me" climbs from /v1.0/me to / and ends as
    // /beta/me, which is refused. The root by itself names no resource and is refused as well.
    const Case cases[] = {
        {QStringLiteral("me"), root + QStringLiteral("/me")},
        {QStringLiteral("/me"), root + QStringLiteral("/me")},
        {QStringLiteral("me/messages?$top=5&$select=id"), root + QStringLiteral("/me/messages?$top=5&$select=id")},
        {QStringLiteral("me/./mailFolders/../messages"), root + QStringLiteral("/me/messages")},
        {root + QStringLiteral("/me/messages?$skip=10"), root + QStringLiteral("/me/messages?$skip=10")},
        {QStringLiteral("https://LOCALHOST:") + port + QStringLiteral("/v1.0/me"), root + QStringLiteral("/me")},
        {QStringLiteral("me/../../beta/me"), {}},
        {QStringLiteral("http://localhost:") + port + QStringLiteral("/v1.0/me"), {}},
        {QStringLiteral("https://localhost:8443/v1.0/me"), {}},
        {QStringLiteral("https://user@localhost:") + port + QStringLiteral("/v1.0/me"), {}},
        {root + QStringLiteral("/me#top"), {}},
        {origin() + QStringLiteral("/beta/me"), {}},
        {root, {}},
        {root + QStringLiteral("/../beta/me"), {}},
        {QStringLiteral("//localhost:") + port + QStringLiteral("/v1.0/me"), {}},
        {QStringLiteral("https://evil.example/v1.0/me"), {}},
        {QStringLiteral("me/a b"), {}},
        {QString(), {}},
    };
    const MicrosoftGraphClient graph = client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.toStdString());
        // Both outcomes are checked by one try. A refused input that resolves after all fails the
        // comparison with its empty expectation, and an accepted input that throws fails the
        // isEmpty() check.
        try {
            EXPECT_EQ(graph.uri(c.input).toString(QUrl::FullyEncoded), c.expected);
        } catch (const MicrosoftGraphException& error) {
            EXPECT_TRUE(c.expected.isEmpty());
            EXPECT_EQ(error.code(), QStringLiteral("untrusted_request"));
            EXPECT_EQ(error.toString(), QStringLiteral("Microsoft Graph request failed (untrusted_request)"));
        }
    }
    // The request methods go through the same check and report it through the task. No request
    // reached the server, so the refusal comes before any connection.
    EXPECT_EQ(codeOf(failureOf(graph.getJson(QStringLiteral("https://evil.example/v1.0/me")))),
              QStringLiteral("untrusted_request"));
    EXPECT_EQ(server.requests().size(), 0);

    // The shipped origin is Graph's own, port 443 only.
    InstallationSettings::setCurrent(InstallationSettings::defaults());
    // This client was built while the local origin was in force and now resolves against the new
    // one. The origin is thus looked up at each call, not kept from construction.
    EXPECT_EQ(graph.uri(QStringLiteral("me")).toString(), QStringLiteral("https://graph.microsoft.com/v1.0/me"));
    EXPECT_THROW(graph.uri(QStringLiteral("https://graph.microsoft.com:8443/v1.0/me")), MicrosoftGraphException);
}

// Sends one request through each of five methods and then compares what arrived: the headers they
// share first, then method, target, content type and body where they differ.
TEST_F(GraphTest, EveryRequestCarriesTheTokenAndTheImmutableIdPreference)
{
    // A standing reply, given to every request in this test, so the calls need no queue of their
    // own.
    server.respondWith(LocalHttpsReply::json(R"({"value":[]})"));
    const MicrosoftGraphClient graph = client();
    EXPECT_EQ(runTask(graph.getJson(QStringLiteral("me/messages"))), Json::parse(R"({"value":[]})"));
    EXPECT_EQ(runTask(graph.sendJsonStatus("PATCH", QStringLiteral("me/messages/A1"), Json{{"isRead", true}})), 200);
    // No body is passed, which is different from an empty JSON object: the request must then go
    // out without a content type too, as checked for r[2] below.
    runTask(graph.sendJson("DELETE", QStringLiteral("me/messages/A1"), std::nullopt));
    EXPECT_EQ(runTask(graph.sendJsonForObject(QStringLiteral("me/messages"), Json{{"subject", "s"}})),
              Json::parse(R"({"value":[]})"));
    // The text is posted exactly as given, as text/plain. The client neither decodes it nor wraps
    // it in JSON.
    EXPECT_EQ(runTask(graph.sendMimeStatus(QStringLiteral("TUlNRQ=="))), 200);
    // An ASSERT, because r[0] to r[4] are indexed below and a missing request would read past the
    // end of the list.
    ASSERT_EQ(server.requests().size(), 5);
    // Five requests asked five times, so the client does not keep a token between calls; expiry
    // stays the concern of the source.
    EXPECT_EQ(tokenRequests, 5);

    for (const LocalHttpsRequest& request : server.requests()) {
        SCOPED_TRACE(request.method.toStdString());
        EXPECT_EQ(request.header("authorization"), "Bearer eyJ0eXAi.graph");
        EXPECT_EQ(request.header("accept"), "application/json");
        EXPECT_EQ(request.header("Prefer"), "IdType=\"ImmutableId\"");
    }
    const auto& r = server.requests();
    EXPECT_EQ(r[0].target, "/v1.0/me/messages");
    EXPECT_FALSE(r[0].hasHeader("content-type"));
    EXPECT_EQ(r[1].method, "PATCH");
    EXPECT_EQ(r[1].header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(r[1].body, R"({"isRead":true})");
    EXPECT_EQ(r[2].method, "DELETE");
    EXPECT_FALSE(r[2].hasHeader("content-type"));
    EXPECT_TRUE(r[2].body.isEmpty());
    EXPECT_EQ(r[3].method, "POST");
    EXPECT_EQ(r[4].target, "/v1.0/me/sendMail");
    EXPECT_EQ(r[4].header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r[4].body, "TUlNRQ==");

    // An empty token never reaches the network; a failing source passes unchanged.
    token.clear();
    // The client made at the top sees the cleared token because its source reads the fixture's
    // member. The code carries no status, as nothing was sent.
    EXPECT_EQ(codeOf(failureOf(graph.getJson(QStringLiteral("me")))), QStringLiteral("missing_token"));
    const MicrosoftGraphClient failing([]() -> QCoro::Task<QString> {
        throw StateError(QStringLiteral("This mailbox needs a fresh provider sign-in to continue."));
        // Never reached, but its presence makes the lambda a coroutine. The exception is then
        // stored in the task and surfaces when the client awaits it, as with a real token source.
        co_return QString();
    });
    EXPECT_EQ(codeOf(failureOf(failing.getJson(QStringLiteral("me")))), QStringLiteral("StateError"));
    EXPECT_EQ(server.requests().size(), 5);
}

// Follows the delays recorded by the timers for three throttled reads in a row. A missing
// Retry-After waits 2 s, and a numeric one is clamped to between 1 s and 15 s.
TEST_F(GraphTest, ThrottledReadsAreTriedThreeTimesWithTheClampedDelay)
{
    const MicrosoftGraphClient graph = client();

    server.enqueue(throttled());
    server.enqueue(throttled());
    server.enqueue(LocalHttpsReply::json(R"({"id":"x"})"));
    EXPECT_EQ(runTask(graph.getJson(QStringLiteral("me"))), Json::parse(R"({"id":"x"})"));
    // Three attempts have two waits between them. The token was fetched once for all three, so a
    // retry reuses the token of its call.
    EXPECT_EQ(timers.delays, (QList<std::chrono::milliseconds>{2s, 2s}));
    EXPECT_EQ(tokenRequests, 1);

    timers.delays.clear();
    server.enqueue(throttled("0"));
    server.enqueue(throttled("120"));
    server.enqueue(throttled("Wed, 21 Oct 2015 07:28:00 GMT"));
    // "0" is raised to 1 s and "120" is cut to 15 s. The third reply ends the call, so its
    // date-valued header causes no further wait, and the list holds two entries only.
    EXPECT_EQ(codeOf(failureOf(graph.getJson(QStringLiteral("me")))), QStringLiteral("throttled/429"));
    EXPECT_EQ(timers.delays, (QList<std::chrono::milliseconds>{1s, 15s}));

    server.enqueue(throttled());
    server.enqueue(throttled(" 7 "));
    server.enqueue(LocalHttpsReply::json(R"({"error":{"code":"TooManyRequests"}})", 429));
    // The reported failure comes from the last reply: the first two would have given "throttled",
    // the third is reported under its own code. Byte reads share the retries of JSON reads.
    EXPECT_EQ(codeOf(failureOf(graph.getBytes(QStringLiteral("me/messages/A/$value")))),
              QStringLiteral("TooManyRequests/429"));
    // Three calls of three attempts each make nine requests.
    EXPECT_EQ(server.requests().size(), 9);

    // Writes are never retried.
    timers.delays.clear();
    server.enqueue(throttled("1"));
    // The reply even names a delay of 1 s, yet no wait is recorded and only the tenth request
    // arrives. A write might already have taken effect, so repeating it could apply it twice.
    EXPECT_EQ(codeOf(failureOf(graph.sendJsonStatus("PATCH", QStringLiteral("me/messages/A"), Json::object()))),
              QStringLiteral("throttled/429"));
    EXPECT_TRUE(timers.delays.isEmpty());
    EXPECT_EQ(server.requests().size(), 10);

    // Two Retry-After headers break the reply.
    server.enqueue(throttled("1").header("Retry-After", "2"));
    // The code has no status although the reply was a 429: with its headers contradicting each
    // other the reply counts as broken, and nothing in it is used.
    EXPECT_EQ(codeOf(failureOf(graph.getJson(QStringLiteral("me")))), QStringLiteral("network"));
}

// A 401 (the token dead though its stored expiry said otherwise) is sent
// once more with the renewed token, reads and writes alike; without a
// renewal, or refused again, the 401 stands.
TEST_F(GraphTest, ARefusedTokenIsRenewedOnceAndTheRequestSentAgain)
{
    const LocalHttpsReply refused = LocalHttpsReply::json(R"({"error":{"code":"InvalidAuthenticationToken"}})", 401);
    // Queued replies are served before this standing one. A single enqueue(refused) therefore
    // means a 401 for the first attempt and success for the one after it.
    server.respondWith(LocalHttpsReply::json(R"({"id":"x"})"));
    MicrosoftGraphClient graph = client();
    server.enqueue(refused);
    // Without a renewal set there is nothing better to send, so the client stops after one request
    // and hands the provider's own code to the caller.
    EXPECT_EQ(codeOf(failureOf(graph.getJson(QStringLiteral("me")))), QStringLiteral("InvalidAuthenticationToken/401"));
    EXPECT_EQ(server.requests().size(), 1);

    QStringList renewals;
    // Records the token it is told was refused and returns a visibly different one, so that the
    // headers show which token each attempt used. The list is captured by reference and must
    // outlive the client's calls.
    graph.setTokenRenewal([&renewals](QString refusedToken) -> QCoro::Task<QString> {
        renewals.append(refusedToken);
        co_return QStringLiteral("renewed.graph");
    });
    struct Case {
        const char* what;
        // Wraps calls with different result types as a plain Task<void>, so the loop can run a
        // read and a write through the same checks.
        std::function<QCoro::Task<void>(const MicrosoftGraphClient&)> call;
        QByteArray method;
    };
    const Case cases[] = {
        {"read", [](const MicrosoftGraphClient& c) -> QCoro::Task<void> { co_await c.getJson(QStringLiteral("me")); },
         "GET"},
        {"send", [](const MicrosoftGraphClient& c) -> QCoro::Task<void> {
             co_await c.sendMimeStatus(QStringLiteral("TUlNRQ=="));
         },
         "POST"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        renewals.clear();
        // The server keeps every request of the test, so each case looks only at those after this
        // mark: the refused attempt at [before] and the repeated one at [before + 1].
        const qsizetype before = server.requests().size();
        server.enqueue(refused);
        EXPECT_EQ(codeOf(failureOf(c.call(graph))), QStringLiteral("ok"));
        // One entry, holding the fixture's token: the renewal ran once and was told which token
        // had been refused, which lets it notice that somebody else has already replaced that one.
        EXPECT_EQ(renewals, QStringList{token});
        ASSERT_EQ(server.requests().size(), before + 2);
        EXPECT_EQ(server.requests()[before + 1].method, c.method);
        EXPECT_EQ(server.requests()[before + 1].header("authorization"), "Bearer renewed.graph");
        // The repeated request must carry the original content again. For the mail this catches a
        // body that was used up by the first attempt.
        EXPECT_EQ(server.requests()[before + 1].body, server.requests()[before].body);
    }

    renewals.clear();
    server.enqueue(refused);
    server.enqueue(refused);
    // Both attempts are refused here. The second 401 is final and does not start another renewal;
    // otherwise a provider that keeps refusing would hold the client in a loop.
    EXPECT_EQ(codeOf(failureOf(graph.getJson(QStringLiteral("me")))), QStringLiteral("InvalidAuthenticationToken/401"));
    EXPECT_EQ(renewals.size(), 1);
}

// Checks how a failed reply becomes a code. A recognised provider code is passed on; anything else
// falls back to a code chosen by the HTTP status, so unknown provider text never becomes part of
// the failure.
TEST_F(GraphTest, FailedRepliesMapToSafeCodes)
{
    struct Case {
        int status;
        const char* body;
        const char* code;
    };
    // "ErrorSomethingElse" is well formed but not recognised, so 400 gives "request_rejected". A
    // numeric code, an "error" that is a plain string, HTML and an empty body take the same
    // fallback instead of failing as unreadable JSON.
    const Case cases[] = {
        {404, R"({"error":{"code":"ErrorItemNotFound","message":"The item ann@example.org"}})", "ErrorItemNotFound/404"},
        {404, "", "not_found/404"},
        {400, R"({"error":{"code":"ErrorSomethingElse"}})", "request_rejected/400"},
        {400, R"({"error":{"code":5}})", "request_rejected/400"},
        {401, R"({"error":"InvalidAuthenticationToken"})", "unauthorized/401"},
        {401, R"({"error":{"code":"InvalidAuthenticationToken"}})", "InvalidAuthenticationToken/401"},
        {403, "<html>", "forbidden/403"},
        {408, "", "timeout/408"},
        {413, R"({"error":{"code":"ErrorMessageSizeExceeded"}})", "ErrorMessageSizeExceeded/413"},
        {500, "", "provider_unavailable/500"},
        {503, R"({"error":{"code":"ServiceUnavailable"}})", "provider_unavailable/503"},
    };
    const MicrosoftGraphClient graph = client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // Replaces the standing reply of the previous case, so the outcome does not depend on how
        // many attempts the client makes.
        server.respondWith(LocalHttpsReply::json(QByteArray(c.body), c.status));
        const std::exception_ptr error = failureOf(graph.getJson(QStringLiteral("me/messages/A")));
        EXPECT_EQ(codeOf(error), QString::fromLatin1(c.code));
        // The provider's message may name a person's address, as the first case does. It must not
        // turn up in the error text, which may be shown or logged.
        EXPECT_FALSE(describeError(error).text.contains(QLatin1String("ann@")));
    }
}

// Replies that arrive but cannot be used. The codes with "/200" or "/302" were judged after the
// status was known; those without were given up on size, framing or time.
TEST_F(GraphTest, RepliesThatAreRedirectedTooLargeLateOrNoObjectFail)
{
    const MicrosoftGraphClient graph = client();
    server.respondWith(LocalHttpsReply::redirect(origin().toLatin1() + "/v1.0/elsewhere"));
    // The target lies on the same origin and below /v1.0, so it is the redirect itself that is
    // refused, not where it leads. The single request shows that it was not followed.
    EXPECT_EQ(codeOf(failureOf(graph.getJson(QStringLiteral("me")))), QStringLiteral("redirect_rejected/302"));
    EXPECT_EQ(server.requests().size(), 1);

    // One byte over 24 MiB, which is 25,165,825 bytes. Chunked framing declares no length, so the
    // limit can only be noticed by counting while the body is read.
    server.respondWith(LocalHttpsReply::unsized(24 * 1024 * 1024 + 1, LocalHttpsReply::Framing::chunked));
    EXPECT_EQ(codeOf(failureOf(graph.getBytes(QStringLiteral("me/messages/A/$value")))),
              QStringLiteral("response_too_large"));

    server.respondWith(LocalHttpsReply::json("[1,2]"));
    // An array is valid JSON but not the object callers rely on, hence "invalid_response". Text
    // that is no JSON at all fails earlier, in the parser, and keeps the parser's exception type.
    EXPECT_EQ(codeOf(failureOf(graph.getJson(QStringLiteral("me")))), QStringLiteral("invalid_response/200"));
    EXPECT_EQ(codeOf(failureOf(graph.sendJsonForObject(QStringLiteral("me/messages"), Json::object()))),
              QStringLiteral("invalid_response/200"));
    server.respondWith(LocalHttpsReply::text("not json"));
    EXPECT_EQ(codeOf(failureOf(graph.getJson(QStringLiteral("me")))), QStringLiteral("FormatException"));
    server.respondWith(LocalHttpsReply::text("HTTP/1.1 200 OK\r\n").header("Content-Length", "x"));
    // A Content-Length that is not a number leaves the end of the body undefined, so the reply is
    // treated as a connection failure.
    EXPECT_EQ(codeOf(failureOf(graph.getJson(QStringLiteral("me")))), QStringLiteral("network"));

    MicrosoftGraphLimits quick;
    // Only the wait for the reply's head is shortened. The head comes after 5 s, so the call ends
    // at 300 ms with a bare "timeout", unlike the "timeout/408" of a server that answers with that
    // status.
    quick.head = 300ms;
    LocalHttpsReply slow = LocalHttpsReply::json("{}");
    slow.headDelay = 5s;
    server.respondWith(slow);
    EXPECT_EQ(codeOf(failureOf(client(quick).getJson(QStringLiteral("me")))), QStringLiteral("timeout"));
}

namespace {

// An upload session's answer to a range it took: 200 and the ranges it still
// lacks, as the Outlook upload host writes them.
LocalHttpsReply expecting(const char* ranges, const char* key = "NextExpectedRanges", int status = 200)
{
    // The ranges are pasted in as raw JSON without quotes of their own, so a test can also pass a
    // number or a bare string where a list belongs. With the defaults and ["327680"], the reply
    // ends in "NextExpectedRanges":["327680"]}.
    return LocalHttpsReply::json(QByteArray(R"({"@odata.context":"https://outlook.office.com/api/v2.0/$metadata#)"
                                            R"(Users('a')/Messages('b')/AttachmentSessions/$entity",)"
                                            R"("ExpirationDateTime":"2024-03-05T09:07:00.0000000Z",")") +
                                     key + R"(":)" + ranges + "}",
                                 status);
}

// The answer that completes an upload: 201 with an empty body, which must be accepted without
// parsing any JSON. The Location is not visited, as the request counts below confirm.
LocalHttpsReply created() { return LocalHttpsReply::text({}, 201).header("Location", "https://outlook.office.com/x"); }

}  // namespace

// Drives uploadSessionBytes through scripted server answers. After each PUT the client reads which
// ranges are still missing and chooses the next one from that, so the tables list replies next to
// the ranges that must follow from them.
TEST_F(GraphTest, UploadsGoInRangesWithoutTheBearerToken)
{
    const MicrosoftGraphClient graph = client();
    const qint64 chunk = MicrosoftGraphClient::uploadChunkBytes;
    // The offsets below are written out for this chunk size, 320 KiB. With another size all of
    // them would be wrong, so the test stops here.
    ASSERT_EQ(chunk, 327'680);
    // Three ranges' worth: 655,460 bytes, each byte telling where it lies.
    QByteArray bytes(2 * chunk + 100, '\0');
    // The letter changes about every 143 bytes, so a chunk cut at the wrong offset differs even if
    // its length is right. Byte 0 is 'a', and byte 327,680 is 'f': 327,680 * 7 / 1000 = 2293, and
    // 2293 % 26 = 5.
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char('a' + (i * 7 / 1000) % 26);
    // The query belongs to the address and is what entitles the sender to upload. It must reach
    // the server unchanged.
    const QString url = origin() + QStringLiteral("/api/v2.0/Users('a')/Messages('b')/AttachmentSessions('c')?authtoken=xyz");
    const QByteArray total = "/" + QByteArray::number(bytes.size());

    struct Uploading {
        const char* name;
        QList<LocalHttpsReply> replies;
        QList<std::pair<qint64, qint64>> ranges;  // first and last byte of each PUT
    };
    // Both ends are inclusive, as in Content-Range. The last pair, 655,360 to 655,459, is the
    // remaining 100 bytes.
    const QList<std::pair<qint64, qint64>> inOrder{{0, 327679}, {327680, 655359}, {655360, 655459}};
    // The server's answer outranks the client's own count. When only 163,840 bytes were taken, the
    // next PUT starts there and runs a full chunk to 491,519. Given "300000-" and "100000-200000",
    // the lower range goes first and stops at 200,000, although a full chunk would reach 427,679.
    const Uploading uploads[] = {
        {"as the Outlook host answers",
         {expecting(R"(["327680"])"), expecting(R"(["655360"])"), created()},
         inOrder},
        {"ranges with their ends, then 200 for the last",
         {expecting(R"(["327680-655459"])", "nextExpectedRanges"), expecting(R"(["655360-"])", "nextExpectedRanges", 202),
          LocalHttpsReply::json("{}", 200)},
         inOrder},
        {"202 without ranges goes on in order",
         {LocalHttpsReply::json("{}", 202), LocalHttpsReply::text({}, 202), created()},
         inOrder},
        {"part of a range taken: the rest is sent again",
         {expecting(R"(["163840"])"), expecting(R"(["491520-655459"])"), created()},
         {{0, 327679}, {163840, 491519}, {491520, 655459}}},
        {"the lowest missing range first, cut at its end",
         {expecting(R"(["300000-","100000-200000"])"), expecting(R"(["300000-655459"])"), expecting(R"(["627680"])"),
          created()},
         {{0, 327679}, {100000, 200000}, {300000, 627679}, {627680, 655459}}},
    };
    for (const Uploading& u : uploads) {
        SCOPED_TRACE(u.name);
        const int before = int(server.requests().size());
        for (const LocalHttpsReply& reply : u.replies)
            server.enqueue(reply);
        runTask(graph.uploadSessionBytes(url, bytes));
        // The loop below indexes one request per expected range, so a differing count has to end
        // the test first.
        ASSERT_EQ(server.requests().size(), before + u.ranges.size());
        for (int i = 0; i < u.ranges.size(); ++i) {
            const auto [first, last] = u.ranges[i];
            const LocalHttpsRequest& put = server.requests()[before + i];
            EXPECT_EQ(put.method, "PUT");
            EXPECT_EQ(put.target, "/api/v2.0/Users('a')/Messages('b')/AttachmentSessions('c')?authtoken=xyz");
            EXPECT_EQ(put.header("content-range"),
                      "bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) + total);
            EXPECT_EQ(put.header("content-type"), "application/octet-stream");
            // The +1 turns the inclusive end into a length: 0 to 327,679 is 327,680 bytes.
            EXPECT_EQ(put.body, bytes.mid(first, last - first + 1));
            // The address alone authorises the upload. The mailbox token would give its receiver
            // far more than one attachment session, so it must not be sent along.
            EXPECT_FALSE(put.hasHeader("authorization"));
            EXPECT_FALSE(put.hasHeader("Prefer"));
        }
    }
    // The token source was not even asked, so an upload can go on when no mailbox token is at
    // hand.
    EXPECT_EQ(tokenRequests, 0);

    struct Failing {
        const char* name;
        QList<LocalHttpsReply> replies;
        const char* code;
        int requests;
    };
    // Six answers that each acknowledge one more byte: "1", "2" and so on up to "6". Every one is
    // valid progress taken alone, but at that pace the upload would need hundreds of thousands of
    // requests. The client gives up at the sixth.
    QList<LocalHttpsReply> byteByByte;
    for (int n = 1; n <= 6; ++n)
        byteByByte.append(expecting(QByteArray("[\"" + QByteArray::number(n) + "\"]").constData()));
    // The last number in each case is how many PUTs may go out, so it also pins where the client
    // stops. Valid offsets end at 655,459, which makes a start at 655,460 or an end there invalid.
    // After a first PUT of 327,680 bytes, "0-" means no progress and "400000" claims bytes that
    // were never sent.
    const Failing failing[] = {
        {"a middle range reported complete", {expecting(R"(["327680"])"), created()}, "request_rejected/201", 2},
        {"the last range still pending",
         {LocalHttpsReply::json("{}", 202), LocalHttpsReply::json("{}", 202), LocalHttpsReply::json("{}", 202)},
         "request_rejected/202", 3},
        {"a range past the file", {expecting(R"(["655460"])")}, "invalid_upload_range", 1},
        {"a range ending past the file", {expecting(R"(["327680-655460"])")}, "invalid_upload_range", 1},
        {"a range behind what was acknowledged",
         {expecting(R"(["327680"])"), expecting(R"(["100000-"])")},
         "invalid_upload_range", 2},
        {"a range that took nothing", {expecting(R"(["0-"])")}, "invalid_upload_range", 1},
        {"a range past what was sent", {expecting(R"(["400000"])")}, "invalid_upload_range", 1},
        {"a range ending before its start", {expecting(R"(["5000-4000"])")}, "invalid_upload_range", 1},
        {"ranges that do not read", {expecting(R"(["a-b"])")}, "invalid_upload_range", 1},
        {"ranges that are not text", {expecting(R"([327680])")}, "invalid_upload_range", 1},
        {"ranges that are not a list", {expecting(R"("327680")")}, "invalid_upload_range", 1},
        {"a byte at a time", byteByByte, "invalid_upload_range", 6},
        {"a reply that is not JSON", {LocalHttpsReply::text("ranges", 200)}, "FormatException", 1},
        {"a redirect", {LocalHttpsReply::redirect("https://elsewhere.example/")}, "redirect_rejected/302", 1},
        {"a refusal", {LocalHttpsReply::json(R"({"error":{"code":"ErrorAccessDenied"}})", 403)},
         "ErrorAccessDenied/403", 1},
        {"a reply over 1 MiB", {LocalHttpsReply::unsized(1024 * 1024 + 1)}, "response_too_large", 1},
    };
    for (const Failing& f : failing) {
        SCOPED_TRACE(f.name);
        const int before = int(server.requests().size());
        for (const LocalHttpsReply& reply : f.replies)
            server.enqueue(reply);
        EXPECT_EQ(codeOf(failureOf(graph.uploadSessionBytes(url, bytes))), QString::fromLatin1(f.code));
        // One request more would mean the client carried on after an answer it had to reject.
        EXPECT_EQ(server.requests().size(), before + f.requests);
    }

    const int before = int(server.requests().size());
    const QString port = QString::number(server.port());
    // The address comes from a reply, so it is checked before any bytes leave. Scheme, host and
    // port must fit and no user or fragment may appear. A query is required too: "/u" and "/u?"
    // fail even on the right origin.
    for (const QString& untrusted :
         {QStringLiteral("https://evil.example/upload?x=1"), QStringLiteral("http://localhost:") + port + "/u?x=1",
          QStringLiteral("https://localhost:1/u?x=1"), QStringLiteral("https://me@localhost:") + port + "/u?x=1",
          origin() + QStringLiteral("/u?x=1#f"), origin() + QStringLiteral("/u"), origin() + QStringLiteral("/u?"),
          QStringLiteral("not a url")}) {
        SCOPED_TRACE(untrusted.toStdString());
        EXPECT_EQ(codeOf(failureOf(graph.uploadSessionBytes(untrusted, bytes))), QStringLiteral("untrusted_upload_url"));
    }
    // The address is a good one here, so the empty content alone is what is refused. There is no
    // byte range that could describe it.
    EXPECT_EQ(codeOf(failureOf(graph.uploadSessionBytes(url, QByteArray()))), QStringLiteral("invalid_upload"));
    EXPECT_EQ(server.requests().size(), before);
}

// First tests the choice of address from a profile on its own, without requests, then the full
// check, which reads the profile and afterwards the inbox.
TEST_F(GraphTest, TheMailboxCheckResolvesTheProfileThenProbesTheInbox)
{
    struct Case {
        const char* profile;
        const char* expected;
        const char* identity;  // null: identity_unavailable
    };
    // The expected address only selects between the two the profile offers. Trimmed and compared
    // without case, it picks userPrincipalName in the second case; matching neither, it leaves
    // "mail" in front. With an empty profile it is not accepted as the identity, since that would
    // let typed text stand in for a confirmed account.
    const Case cases[] = {
        {R"({"mail":null,"userPrincipalName":"Bob@Contoso.com"})", "", "bob@contoso.com"},
        {R"({"mail":"bob@contoso.com","userPrincipalName":"b.smith@contoso.onmicrosoft.com"})",
         " B.Smith@contoso.onmicrosoft.com", "b.smith@contoso.onmicrosoft.com"},
        {R"({"mail":"bob@contoso.com","userPrincipalName":"b.smith@contoso.onmicrosoft.com"})", "typed@else.com",
         "bob@contoso.com"},
        {R"({"mail":"not an address","userPrincipalName":5})", "", nullptr},
        {R"({})", "bob@contoso.com", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        const Json profile = Json::parse(c.profile);
        if (c.identity) {
            EXPECT_EQ(resolveMicrosoftGraphIdentity(profile, QString::fromLatin1(c.expected)),
                      QString::fromLatin1(c.identity));
        } else {
            try {
                resolveMicrosoftGraphIdentity(profile, QString::fromLatin1(c.expected));
                // Reached only if an address was returned where none should be. Without it, a call
                // that fails to throw would pass unnoticed.
                ADD_FAILURE() << "resolved";
            } catch (const MicrosoftGraphException& error) {
                EXPECT_EQ(error.code(), QStringLiteral("identity_unavailable"));
            }
        }
    }

    // Queued in the order the check asks: the profile, then the inbox. Nothing was requested
    // earlier in this test, so the two are requests 0 and 1 below.
    server.enqueue(LocalHttpsReply::json(R"({"mail":"bob@contoso.com"})"));
    server.enqueue(LocalHttpsReply::json(R"({"value":[{"id":"A"}]})"));
    EXPECT_EQ(runTask(verifyMicrosoftGraphMailbox(QStringLiteral("tok"), QString())), QStringLiteral("bob@contoso.com"));
    EXPECT_EQ(server.requests()[0].target, "/v1.0/me?$select=id,mail,userPrincipalName");
    EXPECT_EQ(server.requests()[1].header("authorization"), "Bearer tok");

    server.enqueue(LocalHttpsReply::json(R"({"mail":null})"));
    EXPECT_EQ(codeOf(failureOf(verifyMicrosoftGraphMailbox(QStringLiteral("tok"), QString()))),
              QStringLiteral("identity_unavailable"));
    // Three requests in total, one for this call: without an identity the inbox is not probed.
    EXPECT_EQ(server.requests().size(), 3);

    server.enqueue(LocalHttpsReply::json(R"({"mail":"bob@contoso.com"})"));
    server.enqueue(LocalHttpsReply::json(R"({"value":{}})"));
    // The inbox answered with an object where a list of messages belongs. A successful status is
    // not enough; the shape of the reply must show a mailbox too.
    EXPECT_EQ(codeOf(failureOf(verifyMicrosoftGraphMailbox(QStringLiteral("tok"), QString()))),
              QStringLiteral("mailbox_unavailable"));
}
