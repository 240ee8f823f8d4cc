/*
 * Drives the mail HTML sanitizer with markup and compares the whole output string, so attribute
 * order, closing tags and escaping all count. Two tables of rows cover ordinary input, one through
 * sanitizeMailHtml and one through the separate style function, and a random run checks that the
 * two agree on styles. Further tests put input at a limit and then beyond it, where the sanitizer
 * throws FormatException and failureOf turns that into text to compare. The last two run the same
 * code on worker threads, where output and failures must match those of a direct call.
 */
#include "data/mail/html/html_sanitizer.h"

#include "core/errors.h"
#include "tests/support/coro.h"

#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <ostream>
#include <vector>

// Readable failures: gtest prints a QString as UTF-16 units otherwise.
static void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

// The tables hold char literals with UTF-8 bytes in them, so \xc3\xbc in a row becomes the single
// character ü here. A Latin-1 conversion would make two characters of it.
QString u8(const char* text) { return QString::fromUtf8(text); }

// The final length is reserved first because callers ask for up to 170,000 copies, and appending
// then need not reallocate on the way. A count of zero gives an empty string.
QString repeat(const QString& piece, int count)
{
    QString result;
    result.reserve(piece.size() * count);
    for (int i = 0; i < count; ++i)
        result += piece;
    return result;
}

// The failure text of one call, or empty when it succeeds.
QString failureOf(const std::function<void()>& call)
{
    // Only FormatException becomes text. Another exception type passes through and fails the test
    // that called, so a wrong kind of failure cannot be taken for the expected one. Since success
    // gives an empty string, comparing the result with u"" asserts that the call did not throw.
    try {
        call();
    } catch (const FormatException& error) {
        return error.toString();
    }
    return {};
}

// One row of kCases. The input and expected strings both go through u8, and the name is used only
// to label a failure.
struct SanitizeCase {
    const char* name;
    const char* input;
    bool allowRemoteImages;
    const char* expected;
};

