/*
 * Shows a plain text whose links appear as chips, and does its own layout, painting, selection,
 * caret and accessibility. refresh() gets the links, the display text and the lines prepared, in
 * place for a short text and on a worker for a longer one, and apply() installs the result.
 * Painting, hit tests and caret steps read that result line by line. Anchor, caret and chip
 * positions are indices into the display text, where a chip is one character, not into the source
 * text. Each new text raises _generation, by which results for an older text are dropped.
 */
#include "widgets/mail_link_text.h"

#include "core/async.h"
#include "ui/kit_icons.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QCoroFuture>
#include <QFontMetricsF>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QStaticText>
#include <QTextBoundaryFinder>
#include <QToolTip>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>

namespace {

using Geometry = MailLinkChipGeometry;

// A chip's pill, a round end drawn once per height, colour and focus and
// reused for both ends: many chips paint in a frame, and rasterising a
// rounded outline for each costs more than all the text around them.
const QPixmap& chipEnd(qreal height, const QColor& accent, bool focused, qreal ratio)
{
    // Shared by all views. The reference returned holds only until the next call, which may clear
    // or rehash the table.
    static QHash<QString, QPixmap> ends;
    // The pixel ratio is part of the key, so a view on a screen of another scale gets an end drawn
    // for that scale.
    const QString key =
        QStringLiteral("%1|%2|%3|%4").arg(height).arg(accent.rgba(), 8, 16).arg(int(focused)).arg(ratio);
    auto found = ends.find(key);
    if (found != ends.end())
        return *found;
    if (ends.size() > 64)
        ends.clear();
    // Rounded up to whole device pixels: a height of 21 at ratio 1.25 is 26.25 and takes 27.
    const int pixels = int(std::ceil(height * ratio));
    QPixmap end(pixels, pixels);
    end.setDevicePixelRatio(ratio);
    end.fill(Qt::transparent);
    {
        // The inner scope ends the painter before the pixmap is stored in the table.
        QPainter painter(&end);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = accent;
        fill.setAlphaF(0.10);
        QColor line = accent;
        line.setAlphaF(focused ? 1.0 : 0.35);
        painter.setPen(QPen(line, focused ? 2 : 1));
        painter.setBrush(fill);
        const QRectF box(0.5, 0.5, height - 1, height - 1);
        painter.drawEllipse(box);
    }
    return *ends.insert(key, end);
}

// Puts the left half of the round end at the left, its right half at the right and plain
// rectangles between: a chip 100 wide and 20 high has two ends of 10 and a middle of 80. The chip
// must be at least as wide as it is high, or the middle gets a negative width.
void drawChip(QPainter& painter, const QRectF& rect, const QStaticText& label, const QColor& accent, bool focused)
{
    const qreal h = rect.height();
    const qreal ratio = painter.device()->devicePixelRatioF();
    const QPixmap& end = chipEnd(h, accent, focused, ratio);
    const qreal half = h / 2;
    // The source rectangle counts the pixmap's own pixels, hence the ratio; the target is in
    // logical ones.
    painter.drawPixmap(QRectF(rect.left(), rect.top(), half, h), end, QRectF(0, 0, half * ratio, h * ratio));
    painter.drawPixmap(QRectF(rect.right() - half, rect.top(), half, h), end,
                       QRectF(half * ratio, 0, half * ratio, h * ratio));
    const QRectF middle(rect.left() + half, rect.top(), rect.width() - h, h);
    QColor fill = accent;
    fill.setAlphaF(0.10);
    QColor line = accent;
    line.setAlphaF(focused ? 1.0 : 0.35);
    const qreal pen = focused ? 2 : 1;
    // The fill leaves out the border rows, where the two translucent colours would otherwise add
    // up.
    painter.fillRect(middle.adjusted(0, pen, 0, -pen), fill);
    painter.fillRect(QRectF(middle.left(), middle.top(), middle.width(), pen), line);
    painter.fillRect(QRectF(middle.left(), middle.bottom() - pen, middle.width(), pen), line);

    const QPixmap icon = KitIcons::pixmap(KitIcon::openInNew, accent, int(Geometry::iconSize));
    painter.drawPixmap(QPointF(rect.left() + Geometry::padding, rect.center().y() - Geometry::iconSize / 2), icon);
    painter.setPen(accent);
    painter.drawStaticText(QPointF(rect.left() + Geometry::padding + Geometry::iconSize + Geometry::gap,
                                   rect.center().y() - label.size().height() / 2),
                           label);
}

// Where the beginning shown first ends: the first space, tab or line feed
// from 32 KB on, before the two-step size; -1 when there is none.
qsizetype firstBreak(const QString& text)
{
    // A cut inside a word could show half an address as a link. A text of 32 KB or less never
    // enters the loop and gives -1.
    for (qsizetype i = 32 * 1024; i < MailLinkText::shownInTwoStepsFrom && i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c == u' ' || c == u'\t' || c == u'\n')
            return i;
    }
    return -1;
}

}  // namespace

