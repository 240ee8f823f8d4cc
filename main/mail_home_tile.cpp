#include "main/mail_home_tile.h"

#include "main/mail_home_list.h"
#include "main/mail_home_rows.h"
#include "ui/kit_icons.h"
#include "ui/kit_theme.h"

#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include <cmath>

namespace {

// Turns the rows of a mail list into sizes, clickable areas and painted tiles. The layout and
// style pick a set of sizes, fonts are built from those, and both feed the height worked out for a
// message. That height is cached by row key and shared by size hints and card rectangles, while
// glyph layouts are added to the same cache entry on a row's first paint. Painting and hit testing
// use the same rectangle functions, so spacing changed in one of the height, rectangle or paint
// routines has to be changed in the others. A generation counter marks cached entries as stale
// after a style or theme change.
constexpr QRgb gold = 0xFFE0A526;
constexpr int markSize = 18;
// The gap above the load-more button, and its label's padding (a kit button's).
constexpr int loadMoreGap = 6;
constexpr int buttonPadX = 22;
constexpr int buttonPadY = 9;
constexpr int buttonIcon = 18;

QColor mixed(const QColor& base, const QColor& over, double opacity)
{
    return QColor::fromRgbF(base.redF() + (over.redF() - base.redF()) * opacity,
                            base.greenF() + (over.greenF() - base.greenF()) * opacity,
                            base.blueF() + (over.blueF() - base.blueF()) * opacity);
}

// The size goes through the user's text scaler before it is rounded to whole pixels, with halves
// rounded up: a scaled 12.5 becomes 13. The floor of 1 is there because a font needs a pixel size
// above zero.
QFont fontOf(double size, int weight)
{
    QFont font = KitTheme::instance().font(MailTextRole::bodyMedium);
    font.setPixelSize(std::max(1, int(std::lround(KitTheme::instance().textScaler().scale(size)))));
    font.setWeight(QFont::Weight(weight));
    return font;
}

}  // namespace

QString mailTileChipLabel(const QString& code) { return QStringLiteral("Copy code \u00B7 ") + code; }

// The values are filled in by position, in the order the fields are declared in the struct, so
// reordering the fields would silently mix up sizes. compactTile matters only when the layout is
// neither compact nor cards.
MailTileMetrics MailTileMetrics::of(MailLayout layout, bool compactTile)
{
    if (layout == MailLayout::compact)
        return {34, 10, 8, 8, 13, 12.5, 10, 2, 2, 10, 2};
    if (layout == MailLayout::cards)
        return {52, 19, 20, 12, 16, 15, 13, 6, 10, 23, 4};
    if (compactTile)
        return {43, 13, 13, 12, 14, 13.5, 12, 6, 6, 17, 2};
    return {46, 15, 15, 12, 15, 14, 12, 6, 6, 17, 2};
}

// Being highlighted wins over being unread. The unread tint is left out when a custom style is
// active, so there an unread card keeps the plain panel colour and is told apart by its dot and
// heavier fonts.
QColor mailTileCardColor(bool highlighted, bool unread)
{
    const QColor surface = ActiveAppearance::panel();
    const QColor accent = ActiveAppearance::orange();
    if (highlighted)
        return mixed(surface, accent, ActiveAppearance::isDark() ? 0.22 : 0.13);
    if (unread && !KitTheme::instance().appearance().custom)
        return mixed(surface, accent, ActiveAppearance::isDark() ? 0.10 : 0.055);
    return surface;
}

// An empty result means that no outline is drawn. A highlighted card gets one under every card
// style, since this case is decided before the custom style is looked at.
std::optional<QColor> mailTileBorderColor(bool highlighted)
{
    if (highlighted)
        return ActiveAppearance::orange();
    const std::optional<MailCustomStyle>& custom = KitTheme::instance().appearance().custom;
    if (custom && custom->cardStyle != MailCardStyle::outlined)
        return std::nullopt;
    return KitTheme::qcolor(KitTheme::instance().scheme().outlineVariant);
}

