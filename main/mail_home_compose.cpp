// Writing a new message from the home screen.

#include "main/mail_home_controller.h"

#include "data/mail/mail_compose_template.h"
#include "data/mail/mail_folder_roles.h"
#include "ui/ui_port.h"

QCoro::Task<void> MailHomeController::_compose()
{
    const std::optional<MailAccount> account = activeAccount();
    UiPort* ui = _ports.ui;
    if (!account || !ui)
        co_return;
    QPointer<MailHomeController> self(this);
    const std::optional<bool> sent = co_await ui->pushPage<bool>(
        mailComposePageName, MailComposeRequest{.account = *account, .service = _services.service});
    const QString accountId = account->id();
    if (sent != true || !self || !hasAccount(accountId))
        co_return;

    // The Sent folder now holds the message: its cached list is out of date.
    const auto shownNow = [this, accountId] {
        const std::optional<MailAccount> shown = activeAccount();
        return shown && shown->id() == accountId;
    };
    QList<MailFolder> folders = shownNow() ? _state.folders : QList<MailFolder>();
    if (folders.isEmpty()) {
        const MailHomeMail mail = _services.mail;
        try {
            folders = co_await mail.listFolders(*account);
        } catch (...) {
            folders.clear();  // the Sent cache stays; the refresh reports its own errors
        }
        if (!self)
            co_return;
    }
    if (const std::optional<MailFolder> sentFolder = findSentMailFolder(folders)) {
        co_await _invalidateFolderCache(accountId, sentFolder->path);
        if (!self)
            co_return;
    }
    if (!shownNow())
        co_return;
    co_await _refresh();
    if (self)
        _notice(QStringLiteral("Message sent."));
}
