#include "main/vorn_mail_app.h"

#include "main/vorn_mail_app_controller.h"
#include "core/async.h"
#include "ui/kit_theme.h"
#include "ui/kit_ui_port.h"
#include "ui/page_stack.h"
#include "ui/window_layers.h"
#include "widgets/add_account_page.h"
#include "widgets/mail_first_account_welcome.h"

#include <QVBoxLayout>

VornMailApp::VornMailApp(VornMailAppController* controller, QWidget* parent)
    : QWidget(parent), _controller(controller), _layers(new KitWindowLayers(this)),
      _ui(std::make_unique<KitUiPort>(_layers))
{
    setObjectName(QStringLiteral("vorn_root"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_layers);

    auto* home = new KitPage;
    home->setObjectName(QStringLiteral("home-page"));
    auto* homeLayout = new QVBoxLayout(home);
    homeLayout->setContentsMargins(0, 0, 0, 0);
    KitUiPort* ui = _ui.get();
    registerAddAccountPage(*ui);
    // Until the home screen keeps accounts, the page opens and its account is dropped.
    homeLayout->addWidget(new MailFirstAccountWelcome([ui] {
        spawn([ui]() -> QCoro::Task<void> {
            co_await ui->pushPage<MailAccount>(addAccountPageName, AddAccountPageArguments{});
        });
    }));
    _layers->pages()->setRoot(home);

    render();
    connect(controller, &VornMailAppController::changed, this, &VornMailApp::render);
}

VornMailApp::~VornMailApp() = default;

void VornMailApp::render()
{
    const MailAppearance& appearance = _controller->state().activeAppearance;
    if (KitTheme::instance().appearance() != appearance || KitTheme::instance().styleSheet().isEmpty())
        KitTheme::instance().apply(appearance);
}
