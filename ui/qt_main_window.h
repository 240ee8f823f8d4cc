/*
 * Declares an adapter that puts a top-level widget behind the window port and reports its close
 * requests to observers. The prevent-close flag set through the port is read when a close event
 * arrives.
 */
#pragma once

#include "ui/main_window_port.h"
#include "ui/observer_list.h"

#include <QObject>
#include <QPointer>


class QWidget;

// The main window port over the runner's top-level widget.
class QtMainWindow : public QObject, public MainWindowPort {
    Q_OBJECT
public:
    explicit QtMainWindow(QWidget* window, QObject* parent = nullptr);

    void setTitle(const QString& title) override;
    QString title() const override;
    void setMinimumSize(QSize size) override;
    QSize minimumSize() const override;
    QSize size() const override;
    void show() override;
    void hide() override;
    void focus() override;
    void restore() override;
    bool isVisible() const override;
    bool isMinimized() const override;
    void setPreventClose(bool prevent) override { _preventClose = prevent; }
    bool isPreventClose() const override { return _preventClose; }
    std::shared_ptr<void> onCloseRequested(std::function<void()> observer) override;
    void close() override;
    void destroy() override;

    // Null once the widget has been destroyed.
    QWidget* widget() const { return _window; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Not owned; it turns null when the widget is destroyed, which the methods test for.
    QPointer<QWidget> _window;
    bool _preventClose = false;
    ObserverList<> _observers;
};
