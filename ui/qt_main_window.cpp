/*
 * Forwards window operations to a widget it does not own and watches that widget's close events
 * through an event filter. Once the widget is destroyed the guarded pointer is null, so commands
 * do nothing and queries return empty values or false.
 */
#include "ui/qt_main_window.h"

#include <QCloseEvent>
#include <QWidget>

QtMainWindow::QtMainWindow(QWidget* window, QObject* parent)
    : QObject(parent), _window(window)
{
    if (window)
        window->installEventFilter(this);
}

void QtMainWindow::setTitle(const QString& title)
{
    if (_window)
        _window->setWindowTitle(title);
}

QString QtMainWindow::title() const { return _window ? _window->windowTitle() : QString(); }

void QtMainWindow::setMinimumSize(QSize size)
{
    if (!_window)
        return;
    // The resize below takes the larger value per dimension: a 500 x 900 window given a minimum of
    // 600 x 400 becomes 600 x 900.
    _window->setMinimumSize(size);
    // A window smaller than its new minimum grows to it.
    if (_window->width() < size.width() || _window->height() < size.height())
        _window->resize(_window->size().expandedTo(size));
}

QSize QtMainWindow::minimumSize() const { return _window ? _window->minimumSize() : QSize(); }
QSize QtMainWindow::size() const { return _window ? _window->size() : QSize(); }

void QtMainWindow::show()
{
    if (_window)
        _window->show();
}

void QtMainWindow::hide()
{
    if (_window)
        _window->hide();
}

void QtMainWindow::focus()
{
    if (!_window)
        return;
    _window->raise();
    _window->activateWindow();
}

void QtMainWindow::restore()
{
    // Clears the minimized bit alone, so a window that was maximized before it was minimized comes
    // back maximized.
    if (_window && _window->isMinimized())
        _window->setWindowState(_window->windowState() & ~Qt::WindowMinimized);
}

bool QtMainWindow::isVisible() const { return _window && _window->isVisible(); }
bool QtMainWindow::isMinimized() const { return _window && _window->isMinimized(); }

std::shared_ptr<void> QtMainWindow::onCloseRequested(std::function<void()> observer)
{
    return _observers.add(std::move(observer));
}

void QtMainWindow::close()
{
    if (_window)
        _window->close();
}

// Deletes the widget from the event loop without a close event, so setPreventClose does not hold
// it back.
void QtMainWindow::destroy()
{
    if (_window)
        _window->deleteLater();
}

bool QtMainWindow::eventFilter(QObject* watched, QEvent* event)
{
    // Observers hear of each close request, whether or not it is prevented. Ignoring the event is
    // what keeps the window open; returning true also keeps the event from the widget.
    if (watched == _window && event->type() == QEvent::Close) {
        if (_preventClose)
            event->ignore();
        _observers.notify();
        return _preventClose;
    }
    return QObject::eventFilter(watched, event);
}
