/*
 * Checks how raw mail, as fetched over IMAP, becomes a MailItem record: its headers, body text,
 * HTML, flags, dates and identity. A table of message files drives one parameterised test, while
 * other tests build small messages in place; both go through mapRaw, which wraps the bytes in a
 * FetchedMimeMessage for mapMimeMessage. Tests that need their own uid, mailbox or validity call
 * mapMimeMessage directly. Display times depend on the local time zone, so the fixture class holds
 * one fixed, and the read-back test sets its own. The last two tests compare asynchronous and
 * parallel mapping with direct calls.
 */
#include "data/mail/mime/mime_mapping.h"

#include "core/json.h"
#include "data/mail/html/html_to_text.h"
#include "data/mail/imap/imap_types.h"
#include "data/mail/mime/mail_header_date.h"
#include "tests/support/coro.h"

#include <QFile>
#include <QtConcurrent/QtConcurrentMap>

#include "tests/support/scoped_time_zone.h"

#include <gtest/gtest.h>

#include <ctime>
#include <ostream>
#include <optional>

namespace {

// The account every mapping here runs for. It is also an expected value: a message without a From
// header takes this address as its sender, while its senderAddress stays empty.
const QString kAccount = QStringLiteral("me@example.com");

// Fixtures are kept with plain line ends for reading; servers send CRLF.
QByteArray fixture(const char* name)
{
    // QP_SOURCE_DIR comes from the build, so the tests find the files whatever directory they are
    // started in.
    QFile file(QStringLiteral(QP_SOURCE_DIR "/tests/mail/fixtures/mime/") + QLatin1String(name));
    // ADD_FAILURE marks the test failed but goes on, since the fatal gtest macros cannot be used
    // in a function that returns a value. The caller then gets empty bytes, and its own
    // expectations fail as well.
    if (!file.open(QIODevice::ReadOnly))
        ADD_FAILURE() << "missing fixture " << name;
    QByteArray bytes = file.readAll();
    // The order matters. Folding CRLF to LF first gives a file checked out with either line end
    // the same result; without that step "\r\n" would turn into "\r\r\n".
    bytes.replace("\r\n", "\n").replace("\n", "\r\n");
    return bytes;
}

// Maps one message with uid 42, mailbox INBOX and UIDVALIDITY 7. The defaults describe a read
// message with a usable INTERNALDATE, so a test that is about missing dates or unread mail has to
// pass its own flags and date.
MailItem mapRaw(const QByteArray& raw, QStringList flags = {QStringLiteral("\\Seen")},
                QString internalDate = QStringLiteral("17-Jul-2023 14:30:00 +0200"))
{
    FetchedMimeMessage message{.uid = 42, .flags = flags, .internalDate = internalDate, .raw = raw};
    return mapMimeMessage(message, kAccount, QStringLiteral("INBOX"), 7);
}

class MimeMappingTest : public ::testing::Test {
protected:
private:
    // gtest builds a new fixture object for each test, so the zone is set before the test body
    // runs and lasts until the object goes. Expected strings such as "9:07 AM" hold only while it
    // is in force.
    ScopedTimeZone _zone;
};

// One row of the fixture table: a message file and what its record must hold. Rows are filled by
// position, so a new field in the middle shifts the values of every row after it.
struct MimeCase {
    // Also the source of the test's name, so two rows cannot use the same file.
    const char* file;
    QString subject;
    QString sender;
    QString senderAddress;
    QString body;
    QString htmlBody;  // exact, after trimming
    // Compared with sentAt() on its own, apart from the display string below, so an error in the
    // moment can be told from an error in its local formatting.
    DateTime sentAtUtc;
    QString time;      // in Europe/Berlin
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of MimeCase. It
// makes a failing case show its file name instead of a dump of the struct's bytes.
void PrintTo(const MimeCase& c, std::ostream* out)
{
    *out << c.file;
}

// The same moment as mapRaw's default INTERNALDATE: 14:30 at +0200 is 12:30 UTC. Change the two
// together. Fixtures without a readable Date header are expected to fall back to it.
const DateTime kInternalDate = DateTime::utc(2023, 7, 17, 12, 30);
// kInternalDate as shown in Berlin, where July is two hours ahead of UTC: 12:30 becomes 2:30 PM.
const QString kInternalTime = QStringLiteral("17 Jul 2023, 2:30 PM");

// The first base brings the fixed time zone and makes this a test fixture, the second adds
// GetParam().
class MimeFixtureTest : public MimeMappingTest, public ::testing::WithParamInterface<MimeCase> {};

TEST_P(MimeFixtureTest, MapsFixture)
{
    const MimeCase& c = GetParam();
    const MailItem item = mapRaw(fixture(c.file));
    EXPECT_EQ(item.subject(), c.subject);
    EXPECT_EQ(item.sender(), c.sender);
    EXPECT_EQ(item.senderAddress(), c.senderAddress);
    EXPECT_EQ(item.body(), c.body);
    EXPECT_EQ(item.htmlBody(), c.htmlBody);
    // Fatal on purpose: the next line dereferences the optional, which is undefined when it is
    // empty.
    ASSERT_TRUE(item.sentAt().has_value());
    EXPECT_EQ(*item.sentAt(), c.sentAtUtc);  // kept in UTC; local time is for display
    EXPECT_EQ(item.time(), c.time);
}

// Expected back unchanged, tags included, while the body of the same message comes from its plain
// part.
const QString kAlternativeHtml =
    QStringLiteral("<html><body><p>Spring sale: <b>everything</b> 20% off.</p></body></html>");
// Serves the HTML-only case twice: as the exact htmlBody, and as input to htmlMailToText for the
// expected body. The body check thus follows whatever the converter yields and asks only that the
// mapper uses the same conversion. The entity and the euro sign must stay as they are in the
// stored HTML.
const QString kStatementHtml = QStringLiteral(
    "<html><head><style>p {color: red}</style></head><body>\n"
    "<p>Statement ready &amp; waiting.</p><p>Balance: 10 \u20ac</p>\n"
    "</body></html>");

// Empty braces in the HTML column mean the record must hold no HTML. Times are given twice, in UTC
// and as Berlin shows them, with dates on both sides of the change to summer time: 08:07 UTC on 5
// March is 9:07 AM, one hour ahead, but 11:00 UTC on 15 April is 1:00 PM, two hours ahead.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, MimeFixtureTest,
    ::testing::Values(
        // RFC 2047 words split across a fold, quoted-printable soft breaks, &amp; in plain text.
        MimeCase{"utf8_quoted_printable.eml", QStringLiteral("Grüße aus München ☀"), QStringLiteral("Jürgen Müller"),
                 QStringLiteral("juergen@example.de"),
                 QStringLiteral("Hallo Anna,\n\nschöne Grüße aus München & bis bald – mit einer langen Zeile.\n\nJürgen"),
                 {}, DateTime::utc(2024, 3, 5, 8, 7), QStringLiteral("5 Mar 2024, 9:07 AM")},
        // Labelled ISO-8859-1, but 0x80 is the Windows euro sign.
        MimeCase{"latin1_8bit.eml", QStringLiteral("Café crème"), QStringLiteral("François Lefèvre"),
                 QStringLiteral("francois@example.fr"), QStringLiteral("Voilà le café. Prix : 5 €"), {},
                 DateTime::utc(2024, 1, 10, 16, 45), QStringLiteral("10 Jan 2024, 5:45 PM")},
        // charset given in RFC 2231 form; 0xA4 is the euro sign only in ISO-8859-15.
        MimeCase{"latin9_rfc2231_charset.eml", QStringLiteral("Price"), QStringLiteral("shop@example.fi"),
                 QStringLiteral("shop@example.fi"), QStringLiteral("Total: 12 €"), {},
                 DateTime::utc(2024, 1, 11, 6, 0), QStringLiteral("11 Jan 2024, 7:00 AM")},
        MimeCase{"windows1251_base64.eml", QStringLiteral("Привет из Москвы"), QStringLiteral("Иван Петров"),
                 QStringLiteral("ivan@example.ru"), QStringLiteral("Привет, Ольга!\nКак дела?"), {},
                 DateTime::utc(2024, 1, 12, 9, 0), QStringLiteral("12 Jan 2024, 10:00 AM")},
        // A stateful encoding (ISO-2022-JP) in the Subject, Shift_JIS in the name and body.
        MimeCase{"shift_jis_iso2022jp.eml", QStringLiteral("会議の件について"), QStringLiteral("田中太郎"),
                 QStringLiteral("tanaka@example.jp"), QStringLiteral("お疲れ様です。\n明日の会議は十時からです。"), {},
                 DateTime::utc(2024, 1, 13, 0, 30), QStringLiteral("13 Jan 2024, 1:30 AM")},
        MimeCase{"alternative_full_headers.eml", QStringLiteral("Spring sale"), QStringLiteral("Newsletter Team"),
                 QStringLiteral("news@shop.example"), QStringLiteral("Spring sale: everything 20% off."),
                 kAlternativeHtml, DateTime::utc(2024, 4, 15, 11, 0), QStringLiteral("15 Apr 2024, 1:00 PM")},
        MimeCase{"html_only.eml", QStringLiteral("Your statement"), QStringLiteral("alerts@bank.example"),
                 QStringLiteral("alerts@bank.example"), htmlMailToText(kStatementHtml).trimmed(), kStatementHtml,
                 DateTime::utc(2024, 4, 16, 10, 0), QStringLiteral("16 Apr 2024, 12:00 PM")},
        // A plain part of blanks counts as none: the text comes from the HTML.
        MimeCase{"blank_plain_part.eml", QStringLiteral("Report"), QStringLiteral("tool@example.com"),
                 QStringLiteral("tool@example.com"), QStringLiteral("Report attached below."),
                 QStringLiteral("<p>Report <i>attached</i> below.</p>"), DateTime::utc(2024, 4, 16, 11, 0),
                 QStringLiteral("16 Apr 2024, 1:00 PM")},
        MimeCase{"no_subject_no_date.eml", QStringLiteral("(no subject)"), QStringLiteral("Someone"),
                 QStringLiteral("someone@example.com"), QStringLiteral("Hi there."), {}, kInternalDate,
                 kInternalTime},
        MimeCase{"blank_subject_bad_date.eml", QStringLiteral("(no subject)"), QStringLiteral("Someone"),
                 QStringLiteral("someone@example.com"), QStringLiteral("Hello."), {}, kInternalDate, kInternalTime},
        // Attached text and HTML parts come first but are not the body.
        MimeCase{"attachment_text_first.eml", QStringLiteral("Notes"), QStringLiteral("Carla"),
                 QStringLiteral("carla@example.it"), QStringLiteral("The real body."),
                 QStringLiteral("<p>The real body.</p>"), DateTime::utc(2024, 4, 17, 7, 0),
                 QStringLiteral("17 Apr 2024, 9:00 AM")},
        // The forwarded message's plain text must not stand in for the missing outer one.
        MimeCase{"forwarded_rfc822.eml", QStringLiteral("Fwd: Lunch"), QStringLiteral("Max"),
                 QStringLiteral("max@example.com"), QStringLiteral("See the message below."),
                 QStringLiteral("<div>See the message below.</div>"), DateTime::utc(2024, 4, 18, 13, 0),
                 QStringLiteral("18 Apr 2024, 3:00 PM")},
        MimeCase{"nested_mixed_related.eml", QStringLiteral("Mockups"), QStringLiteral("Designer"),
                 QStringLiteral("design@example.com"), QStringLiteral("Here are the mockups."),
                 QStringLiteral("<p>Here are the <img src=\"cid:logo\"> mockups.</p>"),
                 DateTime::utc(2024, 4, 18, 15, 0), QStringLiteral("18 Apr 2024, 5:00 PM")},
        // No From at all: the account's own address names the sender.
        MimeCase{"no_from.eml", QStringLiteral("Anonymous"), kAccount, QString(), QStringLiteral("Who sent this?"), {},
                 DateTime::utc(2024, 4, 19, 8, 0), QStringLiteral("19 Apr 2024, 10:00 AM")},
        // Raw UTF-8 headers and an unknown charset label over UTF-8 text.
        MimeCase{"unknown_charset_raw_utf8.eml", QStringLiteral("Überraschung für dich"), QStringLiteral("Zoë"),
                 QStringLiteral("zoe@example.nl"), QStringLiteral("Größe: 42 €"), {},
                 DateTime::utc(2024, 4, 19, 9, 0), QStringLiteral("19 Apr 2024, 11:00 AM")},
        // "text" without a subtype is no valid type: RFC 2045 reads it as text/plain.
        MimeCase{"invalid_content_type.eml", QStringLiteral("Status"), QStringLiteral("Old Gateway"),
                 QStringLiteral("gateway@example.net"), QStringLiteral("All systems normal."), {},
                 DateTime::utc(2024, 4, 22, 6, 0), QStringLiteral("22 Apr 2024, 8:00 AM")},
        // With no text of their own, these read as the first message they enclose.
        MimeCase{"forwarded_as_itself.eml", QStringLiteral("Fwd: Tickets"), QStringLiteral("Max"),
                 QStringLiteral("max@example.com"), QStringLiteral("Two tickets for Friday."),
                 QStringLiteral("<p>Two tickets for <b>Friday</b>.</p>"), DateTime::utc(2024, 4, 22, 7, 0),
                 QStringLiteral("22 Apr 2024, 9:00 AM")},
        MimeCase{"digest.eml", QStringLiteral("Weekly digest"), QStringLiteral("List"),
                 QStringLiteral("list@example.org"), QStringLiteral("Hello list."), QStringLiteral("<p>Hello list.</p>"),
                 DateTime::utc(2024, 4, 22, 8, 0), QStringLiteral("22 Apr 2024, 10:00 AM")},
        MimeCase{"attached_message_only.eml", QStringLiteral("Fwd: Invoice"), QStringLiteral("Max"),
                 QStringLiteral("max@example.com"), QStringLiteral("Invoice 42 is due."), {},
                 DateTime::utc(2024, 4, 22, 9, 0), QStringLiteral("22 Apr 2024, 11:00 AM")},
        // GMime reads this as midnight; the minutes are there.
        MimeCase{"glued_zone_date.eml", QStringLiteral("New year"), QStringLiteral("Y2K"),
                 QStringLiteral("y2k@example.com"), QStringLiteral("Still here."), {},
                 DateTime::utc(2001, 1, 1, 0, 1), QStringLiteral("1 Jan 2001, 1:01 AM")},
        // A bounce names its sender without an address.
        MimeCase{"empty_address_from.eml", QStringLiteral("Undelivered Mail Returned to Sender"),
                 QStringLiteral("MAILER DAEMON"), QString(), QStringLiteral("Your message could not be delivered."), {},
                 DateTime::utc(2024, 4, 22, 10, 0), QStringLiteral("22 Apr 2024, 12:00 PM")}),
    [](const ::testing::TestParamInfo<MimeCase>& testInfo) {
        // Test names may hold only letters, digits and underscores, so the name is cut at the
        // first dot: "digest.eml" becomes "digest". A file name with a hyphen would not make a
        // valid test name.
        std::string name = testInfo.param.file;
        name = name.substr(0, name.find('.'));
        return name;
    });

// Uses two messages as opposites: the first has Reply-To, Cc, list headers and a receipt request
// but no thread headers, the second has the thread headers and none of the others. Each field is
// so checked both filled and empty, or with its fallback.
TEST_F(MimeMappingTest, HeadersAndAddressLists)
{
    const MailItem item = mapRaw(fixture("alternative_full_headers.eml"));
    EXPECT_EQ(item.replyToAddress(), QStringLiteral("support@shop.example"));
    // Group members are listed in place of the group.
    EXPECT_EQ(item.toAddresses(), (QStringList{QStringLiteral("alice@example.com"), QStringLiteral("bob@example.com"),
                                               QStringLiteral("carol@example.com")}));
    EXPECT_EQ(item.ccAddresses(), (QStringList{QStringLiteral("dave@example.com"), QStringLiteral("eve@example.com")}));
    EXPECT_EQ(item.messageId(), QStringLiteral("<sale-2024@shop.example>"));
    // Unfolded, otherwise as sent.
    EXPECT_EQ(item.listUnsubscribe(),
              QStringLiteral("<mailto:unsub@shop.example?subject=unsubscribe>, <https://shop.example/unsub?u=42>"));
    EXPECT_EQ(item.listId(), QStringLiteral("Shop News <news.shop.example>"));
    EXPECT_TRUE(item.readReceiptRequested());
    EXPECT_TRUE(item.inReplyTo().isEmpty());
    EXPECT_TRUE(item.references().isEmpty());

    const MailItem reply = mapRaw(fixture("utf8_quoted_printable.eml"));
    EXPECT_EQ(reply.messageId(), QStringLiteral("<abc.123@mail.example.de>"));
    EXPECT_EQ(reply.inReplyTo(), QStringLiteral("<prev.1@mail.example.com>"));
    // The whole chain is kept as one string, with the ids in the order sent and their angle
    // brackets on.
    EXPECT_EQ(reply.references(), QStringLiteral("<root.0@mail.example.com> <prev.1@mail.example.com>"));
    // Without Reply-To the sender is the reply address.
    EXPECT_EQ(reply.replyToAddress(), QStringLiteral("juergen@example.de"));
    EXPECT_EQ(reply.toAddresses(), (QStringList{QStringLiteral("anna@example.com"), QStringLiteral("bob@example.org")}));
    EXPECT_TRUE(reply.ccAddresses().isEmpty());
    EXPECT_FALSE(reply.readReceiptRequested());
    EXPECT_TRUE(reply.listUnsubscribe().isEmpty());
}

TEST_F(MimeMappingTest, HeaderNamesMatchWithoutCaseAndTheFirstWins)
{
    // The two ids differ in value as well as in case, so the result shows which one was taken. The
    // receipt header is there but holds only blanks, which must count as no request.
    const QByteArray raw =
        "From: a@example.com\r\nmessage-id: <first@x>\r\nMESSAGE-ID: <second@x>\r\n"
        "disposition-notification-to:   \r\nSubject: s\r\n\r\nbody\r\n";
    const MailItem item = mapRaw(raw);
    EXPECT_EQ(item.messageId(), QStringLiteral("<first@x>"));
    EXPECT_FALSE(item.readReceiptRequested());  // present but blank
}

// A header block that gives way to text without its blank line, or is not
// there at all: the text is the body, as Python's email and mail clients read it.
TEST_F(MimeMappingTest, TextWhereTheHeaderBlockEndsWithoutItsBlankLineIsTheBody)
{
    struct Case {
        const char* what;
        QByteArray raw;
        QString subject;
        QString body;
    };
    // A line that is neither a field nor a continuation ends the headers and is itself the first
    // line of the body. In the second case "counter to RFC 2822, no blank line" has no colon, so
    // the body starts there, and "X-Not: a header" after it stays text although it looks like a
    // field. An mbox "From " line at the very top is skipped instead, and the fields after it
    // still count. Line ends come out as "\n", and the last one is dropped.
    const Case cases[] = {
        {"no header block", "Send Ppp mailing list submissions to\r\n\tppp@zzz.org\r\n\r\nMore text.\r\n",
         QStringLiteral("(no subject)"), QStringLiteral("Send Ppp mailing list submissions to\n\tppp@zzz.org\n\nMore text.")},
        {"no blank line after the fields",
         "From: a@example.com\r\nSubject: here\r\ncounter to RFC 2822, no blank line\r\nX-Not: a header\r\n",
         QStringLiteral("here"), QStringLiteral("counter to RFC 2822, no blank line\nX-Not: a header")},
        {"line feeds alone", "From: a@example.com\nSubject: lf\nplain text line\n", QStringLiteral("lf"),
         QStringLiteral("plain text line")},
        {"a blank before the colon", "From: a@example.com\r\nSubject : spaced\r\n\r\nBody.\r\n",
         QStringLiteral("spaced"), QStringLiteral("Body.")},
        {"an mbox separator first", "From a@example.com Mon Jan  1 00:00:00 2024\r\nSubject: s\r\n\r\nBody.\r\n",
         QStringLiteral("s"), QStringLiteral("Body.")},
    };
    for (const Case& c : cases) {
        const MailItem item = mapRaw(c.raw);
        EXPECT_EQ(item.subject(), c.subject) << c.what;
        EXPECT_EQ(item.body(), c.body) << c.what;
    }
}

// Flags are matched without regard to case, but the backslash is part of the name: "\\seen" marks
// a message read, while plain "Seen" is some other keyword and leaves it unread. Unknown flags
// such as "$Label1" change neither property.
TEST_F(MimeMappingTest, FlagsAndIdentityFields)
{
    struct FlagCase {
        QStringList flags;
        bool unread;
        bool starred;
    };
    const FlagCase cases[] = {
        {{}, true, false},
        {{QStringLiteral("\\Seen")}, false, false},
        {{QStringLiteral("\\seen"), QStringLiteral("\\FLAGGED")}, false, true},
        {{QStringLiteral("\\Flagged"), QStringLiteral("$Label1")}, true, true},
        {{QStringLiteral("Seen"), QStringLiteral("\\Recent")}, true, false},
    };
    for (const FlagCase& c : cases) {
        // No INTERNALDATE is needed, as this fixture has a readable Date header of its own.
        FetchedMimeMessage message{.uid = 9001, .flags = c.flags, .internalDate = {}, .raw = fixture("no_from.eml")};
        const MailItem item = mapMimeMessage(message, kAccount, QStringLiteral("Inbox"), 1234);
        EXPECT_EQ(item.unread(), c.unread) << c.flags.join(u' ').toStdString();
        EXPECT_EQ(item.starred(), c.starred) << c.flags.join(u' ').toStdString();
        EXPECT_EQ(item.uid(), 9001);
        // A value unlike mapRaw's 7 and unlike the uid, so swapped arguments would show.
        EXPECT_EQ(item.uidValidity(), 1234);
        EXPECT_EQ(item.mailboxPath(), QStringLiteral("Inbox"));  // as the caller wrote it
        EXPECT_FALSE(item.remoteId().has_value());
    }
    FetchedMimeMessage noValidity{.uid = 5, .flags = {}, .internalDate = {}, .raw = fixture("no_from.eml")};
    // Tests whether the optional holds a value, not what the value is: a validity the server did
    // not give must stay absent rather than turn into a number.
    EXPECT_FALSE(mapMimeMessage(noValidity, kAccount, QStringLiteral("INBOX"), std::nullopt).uidValidity());
}

// The order of choice is the Date header, then INTERNALDATE, then nothing. Date headers that are
// almost right, with hour 24, no zone or 31 April, must lead to INTERNALDATE and not to a
// corrected guess.
TEST_F(MimeMappingTest, DateFallsBackToInternalDateOrNothing)
{
    const QByteArray raw = fixture("no_subject_no_date.eml");
    // The date is passed here with its double quotes still on, the form it has in an IMAP
    // response; mapRaw's default has none. Both must read as the same moment.
    EXPECT_EQ(mapRaw(raw, {}, QStringLiteral("\"17-Jul-2023 14:30:00 +0200\"")).sentAt(), kInternalDate);
    // Neither source has a date, so sentAt() is absent and the display time is empty; the current
    // time must not be filled in.
    const MailItem noDates = mapRaw(raw, {}, QString());
    EXPECT_FALSE(noDates.sentAt().has_value());
    EXPECT_TRUE(noDates.time().isEmpty());
    EXPECT_FALSE(mapRaw(raw, {}, QStringLiteral("not a date")).sentAt().has_value());
    // A readable Date header wins over INTERNALDATE.
    EXPECT_EQ(mapRaw(fixture("no_from.eml")).sentAt(), DateTime::utc(2024, 4, 19, 8, 0));
    // One that cannot be read exactly never gives a third time.
    for (const char* date : {"Mon, 22 Apr 2024 24:00:00 +0000", "Mon, 22 Apr 2024 10:00:00", "31 Apr 2024 10:00 +0000"})
        EXPECT_EQ(mapRaw("From: a@example.com\r\nDate: " + QByteArray(date) + "\r\n\r\nx\r\n").sentAt(), kInternalDate)
            << date;
}

// Needs no fixture, since inputs carry their own offset and results are in UTC, so the local zone
// plays no part.
TEST(MailHeaderDate, ReadsExactlyOrNotAtAll)
{
    // The UTC time is the local time minus the offset: 09:07 at -0230 gives 11:37, and 09:07 EST,
    // five hours behind, gives 14:07. Short years follow the old mail rules: 24 is 2024, 99 is
    // 1999, and three digits count from 1900, so 124 is also 2024. Of the zone names here UT, GMT,
    // Z, EST and PDT are read, while CET and the single letter A are refused. Values out of range
    // are refused and not carried over, including second 60, offset hour 24 and offset minute 60.
    const std::pair<const char*, std::optional<DateTime>> cases[] = {
        {"Tue, 05 Mar 2024 09:07:00 +0100", DateTime::utc(2024, 3, 5, 8, 7)},
        {"5 Mar 2024 09:07 -0230", DateTime::utc(2024, 3, 5, 11, 37)},
        {"01 Jan 2001 00:01+0000", DateTime::utc(2001, 1, 1, 0, 1)},
        {"  Tue,5 mar 2024 9:07:30 +0000  ", DateTime::utc(2024, 3, 5, 9, 7, 30)},
        {"Tuesday, 5 March 2024 09:07:00 +0000", DateTime::utc(2024, 3, 5, 9, 7)},
        {"Tue, 5 Mar 2024 09:07:00 +0100 (CET)", DateTime::utc(2024, 3, 5, 8, 7)},
        {"Tue (a (nested) note), 5 Mar 2024 09:07:00 (time) GMT", DateTime::utc(2024, 3, 5, 9, 7)},
        {"Tue, 5 Mar 24 09:07:00 UT", DateTime::utc(2024, 3, 5, 9, 7)},
        {"5 Mar 99 09:07:00 EST", DateTime::utc(1999, 3, 5, 14, 7)},
        {"5 Mar 124 09:07:00 PDT", DateTime::utc(2024, 3, 5, 16, 7)},
        {"29 Feb 2024 23:59:59 Z", DateTime::utc(2024, 2, 29, 23, 59, 59)},
        {"", std::nullopt},
        {"sometime last week", std::nullopt},
        {"Tue, 5 Mar 2024 09:07:00", std::nullopt},  // no zone: which moment is unknown
        {"5 Mar 2024 09:07 A", std::nullopt},
        {"5 Mar 2024 09:07 CET", std::nullopt},
        {"5 Mar 2024 09:07 +010", std::nullopt},
        {"5 Mar 2024 09:07 +2400", std::nullopt},
        {"5 Mar 2024 09:07 +0060", std::nullopt},
        {"5 Mar 2024 24:00 +0000", std::nullopt},
        {"5 Mar 2024 09:60 +0000", std::nullopt},
        {"5 Mar 2024 09:07:60 +0000", std::nullopt},
        {"5 Mar 2024 9 +0000", std::nullopt},
        {"30 Feb 2024 10:00 +0000", std::nullopt},
        {"0 Mar 2024 10:00 +0000", std::nullopt},
        {"5 Mrz 2024 10:00 +0000", std::nullopt},
        {"Di, 5 Mar 2024 10:00 +0000", std::nullopt},
        {"5 Mar 2024 10:00 +0000 and more", std::nullopt},
        {"5 Mar 2024 10:00 +0000 (unclosed", std::nullopt},
        {"Mon, 31 Feb 99999 25:61:61 +9999", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(parseMailHeaderDate(QString::fromLatin1(text)), expected) << text;
}

// The record keeps its moment when read back in another zone, or in the
// repeated hour of a daylight-saving change, and so keeps its identity.
TEST(MimeMappingRecord, KeepsItsMomentAndIdentityWhenReadBack)
{
    // Each case maps a message in writeZone, stores it as JSON and reads it back in readZone;
    // expected is the moment both sides must agree on.
    struct Case {
        const char* name;
        const char* writeZone;
        const char* readZone;
        const char* date;
        DateTime expected;
    };
    // In Berlin 02:30 came twice on 27 October 2024: first at +0200, which is 00:30 UTC, then at
    // +0100, which is 01:30 UTC. A record that stored local time without its offset could not tell
    // the two apart. In the last case 23:30 UTC is already 6 March in Auckland but still 5 March
    // in Honolulu.
    const Case cases[] = {
        {"first of the repeated hour", "Europe/Berlin", "Europe/Berlin", "Sun, 27 Oct 2024 02:30:00 +0200",
         DateTime::utc(2024, 10, 27, 0, 30)},
        {"second of the repeated hour", "Europe/Berlin", "Europe/Berlin", "Sun, 27 Oct 2024 02:30:00 +0100",
         DateTime::utc(2024, 10, 27, 1, 30)},
        {"zone changed", "Europe/Berlin", "America/New_York", "Tue, 05 Mar 2024 09:07:00 +0100",
         DateTime::utc(2024, 3, 5, 8, 7)},
        {"zone changed across the date line", "Pacific/Auckland", "Pacific/Honolulu", "Tue, 05 Mar 2024 23:30:00 +0000",
         DateTime::utc(2024, 3, 5, 23, 30)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No uid: identity falls back to the sender, subject and sentAt.
        const QByteArray raw = "From: a@example.com\r\nSubject: s\r\nDate: " + QByteArray(c.date) + "\r\n\r\nx\r\n";
        // INTERNALDATE is left empty, so the Date header is the sole source of the moment.
        FetchedMimeMessage message{.uid = std::nullopt, .flags = {}, .internalDate = {}, .raw = raw};
        // These two strings are all that passes from the writing zone to the reading one; the
        // mapped item itself ends with the inner block.
        QString stored;
        QString identity;
        {
            // Lives in a block of its own, so that the write zone has ended before the read zone
            // is set below.
            ScopedTimeZone zone(c.writeZone);
            const MailItem item = mapMimeMessage(message, kAccount, QStringLiteral("INBOX"), std::nullopt);
            stored = jsonText(item.toJson());
            identity = item.identity();
        }
        ScopedTimeZone zone(c.readZone);
        // Read while the other zone is in force, so any use of local time in storing or parsing
        // would shift the result.
        const MailItem back = MailItem::fromJson(parseJson(stored));
        EXPECT_EQ(back.sentAt(), c.expected) << stored.toStdString();
        // Identity rests on sentAt here, so a shifted moment would make the stored record look
        // like a different message.
        EXPECT_EQ(back.identity(), identity);
        // Looks for a JSON string that ends in Z, the mark of a time written in UTC.
        EXPECT_TRUE(stored.contains(QStringLiteral("Z\""))) << stored.toStdString();
    }
}

TEST_F(MimeMappingTest, LongHtmlIsDroppedButStillGivesTheBody)
{
    const QByteArray head = "From: big@example.com\r\nSubject: Big\r\nContent-Type: text/html; charset=utf-8\r\n\r\n";
    // Pure ASCII, so their byte sizes equal their lengths in UTF-16 units: 3 and 18. The loop
    // below relies on this when it subtracts them from the wanted length.
    const QByteArray open = "<p>", close = "<b>THE END</b></p>";
    // The limit itself must still be stored, and one unit more must not.
    for (qsizetype length : {kMaxStoredHtmlBodyLength, kMaxStoredHtmlBodyLength + 1}) {
        // "é" is one UTF-16 unit but two bytes: the limit counts characters. A
        // line break (CRLF on the wire) reads as one "\n".
        QByteArray filler;
        // Each round adds two bytes that decode to a single UTF-16 unit, so length - 21 rounds
        // plus the 21 units of markup give exactly length. Every 80th unit is a line break, which
        // keeps the lines short.
        for (qsizetype n = 0; n < length - open.size() - close.size(); ++n)
            filler.append(n % 80 == 79 ? QByteArrayView("\r\n") : QByteArrayView("\xC3\xA9"));
        const QByteArray html = open + filler + close;
        // The line break added here closes the message. It must neither appear in htmlBody nor
        // count against the limit, or the first length would already be too long.
        const MailItem item = mapRaw(head + html + "\r\n");
        const QString expected = QString::fromUtf8(html).replace(QLatin1String("\r\n"), QLatin1String("\n"));
        if (expected.size() <= kMaxStoredHtmlBodyLength)
            EXPECT_EQ(item.htmlBody(), expected);
        else
            EXPECT_TRUE(item.htmlBody().isEmpty());
        // Holds for both lengths, so the text is taken from the HTML even when the HTML is not
        // kept. The closing words prove that the text was made from the whole of it.
        EXPECT_TRUE(item.body().endsWith(QStringLiteral("THE END"))) << length;
    }
}

// A record's text is bounded, as its HTML is: a huge body is cut, never
// inside a character, by both readers alike.
TEST_F(MimeMappingTest, LongTextIsCutOnTheRecord)
{
    struct Case {
        const char* name;
        QByteArray contentType;
        QByteArray text;   // the part's content
        QString expected;  // the record's body
    };
    // Exactly as long as the bound and pure ASCII, so its Latin-1 and UTF-8 bytes are the same and
    // one byte is one unit.
    const QString max(kMaxStoredBodyLength, QLatin1Char('a'));
    // "😀" is two UTF-16 units: one that would end past the bound is left out whole.
    const QByteArray smile = "\xF0\x9F\x98\x80";
    // In the pair case the emoji starts at the last free unit and would end one past the bound.
    // The body is then one unit short, and the "b" after the emoji must not move up into the gap.
    // In the blanks case the cut leaves "x" and a run of blanks, which are trimmed away
    // afterwards, so only "x" remains.
    const Case cases[] = {
        {"plain at the bound", "text/plain; charset=utf-8", max.toLatin1(), max},
        {"plain past it", "text/plain; charset=utf-8", max.toLatin1() + "bcd", max},
        {"a pair across it", "text/plain; charset=utf-8", max.left(max.size() - 1).toLatin1() + smile + "b",
         max.left(max.size() - 1)},
        {"blanks before the cut", "text/plain; charset=utf-8", "x" + QByteArray(kMaxStoredBodyLength, ' ') + "y",
         QStringLiteral("x")},
        {"the text of long HTML", "text/html; charset=utf-8", "<p>" + max.toLatin1() + "bcd</p>", max},
    };
    // Runs the same table through both readers, since a message must give the same record
    // whichever one handles it.
    for (const bool quick : {true, false}) {
        setQuickMimeReaderAllowed(quick);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (quick ? " (quick reader)" : " (GMime)"));
            const MailItem item = mapRaw("From: big@example.com\r\nSubject: Big\r\nContent-Type: " + c.contentType
                                         + "\r\n\r\n" + c.text + "\r\n");
            // The size is compared first, and the text through a plain bool, so a failure reports
            // two numbers instead of printing both huge strings.
            EXPECT_EQ(item.body().size(), c.expected.size());
            EXPECT_TRUE(item.body() == c.expected);
        }
    }
    // The switch outlives this test, so it is set back for those that follow. The checks above do
    // not end the test early, so this line is still reached when one fails.
    setQuickMimeReaderAllowed(true);
}

TEST_F(MimeMappingTest, GarbageInputStillGivesARecord)
{
    // The explicit length of 11 is needed because the bytes start with a NUL, where the plain
    // constructor would stop and give a second empty message. No flags and no date are passed, so
    // the record rests on fallbacks, and a message without flags counts as unread.
    for (const QByteArray& raw : {QByteArray(), QByteArray("\x00\xff\xfe garbage", 11), QByteArray("no headers at all")}) {
        const MailItem item = mapRaw(raw, {}, QString());
        EXPECT_EQ(item.subject(), QStringLiteral("(no subject)"));
        EXPECT_EQ(item.sender(), kAccount);
        EXPECT_EQ(item.uid(), 42);
        EXPECT_TRUE(item.unread());
    }
}

// RFC 2045 5.2: a Content-Type that does not read as type/subtype is text/plain.
TEST_F(MimeMappingTest, InvalidContentTypeReadsAsPlainText)
{
    // Sent as the content for every type below, so the result shows how the type was read: as
    // plain text the tags stay in the body, as HTML they are stripped from the body and kept in
    // htmlBody.
    const QString markup = QStringLiteral("<b>hello</b>");
    struct Case {
        const char* type;
        QString body;
        QString htmlBody;
    };
    // A type with a missing half, such as "text/" or "/plain", falls back to plain text. A comment
    // in parentheses does not spoil a valid type. "application/octet-stream" is valid but not
    // text, so it gives neither body nor HTML; the fallback is for types that cannot be read, not
    // for those that are not shown.
    const Case cases[] = {
        {"text; charset=us-ascii", markup, {}},
        {"text/", markup, {}},
        {"/plain", markup, {}},
        {"application", markup, {}},
        {"text / plain", markup, {}},
        {"TEXT/PLAIN", markup, {}},
        {"text/html (sent by a gateway); charset=utf-8", QStringLiteral("hello"), markup},
        {"application/octet-stream", {}, {}},
    };
    for (const Case& c : cases) {
        const MailItem item =
            mapRaw("From: a@example.com\r\nContent-Type: " + QByteArray(c.type) + "\r\n\r\n<b>hello</b>\r\n");
        EXPECT_EQ(item.body(), c.body) << c.type;
        EXPECT_EQ(item.htmlBody(), c.htmlBody) << c.type;
    }
}

TEST_F(MimeMappingTest, NulInTextPartsReadsAsReplacementCharacter)
{
    const QByteArray head = "From: a@example.com\r\nSubject: s\r\n";
    // Stands for each NUL in the expected text, so the length and the position of the other
    // characters are kept.
    const QString fffd(QChar::ReplacementCharacter);
    struct NulCase {
        const char* name;
        QByteArray raw;
        QString body;
        QString htmlBody;
    };
    // The first case gives its length, 48, because the literal holds a NUL: 39 for the header
    // line, 4 for the line breaks after it, 3 for the text and 2 for the last break. In UTF-16
    // ordinary letters contain zero bytes too, so the replacement has to work on decoded
    // characters and not on the raw bytes.
    const NulCase cases[] = {
        {"raw 8-bit", head + QByteArray("Content-Type: text/plain; charset=utf-8\r\n\r\na\0b\r\n", 48),
         QStringLiteral("a") + fffd + QStringLiteral("b"), {}},
        {"base64, unlabelled",
         head + "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\nYQBiAAA=\r\n",
         QStringLiteral("a") + fffd + QStringLiteral("b") + fffd + fffd, {}},
        {"quoted-printable HTML",
         head + "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
                "<p>x=00y</p>\r\n",
         QStringLiteral("x") + fffd + QStringLiteral("y"), QStringLiteral("<p>x") + fffd + QStringLiteral("y</p>")},
        {"UTF-16", head + "Content-Type: text/plain; charset=utf-16le\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                          "YQAAAGIA\r\n",
         QStringLiteral("a") + fffd + QStringLiteral("b"), {}},
        // UTF-7 spells U+0000 in letters: no zero byte gives it away.
        {"UTF-7", head + "Content-Type: text/plain; charset=utf-7\r\n\r\na+AAA-b\r\n",
         QStringLiteral("a") + fffd + QStringLiteral("b"), {}},
    };
    for (const NulCase& c : cases) {
        const MailItem item = mapRaw(c.raw);
        EXPECT_EQ(item.body(), c.body) << c.name;
        // The stored HTML gets the same replacement as the text made from it.
        EXPECT_EQ(item.htmlBody(), c.htmlBody) << c.name;
    }
}

// CRLF and lone CR read as LF in every charset; in UTF-16 the bytes 0D and
// 0A also occur inside other characters (U+0D0A is "0A 0D").
TEST_F(MimeMappingTest, LineBreaksReadAsLineFeeds)
{
    // Base64 keeps the text's own line breaks apart from those of the message around it, so a lone
    // CR reaches the decoder as it is.
    const QByteArray head = "From: a@example.com\r\nSubject: s\r\nContent-Transfer-Encoding: base64\r\n";
    const std::pair<QByteArray, QString> cases[] = {
        {head + "Content-Type: text/plain; charset=utf-8\r\n\r\neA0KeQ16\r\n", QStringLiteral("x\ny\nz")},
        {head + "Content-Type: text/plain; charset=utf-16le\r\n\r\nCg0NAAoAbwBrAA0AZQBuAGQA\r\n",
         QStringLiteral("\u0D0A\nok\nend")},
    };
    // The message is printed on failure to tell the cases apart; being base64, it has no NUL that
    // would cut the output short.
    for (const auto& [raw, body] : cases)
        EXPECT_EQ(mapRaw(raw).body(), body) << raw.constData();
}

TEST_F(MimeMappingTest, FromFetchResponse)
{
    // The sequence number and the uid differ, so taking one for the other would show. The flags
    // and the date change from bytes to QString, while the section's data must arrive in raw byte
    // for byte.
    ImapMessageData data;
    data.sequence = 3;
    data.uid = 77;
    data.flags = QList<QByteArray>{"\\Seen", "\\Flagged"};
    data.internalDate = QByteArray("17-Jul-2023 14:30:00 +0200");
    data.sections.append(ImapFetchSection{.section = "", .origin = std::nullopt, .data = fixture("no_from.eml")});
    const FetchedMimeMessage message = fetchedMimeMessageFrom(data);
    EXPECT_EQ(message.uid, 77);
    EXPECT_EQ(message.flags, (QStringList{QStringLiteral("\\Seen"), QStringLiteral("\\Flagged")}));
    EXPECT_EQ(message.internalDate, QStringLiteral("17-Jul-2023 14:30:00 +0200"));
    EXPECT_EQ(message.raw, fixture("no_from.eml"));

    // A response with nothing in it gives an absent uid and empty bytes rather than an error.
    const FetchedMimeMessage empty = fetchedMimeMessageFrom(ImapMessageData{});
    EXPECT_FALSE(empty.uid.has_value());
    EXPECT_TRUE(empty.raw.isEmpty());
}

// Six messages that differ in charset and structure, numbered 1 to 6, so a record that ends up in
// the wrong place differs in its uid as well as in its content. All of them have a readable Date,
// so INTERNALDATE is left empty.
QList<FetchedMimeMessage> pageOfFixtures()
{
    QList<FetchedMimeMessage> page;
    qint64 uid = 1;
    for (const char* name : {"utf8_quoted_printable.eml", "shift_jis_iso2022jp.eml", "nested_mixed_related.eml",
                             "latin1_8bit.eml", "forwarded_rfc822.eml", "alternative_full_headers.eml"})
        page.append(FetchedMimeMessage{.uid = uid++, .flags = {}, .internalDate = {}, .raw = fixture(name)});
    return page;
}

TEST_F(MimeMappingTest, AsyncPageKeepsOrderAndMatchesTheDirectMapping)
{
    const QList<FetchedMimeMessage> page = pageOfFixtures();
    // runTask runs the coroutine and hands back its result, which lets a plain test function check
    // it.
    const QList<MailItem> items =
        runTask(mapMimeMessagesAsync(page, kAccount, QStringLiteral("Work"), std::optional<qint64>(3)));
    // Fatal, because the loop below indexes items by the positions of page.
    ASSERT_EQ(items.size(), page.size());
    for (qsizetype i = 0; i < page.size(); ++i)
        EXPECT_EQ(items[i].fields(), mapMimeMessage(page[i], kAccount, QStringLiteral("Work"), 3).fields()) << i;
    // An empty page must finish as well and give an empty list.
    EXPECT_TRUE(runTask(mapMimeMessagesAsync({}, kAccount, QStringLiteral("Work"), std::nullopt)).isEmpty());
}

// Maps 40 copies of the page, 240 messages, on the thread pool. State shared between calls inside
// the mapper would show up as records that differ from those mapped one at a time.
TEST_F(MimeMappingTest, ParallelMappingGivesTheSameRecords)
{
    const QList<FetchedMimeMessage> page = pageOfFixtures();
    QList<FetchedMimeMessage> many;
    for (int round = 0; round < 40; ++round)
        many.append(page);
    // Blocks until the last message is done and returns the results in input order, so position i
    // belongs to the same message in both lists. The lambda runs on several threads at once and
    // only reads what it uses.
    const QList<MailItem> parallel = QtConcurrent::blockingMapped<QList<MailItem>>(many, [](const FetchedMimeMessage& message) {
        return mapMimeMessage(message, kAccount, QStringLiteral("INBOX"), 1);
    });
    // The reference records are made here, one by one, after the parallel run has ended. ASSERT
    // stops at the first difference, so a single cause does not produce up to 240 reports.
    for (qsizetype i = 0; i < many.size(); ++i)
        ASSERT_EQ(parallel[i].fields(), mapMimeMessage(many[i], kAccount, QStringLiteral("INBOX"), 1).fields()) << i;
}

}  // namespace
