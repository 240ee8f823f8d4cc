// The tray icon, closing the window and quitting: through fake ports, and once
// in a real X session with and without a tray host.

#include "tests/home/home_fixture.h"

#include "tests/support/private_session_bus.h"
#include "data/drafts/mail_draft_store.h"
#include "widgets/compose_page_controller.h"

#include <QProcess>
#include <QStandardPaths>

namespace {

using Fail = FakeTrayPort::Fail;

// The window's request to close reaches the controller, which hides the window while a tray icon
// is up. Hidden must not mean closed or destroyed, as the tray has to bring the same window back.
TEST_F(HomeTest, TheTrayTurnsClosingIntoHidingAndBringsTheWindowBack)
{
    started();
    EXPECT_EQ(window.title(), QStringLiteral("Quillet Pro"));
    ASSERT_TRUE(home->trayUp());
    EXPECT_TRUE(tray.iconShown());
    EXPECT_EQ(tray.last->image, QStringLiteral("assets/rudodizo-mark.png"));
    EXPECT_EQ(tray.last->toolTip, QStringLiteral("Quillet Pro"));
    EXPECT_EQ(tray.menuLabels(),
              (QStringList{QStringLiteral("Open Quillet Pro"), QStringLiteral("-"), QStringLiteral("Quit Quillet Pro")}));
    EXPECT_TRUE(window.isPreventClose());

    window.requestClose();
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(window.closed());
    EXPECT_FALSE(window.destroyed());

    // A window minimised before it went to the tray comes back as a window, not an icon.
    window.minimize();
    window.calls.clear();
    tray.click();
    // The order matters: the window is taken out of its minimised state, then shown, and focused
    // last, when it can be seen.
    EXPECT_EQ(window.calls, (QStringList{QStringLiteral("restore"), QStringLiteral("show"), QStringLiteral("focus")}));
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.isMinimized());
    // The menu entry is tried on a window both hidden and minimised, then on one just minimised,
    // and has to give the same result as the click on the icon.
    for (const bool hidden : {true, false}) {
        if (hidden)
            window.hide();
        window.minimize();
        ASSERT_TRUE(tray.choose(QStringLiteral("Open Quillet Pro")));
        EXPECT_TRUE(window.isVisible());
        EXPECT_FALSE(window.isMinimized()) << (hidden ? "hidden and minimised" : "minimised");
        EXPECT_EQ(window.calls.last(), QStringLiteral("focus"));
    }
}

