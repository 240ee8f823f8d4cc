/*
 * Builds the whole mail application inside a main window that the executable supplies, and reports
 * the outcome as a return code plus a message in the host's buffer. It checks the host first, then
 * loads the installation settings and diagnostics, then creates the root widget and registers its
 * pages, and last builds and starts the home screen. One secure store is shared by diagnostics,
 * the controller, the pages and the home services. Most objects are created with plain new and
 * left to live with the window, so a return of 0 means the application stays up after this
 * function ends.
 */
#include "runner/app_entry.h"

#include "core/app_assets.h"
#include "core/installation_settings.h"
#include "data/accounts/secure_account_vault.h"
#include "data/appearance/mail_appearance_store.h"
#include "data/automation/mail_smart_store.h"
#include "data/backup/local_auto_backup.h"
#include "data/diagnostics/guarded_application.h"
#include "data/diagnostics/mail_diagnostics.h"
#include "data/mail/reading/mail_verification_code.h"
#include "data/mail/service/cpanel_mail_service.h"
#include "data/notifications/clipboard_port.h"
#include "data/notifications/freedesktop_notification_backend.h"
#include "data/notifications/mail_notifications.h"
#include "main/mail_home_controller.h"
#include "main/vorn_mail_app.h"
#include "main/vorn_mail_app_controller.h"
#include "platform/app_support.h"
#include "ui/kit_ui_port.h"
#include "ui/qt_app_lifecycle.h"
#include "ui/qt_main_window.h"
#include "ui/qt_tray.h"
#include "widgets/compose_page.h"
#include "widgets/mail_automation_page.h"
#include "widgets/mail_custom_theme_page.h"
#include "widgets/mail_settings_page.h"

#include <QMainWindow>
#include <QWidget>

#include <cstring>
#include <exception>

namespace {

// Accepts a null host or a missing buffer and then drops the message, because the entry point
// calls it before it knows that the host is usable.
void reportFailure(VornAppHost* host, const char* message)
{
    if (!host || !host->errorBuffer || host->errorBufferSize <= 0)
        return;
    // Copies at most size - 1 bytes and then sets the last one to zero, since strncpy adds no
    // terminator when it cuts a text short. A buffer of 8 would hold "vorn_ma" and the terminator.
    std::strncpy(host->errorBuffer, message, static_cast<size_t>(host->errorBufferSize) - 1);
    host->errorBuffer[host->errorBufferSize - 1] = '\0';
}

// The executable guards event delivery; failures it catches are ours to record.
void onFrameworkError(void*, const char* receiverClass, int eventType)
{
    // std::current_exception() yields the error only while it is being handled, so the executable
    // has to call this from inside its catch block.
    FrameworkErrorDetails details;
    details.error = std::current_exception();
    details.receiverClass = QByteArray(receiverClass ? receiverClass : "");
    details.eventType = static_cast<QEvent::Type>(eventType);
    GuardedApplication::reportFrameworkError(details);
}

}  // namespace

