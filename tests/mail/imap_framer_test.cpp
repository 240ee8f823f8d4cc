#include "data/mail/imap/imap_errors.h"
#include "data/mail/imap/imap_framer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Three responses; literals hold CRLFs and text that looks like a literal marker.
const QByteArray stream = QByteArray(
    "* 1 FETCH (UID 5 BODY[] {14}\r\nab {3}\r\n\r\ncd\r\n FLAGS (\\Seen))\r\n"
    "* 2 FETCH (BODY[HEADER] {0}\r\n BODY[TEXT] ~{4}\r\nx\0y\n)\r\n"
    "a3 OK done\r\n",
    127);

QList<QByteArray> expected()
{
    return {QByteArray("* 1 FETCH (UID 5 BODY[] {14}\r\nab {3}\r\n\r\ncd\r\n FLAGS (\\Seen))\r\n"),
            QByteArray("* 2 FETCH (BODY[HEADER] {0}\r\n BODY[TEXT] ~{4}\r\nx\0y\n)\r\n", 54),
            QByteArray("a3 OK done\r\n")};
}

QList<QByteArray> drain(ImapFramer& framer)
{
    QList<QByteArray> out;
    while (auto response = framer.next())
        out.append(*response);
    return out;
}

TEST(ImapFramer, StreamHasTheExpectedLength)
{
    QByteArray joined;
    for (const QByteArray& r : expected())
        joined += r;
    ASSERT_EQ(joined, stream);
}

TEST(ImapFramer, WholeStreamAtOnce)
{
    ImapFramer framer;
    framer.feed(stream);
    EXPECT_EQ(drain(framer), expected());
    EXPECT_EQ(framer.pendingBytes(), 0);
}

TEST(ImapFramer, SplitInTwoAtEveryByteBoundary)
{
    for (qsizetype cut = 0; cut <= stream.size(); ++cut) {
        ImapFramer framer;
        framer.feed(QByteArrayView(stream).first(cut));
        QList<QByteArray> got = drain(framer);
        framer.feed(QByteArrayView(stream).sliced(cut));
        got += drain(framer);
        EXPECT_EQ(got, expected()) << "cut at " << cut;
    }
}

TEST(ImapFramer, OneByteAtATime)
{
    ImapFramer framer;
    QList<QByteArray> got;
    for (char c : stream) {
        framer.feed(QByteArrayView(&c, 1));
        got += drain(framer);
    }
    EXPECT_EQ(got, expected());
}

TEST(ImapFramer, NothingUntilTheLiteralIsComplete)
{
    ImapFramer framer;
    framer.feed("* 1 FETCH (BODY[] {10}\r\n12345");
    EXPECT_EQ(framer.next(), std::nullopt);
    framer.feed("67890)\r\n");
    EXPECT_EQ(framer.next(), QByteArray("* 1 FETCH (BODY[] {10}\r\n1234567890)\r\n"));
}

TEST(ImapFramer, BareLineFeedEndsALine)
{
    ImapFramer framer;
    framer.feed("* OK hi\na1 OK {2}\nxy\n");
    EXPECT_EQ(drain(framer), (QList<QByteArray>{"* OK hi\n", "a1 OK {2}\nxy\n"}));
}

TEST(ImapFramer, LiteralOverTheLimitIsRefusedWhenAnnounced)
{
    ImapFramer framer(64, 1024);
    framer.feed("* 1 FETCH (BODY[] {64}\r\n");
    EXPECT_EQ(framer.next(), std::nullopt);  // exactly the limit is fine
    ImapFramer refusing(64, 1024);
    refusing.feed("* 1 FETCH (BODY[] {65}\r\n");  // none of the literal has arrived
    EXPECT_THROW(refusing.next(), ImapProtocolError);
    refusing.feed("more");
    EXPECT_THROW(refusing.next(), ImapProtocolError);  // broken for good
}

TEST(ImapFramer, LoweredCapAppliesToTheNextLiteralOnly)
{
    ImapFramer framer(64, 1024);
    framer.feed("* 1 FETCH (BODY[] {40}\r\n");
    EXPECT_EQ(framer.next(), std::nullopt);  // announced under the old cap
    framer.setMaxLiteralBytes(10);
    framer.feed(QByteArray(40, 'x') + ")\r\n* 2 FETCH (BODY[] {10}\r\n0123456789)\r\n");
    EXPECT_TRUE(framer.next().has_value());
    EXPECT_TRUE(framer.next().has_value());  // exactly the cap
    framer.feed("* 3 FETCH (BODY[] {11}\r\n");
    EXPECT_THROW(framer.next(), ImapLiteralTooLarge);
    EXPECT_THROW(framer.next(), ImapProtocolError);
}