// What assistive technology reads of the view: its text as shown (a chip is
// one character there, as an object in a text document is), the selection,
// and where each character stands.
class MailLinkTextAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit MailLinkTextAccessible(MailLinkText* view) : QAccessibleWidget(view, QAccessible::StaticText) {}

    // Qt asks for the text interface through this call; without it the view would be read as a
    // plain widget.
    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.readOnly = true;
        state.selectableText = true;
        return state;
    }

    // There is one selection at most, with index 0; for another index, or without a selection, the
    // range is 0 to 0.
    void selection(int index, int* start, int* end) const override
    {
        *start = *end = 0;
        if (index == 0 && view()->hasSelection()) {
            *start = std::min(view()->_anchor, view()->_caret);
            *end = std::max(view()->_anchor, view()->_caret);
        }
    }
    int selectionCount() const override { return view()->hasSelection() ? 1 : 0; }
    // With a single selection to hold, adding one replaces the one there was.
    void addSelection(int start, int end) override { setSelection(0, start, end); }
    // Collapses the selection onto the caret, which stays where it is.
    void removeSelection(int) override { view()->setSelection(view()->_caret, view()->_caret); }
    // The offsets come from outside and may lie beyond the text, so they are clamped before the
    // view stores them.
    void setSelection(int, int start, int end) override { view()->setSelection(clamped(start), clamped(end)); }
    int cursorPosition() const override { return view()->_caret; }
    void setCursorPosition(int position) override { view()->setSelection(clamped(position), clamped(position)); }
    QString text(int start, int end) const override
    {
        const QString& text = view()->_display.text;
        start = clamped(start);
        // The end never comes before the start: in a text of ten characters, 7 to 3 becomes 7 to 7
        // and gives an empty string, not a negative length.
        end = std::max(start, clamped(end));
        return text.sliced(start, end - start);
    }
    using QAccessibleWidget::text;
    // Zero while nothing is shown, which makes clamped() turn every offset into 0.
    int characterCount() const override { return view()->_shown ? int(view()->_display.text.size()) : 0; }
    QRect characterRect(int offset) const override
    {
        const QRectF local = view()->characterRect(offset);
        return local.isNull() ? QRect() : QRect(view()->mapToGlobal(local.topLeft().toPoint()), local.size().toSize());
    }
    int offsetAtPoint(const QPoint& point) const override { return view()->positionAt(view()->mapFromGlobal(point)); }
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int* start, int* end) const override
    {
        *start = *end = offset;
        return {};
    }

private:
    MailLinkText* view() const { return static_cast<MailLinkText*>(widget()); }
    int clamped(int offset) const { return std::clamp(offset, 0, characterCount()); }
};

// Null leaves an object of another class to the other factories.
static QAccessibleInterface* accessibleLinkText(const QString& className, QObject* object)
{
    if (className == QLatin1String("MailLinkText") && object && object->isWidgetType())
        return new MailLinkTextAccessible(static_cast<MailLinkText*>(object));
    return nullptr;
}

