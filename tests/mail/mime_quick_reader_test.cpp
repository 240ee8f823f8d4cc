// Most messages are mapped without GMime's tree; whatever the quick reader
// takes must map exactly as GMime maps it, and what it cannot be sure of it
// must leave to GMime.
#include "data/mail/mime/mime_mapping.h"
#include "data/mail/mime/mime_quick_reader.h"

#include "core/json.h"
#include "tests/support/scoped_time_zone.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <ostream>

namespace {

// Maps `raw` with the quick reader let in or shut out. The choice is not an argument of
// mapMimeMessage but a setting kept outside this function, so it has to be made before the call
// and put back after it. Everything else given to the mapping is fixed, so two calls with the same
// bytes differ only by the reader.
MailItem mapWith(const QByteArray& raw, bool quick)
{
    setQuickMimeReaderAllowed(quick);
    // UID, flags, internal date, own address, folder and the 7 below are the same for both
    // readers. If one varied between the calls, expectSameMapping would report a difference that
    // has nothing to do with parsing.
    const FetchedMimeMessage message{.uid = 42,
                                     .flags = {QStringLiteral("\\Seen")},
                                     .internalDate = QStringLiteral("17-Jul-2023 14:30:00 +0200"),
                                     .raw = raw};
    MailItem item = mapMimeMessage(message, QStringLiteral("me@example.com"), QStringLiteral("INBOX"), 7);
    // Set back to true whatever `quick` was: after a GMime-only mapping, later callers would
    // otherwise find the quick reader still switched off.
    setQuickMimeReaderAllowed(true);
    return item;
}

// Both readers, field by field; the records printed when they differ.
void expectSameMapping(const QByteArray& raw, const std::string& what)
{
    // If the quick reader declines `raw`, GMime does the mapping both times and the comparison
    // holds trivially. This is why the tests also call readQuickMime themselves, to see whether it
    // really took the message.
    const MailItem quick = mapWith(raw, true);
    const MailItem full = mapWith(raw, false);
    // Equality is judged on fields() alone. The JSON is only for reading a failure: GoogleTest
    // evaluates what is streamed after an expectation only when it fails, so passing cases don't
    // pay for it.
    EXPECT_TRUE(quick.fields() == full.fields())
        << what << "\nquick: " << jsonBytes(quick.toJson()).toStdString()
        << "\nGMime: " << jsonBytes(full.toJson()).toStdString();
}

// Gives each line feed exactly one CR before it, also in text that mixes both line ends. CRLF is
// folded to LF first; without that step an existing "\r\n" would become "\r\r\n". So "a\r\nb\n"
// goes through "a\nb\n" to "a\r\nb\r\n". A CR that no line feed follows stays as it is.
QByteArray crlf(QByteArray text)
{
    return text.replace("\r\n", "\n").replace("\n", "\r\n");
}

class MimeQuickReaderTest : public ::testing::Test {
private:
    // Held as a member so that it lives as long as the fixture. GoogleTest builds a new fixture
    // object for each test, so both mappings of a comparison run within the same instance's
    // lifetime.
    ScopedTimeZone _zone;
};

// One message and what readQuickMime should do with it. The text is a C string read up to its
// first NUL, so a message with a zero byte inside can't be written this way.
struct QuickCase {
    const char* name;
    const char* message;  // LF line ends; tested with LF and with CRLF
    // Speaks of readQuickMime's answer only. The mapping must match GMime's whether this is true
    // or false, and a message that is read may still be mapped by GMime, as the last case of the
    // table is.
    bool taken;           // whether the quick reader reads it rather than GMime
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// QuickCase. Without it a failing parameter would be shown as the raw bytes of the struct.
void PrintTo(const QuickCase& c, std::ostream* out)
{
    *out << c.name;
}

// WithParamInterface adds the parameter to a fixture that already derives from ::testing::Test;
// TestWithParam would bring in a second Test base.
class QuickReaderCases : public MimeQuickReaderTest, public ::testing::WithParamInterface<QuickCase> {};

TEST_P(QuickReaderCases, MapsAsGMimeDoes)
{
    const QuickCase& c = GetParam();
    const QByteArray lf(c.message);
    // Both line ends must give the same `taken`, so a case can't be one that the quick reader
    // reads with LF but declines with CRLF.
    for (const QByteArray& raw : {lf, crlf(lf)}) {
        EXPECT_EQ(readQuickMime(raw).has_value(), c.taken) << c.name;
        expectSameMapping(raw, c.name);
    }
}

// GoogleTest numbers the cases by position, so inserting one in the middle renames those after it.
// Cases that are read come first, then those left to GMime, then one that is read yet mapped by
// GMime. In the literals a hex escape runs on for as long as hex digits follow, which is why the
// "e" after \x9f is written \x65: "\x9fe" would be a single escape.
INSTANTIATE_TEST_SUITE_P(
    Shapes, QuickReaderCases,
    ::testing::Values(
        QuickCase{"plain", "From: Ann <ann@example.com>\nSubject: Hi\nDate: Tue, 5 Mar 2024 09:07:00 +0100\n\nHello\n",
                  true},
        QuickCase{"no trailing line break", "From: ann@example.com\nSubject: Hi\n\nHello", true},
        QuickCase{"folded and encoded headers",
                  "From: =?utf-8?q?J=C3=BCrgen?=\n =?utf-8?q?_M=C3=BCller?= <j@example.de>\n"
                  "To: a@example.com,\n\tb@example.com, Group: c@example.com, d@example.com;\n"
                  "Cc: \"Last, First\" <e@example.com>\nReply-To: <reply@example.com>\n"
                  "Subject: =?UTF-8?B?R3LDvMOfZQ==?=\n =?UTF-8?B?IGF1cyBNw7xuY2hlbg==?=  and\n   more\n"
                  "Message-ID: <id@example.com>\nIn-Reply-To: <p@example.com>\n"
                  "References: <a@example.com>\n <b@example.com>\nList-Unsubscribe: <https://example.com/u>\n"
                  "List-ID: News <news.example.com>\nDisposition-Notification-To: ann@example.com\n\nBody\n",
                  true},
        QuickCase{"glued encoded word and unquoted punctuation in a name",
                  "From: Sales=?utf-8?q?_Team?= Dept. <s@example.com>\nSubject: x=?utf-8?q?y?=z\n\nB\n", true},
        QuickCase{"empty address", "From: MAILER DAEMON <>\nSubject: Bounce\n\nGone\n", true},
        QuickCase{"no From", "Subject: Anonymous\n\nText\n", true},
        QuickCase{"quoted-printable soft break at the end",
                  "From: a@example.com\nContent-Type: text/plain; charset=utf-8\n"
                  "Content-Transfer-Encoding: Quoted-Printable\n\nGr=C3=BC=C3=9Fe an=\n alle=\n",
                  true},
        QuickCase{"base64 latin-1", "From: a@example.com\nContent-Type: text/plain; charset=\"ISO-8859-1\"\n"
                                    "Content-Transfer-Encoding: base64\n\nQ2Fm6SBjcuhtZQ0KIIA=\n", true},
        QuickCase{"broken base64 and quoted-printable",
                  "From: a@example.com\nContent-Type: multipart/alternative; boundary=b\n\n--b\n"
                  "Content-Transfer-Encoding: base64\n\nSGVsbG8*gd29y!bGQ\n--b\nContent-Type: text/html\n"
                  "Content-Transfer-Encoding: quoted-printable\n\n<p>=ZZ=4=\n</p>=\n--b--\n",
                  true},
        QuickCase{"bare CR in a body", "From: a@example.com\n\none\rtwo\r\rthree\n", true},
        QuickCase{"8-bit unlabelled text", "From: a@example.com\nContent-Transfer-Encoding: 8bit\n\nVoil\xe0 5 \x80\n",
                  true},
        QuickCase{"alternative with preamble and epilogue",
                  "From: a@example.com\nContent-Type: multipart/alternative;\n boundary=\"=_b 1\"\n\n"
                  "This is a preamble\n--=_b 1\nContent-Type: text/plain; charset=us-ascii\n\nplain text\n\n"
                  "--=_b 1\nContent-Type: text/html; charset=utf-8\n\n<p>html</p>\n--=_b 1--\nepilogue\n",
                  true},
        QuickCase{"text parts after an attached text part",
                  "From: a@example.com\nContent-Type: multipart/mixed; boundary=m\n\n--m\n"
                  "Content-Type: text/plain\nContent-Disposition: attachment; filename*=utf-8''n%C3%B6tes.txt\n\n"
                  "notes\n--m\nContent-Type: text/plain\nContent-Disposition: inline\n\nthe body\n--m--\n",
                  true},
        QuickCase{"nested mixed, related and alternative, attachment last",
                  "From: a@example.com\nContent-Type: multipart/mixed; boundary=outer\n\n--outer\n"
                  "Content-Type: multipart/related; boundary=rel\n\n--rel\n"
                  "Content-Type: multipart/alternative; boundary=alt\n\n--alt\nContent-Type: text/plain\n\n"
                  "plain\n--alt\nContent-Type: text/html\n\n<p>html</p>\n--alt--\n\n--rel\n"
                  "Content-Type: image/png\nContent-Transfer-Encoding: base64\n\niVBORw0KGgo=\n--rel--\n"
                  "--outer\nContent-Type: application/pdf\n\n%PDF\n--outer--\n",
                  true},
        QuickCase{"html only in a mixed message with a later plain attachment",
                  "From: a@example.com\nContent-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: text/html\n\n"
                  "<p>Only &amp; html</p>\n--m\nContent-Type: text/plain\nContent-Disposition: attachment\n\nx\n"
                  "--m--\n",
                  true},
        QuickCase{"an empty part before the body",
                  "From: a@example.com\nContent-Type: multipart/mixed; boundary=m\n\n--m\n\n--m\n"
                  "Content-Type: text/plain\n\nsecond\n--m--\n",
                  true},
        QuickCase{"a part with no content at all",
                  "From: a@example.com\nContent-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: text/plain\n"
                  "\n--m\nContent-Type: text/html\n\n<b>x</b>\n--m--\n",
                  true},
        QuickCase{"lines like boundaries in a body",
                  "From: a@example.com\nContent-Type: multipart/alternative; boundary=b\n\n--b\n\n-- \nsig\n--c\n"
                  "--\n--b\nContent-Type: text/html\n\n<p>x</p>\n--b--\n",
                  true},
        QuickCase{"an attachment root still reads", "From: a@example.com\nContent-Disposition: attachment\n\nText\n",
                  true},
        QuickCase{"UTF-16 text", "From: a@example.com\nContent-Type: text/plain; charset=utf-16le\n"
                                 "Content-Transfer-Encoding: base64\n\nSABpAA0ACgB5AG8AdQA=\n", true},
        QuickCase{"unknown charset", "From: a@example.com\nContent-Type: text/plain; charset=x-none\n\nplain \xc3\xa9\n",
                  true},
        QuickCase{"Sender but no From", "Sender: s@example.com\nSubject: x\n\nbody\n", true},
        QuickCase{"no headers at all", "\nJust a body\n", true},
        QuickCase{"attachment with an RFC 2231 name and an unknown encoding",
                  "From: a@example.com\nContent-Type: multipart/mixed; boundary=m\n\n--m\n"
                  "Content-Type: application/pdf; name*=utf-8''R%C3%A9sum%C3%A9.pdf\n"
                  "Content-Transfer-Encoding: x-unknown\nContent-Disposition: attachment; filename*0=a;\n\n%PDF\n"
                  "--m\nContent-Type: text/plain\n\nafter the attachment\n--m--\n",
                  true},
        QuickCase{"header names with punctuation",
                  "From: a@example.com\nX(1): a\nX[2]: b\nX\"3\": c\nX@4,5;6/7=8?9{}\\: d\nSubject: after them\n\nbody\n",
                  true},
        QuickCase{"header line of punctuation only", "From: a@example.com\n---: x\nSubject: s\n\nbody\n", true},
        // Left to GMime.
        QuickCase{"a line of blanks in the headers", "From: a@example.com\n \nSubject: x\n\nbody\n", false},
        QuickCase{"raw UTF-8 in a header", "From: J\xc3\xbcrgen <j@example.de>\nSubject: Gr\xc3\xbc\xc3\x9f\x65\n\nx\n",
                  false},
        QuickCase{"two Subjects", "Subject: one\nSubject: two\n\nx\n", false},
        QuickCase{"two Content-Types", "Content-Type: text/html\nContent-Type: text/plain\n\nx\n", false},
        QuickCase{"comment in Content-Type", "Content-Type: text/html (really); charset=utf-8\n\n<b>x</b>\n", false},
        QuickCase{"RFC 2231 charset", "Content-Type: text/plain; charset*=utf-8''utf-8\n\nx\n", false},
        QuickCase{"invalid Content-Type", "Content-Type: text\n\nx\n", false},
        QuickCase{"uuencode", "Content-Transfer-Encoding: x-uuencode\n\nbegin 644 a\n`\nend\n", false},
        QuickCase{"enclosed message",
                  "Content-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: message/rfc822\n\nSubject: in\n\n"
                  "inner\n--m--\n",
                  false},
        QuickCase{"digest", "Content-Type: multipart/digest; boundary=d\n\n--d\n\nSubject: in\n\nx\n--d--\n", false},
        QuickCase{"never closed",
                  "Content-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: text/html\n\n<p>x</p>\n", false},
        QuickCase{"boundary line with trailing text",
                  "Content-Type: multipart/mixed; boundary=m\n\n--m\n\nx\n--mx\n--m--\n", false},
        QuickCase{"boundary line with padding", "Content-Type: multipart/mixed; boundary=m\n\n--m \n\nx\n--m--\n",
                  false},
        QuickCase{"outer boundary ends an inner part",
                  "Content-Type: multipart/mixed; boundary=o\n\n--o\nContent-Type: multipart/alternative; boundary=i\n\n"
                  "--i\n\nx\n--o--\n",
                  false},
        QuickCase{"one boundary the prefix of another",
                  "Content-Type: multipart/mixed; boundary=ab\n\n--ab\nContent-Type: multipart/mixed; boundary=abc\n\n"
                  "--abc\n\nx\n--abc--\n--ab--\n",
                  false},
        QuickCase{"no boundary parameter", "Content-Type: multipart/mixed\n\n--m\n\nx\n--m--\n", false},
        QuickCase{"header without a colon", "From: a@example.com\nnot a header\n\nx\n", false},
        QuickCase{"continuation first", " folded: x\nFrom: a@example.com\n\nx\n", false},
        QuickCase{"space before the colon", "Subject : x\n\ny\n", false},
        // Read, but mapped by GMime, which may find an enclosed message.
        QuickCase{"blank text only", "From: a@example.com\n\n   \n", true}));

struct AddressCase {
    const char* value;
    // Tells what readQuickAddressList returns, not whether the whole message is left to GMime. A
    // group such as "Team: ...;" is false here, while the message with folded headers above has a
    // group in its To and is still taken.
    bool plain;  // read without GMime's objects
};

// Each list as From, To, Cc and Reply-To at once.
TEST_F(MimeQuickReaderTest, AddressListsMapAsGMimeDoes)
{
    const AddressCase cases[] = {
        {"ann@example.com", true},
        {"<ann@example.com>", true},
        {"Ann Smith <ann@example.com>", true},
        {"  Ann   <ann@Example.COM>  ", true},
        {"\"Smith, Ann\" <ann@example.com>", true},
        {"O'Brien <o.brien+tag@mail.example.co.uk>", true},
        {"=?utf-8?q?Ren=C3=A9e?= Sender <renee@example.com>", true},
        {"=?utf-8?b?UmVuw6ll?= =?utf-8?b?IFNlbmRlcg==?= <renee@example.com>", true},
        {"=?iso-8859-1?q?Fran=E7ois?= <f@example.fr>, b@example.com,\n c <c@example.com>", true},
        {"=?utf-8?q?broken <x@example.com>", false},
        {"a@example.com,b@example.com", true},
        {"", true},
        {"Team: a@example.com, b@example.com;", false},
        {"ann@example.com (Ann)", false},
        {"Sales Dept. <s@example.com>", false},
        {"Sales=?utf-8?q?_Team?= <s@example.com>", false},
        {"\"Ann \\\"Q\\\" Smith\" <a@example.com>", false},
        {"\"=?utf-8?q?Ren=C3=A9e?=\" <renee@example.com>", false},
        {"\"a b\"@example.com", false},
        {"someone@xn--mnchen-3ya.de", false},
        {"a@example.com,", false},
        {"a@example.com,, b@example.com", false},
        {"undisclosed-recipients:;", false},
        {"Ann <ann@example.com> trailing", false},
        {"not an address", false},
        {"=?UTF-8?Q?M=C3=BCll[r?= <j@example.de>", false},
        {"undisclosed-recipients:;, kept@example.com, (unclosed", false},
    };
    for (const AddressCase& c : cases) {
        const QByteArray value(c.value);
        // The value goes in just as written, so the list folded over two lines is read here with a
        // bare line feed. In the message below crlf() turns that same fold into CRLF.
        EXPECT_EQ(readQuickAddressList(value).has_value(), c.plain) << c.value;
        // The same list stands in four headers, so one value checks every address field that is
        // mapped from them, also when From itself holds several addresses or none.
        expectSameMapping(crlf("From: " + value + "\nTo: " + value + "\nCc: " + value + "\nReply-To: " + value
                               + "\nSubject: s\n\nbody\n"),
                          c.value);
    }
}

// Every message the other tests and the fuzzer keep, as sent (CRLF) and with
// bare line feeds, must map the same either way.
TEST_F(MimeQuickReaderTest, FixturesAndCorpusMapAsGMimeDoes)
{
    // `files` counts files and `taken` counts readings, up to three for each file. The least that
    // passes the last check is therefore seven files read in all three forms, which makes 21.
    int taken = 0, files = 0;
    for (const char* folder : {"/tests/mail/fixtures/mime", "/fuzz/corpus/mime_mapping"}) {
        const QDir dir(QStringLiteral(QP_SOURCE_DIR) + QLatin1String(folder));
        // A folder that is missing or has moved gives an empty list and no error, so the loop
        // would pass without comparing anything. The count of files after the loops is what
        // notices it.
        for (const QString& name : dir.entryList(QDir::Files)) {
            QFile file(dir.filePath(name));
            // ASSERT leaves the test at the first file that can't be opened, whereas a mapping
            // that differs is only recorded and the remaining files are still compared.
            ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
            const QByteArray bytes = file.readAll();
            QByteArray lf = bytes;
            lf.replace("\r\n", "\n");
            // The stored bytes come first because they may mix line ends, which the other two
            // forms even out. For a file that is CRLF throughout, the first and third are the
            // same.
            for (const QByteArray& raw : {bytes, lf, crlf(bytes)}) {
                taken += readQuickMime(raw).has_value();
                expectSameMapping(raw, name.toStdString());
            }
            ++files;
        }
    }
    EXPECT_GT(files, 40);
    EXPECT_GT(taken, 20);  // the comparison means something only where it reads
}

struct ContentCase {
    const char* message;
    // Compared before any transfer decoding or charset conversion, so a stray CR counts.
    const char* plain;  // the first part's content as it lies in the message
};

// The line break before a boundary is taken to be as long as the boundary
// line's own, whatever it really is; GMime reads it so.
TEST_F(MimeQuickReaderTest, ContentEndsWhereGMimeEndsIt)
{
    // Before "--b--\r\n" two bytes go, whatever they are: "abc\r.\n" leaves "abc\r", and "x\n"
    // leaves nothing. Before "--b--\n" one byte goes, so "abc\r\n" keeps its CR. A boundary line
    // that the message's end cuts off counts as one byte too: "abc.\n" leaves "abc.". Where the
    // part has no content there is nothing to take, and the result stays empty. A root part has no
    // boundary after it and keeps all its line breaks.
    const ContentCase cases[] = {
        {"Content-Type: multipart/mixed; boundary=b\n\n--b\n\nabc\r.\n--b--\r\n", "abc\r"},
        {"Content-Type: multipart/mixed; boundary=b\n\n--b\n\nabc\r\n--b--\n", "abc\r"},
        {"Content-Type: multipart/mixed; boundary=b\n\n--b\n\nabc.\n--b--", "abc."},
        {"Content-Type: multipart/mixed; boundary=b\n\n--b\n\nx\n--b--\r\n", ""},
        {"Content-Type: multipart/mixed; boundary=b\n\n--b\n\n--b--\r\n", ""},
        {"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nx\r\n\r\n--b--\r\n", "x\r\n"},
        {"Subject: root\n\nroot body\n\n", "root body\n\n"},
    };
    for (const ContentCase& c : cases) {
        const auto quick = readQuickMime(QByteArrayView(c.message));
        // Both are checked before the content is reached, the optional first, since looking into
        // an empty one is undefined. ASSERT stops the test here instead of going on to the lines
        // below.
        ASSERT_TRUE(quick && quick->plain) << c.message;
        EXPECT_EQ(quick->plain->content, QByteArrayView(c.plain)) << c.message;
        expectSameMapping(c.message, c.message);
    }
}

TEST_F(MimeQuickReaderTest, ContentIsThePartLessTheLineBreakBeforeItsBoundary)
{
    // With CRLF the first part holds "plain\r\n\r\n". Only the last line break belongs to the
    // boundary, so the blank line's own break stays in the content: "plain\r\n". The HTML part has
    // a single break after "<p>" and loses it.
    const QByteArray raw = crlf("Content-Type: multipart/alternative; boundary=b\n\n--b\n\nplain\n\n--b\n"
                                "Content-Type: text/html; charset=\"UTF-8\"\n\n<p>\n--b--\n");
    const auto quick = readQuickMime(raw);
    ASSERT_TRUE(quick.has_value());
    ASSERT_TRUE(quick->plain && quick->html);
    EXPECT_EQ(quick->plain->content, "plain\r\n");
    EXPECT_EQ(quick->html->content, "<p>");
    // The header says "UTF-8" in quotes and capitals; the reader hands the charset on unquoted and
    // in lower case, and code comparing charset names may see it in that form.
    EXPECT_EQ(quick->html->charset, "utf-8");
}

}  // namespace
