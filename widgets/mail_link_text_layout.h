#pragma once

#include "data/mail/reading/mail_links.h"

#include <QFont>
#include <QList>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QTextLayout>

// How a plain message text with its link chips is laid out, as plain data
// that a worker thread makes and the view's thread paints from: nothing in it
// refers to a font engine or a text layout of the thread that made it.

// The text as the view shows it: each link one zero-width space made exactly
// as wide as its chip, and runs of more than 256 characters without white
// space (wider than any line, so they wrap anywhere) given a zero-width break
// opportunity every 16, so that wrapping them costs their length (an unbroken
// run otherwise costs its square).
struct MailLinkDisplay {
    static constexpr int unbrokenRunLimit = 256;
    static constexpr int breakEvery = 16;

    // [displayStart, displayStart + length) of the display text stands for
    // source text from sourceStart, or for link `chip` (one character), or
    // for nothing at all (an inserted break opportunity).
    struct Piece {
        int displayStart = 0;
        int length = 0;
        int sourceStart = -1;
        int chip = -1;
    };

    QString text;
    QList<Piece> pieces;      // in display order, covering the display text
    QList<int> chipPositions;  // the display index of each link's chip
    QStringList chipLabels;

    static MailLinkDisplay of(const QString& source, const QList<MailLinkMatch>& links);

    // The source text of a display range, each chip replaced by its link's
    // address and inserted breaks dropped.
    QString sourceText(int from, int to, const QString& source, const QList<MailLinkMatch>& links) const;
    // The display text as a text document would give it: chips as U+FFFC,
    // inserted breaks dropped.
    QString shownText() const;
};

// What the layout depends on besides the text.
struct MailLinkTextMetrics {
    QFont font;
    QFont chipFont;
    qreal minimumLineHeight = 0;  // the line box's least height
    int width = 0;

    static MailLinkTextMetrics of(const QString& fontFamily, double fontSize, double lineHeight, int width);
    bool operator==(const MailLinkTextMetrics& other) const;
};

// A chip's box, an open-in-new mark and a label of at most 280 pixels.
struct MailLinkChipGeometry {
    static constexpr qreal padding = 7;
    static constexpr qreal iconSize = 13;
    static constexpr qreal gap = 4;
    static constexpr qreal maxLabelWidth = 280;

    static QSizeF sizeOf(const QString& label, const QFont& chipFont);
};

struct MailLinkTextLine {
    int start = 0;  // in the display text; a line never holds a line feed
    int length = 0;
    qreal top = 0;
    qreal height = 0;      // the line box
    qreal textOffset = 0;  // from the box's top to the text line's
    bool rightToLeft = false;
};

struct MailLinkTextLines {
    MailLinkTextMetrics metrics;
    QList<MailLinkTextLine> lines;
    QList<QSizeF> chipSizes;
    qreal height = 0;

    // The first line whose box reaches below `y`; lines.size() when none.
    qsizetype lineAtY(qreal y) const;
    // The line holding display index `position` (a line feed counts to the line before it).
    qsizetype lineOfPosition(int position) const;
};

// Wraps the display text at the metrics' width, paragraph by paragraph.
MailLinkTextLines layOutMailLinkText(const MailLinkDisplay& display, const MailLinkTextMetrics& metrics);

// The QTextLayout of one laid-out line, as it is painted: the line's text,
// its chips as wide as their boxes, on one line of the metrics' width. Made
// on the thread that paints.
void prepareMailLinkTextLine(QTextLayout& layout, const MailLinkDisplay& display, const MailLinkTextLines& lines,
                             const MailLinkTextLine& line);

// Where a painted line starts: right-to-left paragraphs end at the right edge.
qreal mailLinkTextLineX(const QTextLayout& layout, const MailLinkTextLines& lines, const MailLinkTextLine& line);
