// Single-message actions: flags, archive, spam, moves and delete, the action
// sheet, opening a message in the detail screen and the Sent shortcut.

#include "main/mail_home_controller.h"

#include "core/errors.h"
#include "data/diagnostics/mail_diagnostics.h"
#include "data/mail/service/cpanel_mail_service.h"
#include "data/mail/service/friendly_mail_error.h"
#include "main/mail_home_pages.h"
#include "widgets/mail_detail_controller.h"

namespace {

const QString inboxPath = QStringLiteral("INBOX");

// These three actions change the folder a message is in; the other actions change flags or delete.
// _actOnMail uses the test to choose between updating an entry and taking it out of the list.
bool isMove(const QString& action)
{
    return action == u"archive" || action == u"spam" || action == u"not_spam";
}

QString movedNotice(const QString& action)
{
    return action == u"not_spam" ? QStringLiteral("Message moved to Inbox.") : QStringLiteral("Message moved.");
}

// A failed connection may have taken only the server's answer with it; a
// refusal says the action was not done.
bool answerMayBeLost(std::exception_ptr failure)
{
    const ErrorKind kind = describeError(failure).kind;
    return kind == ErrorKind::network || kind == ErrorKind::timeout;
}

// Whether `listed`, a fresh page of a folder's newest messages (`whole`: all
// of them), proves `item` gone from it. A page holding an older message of
// the same numbering would hold the item too, had it stayed; UIDs grow with
// arrival. A folder renumbered since proves nothing.
bool provesGone(const QList<MailItem>& listed, bool whole, const MailItem& item)
{
    const QString identity = item.identity();
    // An empty page or an item without a UID has no numbering to contradict, so completeness alone
    // decides. Otherwise one listed message with the item's UID validity must be found first.
    bool sameNumbering = listed.isEmpty() || !item.uid();
    for (const MailItem& message : listed) {
        if (message.identity() == identity)
            return false;
        if (item.uid() && message.uid() && message.uidValidity() == item.uidValidity()) {
            sameNumbering = true;
            // With item 40 and a page of 45, 42, 38 under one numbering, 38 proves that the page
            // reaches past the place of 40. This depends on newer messages coming first, so that
            // the item itself would have been met before an older one.
            if (*message.uid() < *item.uid())
                return true;
        }
    }
    // No older message was found. A page of 45 and 42 then proves item 40 gone only if it is the
    // whole folder; if more messages remain unloaded, 40 could be among them.
    return whole && sameNumbering;
}

QList<MailItem> without(const QList<MailItem>& items, const QString& identity)
{
    QList<MailItem> kept;
    kept.reserve(items.size());
    for (const MailItem& item : items) {
        if (item.identity() != identity)
            kept.append(item);
    }
    return kept;
}

// The detail screen keeps these callbacks for as long as it is open; each
// call runs on its own frame with copies, so closing the screen or the home
// screen going away leaves nothing dangling.
// `latest` is the message as the open screen should offer it: what was done
// through it (and the read on opening) is kept there, also for a message that
// no shown list holds.
QCoro::Task<std::optional<bool>> detailAction(QPointer<MailHomeController> home, std::shared_ptr<MailItem> latest,
                                              MailAccount account, QString action)
{
    if (!home)
        co_return std::nullopt;
    // A copy taken before the wait: another action from the same screen can change `latest` while
    // this one runs.
    const MailItem item = *latest;
    const bool done = co_await home->_actOnMail(item, action, account);
    if (done && (action == u"read" || action == u"unread"))
        *latest = latest->copyWith(std::nullopt, action == u"unread");
    else if (done && action == u"star")
        *latest = latest->copyWith(!item.starred());
    // Only a deletion reports its real outcome. Other actions return true even when they failed,
    // as _actOnMail has already shown the reason; an empty result means that the home screen had
    // gone.
    co_return action == u"delete" ? done : true;
}

QCoro::Task<void> detailMove(QPointer<MailHomeController> home, MailItem item, MailAccount account,
                             MailFolder folder)
{
    if (!home || !home->hasAccount(account.id()))
        co_return;
    const std::shared_ptr<const CpanelMailService> service = home->service();
    // The failure is carried out of the handler because C++ does not allow co_await inside a catch
    // block, and checking whether the move went through has to wait for a refresh.
    std::exception_ptr failure;
    try {
        co_await service->moveMessage(account, item, folder.path);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The move counts as done if a refresh proves the message gone. Otherwise, or without a
        // home screen to check with, the original failure goes back to the detail screen.
        if (!home || !co_await home->_moveWentThrough(account.id(), item, folder.path, failure, false))
            std::rethrow_exception(failure);
        co_return;
    }
    if (!home)
        co_return;
    // The destination's cached list lacks the moved message, so it is dropped even if the user has
    // since switched to another folder. The shown list is touched only after the check that
    // follows.
    co_await home->_invalidateFolderCache(account.id(), folder.path);
    if (!MailHomeController::stillCurrent(home, account.id(), item.mailboxPath()))
        co_return;
    co_await home->_moveApplied(account, item);
}

QCoro::Task<void> detailSent(QPointer<MailHomeController> home, MailAccount account)
{
    // A message sent from an account that is no longer the shown one causes no refresh and no
    // shortcut, since "View Sent" would open the shown account's folder.
    if (!home || !home->activeAccount() || home->activeAccount()->id() != account.id())
        co_return;
    co_await home->_refresh();
    if (home)
        home->_showSentShortcut();
}

QCoro::Task<void> openSentFolderIfMounted(QPointer<MailHomeController> home)
{
    if (home)
        co_await home->_openSentFolder();
}

}  // namespace

