// The SMTP client's pure tiers: reply framing, reply and EHLO parsing, command
// lines and the DATA payload.

#include "core/errors.h"
#include "data/mail/smtp/smtp_command.h"
#include "data/mail/smtp/smtp_errors.h"
#include "data/mail/smtp/smtp_framer.h"
#include "data/mail/smtp/smtp_reply.h"

#include "tests/support/qstring_printer.h"

#include <gtest/gtest.h>

namespace {

using Lines = QList<QByteArray>;

// Takes out complete replies until next() has none left. An unfinished one stays in the framer, so
// this can be called after each feed.
QList<Lines> drain(SmtpReplyFramer& framer)
{
    QList<Lines> out;
    while (auto reply = framer.next())
        out.append(*reply);
    return out;
}

// Holds the four replies of kReplies in the same order, with several lines, an empty text and both
// kinds of line end among them; the two constants have to be changed together.
const QByteArray kStream = "220 mail.example.test ESMTP\r\n"
                           "250-mail.example.test\r\n250-SIZE 1000\r\n250 AUTH PLAIN\r\n"
                           "334 \r\n"
                           "535 5.7.8 no\n";  // a bare LF ends a line too

// Line ends are removed, but the code and its separator stay. The blank after "334" is kept too;
// parsing is left to parseSmtpReply().
const QList<Lines> kReplies = {{"220 mail.example.test ESMTP"},
                               {"250-mail.example.test", "250-SIZE 1000", "250 AUTH PLAIN"},
                               {"334 "},
                               {"535 5.7.8 no"}};

TEST(SmtpReplyFramer, SameRepliesHoweverTheBytesArrive)
{
    // Runs up to and including the full size, so one half may be empty. Cuts inside a line end are
    // covered as well: the first line has 27 characters, so a cut at 28 falls between its CR and
    // LF.
    for (qsizetype cut = 0; cut <= kStream.size(); ++cut) {
        SmtpReplyFramer framer;
        framer.feed(QByteArrayView(kStream).first(cut));
        // Draining between the two feeds makes the framer hold on to a half line or a half reply;
        // a single drain at the end would not test that.
        QList<Lines> got = drain(framer);
        framer.feed(QByteArrayView(kStream).sliced(cut));
        got += drain(framer);
        EXPECT_EQ(got, kReplies) << "cut at " << cut;
        EXPECT_EQ(framer.pendingBytes(), 0);
    }
    // One byte per feed splits each code, separator and line end at once, which a single cut
    // cannot do.
    SmtpReplyFramer bytewise;
    QList<Lines> got;
    for (char c : kStream) {
        bytewise.feed(QByteArrayView(&c, 1));
        got += drain(bytewise);
    }
    EXPECT_EQ(got, kReplies);
}

TEST(SmtpReplyFramer, RefusesOversizedLinesAndRepliesAndStaysBroken)
{
    // The arguments are the longest line in bytes and the most lines in a reply. The error has to
    // come before any line end is seen, or a server could fill the buffer with a line that never
    // ends.
    SmtpReplyFramer longLine(16, 4);
    longLine.feed("250 " + QByteArray(13, 'x'));  // 17 bytes, no line end yet
    EXPECT_THROW(longLine.next(), SmtpProtocolError);
    // Even a correct reply is refused after the error, because the framer no longer knows where a
    // reply begins.
    longLine.feed("\r\n250 OK\r\n");
    EXPECT_THROW(longLine.next(), SmtpProtocolError);

    // Four lines against a limit of three, each far below 100 bytes, so only the line count can be
    // the cause.
    SmtpReplyFramer manyLines(100, 3);
    manyLines.feed("250-a\r\n250-b\r\n250-c\r\n250-d\r\n");
    EXPECT_THROW(manyLines.next(), SmtpProtocolError);

    // Exactly at both limits: 4 + 12 = 16 bytes in the first line and three lines in all. The CRLF
    // is not counted, or the first line would be refused at 18.
    SmtpReplyFramer atLimits(16, 3);
    atLimits.feed("250-" + QByteArray(12, 'x') + "\r\n250-b\r\n250 c\r\n");
    EXPECT_EQ(drain(atLimits).size(), 1);
}

TEST(SmtpReply, ParsesCodesAndTexts)
{
    struct Case {
        Lines lines;
        SmtpReply expected;
    };
    // A bare "221" and a "334 " with nothing behind it both give one empty text, not an empty
    // list. Empty lines within a reply are kept, so the texts match the lines received one to one.
    const Case cases[] = {
        {{"250 OK"}, {250, {"OK"}}},
        {{"221"}, {221, {""}}},
        {{"334 "}, {334, {""}}},
        {{"250-first", "250-", "250 last"}, {250, {"first", "", "last"}}},
        {{"554 5.7.1 <x@y>: Relay access denied"}, {554, {"5.7.1 <x@y>: Relay access denied"}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseSmtpReply(c.lines), c.expected) << c.lines.join('|').toStdString();
        EXPECT_EQ(c.expected.text(), c.expected.lines.join(' '));
    }
    // The first digit decides: 2 is positive, 3 intermediate, and both 4 and 5 are failures,
    // whether temporary or permanent.
    EXPECT_TRUE((SmtpReply{250, {}}).isPositive());
    EXPECT_TRUE((SmtpReply{354, {}}).isIntermediate());
    EXPECT_TRUE((SmtpReply{421, {}}).isFailure());
    EXPECT_TRUE((SmtpReply{535, {}}).isFailure());
    EXPECT_FALSE((SmtpReply{354, {}}).isFailure());
}

TEST(SmtpReply, RefusesWhatIsNotAReply)
{
    // All lines have to carry the same code, and only the last may lack the hyphen. A bare "250"
    // ends a reply just as "250 " does, so a line after it is refused too.
    const Lines bad[] = {
        {},
        {"25"},
        {"OK 250"},
        {"150 too low"},
        {"650 too high"},
        {"2x0 letters"},
        {"250_bad separator"},
        {"250-continues", "251 other code"},
        {"250 ends", "250 again"},
        {"250", "250 after bare"},
    };
    for (const Lines& lines : bad)
        EXPECT_THROW(parseSmtpReply(lines), SmtpProtocolError) << lines.join('|').toStdString();
}

TEST(SmtpReply, EhloCapabilities)
{
    struct Case {
        const char* name;
        Lines lines;
        QList<QByteArray> keywords;
        QList<QByteArray> mechanisms;
        std::optional<qint64> size;
    };
    // The first line names the server and is no keyword, and only its first word becomes the
    // domain. Keywords and mechanisms are stored in upper case, without repeats and in the order
    // first seen: "login plain" followed by "PLAIN XOAUTH2" gives LOGIN, PLAIN, XOAUTH2. SIZE
    // without a usable number stays a keyword but sets no limit.
    const Case cases[] = {
        {"standard", {"250-mail.test Hello", "250-PIPELINING", "250-SIZE 52428800", "250-AUTH PLAIN LOGIN", "250 8BITMIME"},
         {"PIPELINING", "SIZE", "AUTH", "8BITMIME"}, {"PLAIN", "LOGIN"}, 52428800},
        {"old AUTH= form beside the new one, any case",
         {"250-mail.test", "250-auth=login plain", "250-AUTH PLAIN XOAUTH2", "250 starttls"},
         {"AUTH", "STARTTLS"}, {"LOGIN", "PLAIN", "XOAUTH2"}, std::nullopt},
        {"no extensions", {"250 mail.test"}, {}, {}, std::nullopt},
        {"size without a usable number", {"250-mail.test", "250-SIZE", "250 SIZE zero"}, {"SIZE"}, {}, std::nullopt},
        {"blank and tab separated", {"250-mail.test", "250-AUTH\tCRAM-MD5  PLAIN ", "250 "}, {"AUTH"}, {"CRAM-MD5", "PLAIN"},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SmtpCapabilities caps = parseEhloReply(parseSmtpReply(c.lines));
        EXPECT_EQ(caps.domain, "mail.test");
        EXPECT_EQ(caps.keywords, c.keywords);
        EXPECT_EQ(caps.authMechanisms, c.mechanisms);
        EXPECT_EQ(caps.maxMessageBytes, c.size);
        // Asks in lower case while the list is in upper case, so the lookup has to ignore case.
        for (const QByteArray& mechanism : c.mechanisms)
            EXPECT_TRUE(caps.offersAuth(mechanism.toLower()));
    }
    const SmtpCapabilities caps = parseEhloReply(parseSmtpReply({"250-mail.test", "250 STARTTLS"}));
    EXPECT_TRUE(caps.has("starttls"));
    EXPECT_FALSE(caps.offersAuth("PLAIN"));
}

TEST(SmtpCommand, LinesAndTheirLogForms)
{
    struct Case {
        SmtpCommand command;
        QByteArray bytes;
        QString log;
    };
    // Arguments are trimmed for EHLO and IP addresses put in brackets, with "IPv6:" in front for
    // the second kind. The log form hides a login response but shows an empty one as "C: ", since
    // there is nothing to hide.
    const Case cases[] = {
        {SmtpCommand::ehlo(QStringLiteral("smtp.example.com")), "EHLO smtp.example.com\r\n", "C: EHLO smtp.example.com"},
        {SmtpCommand::ehlo(QStringLiteral(" 127.0.0.1 ")), "EHLO [127.0.0.1]\r\n", "C: EHLO [127.0.0.1]"},
        {SmtpCommand::ehlo(QStringLiteral("::1")), "EHLO [IPv6:::1]\r\n", "C: EHLO [IPv6:::1]"},
        {SmtpCommand::startTls(), "STARTTLS\r\n", "C: STARTTLS"},
        {SmtpCommand::auth("LOGIN"), "AUTH LOGIN\r\n", "C: AUTH LOGIN"},
        {SmtpCommand::auth("PLAIN", "AGEAYg=="), "AUTH PLAIN AGEAYg==\r\n", "C: AUTH PLAIN ***"},
        {SmtpCommand::saslResponse("c2VjcmV0"), "c2VjcmV0\r\n", "C: ***"},
        {SmtpCommand::saslResponse(""), "\r\n", "C: "},
        {SmtpCommand::mailFrom(QStringLiteral("me@example.com")), "MAIL FROM:<me@example.com>\r\n",
         "C: MAIL FROM:<me@example.com>"},
        {SmtpCommand::rcptTo(QStringLiteral("o'neil+x@example.com")), "RCPT TO:<o'neil+x@example.com>\r\n",
         "C: RCPT TO:<o'neil+x@example.com>"},
        {SmtpCommand::data(), "DATA\r\n", "C: DATA"},
        {SmtpCommand::quit(), "QUIT\r\n", "C: QUIT"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.command.bytes, c.bytes);
        EXPECT_EQ(c.command.logLine, c.log);
    }
    // The name includes the mechanism but not the response "x", so it can be used in error
    // messages.
    EXPECT_EQ(SmtpCommand::auth("PLAIN", "x").name, "AUTH PLAIN");
    EXPECT_EQ(SmtpCommand::mailFrom(QStringLiteral("a@b.c")).name, "MAIL FROM");
}

TEST(SmtpCommand, RefusesArgumentsThatCouldEndTheLine)
{
    // A line break would let the rest of an address run as a command of its own, and an angle
    // bracket would close or reopen the path early. Blanks, control characters, letters outside
    // ASCII and an empty address are refused as well.
    const QString addresses[] = {
        QStringLiteral("a@b.c\r\nRCPT TO:<evil@x.y>"),
        QStringLiteral("a@b.c\n"),
        QStringLiteral("a\x01@b.c"),
        QStringLiteral("a b@c.d"),
        QStringLiteral("a@b.c>"),
        QStringLiteral("<a@b.c"),
        QStringLiteral("jörg@b.c"),
        QString(),
    };
    for (const QString& address : addresses) {
        EXPECT_THROW(SmtpCommand::mailFrom(address), ArgumentError) << address.toStdString();
        EXPECT_THROW(SmtpCommand::rcptTo(address), ArgumentError) << address.toStdString();
    }
    EXPECT_THROW(SmtpCommand::ehlo(QStringLiteral("host\r\nQUIT")), ArgumentError);
    EXPECT_THROW(SmtpCommand::ehlo(QStringLiteral("two words")), ArgumentError);
    EXPECT_THROW(SmtpCommand::auth("PLAIN", "abc\r\nQUIT"), ArgumentError);
    EXPECT_THROW(SmtpCommand::saslResponse("abc\ndef"), ArgumentError);
}

TEST(SmtpCommand, DataPayloadEndsLinesWithCrlfAndStuffsDots)
{
    struct Case {
        QByteArray message;
        QByteArray payload;
    };
    // A dot is doubled only at the start of a line, so "a.b" stays as it is. CRLF, a bare LF and a
    // bare CR each end a line: "a\nb\rc\r\n" becomes three lines. A message that already ends its
    // last line gets no extra empty one, and an empty message is just the closing dot.
    const Case cases[] = {
        {"", ".\r\n"},
        {"a", "a\r\n.\r\n"},
        {"a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
        {"a\nb\rc\r\n", "a\r\nb\r\nc\r\n.\r\n"},
        {".\r\n", "..\r\n.\r\n"},
        {"x\r\n.\r\n..y\r\n. z", "x\r\n..\r\n...y\r\n.. z\r\n.\r\n"},
        {"a.b\r\n\r\n.", "a.b\r\n\r\n..\r\n.\r\n"},
        {"\r\n\r\n", "\r\n\r\n.\r\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(smtpDataPayload(c.message), c.payload) << c.message.toStdString();
}

TEST(SmtpCommand, SaslResponses)
{
    // The explicit length is needed for the zero bytes: 1 + 6 for the address, 1 + 6 for the
    // password, where "ä" takes two bytes, make 14. The first zero has nothing before it because
    // no separate authorization identity is sent.
    EXPECT_EQ(QByteArray::fromBase64(saslPlainResponse(QStringLiteral("me@x.y"), QStringLiteral("pä ss"))),
              QByteArray("\0me@x.y\0p\xc3\xa4 ss", 14));
    // The literal is split after \x01 because the "a" of "auth" would otherwise be read as a
    // further hex digit.
    EXPECT_EQ(QByteArray::fromBase64(saslXOAuth2Response(QStringLiteral("me@x.y"), QStringLiteral("tok"))),
              QByteArray("user=me@x.y\x01" "auth=Bearer tok\x01\x01"));
    // A zero byte in the password, or \x01 in a token, is the separator of the format itself and
    // would shift the fields, so both are refused.
    EXPECT_THROW(saslPlainResponse(QStringLiteral("me"), QString(QChar(0))), ArgumentError);
    EXPECT_THROW(saslXOAuth2Response(QStringLiteral("me"), QStringLiteral("a\x01" "b")), ArgumentError);
}

TEST(SmtpException, CarriesTheReplyAndNamesRejectedAuthentication)
{
    // The 535 gets the note about authentication in its text, while the 550 below does not. The
    // lines of a longer reply are joined with a blank.
    const SmtpException rejected("AUTH PLAIN", SmtpReply{535, {"5.7.8 Error: bad"}});
    EXPECT_EQ(rejected.toString(), QStringLiteral("SmtpException: AUTH PLAIN failed: 535 5.7.8 Error: bad "
                                                  "(authentication rejected)"));
    const SmtpException refused("RCPT TO", SmtpReply{550, {"5.1.1 <x@y.z>: unknown", "try again"}});
    EXPECT_EQ(refused.toString(), QStringLiteral("SmtpException: RCPT TO failed: 550 5.1.1 <x@y.z>: unknown try again"));
    EXPECT_EQ(refused.reply().code, 550);
}

}  // namespace
