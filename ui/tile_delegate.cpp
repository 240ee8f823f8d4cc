/*
 * Gives a list of tiles its input handling, painting, colour fades and accessibility. An event
 * filter on the view and its viewport turns mouse and key events into signals for clicks, parts,
 * context requests, long presses and swipes, and keeps the hover, swipe and keyboard state. The
 * delegate reads that state back while painting, to shift a swiped tile and draw the focus ring.
 * Accessible rows go through the same gesture object, so an action from assistive technology ends
 * in the same signals as a click or key. The fades stand apart: they mix a stored colour into a
 * target over time and repaint their surface.
 */
#include "ui/tile_delegate.h"

#include "ui/kit_focus.h"
#include "ui/kit_icons.h"
#include "ui/kit_theme.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QEasingCurve>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QVariantAnimation>

#include <memory>

namespace {

// Finds the gesture object as a direct child of the view, which its constructor makes it. A view
// without one gives null, and its accessible rows then offer no actions.
KitTileGestures* gesturesOf(const QAbstractItemView* view)
{
    return view ? view->findChild<KitTileGestures*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

// One row of a tile list for assistive technology. It names no object of its
// own: the list makes it, keeps it while the rows stand as they are, and
// deletes it when they change.
class KitTileRowAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    KitTileRowAccessible(QAbstractItemView* view, const QModelIndex& index) : _view(view), _index(index) {}

    // Both the view and the row can vanish while assistive technology still holds this object; the
    // guarded pointer and the persistent index turn that into an invalid row instead of a dangling
    // one.
    bool isValid() const override { return _view && _index.isValid(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return _view ? _view->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(_view.data()); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    void setText(QAccessible::Text, const QString&) override {}

    // The name prefers the accessible text and falls back to the display text when that is empty,
    // so a model need only supply the former where the two differ.
    QString text(QAccessible::Text type) const override
    {
        if (!isValid())
            return {};
        switch (type) {
        case QAccessible::Name: {
            const QString name = _index.data(Qt::AccessibleTextRole).toString();
            return name.isEmpty() ? _index.data(Qt::DisplayRole).toString() : name;
        }
        case QAccessible::Description:
            return _index.data(Qt::AccessibleDescriptionRole).toString();
        default:
            return {};
        }
    }
    QRect rect() const override
    {
        if (!isValid())
            return {};
        const QRect row = _view->visualRect(_index);
        return QRect(_view->viewport()->mapToGlobal(row.topLeft()), row.size());
    }
    QAccessible::State state() const override
    {
        QAccessible::State state;
        if (!isValid()) {
            state.invalid = true;
            return state;
        }
        state.focusable = true;
        state.focused = _view->hasFocus() && _view->currentIndex() == _index;
        state.active = state.focused;
        // A row counts as offscreen when no pixel of it meets the viewport; a row cut off at the
        // edge is still on screen.
        state.offscreen = !_view->viewport()->rect().intersects(_view->visualRect(_index));
        state.hasPopup = gestures() && gestures()->holds(_index);
        return state;
    }
    void* interface_cast(QAccessible::InterfaceType type) override
    {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }

    // The order is press, then the menu if the row holds one, then the parts. A part's label
    // doubles as its action name, which doAction() compares again later.
    QStringList actionNames() const override
    {
        const KitTileGestures* kit = gestures();
        if (!isValid() || !kit)
            return {};
        QStringList names{pressAction()};
        if (kit->holds(_index))
            names.append(showMenuAction());
        for (const KitTilePart& part : kit->partsOf(_index))
            names.append(part.label);
        return names;
    }
    // Qt can translate its own standard action names only. Part labels are returned as they are,
    // since they are already the text to show.
    QString localizedActionName(const QString& name) const override
    {
        return name == pressAction() || name == showMenuAction() ? QAccessibleActionInterface::localizedActionName(name)
                                                                 : name;
    }
    QString localizedActionDescription(const QString& name) const override
    {
        return name == pressAction() || name == showMenuAction()
                   ? QAccessibleActionInterface::localizedActionDescription(name)
                   : name;
    }
    // The parts are asked for anew, so a label that has gone since actionNames() does nothing. The
    // first matching label wins, so labels within one row need to differ for each part to be
    // reachable.
    void doAction(const QString& name) override
    {
        KitTileGestures* kit = gestures();
        if (!isValid() || !kit)
            return;
        if (name == pressAction()) {
            kit->press(_index);
        } else if (name == showMenuAction()) {
            kit->requestContext(_index);
        } else {
            for (const KitTilePart& part : kit->partsOf(_index)) {
                if (part.label == name) {
                    kit->pressPart(_index, part.part);
                    return;
                }
            }
        }
    }
    // These must agree with the keys KitTileGestures::keyEvent() handles. Return and Menu are
    // named although Enter, Space and Shift+F10 work as well; a part without a key reports no
    // binding.
    QStringList keyBindingsForAction(const QString& name) const override
    {
        if (name == pressAction())
            return {QKeySequence(Qt::Key_Return).toString(QKeySequence::NativeText)};
        if (name == showMenuAction())
            return {QKeySequence(Qt::Key_Menu).toString(QKeySequence::NativeText)};
        if (const KitTileGestures* kit = gestures()) {
            for (const KitTilePart& part : kit->partsOf(_index))
                if (part.label == name && !part.key.isEmpty())
                    return {part.key.toString(QKeySequence::NativeText)};
        }
        return {};
    }

private:
    KitTileGestures* gestures() const { return gesturesOf(_view); }
    QPointer<QAbstractItemView> _view;
    QPersistentModelIndex _index;
};

// The list itself: its rows are its children, made as they are asked for and
// dropped whenever rows come, go or move.
class KitTileListAccessible : public QAccessibleWidget {
public:
    explicit KitTileListAccessible(QAbstractItemView* view)
        : QAccessibleWidget(view, QAccessible::List), _watch(std::make_unique<QObject>())
    {
    }
    // The rows are registered with Qt under ids and are not children in the QObject sense, so
    // nothing else here would delete them along with the list.
    ~KitTileListAccessible() override { drop(); }

    int childCount() const override
    {
        const QAbstractItemModel* model = view()->model();
        return model ? model->rowCount(view()->rootIndex()) : 0;
    }
    // Rows are created on first request and then reused, so a client gets the same object for the
    // same row until the model changes. An index out of range or a view without a model gives
    // null.
    QAccessibleInterface* child(int index) const override
    {
        // Must come before the lookup: after a change of model the cached rows still point into
        // the old one.
        watch();
        const QAbstractItemModel* model = view()->model();
        if (!model || index < 0 || index >= childCount())
            return nullptr;
        if (const auto found = _rows.constFind(index); found != _rows.cend()) {
            // An id whose interface no longer exists falls through, and a fresh row replaces it in
            // the cache.
            if (QAccessibleInterface* row = QAccessible::accessibleInterface(*found))
                return row;
        }
        auto* row = new KitTileRowAccessible(view(), model->index(index, 0, view()->rootIndex()));
        // Registering hands the row to Qt's accessibility cache; only the id is kept here, and
        // drop() deletes through it.
        _rows.insert(index, QAccessible::registerAccessibleInterface(row));
        return row;
    }
    // Searches only the rows already handed out. An interface that is not among them gives -1,
    // even if it stands for a row of this list.
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        for (auto it = _rows.cbegin(); it != _rows.cend(); ++it)
            if (QAccessible::accessibleInterface(it.value()) == child)
                return it.key();
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override
    {
        const QModelIndex index = view()->indexAt(view()->viewport()->mapFromGlobal(QPoint(x, y)));
        return index.isValid() ? child(index.row()) : nullptr;
    }
    QAccessibleInterface* focusChild() const override
    {
        const QModelIndex current = view()->currentIndex();
        return view()->hasFocus() && current.isValid() ? child(current.row()) : nullptr;
    }

private:
    QAbstractItemView* view() const { return static_cast<QAbstractItemView*>(widget()); }
    // Rows made for one arrangement of the model are dropped when it changes.
    void watch() const
    {
        QAbstractItemModel* model = view()->model();
        if (model == _model)
            return;
        drop();
        // This interface is no QObject, so the connections need another one as their context.
        // Replacing it cuts the connections to the previous model, and its destruction with the
        // list keeps a late signal from reaching a dead object.
        _watch = std::make_unique<QObject>();
        _model = model;
        if (!model)
            return;
        const auto changed = [this] { drop(); };
        QObject::connect(model, &QAbstractItemModel::rowsInserted, _watch.get(), changed);
        QObject::connect(model, &QAbstractItemModel::rowsRemoved, _watch.get(), changed);
        QObject::connect(model, &QAbstractItemModel::rowsMoved, _watch.get(), changed);
        QObject::connect(model, &QAbstractItemModel::modelReset, _watch.get(), changed);
        QObject::connect(model, &QAbstractItemModel::layoutChanged, _watch.get(), changed);
    }
    void drop() const
    {
        // The cache is emptied before the first deletion, so a lookup made during the loop cannot
        // find an id that is about to go.
        const QHash<int, QAccessible::Id> rows = std::exchange(_rows, {});
        for (const QAccessible::Id id : rows)
            QAccessible::deleteAccessibleInterface(id);
    }

    mutable QPointer<QAbstractItemModel> _model;
    mutable std::unique_ptr<QObject> _watch;
    mutable QHash<int, QAccessible::Id> _rows;
};

// Qt offers a class name together with the object; null means this factory has no interface for
// it, and Qt goes on looking elsewhere.
QAccessibleInterface* accessibleTileList(const QString& className, QObject* object)
{
    if (className == QLatin1String("KitTileListView") && object && object->isWidgetType())
        return new KitTileListAccessible(static_cast<QAbstractItemView*>(object));
    return nullptr;
}

}  // namespace

KitTileListView::KitTileListView(QWidget* parent) : QListView(parent)
{
    // A function-local static runs its initialiser once, so the factory is installed with the
    // first list and not again for later ones.
    static const bool installed = [] {
        QAccessible::installFactory(&accessibleTileList);
        return true;
    }();
    Q_UNUSED(installed);
}

// A null timer source means the system timers. Two filters are needed because keys and focus
// changes arrive at the view itself, while mouse events arrive at its viewport.
KitTileGestures::KitTileGestures(QAbstractItemView* view, ITimerSource* timers)
    : QObject(view), _view(view), _timers(timers ? timers : &systemTimers())
{
    view->viewport()->installEventFilter(this);
    view->installEventFilter(this);
    // The current row carries the ring, not the list round it.
    KitKeyboardFocus::marksFocusItself(view);
    // Moves without a button tell which tile is under the pointer.
    view->viewport()->setMouseTracking(true);
}

void KitTileGestures::cancelLongPress() { _longPressTimer.reset(); }

// Zero stands for the tile as a whole, a positive number for a part of it, and a negative one for
// a spot that takes no click. Without a _partAt callback the answer is zero everywhere.
int KitTileGestures::partAt(const QModelIndex& index, QPoint position) const
{
    return index.isValid() && _partAt ? _partAt(index, position) : 0;
}

void KitTileGestures::hover(const QPoint& position)
{
    const QModelIndex index = _view->indexAt(position);
    const int part = partAt(index, position);
    // Mouse moves come in great numbers; a repaint is due only when the tile or the part under the
    // pointer changes.
    if (index == _hovered && part == _hoveredPart)
        return;
    // Copied before _hovered is overwritten, because the tile left behind must be repainted as
    // well to lose its hover look.
    const QPersistentModelIndex before = _hovered;
    _hovered = index;
    _hoveredPart = part;
    _view->viewport()->setCursor(index.isValid() && part >= 0 ? Qt::PointingHandCursor : Qt::ArrowCursor);
    if (before.isValid())
        _view->update(before);
    if (index.isValid())
        _view->update(index);
}

QList<KitTilePart> KitTileGestures::partsOf(const QModelIndex& index) const
{
    return index.isValid() && _partsOf ? _partsOf(index) : QList<KitTilePart>{};
}

// Does for accessibility what a mouse click does: the row becomes current first, then clicked is
// emitted. NoUpdate moves the current index and leaves the selection alone.
void KitTileGestures::press(const QModelIndex& index)
{
    if (!index.isValid())
        return;
    if (_view->selectionModel())
        _view->selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    Q_EMIT clicked(index);
}

// With no pointer position to go by, the request is placed at the middle of the row, in global
// coordinates. Used for keys and accessibility; a right click passes its own position.
void KitTileGestures::requestContext(const QModelIndex& index)
{
    if (holds(index))
        Q_EMIT contextRequested(index, _view->viewport()->mapToGlobal(_view->visualRect(index).center()));
}

void KitTileGestures::pressPart(const QModelIndex& index, int part)
{
    if (index.isValid())
        Q_EMIT partClicked(index, part);
}

// Switches between keyboard and mouse use. Repainting the current row is enough, since the
// delegate draws its ring on the focused row only.
void KitTileGestures::setKeyboard(bool keyboard)
{
    if (keyboard == _keyboard)
        return;
    _keyboard = keyboard;
    const QModelIndex current = _view->currentIndex();
    if (current.isValid())
        _view->update(current);
}

bool KitTileGestures::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _view->viewport())
        return viewportEvent(event);
    if (watched != _view)
        return false;
    switch (event->type()) {
    case QEvent::KeyPress:
        return keyEvent(static_cast<QKeyEvent*>(event));
    // Focus that comes by neither keys nor mouse, such as when the window is activated again,
    // leaves the mode as it was. The event still goes on to the view.
    case QEvent::FocusIn: {
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        if (KitKeyboardFocus::byKeys(reason))
            setKeyboard(true);
        else if (reason == Qt::MouseFocusReason)
            setKeyboard(false);
        return false;
    }
    // The ring depends on the focus, so the current row has to be drawn again without it.
    case QEvent::FocusOut:
        if (_view->currentIndex().isValid())
            _view->update(_view->currentIndex());
        return false;
    default:
        return false;
    }
}