// The comparison is exact, so a row also pins how values are rewritten. In "link normalised" the
// address is trimmed, its scheme and host become lower case, the space turns into %20, the quotes
// into %22, and the ampersand is written as &amp;. In "colspan and rowspan" 3 is kept, 0 and 51
// are dropped, and " 02 " comes out as 2. An align attribute without a style before it leaves a
// leading semicolon, as in ";text-align:center"; a change that tidies it must change these rows
// too.
const SanitizeCase kCases[] = {
    // Dropped elements go with their content; unknown ones keep it in a span.
    {"script", "<p>a<script>alert(1)</script>b</p>", false, "<p>ab</p>"},
    {"style and meta", "<style>p{color:red}</style><meta charset=x><link rel=x>t", false, "t"},
    {"svg and math", "<svg><text>s</text><script>x</script></svg><math><mi>m</mi></math>k", false, "k"},
    {"form controls", "<form><input value=v><button>b</button><textarea>t</textarea><select><option>o</select>"
     "</form>after", false, "after"},
    {"media", "<video src=v><source src=s></video><audio>a</audio><iframe src=x>i</iframe>"
     "<object>o</object><embed src=e>z", false, "z"},
    {"template", "<template><p>x</p></template>y", false, "y"},
    {"center and font", "<center><font color=\"red\" face=\"x\">x</font></center>", false,
     "<span><span>x</span></span>"},
    {"unknown element", "<x-card data-a=1><marquee>m</marquee></x-card>", false,
     "<span><span>m</span></span>"},
    {"noscript", "<noscript><p>x</p></noscript>", false, "<span><p>x</p></span>"},
    {"comments", "<!-- hidden -->x<!---->y", false, "xy"},
    {"void elements", "a<br>b<hr>c<wbr>d", false, "a<br>b<hr>c<span></span>d"},

    // No input attribute survives except the checked presentation ones.
    {"event attributes", "<div onclick=\"x()\" id=\"a\" class=\"b\" onload=y>t</div>", false, "<div>t</div>"},
    {"event attribute on link", "<a href=\"https://a.example/\" onmouseover=\"x()\" target=_blank>l</a>", false,
     "<a href=\"https://a.example/\">l</a>"},
    {"event attribute on span", "<font onerror=\"x()\" color=red>f</font>", false, "<span>f</span>"},

    // Links.
    {"javascript link", "<a href=\"javascript:alert(1)\">t</a>", false, "<a>t</a>"},
    {"javascript link, spaced and mixed case", "<a href=\" JaVaScRiPt:alert(1) \">t</a>", false, "<a>t</a>"},
    {"javascript link, tab inside", "<a href=\"java&#9;script:alert(1)\">t</a>", false, "<a>t</a>"},
    {"data link", "<a href=\"data:text/html,x\">t</a>", false, "<a>t</a>"},
    {"mailto link", "<a href=\"mailto:a@b.example\">m</a>", false, "<a href=\"mailto:a@b.example\">m</a>"},
    {"http link without host", "<a href=\"http:///x\">h</a><a href=\"http:foo\">g</a>", false,
     "<a>h</a><a>g</a>"},
    {"relative link", "<a href=\"/path\">r</a>", false, "<a>r</a>"},
    {"link normalised", "<a href=' HTTPS://Example.COM/a b?q=\"1\"&amp;r=2 '>n</a>", false,
     "<a href=\"https://example.com/a%20b?q=%221%22&amp;r=2\">n</a>"},
    {"link with bad host", "<a href=\"https://exa mple.com/\">b</a>", false, "<a>b</a>"},

    // Table cells, alignment and background.
    {"colspan and rowspan", "<table><tr><td colspan=\"3\" rowspan=\"0\">c</td><td colspan=\"51\" rowspan=\" 02 \">d"
     "</td></tr></table>", false,
     "<table><tbody><tr><td colspan=\"3\">c</td><td rowspan=\"2\">d</td></tr></tbody></table>"},
    {"colspan outside cells", "<div colspan=2>x</div>", false, "<div>x</div>"},
    {"align only", "<p align=\"CENTER\">x</p>", false, "<p style=\";text-align:center\">x</p>"},
    {"align unknown", "<p align=\"middle\">x</p>", false, "<p>x</p>"},
    {"align after style", "<div style=\"color:red\" align=right>x</div>", false,
     "<div style=\"color:red;text-align:right\">x</div>"},
    {"style created after the spans", "<table><tr><td align=left colspan=2 bgcolor=\"#A0b1C2\">x</td></tr></table>",
     false,
     "<table><tbody><tr><td colspan=\"2\" style=\";text-align:left;background-color:#A0b1C2\">x</td></tr>"
     "</tbody></table>"},
    {"bgcolor rejected", "<div bgcolor=\"#ggg\">a</div><div bgcolor=\"#fff&#10;\">b</div><div bgcolor=red>c</div>"
     "<div bgcolor=\"#123456789\">d</div>", false, "<div>a</div><div>b</div><div>c</div><div>d</div>"},

    // Styles.
    {"style declarations", "<span style=\"color: red; background-image: url(http://x/y.png); font-size: 12px\">s"
     "</span>", false, "<span style=\"color:red;font-size:12px\">s</span>"},
    {"style with nothing allowed", "<span style=\"position:absolute\">s</span>", false, "<span>s</span>"},
    {"style quotes escaped", "<span style='font-family: \"Segoe UI\", sans-serif'>s</span>", false,
     "<span style=\"font-family:&quot;Segoe UI&quot;, sans-serif\">s</span>"},

    // Text and attribute escaping.
    {"text escaping", "a &amp; b &lt;c&gt; &nbsp;\"q\" 'r'", false, "a &amp; b &lt;c&gt; &nbsp;\"q\" 'r'"},
    {"escaped markup stays text", "&lt;script&gt;alert(1)&lt;/script&gt;", false,
     "&lt;script&gt;alert(1)&lt;/script&gt;"},
    {"unicode text", "<p>Gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93</p>", false, "<p>Gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93</p>"},
    {"parser repairs", "<p>a<div>b</p>c", false, "<p>a</p><div>b<p></p>c</div>"},
    // Inputs that trip the parser library or the nesting check's tokenizer.
    {"math select in a table", "<table><math><select><annotation-xml encoding=text/html><select></table>after",
     false, "<table></table>after"},
    {"svg content", "<p>a<svg><g><p>x</p><b>y</b></g></svg>b</p>", false, "<p>ab</p>"},
    {"svg end tag with a space", "<svg><g></g ><path/></svg>kept", false, "kept"},
    {"script with an escaped script inside", "<script><!--<script></script><b>hidden</b></script><i>shown</i>",
     false, "<i>shown</i>"},
    {"template content", "<template><td>x</template>y", false, "y"},

    // Images.
    {"image allowed", "<img src=\" https://IMG.Example.com/a.png \" alt=\" Logo \" width=1 onerror=x>", true,
     "<img src=\"https://img.example.com/a.png\" alt=\"Logo\" style=\"max-width:100%;height:auto\">"},
    {"image without alt", "<img src=\"https://img.example.com/a.png\">", true,
     "<img src=\"https://img.example.com/a.png\" style=\"max-width:100%;height:auto\">"},
    {"image not allowed", "<img src=\"https://img.example.com/a.png\" alt=\"Logo\"><img src=\"https://a.example/\">",
     false, "[Image: Logo][Image hidden]"},
    {"image over http", "<img src=\"http://img.example.com/a.png\" alt=\"a\">", true, "[Image: a]"},
    {"image on IPv4 literal", "<img src=\"https://93.184.216.34/a.png\" alt=\"a\">", true, "[Image: a]"},
    {"image on IPv6 literal", "<img src=\"https://[2606:2800::1]/a.png\" alt=\"a\">", true, "[Image: a]"},
    {"image on .local", "<img src=\"https://printer.local/a.png\" alt=\"a\">", true, "[Image: a]"},
    {"image on .internal", "<img src=\"https://cdn.corp.internal/a.png\" alt=\"a\">", true, "[Image: a]"},
    {"image on host without dot", "<img src=\"https://intranet/a.png\" alt=\"a\">", true, "[Image: a]"},
    {"image with user info", "<img src=\"https://user:pw@img.example.com/a.png\" alt=\"a\">"
     "<img src=\"https://@img.example.com/a.png\" alt=\"b\">", true, "[Image: a][Image: b]"},
    {"image on localhost with a dot", "<img src=\"https://LOCALHOST./a.png\" alt=\"a\">", true, "[Image: a]"},
    {"image on loopback shorthands", "<img src=\"https://0x7f.1/\" alt=\"a\"><img src=\"https://127.1/\" alt=\"b\">"
     "<img src=\"https://2130706433/\" alt=\"c\"><img src=\"https://0177.0.0.1/\" alt=\"d\">"
     "<img src=\"https://[::ffff:127.0.0.1]/\" alt=\"e\">", true,
     "[Image: a][Image: b][Image: c][Image: d][Image: e]"},
    {"image on invalid numeric host", "<img src=\"https://foo.123/\" alt=\"a\">", true, "[Image: a]"},
    {"image on data URL", "<img src=\"data:image/png;base64,AAAA\" alt=\"a\">", true, "[Image: a]"},
    {"image alt escaped", "<img src=\"x\" alt=\"<b>&amp;\">", true, "[Image: &lt;b&gt;&amp;]"},
    {"image element named image", "<image src=\"https://img.example.com/a.png\">", false, "[Image hidden]"},
};

