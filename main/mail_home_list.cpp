/*
 * Shows messages in one list view whose rows a delegate paints, and turns gestures on a row into
 * the owner's callbacks. Data comes in through setRows, which skips unchanged input, hands the
 * rows to the model, starts colour fades and lays out again where heights or structure changed.
 * Changes of rows, width and theme share one pattern: anchor() notes the rows in view, the change
 * is made, and restore() scrolls the first surviving row back to its place. The anchor has to be
 * taken before the model or delegate changes, because it reads positions from the old layout.
 */
#include "main/mail_home_list.h"

#include "core/async.h"
#include "ui/kit_motion.h"
#include "ui/kit_widgets.h"
#include "ui/pull_to_refresh.h"
#include "ui/tile_delegate.h"
#include "ui/ui_port.h"

#include <QCursor>
#include <QEvent>
#include <QItemSelectionModel>
#include <QListView>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace {

// The list view: rows laid out again on demand (a row's height can change
// without the model's structure changing).
class TileView : public KitTileListView {
public:
    using KitTileListView::KitTileListView;
    // Schedules the layout without running it; restore() runs it through layoutFromTop or
    // layoutAll.
    void relayout() { scheduleDelayedItemsLayout(); }
    // Pending layouts run a batch at a time from the top: the first rows now,
    // so that they paint at once, the rest as the event loop turns (asking
    // every height of thousands of rows at once held the UI thread). While
    // batches run the scroll range covers only the rows laid out so far, so a
    // list whose place must be kept is laid out whole.
    void layoutFromTop() { executeDelayedItemsLayout(); }
    void layoutAll()
    {
        setLayoutMode(SinglePass);
        executeDelayedItemsLayout();
        const int rows = model()->rowCount();
        // executeDelayedItemsLayout does nothing when no layout is pending, and an earlier batched
        // one may have stopped partway. A last row without a rectangle shows that, and the layout
        // is then done in full.
        if (rows > 0 && !visualRect(model()->index(rows - 1, 0)).isValid())
            doItemsLayout();
        setLayoutMode(Batched);
    }

protected:
    // Until its last batch is laid out, the list view paints no row at all,
    // so a long list would show empty for as many turns of the event loop as
    // it has batches. The rows laid out so far are painted here meanwhile.
    void paintEvent(QPaintEvent* event) override
    {
        KitTileListView::paintEvent(event);
        const int rows = model() ? model()->rowCount() : 0;
        // A last row with a valid rectangle means the layout is complete and the base class has
        // painted everything.
        if (rows == 0 || visualRect(model()->index(rows - 1, 0)).isValid())
            return;
        QPainter painter(viewport());
        QStyleOptionViewItem base;
        initViewItemOption(&base);
        const QModelIndex current = currentIndex();
        const bool focus = (hasFocus() || viewport()->hasFocus()) && current.isValid();
        // The point (-1, -1) stands for a pointer outside the viewport, so that no row is drawn as
        // hovered.
        const QPoint pointer = viewport()->underMouse() ? viewport()->mapFromGlobal(QCursor::pos()) : QPoint(-1, -1);
        for (int row = 0; row < rows; ++row) {
            const QModelIndex index = model()->index(row, 0);
            const QRect rect = visualRect(index);
            // Rows run from top to bottom, so the first one not laid out yet, or below the painted
            // area, ends the loop. Rows above the area are just skipped.
            if (!rect.isValid() || rect.top() > event->rect().bottom())
                break;
            if (!rect.intersects(event->rect()))
                continue;
            // Each row starts from a fresh copy of the base option, so the selected and focus
            // states of one row do not carry over to the next.
            QStyleOptionViewItem option = base;
            option.rect = rect;
            option.index = index;
            if (selectionModel() && selectionModel()->isSelected(index))
                option.state |= QStyle::State_Selected;
            if (focus && index == current)
                option.state |= QStyle::State_HasFocus;
            option.state.setFlag(QStyle::State_MouseOver, rect.contains(pointer));
            itemDelegate()->paint(&painter, option, index);
        }
    }
};

}  // namespace