MailTileDelegate::MailTileDelegate(MailTileListModel* model, KitTileGestures* gestures, KitTileFades* fades,
                                   QObject* parent)
    : KitTileDelegate(gestures, parent), _model(model), _fades(fades)
{
    _metrics = MailTileMetrics::of(KitTheme::instance().appearance().layout, false);
    makeFonts();
}

void MailTileDelegate::setStyle(const MailTileListStyle& style)
{
    // The new sizes are compared as well as the style, because the appearance's layout can change
    // while the style stays equal. Returning early when nothing differs keeps the cached heights
    // and glyphs.
    const MailTileMetrics metrics = MailTileMetrics::of(KitTheme::instance().appearance().layout, style.compactTiles);
    if (style == _style && metrics.avatar == _metrics.avatar && metrics.padX == _metrics.padX
        && metrics.senderSize == _metrics.senderSize && metrics.previewLines == _metrics.previewLines)
        return;
    // Has to be stored first, as themeChanged() reads compactTiles from it to choose the sizes.
    _style = style;
    themeChanged();
}

void MailTileDelegate::themeChanged()
{
    // Sizes come before fonts, because makeFonts() reads them from _metrics.
    _metrics = MailTileMetrics::of(KitTheme::instance().appearance().layout, _style.compactTiles);
    makeFonts();
    ++_generation;
    _cache.clear();
}

// The cache needs no clearing here: each entry remembers the width it was made for, and cached()
// makes it again when asked for another one.
void MailTileDelegate::setWidth(int width) { _width = width; }

void MailTileDelegate::makeFonts()
{
    const MailTileMetrics& m = _metrics;
    // Starting from a fresh object also empties the table of measured character advances, which
    // would be wrong for a new preview font.
    Fonts f;
    f.sender = fontOf(m.senderSize, 600);
    f.senderUnread = fontOf(m.senderSize, 800);
    f.time = fontOf(std::max(10.0, m.previewSize), 400);
    f.timeUnread = fontOf(std::max(10.0, m.previewSize), 700);
    f.subject = fontOf(m.subjectSize, 500);
    f.subjectUnread = fontOf(m.subjectSize, 700);
    f.preview = fontOf(m.previewSize, 400);
    f.badge = fontOf(std::max(9.0, m.previewSize - 1), 700);
    f.avatar = fontOf(m.avatar * 0.42, 800);
    f.button = KitTheme::instance().font(MailTextRole::labelLarge);
    // One line height whether read or unread, so a tile keeps its height when it is read.
    f.senderLine = std::max(QFontMetricsF(f.sender).lineSpacing(), QFontMetricsF(f.senderUnread).lineSpacing());
    f.subjectLine = std::max(QFontMetricsF(f.subject).lineSpacing(), QFontMetricsF(f.subjectUnread).lineSpacing());
    f.timeLine = QFontMetricsF(f.time).lineSpacing();
    const QFontMetricsF preview(f.preview);
    f.previewLine = preview.lineSpacing();
    f.previewSpace = preview.horizontalAdvance(QLatin1Char(' '));
    f.buttonLine = QFontMetricsF(f.button).lineSpacing();
    _fonts = std::move(f);
}

// With a row of 800, side paddings of 10 and a maximum of 600, the card is 600 wide. A maximum of
// 0 or less means no limit, and a row narrower than its paddings gives 0, not a negative width.
int MailTileDelegate::cardWidth(int rowWidth) const
{
    int width = rowWidth - _style.padding.left() - _style.padding.right();
    if (_style.maxWidth > 0)
        width = std::min(width, _style.maxWidth);
    return std::max(0, width);
}

// Width left over by the maximum is split evenly: 800 - 20 - 600 leaves 180, so the card starts 10
// + 90 = 100 from the row's left edge. The top padding belongs to the first row only, just as
// sizeHint() counts it, and the spacing below a card stays outside the rectangle.
QRectF MailTileDelegate::cardRect(const QRect& row, int modelRow) const
{
    const int width = cardWidth(row.width());
    const int free = row.width() - _style.padding.left() - _style.padding.right() - width;
    const int left = row.left() + _style.padding.left() + std::max(0, free) / 2;
    const int top = row.top() + (modelRow == 0 ? _style.padding.top() : 0);
    const MailListRow* data = _model->entry(modelRow).row;
    return QRectF(left, top, width, data ? cached(*data, width).height : 0);
}