TEST(HtmlSanitizer, Cases)
{
    for (const SanitizeCase& c : kCases) {
        // All rows share the one EXPECT line below, so without the trace a failure would not tell
        // which row it came from. EXPECT rather than ASSERT lets the rows after a failing one
        // still run.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sanitizeMailHtml(u8(c.input), c.allowRemoteImages), u8(c.expected));
    }
}

TEST(HtmlSanitizer, ImageSourcesOverTheLengthLimitAreHidden)
{
    const QString base = QStringLiteral("https://img.example.com/");
    // The base is 24 characters long, so 2,024 letters bring the address to exactly 2,048, which
    // is still accepted. The second check writes one more letter after the placeholder, and the
    // resulting 2,049 characters turn the image into its text form.
    const QString atLimit = base + QString(2048 - base.size(), u'a');
    EXPECT_TRUE(sanitizeMailHtml(QStringLiteral("<img src=\"%1\">").arg(atLimit), true).startsWith(u"<img "));
    EXPECT_EQ(sanitizeMailHtml(QStringLiteral("<img src=\"%1a\" alt=x>").arg(atLimit), true), u"[Image: x]");
}

TEST(HtmlSanitizer, TwentyRemoteImagesAtMost)
{
    // One image more than the allowance: the first 20 come out as elements and the last as its
    // placeholder. The order matters, since the allowance is spent in document order.
    const QString images = repeat(QStringLiteral("<img src=\"https://img.example.com/p.png\" alt=\"p\">"), 21);
    const QString kept = QStringLiteral("<img src=\"https://img.example.com/p.png\" alt=\"p\" "
                                        "style=\"max-width:100%;height:auto\">");
    EXPECT_EQ(sanitizeMailHtml(images, true), repeat(kept, 20) + QStringLiteral("[Image: p]"));
    // Hidden images do not use up the allowance.
    const QString mixed = QStringLiteral("<img src=\"http://img.example.com/p.png\" alt=\"h\">") + images;
    // There are 22 images here. The http one is hidden for its scheme and costs nothing, so 20 of
    // the 21 after it still appear. If hidden images were counted, only 19 would.
    EXPECT_EQ(sanitizeMailHtml(mixed, true), QStringLiteral("[Image: h]") + repeat(kept, 20) + QStringLiteral("[Image: p]"));
}

