/*
 * Checks how mail headers written as RFC 2047 encoded words are read, merged and written. Tables
 * of raw bytes and expected results feed parameterized tests, first for the plain decoder and for
 * the rewriter that turns a run of words into one. The same kinds of input then pass through
 * complete messages, once per MIME reader for sender and subject, and through a multipart message
 * for attachment names. The last part encodes text and decodes it again, so it relies on the
 * decoder that the first table pins down. The choice of reader is a switch that outlives a single
 * call, so tests that turn the quick reader off must turn it back on.
 */
#include "data/mail/mime/mail_encoded_words.h"

#include "data/mail/mime/mime_mapping.h"
#include "data/mail/mime/received_mail_attachments.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

struct DecodeCase {
    // Shown when a row fails. It holds blanks and commas, which gtest does not accept in test
    // names, so the suites name their tests by row index instead.
    const char* what;
    // Bytes rather than text, because some rows hold octets that are not valid UTF-8, such as a
    // bare E9.
    QByteArray raw;
    QString text;
};

// gtest finds this overload by argument-dependent lookup, so it has to stay in the same namespace
// as the struct. Without it a failing row would be printed without its description.
void PrintTo(const DecodeCase& c, std::ostream* out)
{
    *out << c.what;
}

// "Grüße aus" in UTF-8 is 47 72 C3 BC C3 9F 65 20 61 75 73: split anywhere,
// padded or not, it reads whole.
const QString kGruesse = QStringLiteral("Grüße aus");

class DecodeHeaderText : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeHeaderText, ReadsAsWritten)
{
    // Words of one charset have to be joined as bytes before they become text. For R3LD and
    // vMOfZSBhdXM= the first word gives 47 72 C3 and the second BC C3 9F 65 and so on; decoded one
    // by one, the halves C3 and BC of the ü would both be invalid.
    EXPECT_EQ(decodeMailHeaderText(GetParam().raw), GetParam().text);
}

