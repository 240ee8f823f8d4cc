/*
 * Builds real PDF files from mail items and reads them back with the poppler command-line tools. A
 * message goes through the builder, is written to a temporary file, and the tools report its text,
 * page count, fonts and word positions, which the tests compare. The file name, the choice of body
 * and the style names are checked directly, without a PDF. The tests need those tools installed
 * and the fonts in the build's data folder; the last one leaves pictures on disk.
 */
#include "data/mail/reading/mail_pdf.h"

#include "core/errors.h"
#include "data/mail/records/mail_item.h"
#include "tests/support/coro.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRectF>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>

namespace {

// The build places the fonts in the program's data folder: build/out/data,
// beside this binary's build/tests.
QString buildDataDir()
{
    return QDir(QCoreApplication::applicationDirPath() + QStringLiteral("/../out/data")).absolutePath();
}

// Returns what the program printed. A failure is recorded against the running test and gives an
// empty string, so the caller goes on and its own checks run on empty text.
QString run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    // The order matters: exit status and exit code mean something only once the process has
    // finished. A program that cannot be started also ends up here, because waiting for it returns
    // false.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        ADD_FAILURE() << program.toStdString() << " failed: " << process.readAllStandardError().toStdString();
        return {};
    }
    return QString::fromUtf8(process.readAllStandardOutput());
}

// Runs the asynchronous builder to its end. A failure of the builder comes out of runTask as an
// exception, which the font test relies on.
QByteArray buildPdf(const MailItem& message, MailPdfStyle style)
{
    return runTask(buildMailPdf(message, style, buildDataDir()));
}