// One row for the style function called directly, without any HTML around it. An empty expected
// string means that no declaration survived.
struct StyleCase {
    const char* input;
    const char* expected;
};

// Each declaration is judged alone: "color: red; width: 1px:2px" loses the width for its second
// colon and keeps the color. Property names come out in lower case while values keep theirs, and
// the result is joined without a trailing semicolon. The forbidden words do not all match in the
// same way. "calc" and "var" are refused as whole words, so "calculator" and "variable" pass, but
// "javascriptfont" and "expressionist" are refused although the word is only a part of them.
const StyleCase kStyleCases[] = {
    {"color: red; background-image: url(x.png); font-size: 12px", "color:red;font-size:12px"},
    {"COLOR : Red", "color:Red"},
    {"margin:0 auto;;;padding: 1px 2px ;", "margin:0 auto;padding:1px 2px"},
    {":color:red", ""},
    {"color", ""},
    {"color:", ""},
    {"position:absolute;z-index:9", ""},
    {"color: red !important", ""},
    {"background-color: rgb(1,2,3)", ""},
    {"color: red\\9", ""},
    {"color: re&d", ""},
    {"color: red; width: 1px:2px", "color:red"},
    {"font-family: javascriptfont", ""},
    {"font-family: expressionist", ""},
    {"font-family: URL", ""},
    {"width: calc 10px", ""},
    {"width: CALC", ""},
    {"font-family: calculator", "font-family:calculator"},
    {"font-family: var", ""},
    {"font-family: variable, 'Segoe UI', \"Helvetica\"", "font-family:variable, 'Segoe UI', \"Helvetica\""},
    {"font-family: caf\xc3\xa9", ""},
    {"\xc2\xa0" "color\xc2\xa0: blue", "color:blue"},
};

TEST(HtmlSanitizer, SafePresentationStyle)
{
    for (const StyleCase& c : kStyleCases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(mail_html::_safePresentationStyle(u8(c.input)), u8(c.expected));
    }
}