TEST(ImapFramer, DefaultLimitIs64MiB)
{
    ImapFramer framer;
    framer.feed("* 1 FETCH (BODY[] {67108864}\r\n");
    EXPECT_EQ(framer.next(), std::nullopt);
    ImapFramer refusing;
    refusing.feed("* 1 FETCH (BODY[] {67108865}\r\n");
    try {
        refusing.next();
        FAIL() << "no error";
    } catch (const ImapProtocolError& error) {
        EXPECT_TRUE(error.toString().contains(QStringLiteral("67108865"))) << error.toString().toStdString();
    }
}

TEST(ImapFramer, OverlongLineIsRefusedBeforeItEnds)
{
    ImapFramer framer(1024, 16);
    framer.feed("* OK 0123456789abcdef");
    EXPECT_THROW(framer.next(), ImapProtocolError);
}

// A reader that keeps filling the buffer without taking responses still gets
// no room past the limit: the line is refused while it arrives.
TEST(ImapFramer, NoRoomForALineOverTheLimit)
{
    ImapFramer framer(1024, 16);
    const auto write = [&](QByteArrayView bytes) {
        std::memcpy(framer.writableTail(bytes.size()), bytes.data(), static_cast<size_t>(bytes.size()));
        framer.commit(bytes.size());
    };
    write("* OK 0123456789");   // 15 bytes: within the limit
    write("ab");                // 17 bytes now, and no line end
    EXPECT_THROW(framer.writableTail(1), ImapProtocolError);
    EXPECT_THROW(framer.next(), ImapProtocolError);

    // Whole lines waiting to be taken are no overlong line.
    ImapFramer taken(1024, 16);
    taken.feed("* OK one\r\n* OK two\r\n* OK three\r\n");
    EXPECT_NO_THROW(taken.writableTail(1));
    EXPECT_EQ(taken.next(), QByteArray("* OK one\r\n"));
}