// Gestures and fades are created before the delegate, which takes both. The pull control comes
// later still; the long-press handler may use it because it runs on a signal, after construction.
MailTileList::MailTileList(const QString& pullObjectName, std::function<QCoro::Task<void>()> onRefresh,
                           Callbacks callbacks, MailReadingServices services, ITimerSource* timers, QWidget* parent)
    : QWidget(parent), _callbacks(std::move(callbacks)), _services(std::move(services)),
      _model(new MailTileListModel(this)), _view(new TileView), _spinner(new QVariantAnimation(this))
{
    _view->setObjectName(QStringLiteral("mail-tile-list"));
    _view->setAccessibleName(QStringLiteral("Conversations"));
    _view->setFrameShape(QFrame::NoFrame);
    _view->setProperty("kitPage", true);
    _view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    _view->verticalScrollBar()->setSingleStep(40);
    _view->setSelectionMode(QAbstractItemView::NoSelection);
    _view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // A new width lays the rows out again through widthChanged, which keeps
    // the list's place; a new height needs no layout.
    _view->setResizeMode(QListView::Fixed);
    _view->setLayoutMode(QListView::Batched);
    _view->setUniformItemSizes(false);
    _view->viewport()->setAutoFillBackground(false);
    _view->setModel(_model);
    _gestures = new KitTileGestures(_view, timers);
    _fades = new KitTileFades(_view->viewport(), KitMotion::duration(200));
    _delegate = new MailTileDelegate(_model, _gestures, _fades, _view);
    _view->setItemDelegate(_delegate);
    // Hit testing asks the delegate with the row's present rectangle, so it follows scrolling and
    // new layouts.
    _gestures->setPartAt([this](const QModelIndex& index, QPoint at) {
        return _delegate->partAt(_view->visualRect(index), index, at);
    });
    _gestures->setHoldAllowed([this](const QModelIndex& index) { return !_model->isLoadMore(index.row()); });
    // The code chip is a part the keyboard and assistive technology reach too.
    _gestures->setPartsOf([this](const QModelIndex& index) {
        QList<KitTilePart> parts;
        if (const MailListRow* row = _model->entry(index.row()).row; row && row->content.code)
            parts.append({MailTileDelegate::codeChip, mailTileChipLabel(*row->content.code), QKeySequence::Copy});
        return parts;
    });
    _gestures->setSwipeAllowed(
        [this](const QModelIndex& index) { return _delegate->style().swipe && !_model->isLoadMore(index.row()); });

    // Gives null for an invalid index, for one past the end of the model, and for an entry that
    // holds no message, such as the load-more row. The handlers below rely on this single test.
    const auto rowOf = [this](const QModelIndex& index) -> const MailListRow* {
        if (!index.isValid() || index.row() >= _model->rowCount())
            return nullptr;
        return _model->entry(index.row()).row;
    };
    connect(_gestures, &KitTileGestures::clicked, this, [this, rowOf](const QModelIndex& index) {
        if (const MailListRow* row = rowOf(index)) {
            if (_callbacks.tapped)
                _callbacks.tapped(*row);
        } else if (_model->isLoadMore(index.row()) && _model->loadMore() && _model->loadMore()->enabled
                   && _callbacks.loadMore) {
            _callbacks.loadMore();
        }
    });
    // A click on the load-more button passes the same enabled test as a click on its row, so a
    // disabled button asks for nothing by either way.
    connect(_gestures, &KitTileGestures::partClicked, this, [this, rowOf](const QModelIndex& index, int part) {
        if (part == MailTileDelegate::codeChip) {
            if (const MailListRow* row = rowOf(index); row && row->content.code)
                copyCode(*row->content.code);
        } else if (part == MailTileDelegate::loadMoreButton && _model->loadMore() && _model->loadMore()->enabled
                   && _callbacks.loadMore) {
            _callbacks.loadMore();
        }
    });
    connect(_gestures, &KitTileGestures::longPressed, this, [this, rowOf](const QModelIndex& index) {
        // A slow pull down is not a long press.
        if (_pull->pull() > 0 || _pull->isRefreshing())
            return;
        if (const MailListRow* row = rowOf(index); row && _callbacks.longPressed)
            _callbacks.longPressed(*row);
    });
    connect(_gestures, &KitTileGestures::contextRequested, this, [this, rowOf](const QModelIndex& index, const QPoint&) {
        const MailListRow* row = rowOf(index);
        if (!row || !_callbacks.context)
            return;
        std::function<void()> copy;
        // The code is copied by value and the list held by a guarded pointer, because the owner
        // may call this after the row has changed or the list is gone.
        if (row->content.code)
            copy = [self = QPointer<MailTileList>(this), code = *row->content.code] {
                if (self)
                    self->copyCode(code);
            };
        _callbacks.context(*row, std::move(copy));
    });
    connect(_gestures, &KitTileGestures::swiped, this, [this, rowOf](const QModelIndex& index, KitSwipeDirection direction) {
        if (const MailListRow* row = rowOf(index); row && _callbacks.swiped)
            _callbacks.swiped(*row, direction == KitSwipeDirection::startToEnd);
    });

    _pull = new KitPullToRefresh(_view, std::move(onRefresh));
    _pull->setObjectName(pullObjectName);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_pull);
    _view->viewport()->installEventFilter(this);
    connect(_view->verticalScrollBar(), &QScrollBar::valueChanged, this, &MailTileList::reportScroll);
    // The range is watched as well as the value: when rows are added below, the distance to the
    // end changes although the scroll position does not.
    connect(_view->verticalScrollBar(), &QScrollBar::rangeChanged, this, &MailTileList::reportScroll);

    // The phase runs from 0.3 to 1.3 and is taken modulo 1: 0.3 up to 1, then 0 up to 0.3 (1.15
    // gives 0.15). The end meets the start, so the loop shows no jump.
    _spinner->setStartValue(0.3);
    _spinner->setEndValue(1.3);
    _spinner->setDuration(1333);
    _spinner->setLoopCount(-1);
    connect(_spinner, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        _delegate->setSpinnerPhase(std::fmod(value.toDouble(), 1.0));
        const QRect button = loadMoreRect();
        if (!button.isEmpty())
            _view->viewport()->update(button);
    });
    connect(&KitTheme::instance(), &KitTheme::changed, this, [this] {
        const Anchor kept = anchor();
        _delegate->themeChanged();
        static_cast<TileView*>(_view)->relayout();
        restore(kept);
    });
}