// Returning true keeps the key from the view. With no current row every key goes on to it, so the
// arrow keys can still choose one.
bool KitTileGestures::keyEvent(QKeyEvent* event)
{
    setKeyboard(true);
    const QModelIndex current = _view->currentIndex();
    if (!current.isValid())
        return false;
    const QKeySequence pressed(event->keyCombination());
    // Parts come before the fixed keys, so a part whose key is Space takes it from the click. One
    // event holds a single key combination, so a part's key made of several in a row does not
    // match.
    for (const KitTilePart& part : partsOf(current)) {
        if (!part.key.isEmpty() && pressed.matches(part.key) == QKeySequence::ExactMatch) {
            pressPart(current, part.part);
            return true;
        }
    }
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        Q_EMIT clicked(current);
        return true;
    case Qt::Key_Menu:
        break;
    case Qt::Key_F10:
        if (event->modifiers() != Qt::ShiftModifier)
            return false;
        break;
    default:
        return false;
    }
    // Reached by the Menu key and by Shift+F10. The key is consumed even when the row holds no
    // context and nothing is emitted.
    requestContext(current);
    return true;
}

// Follows one press from button down to button up. A left press records the tile, part and
// position; moves may turn it into a swipe; the release then decides between swipe, click, part
// click and nothing. A pending long press is called off by movement or release.
bool KitTileGestures::viewportEvent(QEvent* event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        setKeyboard(false);
        const QModelIndex index = _view->indexAt(mouse->position().toPoint());
        const bool holding = holds(index);
        if (mouse->button() == Qt::RightButton) {
            // The context request goes out on the press, not the release. The event is consumed
            // either way, so a right click does not reach the view.
            if (holding)
                Q_EMIT contextRequested(index, mouse->globalPosition().toPoint());
            return true;
        }
        if (mouse->button() != Qt::LeftButton)
            return false;
        // A new press may catch a tile still sliding back. An animation stopped short of its end
        // emits no finished signal, so the swipe state that signal would clear is reset by hand
        // below.
        if (_slide)
            _slide->stop();
        _swiping = QPersistentModelIndex();
        _offset = 0;
        _pressed = index;
        _pressedPart = partAt(index, mouse->position().toPoint());
        _pressPosition = mouse->position().toPoint();
        _longPressed = false;
        _moved = false;
        // A long press counts on the tile itself only, not on one of its parts.
        if (holding && _pressedPart == 0) {
            // The callback checks that this object still exists and that the pressed row has not
            // been removed in the meantime.
            QPointer<KitTileGestures> self(this);
            _longPressTimer = _timers->start(std::chrono::milliseconds(longPressMs), [self] {
                if (!self || !self->_pressed.isValid())
                    return;
                self->_longPressed = true;
                Q_EMIT self->longPressed(self->_pressed);
            });
        }
        return true;
    }
    case QEvent::MouseMove: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // Without a held left button, or once the pressed row has left the model, a move is plain
        // hovering.
        if (!(mouse->buttons() & Qt::LeftButton) || !_pressed.isValid()) {
            hover(mouse->position().toPoint());
            return false;
        }
        const QPoint moved = mouse->position().toPoint() - _pressPosition;
        // The distance is the sum of both axes: 5 and 3 px still count as a still hand, 5 and 4 do
        // not. _moved stays set, so coming back to the start does not restore the click.
        if (moved.manhattanLength() > 8) {
            _moved = true;
            cancelLongPress();
        }
        // A swipe must start out clearly sideways: 20 px across and 5 down qualifies (20 > 10), 20
        // across and 12 down does not (20 < 24). Once begun, it follows the pointer without these
        // tests, even back to zero or across other rows.
        if ((_swiping.isValid() && _swiping == _pressed)
            || (_pressedPart == 0 && std::abs(moved.x()) > 8 && std::abs(moved.x()) > 2 * std::abs(moved.y())
                && _swipeAllowed && _swipeAllowed(_pressed))) {
            _swiping = _pressed;
            _offset = moved.x();
            _view->viewport()->update();
            return true;
        }
        return false;
    }
    case QEvent::MouseButtonRelease: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton)
            return false;
        cancelLongPress();
        // Copied and cleared at once, so the press is over whichever way this branch ends.
        const QPersistentModelIndex pressed = _pressed;
        _pressed = QPersistentModelIndex();
        if (_swiping.isValid()) {
            const double width = _view->visualRect(_swiping).width();
            const QModelIndex index = _swiping;
            // Kept aside because the slide that starts next writes to _offset.
            const double offset = _offset;
            slideBack();
            // The offset is measured against the row's width, in either direction. A row with an
            // empty rectangle is left out, as every offset would reach a threshold of zero.
            if (width > 0 && std::abs(offset) >= swipeThreshold * width)
                Q_EMIT swiped(index, offset > 0 ? KitSwipeDirection::startToEnd : KitSwipeDirection::endToStart);
            return true;
        }
        const QPoint at = mouse->position().toPoint();
        // Moves another filter took (a pull to refresh) still make this no click.
        _moved = _moved || (at - _pressPosition).manhattanLength() > 8;
        // A click needs press and release on the same tile, with no long press and no movement
        // between them.
        if (!_longPressed && !_moved && pressed.isValid() && _view->indexAt(at) == pressed) {
            const int part = partAt(pressed, at);
            // Pressing one part and releasing on another, or on a spot that takes no click, does
            // nothing.
            if (part != _pressedPart || part < 0)
                return true;
            // The keyboard goes on from the tile last clicked, which stays
            // where it is: scrolled into view, a row the list cuts off would
            // move from under the pointer.
            if (_view->selectionModel()) {
                const bool autoScroll = _view->hasAutoScroll();
                _view->setAutoScroll(false);
                _view->selectionModel()->setCurrentIndex(pressed, QItemSelectionModel::NoUpdate);
                // Puts back whatever the view had before, which need not have been on.
                _view->setAutoScroll(autoScroll);
            }
            if (part > 0)
                Q_EMIT partClicked(pressed, part);
            else
                Q_EMIT clicked(pressed);
        }
        return true;
    }
    // The second press of a double click arrives as this event and records no pressed tile, so its
    // release makes no second click.
    case QEvent::MouseButtonDblClick:
        return true;
    case QEvent::Leave:
        if (_hovered.isValid()) {
            const QPersistentModelIndex before = _hovered;
            _hovered = QPersistentModelIndex();
            _hoveredPart = 0;
            _view->update(before);
        }
        return false;
    default:
        return false;
    }
}

