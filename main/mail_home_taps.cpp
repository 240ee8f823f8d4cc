// Opening the account or message of a notification that was clicked.

#include "main/mail_home_controller.h"

namespace {

const QString inboxPath = QStringLiteral("INBOX");
const QString accountGoneNotice =
    QStringLiteral("This email account is no longer connected. Reconnect it to open this notification.");
const QString messageGoneNotice =
    QStringLiteral("This email is no longer available in that folder. It may have been moved or deleted.");

// Matches on the number derived from each account's id, since a notification carries that number
// and not the id. The first match wins; -1 means no account yields it.
int accountIndexFor(const QList<MailAccount>& accounts, qint64 accountNumber)
{
    for (int i = 0; i < accounts.size(); ++i) {
        if (mailNotificationIdForAccount(accounts[i].id()) == accountNumber)
            return i;
    }
    return -1;
}

// Returns a copy, so the result stays valid when a later refresh replaces the list it was found
// in.
std::optional<MailItem> findTarget(const QList<MailItem>& messages, const MailNotificationTarget& target)
{
    for (const MailItem& message : messages) {
        if (mailNotificationTargetMatches(message.mailboxPath(), message.remoteId(), target, message.uid(),
                                          message.uidValidity()))
            return message;
    }
    return std::nullopt;
}

}  // namespace

QCoro::Task<void> MailHomeController::_openNotificationAccount(qint64 accountNumber)
{
    // Nothing else brings the window forward here: hidden to the tray or
    // minimised, the user would not see what the tap opened.
    _showFromTray();
    // A plain function that hands on the inner task, not a coroutine itself. With
    // `whenNotInMemory` the inbox is fetched only if the folder memory has no entry for it.
    return _openAccountFromTap(accountNumber, TapRefresh::whenNotInMemory);
}

QCoro::Task<void> MailHomeController::_openNotificationTarget(MailNotificationTarget target)
{
    _showFromTray();
    return _openTargetFromTap(std::move(target), TapRefresh::whenNotInMemory);
}

QCoro::Task<void> MailHomeController::_openAccountFromTap(qint64 accountNumber, TapRefresh refresh)
{
    // Before the restore: kept, and replayed once the accounts are known.
    if (_state.accounts.isEmpty()) {
        // One slot: a second tap before the accounts are known replaces the first.
        _state.pendingNotificationAccount = accountNumber;
        co_return;
    }
    // The controller can be destroyed while a load is awaited, so members are touched after a
    // `co_await` only once this pointer has been checked.
    QPointer<MailHomeController> self(this);
    const int index = accountIndexFor(_state.accounts, accountNumber);
    if (index < 0) {
        _notice(accountGoneNotice);
        co_return;
    }
    const QString accountId = _state.accounts[index].id();
    // Held by value for the whole coroutine: it fills the state now and decides after the folder
    // load whether to refresh.
    const std::optional<MailFolderMemoryEntry> entry = _folderMemory.read(_folderMemoryKey(accountId, inboxPath));

    _selectAccount(index);
    _state.smartView = MailSmartView::all;
    _state.folderPath = inboxPath;
    _state.messages = entry ? entry->items : QList<MailItem>();
    _state.preview.reset();
    _state.loadedCount = _loadedCountOf(entry ? entry->loadedCount : pageSize);
    _state.totalCount = entry ? entry->totalCount : 0;
    _state.hasMore = entry ? entry->hasMore : false;
    // With a remembered list the messages show at once; without one the empty list counts as
    // loading until the refresh below.
    _state.loading = !entry;
    _state.folders.clear();
    // As any switch of the shown account: nothing selected or failed stays from the last one.
    _state.selectedIds.clear();
    _state.selectionMode = false;
    _state.error.reset();
    update();

    co_await _loadFolders();
    if (!self)
        co_return;
    if (!entry || refresh == TapRefresh::always)
        co_await _refresh();
}

// Opens the account's inbox first, then looks for the message in the list, refreshing once if it
// is missing. `target` is taken by value because it is still read after the awaits.
QCoro::Task<void> MailHomeController::_openTargetFromTap(MailNotificationTarget target, TapRefresh refresh)
{
    if (_state.accounts.isEmpty()) {
        _state.pendingNotificationTarget = target;
        co_return;
    }
    QPointer<MailHomeController> self(this);
    // Checked here as well as in `_openAccountFromTap`, so a missing account ends the tap with one
    // notice and nothing is awaited.
    const int index = accountIndexFor(_state.accounts, target.accountNumber);
    if (index < 0) {
        _notice(accountGoneNotice);
        co_return;
    }
    const QString accountId = _state.accounts[index].id();
    // False also when the controller is gone, so one call after an await covers both destruction
    // and a switch to another account.
    const auto isShown = [&self, &accountId] {
        const std::optional<MailAccount> shown = self ? self->activeAccount() : std::nullopt;
        return shown && shown->id() == accountId;
    };

    co_await _openAccountFromTap(target.accountNumber, refresh);
    if (!self)
        co_return;
    // The user may have switched accounts during the wait: the tap is then dropped silently,
    // unless its account was removed meanwhile.
    if (!isShown()) {
        if (!hasAccount(accountId))
            _notice(accountGoneNotice);
        co_return;
    }
    std::optional<MailItem> found = findTarget(_state.messages, target);
    if (!found) {
        // Serves this tap with a fetched list, also when a refresh was already running.
        co_await _refresh();
        if (!isShown())
            co_return;
        found = findTarget(_state.messages, target);
    }
    // Reached only after the refresh has also failed to bring the message.
    if (!found) {
        _notice(messageGoneNotice);
        co_return;
    }
    _state.preview = std::move(found);
    update();
}
