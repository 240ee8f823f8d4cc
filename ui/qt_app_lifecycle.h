#pragma once

#include "ui/app_lifecycle.h"
#include "ui/observer_list.h"

#include <QObject>
#include <QPointer>


class QWidget;

// The lifecycle of the running program from QGuiApplication::applicationState
// and the main window's visibility (the mapping is in app_lifecycle.h).
class QtAppLifecycle : public QObject, public AppLifecycle {
    Q_OBJECT
public:
    explicit QtAppLifecycle(QWidget* window, QObject* parent = nullptr);

    MailLifecycleState state() const override { return _state; }
    std::shared_ptr<void> observe(std::function<void(MailLifecycleState)> observer) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void update();
    QPointer<QWidget> _window;
    bool _windowGone = false;
    MailLifecycleState _state;
    ObserverList<MailLifecycleState> _observers;
};
