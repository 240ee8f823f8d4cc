#include "ui/kit_focus.h"

#include "ui/kit_theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFocusEvent>
#include <QFocusFrame>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QWidget>

#include <algorithm>

namespace {

constexpr const char* kMarksItself = "kitMarksFocusItself";

// Text fields mark their focus with the style sheet's focus border.
bool marksItself(const QWidget* widget)
{
    return widget->property(kMarksItself).toBool() || widget->property("kitInput").toBool();
}

int depthOf(const QWidget* widget)
{
    int depth = 0;
    for (const QWidget* up = widget->parentWidget(); up; up = up->parentWidget())
        ++depth;
    return depth;
}

// A control whose keyboard part is inside it (a spin box's field) moves
// with its part; the part is not placed on its own.
bool insideCompound(const QWidget* widget, const QWidget* part)
{
    for (const QWidget* up = widget->parentWidget(); up && up != part->parentWidget(); up = up->parentWidget()) {
        if (up->focusProxy() && up->isAncestorOf(up->focusProxy()))
            return true;
    }
    return false;
}

// Chains the Tab stops of `parts` one part after the other; a stop belongs
// to the closest part round it.
void chainParts(const QList<QWidget*>& parts)
{
    QWidget* window = nullptr;
    for (QWidget* part : parts)
        if (part && !window)
            window = part->window();
    if (!window)
        return;
    QList<QList<QWidget*>> stops(parts.size());
    for (QWidget* at = window->nextInFocusChain(); at && at != window; at = at->nextInFocusChain()) {
        if (!(at->focusPolicy() & Qt::TabFocus))
            continue;
        // A part that floats over another (a button over the list) is the
        // closer one.
        qsizetype closest = -1;
        for (qsizetype i = 0; i < parts.size(); ++i) {
            QWidget* part = parts[i];
            if (part && (part == at || part->isAncestorOf(at))
                && (closest < 0 || parts[closest]->isAncestorOf(part)))
                closest = i;
        }
        if (closest >= 0 && !insideCompound(at, parts[closest]))
            stops[closest].append(at);
    }
    QWidget* previous = nullptr;
    for (const QList<QWidget*>& part : stops) {
        for (QWidget* stop : part) {
            if (previous)
                QWidget::setTabOrder(previous, stop);
            previous = stop;
        }
    }
}

}  // namespace

// The ring over a control that draws none. A focus frame, so that assistive
// technology does not list it among the control's parts; it follows the
// control as its child, above the control's own children.
class KitFocusFrame : public QFocusFrame {
public:
    explicit KitFocusFrame(QWidget* control) : QFocusFrame(control) { setAttribute(Qt::WA_NoSystemBackground); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const QWidget* control = parentWidget();
        if (!control)
            return;
        // Round a card along its own corners.
        const double radius = control->property("kitCard").isValid() ? KitTheme::instance().theme().card.radius - 1
                                                                       : std::min(12.0, KitTheme::instance().radius());
        QPainter painter(this);
        paintKitFocusRing(painter, QRectF(rect()).adjusted(1, 1, -1, -1), radius);
    }
};

KitKeyboardFocus::KitKeyboardFocus()
{
    connect(qApp, &QApplication::focusChanged, this, [this] { placeFrame(); });
}

KitKeyboardFocus* KitKeyboardFocus::instance()
{
    static QPointer<KitKeyboardFocus> tracker;
    if (!tracker && qApp) {
        tracker = new KitKeyboardFocus;
        tracker->setParent(qApp);
        qApp->installEventFilter(tracker);
    }
    return tracker;
}

void KitKeyboardFocus::watch() { instance(); }

bool KitKeyboardFocus::shows(const QWidget* widget)
{
    const KitKeyboardFocus* tracker = instance();
    return widget && tracker && tracker->_keyboard && widget->hasFocus();
}

bool KitKeyboardFocus::byKeys(Qt::FocusReason reason)
{
    return reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
}

void KitKeyboardFocus::marksFocusItself(QWidget* widget)
{
    watch();
    widget->setProperty(kMarksItself, true);
}