// Blanks between two adjacent words vanish, while blanks between a word and plain text stay. A raw
// blank inside a Q word is tolerated in a short word, but the 84-character one exceeds the 75 that
// RFC 2047 allows and stays text. Malformed words come back unchanged, and a good word next to one
// is still decoded. The backslash in ?\?= keeps the compiler from seeing a trigraph, and the
// literal broken before "e =?utf-8" keeps that e from being read as another digit of \x9F.
INSTANTIATE_TEST_SUITE_P(
    Words, DecodeHeaderText,
    ::testing::Values(
        DecodeCase{"two words, the first padded", "=?utf-8?B?R3I=?= =?utf-8?B?w7zDn2Ug?=", QStringLiteral("Grüße ")},
        DecodeCase{"two words, no padding", "=?utf-8?B?R3LDvMOf?= =?utf-8?B?ZSBhdXM?=", kGruesse},
        DecodeCase{"two words, padding left out", "=?utf-8?B?R3I?= =?utf-8?B?w7zDn2UgYXVz?=", kGruesse},
        DecodeCase{"three words, each padded", "=?utf-8?B?R3I=?= =?utf-8?B?w7zDnw==?= =?utf-8?B?ZSBhdXM=?=", kGruesse},
        DecodeCase{"three words, the middle one padded", "=?utf-8?B?R3LD?= =?utf-8?B?vMOfZQ==?= =?utf-8?B?IGF1cw?=",
                   kGruesse},
        DecodeCase{"three words, folded", "=?utf-8?B?R3I=?=\r\n =?utf-8?B?w7zDnw==?=\r\n\t=?utf-8?B?ZSBhdXM=?=",
                   kGruesse},
        DecodeCase{"two words, folded", "=?utf-8?B?R3I=?=\r\n =?utf-8?B?w7zDn2UgYXVz?=", kGruesse},
        DecodeCase{"a character split at the start", "=?utf-8?B?ww==?= =?utf-8?B?vHN0?=", QStringLiteral("üst")},
        DecodeCase{"a character split in the middle", "=?utf-8?B?R3LD?= =?utf-8?B?vMOfZSBhdXM=?=", kGruesse},
        DecodeCase{"a character split at the end", "=?utf-8?B?R3LDvMOfZSBhdXMg4oI=?= =?utf-8?B?rA==?=",
                   QStringLiteral("Grüße aus €")},
        DecodeCase{"a four-byte character split over three words", "=?utf-8?q?=F0=9F?= =?utf-8?b?mA==?= =?utf-8?q?=80!?=",
                   QStringLiteral("😀!")},
        DecodeCase{"Q words split mid-character", "=?utf-8?q?Gr=C3?= =?utf-8?q?=BC=C3=9Fe_aus?=", kGruesse},
        DecodeCase{"B and Q words of one charset", "=?UTF-8?q?Gr=C3?= =?utf-8?B?vMOfZSBhdXM=?=", kGruesse},
        DecodeCase{"a stateful charset over two words", "=?iso-2022-jp?B?GyRCMnE1RBsoQg==?= =?iso-2022-jp?B?GyRCJE43bxsoQg==?=",
                   QStringLiteral("会議の件")},
        DecodeCase{"two charsets side by side", "=?iso-8859-1?q?Caf=E9?=  \t=?utf-8?q?_cr=C3=A8me?=",
                   QStringLiteral("Café crème")},
        DecodeCase{"blanks between a word and text stay", "Re:  =?utf-8?q?Gr=C3=BC=C3=9Fe?=  aus",
                   QStringLiteral("Re:  Grüße  aus")},
        DecodeCase{"Q underscores are blanks", "=?utf-8?Q?a_b__c?=", QStringLiteral("a b  c")},
        DecodeCase{"an encoded underscore is no blank", "=?utf-8?q?a=5Fb?=", QStringLiteral("a_b")},
        DecodeCase{"a language after the charset", "=?utf-8*de?q?Stra=C3=9Fe?=", QStringLiteral("Straße")},
        DecodeCase{"an unknown charset over Windows Latin", "=?x-no-such-charset?q?Caf=E9?=", QStringLiteral("Café")},
        DecodeCase{"an unknown charset over UTF-8", "=?x-no-such-charset?q?Caf=C3=A9?=", QStringLiteral("Café")},
        DecodeCase{"words glued to text", "Re:=?utf-8?q?Gr=C3=BC=C3=9Fe?=!", QStringLiteral("Re:Grüße!")},
        DecodeCase{"a blank inside a short Q word", "=?iso-8859-1?q?Caf=E9 cr=E8me?=", QStringLiteral("Café crème")},
        DecodeCase{"a blank past the word limit", "=?utf-8?q?" + QByteArray(70, 'a') + " b?=",
                   QStringLiteral("=?utf-8?q?") + QString(70, u'a') + QStringLiteral(" b?=")},
        DecodeCase{"an unknown encoding stays text", "=?utf-8?x?abc?= x", QStringLiteral("=?utf-8?x?abc?= x")},
        DecodeCase{"a character base64 lacks stays text", "=?utf-8?b?w7z$?=", QStringLiteral("=?utf-8?b?w7z$?=")},
        DecodeCase{"a blank inside base64 stays text", "=?utf-8?b?w7z Dnw==?=", QStringLiteral("=?utf-8?b?w7z Dnw==?=")},
        DecodeCase{"no charset stays text", "=?\?q?abc?=", QStringLiteral("=?\?q?abc?=")},
        DecodeCase{"a question mark in the text stays text", "=?utf-8?q?a?b?=", QStringLiteral("=?utf-8?q?a?b?=")},
        DecodeCase{"an unended word stays text", "[S13] =?utf-8?q?looks and =?x?",
                   QStringLiteral("[S13] =?utf-8?q?looks and =?x?")},
        DecodeCase{"a well-formed word beside a broken one", "=?x? =?utf-8?q?ok?=", QStringLiteral("=?x? ok")},
        DecodeCase{"an over-long charset stays text", "=?" + QByteArray(65, 'c') + "?q?a?=",
                   QStringLiteral("=?") + QString(65, u'c') + QStringLiteral("?q?a?=")},
        DecodeCase{"NUL reads as U+FFFD", "=?utf-8?q?a=00b?=", QStringLiteral("a\uFFFDb")},
        DecodeCase{"invalid UTF-8 in a UTF-8 word", "=?utf-8?q?a=FFb?=", QStringLiteral("a\uFFFDb")},
        DecodeCase{"an empty word", "a =?utf-8?q?\?= b", QStringLiteral("a  b")},
        DecodeCase{"raw UTF-8 beside a word", "Gr\xC3\xBC\xC3\x9F" "e =?utf-8?q?aus?=", kGruesse},
        DecodeCase{"raw Windows Latin", "Caf\xE9 cr\xE8me", QStringLiteral("Café crème")},
        DecodeCase{"line breaks go, blanks stay", "  two\r\n  lines ", QStringLiteral("  two  lines ")}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return "case" + std::to_string(info.index); });