MailLinkText::MailLinkText(QString text, MailLinkTextStyle style, std::function<void(QString uri)> onOpenLink,
                           QWidget* parent)
    : QWidget(parent), _text(std::move(text)), _style(std::move(style)), _onOpenLink(std::move(onOpenLink)),
      _finder(&findMailLinksAsync)
{
    setObjectName(QStringLiteral("mail-link-text"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    setCursor(Qt::IBeamCursor);
    // One pixel until a first result is there; takeHeight() then sets the real height.
    setFixedHeight(1);
    // The static's initialiser runs once in the program, so the factory is installed once however
    // many views are made.
    static const bool accessible = [] {
        QAccessible::installFactory(&accessibleLinkText);
        return true;
    }();
    Q_UNUSED(accessible);
}

MailLinkText::~MailLinkText() = default;

void MailLinkText::setText(const QString& text)
{
    if (text == _text)
        return;
    _text = text;
    // Marks the work under way as belonging to an older text; prepareOnWorker() and apply()
    // compare against this number.
    ++_generation;
    _found = false;
    _links.clear();
    // The old text is never shown for the new one; its height stays until
    // the new one is ready, so the page does not jump twice.
    _shown = false;
    _provisional = false;
    _display = {};
    _lines = {};
    _lineLayouts.clear();
    _chipTexts.clear();
    // These values index the old display text and its chips, so they must not outlive it. For
    // _goalX and the chips, -1 means none.
    _anchor = _caret = 0;
    _goalX = -1;
    _focusedChip = _pressedChip = -1;
    update();
    refresh();
}

void MailLinkText::setTextStyle(const MailLinkTextStyle& style)
{
    if (style == _style)
        return;
    // The lines shown stay until new ones are ready. When only the ink or the accent changed, the
    // metrics are equal, and the repaint alone is enough.
    _style = style;
    update();
    refresh();
}

void MailLinkText::setLinkFinder(LinkFinder finder)
{
    // An empty finder brings the default back, so _finder can always be called. It serves the
    // texts prepared on the worker; prepare() searches the short ones itself.
    _finder = finder ? std::move(finder) : LinkFinder(&findMailLinksAsync);
}

bool MailLinkText::linksShown() const { return _found && _shown && !_provisional; }

QStringList MailLinkText::chipLabels() const { return _shown ? _display.chipLabels : QStringList(); }

void MailLinkText::activateChip(int index)
{
    // A chip and its link share one index, in a provisional beginning too, as apply() installs
    // both together.
    if (index >= 0 && index < _links.size() && _onOpenLink)
        _onOpenLink(_links[index].uri);
}

QString MailLinkText::toPlainText() const { return _shown ? _display.shownText() : QString(); }

QString MailLinkText::selectedText() const
{
    if (!_shown || !hasSelection())
        return {};
    // The selection is in display positions, which count a chip as one character, so the source
    // text and the links are needed to give back what was written.
    return _display.sourceText(std::min(_anchor, _caret), std::max(_anchor, _caret), _text, _links);
}

void MailLinkText::selectAll()
{
    if (_shown)
        setSelection(0, int(_display.text.size()));
}

void MailLinkText::copy() const
{
    // Without a selection the clipboard keeps what it holds.
    if (hasSelection())
        QApplication::clipboard()->setText(selectedText());
}

QString MailLinkText::anchorAt(const QPoint& point) const
{
    const int chip = chipAt(point);
    return chip >= 0 ? QStringLiteral("chip:%1").arg(chip) : QString();
}

// Before anything is shown the present height is the answer, which lets setText() keep the old
// one. Afterwards it is rounded up, so 40.2 gives 41 and the last line is not clipped.
int MailLinkText::contentHeight() const { return _shown ? std::max(1, int(std::ceil(_lines.height))) : height(); }

QSize MailLinkText::sizeHint() const { return {256, contentHeight()}; }

QSize MailLinkText::minimumSizeHint() const { return {60, contentHeight()}; }

// --- preparing

MailLinkTextMetrics MailLinkText::wantedMetrics() const
{
    return MailLinkTextMetrics::of(_style.fontFamily, _style.fontSize, _style.lineHeight, width());
}

// Passes on what is already known, so that prepare() makes only the rest: after a change of width
// the links and the display go along and just the lines are laid out again. A provisional display
// is left out, as it covers only the beginning.
MailLinkText::Preparation MailLinkText::preparation() const
{
    return Preparation{_text, _found ? std::optional(_links) : std::nullopt,
                       _shown && !_provisional ? std::optional(_display) : std::nullopt, wantedMetrics()};
}

// Works on its arguments alone and touches no view, which is what lets it run on a worker thread;
// it must stay that way. `searches` is raised only when the links had to be looked for.
MailLinkText::Prepared MailLinkText::prepare(Preparation in, int* searches)
{
    Prepared out;
    if (in.links) {
        out.links = std::move(*in.links);
    } else {
        out.links = findMailLinks(in.text);
        ++*searches;
    }
    // Each stage needs the one before: the display is built from the links, the lines from the
    // display.
    out.display = in.display ? std::move(*in.display) : MailLinkDisplay::of(in.text, out.links);
    out.lines = layOutMailLinkText(out.display, in.metrics);
    return out;
}

// Brings what is shown into line with the text, the style and the width. It may be called at any
// time: it returns early when nothing changed, and a hidden view does nothing until showEvent()
// calls it again.
void MailLinkText::refresh()
{
    if (!isVisible())
        return;
    const MailLinkTextMetrics wanted = wantedMetrics();
    // A provisional beginning never counts as done, even if its metrics fit.
    if (_shown && !_provisional && _lines.metrics == wanted)
        return;
    // One job at a time: the running one calls refresh() at its end, so the change that led here
    // is picked up then.
    if (_working)
        return;
    if (_text.size() > preparedInPlaceUpTo) {
        prepareOnWorker();
        return;
    }
    apply(prepare(preparation(), &_searches), _generation);
}

// Prepares a long text without blocking the window. The view can be deleted or given another text
// during each wait, so the coroutine checks `self`, and the generation before it installs a
// result, each time it goes on.
void MailLinkText::prepareOnWorker()
{
    // Set before the coroutine starts, so that a refresh() during its first wait does not start a
    // second job.
    _working = true;
    if (!_found)
        ++_searches;
    const QPointer<MailLinkText> self(this);
    spawn([self, finder = _finder]() -> QCoro::Task<void> {
        // A view just shown takes its width from its layout first.
        co_await sleep(std::chrono::milliseconds(0));
        if (!self)
            co_return;
        // Read after the wait, so a text set in the meantime is the one prepared.
        const quint64 generation = self->_generation;
        Preparation job = self->preparation();
        // Two steps are for a long text with no full display yet; when only the width or style
        // changed, the old lines stay in view meanwhile. Without a place to cut, the text is
        // prepared whole.
        const qsizetype cut = job.display || job.text.size() <= shownInTwoStepsFrom ? -1 : firstBreak(job.text);
        if (cut > 0) {
            // The worker gets its own copy of the job. Links and display are left empty, as those
            // of the beginning must be made from the cut text.
            Prepared beginning = co_await QtConcurrent::run([job, cut] {
                int searched = 0;
                return prepare(Preparation{job.text.left(cut), std::nullopt, std::nullopt, job.metrics}, &searched);
            });
            if (self && self->_generation == generation && !self->_shown)
                self->apply(std::move(beginning), generation, true);
        }
        // Links found earlier for the same text are used again; a change of width does not search
        // a second time.
        if (!job.links)
            job.links = co_await finder(job.text);
        // Dropped for a view that is gone or holds another text by now.
        if (self && self->_generation == generation) {
            // Width or style may have changed during the search; taking the newest values here
            // saves a layout that would be out of date at once.
            job.metrics = self->wantedMetrics();
            Prepared prepared = co_await QtConcurrent::run([job] {
                int searched = 0;
                // The links are set by now, so prepare() does not search again and this counter
                // stays unused.
                return prepare(job, &searched);
            });
            if (self && self->_generation == generation)
                self->apply(std::move(prepared), generation);
        }
        if (!self)
            co_return;
        // Must come before refresh(), which returns at once while a job is marked as running.
        self->_working = false;
        // A newer text, style or width waited for this one.
        self->refresh();
    });
}

// A provisional beginning keeps its links to itself: they are the text's
// first ones, but the text is not searched to its end yet.
void MailLinkText::apply(Prepared prepared, quint64 generation, bool provisional)
{
    if (generation != _generation)
        return;
    _links = std::move(prepared.links);
    // Left false for a beginning, so that the next preparation() still asks for a search of the
    // whole text.
    _found = !provisional;
    _provisional = provisional;
    _display = std::move(prepared.display);
    _lines = std::move(prepared.lines);
    _shown = true;
    // Both caches are keyed by line or chip number only, so they would give the old lines' layouts
    // and labels for the new ones.
    _lineLayouts.clear();
    _chipTexts.clear();
    const int end = int(_display.text.size());
    // A selection survives a new layout and the step from the beginning to the whole text; the
    // limit keeps it inside the display text.
    _anchor = std::min(_anchor, end);
    _caret = std::min(_caret, end);
    _goalX = -1;
    if (_focusedChip >= _display.chipPositions.size())
        _focusedChip = -1;
    takeHeight();
    update();
}

void MailLinkText::takeHeight()
{
    const int height = contentHeight();
    // The resize this causes comes back to refresh(), which stops there as long as the width, and
    // so the metrics, are the same.
    if (height != this->height()) {
        setFixedHeight(height);
        updateGeometry();
    }
}

// --- painting

QTextLayout& MailLinkText::lineLayout(qsizetype index) const
{
    // The cache owns the layouts and may drop one when another is inserted, so a reference must
    // not be used after a call for a different line.
    if (QTextLayout* cached = _lineLayouts.object(index))
        return *cached;
    auto* layout = new QTextLayout;
    prepareMailLinkTextLine(*layout, _display, _lines, _lines.lines[index]);
    _lineLayouts.insert(index, layout);
    return *_lineLayouts.object(index);
}

QRectF MailLinkText::characterRect(int position) const
{
    if (!_shown || _lines.lines.isEmpty() || position < 0 || position >= _display.text.size())
        return {};
    const qsizetype index = _lines.lineOfPosition(position);
    const MailLinkTextLine& line = _lines.lines[index];
    // A line break between paragraphs lies in no line and has no rectangle: with a line from 10 of
    // length 5, position 15 ends here.
    if (position >= line.start + line.length)
        return {};
    const QTextLayout& layout = lineLayout(index);
    const qreal x = mailLinkTextLineX(layout, _lines, line);
    const qreal a = x + layout.lineAt(0).cursorToX(position - line.start);
    const qreal b = x + layout.lineAt(0).cursorToX(position - line.start + 1);
    // In right-to-left text the next cursor position lies further left, hence the smaller edge and
    // the absolute width.
    return QRectF(std::min(a, b), line.top, std::abs(b - a), line.height);
}

// The chip's character is exactly as wide as the chip; the chip sits in the
// middle of the line.
QRectF MailLinkText::chipRect(int chip) const
{
    const QRectF character = characterRect(_display.chipPositions[chip]);
    if (character.isNull())
        return {};
    const QSizeF size = _lines.chipSizes[chip];
    // In a line with its top at 60 and a height of 30, a chip 20 high starts at 65.
    return QRectF(character.left(), character.center().y() - size.height() / 2, size.width(), size.height());
}

void MailLinkText::paintEvent(QPaintEvent* event)
{
    if (!_shown || _lines.lines.isEmpty())
        return;
    QPainter painter(this);
    painter.setPen(_style.ink);
    const QRect area = event->rect();
    const int from = std::min(_anchor, _caret);
    const int to = std::max(_anchor, _caret);
    QTextCharFormat selected;
    selected.setBackground(palette().brush(QPalette::Highlight));
    selected.setForeground(palette().brush(QPalette::HighlightedText));
    // Starts at the first line of the exposed area and breaks off below it, so the cost follows
    // what is visible, not the length of the text.
    for (qsizetype i = _lines.lineAtY(area.top()); i < _lines.lines.size(); ++i) {
        const MailLinkTextLine& line = _lines.lines[i];
        if (line.top > area.bottom())
            break;
        QTextLayout& layout = lineLayout(i);
        QList<QTextLayout::FormatRange> selections;
        // The selection is cut to this line and counted from its start: 12 to 30 over a line from
        // 10 of length 15 becomes offset 2, length 13.
        const int start = std::max(from, line.start);
        const int end = std::min(to, line.start + line.length);
        if (start < end)
            selections.append({start - line.start, end - start, selected});
        layout.draw(&painter, QPointF(mailLinkTextLineX(layout, _lines, line), line.top + line.textOffset),
                    selections);
        // The chip positions are in ascending order, which the binary search relies on; the
        // distance from the beginning is the chip's number.
        const auto first =
            std::lower_bound(_display.chipPositions.cbegin(), _display.chipPositions.cend(), line.start);
        for (auto it = first; it != _display.chipPositions.cend() && *it < line.start + line.length; ++it) {
            const int chip = int(it - _display.chipPositions.cbegin());
            const QRectF rect = chipRect(chip);
            // A selected chip takes the selection's text colour.
            const bool inSelection = *it >= from && *it < to;
            const QColor colour = inSelection ? palette().color(QPalette::HighlightedText) : _style.accent;
            // The font chipLabel() prepared the label with; under another one the static text
            // would be laid out again.
            painter.setFont(_lines.metrics.chipFont);
            drawChip(painter, rect, chipLabel(chip, rect.width()), colour, hasFocus() && chip == _focusedChip);
            // drawChip() leaves the chip's colour in the pen, and the next line's text is drawn
            // with it.
            painter.setPen(_style.ink);
        }
    }
    // The caret, while the keyboard works in the text rather than on a chip.
    if (hasFocus() && _focusedChip < 0) {
        const QRectF caret = caretRect(_caret);
        if (caret.intersects(area))
            painter.fillRect(caret, _style.ink);
    }
}

// The chip's label cut with an ellipsis, laid out once for the lines shown.
const QStaticText& MailLinkText::chipLabel(int chip, qreal chipWidth) const
{
    // The chip's number is key enough, without its width, because apply() clears the labels
    // whenever the lines change.
    auto found = _chipTexts.find(chip);
    if (found != _chipTexts.end())
        return *found;
    const QFont& font = _lines.metrics.chipFont;
    // Subtracts what drawChip() places beside the label: the padding at both ends, the icon and
    // the gap. The two must be changed together.
    const qreal room = chipWidth - 2 * Geometry::padding - Geometry::iconSize - Geometry::gap;
    QStaticText label(QFontMetricsF(font).elidedText(_display.chipLabels[chip], Qt::ElideRight, room));
    // Otherwise Qt would guess the format, and a label that looks like markup would be drawn as
    // such.
    label.setTextFormat(Qt::PlainText);
    label.setPerformanceHint(QStaticText::AggressiveCaching);
    label.prepare(QTransform(), font);
    // Cleared before the insertion, not after it, so the entry returned is still there; a later
    // call may drop it.
    if (_chipTexts.size() > 2048)
        _chipTexts.clear();
    return *_chipTexts.insert(chip, label);
}

// --- reading positions

int MailLinkText::positionAt(const QPointF& point) const
{
    if (!_shown || _lines.lines.isEmpty())
        return 0;
    // Below the text the line index can lie past the last line, so it is limited before the line
    // is read; the checks on y then choose the start or the end of the text.
    const qsizetype index = std::min(_lines.lineAtY(point.y()), _lines.lines.size() - 1);
    const MailLinkTextLine& line = _lines.lines[index];
    if (point.y() < 0)
        return 0;
    if (point.y() >= _lines.height)
        return line.start + line.length;
    const QTextLayout& layout = lineLayout(index);
    // Rounds to the nearer edge, so a click on the right half of a character puts the caret behind
    // it.
    return line.start
           + layout.lineAt(0).xToCursor(point.x() - mailLinkTextLineX(layout, _lines, line),
                                        QTextLine::CursorBetweenCharacters);
}

int MailLinkText::chipAt(const QPointF& point) const
{
    if (!_shown || _lines.lines.isEmpty())
        return -1;
    const qsizetype index = _lines.lineAtY(point.y());
    // Unlike positionAt(), a point below the text is not moved to the nearest line: it is on no
    // chip.
    if (index >= _lines.lines.size())
        return -1;
    const MailLinkTextLine& line = _lines.lines[index];
    const auto first = std::lower_bound(_display.chipPositions.cbegin(), _display.chipPositions.cend(), line.start);
    for (auto it = first; it != _display.chipPositions.cend() && *it < line.start + line.length; ++it) {
        const int chip = int(it - _display.chipPositions.cbegin());
        if (chipRect(chip).contains(point))
            return chip;
    }
    return -1;
}

// The anchor is the fixed end and the caret the moving one, so the anchor may be the larger; equal
// values are a caret without a selection.
void MailLinkText::setSelection(int anchor, int caret)
{
    // A drag that stays within the same character neither repaints nor sends events.
    if (anchor == _anchor && caret == _caret)
        return;
    _anchor = anchor;
    _caret = caret;
    update();
    if (QAccessible::isActive()) {
        QAccessibleTextCursorEvent moved(this, _caret);
        QAccessible::updateAccessibility(&moved);
        QAccessibleTextSelectionEvent selected(this, std::min(_anchor, _caret), std::max(_anchor, _caret));
        QAccessible::updateAccessibility(&selected);
    }
}

// --- the keyboard's caret

std::optional<std::pair<MailLinkText::Step, bool>> MailLinkText::stepOf(const QKeyEvent* event)
{
    using K = QKeySequence;
    // Qt's standard keys follow the platform's own bindings. The second key of each row is the
    // same step with the selection extended, which the bool in the result tells.
    static const struct {
        K::StandardKey move;
        K::StandardKey select;
        Step step;
    } keys[] = {
        {K::MoveToNextChar, K::SelectNextChar, Step::nextChar},
        {K::MoveToPreviousChar, K::SelectPreviousChar, Step::previousChar},
        {K::MoveToNextWord, K::SelectNextWord, Step::nextWord},
        {K::MoveToPreviousWord, K::SelectPreviousWord, Step::previousWord},
        {K::MoveToNextLine, K::SelectNextLine, Step::nextLine},
        {K::MoveToPreviousLine, K::SelectPreviousLine, Step::previousLine},
        {K::MoveToStartOfLine, K::SelectStartOfLine, Step::lineStart},
        {K::MoveToEndOfLine, K::SelectEndOfLine, Step::lineEnd},
        {K::MoveToStartOfDocument, K::SelectStartOfDocument, Step::textStart},
        {K::MoveToEndOfDocument, K::SelectEndOfDocument, Step::textEnd},
        {K::MoveToNextPage, K::SelectNextPage, Step::nextPage},
        {K::MoveToPreviousPage, K::SelectPreviousPage, Step::previousPage},
    };
    for (const auto& key : keys) {
        if (event->matches(key.move))
            return std::pair{key.step, false};
        if (event->matches(key.select))
            return std::pair{key.step, true};
    }
    return std::nullopt;
}

// The end of a line as the caret shows it: before the space a wrapped line
// ends in, so that it stays on that line.
int MailLinkText::lineEnd(qsizetype index) const
{
    const MailLinkTextLine& line = _lines.lines[index];
    const int end = line.start + line.length;
    // A wrapped line's successor starts right at its end, while a paragraph's line break leaves a
    // position between them. For "hello " from 0 with the next line at 6 the result is 5, as 6
    // already belongs to the next line.
    const bool wrapped = index + 1 < _lines.lines.size() && _lines.lines[index + 1].start == end;
    return wrapped && line.length > 0 && _display.text[end - 1].isSpace() ? end - 1 : end;
}

int MailLinkText::positionInLine(qsizetype index, qreal x) const
{
    const MailLinkTextLine& line = _lines.lines[index];
    const QTextLayout& layout = lineLayout(index);
    const int at = layout.lineAt(0).xToCursor(x - mailLinkTextLineX(layout, _lines, line), QTextLine::CursorBetweenCharacters);
    // Without the limit, an x to the right of a wrapped line would give the first position of the
    // line after it.
    return std::min(line.start + at, lineEnd(index));
}

// Works out the new position without moving anything. There must be at least one line, which
// keyPressEvent() checks, and for a vertical step moveCaret() must have set _goalX first.
int MailLinkText::stepFrom(int position, Step step) const
{
    const int end = int(_display.text.size());
    const QList<MailLinkTextLine>& lines = _lines.lines;
    const qsizetype index = _lines.lineOfPosition(position);
    const MailLinkTextLine& line = lines[index];
    const int lineStop = line.start + line.length;
    // In a paragraph's line break the position lies past the line; the layout only knows 0 to the
    // line's length.
    const int relative = std::clamp(position - line.start, 0, line.length);
    const QTextLayout& layout = lineLayout(index);
    const bool words = step == Step::nextWord || step == Step::previousWord;
    const QTextLayout::CursorMode mode = words ? QTextLayout::SkipWords : QTextLayout::SkipCharacters;
    // A step above the first line goes to the start of the text, one below the last line to its
    // end.
    const auto vertical = [&](qsizetype to) {
        if (to < 0)
            return 0;
        if (to >= lines.size())
            return end;
        return positionInLine(to, _goalX);
    };
    switch (step) {
    case Step::nextChar:
    case Step::nextWord:
        if (position < lineStop)
            return line.start + layout.nextCursorPosition(relative, mode);
        // From a paragraph's end the caret skips the line break: with a line from 0 of length 5
        // and the next at 6, it goes from 5 to 6.
        return index + 1 < lines.size() ? lines[index + 1].start : end;
    case Step::previousChar:
    case Step::previousWord: {
        if (position > lineStop)
            return lineStop;  // past a line's end, in its paragraph's line break
        if (relative > 0)
            return line.start + layout.previousCursorPosition(relative, mode);
        if (index == 0)
            return 0;
        const MailLinkTextLine& before = lines[index - 1];
        if (before.start + before.length < line.start)
            return before.start + before.length;  // the end of the paragraph before
        // Wrapped lines touch, so the step goes on inside the line before, from its end; stopping
        // at that end would give the same position again.
        return before.start + lineLayout(index - 1).previousCursorPosition(before.length, mode);
    }
    case Step::nextLine:
        return vertical(index + 1);
    case Step::previousLine:
        return vertical(index - 1);
    case Step::lineStart:
        return line.start;
    case Step::lineEnd:
        return lineEnd(index);
    case Step::textStart:
        return 0;
    case Step::textEnd:
        return end;
    case Step::nextPage:
    case Step::previousPage: {
        // Measured from the line's top: with a page of 600, a line at 900 leads to the line at
        // 1500 or at 300.
        const qreal y = line.top + (step == Step::nextPage ? 1 : -1) * pageHeight();
        if (y < 0)
            return 0;
        return vertical(_lines.lineAtY(y));
    }
    }
    return position;
}

void MailLinkText::moveCaret(Step step, bool select)
{
    // From a chip the keyboard goes on in the text, at the chip.
    if (_focusedChip >= 0) {
        // Both ends go to the chip, so a step with Shift selects from there and not from an older
        // anchor.
        const int at = _display.chipPositions.value(_focusedChip);
        _focusedChip = -1;
        setSelection(at, at);
    }
    const bool vertical =
        step == Step::nextLine || step == Step::previousLine || step == Step::nextPage || step == Step::previousPage;
    // The x wanted is kept over a run of vertical steps: from 300 through a line only 80 wide, the
    // caret returns to 300 in the next long one. Any other step drops it.
    if (!vertical)
        _goalX = -1;
    else if (_goalX < 0)
        _goalX = caretRect(_caret).left();
    int to = stepFrom(_caret, step);
    // Without Shift, Left and Right over a selection go to its edge.
    if (!select && hasSelection() && (step == Step::previousChar || step == Step::nextChar))
        to = step == Step::previousChar ? std::min(_anchor, _caret) : std::max(_anchor, _caret);
    setSelection(select ? _anchor : to, to);
    // Needed even if the position is the same: setSelection() then returns early, but leaving a
    // chip changes how it is drawn and brings the caret back.
    update();
    showCaret();
    if (select)
        publishSelection();
}

// The caret before display index `position`, one pixel wide and a text line high.
QRectF MailLinkText::caretRect(int position) const
{
    if (!_shown || _lines.lines.isEmpty())
        return {};
    const qsizetype index = _lines.lineOfPosition(position);
    const MailLinkTextLine& line = _lines.lines[index];
    const QTextLayout& layout = lineLayout(index);
    const QTextLine text = layout.lineAt(0);
    const qreal x = mailLinkTextLineX(layout, _lines, line) + text.cursorToX(std::clamp(position - line.start, 0, line.length));
    // Keeps the caret inside the view at the right edge: in a width of 400 its x is at most 399.
    return QRectF(std::min(x, qreal(width() - 1)), line.top + line.textOffset, 1, text.height());
}

// A page: the height of the scrolling column the text is shown in.
int MailLinkText::pageHeight() const
{
    // The nearest scroll area around the view counts; without one, the window's height is the
    // page.
    for (QWidget* up = parentWidget(); up; up = up->parentWidget()) {
        if (const auto* area = qobject_cast<QAbstractScrollArea*>(up))
            return std::max(1, area->viewport()->height());
    }
    return std::max(1, window()->height());
}

// The column scrolls so that the caret's line stays in sight.
void MailLinkText::showCaret()
{
    const QRectF caret = caretRect(_caret);
    if (caret.isNull())
        return;
    const MailLinkTextLine& line = _lines.lines[_lines.lineOfPosition(_caret)];
    for (QWidget* up = parentWidget(); up; up = up->parentWidget()) {
        auto* area = qobject_cast<QScrollArea*>(up);
        // Passes over an area that does not hold this view in its scrolled widget, since mapTo()
        // needs an ancestor.
        if (!area || !area->widget() || !area->widget()->isAncestorOf(this))
            continue;
        const QPoint centre = mapTo(area->widget(), QPointF(caret.left(), line.top + line.height / 2).toPoint());
        // The line's middle with half its height as margin brings the whole line into sight: for a
        // height of 30, 15 above and 15 below.
        area->ensureVisible(centre.x(), centre.y(), 0, int(std::ceil(line.height / 2)));
        return;
    }
}

// X11 and Wayland keep the last selection for a middle click.
void MailLinkText::publishSelection() const
{
    QClipboard* clipboard = QApplication::clipboard();
    // An empty selection is not published, so a plain click does not wipe what a middle click
    // would paste.
    if (hasSelection() && clipboard->supportsSelection())
        clipboard->setText(selectedText(), QClipboard::Selection);
}

// --- events

void MailLinkText::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    refresh();
}

void MailLinkText::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Makes up for the changes that refresh() passed over while the view was hidden.
    refresh();
}

