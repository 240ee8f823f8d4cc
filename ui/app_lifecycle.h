#pragma once

// The application's lifecycle as screens see it, with no widgets involved.
//
// States, in the order they follow one another: resumed <-> inactive <->
// hidden <-> paused <-> detached. A change between two states that are not
// neighbours passes every state in between, in order, so an observer always
// sees each step (for example hiding the window from the foreground gives
// inactive, then hidden).
//
// Mapping from Qt, first match:
//   the main window no longer exists                          detached
//   Qt::ApplicationSuspended                                  paused
//   window hidden (to the tray) or minimised, or
//   Qt::ApplicationHidden                                     hidden
//   Qt::ApplicationActive                                     resumed
//   Qt::ApplicationInactive                                   inactive
// On X11 focus changes give resumed and inactive; the window manager never
// suspends an application there, so paused practically never comes.

#include <QList>
#include <QString>
#include <Qt>

#include <functional>
#include <memory>

enum class MailLifecycleState { resumed, inactive, hidden, paused, detached };

QString mailLifecycleStateName(MailLifecycleState state);

struct MailWindowFacts {
    bool exists = true;
    bool visible = true;
    bool minimized = false;
};

MailLifecycleState mailLifecycleStateFor(Qt::ApplicationState application, const MailWindowFacts& window);
// The states an observer sees when the state goes from `from` to `to`
// (empty when they are equal; `to` last).
QList<MailLifecycleState> mailLifecycleSteps(MailLifecycleState from, MailLifecycleState to);

class AppLifecycle {
public:
    virtual ~AppLifecycle() = default;
    virtual MailLifecycleState state() const = 0;
    // Calls `observer` for every step from now on, until the returned
    // subscription is dropped.
    [[nodiscard]] virtual std::shared_ptr<void> observe(std::function<void(MailLifecycleState)> observer) = 0;
};