struct WholeCase {
    const char* what;
    QByteArray raw;
    // The expected header with each run replaced by one UTF-8 B word, and the bytes around the
    // runs untouched.
    QByteArray whole;
};

void PrintTo(const WholeCase& c, std::ostream* out)
{
    *out << c.what;
}

class WholeEncodedWords : public ::testing::TestWithParam<WholeCase> {};

TEST_P(WholeEncodedWords, MakesEachRunOneWord)
{
    // Compared as raw bytes, since the result is still a header to be parsed: addresses, quotes
    // and parameters around the words must survive exactly.
    EXPECT_EQ(withWholeEncodedWords(GetParam().raw), GetParam().whole);
}

// In the list row, a and b become the bytes 61 62, hence YWI=, and the lone c is rewritten too, as
// Yw==. The padded row joins 47 72 with C3 BC C3 9F 65 20 and pads once at the end. A raw comma
// disqualifies a Q word here, because in an address list it separates entries. A run that decodes
// to nothing disappears, but the blanks on both sides of it remain, which leaves two.
INSTANTIATE_TEST_SUITE_P(
    Runs, WholeEncodedWords,
    ::testing::Values(
        WholeCase{"no words", " Anna <anna@example.com>", " Anna <anna@example.com>"},
        WholeCase{"a run of padded words", " =?utf-8?B?R3I=?=\r\n =?utf-8?B?w7zDn2Ug?= <a@example.com>",
                  " =?UTF-8?B?R3LDvMOfZSA=?= <a@example.com>"},
        WholeCase{"two runs in a list", "=?utf-8?q?a?= =?utf-8?q?b?= <a@x>, =?utf-8?q?c?= <c@x>",
                  "=?UTF-8?B?YWI=?= <a@x>, =?UTF-8?B?Yw==?= <c@x>"},
        WholeCase{"inside a quoted parameter", "attachment; filename=\"=?utf-8?q?a?= =?utf-8?q?b.pdf?=\"",
                  "attachment; filename=\"=?UTF-8?B?YWIucGRm?=\""},
        WholeCase{"a special in the text is no word", "=?utf-8?q?a,b?= <a@x>", "=?utf-8?q?a,b?= <a@x>"},
        WholeCase{"RFC 2231 values stay", "attachment; filename*=utf-8''%C3%9Cbersicht.pdf",
                  "attachment; filename*=utf-8''%C3%9Cbersicht.pdf"},
        WholeCase{"an empty run goes", "x =?utf-8?q?\?= <a@x>", "x  <a@x>"}),
    [](const ::testing::TestParamInfo<WholeCase>& info) { return "case" + std::to_string(info.index); });

// Through both readers of the record and the attachment list.
struct HeaderCase {
    const char* what;
    QByteArray from;     // the From header's value
    QByteArray subject;  // the Subject header's value
    // The display name expected from the From header, without quotes, address or group name.
    QString sender;
    QString subjectText;
};

void PrintTo(const HeaderCase& c, std::ostream* out)
{
    *out << c.what;
}

class RecordHeaders : public ::testing::TestWithParam<HeaderCase> {
protected:
    // The test body ends with the quick reader switched off. Restoring it here also covers a run
    // that stops early, so later tests in the same process start from the same setting.
    void TearDown() override { setQuickMimeReaderAllowed(true); }
};

