#pragma once

// One notch of a mouse wheel over the middle of a widget, delivered as the
// window system's own events are: to the widget, and on to its parents while
// they ignore it (a wheel event a test sends plainly goes nowhere else).

#include <QApplication>
#include <QWheelEvent>
#include <QWidget>
#include <QtTest/qtestspontaneevent.h>

namespace testutil {

// False, and nothing sent, when the widget is not what lies under its middle.
[[nodiscard]] inline bool wheelNotch(QWidget* widget, int delta = -120)
{
    QWidget* top = widget->window();
    const QPoint middle = widget->rect().center();
    QWidget* under = top->childAt(widget->mapTo(top, middle));
    if (under != widget && !widget->isAncestorOf(under))
        return false;
    QWheelEvent notch(QPointF(middle), widget->mapToGlobal(QPointF(middle)), QPoint(), QPoint(0, delta), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    // notify(), not sendEvent(), which would clear the mark again.
    QSpontaneKeyEvent::setSpontaneous(&notch);
    qApp->notify(widget, &notch);
    return true;
}

}  // namespace testutil