// Elements' styles are checked on their bytes; they must keep exactly what
// the declared rules keep.
TEST(HtmlSanitizer, ElementStylesFollowTheStyleRules)
{
    // Fragments that, strung together at random, make whole, broken and nested declarations. The
    // list mixes allowed and refused properties, forbidden words with harmless words that begin
    // alike, and several kinds of white space. Two of the 150-character pieces in one value make
    // 300 characters, well past the limit of 160.
    const QString pieces[] = {
        QStringLiteral("color"), QStringLiteral(" COLOR "), QStringLiteral("font-size"), QStringLiteral("Width"),
        QStringLiteral("background-color"), QStringLiteral("position"), QStringLiteral(":"), QStringLiteral(";"),
        QStringLiteral(" red"), QStringLiteral("12px"), QStringLiteral("#FFF"), QStringLiteral("url(x)"),
        QStringLiteral("URL"), QStringLiteral("var(--a)"), QStringLiteral("variable"), QStringLiteral("calc"),
        QStringLiteral("calculator"), QStringLiteral("expression"), QStringLiteral("'Arial', \"Times\""),
        QStringLiteral("!important"), QStringLiteral("\t"), QStringLiteral("  "), QStringLiteral("\u00A0"),
        QStringLiteral("\u2003"), QStringLiteral("caf\u00E9"), QStringLiteral("\u0130"), QStringLiteral("1/2"),
        QStringLiteral("x").repeated(150), QStringLiteral("-"), QStringLiteral("%"), QStringLiteral("\\"),
    };
    // The constant seed makes a run repeat the same styles, so a failure can be reproduced. The
    // standard leaves the distributions' algorithm open, so another standard library may draw
    // different styles from the same seed.
    std::mt19937 random(20240306);
    // Both bounds are inclusive, hence the minus one; without it the index could fall one past the
    // end of the array.
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> length(1, 14);
    for (int round = 0; round < 3000; ++round) {
        QString style;
        for (int k = length(random); k > 0; --k)
            style += pieces[pick(random)];
        // The style function serves as the reference, and the same text then travels through the
        // whole sanitizer as an attribute. The test therefore shows that the two agree, not that
        // either is right; the tables above are there for that.
        const QString expected = mail_html::_safePresentationStyle(style);
        // Escaping keeps a double quote in a piece from ending the attribute early. The parser
        // undoes it, so the sanitizer sees the same characters as the direct call did.
        const QString html = QStringLiteral("<p style=\"") + style.toHtmlEscaped() + QStringLiteral("\">x</p>");
        // When nothing survives, the attribute must be missing altogether, not present and empty.
        // Otherwise the quotes are written as &quot;, the form the sanitizer gives them inside an
        // attribute. The copy is needed because replace changes the string it is called on and
        // expected is const.
        const QString shown = expected.isEmpty()
            ? QStringLiteral("<p>x</p>")
            : QStringLiteral("<p style=\"") + QString(expected).replace(u'"', QStringLiteral("&quot;"))
                + QStringLiteral("\">x</p>");
        // ASSERT stops at the first mismatch, which spares the reader up to 3,000 reports of one
        // cause. The style that led to it is printed with the failure.
        ASSERT_EQ(sanitizeMailHtml(html, false).toStdString(), shown.toStdString()) << style.toStdString();
    }
}

TEST(HtmlSanitizer, StyleLimits)
{
    // Only the first 64 pieces are read.
    EXPECT_EQ(mail_html::_safePresentationStyle(repeat(QStringLiteral(";"), 63) + QStringLiteral("color:red")), u"color:red");
    // Empty pieces count as well. With 63 semicolons the declaration is the 64th piece and is
    // read; with 64 it is the 65th and is ignored.
    EXPECT_EQ(mail_html::_safePresentationStyle(repeat(QStringLiteral(";"), 64) + QStringLiteral("color:red")), u"");
    // A value of 160 characters passes, 161 do not.
    const QString value160 = QString(160, u'a');
    // The limit applies to the value alone: the whole declaration here has 12 + 160 = 172
    // characters and still passes.
    EXPECT_EQ(mail_html::_safePresentationStyle(QStringLiteral("font-family:") + value160), QStringLiteral("font-family:") + value160);
    EXPECT_EQ(mail_html::_safePresentationStyle(QStringLiteral("font-family:") + value160 + QStringLiteral("a")), u"");
}