void KitKeyboardFocus::nameTextControl(QAbstractScrollArea* control, const QString& name)
{
    control->setAccessibleName(name);
    control->viewport()->setAccessibleName(name);
}

void KitKeyboardFocus::keepTabOrder(QWidget* owner, std::function<QList<QWidget*>()> parts)
{
    if (KitKeyboardFocus* tracker = instance())
        tracker->_tabOrders.push_back({owner, std::move(parts)});
}

void KitKeyboardFocus::settleTabOrder(const QWidget* window)
{
    std::erase_if(_tabOrders, [](const TabOrder& order) { return !order.owner; });
    std::vector<const TabOrder*> here;
    // A hidden owner's stops are no Tab targets; it is settled on a Tab after it shows.
    for (const TabOrder& order : _tabOrders)
        if (order.owner->window() == window && order.owner->isVisible())
            here.push_back(&order);
    std::stable_sort(here.begin(), here.end(),
                     [](const TabOrder* a, const TabOrder* b) { return depthOf(a->owner) > depthOf(b->owner); });
    for (const TabOrder* order : here)
        chainParts(order->parts());
}

void KitKeyboardFocus::setKeyboard(bool keyboard)
{
    if (keyboard == _keyboard)
        return;
    _keyboard = keyboard;
    if (QWidget* focused = QApplication::focusWidget())
        focused->update();
    placeFrame();
}

void KitKeyboardFocus::placeFrame()
{
    QWidget* control = QApplication::focusWidget();
    // Only a stop Tab reaches: not a page given the focus as it opens.
    const bool wanted = _keyboard && control && (control->focusPolicy() & Qt::TabFocus) && !control->isWindow()
                        && !marksItself(control) && control->window()->windowType() != Qt::Popup;
    if (!wanted) {
        if (_frame)
            _frame->hide();
        return;
    }
    if (!_frame)
        _frame = new KitFocusFrame(control);
    else if (_frame->parentWidget() != control)
        _frame->setParent(control);
    _frame->setGeometry(control->rect());
    _frame->raise();
    _frame->show();
    _frame->update();
}

void KitKeyboardFocus::keepClearOf(QScrollArea* pane, QWidget* floating)
{
    KitKeyboardFocus* tracker = instance();
    if (!tracker)
        return;
    // Asked again each time the bar shows: one entry a pair.
    const bool known = std::any_of(tracker->_covers.begin(), tracker->_covers.end(), [&](const Cover& cover) {
        return cover.pane == pane && cover.floating == floating;
    });
    if (!known)
        tracker->_covers.push_back({pane, floating});
}

void KitKeyboardFocus::reveal(QWidget* control)
{
    if (KitKeyboardFocus* tracker = instance(); tracker && control)
        tracker->bringIntoView(control);
}

QList<QWidget*> KitKeyboardFocus::actedOnLately()
{
    QList<QWidget*> controls;
    if (const KitKeyboardFocus* tracker = instance()) {
        for (const QPointer<QWidget>& control : tracker->_actedOn)
            if (control)
                controls.append(control);
    }
    return controls;
}

// A key goes to the focused control; a click to the control under the
// pointer, or the control round the part it hit.
void KitKeyboardFocus::noteActedOn(QObject* watched, QEvent* event)
{
    if (!watched->isWidgetType())
        return;
    auto* widget = static_cast<QWidget*>(watched);
    QWidget* control = nullptr;
    if (event->type() == QEvent::KeyPress) {
        if (widget == QApplication::focusWidget())
            control = widget;
    } else {
        for (QWidget* at = widget; at && !at->isWindow() && !control; at = at->parentWidget()) {
            if (at->focusPolicy() != Qt::NoFocus)
                control = at;
        }
    }
    if (!control || (!_actedOn.isEmpty() && _actedOn.first() == control))
        return;
    constexpr qsizetype kept = 8;
    _actedOn.removeIf([control](const QPointer<QWidget>& earlier) { return !earlier || earlier == control; });
    _actedOn.prepend(control);
    if (_actedOn.size() > kept)
        _actedOn.resize(kept);
}

