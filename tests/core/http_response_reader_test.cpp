/*
 * Checks the incremental HTTP response reader against a table of raw responses and the exact
 * outcome of each. Every case is fed whole, cut in two at many places and byte by byte, and all of
 * these must give the same Outcome, so parsing can't depend on how the network splits the bytes.
 * Small builders make the expected outcomes and the heads whose size lies at a limit. A second
 * test checks that a finished or failed reader ignores further input.
 */
#include "core/http_response_reader.h"

#include "tests/support/coro.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace {

using State = HttpResponseReader::State;
// Reduces the reader's exception to a value that can be compared, as two separate runs never share
// one exception object.
enum class Failure { none, format, tooLarge };

// Everything a run shows to the outside. The defaulted comparison covers the header order and a
// partial body as well, so a split that loses or repeats a byte is noticed even if the state
// agrees.
struct Outcome {
    State state{};  // after the bytes, then after the close if the case closes
    Failure failure = Failure::none;
    int status = 0;
    HttpsHeaders headers;
    QByteArray body;

    bool operator==(const Outcome&) const = default;
};

// GoogleTest finds this overload by argument type and uses it in failure messages. Header values
// are cut at 40 bytes and bodies at 80, since some cases carry about 64 KiB.
void PrintTo(const Outcome& o, std::ostream* out)
{
    *out << "{state " << int(o.state) << ", failure " << int(o.failure) << ", status " << o.status << ", headers [";
    for (const auto& [name, value] : o.headers)
        *out << name.toStdString() << ": " << value.left(40).toStdString() << (value.size() > 40 ? "..." : "") << "; ";
    *out << "], body \"" << o.body.left(80).toStdString() << (o.body.size() > 80 ? "..." : "") << "\"}";
}

Failure failureOf(std::exception_ptr error)
{
    if (!error)
        return Failure::none;
    if (testutil::isA<HttpsResponseTooLargeException>(error))
        return Failure::tooLarge;
    // The reader may fail in two ways only. Any other exception type fails the test here, though
    // the outcome is still filed as a format failure.
    EXPECT_TRUE(testutil::isA<FormatException>(error));
    return Failure::format;
}

// The trailing defaults (peer stays open, cap of 1 MiB, not a HEAD request) let a row name only
// what it changes.
struct Case {
    const char* name;
    QByteArray raw;
    Outcome expected;
    bool close = false;  // the peer closes after the bytes
    qint64 cap = 1 << 20;
    bool headRequest = false;
};

// Feeds `raw` in pieces ending at each of `cuts` (ascending), then the rest.
Outcome read(const Case& c, const QList<qsizetype>& cuts)
{
    HttpResponseReader reader(c.cap, c.headRequest);
    qsizetype at = 0;
    for (const qsizetype cut : cuts) {
        // With cuts 3 and 7 the pieces are bytes 0 to 2, 3 to 6 and then the rest. A cut that went
        // backwards or lay past the end would break the precondition of sliced().
        reader.feed(QByteArrayView(c.raw).sliced(at, cut - at));
        at = cut;
    }
    reader.feed(QByteArrayView(c.raw).sliced(at));
    Outcome outcome;
    // The close comes only after all bytes are in. For a body without a length or chunks, it is
    // the close that turns body into done.
    outcome.state = c.close ? reader.close() : reader.state();
    outcome.failure = failureOf(reader.error());
    // Status and headers are read before takeResponse(), the call that hands the response out of
    // the reader.
    outcome.status = reader.response().status;
    outcome.headers = reader.response().headers;
    outcome.body = reader.takeResponse().body;
    return outcome;
}

Outcome done(int status, HttpsHeaders headers, QByteArray body = {})
{
    return {State::done, Failure::none, status, std::move(headers), std::move(body)};
}

// For input that stops early. Closing in this state reports no failure: a body of 5 bytes out of
// 50 stays in State::body, so only the state tells that the response was cut off.
Outcome unfinished(State state, int status = 0, HttpsHeaders headers = {}, QByteArray body = {})
{
    return {state, Failure::none, status, std::move(headers), std::move(body)};
}