QRectF MailTileDelegate::tileRect(const QRect& row, const QModelIndex& index) const
{
    if (!index.isValid() || _model->isLoadMore(index.row()))
        return QRectF(row);
    return cardRect(row, index.row());
}

double MailTileDelegate::tileRadius(const QModelIndex& index) const
{
    Q_UNUSED(index);
    const std::optional<MailCustomStyle>& custom = KitTheme::instance().appearance().custom;
    return custom ? custom->radius : _metrics.radius;
}

double MailTileDelegate::previewWidth(const MailTileContent& content, double textWidth) const
{
    // Room for both the star and the check, 2 * (18 + 4) = 44 pixels, is held back even when
    // neither is shown. Starring or selecting a message therefore never rewraps its preview or
    // changes its height.
    double width = textWidth - 2 * (markSize + 4);
    if (!content.badge.isEmpty())
        width -= QFontMetricsF(_fonts.badge).horizontalAdvance(content.badge) + 12 + 8;
    return std::max(0.0, width);
}

QStringList MailTileDelegate::wrapPreview(const QString& whole, double width) const
{
    QStringList lines;
    if (whole.isEmpty() || width <= 0)
        return lines;
    // No more of the text than the lines can hold is laid out (a character
    // takes 1.5 px at the least, as for the last line below): the layout
    // reads the whole of what it is given before its first line.
    const int maxLines = _metrics.previewLines;
    // At a width of 300 and two lines, 2 * (300 / 1.5 + 16) = 432 characters are kept. The upper
    // limit of 4000 holds however wide the tile is.
    const QString text = whole.left(std::min<qsizetype>(4000, qsizetype(maxLines * (width / 1.5 + 16))));
    QTextLayout layout(text, _fonts.preview);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    const QFontMetricsF metrics(_fonts.preview);
    while (lines.size() < maxLines) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        // The comparison is with whole and not with the shortened text, so characters dropped
        // above still lead to an ellipsis. Positions agree in both strings because text is a
        // prefix of whole.
        if (lines.size() == maxLines - 1 && line.textStart() + line.textLength() < whole.size()) {
            // The last line: the rest, cut with an ellipsis. Only as much as can
            // fill the width is measured; a cut rest ends in an ellipsis anyway.
            QString rest = whole.mid(line.textStart());
            const qsizetype enough = qsizetype(width / 1.5) + 16;
            if (rest.size() > enough)
                rest = rest.left(enough) + QChar(0x2026);
            lines.append(metrics.elidedText(rest, Qt::ElideRight, width));
            break;
        }
        lines.append(text.mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    return lines;
}

// Returns how many lines the preview takes, at least 1 even when it is empty, which leaves room
// for the badge and marks on that row. The list is filled only if the text really had to be
// wrapped; when the estimate settles the count it stays untouched, and textLayout() wraps the text
// itself.
int MailTileDelegate::previewLines(const MailTileContent& content, double width, QStringList* lines) const
{
    const QString& text = content.preview;
    const int maxLines = _metrics.previewLines;
    if (text.isEmpty() || width <= 0)
        return 1;
    // The sum of the characters' advances tells most previews apart without
    // shaping them: beyond what the lines can hold it takes every line, below
    // one line's width a single one. Only text between the two, or beyond the
    // Latin, Greek and Cyrillic letters measured here, is laid out.
    const double bound = maxLines * width * 1.04 + (maxLines - 1) * _fonts.previewSpace + 8;
    // For two lines of 300 pixels and a 3 pixel space, the upper bound is 624 + 3 + 8 = 635 and
    // the lower one 300 * 0.96 - 2 = 286. A sum of 640 gives two lines and 280 gives one, while
    // 400 lies between them and is laid out.
    double sum = 0;
    bool simple = true;
    const QFontMetricsF* metrics = nullptr;
    std::optional<QFontMetricsF> made;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u >= _fonts.advances.size()) {
            simple = false;
            break;
        }
        // Each character is measured once per font set and then read from the table. The metrics
        // object is made only when the first unmeasured character turns up, so most calls on a
        // warm table need none.
        if (!_fonts.measured[u]) {
            if (!metrics)
                metrics = &made.emplace(_fonts.preview);
            _fonts.advances[u] = float(metrics->horizontalAdvance(c));
            _fonts.measured[u] = true;
        }
        sum += _fonts.advances[u];
        if (sum > bound)
            break;
    }
    if (simple && sum > bound)
        return maxLines;
    if (simple && sum < width * 0.96 - 2)
        return 1;
    QStringList wrapped = wrapPreview(text, width);
    const int count = std::max(1, int(wrapped.size()));
    if (lines)
        *lines = std::move(wrapped);
    return count;
}