// Looks on without consuming: every event goes on to its target. A filter runs before the watched
// object gets the event, so drawingRows is emitted ahead of the paint.
bool MailTileList::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _view->viewport() && event->type() == QEvent::Resize)
        widthChanged();
    if (watched == _view->viewport() && event->type() == QEvent::Paint && _model->rowCount() > 0)
        Q_EMIT drawingRows();
    return QWidget::eventFilter(watched, event);
}

void MailTileList::widthChanged()
{
    const int width = _view->viewport()->width();
    if (_empty)
        _empty->setGeometry(24, 48, std::max(0, width - 48), std::max(0, _view->viewport()->height() - 48));
    // A resize that changed just the height ends here, after the empty text has been fitted: row
    // heights depend on the width, so the layout still holds.
    if (width == _delegate->width())
        return;
    const Anchor kept = anchor();
    _delegate->setWidth(width);
    static_cast<TileView*>(_view)->relayout();
    restore(kept);
}

// Notes up to 32 keys rather than one, so that the place can still be found when the first rows in
// view are removed. At the top no rows are noted, and mail arriving above then comes into view.
MailTileList::Anchor MailTileList::anchor() const
{
    Anchor kept;
    const QScrollBar* bar = _view->verticalScrollBar();
    kept.atTop = bar->value() <= bar->minimum();
    if (kept.atTop || _model->rowCount() == 0)
        return kept;
    // The rows in view, top first: the first of them still there after the
    // change stays where it was.
    const QWidget* viewport = _view->viewport();
    QModelIndex index = _view->indexAt(QPoint(viewport->width() / 2, 0));
    while (index.isValid() && kept.rows.size() < 32) {
        const QRect rect = _view->visualRect(index);
        if (rect.top() > viewport->height())
            break;
        kept.rows.append({index.data(MailTileListModel::keyRole).toString(), rect.top()});
        // Past the last row the model gives an invalid index, which ends the loop.
        index = _model->index(index.row() + 1);
    }
    return kept;
}

void MailTileList::restore(const Anchor& kept)
{
    auto* view = static_cast<TileView*>(_view);
    QScrollBar* bar = _view->verticalScrollBar();
    if (kept.atTop) {
        view->layoutFromTop();
        bar->setValue(bar->minimum());
        return;
    }
    // The scroll bar can reach no further than the rows laid out, so keeping a place further down
    // needs the whole layout first.
    view->layoutAll();
    for (const auto& [key, offset] : kept.rows) {
        const int row = _model->rowOfKey(key);
        if (row < 0)
            continue;
        // Worked example: a row noted at -10 now lies at 150, so `moved` is 160; scrolling 160
        // further puts it back at -10.
        const int moved = _view->visualRect(_model->index(row)).top() - offset;
        if (moved != 0)
            bar->setValue(bar->value() + moved);
        // The first key found settles the position. When none of them is left, the scroll value
        // stays as the layout left it.
        return;
    }
}