// Status 0 and no headers or body, even when the error lies in the body, after a good head: a
// failed read must not show parts of a response.
const Outcome kFormat{State::failed, Failure::format, 0, {}, {}};
const Outcome kTooLarge{State::failed, Failure::tooLarge, 0, {}, {}};

QByteArray chunked(const QByteArray& chunks)
{
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks;
}

// Has to match the head written by chunked(), since the headers are compared exactly.
const HttpsHeaders kChunkedHeaders{{"Transfer-Encoding", "chunked"}};

// A head of `size` bytes, blank line included, made of one long header.
QByteArray headOf(qsizetype size)
{
    // The fixed parts take 24 and 23 bytes, so the padding is size minus 47 and size must be at
    // least that.
    const QByteArray start = "HTTP/1.1 200 OK\r\nX-Pad: ";
    const QByteArray end = "\r\nContent-Length: 2\r\n\r\n";
    return start + QByteArray(size - start.size() - end.size(), 'p') + end;
}

// A head of `lines` short header lines, the way a server trickling its head
// would send it, and the headers it reads as.
QByteArray headOfShortLines(int lines, HttpsHeaders& headers, const QByteArray& status = "200 OK")
{
    QByteArray head = "HTTP/1.1 " + status + "\r\n";
    for (int i = 0; i < lines; ++i) {
        // One digit only, so each line is 8 bytes ("X-3: 3" plus CR LF) and the size of the head
        // follows from the line count. Names repeat every ten lines, and the repeated headers are
        // expected to be kept in order.
        const QByteArray value = QByteArray::number(i % 10);
        head += "X-" + value + ": " + value + "\r\n";
        headers.append(std::pair<QByteArray, QByteArray>("X-" + value, value));
    }
    // The blank line is left out so that callers can add more headers or end the head themselves.
    return head;
}