void MailLinkText::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // The highlight colours are read from the palette while painting, so a repaint is enough and
    // the lines stay.
    if (event->type() == QEvent::PaletteChange)
        update();
}

bool MailLinkText::event(QEvent* event)
{
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const int chip = chipAt(help->pos());
        // Found links hold no "<", so the tooltip never reads as markup.
        if (chip >= 0)
            QToolTip::showText(help->globalPos(), _links.value(chip).uri, this, chipRect(chip).toAlignedRect());
        else
            QToolTip::hideText();
        // Handled with or without a chip, so QWidget's own tooltip handling does not follow.
        return true;
    }
    return QWidget::event(event);
}

void MailLinkText::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    _pressPoint = event->position().toPoint();
    // A press on a chip does not select yet: a release on the same chip opens it, and a long
    // enough move turns it into a selection.
    _pressedChip = chipAt(event->position());
    _selecting = _pressedChip < 0;
    _goalX = -1;
    if (_selecting) {
        _focusedChip = -1;
        const int position = positionAt(event->position());
        // Shift keeps the old anchor and so extends the selection up to the click.
        setSelection(event->modifiers() & Qt::ShiftModifier ? _anchor : position, position);
    }
}

void MailLinkText::mouseMoveEvent(QMouseEvent* event)
{
    if (event->buttons() & Qt::LeftButton) {
        // A drag that starts on a chip selects from there.
        if (!_selecting && _pressedChip >= 0
            && (event->position().toPoint() - _pressPoint).manhattanLength() >= QApplication::startDragDistance()) {
            // Reached only past the platform's drag distance, so a slightly unsteady click still
            // opens the link. Clearing _pressedChip keeps the release from opening it after a
            // drag.
            _selecting = true;
            _anchor = _display.chipPositions.value(_pressedChip);
            _pressedChip = -1;
        }
        if (_selecting)
            setSelection(_anchor, positionAt(event->position()));
        return;
    }
    setCursor(chipAt(event->position()) >= 0 ? Qt::PointingHandCursor : Qt::IBeamCursor);
}