// Every pane round the control scrolls it into view, also when the focus
// came from outside the pane (from a bar above it): a control the keys
// reached is seen, and not under a bar that floats over the pane.
void KitKeyboardFocus::bringIntoView(QWidget* control)
{
    std::erase_if(_covers, [](const Cover& cover) { return !cover.pane || !cover.floating; });
    for (QWidget* at = control->parentWidget(); at && !at->isWindow(); at = at->parentWidget()) {
        auto* pane = qobject_cast<QScrollArea*>(at);
        if (!pane)
            continue;
        pane->ensureWidgetVisible(control);
        for (const Cover& cover : _covers) {
            if (cover.pane != pane || !cover.floating->isVisible())
                continue;
            QWidget* window = control->window();
            const QRect shown(control->mapTo(window, QPoint(0, 0)), control->size());
            const QRect bar(cover.floating->mapTo(window, QPoint(0, 0)), cover.floating->size());
            const QRect view(pane->viewport()->mapTo(window, QPoint(0, 0)), pane->viewport()->size());
            constexpr int gap = 12;
            // Up until its end clears the bar's band (beside the bar too: it
            // reads as above it), never so far that its start leaves the view.
            const int up = std::min(shown.bottom() + gap - bar.top(), shown.top() - view.top() - gap);
            if (shown.top() < bar.bottom() && up > 0)
                pane->verticalScrollBar()->setValue(pane->verticalScrollBar()->value() + up);
        }
    }
}

// Enter and keypad Enter on a focused button stand for Space: pressed while
// held, clicked on release.
bool KitKeyboardFocus::pressesAsSpace(QObject* watched, QEvent* event) const
{
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
        return false;
    if (key->modifiers() & ~Qt::KeypadModifier)
        return false;
    auto* button = qobject_cast<QAbstractButton*>(watched);
    return button && button == QApplication::focusWidget() && button->isEnabled();
}

bool KitKeyboardFocus::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
        if (event->type() == QEvent::KeyPress)
            noteActedOn(watched, event);
        if (pressesAsSpace(watched, event)) {
            const auto* key = static_cast<QKeyEvent*>(event);
            if (event->type() == QEvent::KeyPress)
                setKeyboard(true);
            QKeyEvent space(event->type(), Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "), key->isAutoRepeat());
            QApplication::sendEvent(watched, &space);
            return true;
        }
        if (event->type() == QEvent::KeyRelease)
            break;
        switch (static_cast<QKeyEvent*>(event)->key()) {
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
            if (auto* focus = QApplication::focusWidget(); focus && watched == focus)
                settleTabOrder(focus->window());
            setKeyboard(true);
            break;
        // A modifier alone is half of a click with a modifier (Ctrl+click).
        case Qt::Key_Shift:
        case Qt::Key_Control:
        case Qt::Key_Alt:
        case Qt::Key_AltGr:
        case Qt::Key_Meta:
            break;
        default:
            setKeyboard(true);
        }
        break;
    case QEvent::FocusIn:
        // Qt hands a widget's focus to its style too: only a widget is brought into view.
        if (byKeys(static_cast<QFocusEvent*>(event)->reason())) {
            setKeyboard(true);
            if (watched->isWidgetType())
                bringIntoView(static_cast<QWidget*>(watched));
        }
        break;
    case QEvent::Polish:
        // A pane that scrolls controls is no control itself: Tab goes to what
        // it holds (and brings each into view), the keys it scrolls by reach it
        // from them.
        if (auto* pane = qobject_cast<QScrollArea*>(watched); pane && pane->focusPolicy() == Qt::StrongFocus)
            pane->setFocusPolicy(Qt::NoFocus);
        break;
    case QEvent::Resize:
        if (_frame && watched == _frame->parentWidget() && _frame->isVisible())
            _frame->setGeometry(static_cast<QWidget*>(watched)->rect());
        break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::TouchBegin:
    case QEvent::TabletPress:
        noteActedOn(watched, event);
        setKeyboard(false);
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}