std::vector<Case> cases()
{
    // Longer than the 1024 bytes allowed for a chunk size line.
    const QByteArray longExtension(1100, 'e');
    // Rows at a limit come in pairs, one that just fits and one just past it. With a cap of 10,
    // chunks of 6 and 4 bytes pass while 6 and 5 fail. The longest chunk line allowed is "2;" plus
    // 1021 extension bytes plus the CR, 1024 in all. The digit limits go by length and not by
    // value: a 16-digit chunk size is refused although it only means 1.
    std::vector<Case> list = {
        {"a sized body",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello",
         done(200, {{"Content-Type", "text/plain"}, {"Content-Length", "5"}}, "hello")},
        {"bytes past the length are not the body", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello",
         done(200, {{"Content-Length", "2"}}, "he")},
        {"bare line feeds, HTTP/1.0, values trimmed", "HTTP/1.0 200 Fine\nX-A: \t a b \nContent-Length: 3\n\nabc",
         done(200, {{"X-A", "a b"}, {"Content-Length", "3"}}, "abc")},
        {"no reason phrase, 204 has no body", "HTTP/1.1 204\r\n\r\n", done(204, {})},
        {"304 ignores its length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n",
         done(304, {{"Content-Length", "10"}})},
        {"the answer to HEAD has no body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n",
         done(200, {{"Content-Length", "10"}}), false, 1 << 20, true},
        {"equal lengths agree", "HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\nContent-Length: 3\r\n\r\nabc",
         done(200, {{"Content-Length", "3, 3"}, {"Content-Length", "3"}}, "abc")},
        {"a zero length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", done(200, {{"Content-Length", "0"}})},
        {"chunks with extensions and trailers",
         chunked("5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: 1\r\n\r\n"), done(200, kChunkedHeaders,
                                                                                     "hello world")},
        {"upper-case hex sizes and bare line feeds", chunked("A\n0123456789\n00\n\n"),
         done(200, kChunkedHeaders, "0123456789")},
        {"chunked wins over a length",
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
         done(200, {{"Content-Length", "1"}, {"Transfer-Encoding", "gzip, chunked"}}, "ok")},
        {"close-delimited, still open", "HTTP/1.1 200 OK\r\n\r\nuntil close",
         unfinished(State::body, 200, {}, "until close")},
        {"close-delimited, closed", "HTTP/1.1 200 OK\r\n\r\nuntil close", done(200, {}, "until close"), true},
        {"another coding than chunked ends at the close",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n2\r\nok", done(200, {{"Transfer-Encoding", "chunked, gzip"}},
                                                                                     "2\r\nok"),
         true},
        {"interim heads are skipped",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
         "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
         done(201, {{"Content-Length", "2"}}, "ok")},
        {"only an interim head, then the close", "HTTP/1.1 100 Continue\r\n\r\n", unfinished(State::head), true},
        {"a partial head", "HTTP/1.1 200 OK\r\nContent-Len", unfinished(State::head)},
        {"a short sized body, then the close", "HTTP/1.1 404 Not Found\r\nContent-Length: 50\r\n\r\nshort",
         unfinished(State::body, 404, {{"Content-Length", "50"}}, "short"), true},
        {"an unfinished chunk, then the close", chunked("5\r\nhel"),
         unfinished(State::body, 200, kChunkedHeaders, "hel"), true},
        {"a protocol switch", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n", kFormat},
        {"HTTP/2 status line", "HTTP/2 200 OK\r\n\r\n", kFormat},
        {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", kFormat},
        {"four-digit status", "HTTP/1.1 2000 OK\r\n\r\n", kFormat},
        {"status under 100", "HTTP/1.1 099 Low\r\n\r\n", kFormat},
        {"not HTTP", "ICY 200 OK\r\n\r\n", kFormat},
        {"a header without a colon", "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", kFormat},
        {"a folded header line", "HTTP/1.1 200 OK\r\nX-A: a\r\n b\r\n\r\n", kFormat},
        {"an empty header name", "HTTP/1.1 200 OK\r\n: v\r\n\r\n", kFormat},
        {"a length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\n", kFormat},
        {"a negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", kFormat},
        {"an empty length", "HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n", kFormat},
        {"a 19-digit length", "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000000000\r\n\r\n", kFormat},
        {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", kFormat},
        {"a chunk size that is no hex", chunked("zz\r\n"), kFormat},
        {"an empty chunk size line", chunked("\r\n"), kFormat},
        {"a 16-digit chunk size", chunked("0000000000000001\r\na\r\n0\r\n\r\n"), kFormat},
        {"chunk data longer than its size", chunked("3\r\nabcX\r\n0\r\n\r\n"), kFormat},
        {"over 100 trailer lines", chunked("0\r\n" + QByteArray("T: 1\r\n").repeated(101) + "\r\n"), kFormat},
        {"100 trailer lines", chunked("0\r\n" + QByteArray("T: 1\r\n").repeated(100) + "\r\n"),
         done(200, kChunkedHeaders)},
        // Line limits hold however the bytes arrive, not only when a piece
        // happens to end inside the line.
        {"a chunk line over 1024 bytes", chunked("2;" + longExtension + "\r\nok\r\n0\r\n\r\n"), kFormat},
        {"a chunk line of 1024 bytes with its CR", chunked("2;" + QByteArray(1021, 'e') + "\r\nok\r\n0\r\n\r\n"),
         done(200, kChunkedHeaders, "ok")},
        {"a declared length over the cap", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", kTooLarge, false, 10},
        {"a body of exactly the cap", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789",
         done(200, {{"Content-Length", "10"}}, "0123456789"), false, 10},
        {"chunks adding up past the cap", chunked("6\r\n123456\r\n5\r\n12345\r\n0\r\n\r\n"), kTooLarge, false, 10},
        {"chunks adding up to the cap", chunked("6\r\n123456\r\n4\r\n1234\r\n0\r\n\r\n"),
         done(200, kChunkedHeaders, "1234561234"), false, 10},
        {"a close-delimited body past the cap", "HTTP/1.1 200 OK\r\n\r\n01234567890", kTooLarge, true, 10},
        {"a zero cap and an empty body", "HTTP/1.1 200 OK\r\n\r\n", done(200, {}), true, 0},
    };
    // 64 KiB plus one is 65,537 bytes, the largest head accepted. The 47 is the size of the fixed
    // parts in headOf(), so the expected padding is 65,490 bytes.
    list.push_back({"a head of 64 KiB and one byte for its last line feed", headOf(64 * 1024 + 1) + "ok",
                    done(200, {{"X-Pad", QByteArray(64 * 1024 + 1 - 47, 'p')}, {"Content-Length", "2"}}, "ok")});
    list.push_back({"a head over that", headOf(64 * 1024 + 2) + "ok", kFormat});
    HttpsHeaders many;
    // 8,000 lines of 8 bytes are 64,000, and with the status line, the length header and the blank
    // line the head comes to 64,038 bytes, just inside the limit. This covers a head with very
    // many lines, not one long one.
    const QByteArray shortLines = headOfShortLines(8000, many) + "Content-Length: 2\r\n\r\nok";
    many.append(std::pair<QByteArray, QByteArray>("Content-Length", "2"));
    list.push_back({"a head of 8,000 short lines", shortLines, done(200, many, "ok")});
    HttpsHeaders tooMany;
    // 9,000 lines make 72,000 bytes, past the limit. The collected headers go unused, as a failed
    // read shows none.
    list.push_back({"short lines past 64 KiB", headOfShortLines(9000, tooMany) + "\r\n", kFormat});
    HttpsHeaders interim, final;
    // Each interim head is about 64,000 bytes and fits, but the two together are nearly twice the
    // limit. The case passes only if the count starts again with each head. Headers of the interim
    // heads must not show up in the final response, which has no length and so stays open.
    list.push_back({"long interim heads, then the final one",
                    headOfShortLines(8000, interim, "103 Early Hints") + "\r\n"
                        + headOfShortLines(8000, interim, "103 Early Hints") + "\r\n"
                        + headOfShortLines(10, final) + "\r\n",
                    unfinished(State::body, 200, final), false});
    return list;
}

}  // namespace

// The whole read is compared with the table first, and the split reads are then compared with the
// whole one. A wrong expectation thus fails once and not again for each cut.
TEST(HttpResponseReader, ReadsTheSameWholeAndSplitAnywhere)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const Outcome whole = read(c, {});
        EXPECT_EQ(whole, c.expected);
        // Long inputs are cut every few bytes rather than at every boundary.
        const qsizetype step = c.raw.size() > 4096 ? 61 : 1;
        for (qsizetype cut = 1; cut < c.raw.size(); cut += step) {
            const Outcome split = read(c, {cut});
            if (split != whole) {
                ADD_FAILURE() << "split at " << cut << ": " << ::testing::PrintToString(split);
                // One differing split is enough to find the fault; going on would repeat nearly
                // the same message for the neighbouring cuts.
                break;
            }
        }
        // Cuts from 1 to size minus 1 make each piece one byte long, the last one being the
        // remainder that read() feeds after its loop.
        QList<qsizetype> everyByte;
        for (qsizetype cut = 1; cut < c.raw.size(); ++cut)
            everyByte.append(cut);
        EXPECT_EQ(read(c, everyByte), whole) << "byte by byte";
    }
}

// Done and failed are final states. Later bytes, even a full valid response, and a later close
// change neither the state nor the result.
TEST(HttpResponseReader, IgnoresBytesAfterTheEndOrAFailure)
{
    HttpResponseReader complete(100);
    EXPECT_EQ(complete.feed("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), State::done);
    EXPECT_EQ(complete.feed("HTTP/1.1 500 No\r\n\r\n"), State::done);
    EXPECT_EQ(complete.close(), State::done);
    // Still the first response: the 500 fed after it was not parsed.
    EXPECT_EQ(complete.response().status, 200);
    EXPECT_EQ(complete.response().body, "ok");

    HttpResponseReader broken(100);
    EXPECT_EQ(broken.feed("nonsense\r\n\r\n"), State::failed);
    const std::exception_ptr first = broken.error();
    EXPECT_EQ(broken.feed("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), State::failed);
    // Exception pointers are equal only if they refer to the same exception object, so this shows
    // that the first error was kept and not replaced by a similar one.
    EXPECT_EQ(broken.error(), first);
}