void MailTileList::setRows(MailListRows rows, const QString& previewKey, const QSet<QString>& selection,
                           MailTileListStyle style, std::optional<MailLoadMoreRow> loadMore,
                           std::optional<QString> emptyText)
{
    // Row heights depend on the delegate's width, which may still be out of date if rows arrive
    // before a resize has been handled.
    if (_delegate->width() != _view->viewport()->width())
        _delegate->setWidth(_view->viewport()->width());
    // The controller changes often where the list does not (a busy flag, a
    // label elsewhere): the same rows with the same marks need nothing.
    if (rows && rows == _shownRows && previewKey == _shownPreview && selection == _shownSelection
        && style == _delegate->style() && loadMore == _model->loadMore() && emptyText == _shownEmpty)
        return;
    _shownRows = rows;
    _shownPreview = previewKey;
    _shownSelection = selection;
    _shownEmpty = emptyText;
    const Anchor kept = anchor();
    // Has to be worked out before setStyle, after which the two styles would compare equal.
    const bool restyled = !(style == _delegate->style());
    _delegate->setStyle(style);
    const MailTileListModel::Applied applied = _model->apply(std::move(rows), previewKey, selection, std::move(loadMore));
    // `refilled` and `before` run in parallel: the same index gives a row and its earlier marks.
    // The card colour of those marks is handed to `shown`, whose result is where the fade starts.
    for (qsizetype i = 0; i < applied.refilled.size(); ++i)
        _fades->start(applied.refilled[i],
                      _fades->shown(applied.refilled[i],
                                    mailTileCardColor(applied.before[i].highlighted, applied.before[i].unread)));
    if (restyled || applied.resized)
        static_cast<TileView*>(_view)->relayout();
    // When just the marks changed, neither layout nor scroll position is touched.
    if (restyled || applied.resized || applied.structure)
        restore(kept);

    const bool busy = _model->loadMore() && _model->loadMore()->busy;
    if (busy && _spinner->state() != QAbstractAnimation::Running && KitMotion::duration(1333) > 0)
        _spinner->start();
    else if (!busy)
        _spinner->stop();

    // The text over an empty list exists only while it is shown; pulling
    // down through it still refreshes.
    const bool showEmpty = emptyText && _model->rowCount() == 0;
    if (showEmpty && !_empty) {
        QWidget* viewport = _view->viewport();
        _empty = new KitLabel(QString(), MailTextRole::bodyLarge, KitTone::muted, viewport);
        _empty->setObjectName(QStringLiteral("mail-list-empty"));
        _empty->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        _empty->setWordWrap(true);
        _empty->setAttribute(Qt::WA_TransparentForMouseEvents);
        _empty->setGeometry(24, 48, std::max(0, viewport->width() - 48), std::max(0, viewport->height() - 48));
        _empty->show();
    } else if (!showEmpty && _empty) {
        // Deleted at once and reset to null, because widthChanged and the test below take a
        // non-null pointer for a live label.
        delete _empty;
        _empty = nullptr;
    }
    if (_empty)
        _empty->setText(*emptyText);
}

QRect MailTileList::tileRect(int row) const
{
    const QModelIndex index = _model->index(row);
    return _delegate->tileRect(_view->visualRect(index), index).toAlignedRect();
}

QRect MailTileList::chipRect(int row) const
{
    // The row must be a message row: the entry's pointer is followed directly, and the load-more
    // row has none.
    return _delegate->chipRect(tileRect(row), _model->entry(row).row->content).toAlignedRect();
}

QRect MailTileList::loadMoreRect() const
{
    if (!_model->loadMore())
        return {};
    // The load-more row, when there is one, is the last row of the model.
    const QModelIndex index = _model->index(_model->rowCount() - 1);
    return _delegate->loadMoreRect(_view->visualRect(index), index).toAlignedRect();
}

void MailTileList::reportScroll()
{
    if (!_callbacks.scrolled)
        return;
    const QScrollBar* bar = _view->verticalScrollBar();
    // With a maximum of 1000 and a value of 900, the owner is told that 100 pixels lie below.
    _callbacks.scrolled(bar->maximum() > 0, double(bar->maximum() - bar->value()));
}

void MailTileList::copyCode(const QString& code)
{
    if (!_services.clipboard)
        return;
    const QPointer<MailTileList> self(this);
    // The clipboard and the ui are captured by themselves, so the copy can finish after the list
    // is gone. The notice comes after the text has been set, and is left out if the list no longer
    // exists.
    spawn([self, code, clipboard = _services.clipboard, ui = _services.ui]() -> QCoro::Task<void> {
        co_await clipboard->setText(code);
        if (self && ui)
            ui->notice(QStringLiteral("Verification code copied"));
    });
}
