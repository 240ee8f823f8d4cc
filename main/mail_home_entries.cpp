// Ways out of the message list: creating a folder, writing a new message and
// the Inbox's mailing lists.

#include "main/mail_home_controller.h"

#include "data/mail/records/mail_compose_template.h"
#include "data/mail/records/mail_folder_roles.h"
#include "data/mail/service/cpanel_mail_service.h"
#include "data/mail/service/friendly_mail_error.h"
#include "main/mail_home_pages.h"

namespace {

// Upper case, because the checks here compare it with an upper-cased path: "Inbox" and "inbox"
// both match.
const QString inboxPath = QStringLiteral("INBOX");

// Refreshes the home screen and returns its messages, or an empty list if the screen no longer
// shows the Inbox of the account it started with. The pointer is taken by value so that the
// coroutine keeps its own copy across the wait.
QCoro::Task<std::optional<QList<MailItem>>> reloadInbox(QPointer<MailHomeController> home)
{
    if (!home)
        co_return QList<MailItem>();
    const std::optional<MailAccount> before = home->activeAccount();
    const QString accountId = before ? before->id() : QString();
    co_await home->_refresh();
    // The user may have removed the account or opened another folder during the refresh, so
    // everything is checked again.
    if (!home || !home->hasAccount(accountId) || home->state().folderPath.toUpper() != inboxPath)
        co_return QList<MailItem>();
    // Another account's Inbox would pass the check above; comparing ids keeps its messages from
    // being returned for the first account.
    const std::optional<MailAccount> shown = home->activeAccount();
    if (!shown || shown->id() != accountId)
        co_return QList<MailItem>();
    co_return home->state().messages;
}

}  // namespace

QCoro::Task<void> MailHomeController::_createFolder()
{
    if (_state.accounts.isEmpty() || !_ports.ui)
        co_return;
    QPointer<MailHomeController> self(this);
    // A copy, since the account list and the active position can change while the dialog is open.
    // The folder is created in the account that was active when the dialog was opened.
    const MailAccount account = _state.accounts[active()];
    const std::optional<QString> name = co_await _ports.ui->askText(UiTextRequest{
        .title = QStringLiteral("Create folder"),
        .label = QStringLiteral("Folder name"),
        .confirmLabel = QStringLiteral("Create"),
        .cancelLabel = QStringLiteral("Cancel"),
        .objectName = QStringLiteral("create-folder-dialog"),
    });
    // A name of blanks only counts as no name. The controller and the account are checked again
    // after the wait.
    if (!name || name->trimmed().isEmpty() || !self || !hasAccount(account.id()))
        co_return;
    // The reload is inside the try as well, so a failure to list the folders is also shown as a
    // notice.
    try {
        co_await _services.service->createFolder(account, *name);
        if (self)
            co_await _loadFolders();
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        if (self)
            _notice(friendlyMailError(failure));
    }
}

QCoro::Task<void> MailHomeController::_compose()
{
    if (_state.accounts.isEmpty()) {
        co_await _addAccount();
        co_return;
    }
    QPointer<MailHomeController> self(this);
    const MailAccount account = _state.accounts[active()];
    const QString accountId = account.id();
    const std::any result =
        co_await _openPage(mailComposePageName, MailComposeRequest{.account = account, .service = _services.service});
    // The pointer form of any_cast gives null, and doesn't throw, when the page closed with no
    // result or one of another type. Both count as not sent.
    const bool* sent = std::any_cast<bool>(&result);
    if (!sent || !*sent || !self || !hasAccount(accountId))
        co_return;

    // Uses this, so it may be called only after self has been checked.
    const auto isShown = [this, accountId] {
        const std::optional<MailAccount> shown = activeAccount();
        return shown && shown->id() == accountId;
    };
    // The folders in the state belong to the shown account. If the user has switched meanwhile,
    // the sender's folders are fetched instead.
    QList<MailFolder> folders = isShown() ? _state.folders : QList<MailFolder>();
    if (folders.isEmpty()) {
        try {
            folders = co_await _services.mail.listFolders(account);
        } catch (...) {
            // The message has already been sent, so a failed listing isn't reported; it only means
            // that no Sent folder is found and its cache is left alone.
            folders.clear();
        }
        if (!self)
            co_return;
    }
    if (const std::optional<MailFolder> sentFolder = findSentMailFolder(folders))
        co_await _invalidateFolderCache(accountId, sentFolder->path);
    // Clearing the cache waits too, so the account may have changed again. Without this check the
    // refresh would run for the wrong account.
    if (!self || !isShown())
        co_return;
    co_await _refresh();
    if (self)
        _showSentShortcut();
}

QCoro::Task<void> MailHomeController::_showSubscriptions()
{
    if (_state.accounts.isEmpty())
        co_return;
    QPointer<MailHomeController> self(this);
    // The page is given the messages in the state, so the Inbox has to be opened first.
    if (_state.folderPath.toUpper() != inboxPath)
        co_await _selectFolder(MailFolder{.displayName = QStringLiteral("Inbox"), .path = inboxPath});
    // An account may have been removed during the wait, and active() must not index an empty list.
    if (!self || _state.accounts.isEmpty())
        co_return;
    co_await _openPage(mailSubscriptionsPageName,
                       MailSubscriptionsPageArguments{
                           .items = _state.messages,
                           .account = _state.accounts[active()],
                           .service = _services.service,
                           .onRefresh = [self]() { return reloadInbox(self); },
                       });
}