void MailLinkText::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    const int pressed = _pressedChip;
    // Cleared before activateChip(), as the callback it runs is outside code and may come back to
    // this view.
    _pressedChip = -1;
    _selecting = false;
    // Sliding off the chip before the release cancels the click.
    if (pressed >= 0 && chipAt(event->position()) == pressed) {
        _focusedChip = pressed;
        activateChip(pressed);
        return;
    }
    publishSelection();
}

void MailLinkText::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !_shown || chipAt(event->position()) >= 0)
        return;
    // The word within its own paragraph: a long text is not searched whole.
    const int position = positionAt(event->position());
    const QString& text = _display.text;
    // Without a line break before it the search gives -1, and so 0 here. In "ab\ncd ef" position 4
    // has its paragraph from 3 to 8, and the word selected is 3 to 5.
    const int paragraph = int(text.lastIndexOf(u'\n', std::max(0, position - 1))) + 1;
    int paragraphEnd = int(text.indexOf(u'\n', position));
    if (paragraphEnd < 0)
        paragraphEnd = int(text.size());
    const QString part = text.sliced(paragraph, paragraphEnd - paragraph);
    QTextBoundaryFinder words(QTextBoundaryFinder::Word, part);
    words.setPosition(position - paragraph);
    // At a word's first character the boundary itself is taken; a step back would select from the
    // word before.
    const qsizetype start = words.isAtBoundary() && (words.boundaryReasons() & QTextBoundaryFinder::StartOfItem)
                                ? words.position()
                                : words.toPreviousBoundary();
    // Set again, because toPreviousBoundary() has moved the finder.
    words.setPosition(position - paragraph);
    const qsizetype end = words.toNextBoundary();
    // The finder gives -1 when there is no further boundary, as in an empty paragraph; the
    // selection then stays as it was.
    if (start >= 0 && end > start) {
        setSelection(paragraph + int(start), paragraph + int(end));
        publishSelection();
    }
}