TEST_F(HomeTest, WithoutAWorkingTrayClosingTheWindowEndsTheProgram)
{
    // The rows go from no tray at all to an icon that fails at its last step. Having no tray or
    // getting no menu is an ordinary outcome; a step that throws or fails is recorded for
    // diagnosis.
    struct Case {
        const char* what;
        bool available;
        Fail fail;
        bool recorded;  // a failure rather than "no tray"
    };
    const QList<Case> cases{
        {"no tray on this desktop", false, Fail::none, false},
        {"the menu cannot be made", true, Fail::menu, false},
        {"the menu is refused", true, Fail::menuThrows, true},
        {"the image cannot be read", true, Fail::image, true},
        {"showing the icon fails", true, Fail::show, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tray.available = c.available;
        tray.fail = c.fail;
        // Forgotten before each start, so an icon found below belongs to this row; a row that
        // never gets as far as an icon leaves it empty.
        tray.last.reset();
        window.calls.clear();
        started();
        EXPECT_FALSE(home->trayUp());
        EXPECT_FALSE(tray.iconShown());
        if (tray.last)
            EXPECT_FALSE(tray.last->alive) << "a half-made icon is disposed";
        EXPECT_TRUE(window.isPreventClose()) << "the close waits for the drafts";
        EXPECT_EQ(events().count(QStringLiteral("windows_tray_setup")), c.recorded ? 1 : 0);
        // The events are cleared and the controller is destroyed, so the next row counts from zero
        // and starts afresh on the same fakes.
        runTask(MailDiagnostics::clear());
        home.reset();
    }
    // Closing now ends the program the way the tray's Quit does.
    tray.available = false;
    started();
    window.calls.clear();
    window.requestClose();
    EXPECT_TRUE(testutil::waitUntil([&] { return window.destroyed(); }));
    // The guard against closing is lifted first, and then the window is destroyed.
    EXPECT_EQ(window.calls, (QStringList{QStringLiteral("prevent close 0"), QStringLiteral("destroy")}));
    EXPECT_TRUE(state().quitting);
}

// Every way out waits until what is typed in an open compose screen is in the
// draft store, and only then lets the window go.
class WayOutTest : public HomeTest {
protected:
    // Types a subject, holds the draft's write in the store and then runs the given way out. While
    // the write is held the window must still be there; once it is released the window may go. A
    // test that needs a missing tray has to set that before the call, because the program is
    // started in here.
    void expectTheOpenDraftSavedFirst(const std::function<void()>& wayOut)
    {
        started();
        const MailAccount ann(MailAccount::Fields{.email = QStringLiteral("ann@example.test")});
        ComposePageController compose(MailComposeRequest{.account = ann},
                                      ComposeServices{.store = store, .ui = &ui, .clock = &time, .timers = &time});
        compose.start();
        time.settle();
        compose.setField(ComposeField::subject, QStringLiteral("Half written"));
        // The store holds the draft's write, so the window must wait for it.
        const QString draftKey = MailDraftStore::storageKey(ann.id());
        // Set up before the way out runs, so that the write it causes is caught by its key; other
        // writes pass.
        auto write = store->holdWhen([draftKey](const FaultySecureStore::Call& call) {
            return call.operation == FaultySecureStore::Operation::write && call.key == draftKey;
        });
        wayOut();
        // Waiting for the write to arrive proves that the way out has begun to save, so the window
        // found alive next is one that waits and not one whose close has yet to start.
        ASSERT_TRUE(testutil::waitUntil([&] { return write->reached() > 0; }));
        EXPECT_FALSE(window.destroyed());
        write->release();
        ASSERT_TRUE(testutil::waitUntil([&] { return window.destroyed(); }));
        // Read through a new draft store over the same secure store, so the subject comes from
        // what was written and not from the compose screen's memory.
        const QList<MailComposeDraft> drafts = runTask(MailDraftStore(store).listForAccount(ann.id()));
        ASSERT_EQ(drafts.size(), 1);
        EXPECT_EQ(drafts[0].subject(), QStringLiteral("Half written"));
    }
};

TEST_F(WayOutTest, ClosingWithoutATraySavesTheOpenDraftFirst)
{
    // With a tray a close would just hide the window, and the helper would wait in vain for it to
    // be destroyed.
    tray.available = false;
    expectTheOpenDraftSavedFirst([this] { window.requestClose(); });
}

TEST_F(WayOutTest, TheTraysQuitSavesTheOpenDraftFirst)
{
    expectTheOpenDraftSavedFirst([this] { ASSERT_TRUE(tray.choose(QStringLiteral("Quit Quillet Pro"))); });
}

// The quit button and the sidebar's entry.
TEST_F(WayOutTest, TheQuitButtonSavesTheOpenDraftFirst)
{
    // Spawned because the quit cannot finish before the helper releases the draft's write; waiting
    // for it here would never end.
    expectTheOpenDraftSavedFirst([this] { spawn(home->_quitFromTray()); });
}

TEST_F(HomeTest, QuitRunsOnceEvenWhileARefreshAndABackupRun)
{
    storeAccounts({offlineAccount(QStringLiteral("ann@example.test"))});
    // Configured before the hold below is set, so that the hold meets the backup's own read and
    // not this setup.
    runTask(autoBackup->configure(1, QStringLiteral("a long enough passphrase")));
    // The refresh waits for its fetch and the backup for the store.
    auto fetch = mail.hold(Kind::fetch);
    auto backupRead = store->holdWhen([](const FaultySecureStore::Call& call) {
        return call.operation == FaultySecureStore::Operation::read && call.key == LocalAutoBackup::intervalKey;
    });
    make().start();
    // Both must be under way before the quit, or the test would show no more than a quit from
    // rest.
    ASSERT_TRUE(testutil::waitUntil([&] { return state().syncing && backupRead->reached() > 0; }));
    ASSERT_TRUE(home->trayUp());
    ASSERT_TRUE(home->foregroundCheckRunning());

    window.calls.clear();
    ASSERT_TRUE(tray.choose(QStringLiteral("Quit Quillet Pro")));
    ASSERT_TRUE(tray.last);
    EXPECT_FALSE(tray.last->alive) << "the icon leaves the tray";
    // Checked straight after the menu choice, with the fetch and the store read still held: the
    // quit does not wait for either of them.
    EXPECT_EQ(window.calls, (QStringList{QStringLiteral("prevent close 0"), QStringLiteral("destroy")}));
    EXPECT_TRUE(state().quitting);
    EXPECT_FALSE(home->foregroundCheckRunning());
    EXPECT_EQ(time.pendingTimers(), 0u) << "check, backup and retry timers are gone";

    // A second quit, from the tray or the window, does nothing; nor does a close.
    runTask(home->_quitFromTray());
    window.requestClose();
    // Still the one destroy from the first quit, as the quitting state makes the later requests do
    // nothing.
    EXPECT_EQ(window.calls.count(QStringLiteral("destroy")), 1);
    // A pause followed by a resume is what would otherwise start the foreground check again.
    lifecycle.moveTo(MailLifecycleState::paused);
    lifecycle.moveTo(MailLifecycleState::resumed);
    EXPECT_FALSE(home->foregroundCheckRunning()) << "a resume after quit starts no check";
}

// The window refuses to be destroyed: it is closed instead, and when that
// fails too the program has done what it could.
TEST_F(HomeTest, AFailingDestroyFallsBackToClosing)
{
    // Destroying this window throws every time and closing it throws on demand, which gives the
    // two steps of the fallback.
    struct StubbornWindow : FakeMainWindow {
        bool closeFails = false;
        void destroy() override { throw StateError(QStringLiteral("destroy refused")); }
        void close() override
        {
            if (closeFails)
                throw StateError(QStringLiteral("close refused"));
            FakeMainWindow::close();
        }
    };
    for (const bool closeFails : {false, true}) {
        SCOPED_TRACE(closeFails ? "close fails too" : "close works");
        StubbornWindow stubborn;
        stubborn.closeFails = closeFails;
        // The controller is built by hand because its ports must point to the stubborn window. It
        // is declared after that window and so is destroyed before it, which keeps the pointer
        // valid for its whole life.
        MailHomePorts ports{.ui = &ui, .lifecycle = &lifecycle, .window = &stubborn, .tray = &tray,
                            .clock = &time, .timers = &time, .trayImagePath = {}};
        MailHomeServices services{.vault = vault, .service = std::make_shared<const CpanelMailService>(),
                                  .mail = mail.operations(), .notifications = notifications,
                                  .autoBackup = autoBackup, .smartStore = smartStore, .findVerificationCode = {}};
        MailHomeController controller(std::move(services), ports);
        controller.start();
        runTask(controller.started());
        runTask(controller._quitFromTray());
        EXPECT_EQ(stubborn.closed(), !closeFails);
        // The failed destroy records the first event. The second is added when the close fails as
        // well, so a close that works leaves one event and a close that fails leaves two.
        QStringList expected{QStringLiteral("windows_quit")};
        if (closeFails)
            expected.append(QStringLiteral("windows_quit_fallback"));
        EXPECT_EQ(events(), expected);
        runTask(MailDiagnostics::clear());
    }
}

// ---- a real X session

struct ProbeRun {
    // Stays -1 unless the probe ended normally, so a crash cannot pass for exit code 0.
    int exitCode = -1;
    QStringList lines;
};

// The program runs here as a process of its own, so the fixture needs none of the fake ports: it
// prepares a display and a bus and reads what the probe prints.
class RealTrayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QP_REQUIRE_AVAILABLE(VirtualDisplay::unavailableReason());
        QP_REQUIRE_AVAILABLE(PrivateSessionBus::unavailableReason());
    }

    // Runs the probe on its own display (and bus, which has no tray watcher,
    // so Qt uses the X tray), with trayer as the tray host when asked.
    ProbeRun probe(bool withTrayHost)
    {
        // Declared before the processes that use them: locals are destroyed in reverse order, so
        // the display and the bus outlive both the tray host and the probe.
        VirtualDisplay display;
        PrivateSessionBus bus;
        std::unique_ptr<QProcess> host;
        // A copy of the present environment keeps things such as PATH; the three entries below
        // then replace any inherited display, bus or Qt platform.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), display.display());
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        if (withTrayHost) {
            host = std::make_unique<QProcess>();
            host->setProcessEnvironment(environment);
            host->setProgram(QStringLiteral("trayer"));
            host->setArguments({QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                                QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("request"),
                                QStringLiteral("--height"), QStringLiteral("24"), QStringLiteral("--SetDockType"),
                                QStringLiteral("true")});
            host->start();
            // This tells that the process runs, not that it has taken the tray, which is why the
            // probe is told to wait for that itself.
            EXPECT_TRUE(host->waitForStarted(10000));
        }
        QProcess run;
        run.setProcessEnvironment(environment);
        // With a host the probe first waits until the host has taken the tray.
        run.start(QStringLiteral(QP_TRAY_PROBE),
                  withTrayHost ? QStringList{QStringLiteral("--wait-for-tray")} : QStringList{});
        EXPECT_TRUE(run.waitForFinished(60000));
        ProbeRun result;
        // Qt gives a meaningful exit code for a normal exit only, so a crash is mapped to -1.
        result.exitCode = run.exitStatus() == QProcess::NormalExit ? run.exitCode() : -1;
        // The output ends in a line break, which would leave an empty last entry; skipping empty
        // parts lets the tests compare the list exactly.
        result.lines = QString::fromUtf8(run.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        if (host) {
            // The host is asked to end and gets five seconds before it is killed. The last wait
            // lets a killed process finish before the display under it goes away.
            host->terminate();
            if (!host->waitForFinished(5000))
                host->kill();
            host->waitForFinished(5000);
        }
        return result;
    }
};