// The fixed part of the width is 2 * 22 + 18 + 4 = 66 pixels, to which the label is added. The
// height is at least 22 + 2 * 9 = 40, and the load-more button follows the same sums.
QSizeF MailTileDelegate::chipSize(const MailTileContent& content) const
{
    if (!content.code)
        return {};
    const double text = QFontMetricsF(_fonts.button).horizontalAdvance(mailTileChipLabel(*content.code));
    return {2 * buttonPadX + buttonIcon + 4 + text, std::max(22.0, _fonts.buttonLine) + 2 * buttonPadY};
}

// Adds up the same vertical steps that paintCard() walks through. With the default sizes and lines
// of 20 (sender), 18 (subject) and 15 (preview, twice), the text takes 20 + 6 + 18 + 6 + 30 = 80,
// and the tile 80 + 2 * 15 = 110. The avatar sets the lower limit: 46 + 30 = 76.
int MailTileDelegate::tileHeight(const MailTileContent& content, int width) const
{
    const MailTileMetrics& m = _metrics;
    const double textWidth = width - (m.padX + m.avatar + m.avatarGap) - m.padX;
    double text = _fonts.senderLine + m.gapUnderFirstRow + _fonts.subjectLine;
    if (content.code)
        text += 4 + chipSize(content).height();
    text += m.gapAboveLastRow + previewLines(content, previewWidth(content, textWidth), nullptr) * _fonts.previewLine;
    return int(std::ceil(2 * m.padY + std::max(double(m.avatar), text)));
}

// The returned reference points into the hash, so use it before the next call for another row,
// which may insert an entry or clear them all.
MailTileDelegate::Cached& MailTileDelegate::cached(const MailListRow& row, int width) const
{
    // A list of thousands keeps its heights; text layouts are made only for
    // painted rows, and dropped all together now and then.
    if (_cache.size() > 50000)
        _cache.clear();
    // A key seen for the first time gets an entry with width and generation -1, which match no
    // real layout, so the check below fills it in.
    Cached& entry = _cache[row.key];
    if (entry.version != row.version || entry.width != width || entry.generation != _generation) {
        // Replacing the whole entry also drops its glyph layout, so text made for an older version
        // or width can't be painted.
        entry = Cached{.version = row.version, .width = width, .generation = _generation};
        entry.height = tileHeight(row.content, width);
    }
    return entry;
}

QSize MailTileDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    Q_UNUSED(option);
    const int row = index.row();
    const bool first = row == 0;
    const bool last = row == _model->rowCount() - 1;
    // A row's height includes the space around its card: the top padding on the first row, then
    // either the spacing or, on the last row, the bottom padding. A card of 110 in the middle of a
    // list with a spacing of 8 makes a row of 118.
    int height = first ? _style.padding.top() : 0;
    if (_model->isLoadMore(row)) {
        height += loadMoreGap + int(std::ceil(std::max(22.0, _fonts.buttonLine) + 2 * buttonPadY));
    } else {
        height += cached(*_model->entry(row).row, cardWidth(_width)).height;
    }
    height += last ? _style.padding.bottom() : _style.spacing;
    return {_width, height};
}

// On the load-more row a position beside the button gives -1, meaning no part at all. On a message
// row everything outside the chip counts as the tile, including the gap around the card. A tile
// without a code has an empty chip rectangle, which contains no point.
int MailTileDelegate::partAt(const QRect& row, const QModelIndex& index, QPoint position) const
{
    if (!index.isValid())
        return tile;
    if (_model->isLoadMore(index.row()))
        return loadMoreRect(row, index).contains(position) ? loadMoreButton : -1;
    const MailListRow& data = *_model->entry(index.row()).row;
    return chipRect(tileRect(row, index), data.content).contains(position) ? codeChip : tile;
}