void MailLinkText::keyPressEvent(QKeyEvent* event)
{
    if (event->matches(QKeySequence::Copy)) {
        copy();
        return;
    }
    if (event->matches(QKeySequence::SelectAll)) {
        selectAll();
        return;
    }
    // Only a chip with the keyboard's focus takes these keys; otherwise they go on to the base
    // class.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space)
        && _focusedChip >= 0) {
        activateChip(_focusedChip);
        return;
    }
    // stepFrom() reads a line without checking that there is one, so nothing moves before lines
    // are shown.
    if (const auto step = stepOf(event); step && _shown && !_lines.lines.isEmpty()) {
        moveCaret(step->first, step->second);
        return;
    }
    QWidget::keyPressEvent(event);
}

void MailLinkText::focusInEvent(QFocusEvent* event)
{
    QWidget::focusInEvent(event);
    // Tab enters at the first chip and Shift+Tab at the last; focus that comes another way, as by
    // a click, leaves the focused chip as it is.
    if (!_display.chipPositions.isEmpty()) {
        if (event->reason() == Qt::TabFocusReason)
            _focusedChip = 0;
        else if (event->reason() == Qt::BacktabFocusReason)
            _focusedChip = int(_display.chipPositions.size()) - 1;
    }
    update();
}

void MailLinkText::focusOutEvent(QFocusEvent* event)
{
    QWidget::focusOutEvent(event);
    // _focusedChip is kept, so the same chip is marked again when the focus returns other than by
    // Tab.
    update();
}