// Wraps the two header values in a minimal plain-text message and maps it as the mailbox code
// would receive it. The values go in verbatim, so a row may contain its own folds but must not end
// in a line break, which would cut the headers short.
MailItem mapHeaders(const HeaderCase& c, QByteArray body = "Hello.\r\n")
{
    // The header lines end in CRLF, and the empty line before the body closes the header block.
    const QByteArray raw = "From: " + c.from + "\r\nTo: reader@example.com\r\nSubject: " + c.subject
                           + "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body;
    return mapMimeMessage(FetchedMimeMessage{.uid = 1, .flags = {}, .internalDate = {}, .raw = raw},
                          QStringLiteral("me@example.com"), QStringLiteral("INBOX"), 1);
}

TEST_P(RecordHeaders, BothReadersReadTheWholeRun)
{
    const HeaderCase& c = GetParam();
    for (const bool quick : {true, false}) {
        // Set before mapping, because the mapping picks its reader from this switch. Both passes
        // must give the same strings, so a difference between the readers shows up as a failure
        // that names the reader.
        setQuickMimeReaderAllowed(quick);
        const MailItem item = mapHeaders(c);
        EXPECT_EQ(item.sender(), c.sender) << (quick ? "quick reader" : "GMime");
        EXPECT_EQ(item.subject(), c.subjectText) << (quick ? "quick reader" : "GMime");
    }
}

// The Jürgen row carries "Jürgen M", "ü" and "ller" in three words, which must close up without
// blanks. "MAILER " keeps its blank because that blank is inside the encoded bytes, and the name
// is still used although the address is empty. In the group row the sender is the mailbox inside
// the group, not the label Team.
INSTANTIATE_TEST_SUITE_P(
    Runs, RecordHeaders,
    ::testing::Values(
        HeaderCase{"padded runs", "=?utf-8?B?R3I=?= =?utf-8?B?w7zDn2Ug?= =?utf-8?B?YXVz?= <a@example.com>",
                   "=?utf-8?B?R3I=?= =?utf-8?B?w7zDn2Ug?=\r\n =?utf-8?B?YXVz?=", kGruesse, kGruesse},
        HeaderCase{"a quoted name with a run", "\"=?utf-8?B?R3I=?= =?utf-8?B?w7zDn2UgYXVz?=\" <a@example.com>",
                   "=?utf-8?q?Gr=C3?= =?utf-8?q?=BC=C3=9Fe_aus?=", kGruesse, kGruesse},
        HeaderCase{"a name split mid-character", "=?utf-8?B?SsO8cmdlbiBN?= =?utf-8?B?w7w=?= =?utf-8?B?bGxlcg==?= <j@example.de>",
                   "Re: =?utf-8?B?w7w=?=", QStringLiteral("Jürgen Müller"), QStringLiteral("Re: ü")},
        HeaderCase{"a name beside an empty address", "=?utf-8?B?TUFJTEVSIA==?= =?utf-8?B?REFFTU9O?= <>",
                   "plain", QStringLiteral("MAILER DAEMON"), QStringLiteral("plain")},
        HeaderCase{"a group's mailbox", "Team: =?utf-8?B?R3I=?= =?utf-8?B?w7zDn2UgYXVz?= <g@example.com>;", "x",
                   kGruesse, QStringLiteral("x")}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return "case" + std::to_string(info.index); });

TEST(RecordHeadersOfSubject, TheFirstSubjectCounts)
{
    // Forces the GMime path, which has to pick the first of two Subject headers and not the last
    // or a mix of both.
    setQuickMimeReaderAllowed(false);
    const QByteArray raw = "From: a@example.com\r\nSubject: =?utf-8?B?R3I=?= =?utf-8?B?w7zDn2Ug?=\r\nSubject: second\r\n"
                           "\r\nbody\r\n";
    const MailItem item = mapMimeMessage(FetchedMimeMessage{.uid = 1, .flags = {}, .internalDate = {}, .raw = raw},
                                         QStringLiteral("me@example.com"), QStringLiteral("INBOX"), 1);
    // Restored before the expectation, since this is a plain test without the fixture's TearDown.
    setQuickMimeReaderAllowed(true);
    // The words decode to "Grüße " with a trailing blank, because the second one ends in byte 20.
    // The mapped subject is expected without it, unlike the result of the bare decoder, which
    // keeps such blanks.
    EXPECT_EQ(item.subject(), QStringLiteral("Grüße"));
}