// Writes the document to a file that the poppler tools can read.
class PdfFile {
public:
    explicit PdfFile(const QByteArray& bytes) : _path(_dir.filePath(QStringLiteral("message.pdf")))
    {
        // The file is a local variable, so it is flushed and closed when the constructor ends,
        // before a tool opens it by path.
        QFile file(_path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    const QString& path() const { return _path; }

    // Page 0 stands for the whole document; from 1 on, the same number is given as first and last
    // page, so only that page is read. The final "-" sends the text to standard output, where
    // run() picks it up.
    QString text(int page = 0) const
    {
        // UTF-8 is asked for because run() decodes the output that way; the Cyrillic, Greek and
        // Vietnamese checks depend on it.
        QStringList arguments{QStringLiteral("-enc"), QStringLiteral("UTF-8")};
        if (page > 0)
            arguments << QStringLiteral("-f") << QString::number(page) << QStringLiteral("-l") << QString::number(page);
        return run(QStringLiteral("pdftotext"), arguments << _path << QStringLiteral("-"));
    }
    int pages() const
    {
        // Without a "Pages:" line the result is -1, a number no real document has, so a failed
        // tool is not taken for an empty document.
        const auto match = QRegularExpression(QStringLiteral("Pages:\\s+(\\d+)")).match(info());
        return match.hasMatch() ? match.captured(1).toInt() : -1;
    }
    QString info() const { return run(QStringLiteral("pdfinfo"), {_path}); }
    QString fonts() const { return run(QStringLiteral("pdffonts"), {_path}); }
    struct Word {
        QRectF box;  // points from the page's top-left corner
        QString text;
    };
    // The words of each page, pages counted from 1.
    std::map<int, std::vector<Word>> words() const
    {
        // With -bbox the tool prints markup holding a page element for each page, followed by its
        // words with their corner positions.
        const QString html = run(QStringLiteral("pdftotext"), {QStringLiteral("-bbox"), _path, QStringLiteral("-")});
        std::map<int, std::vector<Word>> pages;
        int page = 0;
        // Matches either the start of a page or a whole word. Only the word branch has captures,
        // so the loop must sort out page matches before it reads numbers.
        static const QRegularExpression item(QStringLiteral(
            R"re(<page |<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>)re"));
        for (auto it = item.globalMatch(html); it.hasNext();) {
            const auto match = it.next();
            if (match.captured(0).startsWith(QStringLiteral("<page"))) {
                // Words follow their page's tag, so counting tags is enough to know which page a
                // word is on.
                ++page;
                continue;
            }
            // The map gains an entry only when a word is stored, so a page without words has no
            // key. The text is kept as the markup has it, escapes included.
            pages[page].push_back({QRectF(QPointF(match.captured(1).toDouble(), match.captured(2).toDouble()),
                                          QPointF(match.captured(3).toDouble(), match.captured(4).toDouble())),
                                   match.captured(5)});
        }
        return pages;
    }

private:
    // Must stay declared before _path, which is built from it: members are set up in the order of
    // declaration. The folder is deleted with this object, so path() leads to a file only while
    // the object lives.
    QTemporaryDir _dir;
    QString _path;
};

// Checks that `needles` occur in `haystack` in this order.
::testing::AssertionResult inOrder(const QString& haystack, const QStringList& needles)
{
    qsizetype from = 0;
    for (const QString& needle : needles) {
        const qsizetype at = haystack.indexOf(needle, from);
        if (at < 0)
            return ::testing::AssertionFailure() << "missing, or out of order: \"" << needle.toStdString()
                                                 << "\" in:\n" << haystack.toStdString();
        // The next search starts after the end of this find, so a needle listed twice must occur
        // twice, and text between needles is allowed.
        from = at + needle.size();
    }
    return ::testing::AssertionSuccess();
}

// The common starting message. Each call returns a new copy that a test may change freely. It has
// no HTML body, so the plain body is printed unless a test sets one.
MailItem::Fields sampleFields()
{
    MailItem::Fields f;
    f.sender = QStringLiteral("Ada Lovelace");
    f.senderAddress = QStringLiteral("ada@example.org");
    f.subject = QStringLiteral("Quarterly numbers");
    f.body = QStringLiteral("Hello team,\n\nthe numbers are in.\nRegards");
    f.time = QStringLiteral("5 Mar 2024, 9:07 AM");
    f.toAddresses = {QStringLiteral("bob@example.org"), QStringLiteral("carol@example.org")};
    f.ccAddresses = {QStringLiteral("dave@example.org")};
    return f;
}

QString numberedLines(int count)
{
    QStringList lines;
    for (int i = 1; i <= count; ++i)
        lines << QStringLiteral("Line %1 of the long report body.").arg(i, 4, 10, QLatin1Char('0'));
    return lines.join(u'\n');
}

// Page margins in points. On a page 595 points wide, 27 on both sides leaves 541 for text and 39
// leaves 517.
qreal marginOf(MailPdfStyle style)
{
    return style == MailPdfStyle::compact ? 27 : 39;
}

}  // namespace

TEST(MailPdfFilename, CleansTheSubject)
{
    // 54 letters, a blank, one letter and 44 more make 100 characters. The blank is the 55th,
    // which is where the name is cut.
    const QString hundred = QStringLiteral("a").repeated(54) + QStringLiteral(" b") + QStringLiteral("c").repeated(44);
    // The rows fix these rules: white space becomes one dash per run, ASCII letters, digits, dots,
    // dashes and underscores stay, and other characters vanish without a dash. Dots, dashes and
    // underscores at the ends are removed, so "../../etc/passwd" loses its slashes, then its
    // leading dots, and gives "etcpasswd". In "a - b" the two blanks become dashes beside the one
    // already there, which makes three. When nothing is left, the name falls back to "message".
    const struct {
        QString subject;
        QString expected;
    } cases[] = {
        {QStringLiteral("Re: Q3 report (final)!"), QStringLiteral("Quillet-Pro-Re-Q3-report-final.pdf")},
        {QStringLiteral("Привет, мир!"), QStringLiteral("Quillet-Pro-message.pdf")},
        {QStringLiteral("?!*"), QStringLiteral("Quillet-Pro-message.pdf")},
        {QString(), QStringLiteral("Quillet-Pro-message.pdf")},
        {QStringLiteral("   "), QStringLiteral("Quillet-Pro-message.pdf")},
        {QStringLiteral("..--__"), QStringLiteral("Quillet-Pro-message.pdf")},
        // 54 letters, a space and more: the cut keeps the dash that stood for the space.
        {hundred, QStringLiteral("Quillet-Pro-") + QStringLiteral("a").repeated(54) + QStringLiteral("-.pdf")},
        {QStringLiteral("x").repeated(100), QStringLiteral("Quillet-Pro-") + QStringLiteral("x").repeated(55) +
                                                QStringLiteral(".pdf")},
        {QStringLiteral("  ../../etc/passwd  "), QStringLiteral("Quillet-Pro-etcpasswd.pdf")},
        {QStringLiteral("-_.Budget v2.1_final.-"), QStringLiteral("Quillet-Pro-Budget-v2.1_final.pdf")},
        {QStringLiteral("a \t b\n c"), QStringLiteral("Quillet-Pro-a-b-c.pdf")},
        {QStringLiteral("Café déjà vu"), QStringLiteral("Quillet-Pro-Caf-dj-vu.pdf")},
        {QStringLiteral("a - b"), QStringLiteral("Quillet-Pro-a---b.pdf")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mailPdfFilename(c.subject), c.expected) << c.subject.toStdString();
}

TEST(MailPdfPrintableBody, PrefersTheHtmlTextAndFallsBack)
{
    // The HTML body wins only if it yields visible text. Markup holding just styles, blanks or
    // line breaks counts as nothing, and the plain body is tried next. If that is blank too, a
    // fixed notice is printed, so the result is not empty.
    const struct {
        const char* what;
        QString html;
        QString plain;
        QString expected;
    } cases[] = {
        {"html text", QStringLiteral("<p>From <b>HTML</b></p>"), QStringLiteral("plain"), QStringLiteral("From HTML")},
        {"blank html", QStringLiteral(" \n "), QStringLiteral("plain text"), QStringLiteral("plain text")},
        {"html without text", QStringLiteral("<style>p{}</style><p> </p>"), QStringLiteral("the plain body"),
         QStringLiteral("the plain body")},
        {"trimmed", QString(), QStringLiteral("\n  body  \n"), QStringLiteral("body")},
        {"nothing", QString(), QString(), QStringLiteral("(No readable message body)")},
        {"only white space", QStringLiteral("<br><br>"), QStringLiteral("   "),
         QStringLiteral("(No readable message body)")},
    };
    for (const auto& c : cases) {
        MailItem::Fields f;
        f.htmlBody = c.html;
        f.body = c.plain;
        EXPECT_EQ(mailPrintableBody(MailItem(f)), c.expected) << c.what;
    }
}

TEST(MailPdfStyle, NamesLabelsAndDescriptionsInOrder)
{
    const QStringList names{QStringLiteral("classic"), QStringLiteral("compact"), QStringLiteral("letterhead")};
    const QStringList labels{QStringLiteral("Classic email"), QStringLiteral("Compact"),
                             QStringLiteral("Professional")};
    const QStringList descriptions{QStringLiteral("Readable subject and clean sender details"),
                                   QStringLiteral("Less spacing, fewer printed pages"),
                                   QStringLiteral("A clear heading and separated message details")};
    // Compares by position, so the order of kMailPdfStyles is part of what is checked: reordering
    // the styles fails here even if each name stays right.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(mailPdfStyleName(kMailPdfStyles[i]), names[i]);
        EXPECT_EQ(mailPdfStyleLabel(kMailPdfStyles[i]), labels[i]);
        EXPECT_EQ(mailPdfStyleDescription(kMailPdfStyles[i]), descriptions[i]);
    }
}

// Holds no state; it exists so that the tests below run once for each style, with GetParam()
// naming the style.
class MailPdfStyleDocument : public ::testing::TestWithParam<MailPdfStyle> {};

TEST_P(MailPdfStyleDocument, PrintsTheMessageInOrderOnA4WithInterEmbedded)
{
    const PdfFile pdf(buildPdf(MailItem(sampleFields()), GetParam()));
    QStringList expected{QStringLiteral("Quarterly numbers"), QStringLiteral("From: Ada Lovelace <ada@example.org>"),
                         QStringLiteral("To: bob@example.org, carol@example.org"), QStringLiteral("Cc: dave@example.org"),
                         QStringLiteral("Date: 5 Mar 2024, 9:07 AM"), QStringLiteral("Hello team,"),
                         QStringLiteral("the numbers are in."), QStringLiteral("Regards")};
    // Read once and used for both the caption and the order check, because each call to text()
    // starts a new process.
    const QString text = pdf.text();
    // The caption goes to the front of the list, so the order check also demands that it stands
    // above the subject. The other styles must not show it at all.
    if (GetParam() == MailPdfStyle::letterhead)
        expected.prepend(QStringLiteral("EMAIL CORRESPONDENCE"));
    else
        EXPECT_FALSE(text.contains(QStringLiteral("CORRESPONDENCE")));
    EXPECT_TRUE(inOrder(text, expected));

    EXPECT_EQ(pdf.pages(), 1);
    EXPECT_TRUE(pdf.info().contains(QRegularExpression(QStringLiteral("Page size:\\s+595 x 842 pts \\(A4\\)"))))
        << pdf.info().toStdString();

    // Every font is our Inter, embedded as TrueType text: regular and bold.
    const QStringList rows = pdf.fonts().split(u'\n', Qt::SkipEmptyParts).mid(2);
    ASSERT_FALSE(rows.isEmpty());
    bool regular = false;
    bool bold = false;
    for (const QString& row : rows) {
        // Runs of blanks are folded first, so that the padding between columns does not produce
        // empty entries.
        const QStringList columns = row.simplified().split(u' ');
        ASSERT_GE(columns.size(), 7) << row.toStdString();
        // Looks anywhere in the name, because an embedded subset of a font has a tag and a plus
        // sign before its name.
        EXPECT_TRUE(columns[0].contains(QStringLiteral("QuilletInter-"))) << row.toStdString();
        EXPECT_TRUE(row.contains(QStringLiteral("TrueType"))) << row.toStdString();
        // emb and uni: embedded, and the text can be copied out again.
        EXPECT_EQ(columns[columns.size() - 5], QStringLiteral("yes")) << row.toStdString();
        // Counted from the end because the type column may itself contain a blank. The last two
        // entries are the two numbers of the object ID, before them come uni, sub and emb, so uni
        // is third from the end and emb fifth.
        EXPECT_EQ(columns[columns.size() - 3], QStringLiteral("yes")) << row.toStdString();
        regular = regular || columns[0].endsWith(QStringLiteral("-Regular"));
        bold = bold || columns[0].endsWith(QStringLiteral("-Bold"));
    }
    EXPECT_TRUE(regular && bold) << pdf.fonts().toStdString();
}

TEST_P(MailPdfStyleDocument, LongBodyContinuesOnLaterPagesWithinTheMargins)
{
    MailItem::Fields f = sampleFields();
    // Short lines, then one paragraph long enough to be split by a page break.
    QStringList words;
    for (int i = 1; i <= 1500; ++i)
        words << QStringLiteral("w%1").arg(i, 4, 10, QLatin1Char('0'));
    // The order of the parts matters: the numbered lines fill the first pages, and the paragraph
    // after them, a single line of 1500 words, has to break across pages.
    f.body = numberedLines(150) + QStringLiteral("\n") + words.join(u' ');
    const PdfFile pdf(buildPdf(MailItem(f), GetParam()));

    const int pages = pdf.pages();
    // Stops the test when the body did not spread out, since the checks below need a second page
    // and a last page that differs from the first.
    ASSERT_GE(pages, 3);
    QStringList expected;
    for (int i = 1; i <= 150; ++i)
        expected << QStringLiteral("Line %1 ").arg(i, 4, 10, QLatin1Char('0'));
    for (int i = 1; i <= 1500; ++i)
        expected << QStringLiteral("w%1").arg(i, 4, 10, QLatin1Char('0'));
    // A line or word lost or moved at a page break fails here, as the order check needs all 150
    // lines and then all 1500 words.
    EXPECT_TRUE(inOrder(pdf.text(), expected));
    EXPECT_TRUE(pdf.text(2).contains(QStringLiteral("Line ")) || pdf.text(2).contains(QStringLiteral("w0")));
    EXPECT_TRUE(pdf.text(pages).contains(QStringLiteral("w1500")));
    // The subject belongs to the first page only and is not repeated as a running head.
    EXPECT_FALSE(pdf.text(pages).contains(QStringLiteral("Quarterly numbers")));

    const qreal margin = marginOf(GetParam());
    const auto pageWords = pdf.words();
    // Pages without words are missing from the map, so equal counts prove that no page came out
    // blank.
    ASSERT_EQ(int(pageWords.size()), pages);
    for (const auto& [page, onPage] : pageWords) {
        // Grows into the smallest rectangle around all words of the page. The first word is taken
        // as it is, so the empty starting rectangle at the corner does not count.
        QRectF used;
        for (const auto& word : onPage)
            used = used.isNull() ? word.box : used.united(word.box);
        // Glyph boxes reach a little past the line box; a point of slack.
        EXPECT_GE(used.left(), margin - 1) << "page " << page;
        EXPECT_GE(used.top(), margin - 1) << "page " << page;
        EXPECT_LE(used.right(), 595 - margin + 1) << "page " << page;
        // With a margin of 39 the lowest word may end at 842 - 39 + 1 = 804. On pages before the
        // last it must also reach below 842 - 39 - 30 = 773, so a break made much too early fails.
        EXPECT_LE(used.bottom(), 842 - margin + 1) << "page " << page;
        // Every page but the last is filled down to near its bottom margin.
        if (page < pages)
            EXPECT_GT(used.bottom(), 842 - margin - 30) << "page " << page;
    }
}

INSTANTIATE_TEST_SUITE_P(Styles, MailPdfStyleDocument, ::testing::ValuesIn(kMailPdfStyles),
                         [](const ::testing::TestParamInfo<MailPdfStyle>& testInfo) {
                             // GoogleTest uses this as the end of the test's name, so a style name
                             // may hold only letters, digits and underscores and must differ from
                             // the others.
                             return mailPdfStyleName(testInfo.param).toStdString();
                         });

TEST(MailPdfDocument, HeaderLinesFollowWhatTheMessageHas)
{
    // Each row changes the sample message in a lambda that is called on the spot. An empty list of
    // absent texts simply checks nothing.
    const struct {
        const char* what;
        MailItem::Fields fields;
        QStringList present;
        QStringList absent;
    } cases[] = {
        {"empty subject, no recipients, no time",
         [] {
             auto f = sampleFields();
             // Two blanks, not an empty string: a subject of white space alone must also print as
             // "(No subject)".
             f.subject = QStringLiteral("  ");
             f.toAddresses.clear();
             f.ccAddresses.clear();
             f.time.clear();
             return f;
         }(),
         {QStringLiteral("(No subject)"), QStringLiteral("From: Ada Lovelace <ada@example.org>")},
         {QStringLiteral("To:"), QStringLiteral("Cc:"), QStringLiteral("Date:")}},
        {"only From and Date",
         [] {
             auto f = sampleFields();
             f.toAddresses.clear();
             f.ccAddresses.clear();
             return f;
         }(),
         {QStringLiteral("From: Ada"), QStringLiteral("Date: 5 Mar 2024, 9:07 AM")},
         {QStringLiteral("To:"), QStringLiteral("Cc:")}},
        {"sender without an address",
         [] {
             auto f = sampleFields();
             // The expected text ends in a line break right after the name, so empty angle
             // brackets or anything else behind it would fail.
             f.senderAddress.clear();
             return f;
         }(),
         {QStringLiteral("From: Ada Lovelace\n")},
         {QStringLiteral("<>")}},
        {"no body at all",
         [] {
             auto f = sampleFields();
             f.body.clear();
             f.htmlBody.clear();
             return f;
         }(),
         {QStringLiteral("(No readable message body)")},
         {}},
        {"html without text falls back to the plain body",
         [] {
             auto f = sampleFields();
             // Markup with an image and no words: the plain body must be used, and the image's
             // file name must not leak into the text.
             f.htmlBody = QStringLiteral("<div><img src=\"x.png\"></div>");
             f.body = QStringLiteral("Plain fallback text");
             return f;
         }(),
         {QStringLiteral("Plain fallback text")},
         {QStringLiteral("x.png")}},
        {"folded header and control characters stay on one line",
         [] {
             auto f = sampleFields();
             // The line break and tab must fold into one blank and the control character must
             // vanish, or the subject would not read "Split subject line" in one piece.
             f.subject = QStringLiteral("Split\r\n\tsubject\x01 line");
             return f;
         }(),
         {QStringLiteral("Split subject line")},
         {}},
        {"other scripts in the body",
         [] {
             auto f = sampleFields();
             f.body = QStringLiteral("Привет мир\nΚαλημέρα κόσμε\nTiếng Việt\nŁódź Ærø");
             return f;
         }(),
         {QStringLiteral("Привет мир"), QStringLiteral("Καλημέρα κόσμε"), QStringLiteral("Tiếng Việt"),
          QStringLiteral("Łódź Ærø")},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One style is enough here, because these rows are about which lines appear and not about
        // their layout.
        const PdfFile pdf(buildPdf(MailItem(c.fields), MailPdfStyle::classic));
        const QString text = pdf.text();
        for (const QString& line : c.present)
            EXPECT_TRUE(text.contains(line)) << line.toStdString() << " in:\n" << text.toStdString();
        for (const QString& line : c.absent)
            EXPECT_FALSE(text.contains(line)) << line.toStdString() << " in:\n" << text.toStdString();
        // Latin, Cyrillic, Greek and Vietnamese come from the one font: nothing falls back.
        for (const QString& row : pdf.fonts().split(u'\n', Qt::SkipEmptyParts).mid(2))
            EXPECT_TRUE(row.startsWith(QStringLiteral("QuilletInter-")) || row.contains(QStringLiteral("+QuilletInter-")))
                << row.toStdString();
    }
}

TEST(MailPdfDocument, LetterheadCaptionIsLetterSpaced)
{
    MailItem::Fields f = sampleFields();
    // The body repeats the caption's last word, which gives a copy without letter spacing to
    // measure against on the same page.
    f.body = QStringLiteral("CORRESPONDENCE");
    // The words are returned by value, so the temporary file may go at the end of this statement.
    // at(1) throws if the first page has no words.
    const auto words = PdfFile(buildPdf(MailItem(f), MailPdfStyle::letterhead)).words().at(1);
    // Filled in reading order: the caption comes first and the body last. If the body word were
    // 110 points wide, the caption should be 100 + 26 = 126.
    std::vector<qreal> widths;
    for (const auto& word : words) {
        if (word.text == QStringLiteral("CORRESPONDENCE"))
            widths.push_back(word.box.width());
    }
    // Must stop on another count, since both entries are read by index below.
    ASSERT_EQ(widths.size(), 2u);
    // The caption at 10 points with 2 points after each of the 13 inner letters,
    // against the same word unspaced in the 11-point body.
    EXPECT_NEAR(widths[0], widths[1] * 10 / 11 + 13 * 2, 1.0);
}

TEST(MailPdfDocument, CompactNeedsFewerPagesThanClassic)
{
    MailItem::Fields f = sampleFields();
    // Enough lines to fill several pages, so the tighter layout can save at least one whole page.
    f.body = numberedLines(400);
    const int classic = PdfFile(buildPdf(MailItem(f), MailPdfStyle::classic)).pages();
    const int compact = PdfFile(buildPdf(MailItem(f), MailPdfStyle::compact)).pages();
    // Rules out the -1 that stands for an unreadable page count.
    EXPECT_GT(classic, 0);
    EXPECT_LT(compact, classic);
}

TEST(MailPdfDocument, FailsWithoutAUsableFont)
{
    // The three steps build on one folder, so their order matters: first no fonts, then the
    // regular face alone, then a bold face that is not a font. A missing file is a StateError, an
    // unreadable one a FormatException.
    QTemporaryDir data;
    const QString fonts = data.filePath(QStringLiteral("assets/fonts/inter"));
    const MailItem message(sampleFields());
    // No font files at all.
    EXPECT_THROW(runTask(buildMailPdf(message, MailPdfStyle::classic, data.path())), StateError);

    ASSERT_TRUE(QDir().mkpath(fonts));
    ASSERT_TRUE(QFile::copy(buildDataDir() + QStringLiteral("/assets/fonts/inter/inter.ttf"),
                            fonts + QStringLiteral("/inter.ttf")));
    // The bold face missing.
    EXPECT_THROW(runTask(buildMailPdf(message, MailPdfStyle::classic, data.path())), StateError);

    QFile garbage(fonts + QStringLiteral("/inter-bold.ttf"));
    ASSERT_TRUE(garbage.open(QIODevice::WriteOnly));
    garbage.write("this is not a font file");
    // Closed by hand because the variable is still alive when the builder reads the file;
    // unwritten bytes could otherwise be missing.
    garbage.close();
    EXPECT_THROW(runTask(buildMailPdf(message, MailPdfStyle::classic, data.path())), FormatException);
}

// Not an assertion: pictures of each style for a person to look at.
TEST(MailPdfDocument, RendersReviewPictures)
{
    // Next to the build and not in a temporary folder, so the pictures outlast the test run.
    const QString folder = QDir(QCoreApplication::applicationDirPath() + QStringLiteral("/../pdf-review")).absolutePath();
    ASSERT_TRUE(QDir().mkpath(folder));
    MailItem::Fields f = sampleFields();
    // Long on purpose, to show how a heading looks when it wraps.
    f.subject = QStringLiteral("Re: Quarterly numbers for the northern region, with the corrected totals and notes");
    f.htmlBody = QStringLiteral(
        "<p>Hello team,</p><p>the <b>numbers</b> are in. See <a href=\"https://example.org/q3\">the report</a>.</p>"
        "<ul><li>Revenue up 4%</li><li>Costs flat</li></ul><p>Regards,<br>Ada</p>");
    f.htmlBody += QStringLiteral(
        "<p>A paragraph long enough to wrap over several lines of the page, so that the spacing between the lines "
        "of one paragraph can be compared with the spacing between paragraphs; it goes on for a while longer, and "
        "then a long link: https://example.org/a/very/long/path/that/has/no/spaces/at/all/and/must/break/somewhere"
        "/inside/itself/to/fit/the/line.</p><p>Привет мир · Καλημέρα κόσμε · Tiếng Việt · Łódź Ærø</p>");
    // A line break in HTML is only white space, so the 80 lines need "<br>" to stay apart. They
    // also make the message long enough to show how it continues on a new page.
    f.htmlBody += QStringLiteral("<p>") + numberedLines(80).replace(u'\n', QStringLiteral("<br>")) +
                  QStringLiteral("</p>");
    for (const MailPdfStyle style : kMailPdfStyles) {
        const QString pdfPath = folder + QStringLiteral("/") + mailPdfStyleName(style) + QStringLiteral(".pdf");
        QFile file(pdfPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(buildPdf(MailItem(f), style));
        // The tool below opens the file by its path, so the contents must be on disk first.
        file.close();
        // The last argument is only the beginning of the names: pdftoppm adds the page number and
        // ".png". At 60 dots per inch an A4 page is about 496 by 702 pixels.
        run(QStringLiteral("pdftoppm"), {QStringLiteral("-png"), QStringLiteral("-r"), QStringLiteral("60"), pdfPath,
                                         folder + QStringLiteral("/") + mailPdfStyleName(style)});
    }
    std::cout << "PDF review pictures: " << folder.toStdString() << std::endl;
}