TEST(HtmlSanitizer, SizeLimit)
{
    const QString exact(kMaxSanitizedHtmlLength, u'a');
    EXPECT_EQ(sanitizeMailHtml(exact, false), exact);
    // Input that is too long is refused whole rather than cut short. The expected text carries the
    // type name because failureOf uses toString, whereas message() gives the bare words.
    EXPECT_EQ(failureOf([&] { sanitizeMailHtml(exact + u'a', false); }), u"FormatException: HTML too large");
}

TEST(HtmlSanitizer, DepthAndNodeLimits)
{
    // Top-level nodes are at depth 0: text inside 50 elements is at depth 50.
    EXPECT_EQ(sanitizeMailHtml(repeat(QStringLiteral("<div>"), 50) + QStringLiteral("x"), false),
              repeat(QStringLiteral("<div>"), 50) + QStringLiteral("x") + repeat(QStringLiteral("</div>"), 50));
    // With 51 elements the text lands at depth 51. The end tags are left out, as in the check
    // above, since the parser closes open elements at the end of the input.
    EXPECT_EQ(failureOf([&] { sanitizeMailHtml(repeat(QStringLiteral("<div>"), 51) + QStringLiteral("x"), false); }),
              u"FormatException: HTML too complex");
    // A dropped element is visited, its content is not.
    EXPECT_EQ(sanitizeMailHtml(repeat(QStringLiteral("<b>"), 50) + QStringLiteral("<script>x</script>"), false),
              repeat(QStringLiteral("<b>"), 50) + repeat(QStringLiteral("</b>"), 50));
    // The paragraphs and their texts make 40,000 nodes inside the form. The form is dropped as a
    // unit, so the expected result is empty output and not a failure.
    EXPECT_EQ(sanitizeMailHtml(QStringLiteral("<form>") + repeat(QStringLiteral("<p>x</p>"), 20000) + QStringLiteral("</form>"), false), u"");

    // A br is a single node without content, so the number of copies is the number of nodes and
    // the limit can be hit exactly. The next check adds one and must fail.
    EXPECT_EQ(sanitizeMailHtml(repeat(QStringLiteral("<br>"), kMaxSanitizedHtmlNodes), false),
              repeat(QStringLiteral("<br>"), kMaxSanitizedHtmlNodes));
    EXPECT_EQ(failureOf([&] { sanitizeMailHtml(repeat(QStringLiteral("<br>"), kMaxSanitizedHtmlNodes + 1), false); }),
              u"FormatException: HTML too complex");
    // Comments count as visited nodes.
    EXPECT_EQ(failureOf([&] { sanitizeMailHtml(repeat(QStringLiteral("<!---->"), kMaxSanitizedHtmlNodes + 1), false); }),
              u"FormatException: HTML too complex");
}

// Inputs that make an unguarded HTML5 parser run for minutes, exhaust memory
// or overflow the stack, all within the size limit.
TEST(HtmlSanitizer, HostileNestingFailsQuickly)
{
    // The div closes around 200 open b elements, which an HTML5 parser then has to reopen in every
    // later div that holds text: 200 times 20,000 makes four million elements. Each title is
    // different because the parsing rules keep at most three identical formatting elements for
    // reopening, and equal tags would shrink the load to three.
    QString reconstruction = QStringLiteral("<div>");
    for (int i = 0; i < 200; ++i)
        reconstruction += QStringLiteral("<b title=\"%1%2\">").arg(i).arg(QString(1000, u'x'));
    reconstruction += QStringLiteral("</div>") + repeat(QStringLiteral("<div>x</div>"), 20000);
    // Guards the test itself. An input over the size limit would be refused for its length, and
    // the nesting check would never be reached.
    ASSERT_LE(reconstruction.size(), kMaxSanitizedHtmlLength);

    const QString inputs[] = {
        repeat(QStringLiteral("<div>"), 100000),
        repeat(QStringLiteral("<x>"), 170000),
        repeat(QStringLiteral("<x>"), 80000) + repeat(QStringLiteral("</p>"), 60000),
        repeat(QStringLiteral("<b>"), 170000),
        repeat(QStringLiteral("<table><td>"), 40000),
        QStringLiteral("<svg>") + repeat(QStringLiteral("<g>"), 170000),
        repeat(QStringLiteral("<svg><foreignObject><div/>"), 20000),
        QStringLiteral("<form>") + repeat(QStringLiteral("<span>"), 80000),
        reconstruction,
        // Each repetition leaves formatting elements to reopen: gumbo's tree
        // deepens by three per repetition and its time grows as the square.
        repeat(QStringLiteral("<b><i><u><s>x</b>"), 30000),
        repeat(QStringLiteral("<a><b>x</a>"), 47000),
    };
    for (const QString& input : inputs) {
        // The inputs run to hundreds of thousands of characters, so only the first 40 label a
        // failure.
        SCOPED_TRACE(input.left(40).toStdString());
        // The test does not measure time. A guard that works but is slow shows only as a long run,
        // and one that is missing as a hang or a crash.
        EXPECT_EQ(failureOf([&] { sanitizeMailHtml(input, false); }), u"FormatException: HTML too complex");
    }
}