// The command-line arguments are handed over but not used.
extern "C" Q_DECL_EXPORT int vorn_app_entry(VornAppHost* host)
{
    if (!host || host->abiVersion != kVornAppAbiVersion) {
        reportFailure(host, "vorn_mail: the application library does not match this executable");
        return 2;
    }
    // qobject_cast gives null both for a missing window and for an object of another class, so the
    // one test below covers both.
    auto* window = qobject_cast<QMainWindow*>(host->window);
    if (!window) {
        reportFailure(host, "vorn_mail: no main window to show the application in");
        return 3;
    }
    // Standard exceptions from the setup end here as return code 4, so they do not cross the C
    // interface into the executable.
    try {
        // The installation's own values (hosts, client ids) come from the data folder.
        const QString dataDir = QString::fromUtf8(host->dataDir ? host->dataDir : "");
        // Set before any service is created, so that code below asking for the current settings
        // gets this installation's values.
        InstallationSettings::setCurrent(
            InstallationSettings::fromFile(dataDir + QStringLiteral("/installation_settings.json")));
        AppAssets::setDataDir(dataDir);
        // Framework errors and uncaught asynchronous errors are recorded, then passed on.
        const SecureStorePtr store = defaultSecureStore();
        // Diagnostics get their store before they are installed, and both happen before the
        // handler is handed to the host, so the first reported error already finds a store in
        // place.
        MailDiagnostics::setStore(store);
        MailDiagnostics::install();
        host->frameworkErrorHandler = &onFrameworkError;
        host->frameworkErrorContext = nullptr;

        // The window and the lifecycle live as long as the window does.
        auto* mainWindow = new QtMainWindow(window, window);
        mainWindow->setTitle(QStringLiteral("Quillet Pro"));
        mainWindow->setMinimumSize(QSize(960, 640));
        auto* lifecycle = new QtAppLifecycle(window, window);
        auto* controller = new VornMailAppController(std::make_shared<MailAppearanceStore>(store),
                                                     std::make_shared<MailAppLock>(store), lifecycle, window);
        auto* root = new VornMailApp(controller, window,
                                     MailUpdateGatePorts{.store = store, .lifecycle = lifecycle, .clock = &systemClock()});
        // The main window takes ownership of its central widget, so root is not deleted here.
        window->setCentralWidget(root);
        const auto smartStore = std::make_shared<MailSmartStore>(store);
        // The lambda holds its own shared pointer, which keeps smartStore alive after this
        // function returns. The pages are registered before the controller and the home screen
        // start, so neither runs without them.
        registerComposePage(*root->ui(), ComposeServices{.store = store,
                                                         .loadPreferences = [smartStore] { return smartStore->load(); },
                                                         .lifecycle = lifecycle});
        registerMailAutomationPage(*root->ui(), store);
        registerMailCustomThemePage(*root->ui(), store);
        // The settings screen keeps its own scheduled-backup service over the home screen's store and folder.
        registerMailSettingsPage(*root->ui(), MailSettingsServices{.store = store,
                                                                   .supportFolder = applicationSupportFolder(),
                                                                   .clock = &systemClock(),
                                                                   .clipboard = std::make_shared<SystemClipboard>()});
        controller->start();

        // The home screen owns its services for the life of the window.
        static QtTrayPort tray;
        MailHomeServices services{
            .vault = std::make_shared<SecureAccountVault>(store),
            .service = std::make_shared<const CpanelMailService>(),
            .mail = {},
            .notifications = std::make_shared<MailNotifications>(FreedesktopNotificationBackend::sessionBackend(),
                                                                 std::make_shared<SystemClipboard>()),
            .autoBackup = std::make_shared<LocalAutoBackup>(store, applicationSupportFolder(), systemClock()),
            .smartStore = std::make_shared<MailSmartStore>(store),
            .findVerificationCode = findMailVerificationCode,
        };
        // These ports carry raw pointers that the home screen goes on using after this function
        // has returned, so what they point to must outlive it. That is why the tray is a static
        // and not a plain local.
        MailHomePorts ports{
            .ui = root->ui(),
            .lifecycle = lifecycle,
            .window = mainWindow,
            .tray = &tray,
            .clock = &systemClock(),
            .timers = &systemTimers(),
            .trayImagePath = AppAssets::path(QStringLiteral("assets/rudodizo-mark.png")),
        };
        // The services are moved into the controller, so the local variable must not be used from
        // here on. The home screen is given to root before it is started.
        auto* home = new MailHomeController(std::move(services), ports);
        root->showHome(home);
        home->start();
    } catch (const std::exception& error) {
        // The text is joined into a named local, so the pointer passed on stays valid while
        // reportFailure copies it into the host's buffer.
        const QByteArray message = QByteArrayLiteral("vorn_mail: the application could not start: ") + error.what();
        reportFailure(host, message.constData());
        return 4;
    }
    return 0;
}
