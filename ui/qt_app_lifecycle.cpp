/*
 * Turns changes of the application state and the main window's showing, hiding, minimizing and
 * destruction into lifecycle steps for observers. The application's signal, the window's filtered
 * events and its destroyed signal all end in update(), which works out the state afresh from
 * current facts and reports the steps from the stored state to it.
 */
#include "ui/qt_app_lifecycle.h"

#include <QEvent>
#include <QGuiApplication>
#include <QWidget>

namespace {

MailWindowFacts factsOf(const QWidget* window, bool gone)
{
    if (gone || !window)
        return {.exists = false};
    return {.exists = true, .visible = window->isVisible(), .minimized = window->isMinimized()};
}

}  // namespace

QtAppLifecycle::QtAppLifecycle(QWidget* window, QObject* parent)
    : QObject(parent), _window(window),
      _state(mailLifecycleStateFor(QGuiApplication::applicationState(), factsOf(window, false)))
{
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, &QtAppLifecycle::update);
    if (window) {
        window->installEventFilter(this);
        connect(window, &QObject::destroyed, this, [this] {
            // Set before update(), so that factsOf reports no window instead of querying a widget
            // that is being destroyed.
            _windowGone = true;
            update();
        });
    }
}

std::shared_ptr<void> QtAppLifecycle::observe(std::function<void(MailLifecycleState)> observer)
{
    return _observers.add(std::move(observer));
}

bool QtAppLifecycle::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _window) {
        switch (event->type()) {
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::WindowStateChange:
            update();
            break;
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}

void QtAppLifecycle::update()
{
    const MailLifecycleState next = mailLifecycleStateFor(QGuiApplication::applicationState(), factsOf(_window, _windowGone));
    const QList<MailLifecycleState> steps = mailLifecycleSteps(_state, next);
    // Stored before the steps go out: an observer that calls state() during an intermediate step
    // already gets the final state.
    _state = next;
    for (MailLifecycleState step : steps)
        _observers.notify(step);
}