UiAction MailHomeController::_sheetAction(QString icon, QString label, QString action)
{
    UiAction button;
    // Built before `action` is moved into the value on the next line; afterwards the string could
    // no longer be relied on.
    button.objectName = QStringLiteral("mail-sheet-") + action;
    button.value = std::move(action);
    button.label = std::move(label);
    button.emphasis = UiAction::Emphasis::tonal;
    button.icon = std::move(icon);
    return button;
}

// The shown account's folders are already in the state and cost no request; for another account
// the server is asked, and a failure there reaches the caller as an exception.
QCoro::Task<QList<MailFolder>> MailHomeController::_foldersOf(MailAccount account)
{
    const std::optional<MailAccount> shown = activeAccount();
    if (shown && shown->id() == account.id()) {
        // A copy: co_return of a member lvalue would move it out.
        QList<MailFolder> folders = _state.folders;
        co_return folders;
    }
    // Another account's destinations are its own, never the shown account's.
    co_return co_await _services.mail.listFolders(account);
}

QCoro::Task<bool> MailHomeController::_actOnMail(MailItem item, QString action, std::optional<MailAccount> sourceAccount)
{
    if (_state.accounts.isEmpty())
        co_return false;
    // The detail screen and the action sheet pass the account they were opened for, because the
    // active one may have changed since. Without one, the active account is used.
    const MailAccount account = sourceAccount ? *sourceAccount : _state.accounts[active()];
    const QString accountId = account.id();
    // The account may have been signed out while its message was still open on screen; nothing is
    // sent for it then.
    if (!hasAccount(accountId))
        co_return false;
    QPointer<MailHomeController> self(this);
    const std::shared_ptr<const CpanelMailService> service = _services.service;
    const QString folderPath = item.mailboxPath();

    if (action == u"delete") {
        const QList<MailItem> targets{item};
        // Shared with the deletion and read after it ends, also when it throws: the messages
        // recorded here by then are still taken out of the cache.
        const auto confirmed = std::make_shared<QSet<QString>>();
        std::exception_ptr failure;
        int count = 0;
        try {
            count = co_await _runDeleting(_deletion(account, targets, confirmed));
        } catch (...) {
            failure = std::current_exception();
        }
        // A deletion whose answer alone was lost comes back as done (the
        // reload showed the message gone).
        if (failure)
            MailDiagnostics::recordLater(QStringLiteral("mail_action"), failure);
        if (self)
            co_await _removeServerConfirmedFromCache(account, folderPath, *confirmed);
        if (!failure) {
            if (self) {
                // A count of 0 without a failure means the server had nothing matching, which is
                // told to the user and returned as false.
                _notice(count == 0
                            ? QStringLiteral("No matching live email on the server. Check your connection and refresh.")
                            : QStringLiteral("Message deleted or moved to Trash."));
            }
            co_return count > 0;
        }
        if (self)
            _notice(friendlyMailError(failure));
        co_return false;
    }

    std::exception_ptr failure;
    // Stays empty until a target folder is known. After a failure, this tells a move that may have
    // reached the server from one that stopped while looking for its folder.
    QString destination;
    try {
        if (action == u"read" || action == u"unread") {
            co_await service->setRead(account, item, action == u"read");
        } else if (action == u"star") {
            co_await service->setStarred(account, item, !item.starred());
        } else if (isMove(action)) {
            const QList<MailFolder> folders = co_await _foldersOf(account);
            if (!self)
                co_return false;
            const std::optional<MailFolder> target = _moveDestination(folders, action);
            // Reached for archive and spam only, because _moveDestination falls back to the inbox
            // for not_spam; the two sentences below therefore cover all cases.
            if (!target) {
                throw MailConnectionException(action == u"archive"
                                                  ? QStringLiteral("No Archive folder is available on this server.")
                                                  : QStringLiteral("No Spam folder is available on this server."));
            }
            destination = target->path;
            co_await service->moveMessage(account, item, destination);
        } else {
            throw StateError(QStringLiteral("Unsupported mail action"));
        }
        // The server has already carried out the action, so the result is true even though no
        // controller is left to show it.
        if (!self)
            co_return true;
        if (isMove(action)) {
            // Both folders are out of date after a move: the source still lists the message and
            // the destination lacks it.
            co_await _invalidateFolderCache(accountId, folderPath);
            co_await _invalidateFolderCache(accountId, destination);
            if (!self)
                co_return true;
        }
        // The visible list is changed only if it still belongs to the same account and folder.
        // Otherwise the action succeeds without an update or a notice.
        if (stillCurrent(accountId, folderPath)) {
            const QString identity = item.identity();
            if (isMove(action)) {
                _state.messages = without(_state.messages, identity);
                _state.selectedIds.remove(identity);
                // The preview is looked up again in the shortened list. If the moved message was
                // the one previewed, no match is found and the preview is cleared; another message
                // stays in view.
                std::optional<MailItem> preview;
                if (_state.preview) {
                    const QString shown = _state.preview->identity();
                    for (const MailItem& message : _state.messages) {
                        if (message.identity() == shown) {
                            preview = message;
                            break;
                        }
                    }
                }
                _state.preview = preview;
            } else {
                QList<MailItem> messages = _state.messages;
                for (MailItem& message : messages) {
                    if (message.identity() != identity)
                        continue;
                    // The new star state is derived from `item`, the value the request was based
                    // on, so a list refreshed in the meantime is not flipped a second time.
                    message = action == u"star" ? message.copyWith(!item.starred())
                                                : message.copyWith(std::nullopt, action == u"unread");
                    break;
                }
                _state.messages = messages;
            }
            update();
            // Saved after the list has been changed, so the stored snapshot of this folder carries
            // the new flags or lacks the moved message.
            co_await _saveCurrentFolderSnapshot(account, folderPath);
            if (self) {
                if (action == u"read")
                    _notice(QStringLiteral("Marked as read."));
                else if (action == u"unread")
                    _notice(QStringLiteral("Marked as unread."));
                else if (action == u"star")
                    _notice(QStringLiteral("Star updated."));
                else
                    _notice(movedNotice(action));
            }
        }
        co_return true;
    } catch (...) {
        failure = std::current_exception();
    }
    MailDiagnostics::recordLater(QStringLiteral("mail_action"), failure);
    if (self && isMove(action)) {
        // The failed move is followed by a refresh only if its account is the shown one.
        // _moveWentThrough is then told that the refresh was done, so it judges the fresh list
        // without loading it twice.
        const std::optional<MailAccount> shown = activeAccount();
        if (shown && shown->id() == accountId)
            co_await _refresh();
        if (self && !destination.isEmpty() && co_await _moveWentThrough(accountId, item, destination, failure, true)) {
            if (self)
                _notice(movedNotice(action));
            co_return true;
        }
    }
    if (self)
        _notice(friendlyMailError(failure));
    co_return false;
}