// Lets the tile glide from its present offset to zero in 200 ms. _swiping stays set until the end,
// because the delegate needs it to draw the tile on its way; the animation is made on first use
// and kept.
void KitTileGestures::slideBack()
{
    if (!_slide) {
        _slide = new QVariantAnimation(this);
        connect(_slide, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            _offset = value.toDouble();
            _view->viewport()->update();
        });
        connect(_slide, &QVariantAnimation::finished, this, [this] {
            _swiping = QPersistentModelIndex();
            _offset = 0;
            _view->viewport()->update();
        });
    }
    _slide->stop();
    _slide->setStartValue(_offset);
    _slide->setEndValue(0.0);
    _slide->setDuration(200);
    _slide->start();
}

KitTileDelegate::KitTileDelegate(KitTileGestures* gestures, QObject* parent)
    : QStyledItemDelegate(parent), _gestures(gestures)
{
}

// The height depends on the theme's text sizes and not on the row, so rows are equally high. Text
// sizes of 16 and 14 give 24 + 21 + 28 = 73 px.
QSize KitTileDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    Q_UNUSED(index);
    const KitTheme& theme = KitTheme::instance();
    const int height = int(theme.scaledSize(MailTextRole::titleMedium) * 1.5 + theme.scaledSize(MailTextRole::bodyMedium) * 1.5 + 28);
    return {option.rect.width(), height};
}

