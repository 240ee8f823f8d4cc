/*
 * Turns a message text with links into a display text where one character stands for each link,
 * wraps it into plain line records, and shapes single lines again for painting.
 * MailLinkDisplay::of runs first; layOutMailLinkText then measures the chips and stores lines as
 * index ranges into the display text. To paint, prepareMailLinkTextLine fills a layout for one
 * line and mailLinkTextLineX reads that layout. As lines hold only indices and chip sizes go by
 * link order, the later steps need the same MailLinkDisplay that was laid out.
 */
#include "widgets/mail_link_text_layout.h"

#include <QFontMetricsF>
#include <QTextOption>

#include <algorithm>
#include <cmath>

namespace {

// Also the character of inserted breaks, so only the pieces and chipPositions tell a chip from a
// break.
constexpr QChar kChip = QChar(0x200B);
constexpr QChar kObject = QChar(0xFFFC);

QTextOption lineOption(bool rightToLeft, bool wrap)
{
    QTextOption option;
    option.setWrapMode(wrap ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
    option.setTextDirection(rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
    // A painted line starts at its own x (mailLinkTextLineX).
    if (!wrap)
        option.setAlignment(Qt::AlignLeft | Qt::AlignAbsolute);
    return option;
}

// The chips of display range [from, to) as formats of a layout starting at `from`.
QList<QTextLayout::FormatRange> chipFormats(const MailLinkDisplay& display, const QList<QSizeF>& sizes, int from,
                                            int to)
{
    QList<QTextLayout::FormatRange> formats;
    const auto first = std::lower_bound(display.chipPositions.cbegin(), display.chipPositions.cend(), from);
    for (auto it = first; it != display.chipPositions.cend() && *it < to; ++it) {
        QTextCharFormat format;
        format.setFontLetterSpacingType(QFont::AbsoluteSpacing);
        // The character has no width of its own, so the absolute spacing added to it becomes the
        // chip's whole width. Sizes and positions share the link's index.
        format.setFontLetterSpacing(sizes[it - display.chipPositions.cbegin()].width());
        formats.append(QTextLayout::FormatRange{*it - from, 1, format});
    }
    return formats;
}

// Not between the halves of a surrogate pair, nor before a combining mark.
bool mayBreakBefore(QChar c) { return !c.isLowSurrogate() && !c.isMark(); }

}  // namespace

// Links must be in source order, without overlap and inside the source, as each text slice runs
// from one link's end to the next one's start.
MailLinkDisplay MailLinkDisplay::of(const QString& source, const QList<MailLinkMatch>& links)
{
    MailLinkDisplay display;
    display.text.reserve(source.size() + source.size() / breakEvery + links.size());
    // Copies source [from, to) with a break opportunity before `at`.
    int pieceFrom = 0;
    const auto breakBefore = [&](int at) {
        if (at > pieceFrom)
            display.pieces.append({int(display.text.size()), at - pieceFrom, pieceFrom, -1});
        display.text.append(QStringView(source).sliced(pieceFrom, at - pieceFrom));
        display.pieces.append({int(display.text.size()), 1, -1, -1});
        display.text.append(kChip);
        pieceFrom = at;
    };
    const auto addText = [&](int from, int to) {
        pieceFrom = from;
        for (int i = from; i < to;) {
            if (source[i].isSpace()) {
                ++i;
                continue;
            }
            int end = i;
            while (end < to && !source[end].isSpace())
                ++end;
            // A run of 256 gets no breaks; one of 300 gets 18, before its characters 16, 32 and so
            // on to 288.
            if (end - i > unbrokenRunLimit) {
                for (int at = i + breakEvery; at < end; at += breakEvery) {
                    while (at < end && !mayBreakBefore(source[at]))
                        ++at;
                    if (at < end)
                        breakBefore(at);
                }
            }
            i = end;
        }
        if (to > pieceFrom) {
            display.pieces.append({int(display.text.size()), to - pieceFrom, pieceFrom, -1});
            display.text.append(QStringView(source).sliced(pieceFrom, to - pieceFrom));
        }
    };
    int at = 0;
    for (int i = 0; i < links.size(); ++i) {
        addText(at, links[i].start);
        display.chipPositions.append(int(display.text.size()));
        display.chipLabels.append(mailLinkLabel(links[i].uri));
        display.pieces.append({int(display.text.size()), 1, -1, i});
        display.text.append(kChip);
        at = links[i].end;
    }
    addText(at, int(source.size()));
    return display;
}

// Pieces touch each other in display order, so their ends ascend and a binary search finds the
// first one reaching past `from`.
QString MailLinkDisplay::sourceText(int from, int to, const QString& source, const QList<MailLinkMatch>& links) const
{
    QString out;
    auto it = std::upper_bound(pieces.cbegin(), pieces.cend(), from,
                               [](int position, const Piece& piece) { return position < piece.displayStart + piece.length; });
    for (; it != pieces.cend() && it->displayStart < to; ++it) {
        if (it->chip >= 0) {
            out += links.value(it->chip).uri;
        } else if (it->sourceStart >= 0) {
            // A partly covered piece is clipped. With displayStart 17, length 16 and sourceStart
            // 16, the range 20 to 25 takes five characters from source index 19.
            const int start = std::max(from, it->displayStart);
            const int end = std::min(to, it->displayStart + it->length);
            out += QStringView(source).sliced(it->sourceStart + start - it->displayStart, end - start);
        }
    }
    return out;
}

// Indices into this text differ from display indices after the first dropped break.
QString MailLinkDisplay::shownText() const
{
    QString out;
    out.reserve(text.size());
    for (const Piece& piece : pieces) {
        if (piece.chip >= 0)
            out += kObject;
        else if (piece.sourceStart >= 0)
            out += QStringView(text).sliced(piece.displayStart, piece.length);
    }
    return out;
}

MailLinkTextMetrics MailLinkTextMetrics::of(const QString& fontFamily, double fontSize, double lineHeight, int width)
{
    MailLinkTextMetrics metrics;
    metrics.font = QFont(fontFamily);
    metrics.font.setPixelSize(std::max(1, int(std::lround(fontSize))));
    metrics.chipFont = metrics.font;
    metrics.chipFont.setPixelSize(std::max(10, int(metrics.font.pixelSize() * 0.88)));
    metrics.chipFont.setWeight(QFont::Medium);
    // A multiple of the font size, as the formatted view reads it.
    metrics.minimumLineHeight = lineHeight * fontSize;
    metrics.width = std::max(1, width);
    return metrics;
}

bool MailLinkTextMetrics::operator==(const MailLinkTextMetrics& other) const
{
    return font == other.font && chipFont == other.chipFont && minimumLineHeight == other.minimumLineHeight
           && width == other.width;
}

// A label 100.3 wide gives 7 + 13 + 4 + 101 + 6 + 7 = 138; the cap on the label makes 317 the
// greatest width.
QSizeF MailLinkChipGeometry::sizeOf(const QString& label, const QFont& chipFont)
{
    const QFontMetricsF metrics(chipFont);
    const qreal text = std::min(metrics.horizontalAdvance(label), maxLabelWidth);
    return {padding + iconSize + gap + std::ceil(text) + 6 + padding, metrics.height() + 6};
}

// A bottom edge belongs to the next line: with boxes 0 to 20 and 20 to 40, y = 20 gives 1 and y =
// 40 gives 2, the size.
qsizetype MailLinkTextLines::lineAtY(qreal y) const
{
    const auto it = std::upper_bound(lines.cbegin(), lines.cend(), y,
                                     [](qreal at, const MailLinkTextLine& line) { return at < line.top + line.height; });
    return it - lines.cbegin();
}

// Finds the last line starting at or before the position. Gives 0 even when there are no lines, so
// the result is an index only if lines is not empty.
qsizetype MailLinkTextLines::lineOfPosition(int position) const
{
    const auto it = std::upper_bound(lines.cbegin(), lines.cend(), position,
                                     [](int at, const MailLinkTextLine& line) { return at < line.start; });
    return std::max<qsizetype>(0, (it - lines.cbegin()) - 1);
}

MailLinkTextLines layOutMailLinkText(const MailLinkDisplay& display, const MailLinkTextMetrics& metrics)
{
    MailLinkTextLines result;
    result.metrics = metrics;
    for (const QString& label : display.chipLabels)
        result.chipSizes.append(MailLinkChipGeometry::sizeOf(label, metrics.chipFont));
    const QString& text = display.text;
    const qreal emptyHeight = std::max(QFontMetricsF(metrics.font).height(), metrics.minimumLineHeight);
    qreal y = 0;
    int paragraph = 0;
    for (;;) {
        int end = int(text.indexOf(u'\n', paragraph));
        const bool last = end < 0;
        if (last)
            end = int(text.size());
        // The carriage return of a CR LF pair is left out of the line but keeps its index, so line
        // starts still match the display text.
        const int shownEnd = end > paragraph && text[end - 1] == u'\r' ? end - 1 : end;
        const QString part = text.sliced(paragraph, shownEnd - paragraph);
        const bool rightToLeft = part.isRightToLeft();
        if (part.isEmpty()) {
            result.lines.append({paragraph, 0, y, emptyHeight, (emptyHeight - QFontMetricsF(metrics.font).height()) / 2,
                                 rightToLeft});
            y += emptyHeight;
        } else {
            QTextLayout layout(part, metrics.font);
            layout.setTextOption(lineOption(rightToLeft, true));
            layout.setFormats(chipFormats(display, result.chipSizes, paragraph, shownEnd));
            layout.beginLayout();
            for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
                line.setLineWidth(metrics.width);
                // The text is centred in its box: a height of 18 with a minimum of 24 gives a box
                // of 24 and an offset of 3.
                const qreal box = std::max(line.height(), metrics.minimumLineHeight);
                result.lines.append({paragraph + line.textStart(), line.textLength(), y, box,
                                     (box - line.height()) / 2, rightToLeft});
                y += box;
            }
            layout.endLayout();
        }
        if (last)
            break;
        // May equal the text's size after a final line feed; the next round then adds one empty
        // line and ends.
        paragraph = end + 1;
    }
    result.height = y;
    return result;
}

// Uses the font, chip sizes and direction of the wrapping pass so that the line comes out as it
// was measured. The direction is the paragraph's, since the line's own characters could suggest
// another.
void prepareMailLinkTextLine(QTextLayout& layout, const MailLinkDisplay& display, const MailLinkTextLines& lines,
                             const MailLinkTextLine& line)
{
    layout.setText(display.text.sliced(line.start, line.length));
    layout.setFont(lines.metrics.font);
    layout.setTextOption(lineOption(line.rightToLeft, false));
    layout.setFormats(chipFormats(display, lines.chipSizes, line.start, line.start + line.length));
    layout.beginLayout();
    QTextLine only = layout.createLine();
    only.setLineWidth(lines.metrics.width);
    only.setPosition(QPointF(0, 0));
    layout.endLayout();
}

// Needs a layout already filled by prepareMailLinkTextLine. With width 400 and a natural width of
// 150, right-to-left text starts at 250; a line wider than the width starts at 0.
qreal mailLinkTextLineX(const QTextLayout& layout, const MailLinkTextLines& lines, const MailLinkTextLine& line)
{
    return line.rightToLeft ? std::max<qreal>(0, lines.metrics.width - layout.lineAt(0).naturalTextWidth()) : 0;
}
