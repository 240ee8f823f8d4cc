#include "main/vorn_mail_app.h"

#include "core/app_assets.h"
#include "core/async.h"
#include "data/accounts/desktop_oauth.h"
#include "data/mail/html/mail_remote_images.h"
#include "main/backup_server_approval_dialog.h"
#include "main/mail_home_controller.h"
#include "main/mail_home_page.h"
#include "main/vorn_mail_app_controller.h"
#include "ui/kit_theme.h"
#include "ui/kit_ui_port.h"
#include "ui/page_stack.h"
#include "ui/window_layers.h"
#include "widgets/add_account_page.h"
#include "widgets/backup_passphrase_dialog.h"
#include "widgets/mail_about_page.h"
#include "widgets/mail_automatic_update_gate.h"
#include "widgets/mail_detail_page.h"
#include "widgets/mail_first_account_welcome.h"
#include "widgets/mail_received_attachments_page.h"
#include "widgets/mail_server_search_page.h"
#include "widgets/mail_subscriptions_page.h"
#include "widgets/qt_mail_printer.h"

#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

namespace {

void applyTheme(const MailAppearance& appearance)
{
    if (KitTheme::instance().appearance() != appearance || KitTheme::instance().styleSheet().isEmpty())
        KitTheme::instance().apply(appearance);
}

// The theme goes on before the first widget is made: a widget polished
// before the style sheet came is polished again, with all it holds, when it comes.
VornMailAppController* themed(VornMailAppController* controller)
{
    applyTheme(controller->state().activeAppearance);
    return controller;
}

}  // namespace

VornMailApp::VornMailApp(VornMailAppController* controller, QWidget* parent,
                         std::optional<MailUpdateGatePorts> updates)
    : QWidget(parent), _controller(themed(controller)), _layers(new KitWindowLayers), _ui(std::make_unique<KitUiPort>(_layers)),
      _home(new KitPage)
{
    setObjectName(QStringLiteral("vorn_root"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The banner floats over every screen, dialogs included; its notices use this window's snack bars.
    if (updates && !updates->ui)
        updates->ui = _ui.get();
    // Made in the root: placed after, everything it holds would be restyled again.
    _gate = new MailAutomaticUpdateGate(_layers, std::move(updates), controller->updateGateSuspended(), this);
    layout->addWidget(_gate);

    KitPage* home = _home;
    home->setObjectName(QStringLiteral("home-page"));
    auto* homeLayout = new QVBoxLayout(home);
    homeLayout->setContentsMargins(0, 0, 0, 0);
    KitUiPort* ui = _ui.get();
    registerAddAccountPage(*ui);
    registerBackupPassphraseDialog(*ui);
    registerBackupServerApprovalDialog(*ui);
    _layers->pages()->setRoot(home);

    // The reader's page, with what every reading view of this window shares.
    _reading = MailReadingServices{.ui = ui,
                                   .openLink = &launchInSystemBrowser,
                                   .clipboard = std::make_shared<SystemClipboard>(),
                                   .images = std::make_shared<MailRemoteImageFetcher>(),
                                   .printer = std::make_shared<QtMailPrinter>(this),
                                   .dataDir = AppAssets::dataDir()};
    registerMailDetailPage(*_ui, _reading);
    // The pages the home screen and the reader open by name.
    registerMailServerSearchPage(*_ui);
    registerMailSubscriptionsPage(*_ui, _reading);
    registerMailReceivedAttachmentsPage(*_ui);
    registerMailAboutPage(*_ui);

    render();
    connect(controller, &VornMailAppController::changed, this, &VornMailApp::render);
}

VornMailApp::~VornMailApp()
{
    if (_frameWindow)
        _frameWindow->removeEventFilter(this);
    delete _homeController;
}

void VornMailApp::showHome(MailHomeController* home)
{
    delete _homeController;
    _homeController = home;
    home->setParent(nullptr);
    QLayout* layout = _home->layout();
    while (QLayoutItem* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // The home screen reads Ghost Mode and the list layout from the root's appearance.
    const QPointer<VornMailAppController> root(_controller);
    home->setRootHooks(MailHomeController::RootHooks{.onAppearanceChanged = [root](MailAppearance appearance) {
        if (root)
            root->_changeAppearance(std::move(appearance));
    }});
    home->setAppearance(_controller->state().activeAppearance);
    // Made in its page: placing a made screen walks all it holds to restyle it.
    _homePage = new MailHomePage(home, _ui.get(), _reading, _home);
    layout->addWidget(_homePage);
    // The start's network work waits for the frame that carries the restored list.
    home->holdNetworkUntilFirstScreen();
    if (_frameWindow)
        _frameWindow->removeEventFilter(this);
    _frameWindow = window();
    _frameWindow->installEventFilter(this);
}

bool VornMailApp::eventFilter(QObject* watched, QEvent* event)
{
    // The window draws on an update request; once a frame with more than the
    // start-up spinner is out, the home hears of it.
    if (watched == _frameWindow && event->type() == QEvent::UpdateRequest && _homePage && _homePage->body()
        && _homePage->body()->objectName() != QLatin1String("home-restoring")) {
        _frameWindow->removeEventFilter(this);
        _frameWindow.clear();
        QTimer::singleShot(0, _homeController, &MailHomeController::firstScreenShown);
    }
    return QWidget::eventFilter(watched, event);
}

void VornMailApp::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Shown before a home screen came: the first page is the welcome. Made
    // only now, as the program puts its home screen there before showing.
    if (_homeController || !_home->layout()->isEmpty())
        return;
    KitUiPort* ui = _ui.get();
    // Until the home screen keeps accounts, the page opens and its account is dropped.
    auto* welcome = new MailFirstAccountWelcome([ui] {
        spawn([ui]() -> QCoro::Task<void> {
            co_await ui->pushPage<MailAccount>(addAccountPageName, AddAccountPageArguments{});
        });
    });
    _home->layout()->addWidget(welcome);
    welcome->show();
}

void VornMailApp::render()
{
    const MailAppearance& appearance = _controller->state().activeAppearance;
    applyTheme(appearance);
    if (_homeController)
        _homeController->setAppearance(appearance);
    _gate->setSuspended(_controller->updateGateSuspended());
}