TEST_F(RealTrayTest, WithATrayHostClosingHidesAndQuitEnds)
{
    // Checked in this test alone, as the one without a host can run where trayer is not installed.
    QP_REQUIRE_AVAILABLE(QStandardPaths::findExecutable(QStringLiteral("trayer")).isEmpty()
                             ? QStringLiteral("trayer is not installed (Debian package trayer)")
                             : QString());
    const ProbeRun run = probe(true);
    EXPECT_EQ(run.exitCode, 0);
    // The lines follow the order of events: after the close the window still exists but is not
    // visible, opening it from the tray shows it again, and just the quit ends the program.
    EXPECT_EQ(run.lines, (QStringList{QStringLiteral("tray 1"), QStringLiteral("tooltip Quillet Pro"),
                                      QStringLiteral("docked 1"), QStringLiteral("after-close window=1 visible=0"),
                                      QStringLiteral("after-open visible=1"), QStringLiteral("quit")}))
        << str(run.lines.join(QLatin1Char('\n')));
}

TEST_F(RealTrayTest, WithoutATrayHostClosingEndsTheProgram)
{
    const ProbeRun run = probe(false);
    EXPECT_EQ(run.exitCode, 0);
    // With no host the probe reports no tray, and the close itself ends it: none of the lines
    // about hiding or reopening may appear.
    EXPECT_EQ(run.lines, (QStringList{QStringLiteral("tray 0"), QStringLiteral("closed")}))
        << str(run.lines.join(QLatin1Char('\n')));
}

}  // namespace