// A line of exactly the limit passes and one byte more is refused, whether
// its CR and LF come in one read or the read ends between them.
TEST(ImapFramer, LineLimitHoldsHoweverTheReadsCutTheLine)
{
    struct Case {
        const char* name;
        qsizetype length;  // the line without CR LF
        bool cutBeforeLf;
        bool refused;
    };
    const Case cases[] = {
        {"16 bytes in one read", 16, false, false},
        {"16 bytes, cut between CR and LF", 16, true, false},
        {"17 bytes in one read", 17, false, true},
        {"17 bytes, cut between CR and LF", 17, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray response = "* OK " + QByteArray(c.length - 5, 'x') + "\r\n";
        const qsizetype cut = c.cutBeforeLf ? response.size() - 1 : response.size();
        ImapFramer framer(1024, 16);
        // As the client reads: into the room the framer gives, framing after each read.
        const auto read = [&](QByteArrayView bytes) {
            std::memcpy(framer.writableTail(bytes.size()), bytes.data(), static_cast<size_t>(bytes.size()));
            framer.commit(bytes.size());
            return framer.next();
        };
        try {
            std::optional<QByteArray> got = read(QByteArrayView(response).first(cut));
            if (cut < response.size()) {
                EXPECT_EQ(got, std::nullopt);
                got = read(QByteArrayView(response).sliced(cut));
            }
            EXPECT_FALSE(c.refused);
            EXPECT_EQ(got, response);
        } catch (const ImapProtocolError& error) {
            EXPECT_TRUE(c.refused) << error.toString().toStdString();
        }
    }
}

// The literal cap holds for all the literals of one response together, and
// for what the reader already holds for the message the response names.
TEST(ImapFramer, LiteralCapCoversAWholeResponseAndWhatIsHeld)
{
    ImapFramer framer(64, 1024);
    framer.feed("* 1 FETCH (BODY[1] {40}\r\n" + QByteArray(40, 'x') + " BODY[2] {24}\r\n" + QByteArray(24, 'y') + ")\r\n");
    EXPECT_TRUE(framer.next().has_value());  // 64 in all
    framer.feed("* 2 FETCH (BODY[1] {40}\r\n" + QByteArray(40, 'x') + " BODY[2] {25}\r\n");
    EXPECT_THROW(framer.next(), ImapLiteralTooLarge);

    ImapFramer holding(64, 1024);
    QList<QByteArray> asked;
    holding.setLiteralsHeld([&asked](QByteArrayView head) {
        asked.append(head.toByteArray());
        return head.startsWith("* 1 ") ? 50 : 0;
    });
    holding.feed("* 2 FETCH (BODY[] {64}\r\n" + QByteArray(64, 'x') + ")\r\n* 1 FETCH (BODY[] {14}\r\n"
                 + QByteArray(14, 'x') + ")\r\n* 1 OK no literal\r\n");
    EXPECT_EQ(drain(holding).size(), 3);
    EXPECT_EQ(asked, (QList<QByteArray>{"* 2 FETCH (BODY[] {64}\r", "* 1 FETCH (BODY[] {14}\r"}));
    holding.feed("* 1 FETCH (BODY[] {15}\r\n");
    EXPECT_THROW(holding.next(), ImapLiteralTooLarge);
}

// The line limit holds for the lines of one response together, its literals
// left out: a response that goes on and on with empty literals is refused as
// one long line would be.
TEST(ImapFramer, LineLimitCoversAllTheLinesOfOneResponse)
{
    // "* 1 FETCH (X" (12 bytes), six " BODY[] {0}" and one " BODY[] {3}" (11
    // each) make 89 bytes of lines; the tail after the literal makes the rest.
    QByteArray head = "* 1 FETCH (X";
    for (int i = 0; i < 6; ++i)
        head += " BODY[] {0}\r\n";
    head += " BODY[] {3}\r\nabc";
    ImapFramer framer(64, 100);
    framer.feed(head + QByteArray(10, 'y') + ")\r\n");  // 100
    EXPECT_EQ(framer.next(), head + QByteArray(10, 'y') + ")\r\n");
    ImapFramer over(64, 100);
    over.feed(head + QByteArray(11, 'y') + ")\r\n");  // 101
    EXPECT_THROW(over.next(), ImapProtocolError);

    ImapFramer endless(64, 100);
    QByteArray empties = "* 1 FETCH (X";
    for (int i = 0; i < 9; ++i)
        empties += " BODY[] {0}\r\n";
    endless.feed(empties);
    EXPECT_THROW(endless.next(), ImapProtocolError);
    ImapFramer unfinished(64, 100);  // and while its last line still arrives
    unfinished.feed(head + QByteArray(20, 'y'));
    EXPECT_THROW(unfinished.next(), ImapProtocolError);
}

// A large literal goes into an array of its own as it arrives and comes
// beside its response, where it stood: the buffer never holds it, however the
// reads cut the stream, and next() gives the response as it was sent.
TEST(ImapFramer, LargeLiteralsComeApartFromTheirResponse)
{
    const qsizetype large = ImapFramer::kDetachedLiteralBytes;
    QByteArray literal(large, Qt::Uninitialized);
    for (qsizetype i = 0; i < large; ++i)
        literal[i] = char(i * 31 + i / 977);
    const QByteArray first = "* 1 FETCH (UID 7 BODY[] {" + QByteArray::number(large) + "}\r\n";
    const QByteArray rest = " BODY[1] {3}\r\nabc FLAGS (\\Seen))\r\n";
    const QByteArray input = first + literal + rest + "a1 OK done\r\n";
    QList<qsizetype> cuts;
    for (qsizetype cut = 0; cut < first.size() + 70; ++cut)
        cuts.append(cut);
    for (qsizetype cut = first.size() + large - 70; cut <= input.size(); ++cut)
        cuts.append(cut);
    // Cut at every byte near where the literal starts and ends, then read in
    // steps as the client reads; and once a byte at a time, once whole.
    QList<std::pair<qsizetype, qsizetype>> splits;
    for (const qsizetype cut : cuts)
        splits.append({cut, 65536});
    splits.append({0, 1});
    splits.append({0, input.size()});
    for (const auto& [cut, step] : splits) {
        {
            SCOPED_TRACE("cut at " + std::to_string(cut) + ", then steps of " + std::to_string(step));
            ImapFramer framer;
            QList<QByteArray> views;
            QList<QList<ImapDetachedLiteral>> detached;
            qsizetype mostHeld = 0;
            const auto feed = [&](QByteArrayView piece) {
                framer.feed(piece);
                while (auto view = framer.nextView()) {
                    views.append(view->toByteArray());
                    detached.append(framer.takeDetachedInLast());
                }
                mostHeld = std::max(mostHeld, framer.pendingBytes());
            };
            feed(QByteArrayView(input).first(cut));
            for (qsizetype at = cut; at < input.size(); at += step)
                feed(QByteArrayView(input).sliced(at, std::min(step, input.size() - at)));
            ASSERT_EQ(views, (QList<QByteArray>{first + rest, "a1 OK done\r\n"}));
            ASSERT_EQ(detached[0].size(), 1);
            EXPECT_EQ(detached[0][0].at, first.size());
            EXPECT_TRUE(detached[0][0].bytes == literal);
            EXPECT_TRUE(detached[1].isEmpty());
            EXPECT_LT(mostHeld, input.size() - large + std::max<qsizetype>(cut, step));
        }
    }
    ImapFramer whole;
    whole.feed(input);
    EXPECT_TRUE(whole.next() == first + literal + rest);
}

// The input cut in two at every place, then fed a byte at a time.
QList<QList<QByteArrayView>> splitsOf(const QByteArray& input)
{
    QList<QList<QByteArrayView>> splits;
    for (qsizetype cut = 0; cut <= input.size(); ++cut)
        splits.append({QByteArrayView(input).first(cut), QByteArrayView(input).sliced(cut)});
    QList<QByteArrayView> bytes;
    for (qsizetype i = 0; i < input.size(); ++i)
        bytes.append(QByteArrayView(input).sliced(i, 1));
    splits.append(bytes);
    return splits;
}

// The responses of input fed in pieces, what was read past of each, and the
// most held at once.
struct Fed {
    QList<QByteArray> responses;
    QList<qint64> readPast;
    qsizetype mostHeld = 0;
};

Fed feedInPieces(ImapFramer& framer, const QList<QByteArrayView>& pieces, qint64 (ImapFramer::*readPastInLast)() const)
{
    Fed fed;
    for (const QByteArrayView piece : pieces) {
        framer.feed(piece);
        while (auto response = framer.next()) {
            fed.responses.append(*response);
            fed.readPast.append((framer.*readPastInLast)());
        }
        fed.mostHeld = std::max(fed.mostHeld, framer.pendingBytes());
    }
    return fed;
}

// A literal over the cap that the reader would rather not hold is read past:
// NIL stands in its place and its bytes are dropped as they come, never held,
// however the reads cut them. The next responses are whole.
TEST(ImapFramer, LiteralsReadPastAreDroppedAsTheyCome)
{
    const QByteArray big(100, 'z');
    const QByteArray input = "* 1 FETCH (UID 7 BODY[] {100}\r\n" + big + " FLAGS (\\Seen))\r\n"
                             "* 2 FETCH (UID 8 BINARY[] ~{100+}\r\n" + big + ")\r\n"
                             "* 3 FETCH (UID 9 BODY[] {4}\r\nkept)\r\n"
                             "a1 OK done\r\n";
    const QList<QByteArray> expectedResponses{"* 1 FETCH (UID 7 BODY[] NIL FLAGS (\\Seen))\r\n",
                                              "* 2 FETCH (UID 8 BINARY[] NIL)\r\n",
                                              "* 3 FETCH (UID 9 BODY[] {4}\r\nkept)\r\n", "a1 OK done\r\n"};
    const QList<qint64> expectedReadPast{100, 100, 0, 0};
    const QList<std::pair<QByteArray, qint64>> expectedAsked{{"* 1 FETCH (UID 7 BODY[] {100}\r", 100},
                                                             {"* 2 FETCH (UID 8 BINARY[] ~{100+}\r", 100}};
    for (const QList<QByteArrayView>& pieces : splitsOf(input)) {
        SCOPED_TRACE(pieces.size() == 2 ? "cut at " + std::to_string(pieces[0].size()) : std::string("byte at a time"));
        ImapFramer framer(64, 1024);
        QList<std::pair<QByteArray, qint64>> asked;
        framer.setReadPast([&asked](QByteArrayView head, qint64 literal) {
            asked.append({head.toByteArray(), literal});
            return true;
        });
        const Fed fed = feedInPieces(framer, pieces, &ImapFramer::readPastInLast);
        EXPECT_EQ(fed.responses, expectedResponses);
        EXPECT_EQ(fed.readPast, expectedReadPast);
        EXPECT_EQ(asked, expectedAsked);
        EXPECT_LT(fed.mostHeld, 64);
    }

    // A reader that will not read it past refuses it as before.
    ImapFramer refusing(64, 1024);
    refusing.setReadPast([](QByteArrayView, qint64) { return false; });
    refusing.feed("* 1 FETCH (UID 7 BODY[] {100}\r\n");
    EXPECT_THROW(refusing.next(), ImapLiteralTooLarge);
}

// A response whose lines pass the bound, for a reader that would rather not
// hold it, is read past: only the start of its first line is handed out, and
// the rest is dropped as it comes, its literals too (what they hold never
// read as lines), however the reads cut it. Responses after it are whole;
// one the reader will not read past is held to the line limit as before.
TEST(ImapFramer, ResponsesWhoseLinesPassTheBoundAreReadPast)
{
    const QByteArray parts = QByteArray("(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 1 1)").repeated(6);
    const QByteArray one = "* 1 FETCH (UID 7 BODYSTRUCTURE (" + parts + " \"MIXED\") BODY[HEADER] {5}\r\nhello)\r\n";
    const QByteArray two = "* 2 FETCH (UID 8 BODY[HEADER] {3}\r\nabc BODYSTRUCTURE (" + parts + " \"MIXED\"))\r\n";
    const QByteArray three = "* 3 FETCH (UID 9 BODY[] {4}\r\nkept)\r\n";
    // What a dropped literal holds looks like lines and announcements.
    const QByteArray four =
        "* 4 FETCH (UID 10 BODYSTRUCTURE (" + parts + ") BODY[1] {27}\r\n)\r\na9 OK no\r\n* 5 FETCH {99})\r\n";
    const QByteArray refused = "* 6 FETCH (UID 11 BODYSTRUCTURE (" + parts + "))\r\n";
    const QByteArray input = one + two + three + four + refused + "a1 OK done\r\n";
    const QList<QByteArray> expectedResponses{one.first(100), "* 2 FETCH (UID 8 BODY[HEADER] {3}", three,
                                              four.first(100), refused, "a1 OK done\r\n"};
    const QList<qint64> expectedReadPast{one.size() - 100, two.size() - 33, 0, four.size() - 100, 0, 0};
    for (const QList<QByteArrayView>& pieces : splitsOf(input)) {
        SCOPED_TRACE(pieces.size() == 2 ? "cut at " + std::to_string(pieces[0].size()) : std::string("byte at a time"));
        ImapFramer framer(64, 1024);
        QList<QByteArray> asked;
        framer.setReadPastLines(100, [&asked](QByteArrayView head) {
            asked.append(head.first(std::min<qsizetype>(head.size(), 12)).toByteArray());
            return !head.startsWith("* 6 ");
        });
        const Fed fed = feedInPieces(framer, pieces, &ImapFramer::linesReadPastInLast);
        EXPECT_EQ(fed.responses, expectedResponses);
        EXPECT_EQ(fed.readPast, expectedReadPast);
        EXPECT_EQ(asked.mid(0, 3), (QList<QByteArray>{"* 1 FETCH (U", "* 2 FETCH (U", "* 4 FETCH (U"}));
        EXPECT_TRUE(asked.size() > 3 && asked[3] == "* 6 FETCH (U");
        EXPECT_LE(fed.mostHeld, refused.size());
    }

    // Past the line limit, a response the reader will not read past is refused.
    ImapFramer refusing(64, 150);
    refusing.setReadPastLines(100, [](QByteArrayView) { return false; });
    refusing.feed(one);
    EXPECT_THROW(refusing.next(), ImapProtocolError);
}

TEST(ImapFramer, BracesThatAreNotLiteralsStayText)
{
    ImapFramer framer;
    framer.feed("* OK {x}\r\n* OK {}\r\n* OK text}\r\n");
    EXPECT_EQ(drain(framer), (QList<QByteArray>{"* OK {x}\r\n", "* OK {}\r\n", "* OK text}\r\n"}));
}

}  // namespace