// What gumbo's work grows with beyond nesting is bounded before parsing:
// attributes per tag, nodes, and stack walks.
TEST(HtmlSanitizer, ParseBudgetsRefuseWhatTheParserCouldNotBound)
{
    const QString tooComplex = QStringLiteral("FormatException: HTML too complex");
    // The copies all have the same name, so the element ends up with one attribute at most. The
    // limit is thus on attributes as written in the tag, not on distinct ones.
    const auto withAttributes = [](int count) {
        return QStringLiteral("<p") + repeat(QStringLiteral(" a=b"), count) + QStringLiteral(">x</p>");
    };
    // A paragraph brings two nodes, itself and its text, and the form and the final "y" add two
    // more: 2 × 22,490 + 2 = 44,982 and 2 × 22,510 + 2 = 45,022. The form's content counts here
    // although it never reaches the output.
    const auto inForm = [](int paragraphs) {
        return QStringLiteral("<form>") + repeat(QStringLiteral("<p>x</p>"), paragraphs) + QStringLiteral("</form>y");
    };
    // No open element matches the end tag, so the parser looks through the open spans each time:
    // 45 × 9,000 = 405,000 steps are accepted and 45 × 13,000 = 585,000 are refused.
    const auto strayEndTags = [](int count) {
        return repeat(QStringLiteral("<span>"), 45) + repeat(QStringLiteral("</x>"), count) + QStringLiteral("y");
    };
    // A body of nothing but stray end tags: no node and no stack to walk.
    const auto bareEndTags = [](int count) { return repeat(QStringLiteral("</x>"), count) + QStringLiteral("y"); };
    // Each <html> tag's attributes are merged into the root, looked up among
    // those it has: 3.2 s at the size limit.
    const auto rootAttributes = [](int tags) {
        QString html;
        // The index gives each tag a new attribute name, so the root keeps growing. Looking up the
        // nth name among those before it adds up to about 500,000 comparisons for 1,000 tags and
        // 1.1 million for 1,500.
        for (int i = 0; i < tags; ++i)
            html += QStringLiteral("<html a%1>").arg(i);
        return html + QStringLiteral("y");
    };
    struct Case {
        const char* name;
        QString html;
        QString expected;  // the output, or the failure's text
    };
    const Case cases[] = {
        {"256 attributes", withAttributes(256), QStringLiteral("<p>x</p>")},
        {"257 attributes", withAttributes(257), tooComplex},
        {"a form of 44,982 nodes", inForm(22490), QStringLiteral("y")},
        {"a form of 45,022 nodes", inForm(22510), tooComplex},
        {"stray end tags inside the work budget", strayEndTags(9000),
         repeat(QStringLiteral("<span>"), 45) + QStringLiteral("y") + repeat(QStringLiteral("</span>"), 45)},
        {"stray end tags beyond it", strayEndTags(13000), tooComplex},
        {"45,000 end tags", bareEndTags(45000), QStringLiteral("y")},
        {"45,001 end tags", bareEndTags(45001), tooComplex},
        {"root attributes inside the work budget", rootAttributes(1000), QStringLiteral("y")},
        {"root attributes beyond it", rootAttributes(1500), tooComplex},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Holds the output or the failure's text, so one comparison serves rows that succeed and
        // rows that fail, and a row that ends the wrong way shows what it gave instead.
        QString got;
        try {
            got = sanitizeMailHtml(c.html, false);
        } catch (const FormatException& error) {
            got = error.toString();
        }
        EXPECT_EQ(got.toStdString(), c.expected.toStdString());
    }
}

