/*
 * Checks how raw mail data becomes the text a reader sees: timestamps, character references,
 * sender names, HTML bodies and IMAP dates. Most tests walk a table of inputs and expected
 * results, naming the current row with a scoped trace so that a failure can be found. The HTML and
 * reference decoding is also held against a second, regular expression rendering on shuffled
 * markup, and the HTML rendering is run on inputs of up to about a megabyte. The fixture fixes the
 * local time zone for each test, and the expected dates depend on it.
 */
#include "data/mail/html/html_to_text.h"
#include "data/mail/mime/mail_header_date.h"
#include "data/mail/records/mail_presentation.h"

#include <QRegularExpression>
#include <QUrl>

#include "tests/support/scoped_time_zone.h"

#include <gtest/gtest.h>

#include <string>

#include <ctime>
#include <random>

namespace {

// Readable failure output: QString has no gtest printer.
std::string str(const QString& value) { return value.toStdString(); }

// Local time is pinned to a zone with daylight saving, so conversions and the
// changeover days are exercised the same way on every machine.
class MailPresentationTest : public ::testing::Test {
protected:
private:
    // GoogleTest builds a new fixture for each test, so the zone is in place before the body runs
    // and is released after it. The expected values need a zone one hour ahead of UTC in winter
    // and two in summer.
    ScopedTimeZone _zone;
};

TEST_F(MailPresentationTest, FormatsMailTimestamps)
{
    struct Case {
        std::optional<DateTime> date;
        QString expected;
    };
    // Hours run on a 12-hour clock where both 0 and 12 print as 12, so midnight is 12:00 AM and
    // noon 12:00 PM. Seconds are dropped, not rounded: 23:59:59 stays 11:59 PM. Year padding
    // counts the minus sign towards its width of four, so 7 gives 0007 but -45 gives -045. A
    // missing date gives empty text.
    const Case cases[] = {
        {std::nullopt, QString()},
        {DateTime::local(2024, 3, 5, 9, 7), QStringLiteral("5 Mar 2024, 9:07 AM")},
        {DateTime::local(2024, 1, 1, 0, 0), QStringLiteral("1 Jan 2024, 12:00 AM")},
        {DateTime::local(2024, 1, 1, 12, 0), QStringLiteral("1 Jan 2024, 12:00 PM")},
        {DateTime::local(2024, 12, 31, 23, 59, 59), QStringLiteral("31 Dec 2024, 11:59 PM")},
        // UTC values are shown in local time, here on the next day.
        {DateTime::utc(2024, 7, 1, 22, 30), QStringLiteral("2 Jul 2024, 12:30 AM")},
        // Spring forward: 01:00 UTC is 02:00 CET becoming 03:00 CEST.
        {DateTime::utc(2024, 3, 31, 0, 59), QStringLiteral("31 Mar 2024, 1:59 AM")},
        {DateTime::utc(2024, 3, 31, 1, 0), QStringLiteral("31 Mar 2024, 3:00 AM")},
        // Fall back: 02:30 comes twice, an hour apart.
        {DateTime::utc(2024, 10, 27, 0, 30), QStringLiteral("27 Oct 2024, 2:30 AM")},
        {DateTime::utc(2024, 10, 27, 1, 30), QStringLiteral("27 Oct 2024, 2:30 AM")},
        // Years keep four digits at least, and all of theirs beyond.
        {DateTime::local(999, 6, 10, 10, 5), QStringLiteral("10 Jun 0999, 10:05 AM")},
        {DateTime::local(7, 2, 3, 13, 0), QStringLiteral("3 Feb 0007, 1:00 PM")},
        {DateTime::local(10000, 1, 2, 0, 30), QStringLiteral("2 Jan 10000, 12:30 AM")},
        {DateTime::local(-45, 11, 20, 23, 1), QStringLiteral("20 Nov -045, 11:01 PM")},
    };
    for (const Case& c : cases) {
        // The trace shows the expected text, as the date itself is optional. The two rows for 27
        // October therefore share one label.
        SCOPED_TRACE(c.expected.toStdString());
        EXPECT_EQ(str(formatMailTimestamp(c.date)), str(c.expected));
    }
}

TEST_F(MailPresentationTest, FormatsInboxTimestamps)
{
    struct Case {
        DateTime date;
        QString expected;
    };
    // The inbox form puts the day before the month, pads neither and leaves the year out: 5 March
    // is 5/3. The two UTC rows cover both offsets: 11:00 in January becomes 12:00 PM, one hour on,
    // and 9:59 in August becomes 11:59 AM, two hours on.
    const Case cases[] = {
        {DateTime::local(2024, 3, 5, 21, 30), QStringLiteral("5/3 \u00B7 9:30 PM")},
        {DateTime::local(2024, 12, 25, 0, 5), QStringLiteral("25/12 \u00B7 12:05 AM")},
        {DateTime::utc(2024, 1, 1, 11, 0), QStringLiteral("1/1 \u00B7 12:00 PM")},
        {DateTime::utc(2024, 8, 10, 9, 59), QStringLiteral("10/8 \u00B7 11:59 AM")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        EXPECT_EQ(str(formatInboxTimestamp(c.date)), str(c.expected));
    }
}

TEST_F(MailPresentationTest, DecodesCharacterReferences)
{
    struct Case {
        QString input;
        QString expected;
    };
    // Names match in any letter case, and numbers may be decimal or hexadecimal with leading
    // zeros. The closing semicolon is required, so "&amp " stays as it is. The limit is tested
    // from both sides: 0x10FFFF is the last code point and is decoded, while 0x110000, or 1114112
    // in decimal, is one past it and is kept as text. 55296 is 0xD800, the first surrogate,
    // written in decimal.
    const Case cases[] = {
        {QString(), QString()},
        {QStringLiteral("Tom &AMP; Jerry &Amp; co"), QStringLiteral("Tom & Jerry & co")},
        {QStringLiteral("&#x41;&#X41;&#65;"), QStringLiteral("AAA")},
        {QStringLiteral("&#0000065;"), QStringLiteral("A")},
        {QStringLiteral("&lt;p&gt; &quot;q&quot; &apos;a&#39;"), QStringLiteral("<p> \"q\" 'a'")},
        {QStringLiteral("a&nbsp;b"), QStringLiteral("a b")},
        {QStringLiteral("&#x1F600;"), QStringLiteral("\U0001F600")},
        {QStringLiteral("&#x10FFFF;"), QString::fromUcs4(U"\U0010FFFF", 1)},
        // NUL and surrogate code points would corrupt the text.
        {QStringLiteral("a&#0;b&#x0;"), QStringLiteral("a\uFFFDb\uFFFD")},
        {QStringLiteral("&#xD800;&#xdfff;&#55296;"), QStringLiteral("\uFFFD\uFFFD\uFFFD")},
        // Left as written.
        {QStringLiteral("&#x110000;&#1114112;"), QStringLiteral("&#x110000;&#1114112;")},
        {QStringLiteral("&#99999999999999999999999999;"), QStringLiteral("&#99999999999999999999999999;")},
        {QStringLiteral("&copy; &reg; &Auml;"), QStringLiteral("&copy; &reg; &Auml;")},
        {QStringLiteral("&amp &#65 &#x; &#; &#xG;"), QStringLiteral("&amp &#65 &#x; &#; &#xG;")},
        // One pass: a decoded "&" does not start another reference.
        {QStringLiteral("&amp;lt; &&amp;"), QStringLiteral("&lt; &&")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.toStdString());
        EXPECT_EQ(str(decodeMailEntities(c.input)), str(c.expected));
    }
}

TEST_F(MailPresentationTest, ChoosesSenderDisplayName)
{
    struct Case {
        QString address;
        QString fallback;
        std::optional<QString> name;
        QString expected;
    };
    const QString jane = QStringLiteral("jane@example.com");
    const QString unknown = QStringLiteral("Unknown sender");
    // The name is trimmed, freed of one matching pair of quotes, and its inner blanks are reduced
    // to one space. Mixed quotes stay, and so does a lone quote: it is both the first and the last
    // character, so a check of the two ends alone would strip it. When nothing is left of the name
    // the trimmed address is shown, and when that is blank too, the fallback.
    const Case cases[] = {
        {jane, unknown, QStringLiteral("\"Jane Doe\""), QStringLiteral("Jane Doe")},
        {jane, unknown, QStringLiteral("  ' Jane Doe '  "), QStringLiteral("Jane Doe")},
        {jane, unknown, QStringLiteral("Jane\t  Doe"), QStringLiteral("Jane Doe")},
        {jane, unknown, QStringLiteral("\"Jane'"), QStringLiteral("\"Jane'")},
        {jane, unknown, QStringLiteral("\""), QStringLiteral("\"")},
        {jane, unknown, QStringLiteral("\"\""), jane},
        {jane, unknown, QStringLiteral("\"  \""), jane},
        {QStringLiteral("  jane@example.com "), unknown, QStringLiteral("   "), jane},
        {QStringLiteral("   "), unknown, std::nullopt, unknown},
        {QString(), unknown, QString(), unknown},
    };
    for (const Case& c : cases) {
        // The placeholder only labels the trace; the function still receives the missing name as
        // such.
        SCOPED_TRACE(c.name.value_or(QStringLiteral("<none>")).toStdString());
        EXPECT_EQ(str(displaySenderName(c.address, c.fallback, c.name)), str(c.expected));
    }
}

TEST_F(MailPresentationTest, RendersHtmlAsText)
{
    struct Case {
        QString html;
        QString expected;
    };
    // Some rows look surprising but follow from the order of steps. In "1 < 2 and 3 > 2" the
    // stretch from "<" to ">" counts as a tag and becomes a space, leaving "1 2", while "a < b"
    // has no ">" and stays whole. A link without its closing tag, or with a line break inside its
    // target, is no link, so only the text remains. Escaped markup such as "&lt;b&gt;" survives,
    // because tags are removed before references are decoded.
    const Case cases[] = {
        {QStringLiteral("<a href=\"https://example.com\">https://example.com</a>"),
         QStringLiteral("https://example.com")},
        {QStringLiteral("<a href=\"javascript:alert(1)\">Click</a>"), QStringLiteral("Click")},
        {QStringLiteral("<a href=\"mailto:jane@example.com\">Write to Jane</a>"),
         QStringLiteral("Write to Jane (mailto:jane@example.com)")},
        {QStringLiteral("<a href=\"http:no-host\">x</a>"), QStringLiteral("x")},
        {QStringLiteral("<A class=\"c\" HREF = ' https://e.com/?a=1&amp;b=2 ' target=_blank><b>Bold</b> "
                        "label</A >"),
         QStringLiteral("Bold label (https://e.com/?a=1&b=2)")},
        {QStringLiteral("<a href=\"https://e.com\"><img src=x></a>"), QStringLiteral("https://e.com")},
        {QStringLiteral("<a href=\"https://e.com\">one</a> and <a href=\"https://f.com\">two</a>"),
         QStringLiteral("one (https://e.com) and two (https://f.com)")},
        {QStringLiteral("<a\nhref=\"https://e.com\">y</a>"), QStringLiteral("y (https://e.com)")},
        {QStringLiteral("<a href=\"https://e.com\">y</abbr></a>"), QStringLiteral("y (https://e.com)")},
        {QStringLiteral("<a href=\"https://e.com\nx\">y</a>"), QStringLiteral("y")},
        {QStringLiteral("<abbr href=\"https://e.com\">y</abbr>"), QStringLiteral("y")},
        {QStringLiteral("<a name=\"top\">no href</a>"), QStringLiteral("no href")},
        {QStringLiteral("<a href=\"https://e.com\">dangling"), QStringLiteral("dangling")},
        {QStringLiteral("one<br>two<BR/>three< br / >four"), QStringLiteral("one\ntwo\nthree\nfour")},
        {QStringLiteral("<p>One</p><p>Two</p>"), QStringLiteral("One\nTwo")},
        {QStringLiteral("<h1>Title</h1><ul><li>a</li><li>b</li></ul><h7>x</h7>"),
         QStringLiteral("Title\na\nb\nx")},
        {QStringLiteral("<div>a</div>\n\n\n\n<div>b</ DIV >"), QStringLiteral("a\n\nb")},
        {QStringLiteral("<!-- hidden <b>bold</b> -->Shown<!-- open"), QStringLiteral("Shown<!-- open")},
        {QStringLiteral("<script>var x = \"<b>\";</script>Text<STYLE media=x>p{}</style >"),
         QStringLiteral("Text")},
        {QStringLiteral("<scripts>kept</scripts>"), QStringLiteral("kept")},
        {QStringLiteral("&lt;b&gt;bold&lt;/b&gt;"), QStringLiteral("<b>bold</b>")},
        {QStringLiteral("a \t  b\tc"), QStringLiteral("a b\tc")},
        {QStringLiteral("a\r\nb\r\r\n\r\n\r\nc"), QStringLiteral("a\nb\n\nc")},
        {QStringLiteral("  a  \n \t  b  "), QStringLiteral("a\nb")},
        {QStringLiteral("x&nbsp;&nbsp;y"), QStringLiteral("x y")},
        {QStringLiteral("1 < 2 and 3 > 2"), QStringLiteral("1 2")},
        {QStringLiteral("a < b"), QStringLiteral("a < b")},
        {QString(), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.html.toStdString());
        EXPECT_EQ(str(htmlMailToText(c.html)), str(c.expected));
    }
}

// The rendering written the obvious way, one regular expression per step, to
// hold the scanners to the same results on ordinary markup.
QString referenceDecode(const QString& text)
{
    // A reference outside this list, such as "&copy;", never matches and so passes through with
    // the ordinary text.
    static const QRegularExpression ref(QStringLiteral("&(#x[0-9a-f]+|#\\d+|amp|lt|gt|quot|apos|nbsp);"),
                                        QRegularExpression::CaseInsensitiveOption);
    QString out;
    qsizetype copied = 0;
    // Matching goes on behind each match in the input and never looks at the output. That keeps
    // the decoding to one pass: "&amp;lt;" gives "&" followed by the untouched "lt;".
    for (auto it = ref.globalMatch(text); it.hasNext();) {
        const auto m = it.next();
        const QString name = m.captured(1).toLower();
        QString replacement;
        if (name == u"amp")
            replacement = QStringLiteral("&");
        else if (name == u"lt")
            replacement = QStringLiteral("<");
        else if (name == u"gt")
            replacement = QStringLiteral(">");
        else if (name == u"quot")
            replacement = QStringLiteral("\"");
        else if (name == u"apos")
            replacement = QStringLiteral("'");
        else if (name == u"nbsp")
            replacement = QStringLiteral(" ");
        else {
            // A number too large for 64 bits clears this flag, which covers references with dozens
            // of digits.
            bool ok = false;
            const qulonglong value =
                name.startsWith(u"#x") ? name.mid(2).toULongLong(&ok, 16) : name.mid(1).toULongLong(&ok, 10);
            // The range is checked while the value is still 64 bits wide. Narrowing it to char32_t
            // first could turn a huge number into a valid code point.
            if (!ok || value >= 0x110000)
                replacement = m.captured(0);
            else if (value == 0 || (value >= 0xD800 && value <= 0xDFFF))
                replacement = QStringLiteral("\uFFFD");
            else {
                const char32_t code = char32_t(value);
                // Code points above 0xFFFF take two QChar units, a surrogate pair, so 0x1F600
                // cannot be stored as a single QChar.
                replacement = QString::fromUcs4(&code, 1);
            }
        }
        // The text between the previous match and this one is carried over first. For "a&#0;b" the
        // match starts at 1, so "a" is copied, then the replacement, and copying resumes at 5 with
        // "b".
        out += QStringView(text).mid(copied, m.capturedStart() - copied);
        out += replacement;
        copied = m.capturedEnd();
    }
    // Without a match the position is still 0, and this copies the whole text.
    out += QStringView(text).mid(copied);
    return out;
}

// Resolves links first, while their tags and targets still exist, then removes hidden content,
// turns breaks and block ends into newlines, drops the remaining tags, decodes references and
// finally tidies the blanks. Each step relies on the ones before it, so changing the order changes
// the result.
QString referenceHtmlToText(QString s)
{
    const auto ci = QRegularExpression::CaseInsensitiveOption;
    // The closing quote must be the same kind as the opening one, and an unquoted target does not
    // match. The word boundary after "a" keeps "abbr" out. The target uses "." and so cannot span
    // lines, whereas the label may. As "[^>]*?" can run over further "<a " starts, a link begins
    // at the first of them.
    static const QRegularExpression link(
        QStringLiteral("<a\\b[^>]*?\\bhref\\s*=\\s*([\"'])(.*?)\\1[^>]*>([\\s\\S]*?)</a\\s*>"), ci);
    static const QRegularExpression tag(QStringLiteral("<[^>]*>"));
    QString linked;
    qsizetype copied = 0;
    for (auto it = link.globalMatch(s); it.hasNext();) {
        const auto m = it.next();
        // The target is decoded before it is parsed, since "&amp;" in an attribute stands for "&"
        // in the address. The label keeps its references until the whole text is decoded, so that
        // an escaped "&lt;" in it is not mistaken for a tag.
        const QString target = referenceDecode(m.captured(2).trimmed());
        // Tags become spaces and not nothing, so words on both sides of a tag stay apart. A label
        // holding just an image ends up empty, and the target is then shown alone.
        const QString label = m.captured(3).replace(tag, QStringLiteral(" ")).trimmed();
        const QUrl url(target, QUrl::TolerantMode);
        const QString scheme = url.scheme().toLower();
        // A mailto target has no host, so a host is asked of http and https only. "http:no-host"
        // parses with a path but no host and fails here, as does any other scheme; the link then
        // shows its label without a target.
        const bool safe = url.isValid()
                          && (scheme == u"mailto" || ((scheme == u"http" || scheme == u"https") && !url.host().isEmpty()));
        linked += QStringView(s).mid(copied, m.capturedStart() - copied);
        if (!safe)
            linked += label;
        else if (!label.isEmpty() && label != target)
            linked += label + QStringLiteral(" (") + target + QStringLiteral(")");
        else
            linked += target;
        copied = m.capturedEnd();
    }
    linked += QStringView(s).mid(copied);
    s = linked;
    // An opening "<!--" without an end does not match. If no ">" follows it either, the tag
    // pattern passes it over too and it stays visible.
    static const QRegularExpression comment(QStringLiteral("<!--[\\s\\S]*?-->"));
    // The end tag must repeat the name of the start tag, in any letter case, so the text between
    // them goes as well. The word boundary keeps "<scripts>" from matching.
    static const QRegularExpression script(QStringLiteral("<(script|style)\\b[^>]*>[\\s\\S]*?</\\1\\s*>"), ci);
    static const QRegularExpression br(QStringLiteral("<\\s*br\\s*/?\\s*>"), ci);
    // Only closing tags break the line, so "<p>One</p><p>Two</p>" gets one newline between the
    // words and not two. Headings end at h6; "</h7>" falls to the general tag pattern.
    static const QRegularExpression block(QStringLiteral("</\\s*(p|div|li|tr|h[1-6]|section|article)\\s*>"), ci);
    static const QRegularExpression aroundNewline(QStringLiteral("[ \\t]*\\n[ \\t]*"));
    static const QRegularExpression blankLines(QStringLiteral("\\n{3,}"));
    static const QRegularExpression blanks(QStringLiteral("[ \\t]{2,}"));
    s.remove(comment);
    s.remove(script);
    s.replace(br, QStringLiteral("\n"));
    s.replace(block, QStringLiteral("\n"));
    // This pattern also matches breaks, block ends and script tags, so it must come after the
    // steps that give those a meaning.
    s.replace(tag, QStringLiteral(" "));
    // Decoding any earlier would turn "&lt;b&gt;" into a tag, and the step above would then remove
    // it.
    s = referenceDecode(s);
    // Carriage returns go first, since one between two newlines would hide that they are
    // neighbours.
    s.remove(u'\r');
    // Blanks around newlines must go before blank lines are counted: "\n \n \n" becomes three
    // newlines here, which the next step cuts to two.
    s.replace(aroundNewline, QStringLiteral("\n"));
    s.replace(blankLines, QStringLiteral("\n\n"));
    // Only runs of two or more blanks shrink to a space, so a single tab between words is kept.
    s.replace(blanks, QStringLiteral(" "));
    return s.trimmed();
}

TEST_F(MailPresentationTest, HtmlRenderingMatchesStepwisePatterns)
{
    // Markup pieces, valid and broken, shuffled into many small documents.
    const QString pieces[] = {
        QStringLiteral("<a href=\"https://e.com\">"), QStringLiteral("<A HREF='http://x.org/p?q=1&amp;r=2'>"),
        QStringLiteral("<a href=\"javascript:x\">"), QStringLiteral("<a class=x href = 'mailto:j@e.com' >"),
        QStringLiteral("<a title=\"t\" href=\"https://f.com\" href='https://g.com'>"), QStringLiteral("<a "),
        QStringLiteral("href=\"https://y.com\""), QStringLiteral("</a>"), QStringLiteral("</A >"),
        QStringLiteral("<b>"), QStringLiteral("</b>"), QStringLiteral("<br>"), QStringLiteral("<br/>"),
        QStringLiteral("< BR / >"), QStringLiteral("<p>"), QStringLiteral("</p>"), QStringLiteral("</ div >"),
        QStringLiteral("</li>"), QStringLiteral("</h3>"), QStringLiteral("</pre>"), QStringLiteral("<!--"),
        QStringLiteral("-->"), QStringLiteral("<script>"), QStringLiteral("</script>"),
        QStringLiteral("<style type=x>"), QStringLiteral("</STYLE>"), QStringLiteral("&amp;"),
        QStringLiteral("&lt;"), QStringLiteral("&#65;"), QStringLiteral("&#x1F600;"), QStringLiteral("&nbsp;"),
        QStringLiteral("&copy;"), QStringLiteral("&#0;"), QStringLiteral("word"), QStringLiteral("Text"),
        QStringLiteral(" "), QStringLiteral("  "), QStringLiteral("\t"), QStringLiteral("\n"),
        QStringLiteral("\n\n\n"), QStringLiteral("<"), QStringLiteral(">"), QStringLiteral("\""),
        QStringLiteral("'"), QStringLiteral("="), QStringLiteral("&"), QStringLiteral("#"),
    };
    // The fixed seed repeats the same documents on every run with a given standard library, so a
    // mismatch can be reproduced.
    std::mt19937 random(20240305);
    // Both bounds are inclusive, hence the last index and not the count.
    std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> length(1, 24);
    for (int round = 0; round < 4000; ++round) {
        QString html;
        // The length is drawn once, when the loop starts, and a piece is drawn on each turn,
        // giving documents of 1 to 24 pieces.
        for (int k = length(random); k > 0; --k)
            html += pieces[pick(random)];
        // A fatal assertion ends the test at the first mismatch and prints the document that
        // caused it.
        ASSERT_EQ(str(htmlMailToText(html)), str(referenceHtmlToText(html))) << str(html);
        // The decoder gets the same markup unrendered, where tags are plain text to it.
        ASSERT_EQ(str(decodeMailEntities(html)), str(referenceDecode(html))) << str(html);
    }
}

TEST_F(MailPresentationTest, HtmlRenderingStaysLinearOnHostileMarkup)
{
    // Each of these makes a backtracking pattern rescan the rest of the text
    // from every position; at about a megabyte that would not finish.
    struct Case {
        // Each case has a short name because its text is far too long to serve as a trace.
        const char* name;
        QString html;
        QString expected;
    };
    const auto times = [](const char* piece, int count) { return QString::fromLatin1(piece).repeated(count); };
    // The expected texts follow the same rules as for small input. Unclosed links are stray tags
    // that turn into blanks, so 100000 of them trim to nothing. Openings that never reach a ">"
    // are not tags and stay as written. In "many starts before one link" the match begins at the
    // first "<a ", so all 300000 starts belong to one link and vanish with it.
    const Case cases[] = {
        {"unclosed links", times("<a href='x'>", 100000), QString()},
        {"unclosed safe links", times("<a href=\"https://e.com\">x", 40000), times("x ", 40000).trimmed()},
        {"unclosed link targets", times("<a href='", 120000), times("<a href='", 120000)},
        {"hrefs in one open tag", QStringLiteral("<a ") + times("href='x' ", 120000),
         (QStringLiteral("<a ") + times("href='x' ", 120000)).trimmed()},
        {"many starts before one link", times("<a ", 300000) + QStringLiteral("href='https://e.com'>y</a>"),
         QStringLiteral("y (https://e.com)")},
        {"open angle brackets", times("<", 1000000), times("<", 1000000)},
        {"unclosed comments", times("<!--", 250000), times("<!--", 250000)},
        {"unclosed scripts", times("<script>", 125000), QString()},
        {"unclosed scripts without >", times("<script", 150000), times("<script", 150000)},
        {"spaces without newline", times(" \t", 500000) + QStringLiteral("x"), QStringLiteral("x")},
        {"open br", QStringLiteral("a<br") + times(" ", 1000000), QStringLiteral("a<br")},
        {"long reference", QStringLiteral("&#") + times("1", 1000000), QStringLiteral("&#") + times("1", 1000000)},
        {"closed links", times("<a href='https://e.com'>x</a>", 40000), times("x (https://e.com)", 40000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Whole-megabyte texts: compare without printing them.
        const QString rendered = htmlMailToText(c.html);
        EXPECT_TRUE(rendered == c.expected) << "got " << rendered.size() << " characters starting "
                                            << str(rendered.left(40));
    }
}

TEST_F(MailPresentationTest, ParsesImapInternalDates)
{
    struct Case {
        std::optional<QString> text;
        std::optional<DateTime> expected;
    };
    // Expected dates are given in UTC and converted to local time, so the table stays free of zone
    // arithmetic and the results match what the parser returns.
    const auto utcAsLocal = [](int y, int mo, int d, int h, int mi, int s) {
        return std::optional<DateTime>(DateTime::utc(y, mo, d, h, mi, s).toLocal());
    };
    // The offset is taken off to reach UTC: 02:44:25 -0700 is 09:44:25, and 00:30 +0200 on 1
    // January falls on 31 December. Fields out of range are refused instead of rolled over, so 31
    // February does not become a day in March, and second 60 is refused too. The day may have one
    // digit, but the hour needs two and the year four.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {QStringLiteral("   "), std::nullopt},
        {QStringLiteral("17-Jul-1996 02:44:25 -0700"), utcAsLocal(1996, 7, 17, 9, 44, 25)},
        {QStringLiteral(" \"7-jUL-1996 02:44:25 +0130\" "), utcAsLocal(1996, 7, 7, 1, 14, 25)},
        {QStringLiteral("01-Jan-2024 00:30:00 +0200"), utcAsLocal(2023, 12, 31, 22, 30, 0)},
        {QStringLiteral("29-Feb-2024 10:00:00 +0000"), utcAsLocal(2024, 2, 29, 10, 0, 0)},
        {QStringLiteral("31-Feb-2024 10:00:00 +0000"), std::nullopt},
        {QStringLiteral("29-Feb-2023 10:00:00 +0000"), std::nullopt},
        {QStringLiteral("32-Jan-2024 10:00:00 +0000"), std::nullopt},
        {QStringLiteral("0-Jan-2024 10:00:00 +0000"), std::nullopt},
        {QStringLiteral("17-Jux-1996 02:44:25 -0700"), std::nullopt},
        {QStringLiteral("17-Jul-1996 24:00:00 -0700"), std::nullopt},
        {QStringLiteral("17-Jul-1996 02:60:00 -0700"), std::nullopt},
        {QStringLiteral("17-Jul-1996 02:44:60 -0700"), std::nullopt},
        {QStringLiteral("17-Jul-1996 02:44:25 -2400"), std::nullopt},
        {QStringLiteral("17-Jul-1996 02:44:25 -0060"), std::nullopt},
        {QStringLiteral("17-Jul-1996 02:44:25"), std::nullopt},
        {QStringLiteral("17-Jul-96 02:44:25 -0700"), std::nullopt},
        {QStringLiteral("117-Jul-1996 02:44:25 -0700"), std::nullopt},
        {QStringLiteral("17-Jul-1996 2:44:25 -0700"), std::nullopt},
        {QStringLiteral("17-Jul-1996 02:44:25 -0700 x"), std::nullopt},
        {QStringLiteral("not a date"), std::nullopt},
        // ISO-8601 texts are read as written and shown in local time.
        {QStringLiteral("2024-03-05T10:20:30Z"), utcAsLocal(2024, 3, 5, 10, 20, 30)},
        {QStringLiteral(" 2024-03-05T10:20:30+02:00 "), utcAsLocal(2024, 3, 5, 8, 20, 30)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.value_or(QStringLiteral("<none>")).toStdString());
        // Comparing the optionals also checks whether there is a value at all, so a refused text
        // equals only an empty expectation.
        EXPECT_EQ(parseImapInternalDate(c.text), c.expected);
    }
}

}  // namespace