QRectF KitTileDelegate::tileRect(const QRect& row, const QModelIndex& index) const
{
    Q_UNUSED(index);
    // Two pixels off the top and bottom leave a gap of four between neighbouring tiles.
    return QRectF(row).adjusted(0, 2, 0, -2);
}

double KitTileDelegate::tileRadius(const QModelIndex& index) const
{
    Q_UNUSED(index);
    return 14;
}

// A swiped tile is painted in two layers: a coloured backdrop with an icon at the resting place,
// then the tile itself, shifted by the offset so that it uncovers the backdrop. Positive offsets
// show green with the icon at the left, negative ones red with it at the right.
void KitTileDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    QRectF tile = tileRect(option.rect, index);
    const bool swiping = _gestures && _gestures->swipingIndex() == index && _gestures->swipeOffset() != 0;
    if (swiping) {
        const double offset = _gestures->swipeOffset();
        const bool toEnd = offset > 0;
        const QColor background = toEnd ? QColor(0x2E, 0x7D, 0x32) : QColor(0xC6, 0x28, 0x28);
        const double radius = tileRadius(index);
        painter->setPen(Qt::NoPen);
        painter->setBrush(background);
        painter->drawRoundedRect(tile, radius, radius);
        const QPixmap icon = KitIcons::pixmap(toEnd ? KitIcon::markRead : KitIcon::deleteOutline, Qt::white, 24);
        const double y = tile.center().y() - 12;
        // The icon is 24 px wide and keeps 20 px from the edge, hence 44 from the right; 12 above
        // the centre is half its height.
        painter->drawPixmap(QPointF(toEnd ? tile.left() + 20 : tile.right() - 44, y), icon);
        tile.translate(offset, 0);
    }
    paintTile(painter, tile, option, index);
    painter->restore();
}

