/*
 * Checks the lifecycle, main window and tray ports against Qt widgets, then the fakes and the
 * scripted UI port. The lifecycle mapping is tested as plain functions first, and after that
 * through a window that is hidden, shown and deleted. Callbacks are registered through
 * subscription objects that the tests hold while they want to be told. The scripted port takes its
 * answers in advance, hands them out as calls come in and records each call for later checks.
 */
#include "core/errors.h"
#include "tests/support/coro.h"
#include "tests/support/fake_app_lifecycle.h"
#include "tests/support/fake_main_window.h"
#include "tests/support/scripted_ui_port.h"
#include "ui/qt_app_lifecycle.h"
#include "ui/qt_main_window.h"
#include "ui/qt_tray.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

namespace {

using S = MailLifecycleState;

// An empty window value stands for a window that exists, is visible and is not minimised. The rows
// also fix which fact wins: a suspended application is paused even with a hidden window, and a
// window that no longer exists is detached even while the application is active.
TEST(AppLifecycleMapping, FromApplicationStateAndWindow)
{
    struct Case {
        Qt::ApplicationState application;
        MailWindowFacts window;
        S state;
    };
    const Case cases[] = {
        {Qt::ApplicationActive, {}, S::resumed},
        {Qt::ApplicationInactive, {}, S::inactive},
        {Qt::ApplicationActive, {.visible = false}, S::hidden},
        {Qt::ApplicationInactive, {.minimized = true}, S::hidden},
        {Qt::ApplicationHidden, {}, S::hidden},
        {Qt::ApplicationSuspended, {}, S::paused},
        {Qt::ApplicationSuspended, {.visible = false}, S::paused},
        {Qt::ApplicationActive, {.exists = false}, S::detached},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mailLifecycleStateFor(c.application, c.window), c.state) << mailLifecycleStateName(c.state).toStdString();
}

// The steps leave out the starting state and include the final one, along the order resumed,
// inactive, hidden, paused, detached. Resumed to detached therefore takes 4 steps, and staying in
// the same state takes none.
TEST(AppLifecycleMapping, ChangesPassEveryStateInBetween)
{
    EXPECT_EQ(mailLifecycleSteps(S::resumed, S::hidden), (QList<S>{S::inactive, S::hidden}));
    EXPECT_EQ(mailLifecycleSteps(S::paused, S::resumed), (QList<S>{S::hidden, S::inactive, S::resumed}));
    EXPECT_EQ(mailLifecycleSteps(S::inactive, S::resumed), (QList<S>{S::resumed}));
    EXPECT_TRUE(mailLifecycleSteps(S::hidden, S::hidden).isEmpty());
    EXPECT_EQ(mailLifecycleSteps(S::resumed, S::detached).size(), 4);
}

TEST(QtAppLifecycle, WindowVisibilityAndDestructionReachObservers)
{
    // On the heap because the test deletes it while the lifecycle object is still watching it.
    auto* window = new QWidget;
    window->resize(300, 200);
    window->show();
    QApplication::processEvents();
    QtAppLifecycle lifecycle(window);
    // Whether the window gets activated depends on the platform, so either state is accepted and
    // kept to compare with after the window is shown again.
    const S shown = lifecycle.state();
    EXPECT_TRUE(shown == S::resumed || shown == S::inactive);
    QList<S> seen;
    auto subscription = lifecycle.observe([&seen](S state) { seen.append(state); });
    window->hide();
    EXPECT_EQ(lifecycle.state(), S::hidden);
    EXPECT_EQ(seen.last(), S::hidden);
    window->show();
    EXPECT_EQ(lifecycle.state(), shown);
    // Cleared so that the checks below see just the changes from the deletion, which has to pass
    // through hidden and paused on its way to detached.
    seen.clear();
    delete window;
    EXPECT_EQ(lifecycle.state(), S::detached);
    EXPECT_EQ(seen.last(), S::detached);
    EXPECT_TRUE(seen.contains(S::hidden) && seen.contains(S::paused));
    subscription.reset();
}

TEST(QtMainWindow, MinimumSizeTitleAndPreventedClose)
{
    QWidget window;
    window.resize(800, 500);
    window.show();
    QtMainWindow port(&window);
    port.setTitle(QStringLiteral("Quillet Pro"));
    // Larger than the current 800x500, so the window grows to 960x640 at once, and the later
    // resize to 500x300 is held at that size.
    port.setMinimumSize(QSize(960, 640));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Quillet Pro"));
    EXPECT_EQ(window.minimumSize(), QSize(960, 640));
    EXPECT_EQ(window.size(), QSize(960, 640));
    window.resize(500, 300);
    EXPECT_EQ(window.size(), QSize(960, 640));

    int requests = 0;
    auto subscription = port.onCloseRequested([&requests] { ++requests; });
    // The handler is told of a close request whether or not the close is prevented, so the refused
    // close and the accepted one add up to 2.
    port.setPreventClose(true);
    EXPECT_FALSE(window.close());
    EXPECT_TRUE(window.isVisible());
    port.setPreventClose(false);
    EXPECT_TRUE(window.close());
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(requests, 2);
}

// Showing alone leaves a minimised window an icon; restore brings it back,
// also one that was hidden while minimised. The fake window does the same.
TEST(QtMainWindow, RestoreThenShowBringsBackAMinimisedWindow)
{
    for (const bool hidden : {false, true}) {
        SCOPED_TRACE(hidden ? "hidden while minimised" : "minimised");
        QWidget window;
        window.resize(800, 500);
        window.show();
        QtMainWindow port(&window);
        window.showMinimized();
        // In the second round the window is hidden on top of being minimised, and the port still
        // has to report it as minimised.
        if (hidden)
            port.hide();
        ASSERT_TRUE(port.isMinimized());
        port.show();
        EXPECT_TRUE(port.isMinimized()) << "show keeps the state";
        // Clears the minimised state; the show after it then brings up a normal window, also when
        // it had been hidden.
        port.restore();
        port.show();
        port.focus();
        EXPECT_TRUE(port.isVisible());
        EXPECT_FALSE(port.isMinimized());
        // Asks the widget itself as well, so the result does not rest on the port's own answer.
        EXPECT_FALSE(window.windowState() & Qt::WindowMinimized);

        FakeMainWindow fake;
        fake.minimize();
        if (hidden)
            fake.hide();
        fake.show();
        EXPECT_TRUE(fake.isMinimized());
        fake.restore();
        EXPECT_FALSE(fake.isMinimized());
        EXPECT_TRUE(fake.isVisible());
    }
}

// True from the moment a widget is handed a mouse release until the events
// posted while it handled the release come round.
class ReleaseDelivery : public QObject {
public:
    // Read by the quit entry to find out whether it is running inside the delivery of the click.
    bool under = false;

protected:
    // Only watches: returning false lets the release go on to the menu.
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::MouseButtonRelease) {
            under = true;
            // A filter runs before the widget sees the event, so this call is queued ahead of
            // whatever the menu posts while it handles the release. An entry put off that way
            // finds the flag false again; one run directly finds it true.
            QMetaObject::invokeMethod(this, [this] { under = false; }, Qt::QueuedConnection);
        }
        return false;
    }
};

