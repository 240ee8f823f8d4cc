#include "main/mail_home_page.h"

#include "main/mail_home_controller.h"
#include "core/async.h"
#include "ui/kit_widgets.h"
#include "ui/ui_port.h"
#include "widgets/mail_first_account_welcome.h"
#include "widgets/mail_loading_indicator.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QStackedLayout>
#include <QVBoxLayout>

MailHomePage::MailHomePage(MailHomeController* controller, UiPort* ui, QWidget* parent)
    : QWidget(parent), _controller(controller), _bodies(new QStackedLayout),
      _restoring(new MailLoadingIndicator(QString())),
      _welcome(new MailFirstAccountWelcome([ui] {
          if (ui)
              ui->notice(QStringLiteral("Adding an email account is not available in this version yet."));
      })),
      _accounts(new QWidget), _backupRow(new QWidget),
      _export(new KitButton(QStringLiteral("Export encrypted backup"), KitButtonKind::text)),
      _import(new KitButton(QStringLiteral("Import backup"), KitButtonKind::text))
{
    setObjectName(QStringLiteral("mail-home"));
    _restoring->setObjectName(QStringLiteral("home-restoring"));
    _welcome->setObjectName(QStringLiteral("home-welcome"));
    _accounts->setObjectName(QStringLiteral("home-accounts"));
    _bodies->setContentsMargins(0, 0, 0, 0);
    _bodies->addWidget(_restoring);
    _bodies->addWidget(_welcome);
    _bodies->addWidget(_accounts);

    _export->setObjectName(QStringLiteral("home-backup-export"));
    _import->setObjectName(QStringLiteral("home-backup-import"));
    auto* row = new QHBoxLayout(_backupRow);
    row->setContentsMargins(16, 8, 16, 16);
    row->addStretch();
    row->addWidget(_export);
    row->addWidget(_import);
    row->addStretch();
    QPointer<MailHomeController> home(controller);
    connect(_export, &QPushButton::clicked, this, [home] {
        if (home)
            spawn(home->_exportBackup());
    });
    connect(_import, &QPushButton::clicked, this, [home] {
        if (home)
            spawn(home->_importBackup());
    });
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addLayout(_bodies, 1);
    column->addWidget(_backupRow);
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
    _backupRow->setVisible(!state.restoring);
    _export->setVisible(!state.accounts.isEmpty());
}