// Decides whether a move that ended in an error took place after all. `refreshed` says whether the
// caller has already reloaded the folder; if not, it is reloaded here. A true result also drops
// the destination's cached list, which lacks the message.
QCoro::Task<bool> MailHomeController::_moveWentThrough(QString accountId, MailItem item, QString destination,
                                                       std::exception_ptr failure, bool refreshed)
{
    QPointer<MailHomeController> self(this);
    // A refusal by the server is final, and a folder no longer on screen cannot be checked, so
    // neither is worth a refresh.
    if (!answerMayBeLost(failure) || !stillCurrent(accountId, item.mailboxPath()))
        co_return false;
    if (!refreshed) {
        co_await _refresh();
        if (!self)
            co_return false;
    }
    if (!_refreshShowsGone(accountId, item))
        co_return false;
    co_await _invalidateFolderCache(accountId, destination);
    co_return true;
}

// The same judgement for a caller that has refreshed the folder itself: it neither loads nor
// changes anything.
bool MailHomeController::_lostAnswerShowsDone(const QString& accountId, const MailItem& item,
                                              std::exception_ptr failure) const
{
    return answerMayBeLost(failure) && _refreshShowsGone(accountId, item);
}

bool MailHomeController::_refreshShowsGone(const QString& accountId, const MailItem& item) const
{
    // A refresh that ended in an error leaves a list that proves nothing. With more pages
    // remaining the list is not the whole folder, and provesGone then needs an older message as
    // evidence.
    return stillCurrent(accountId, item.mailboxPath()) && !_state.error
           && provesGone(_state.messages, !_state.hasMore, item);
}