// Quitting from the tray disposes the icon and its menu. An entry clicked in
// the menu, or a click on the icon, that does so runs once the click has been
// delivered: run inside it, the menu wrote into itself after it was freed.
TEST(QtTrayIcon, AnEntryOrAClickThatDisposesTheIconRunsOnceTheClickIsDelivered)
{
    // Held by pointer so that the quit entry can destroy it while the test goes on; the guarded
    // pointers to its icon and menu show whether those went too.
    auto icon = std::make_unique<QtTrayIcon>();
    QPointer<QSystemTrayIcon> trayIcon = icon->icon();
    ReleaseDelivery delivery;
    int quits = 0;
    int opens = 0;
    bool quitInsideTheClick = false;
    // Reads the flag before it destroys the icon, so the test can tell afterwards when the entry
    // ran.
    const auto dispose = [&] {
        ++quits;
        quitInsideTheClick = delivery.under;
        icon.reset();
    };
    icon->onActivated([&] { ++opens; });
    ASSERT_TRUE(icon->setContextMenu({TrayMenuEntry{QStringLiteral("Open"), [&] { ++opens; }, QStringLiteral("open")},
                                      TrayMenuEntry::separator(),
                                      TrayMenuEntry{QStringLiteral("Quit"), dispose, QStringLiteral("quit")}}));
    QPointer<QMenu> menu = icon->menu();

    // A click on the icon, as the X tray's widget reports it from its own event.
    Q_EMIT trayIcon->activated(QSystemTrayIcon::Trigger);
    // The second signal stands for a right click and must not count as an opening. Neither handler
    // has run when the signals return; the count reaches 1 once the event loop turns.
    Q_EMIT trayIcon->activated(QSystemTrayIcon::Context);
    EXPECT_EQ(opens, 0) << "not inside the tray's event";
    EXPECT_TRUE(testutil::waitUntil([&] { return opens == 1; }));

    menu->popup(QPoint(40, 40));
    // The menu has to be on screen before its window handle and the position of its entries can be
    // used for the click.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
    menu->installEventFilter(&delivery);
    QAction* quit = nullptr;
    for (QAction* action : menu->actions())
        quit = action->objectName() == QStringLiteral("quit") ? action : quit;
    ASSERT_TRUE(quit);
    // Sent to the menu's window and not by triggering the action, so the entry is reached through
    // the delivery of a mouse release, which is what the filter watches.
    QTest::mouseClick(menu->windowHandle(), Qt::LeftButton, {}, menu->actionGeometry(quit).center());
    EXPECT_TRUE(testutil::waitUntil([&] { return quits == 1; }));
    EXPECT_FALSE(quitInsideTheClick);
    // Objects handed to deleteLater are not freed by an ordinary sendPostedEvents call here, so
    // their deletion is asked for by type before the guarded pointers are checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(icon);
    EXPECT_TRUE(menu.isNull());
    EXPECT_TRUE(trayIcon.isNull());
    EXPECT_EQ(opens, 1) << "a right click only opens the menu";
}