struct NameCase {
    const char* what;
    // Lines are separated by CRLF but the last one has no line break, because the test appends one
    // together with the transfer encoding.
    QByteArray headers;  // of the attachment part
    QString name;
};

void PrintTo(const NameCase& c, std::ostream* out)
{
    *out << c.what;
}

class AttachmentNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(AttachmentNames, ReadWhole)
{
    // A text part followed by the attachment part under test. The body aGk= is base64 for "hi",
    // and the boundary lines must match b exactly for the second part to be found.
    const QByteArray raw = "From: a@example.com\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
                           "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
                           "text\r\n--b\r\n"
                           + GetParam().headers + "\r\nContent-Transfer-Encoding: base64\r\n\r\naGk=\r\n--b--\r\n";
    const QList<ReceivedMailAttachment> attachments = describeReceivedAttachments(ReceivedMailMessage(raw));
    // Stops the test when the list has another size, because the next line reads element 0. The
    // text part must not be listed as an attachment.
    ASSERT_EQ(attachments.size(), 1);
    EXPECT_EQ(attachments[0].fileName, GetParam().name);
}

// Starts with a character of two bytes in UTF-8, C3 9C, so that a word boundary can fall inside
// it.
const QString kReport = QStringLiteral("Übersicht der Ergebnisse.pdf");

// Names may come from the filename of Content-Disposition or, where that is absent, from the name
// of Content-Type. In the padded rows the blank between the name's parts sits inside the second
// word's bytes, so dropping the blanks between words loses nothing. The RFC 2231 rows write the
// same bytes as percent escapes, once cut into numbered pieces. In the last row both headers give
// a name, and filename* wins over "other".
INSTANTIATE_TEST_SUITE_P(
    Parameters, AttachmentNames,
    ::testing::Values(
        NameCase{"a padded run in a quoted filename",
                 "Content-Type: application/pdf\r\nContent-Disposition: attachment;\r\n"
                 " filename=\"=?UTF-8?B?w5xiZXJzaWNodCBkZXI=?=\r\n =?UTF-8?B?IEVyZ2Vibmlzc2UucGRm?=\"",
                 kReport},
        NameCase{"a padded run in a Content-Type name",
                 "Content-Type: application/pdf;\r\n name=\"=?UTF-8?B?w5xiZXJzaWNodA==?= =?UTF-8?B?IGRlciBFcmdlYm5pc3NlLnBkZg==?=\"\r\n"
                 "Content-Disposition: attachment",
                 kReport},
        NameCase{"a character split across words",
                 "Content-Type: application/pdf\r\nContent-Disposition: attachment;"
                 " filename=\"=?utf-8?q?=C3?= =?utf-8?q?=9Cbersicht_der_Ergebnisse=2Epdf?=\"",
                 kReport},
        NameCase{"RFC 2231 in one piece",
                 "Content-Type: application/pdf\r\nContent-Disposition: attachment;"
                 " filename*=utf-8''%C3%9Cbersicht%20der%20Ergebnisse.pdf",
                 kReport},
        NameCase{"RFC 2231 continued",
                 "Content-Type: application/pdf\r\nContent-Disposition: attachment;\r\n"
                 " filename*0*=utf-8''%C3%9Cbersicht%20der;\r\n filename*1*=%20Ergebnisse.pdf",
                 kReport},
        NameCase{"RFC 2231 beside encoded words elsewhere",
                 "Content-Type: application/pdf; name=\"=?utf-8?q?other?=\"\r\nContent-Disposition: attachment;"
                 " filename*=utf-8''%C3%9Cbersicht%20der%20Ergebnisse.pdf",
                 kReport}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return "case" + std::to_string(info.index); });

struct EncodeCase {
    const char* what;
    // Both the input and the exact text expected back, so the encoder may choose any form that
    // meets the line rules.
    QString text;
};

void PrintTo(const EncodeCase& c, std::ostream* out)
{
    *out << c.what;
}