// Sloppy markup that browsers close implicitly must not look deep to the
// nesting check that runs before parsing.
TEST(HtmlSanitizer, SloppyShallowMarkupPasses)
{
    const char* pieces[] = {
        "<p><font face=Arial color=red>para",
        "<table><tr><td><font size=2>cell<td><font size=3>cell</table>",
        "<table><tr><td>a<td>b</tr><tr><td>c</table>",
        "<ul><li>one<li>two</ul>",
        "<dl><dt>t<dd>d</dl>",
        "<font face=x><p>x</font>",
        "<a href=\"https://a.example/%1\">unclosed link ",
        "<b><i>misnested</b></i>",
        "<div><span>unclosed span</div>",
        "<h1>t<h2>u</h2>",
        "<svg><path d=\"M0\"/><g><rect/></g></svg>",
        "<!--[if mso]><table><tr><td><![endif]-->text<!--[if mso]></td></tr></table><![endif]-->",
        "<script>if (a < b) document.write('<div><div><div>');</script>",
        "<textarea><div><div></textarea>",
        "<title><div><div></title>",
    };
    for (const char* piece : pieces) {
        SCOPED_TRACE(piece);
        QString input;
        // A thousand copies would pass the depth limit of 50 many times over if each left even one
        // level open in the nesting check. Only the link piece contains %1; its addresses differ
        // so that the copies are not identical tags, and a new link start tag closes the one
        // before it. The output is not compared here, only that nothing is thrown.
        for (int i = 0; i < 1000; ++i)
            input += u8(piece).replace(QStringLiteral("%1"), QString::number(i));
        EXPECT_EQ(failureOf([&] { sanitizeMailHtml(input, false); }), u"");
    }
}

TEST(HtmlSanitizer, AsyncRunsOnAWorkerAndKeepsFailures)
{
    EXPECT_EQ(runTask(sanitizeMailHtmlAsync(QStringLiteral("<p onclick=x>hi<script>x</script></p>"), false)),
              u"<p>hi</p>");
    // The exception is raised while the task runs and has to reach the waiting caller with its
    // type intact. If nothing is thrown, the line after the call reports it, because the catch
    // block would simply be skipped.
    try {
        runTask(sanitizeMailHtmlAsync(QString(kMaxSanitizedHtmlLength + 1, u'a'), false));
        ADD_FAILURE() << "expected a failure";
    } catch (const FormatException& error) {
        EXPECT_EQ(error.message(), u"HTML too large");
    }
}

TEST(HtmlSanitizer, ConcurrentCallsShareNothing)
{
    QString input;
    for (int i = 0; i < 300; ++i)
        input += QStringLiteral("<table><tr><td style=\"color:#%1\" align=center><a href=\"https://a.example/%1\">"
                                "<img src=\"https://img.example.com/%1.png\" alt=\"%1\">l%1</a></td></tr></table>")
                     .arg(i);
    // The reference is made on this thread before the others start. With 300 images and an
    // allowance of 20, a counter shared between calls would change which images are shown, so the
    // comparison covers that state as well as the text.
    const QString expected = sanitizeMailHtml(input, true);
    std::vector<QFuture<QString>> futures;
    for (int i = 0; i < 8; ++i)
        futures.push_back(QtConcurrent::run([input] { return sanitizeMailHtml(input, true); }));
    for (QFuture<QString>& future : futures)
        EXPECT_EQ(future.result(), expected);
}

}  // namespace