std::optional<MailFolder> MailHomeController::_moveDestination(const QList<MailFolder>& folders,
                                                               const QString& action) const
{
    if (action == u"not_spam") {
        for (const MailFolder& folder : folders) {
            if (_folderTitle(folder) == u"Inbox")
                return folder;
        }
        // INBOX is the name that IMAP reserves for the main mailbox, so a message can go back
        // there even when the folder list has no match.
        return MailFolder{.displayName = QStringLiteral("Inbox"), .path = inboxPath};
    }
    for (const MailFolder& folder : folders) {
        // The action doubles as the folder's title in lower case: a folder titled "Archive"
        // matches "archive". Renaming an action would break this lookup.
        if (_folderTitle(folder).toLower() == action)
            return folder;
    }
    return std::nullopt;
}

// Takes the message off the screen at once and then refreshes from the server. It edits whichever
// list is shown, so callers check with stillCurrent beforehand that this is the message's own
// folder.
QCoro::Task<void> MailHomeController::_moveApplied(MailAccount account, MailItem item)
{
    QPointer<MailHomeController> self(this);
    _state.messages = without(_state.messages, item.identity());
    update();
    co_await _saveCurrentFolderSnapshot(account, item.mailboxPath());
    if (self)
        co_await _refresh();
}

QCoro::Task<void> MailHomeController::_showMailActions(MailItem item, std::optional<QString> code,
                                                       std::function<void()> copyCode)
{
    if (_state.accounts.isEmpty() || !_ports.ui)
        co_return;
    QPointer<MailHomeController> self(this);
    const MailAccount account = _state.accounts[active()];
    const QString accountId = account.id();
    const QString folderPath = _state.folderPath;

    // The move row is offered when at least one folder that is not a system folder exists besides
    // the message's own.
    bool movable = false;
    for (const MailFolder& folder : _state.folders)
        movable = movable || (folder.path != item.mailboxPath() && !_isSystemFolder(folder));

    UiChoiceRequest sheet;
    sheet.heading = item.subject();
    sheet.objectName = QStringLiteral("mail-actions");
    sheet.headerActions = {_sheetAction(QStringLiteral("delete"), QStringLiteral("Delete"), QStringLiteral("delete")),
                           _sheetAction(QStringLiteral("select_all"), QStringLiteral("Select"), QStringLiteral("select"))};
    // Builds the object name before `value` is moved from; the order of these lines matters.
    const auto row = [](QString value, QString label, QString icon) {
        UiChoiceEntry entry;
        entry.objectName = QStringLiteral("mail-action-") + value;
        entry.value = std::move(value);
        entry.label = std::move(label);
        entry.icon = std::move(icon);
        return entry;
    };
    // Both parts are required, so copyCode can be called without a test when this row is chosen.
    if (code && copyCode)
        sheet.entries.append(row(QStringLiteral("copy_code"), QStringLiteral("Copy code \u00B7 ") + *code,
                                 QStringLiteral("content_copy")));
    sheet.entries.append(item.unread() ? row(QStringLiteral("read"), QStringLiteral("Mark as read"),
                                             QStringLiteral("mark_read"))
                                       : row(QStringLiteral("unread"), QStringLiteral("Mark as unread"),
                                             QStringLiteral("read_mail")));
    sheet.entries.append(item.starred()
                             ? row(QStringLiteral("star"), QStringLiteral("Remove star"), QStringLiteral("star_outline"))
                             : row(QStringLiteral("star"), QStringLiteral("Add star"), QStringLiteral("star")));
    sheet.entries.append(row(QStringLiteral("archive"), QStringLiteral("Archive"), QStringLiteral("archive")));
    if (movable)
        sheet.entries.append(row(QStringLiteral("move"), QStringLiteral("Move to folder"), QStringLiteral("folder")));
    sheet.entries.append(row(QStringLiteral("spam"), QStringLiteral("Mark as spam"), QStringLiteral("report")));
    sheet.entries.append(row(QStringLiteral("sender"),
                             QStringLiteral("Delete loaded messages from ") + item.sender(),
                             QStringLiteral("sweep")));

    const std::optional<QString> chosen = co_await _ports.ui->choose(std::move(sheet));
    // A choice made for an account or folder that is no longer shown is dropped.
    if (!chosen || !stillCurrent(self, accountId, folderPath))
        co_return;

    if (*chosen == u"copy_code") {
        copyCode();
    } else if (*chosen == u"select") {
        _state.selectedIds.insert(item.identity());
        update();
    } else if (*chosen == u"sender") {
        co_await _deleteSenderMessages(item);
    } else if (*chosen == u"move") {
        co_await _moveFromSheet(item, account, folderPath);
    } else {
        // The remaining values, such as read, star, archive and delete, are passed on unchanged as
        // actions, so a row added to the sheet needs either a branch above or support in
        // _actOnMail.
        co_await _actOnMail(item, *chosen, account);
    }
}