class EncodeHeaderText : public ::testing::TestWithParam<EncodeCase> {};

// Reads back exactly, in lines of at most 78 octets of printable ASCII.
TEST_P(EncodeHeaderText, ReadsBackAsTyped)
{
    // The header name is passed because it takes up room on the first line: "Subject: " is 9
    // characters, which leaves 69 of the 78 for the value.
    const QByteArray encoded = encodeMailHeaderText(GetParam().text, "Subject");
    EXPECT_EQ(decodeMailHeaderText(encoded), GetParam().text) << encoded.constData();
    // The name is put back in front so that the first line is measured as it would be sent.
    // Splitting at LF leaves a CR at the end of each line but the last.
    const QList<QByteArray> lines = ("Subject: " + encoded).split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        if (i + 1 < lines.size()) {
            // Must hold before the chop below, which would otherwise remove a character of the
            // content and hide a bare LF.
            ASSERT_TRUE(line.endsWith('\r')) << encoded.constData();
            line.chop(1);
            // Blanks at the end of a line are easily lost in transit, and the text would then no
            // longer read back exactly. The row with 1200 blanks would break this if the run were
            // simply folded in the middle.
            EXPECT_FALSE(line.endsWith(' ')) << "a blank before a fold: " << encoded.constData();
        }
        // A continuation line must begin with a blank, or a parser would take it for a new header.
        if (i > 0)
            EXPECT_TRUE(line.startsWith(' ')) << encoded.constData();
        // The CR is already chopped, so the line break does not count towards the 78.
        EXPECT_LE(line.size(), 78) << encoded.constData();
        // Catches bytes from 80 up whether char is signed or not: as signed values they are
        // negative and fail the lower bound, as unsigned ones they fail the upper. Tabs and stray
        // CRs fail as well.
        for (const char c : line)
            EXPECT_TRUE(c >= 0x20 && c < 0x7f) << encoded.constData();
    }
}

// Text that looks like an encoded word must itself be encoded, or "see:=?utf-8?q?x?=" would read
// back as "see:x". The 120 letters offer no blank to fold at, so they must be split over several
// words. Each family emoji is 25 bytes of UTF-8, four characters of 4 bytes and three joiners of
// 3, so the six of them take 150 bytes and cannot fit one line.
INSTANTIATE_TEST_SUITE_P(
    Subjects, EncodeHeaderText,
    ::testing::Values(
        EncodeCase{"plain", QStringLiteral("Quarterly numbers")},
        EncodeCase{"long plain", QStringLiteral("A plain subject that is long enough to need folding because it goes "
                                                "past seventy-eight characters on its line")},
        EncodeCase{"text that reads as encoded words", QStringLiteral("[S13] =?utf-8?q?looks_encoded?= and =?x?")},
        EncodeCase{"glued to text", QStringLiteral("see:=?utf-8?q?x?=")},
        EncodeCase{"leading and trailing blanks", QStringLiteral("  two leading, two trailing  ")},
        EncodeCase{"one trailing blank", QStringLiteral("Hello ")},
        EncodeCase{"only blanks", QStringLiteral("   ")},
        EncodeCase{"runs of blanks", QStringLiteral("a    b   ü  c")},
        EncodeCase{"a run of blanks longer than a line",
                   QStringLiteral("a") + QString(1200, u' ') + QStringLiteral("b ü")},
        EncodeCase{"a word too long for a line", QString(120, u'x') + QStringLiteral(" end")},
        EncodeCase{"long and in many scripts",
                   QStringLiteral("Grüße aus Köln – 日本語のメール – Ελληνικά – עברית – Русский – 😀 and a few more "
                                  "words to go past two lines of the header")},
        EncodeCase{"emoji sequences", QStringLiteral("👨‍👩‍👧‍👦👨‍👩‍👧‍👦👨‍👩‍👧‍👦👨‍👩‍👧‍👦👨‍👩‍👧‍👦👨‍👩‍👧‍👦 family")}),
    [](const ::testing::TestParamInfo<EncodeCase>& info) { return "case" + std::to_string(info.index); });

}  // namespace
