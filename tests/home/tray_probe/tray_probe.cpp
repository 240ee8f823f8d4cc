// The home screen's tray and close handling in a real X session: the Qt
// window, lifecycle and tray ports under the controller, with everything else
// in memory. Prints what it sees, one fact a line, for home_tests to check:
//   tray <0|1>                 an icon was set up
//   tooltip <text>
//   docked <0|1>               the tray host gave the icon a place
//   after-close window=<0|1> visible=<0|1>
//   after-open visible=<0|1>   "Open Quillet Pro" clicked in the menu
//   quit                       "Quit Quillet Pro" clicked in the menu destroyed the window
//   closed                     closing without a tray ended the window

#include "core/app_assets.h"
#include "data/accounts/secure_account_vault.h"
#include "data/automation/mail_smart_store.h"
#include "data/backup/local_auto_backup.h"
#include "data/mail/service/cpanel_mail_service.h"
#include "data/notifications/mail_notifications.h"
#include "main/mail_home_controller.h"
#include "tests/notifications/fake_notification_backend.h"
#include "tests/support/coro.h"
#include "tests/support/memory_secure_store.h"
#include "tests/support/scripted_ui_port.h"
#include "ui/qt_app_lifecycle.h"
#include "ui/qt_main_window.h"
#include "ui/qt_tray.h"

#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

namespace {

// The Qt tray, keeping sight of the icon it made.
class WatchedTray : public TrayPort {
public:
    std::unique_ptr<TrayIconPort> createIcon() override
    {
        std::unique_ptr<TrayIconPort> icon = _real.createIcon();
        last = dynamic_cast<QtTrayIcon*>(icon.get());
        return icon;
    }
    QPointer<QtTrayIcon> last;

private:
    QtTrayPort _real;
};

void say(const QString& line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

// As a person chooses an entry: the icon's menu opened, the entry clicked
// with the mouse, so the entry runs from the menu's own event.
bool choose(QtTrayIcon* icon, const QString& objectName)
{
    if (!icon || !icon->menu())
        return false;
    QMenu* menu = icon->menu();
    QAction* entry = nullptr;
    for (QAction* action : menu->actions())
        entry = action->objectName() == objectName ? action : entry;
    if (!entry)
        return false;
    menu->popup(icon->icon()->geometry().bottomLeft());
    if (!QTest::qWaitForWindowExposed(menu))
        return false;
    QTest::mouseClick(menu->windowHandle(), Qt::LeftButton, {}, menu->actionGeometry(entry).center());
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    AppAssets::setDataDir(QStringLiteral(QP_BUILT_DATA_DIR));
    if (QCoreApplication::arguments().contains(QStringLiteral("--wait-for-tray")))
        testutil::waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); });

    QPointer<QMainWindow> window = new QMainWindow;
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->resize(640, 480);
    window->show();

    auto store = std::make_shared<MemorySecureStore>();
    QTemporaryDir support;
    ScriptedUiPort ui;
    WatchedTray tray;
    auto* windowPort = new QtMainWindow(window, window);
    auto* lifecycle = new QtAppLifecycle(window, window);
    MailHomeServices services{
        .vault = std::make_shared<SecureAccountVault>(store),
        .service = std::make_shared<const CpanelMailService>(),
        .mail = {},
        .notifications = std::make_shared<MailNotifications>(std::make_shared<FakeNotificationBackend>(),
                                                             std::make_shared<FakeClipboard>()),
        .autoBackup = std::make_shared<LocalAutoBackup>(store, support.path()),
        .smartStore = std::make_shared<MailSmartStore>(store),
        .findVerificationCode = {},
    };
    MailHomePorts ports{
        .ui = &ui,
        .lifecycle = lifecycle,
        .window = windowPort,
        .tray = &tray,
        .clock = nullptr,
        .timers = nullptr,
        .trayImagePath = AppAssets::path(QStringLiteral("assets/rudodizo-mark.png")),
    };
    auto* home = new MailHomeController(std::move(services), ports, window);
    home->start();
    runTask(home->started());

    say(QStringLiteral("tray %1").arg(home->trayUp() ? 1 : 0));
    if (home->trayUp() && tray.last) {
        say(QStringLiteral("tooltip ") + tray.last->icon()->toolTip());
        const bool docked = testutil::waitUntil([&] {
            const QRect place = tray.last ? tray.last->icon()->geometry() : QRect();
            return place.isValid() && !place.isEmpty();
        });
        say(QStringLiteral("docked %1").arg(docked ? 1 : 0));
    }

    window->close();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    if (!window) {
        say(QStringLiteral("closed"));
        return 0;
    }
    say(QStringLiteral("after-close window=1 visible=%1").arg(window->isVisible() ? 1 : 0));

    const bool opened = choose(tray.last, QStringLiteral("tray-open"))
        && testutil::waitUntil([&] { return window && window->isVisible(); });
    say(QStringLiteral("after-open visible=%1").arg(opened ? 1 : 0));

    choose(tray.last, QStringLiteral("tray-quit"));
    // Outside an event loop a deferred delete has to be delivered by hand.
    if (testutil::waitUntil([&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return window.isNull();
        }))
        say(QStringLiteral("quit"));
    return 0;
}
