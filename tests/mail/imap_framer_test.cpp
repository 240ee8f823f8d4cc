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

TEST(ImapFramer, BracesThatAreNotLiteralsStayText)
{
    ImapFramer framer;
    framer.feed("* OK {x}\r\n* OK {}\r\n* OK text}\r\n");
    EXPECT_EQ(drain(framer), (QList<QByteArray>{"* OK {x}\r\n", "* OK {}\r\n", "* OK text}\r\n"}));
}

}  // namespace