TEST(FakePorts, BehaveAsTheirRealCounterparts)
{
    FakeAppLifecycle lifecycle;
    QList<S> seen;
    auto subscription = lifecycle.observe([&seen](S state) { seen.append(state); });
    // One move reports each state on the way, in the same order as the mapping tests above.
    lifecycle.moveTo(S::paused);
    EXPECT_EQ(seen, (QList<S>{S::inactive, S::hidden, S::paused}));
    subscription.reset();
    EXPECT_EQ(lifecycle.observers(), 0);

    FakeMainWindow window;
    int requests = 0;
    auto closing = window.onCloseRequested([&requests] { ++requests; });
    window.setPreventClose(true);
    // Plays the part of QWidget::close: the handler is called both times, but the window is hidden
    // only when closing is not prevented.
    window.requestClose();
    EXPECT_TRUE(window.isVisible());
    window.setPreventClose(false);
    window.requestClose();
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(requests, 2);
    window.setMinimumSize(QSize(960, 640));
    window.resize(QSize(100, 100));
    EXPECT_EQ(window.size(), QSize(960, 640));
}

TEST(ScriptedUiPort, AnswersInOrderAndDismissesWhenUnscripted)
{
    ScriptedUiPort ui;
    ui.answerConfirm(true);
    ui.answerChoice(QStringLiteral("archive"));
    ui.answerPage(QStringLiteral("add_account"), QStringLiteral("ann@example.com"));
    EXPECT_TRUE(runTask(ui.confirm({.title = QStringLiteral("Sign out of this account?")})));
    // The one scripted answer is used up, so this question comes back as declined. Choices and
    // pages without an answer give no value in the same way.
    EXPECT_FALSE(runTask(ui.confirm({.title = QStringLiteral("Again?")})));
    EXPECT_EQ(runTask(ui.choose({.heading = QStringLiteral("Subject")})), QStringLiteral("archive"));
    EXPECT_EQ(runTask(ui.choose({})), std::nullopt);
    EXPECT_EQ(runTask(ui.pushPage<QString>(QStringLiteral("add_account"))), QStringLiteral("ann@example.com"));
    EXPECT_EQ(runTask(ui.pushPage<QString>(QStringLiteral("add_account"))), std::nullopt);
    ui.notice(QStringLiteral("Theme applied."));
    EXPECT_EQ(ui.snackBarTexts(), QStringList{QStringLiteral("Theme applied.")});
    // Calls are recorded by kind in the order they came, answered or not, so index 1 is the second
    // question and both page calls are counted.
    EXPECT_EQ(ui.callsOf(ScriptedUiPort::Kind::confirm)[1].confirm.title, QStringLiteral("Again?"));
    EXPECT_EQ(ui.count(ScriptedUiPort::Kind::page), 2);
}

TEST(ScriptedUiPort, HeldCallsWaitForTheTestAndPopEndsAHeldPage)
{
    ScriptedUiPort ui;
    // The next question stays open instead of being answered. Index 0 is its place among the
    // recorded calls, and release uses it to give the answer.
    ui.holdNext(ScriptedUiPort::Kind::confirm);
    QCoro::Task<bool> question = ui.confirm({.title = QStringLiteral("Restore this backup?")});
    ASSERT_TRUE(ui.isWaiting(0));
    ui.release(0, true);
    EXPECT_TRUE(runTask(std::move(question)));

    ui.holdNext(ScriptedUiPort::Kind::page);
    QCoro::Task<std::any> page = ui.openPage({QStringLiteral("settings"), {}});
    // A held page counts as open, so it can be popped; its caller then gets an empty result and
    // nothing is left to pop.
    EXPECT_TRUE(ui.canPop());
    ui.pop();
    EXPECT_FALSE(runTask(std::move(page)).has_value());
    EXPECT_FALSE(ui.canPop());
}

TEST(ScriptedUiPort, BlockingOperationsRecordReportsAndCloseBeforeAFailure)
{
    ScriptedUiPort ui;
    UiProgressReport kept;
    // failureOf hands the exception back as a pointer, so the test can go on to look at what the
    // port recorded.
    const std::exception_ptr failure = testutil::failureOf(ui.runBlockingMailOperation<int>(
        QStringLiteral("Creating encrypted backup"), [&kept](UiProgressReport report) -> QCoro::Task<int> {
            kept = report;
            report(QStringLiteral("Reading accounts"));
            throw StateError(QStringLiteral("failed"));
            co_return 0;
        }));
    EXPECT_TRUE(testutil::isA<StateError>(failure));
    kept(QStringLiteral("late"));
    // Fetched after the late report, so that the record includes it. A report made after the
    // operation ended goes into a list of its own and leaves the regular one unchanged.
    const auto call = ui.callsOf(ScriptedUiPort::Kind::blocking).first();
    EXPECT_EQ(call.heading, QStringLiteral("Creating encrypted backup"));
    EXPECT_EQ(call.reports, QStringList{QStringLiteral("Reading accounts")});
    EXPECT_EQ(call.lateReports, QStringList{QStringLiteral("late")});
    EXPECT_TRUE(call.blockingClosed);
}

}  // namespace