// Takes the whole row's rectangle, centres the button in it and repeats the top padding and gap
// that sizeHint() added to the height. Both the painting and partAt() depend on it, so the
// clickable area matches what is drawn.
QRectF MailTileDelegate::loadMoreRect(const QRect& row, const QModelIndex& index) const
{
    const std::optional<MailLoadMoreRow>& more = _model->loadMore();
    const double width =
        2 * buttonPadX + buttonIcon + 4 + QFontMetricsF(_fonts.button).horizontalAdvance(more ? more->label : QString());
    const double height = std::max(22.0, _fonts.buttonLine) + 2 * buttonPadY;
    const double top = row.top() + (index.row() == 0 ? _style.padding.top() : 0) + loadMoreGap;
    return QRectF(row.center().x() - width / 2, top, width, height);
}

// The result is in the coordinates of the card passed in. partAt() passes the card where it lies
// in the view, while paintCard() passes one at the origin because its painter is already moved
// there.
QRectF MailTileDelegate::chipRect(const QRectF& card, const MailTileContent& content) const
{
    if (!content.code)
        return {};
    const MailTileMetrics& m = _metrics;
    const double left = card.left() + m.padX + m.avatar + m.avatarGap;
    const double top = card.top() + m.padY + _fonts.senderLine + m.gapUnderFirstRow + _fonts.subjectLine + 4;
    QSizeF size = chipSize(content);
    // A long code can't push the chip past the text column; paintCard() then shortens the label
    // with an ellipsis.
    size.setWidth(std::min(size.width(), card.right() - m.padX - left));
    return QRectF(QPointF(left, top), size);
}

namespace {

// Outside text, so never read as markup.
QStaticText staticText(const QString& text, const QFont& font)
{
    QStaticText made(text);
    made.setTextFormat(Qt::PlainText);
    // The glyphs are laid out for this font, so the same one has to be set on the painter when
    // they are drawn.
    made.prepare(QTransform(), font);
    return made;
}

}  // namespace

// Builds the glyphs on a row's first paint and keeps them in its cache entry. Rows that are only
// measured never get here, which keeps a long list cheap to lay out.
const MailTileDelegate::TextLayout& MailTileDelegate::textLayout(const MailListRow& row, int width) const
{
    Cached& entry = cached(row, width);
    const MailTileContent& content = row.content;
    if (entry.text)
        return *entry.text;
    const MailTileMetrics& m = _metrics;
    TextLayout text;
    const double left = m.padX + m.avatar + m.avatarGap;
    const double right = width - m.padX;
    const QFont& timeFont = content.unread ? _fonts.timeUnread : _fonts.time;
    text.timeWidth = QFontMetricsF(timeFont).horizontalAdvance(content.time);
    text.time = staticText(content.time, timeFont);
    // The 14 pixels are the unread dot, 8 wide, and a gap of 6. paintCard() subtracts the same
    // amount to place the time.
    const double timeRight = right - (content.unread ? 14 : 0);
    // The time is kept whole and the sender gives way. At a width of 400 with default sizes, an
    // unread row and a time 40 wide, the sender gets 371 - 40 - 10 - 73 = 248 pixels.
    const double senderWidth = std::max(0.0, timeRight - text.timeWidth - 10 - left);
    const QFont& senderFont = content.unread ? _fonts.senderUnread : _fonts.sender;
    text.sender = staticText(QFontMetricsF(senderFont).elidedText(content.sender, Qt::ElideRight, senderWidth), senderFont);
    const QFont& subjectFont = content.unread ? _fonts.subjectUnread : _fonts.subject;
    text.subject =
        staticText(QFontMetricsF(subjectFont).elidedText(content.subject, Qt::ElideRight, right - left), subjectFont);
    if (!content.badge.isEmpty())
        text.badgeWidth = QFontMetricsF(_fonts.badge).horizontalAdvance(content.badge) + 12;
    const double previewWidth_ = previewWidth(content, right - left);
    QStringList lines;
    const int count = previewLines(content, previewWidth_, &lines);
    if (lines.isEmpty() && !content.preview.isEmpty())
        lines = wrapPreview(content.preview, previewWidth_);
    // The tile's height was reserved from this same count, so a wrap that comes out longer than
    // the estimate is cut back instead of running out of the card.
    while (lines.size() > count)
        lines.removeLast();
    for (const QString& line : lines)
        text.preview.append(staticText(line, _fonts.preview));
    entry.text = std::move(text);
    return *entry.text;
}