QCoro::Task<void> MailHomeController::_moveFromSheet(MailItem item, MailAccount account, QString folderPath)
{
    QPointer<MailHomeController> self(this);
    const QString accountId = account.id();
    QList<UiFolderChoice> choices;
    // Only the message's present folder is left out. System folders can be picked here, although
    // they do not count when deciding whether to offer the move row.
    for (const MailFolder& folder : _state.folders) {
        if (folder.path != item.mailboxPath())
            choices.append(UiFolderChoice{folder.path, _folderTitle(folder), _folderIcon(folder)});
    }
    const std::optional<QString> path = co_await _ports.ui->pickFolder(QStringLiteral("Move to folder"), choices);
    if (!path || !stillCurrent(self, accountId, folderPath))
        co_return;
    std::exception_ptr failure;
    try {
        co_await _services.service->moveMessage(account, item, *path);
        if (!self)
            co_return;
        // The destination is invalidated before the check on the shown folder, as its cached list
        // is outdated wherever the user is now.
        co_await _invalidateFolderCache(accountId, *path);
        if (stillCurrent(self, accountId, item.mailboxPath()))
            co_await _moveApplied(account, item);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    MailDiagnostics::recordLater(QStringLiteral("move_selected_email"), failure);
    // The folder has not been reloaded since the failure, hence false. If the refresh shows the
    // message gone, the move is taken as done and no error appears.
    if (self && co_await _moveWentThrough(accountId, item, *path, failure, false))
        co_return;
    if (self)
        _notice(friendlyMailError(failure));
}

MailDetailPageArguments MailHomeController::_detailArguments(MailItem item, QList<MailItem> conversation,
                                                             MailAccount account)
{
    QPointer<MailHomeController> self(this);
    MailDetailPageArguments arguments;
    arguments.item = item;
    arguments.conversation = std::move(conversation);
    arguments.layout = _appearance.layout;
    arguments.account = account;
    // The service keeps no state; the detail screen's record type takes it mutable.
    arguments.service = std::const_pointer_cast<CpanelMailService>(_services.service);
    arguments.folders = _state.folders;
    // One copy shared by `current` and `onAction`: after a star or read action the screen reads
    // the new state from here, and the next star action flips that state and not the one at
    // opening.
    const auto latest = std::make_shared<MailItem>(item);
    arguments.current = [latest] { return *latest; };
    arguments.onAction = [self, latest, account](QString action) {
        return detailAction(self, latest, account, std::move(action));
    };
    arguments.onMove = [self, item, account](MailFolder folder) {
        return detailMove(self, item, account, std::move(folder));
    };
    arguments.onSent = [self, account]() { return detailSent(self, account); };
    return arguments;
}

QCoro::Task<void> MailHomeController::_open(MailItem item, QList<MailItem> conversation)
{
    if (_state.accounts.isEmpty())
        co_return;
    const MailAccount account = _state.accounts[active()];
    // Prepared before the read action is started, because that action runs through the callback
    // stored in these arguments.
    MailDetailPageArguments arguments = _detailArguments(item, std::move(conversation), account);
    // Through the screen's own callback, so its menus know the message is read.
    if (item.unread() && !_appearance.ghostMode)
        spawn(arguments.onAction(QStringLiteral("read")));
    co_await _openPage(mailDetailPageName, std::move(arguments));
}

void MailHomeController::_showSentShortcut()
{
    if (!_ports.ui)
        return;
    QPointer<MailHomeController> self(this);
    _ports.ui->showSnackBar(UiSnackBar{.text = QStringLiteral("Message sent."),
                                       .duration = std::chrono::milliseconds(0),
                                       .actionLabel = QStringLiteral("View Sent"),
                                       .onAction = [self] { spawn(openSentFolderIfMounted(self)); },
                                       .objectName = QStringLiteral("home-sent-shortcut")});
}

QCoro::Task<void> MailHomeController::_openSentFolder()
{
    QPointer<MailHomeController> self(this);
    // Used twice, before and after loading the folders. It reads the state through `this`, so the
    // second call has to come after the test of `self`.
    const auto findSent = [this]() -> std::optional<MailFolder> {
        for (const MailFolder& folder : _state.folders) {
            if (_folderTitle(folder) == u"Sent")
                return folder;
        }
        return std::nullopt;
    };
    std::optional<MailFolder> sent = findSent();
    // An empty or outdated folder list is no proof that Sent is missing, so the folders are loaded
    // once more before the user is told so.
    if (!sent) {
        co_await _loadFolders();
        if (!self)
            co_return;
        sent = findSent();
    }
    if (sent)
        co_await _selectFolder(*sent);
    else
        _notice(QStringLiteral("The server did not provide a Sent folder."));
}

QCoro::Task<std::any> MailHomeController::_openPage(QString name, std::any arguments)
{
    // Without a port, or with a page that is not registered, the result is an empty std::any,
    // which callers treat like a page closed without an answer.
    if (!_ports.ui || !_ports.ui->hasPage(name))
        co_return std::any();
    co_return co_await _ports.ui->openPage(UiViewRequest{std::move(name), std::move(arguments)});
}