// Tab walks the chips, then on to the next control.
bool MailLinkText::focusNextPrevChild(bool next)
{
    if (hasFocus() && _focusedChip >= 0) {
        const int to = _focusedChip + (next ? 1 : -1);
        // With three chips Tab goes from 0 to 1 to 2 and then leaves. True tells Qt that the focus
        // stays in this view.
        if (to >= 0 && to < _display.chipPositions.size()) {
            _focusedChip = to;
            update();
            return true;
        }
        _focusedChip = -1;
    }
    return QWidget::focusNextPrevChild(next);
}

// Copy, the link's own address on a chip, and Select All. Opened with
// popup(): no loop of its own.
void MailLinkText::contextMenuEvent(QContextMenuEvent* event)
{
    auto* menu = new QMenu(this);
    // Each opening makes a new menu; without this they would pile up as children until the view
    // goes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* copying = menu->addAction(QStringLiteral("&Copy"), this, &MailLinkText::copy);
    copying->setObjectName(QStringLiteral("edit-copy"));
    copying->setShortcut(QKeySequence::Copy);
    copying->setEnabled(hasSelection());
    const int chip = chipAt(event->pos());
    if (chip >= 0) {
        // The address is copied into the action now, so a text set while the menu is open does not
        // change what it copies.
        QAction* link = menu->addAction(QStringLiteral("Copy &Link Location"), this, [uri = _links.value(chip).uri] {
            QApplication::clipboard()->setText(uri);
        });
        link->setObjectName(QStringLiteral("link-copy"));
    }
    menu->addSeparator();
    QAction* all = menu->addAction(QStringLiteral("Select All"), this, &MailLinkText::selectAll);
    all->setObjectName(QStringLiteral("select-all"));
    all->setShortcut(QKeySequence::SelectAll);
    all->setEnabled(_shown && !_display.text.isEmpty());
    menu->popup(event->globalPos());
}