void MailTileDelegate::paintTile(QPainter* painter, const QRectF& rect, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const
{
    // The current row is marked as the kit marks focus, while the keyboard moves it.
    const bool focused = (option.state & QStyle::State_HasFocus) && gestures() && gestures()->marksCurrent();
    // The load-more row gets option.rect, the full row, because loadMoreRect() adds the paddings
    // itself.
    if (_model->isLoadMore(index.row()))
        paintLoadMore(painter, option.rect, index, focused);
    else
        paintCard(painter, rect, index, focused);
}

// Paints from back to front, with the painter moved so that the card's corner is the origin. The
// variable y runs down the rows in the steps that tileHeight() added up.
void MailTileDelegate::paintCard(QPainter* painter, const QRectF& rect, const QModelIndex& index, bool focused) const
{
    const MailTileListModel::Entry& entry = _model->entry(index.row());
    const MailListRow& row = *entry.row;
    const MailTileContent& content = row.content;
    const bool highlighted = entry.selected || entry.inSelection;
    const MailTileMetrics& m = _metrics;
    const std::optional<MailCustomStyle>& custom = KitTheme::instance().appearance().custom;
    const double radius = custom ? custom->radius : m.radius;

    painter->save();
    painter->translate(rect.topLeft());
    // Insetting by half a pixel puts the middle of a 1 pixel outline on pixel centres, so the line
    // stays sharp and inside the rectangle.
    const QRectF card(0.5, 0.5, rect.width() - 1, rect.height() - 1);
    QPainterPath path;
    path.addRoundedRect(card, radius, radius);
    if (custom && custom->cardStyle == MailCardStyle::elevated && !highlighted) {
        // Three faint copies, 3, 2 and 1 pixels lower, overlap most right under the card, so the
        // shadow fades out downwards. The card's own fill then covers the rest of them.
        for (int i = 3; i >= 1; --i) {
            QPainterPath shadow;
            shadow.addRoundedRect(card.translated(0, i), radius, radius);
            painter->fillPath(shadow, QColor(0, 0, 0, 10));
        }
    }
    // The fade is looked up by the row's key and not its position, so it stays with the message
    // when rows move. Without a fades object the colour is used directly.
    painter->fillPath(path, _fades ? _fades->shown(row.key, mailTileCardColor(highlighted, content.unread))
                                   : mailTileCardColor(highlighted, content.unread));
    const QColor ink = KitTheme::instance().color(MailTextRole::bodyMedium);
    const QColor muted = ActiveAppearance::muted();
    const QColor accent = ActiveAppearance::orange();
    const bool hovered = gestures() && gestures()->hoveredIndex() == index;
    if (hovered && !highlighted) {
        QColor veil = ink;
        veil.setAlphaF(0.035);
        painter->fillPath(path, veil);
    }
    if (const std::optional<QColor> border = mailTileBorderColor(highlighted)) {
        painter->setPen(QPen(*border, highlighted ? 1.5 : 1));
        painter->drawPath(path);
    }

    const int width = int(rect.width());
    const TextLayout& text = textLayout(row, width);

    // Avatar: a faint square of the sender's colour with the letter in it.
    const QRectF avatar(m.padX, m.padY, m.avatar, m.avatar);
    QColor faint = content.avatarColor;
    faint.setAlphaF(ActiveAppearance::isDark() ? 0.28 : 0.16);
    painter->setPen(Qt::NoPen);
    painter->setBrush(faint);
    painter->drawRoundedRect(avatar, m.avatar * 0.3, m.avatar * 0.3);
    painter->setFont(_fonts.avatar);
    painter->setPen(ActiveAppearance::isDark() ? content.avatarColor.lighter(150) : content.avatarColor);
    painter->drawText(avatar, Qt::AlignCenter, content.avatarLetter);

    const double left = m.padX + m.avatar + m.avatarGap;
    const double right = width - m.padX;
    double y = m.padY;

    // Sender, time and the unread dot.
    double timeRight = right;
    if (content.unread) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(accent);
        painter->drawEllipse(QPointF(right - 4, y + _fonts.senderLine / 2.0), 4, 4);
        timeRight -= 14;
    }
    // A prepared text centred on a line of `line` pixels from `top`.
    const auto drawLine = [painter](double x, double top, double line, const QStaticText& glyphs, const QFont& font) {
        painter->setFont(font);
        painter->drawStaticText(QPointF(x, top + (line - QFontMetricsF(font).height()) / 2), glyphs);
    };
    painter->setPen(content.unread ? ink : muted);
    drawLine(timeRight - text.timeWidth, y, _fonts.senderLine, text.time, content.unread ? _fonts.timeUnread : _fonts.time);
    painter->setPen(ink);
    drawLine(left, y, _fonts.senderLine, text.sender, content.unread ? _fonts.senderUnread : _fonts.sender);
    y += _fonts.senderLine + m.gapUnderFirstRow;

    // Subject.
    drawLine(left, y, _fonts.subjectLine, text.subject, content.unread ? _fonts.subjectUnread : _fonts.subject);
    y += _fonts.subjectLine;

    // The one-time code chip: an outlined button's look.
    if (content.code) {
        const QRectF chip = chipRect(QRectF(0, 0, rect.width(), rect.height()), content);
        const MailColorScheme& scheme = KitTheme::instance().scheme();
        const QColor primary = KitTheme::qcolor(scheme.primary);
        // No null check is needed on gestures() here, since hovered can be true only when it
        // exists.
        if (hovered && gestures()->hoveredPart() == codeChip) {
            QColor wash = primary;
            wash.setAlphaF(0.08);
            painter->setPen(Qt::NoPen);
            painter->setBrush(wash);
            painter->drawRoundedRect(chip, chip.height() / 2, chip.height() / 2);
        }
        painter->setPen(QPen(KitTheme::qcolor(scheme.outline), 1));
        painter->setBrush(Qt::NoBrush);
        painter->drawRoundedRect(chip.adjusted(0.5, 0.5, -0.5, -0.5), chip.height() / 2, chip.height() / 2);
        const double iconY = chip.center().y() - buttonIcon / 2.0;
        painter->drawPixmap(QPointF(chip.left() + buttonPadX, iconY), KitIcons::pixmap(KitIcon::contentCopy, primary, buttonIcon));
        painter->setFont(_fonts.button);
        painter->setPen(primary);
        const double textLeft = chip.left() + buttonPadX + buttonIcon + 4;
        // Only half of the right padding is kept free of text, which gives the label 11 spare
        // pixels. It is shortened only once chipRect() has narrowed the chip by more than that.
        painter->drawText(QRectF(textLeft, chip.top(), std::max(0.0, chip.right() - buttonPadX / 2.0 - textLeft), chip.height()),
                          Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetricsF(_fonts.button).elidedText(mailTileChipLabel(*content.code), Qt::ElideRight,
                                                                  std::max(0.0, chip.right() - buttonPadX / 2.0 - textLeft)));
        y = chip.bottom();
    }
    y += m.gapAboveLastRow;

    // Badge, preview, star, check.
    double x = left;
    double marksRight = right;
    // The marks are placed from the right edge inwards, 22 pixels each, so the star moves to the
    // edge when there is no check. Both fit in the room that previewWidth() held back.
    if (entry.inSelection) {
        painter->drawPixmap(QPointF(marksRight - markSize, y), KitIcons::pixmap(KitIcon::checkCircle, accent, markSize));
        marksRight -= markSize + 4;
    }
    if (content.starred) {
        painter->drawPixmap(QPointF(marksRight - markSize, y), KitIcons::pixmap(KitIcon::star, QColor(gold), markSize));
        marksRight -= markSize + 4;
    }
    if (!content.badge.isEmpty()) {
        const QRectF pill(x, y, text.badgeWidth, _fonts.previewLine);
        QColor tint = accent;
        tint.setAlphaF(0.16);
        painter->setPen(Qt::NoPen);
        painter->setBrush(tint);
        painter->drawRoundedRect(pill, pill.height() / 2, pill.height() / 2);
        painter->setFont(_fonts.badge);
        painter->setPen(ActiveAppearance::isDark() ? accent.lighter(140) : accent.darker(120));
        painter->drawText(pill, Qt::AlignCenter, content.badge);
        // The shift applies to each preview line, not just the one beside the badge, as
        // previewWidth() narrowed them all.
        x += text.badgeWidth + 8;
    }
    painter->setPen(muted);
    for (const QStaticText& line : text.preview) {
        drawLine(x, y, _fonts.previewLine, line, _fonts.preview);
        y += _fonts.previewLine;
    }
    // Inside the card's edge: rows stand too close for a ring around it.
    if (focused)
        paintKitFocusRing(*painter, card.adjusted(2.5, 2.5, -2.5, -2.5), radius - 3);
    painter->restore();
}