// Draws the default tile: a card with a title from the display role and a second line from the
// role after Qt::UserRole, each cut with an ellipsis at the text width.
void KitTileDelegate::paintTile(QPainter* painter, const QRectF& rect, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const
{
    const KitTheme& theme = KitTheme::instance();
    const MailAppTheme& app = theme.theme();
    const bool selected = option.state & QStyle::State_Selected;
    painter->setPen(app.card.borderColor ? QPen(KitTheme::qcolor(*app.card.borderColor), 1) : Qt::NoPen);
    painter->setBrush(KitTheme::qcolor(selected ? mailBlend(app.card.color, app.seed, 0.14) : app.card.color));
    // More than half the height would be no valid corner, so a low tile ends in half circles
    // instead.
    const double radius = std::min(app.card.radius, rect.height() / 2);
    // Half a pixel inwards puts the one-pixel border on whole pixels, where it stays sharp.
    painter->drawRoundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    const QRectF text = rect.adjusted(16, 10, -16, -10);
    painter->setPen(theme.color(MailTextRole::titleMedium));
    painter->setFont(theme.font(MailTextRole::titleMedium));
    const QString title = index.data(Qt::DisplayRole).toString();
    const QFontMetricsF titleMetrics(painter->font());
    painter->drawText(QRectF(text.left(), text.top(), text.width(), titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      titleMetrics.elidedText(title, Qt::ElideRight, text.width()));
    painter->setPen(theme.toneColor(KitTone::muted));
    painter->setFont(theme.font(MailTextRole::bodyMedium));
    const QFontMetricsF bodyMetrics(painter->font());
    painter->drawText(QRectF(text.left(), text.top() + titleMetrics.height() + 2, text.width(), bodyMetrics.height()),
                      Qt::AlignLeft | Qt::AlignVCenter,
                      bodyMetrics.elidedText(index.data(Qt::UserRole + 1).toString(), Qt::ElideRight, text.width()));
    // The ring needs both the focus and keyboard use. It sits 3 px inside the card, and a radius
    // smaller by the same 3 keeps its corners parallel to the card's.
    if ((option.state & QStyle::State_HasFocus) && _gestures && _gestures->marksCurrent())
        paintKitFocusRing(*painter, rect.adjusted(3, 3, -3, -3), radius - 3);
}

KitTileFades::KitTileFades(QWidget* surface, int durationMs)
    : QObject(surface), _surface(surface), _durationMs(durationMs), _timer(new QTimer(this))
{
    // Runs for the life of the object; each fade stores its start as a reading of this clock, so
    // one clock and one timer serve them all.
    _clock.start();
    _timer->setInterval(16);
    connect(_timer, &QTimer::timeout, this, &KitTileFades::tick);
}

// A second start for the same key replaces the first and begins again from the given colour. A
// duration of zero or less records nothing, which also keeps shown() from dividing by zero.
void KitTileFades::start(const QString& key, const QColor& from)
{
    if (_durationMs <= 0)
        return;
    _fades.insert(key, Fade{from, _clock.elapsed()});
    if (!_timer->isActive())
        _timer->start();
}

// The caller names the target on each call, so it may change during a fade. With a duration of 200
// ms, after 100 ms t is 0.5 and the curve gives 1 - 0.5³ = 0.875: the colour is already seven
// eighths of the way there.
QColor KitTileFades::shown(const QString& key, const QColor& target) const
{
    const auto it = _fades.constFind(key);
    if (it == _fades.cend())
        return target;
    const double t = double(_clock.elapsed() - it->startMs) / _durationMs;
    // A fade that is over but not yet removed by tick() gives the exact target.
    if (t >= 1)
        return target;
    static const QEasingCurve curve(QEasingCurve::OutCubic);
    const double k = curve.valueForProgress(std::max(0.0, t));
    const QColor& a = it->from;
    return QColor::fromRgbF(a.redF() + (target.redF() - a.redF()) * k, a.greenF() + (target.greenF() - a.greenF()) * k,
                            a.blueF() + (target.blueF() - a.blueF()) * k,
                            a.alphaF() + (target.alphaF() - a.alphaF()) * k);
}

void KitTileFades::tick()
{
    const qint64 now = _clock.elapsed();
    for (auto it = _fades.begin(); it != _fades.end();) {
        if (now - it->startMs >= _durationMs)
            it = _fades.erase(it);
        else
            ++it;
    }
    // The timer rests while nothing fades; start() wakes it again.
    if (_fades.isEmpty())
        _timer->stop();
    // Comes after the removal and also on the last tick, so a finished fade is painted once more
    // in its final colour.
    _surface->update();
}

// Drops the fades without a repaint; the target colours show when the surface is next painted.
void KitTileFades::clear()
{
    _fades.clear();
    _timer->stop();
}
