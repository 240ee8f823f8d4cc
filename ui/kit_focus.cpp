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
#include <QWidget>

#include <algorithm>

namespace {

constexpr const char* kMarksItself = "kitMarksFocusItself";

// Text fields mark their focus with the style sheet's focus border.
bool marksItself(const QWidget* widget)
{
    return widget->property(kMarksItself).toBool() || widget->property("kitInput").toBool();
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

// Every pane round the control scrolls it into view, also when the focus
// came from outside the pane (from a bar above it): a control the keys
// reached is seen.
void KitKeyboardFocus::bringIntoView(QWidget* control)
{
    for (QWidget* at = control->parentWidget(); at && !at->isWindow(); at = at->parentWidget()) {
        if (auto* pane = qobject_cast<QScrollArea*>(at))
            pane->ensureWidgetVisible(control);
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
        if (byKeys(static_cast<QFocusEvent*>(event)->reason())) {
            setKeyboard(true);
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
        setKeyboard(false);
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}
