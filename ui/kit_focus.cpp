#include "ui/kit_focus.h"

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QPointer>
#include <QWidget>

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

void KitKeyboardFocus::setKeyboard(bool keyboard)
{
    if (keyboard == _keyboard)
        return;
    _keyboard = keyboard;
    if (QWidget* focused = QApplication::focusWidget())
        focused->update();
}

bool KitKeyboardFocus::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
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
        if (byKeys(static_cast<QFocusEvent*>(event)->reason()))
            setKeyboard(true);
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