void MailTileDelegate::paintLoadMore(QPainter* painter, const QRect& row, const QModelIndex& index, bool focused) const
{
    const std::optional<MailLoadMoreRow>& more = _model->loadMore();
    if (!more)
        return;
    const MailColorScheme& s = KitTheme::instance().scheme();
    const QFontMetricsF metrics(_fonts.button);
    const QRectF button = loadMoreRect(row, index);
    const double height = button.height();
    QColor fill = KitTheme::qcolor(s.secondaryContainer);
    QColor ink = KitTheme::qcolor(s.onSecondaryContainer);
    // A disabled button takes this branch before hovering is considered, so it doesn't react to
    // the pointer.
    if (!more->enabled) {
        fill = KitTheme::qcolor(s.onSurface);
        fill.setAlphaF(0.12);
        ink = KitTheme::qcolor(s.onSurface);
        ink.setAlphaF(0.38);
    } else if (gestures() && gestures()->hoveredIndex() == index && gestures()->hoveredPart() == loadMoreButton) {
        fill = KitTheme::qcolor(mailBlend(s.secondaryContainer, s.onSecondaryContainer, 0.08));
    }
    painter->setPen(Qt::NoPen);
    painter->setBrush(fill);
    painter->drawRoundedRect(button, height / 2, height / 2);
    const double iconX = button.left() + buttonPadX;
    const double iconY = button.center().y() - buttonIcon / 2.0;
    if (more->busy) {
        // A kit spinner's arc, turned by the list's clock.
        const double phase = _spinnerPhase;
        QPen pen(ink, 2, Qt::SolidLine, Qt::RoundCap);
        painter->setPen(pen);
        painter->setBrush(Qt::NoBrush);
        const QRectF box(iconX + 2, iconY + 2, buttonIcon - 4, buttonIcon - 4);
        // Swings from 0 to 1 and back over one turn, making the arc grow and shrink. At phase 0
        // the span is 30 degrees; at 0.5 it is 30 + 240 = 270, starting at -270 - 120 = -390.
        const double breathe = 0.5 - 0.5 * std::cos(phase * 2 * M_PI);
        const double span = 30 + 240 * breathe;
        const double start = -360 * phase * 1.5 - 120 * breathe;
        // Qt counts arcs in sixteenths of a degree, and the negative values make the arc run
        // clockwise.
        painter->drawArc(box, int(start * 16), int(-span * 16));
    } else {
        painter->drawPixmap(QPointF(iconX, iconY), KitIcons::pixmap(KitIcon::expandMore, ink, buttonIcon));
    }
    painter->setFont(_fonts.button);
    painter->setPen(ink);
    painter->drawText(QRectF(iconX + buttonIcon + 4, button.top(), metrics.horizontalAdvance(more->label) + 2, height),
                      Qt::AlignLeft | Qt::AlignVCenter, more->label);
    if (focused)
        paintKitFocusRing(*painter, button.adjusted(-2, -2, 2, 2), height / 2 + 2);
}
