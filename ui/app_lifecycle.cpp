/*
 * Reduces Qt's application state and the facts about the main window to one lifecycle state, and
 * lists the states passed on the way between two of them. The walk counts through the enum's
 * integer values, so the order of the enumerators is the order of the steps.
 */
#include "ui/app_lifecycle.h"

QString mailLifecycleStateName(MailLifecycleState state)
{
    switch (state) {
    case MailLifecycleState::resumed:
        return QStringLiteral("resumed");
    case MailLifecycleState::inactive:
        return QStringLiteral("inactive");
    case MailLifecycleState::hidden:
        return QStringLiteral("hidden");
    case MailLifecycleState::paused:
        return QStringLiteral("paused");
    case MailLifecycleState::detached:
        return QStringLiteral("detached");
    }
    return {};
}

MailLifecycleState mailLifecycleStateFor(Qt::ApplicationState application, const MailWindowFacts& window)
{
    if (!window.exists)
        return MailLifecycleState::detached;
    if (application == Qt::ApplicationSuspended)
        return MailLifecycleState::paused;
    if (!window.visible || window.minimized || application == Qt::ApplicationHidden)
        return MailLifecycleState::hidden;
    return application == Qt::ApplicationActive ? MailLifecycleState::resumed : MailLifecycleState::inactive;
}

QList<MailLifecycleState> mailLifecycleSteps(MailLifecycleState from, MailLifecycleState to)
{
    QList<MailLifecycleState> steps;
    // From hidden (2) to resumed (0) the step is -1 and the list is inactive, resumed. Equal
    // states skip the loop.
    const int step = int(to) > int(from) ? 1 : -1;
    for (int at = int(from); at != int(to);) {
        at += step;
        steps.append(MailLifecycleState(at));
    }
    return steps;
}
