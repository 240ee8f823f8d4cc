#include "main/mail_home_page.h"

#include "main/mail_home_controller.h"
#include "core/async.h"
#include "ui/floating_action_button.h"
#include "ui/ui_port.h"
#include "widgets/mail_first_account_welcome.h"
#include "widgets/mail_loading_indicator.h"

#include <QStackedLayout>

MailHomePage::MailHomePage(MailHomeController* controller, UiPort* ui, QWidget* parent)
    : QWidget(parent), _controller(controller), _bodies(new QStackedLayout(this)),
      _restoring(new MailLoadingIndicator(QString())),
      _welcome(new MailFirstAccountWelcome([ui] {
          if (ui)
              ui->notice(QStringLiteral("Adding an email account is not available in this version yet."));
      })),
      _accounts(new QWidget)
{
    setObjectName(QStringLiteral("mail-home"));
    _restoring->setObjectName(QStringLiteral("home-restoring"));
    _welcome->setObjectName(QStringLiteral("home-welcome"));
    _accounts->setObjectName(QStringLiteral("home-accounts"));
    // The compose button of the narrow layout: a small floating pen.
    auto* compose = new KitFloatingActionButton(KitIcon::compose, QStringLiteral("Compose email"));
    compose->setObjectName(QStringLiteral("home-compose"));
    compose->floatOver(_accounts);
    connect(compose, &QAbstractButton::clicked, controller, [controller] { spawn(controller->_compose()); });
    _bodies->setContentsMargins(0, 0, 0, 0);
    _bodies->addWidget(_restoring);
    _bodies->addWidget(_welcome);
    _bodies->addWidget(_accounts);
    render();
    connect(controller, &MailHomeController::changed, this, &MailHomePage::render);
}

QWidget* MailHomePage::body() const { return _bodies->currentWidget(); }

void MailHomePage::render()
{
    const MailHomeController::State& state = _controller->state();
    QWidget* shown = state.restoring ? _restoring : state.accounts.isEmpty() ? _welcome : _accounts;
    if (_bodies->currentWidget() != shown)
        _bodies->setCurrentWidget(shown);
}
