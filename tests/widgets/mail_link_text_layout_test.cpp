/*
 * Checks how a plain mail text becomes display text and then lines, without a widget. The links
 * found in a text go with it into MailLinkDisplay, which puts one object character in place of
 * each link and break marks into long runs. That display and the metrics go to layOutMailLinkText,
 * whose lines are prepared again one at a time for measuring. The source text and its links have
 * to stay at hand, since copying maps display positions back onto them.
 */
#include "widgets/mail_link_text_layout.h"

#include "tests/support/qstring_printer.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// The zero width space, which lets a line wrap where it stands without showing anything.
constexpr QChar kBreak = QChar(0x200B);

QList<MailLinkMatch> linksOf(const QString& text) { return findMailLinks(text); }

TEST(MailLinkDisplay, ChipsStandForLinksAndCopyGivesTheirAddresses)
{
    const QString text = QStringLiteral("See www.example.org. Or (https://docs.example.com/a_(b)), bye");
    // The full stop after the first address is not part of the link. In the second, the bracket
    // that closes "(b" belongs to the link and the next one to the sentence.
    const QList<MailLinkMatch> links = linksOf(text);
    ASSERT_EQ(links.size(), 2);
    const MailLinkDisplay display = MailLinkDisplay::of(text, links);
    EXPECT_EQ(display.shownText(), QStringLiteral("See \ufffc. Or (\ufffc), bye"));
    EXPECT_EQ(display.chipLabels, (QStringList{QStringLiteral("www.example.org"), QStringLiteral("docs.example.com")}));
    // Positions count in the display text, where a link takes one place: "See " puts the first
    // chip at 4, and ". Or (" takes 5 to 10, so the second is at 11.
    EXPECT_EQ(display.chipPositions, (QList<int>{4, 11}));
    EXPECT_EQ(display.sourceText(0, int(display.text.size()), text, links),
              QStringLiteral("See https://www.example.org. Or (https://docs.example.com/a_(b)), bye"));
    // Part of a range: a chip counts whole or not at all.
    EXPECT_EQ(display.sourceText(2, 6, text, links), QStringLiteral("e https://www.example.org."));
    EXPECT_EQ(display.sourceText(5, 11, text, links), QStringLiteral(". Or ("));
}

TEST(MailLinkDisplay, LongUnbrokenRunsGetBreakOpportunitiesThatCopyDrops)
{
    const int limit = MailLinkDisplay::unbrokenRunLimit;
    const int every = MailLinkDisplay::breakEvery;
    struct Case {
        const char* name;
        QString text;
        int breaks;
    };
    // A run of n characters over the limit gets (n - 1) / every breaks, so none stands at its very
    // end. The run of 3 * limit + 5 brackets therefore expects (3 * limit + 4) / every; "See "
    // does not count, as the space ends its run.
    const Case cases[] = {
        {"a word at the limit", QString(limit, u'a'), 0},
        {"one more", QString(limit + 1, u'a'), limit / every},
        {"three and a bit limits", QStringLiteral("See ") + QString(3 * limit + 5, u')'), (3 * limit + 4) / every},
        {"white space starts a new run", QString(limit, u'.') + u' ' + QString(limit, u'.'), 0},
        // Never between a letter and its combining mark, nor inside a surrogate pair.
        {"a combining mark on a break", QString(limit, u'e') + QStringLiteral("\u0301x"), limit / every},
        {"a surrogate pair on a break", QString(limit - 1, u'e') + QStringLiteral("\U0001F600x"), limit / every},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MailLinkDisplay display = MailLinkDisplay::of(c.text, {});
        EXPECT_EQ(display.text.count(kBreak), c.breaks);
        EXPECT_EQ(display.shownText(), c.text);
        EXPECT_EQ(display.sourceText(0, int(display.text.size()), c.text, {}), c.text);
        // Starts at 1 so that there is a character before i to compare. What follows a break must
        // not be the second half of something drawn as one.
        for (qsizetype i = 1; i < display.text.size(); ++i) {
            if (display.text[i - 1] == kBreak) {
                EXPECT_FALSE(display.text[i].isMark());
                EXPECT_FALSE(display.text[i].isLowSurrogate());
            }
        }
    }
}

TEST(MailLinkTextLayout, LinesCoverEachParagraphWithinTheWidth)
{
    // Holds a wrapping paragraph with a chip, an empty one, a run without spaces and a carriage
    // return before the last break.
    const QString text = QStringLiteral("First paragraph with a link https://example.com/a and more words to wrap "
                                        "over several lines of a narrow view.\n\n")
                         + QString(2000, u')') + QStringLiteral("\r\nLast");
    const QList<MailLinkMatch> links = linksOf(text);
    const MailLinkDisplay display = MailLinkDisplay::of(text, links);
    const MailLinkTextMetrics metrics = MailLinkTextMetrics::of(QStringLiteral("sans-serif"), 16, 1.65, 240);
    const MailLinkTextLines laidOut = layOutMailLinkText(display, metrics);
    ASSERT_GT(laidOut.lines.size(), 10);

    qreal top = 0;
    // Lines must follow each other without gap or overlap, except for the paragraph break. At the
    // empty paragraph the next start is one past the first line feed and its length is 0, so the
    // second line feed is again the only text between.
    int expected = 0;  // where the next line starts
    for (const MailLinkTextLine& line : laidOut.lines) {
        EXPECT_DOUBLE_EQ(line.top, top);
        EXPECT_GE(line.height, 1.65 * 16);
        top += line.height;
        if (line.start != expected) {
            // Only a line feed (and a carriage return before it) lies between lines.
            const QString between = display.text.sliced(expected, line.start - expected);
            EXPECT_TRUE(between == u"\n" || between == u"\r\n") << between.toStdString();
        }
        expected = line.start + line.length;
        const QString shown = display.text.sliced(line.start, line.length);
        EXPECT_FALSE(shown.contains(u'\n'));
        // Lays out this one line by itself, as for painting, and allows half a pixel over the 240
        // for rounding.
        QTextLayout painted;
        prepareMailLinkTextLine(painted, display, laidOut, line);
        EXPECT_LE(painted.lineAt(0).naturalTextWidth(), 240.5) << shown.toStdString();
    }
    EXPECT_EQ(expected, display.text.size());
    EXPECT_DOUBLE_EQ(laidOut.height, top);
    // The empty paragraph has its line.
    EXPECT_TRUE(std::any_of(laidOut.lines.cbegin(), laidOut.lines.cend(),
                            [](const MailLinkTextLine& line) { return line.length == 0; }));

    // The chip is exactly as wide as its box.
    const qsizetype chipLine = laidOut.lineOfPosition(display.chipPositions[0]);
    const MailLinkTextLine& line = laidOut.lines[chipLine];
    QTextLayout painted;
    prepareMailLinkTextLine(painted, display, laidOut, line);
    // The prepared layout holds just this line, so the chip's position in the whole text has to be
    // made relative to the line's start.
    const int at = display.chipPositions[0] - line.start;
    EXPECT_NEAR(painted.lineAt(0).cursorToX(at + 1) - painted.lineAt(0).cursorToX(at), laidOut.chipSizes[0].width(),
                0.01);
    // Above the text the first line answers. Below it the result is the number of lines, one past
    // the last index, so it can't be used as an index unchecked.
    EXPECT_EQ(laidOut.lineAtY(-5), 0);
    EXPECT_EQ(laidOut.lineAtY(laidOut.height + 1), laidOut.lines.size());
}

}  // namespace
