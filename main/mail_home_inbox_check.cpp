// The 60-second inbox check, its timer across the lifecycle, and the
// scheduled-backup tick.

#include "main/mail_home_controller.h"

#include "core/periodic_timer.h"
#include "data/background/mail_scan_batches.h"
#include "data/backup/local_auto_backup.h"
#include "data/diagnostics/mail_diagnostics.h"
#include "data/mail/records/mail_inbox_status.h"
#include "data/mail/service/friendly_mail_error.h"
#include "data/mail/service/mail_fetch_guard.h"
#include "data/notifications/mail_notifications.h"

#include <QSet>

#include <chrono>

using namespace std::chrono_literals;

namespace {

const QString inboxPath = QStringLiteral("INBOX");

}  // namespace

// What one check keeps besides the screen's own maps.
struct MailHomeController::InboxCheck {
    // The account that was active when the check began. _checkInbox compares against it later, so
    // an account the user switches to during the check does not get its bodies fetched by this
    // run.
    QString activeId;
    InboxUidWatermarks stored;     // read once at the start, written once at the end
    MailNewMailCounts newMail;     // in the order found
    QMap<QString, MailItem> newest;  // only for a refetched inbox
};

// Returns without a timer while quitting, with no account, or while the lifecycle port reports
// paused; a missing port counts as not paused. Calling it again while a timer exists changes
// nothing.
void MailHomeController::_resumeForegroundSync()
{
    // A focus return must not push a due check further out.
    if (_foregroundSyncTimer)
        return;
    if (_state.quitting || _state.accounts.isEmpty())
        return;
    if (_ports.lifecycle && _ports.lifecycle->state() == MailLifecycleState::paused)
        return;
    QPointer<MailHomeController> self(this);
    // The tick does not wait for the check it spawns. A tick that comes while an earlier check
    // still runs is turned away by the `syncing` test in _autoCheckInboxes.
    _foregroundSyncTimer = std::make_unique<PeriodicTimer>(timers(), 60s, [self] {
        if (self)
            spawn(self->_autoCheckInboxes());
    });
}

QCoro::Task<void> MailHomeController::_autoCheckInboxes()
{
    // `syncing` serves as the lock. There is no co_await between this test and setting the flag
    // below, so two checks on the same thread cannot both get through.
    if (_state.accounts.isEmpty() || _state.syncing || _state.loadingOlder || _state.deleting)
        co_return;
    QPointer<MailHomeController> self(this);
    // The services and the account list are copied into the coroutine, so they outlive the
    // controller across a suspension. After each co_await, `self` must be tested before members
    // are touched again.
    const std::shared_ptr<SecureAccountVault> vault = _services.vault;
    const std::shared_ptr<MailNotifications> notifications = _services.notifications;
    const QList<MailAccount> accounts = _state.accounts;
    auto check = std::make_shared<InboxCheck>();
    check->activeId = accounts[active()].id();
    _state.syncing = true;
    update();

    // The exception is held here instead of leaving at once: otherwise `syncing` would stay true
    // and block later checks, and a pending refresh would not start.
    std::exception_ptr failure;
    try {
        check->stored = co_await vault->readInboxUidWatermarks();
        if (self) {
            co_await scanMailAccountsInBatches<MailAccount>(
                accounts, [self, check](MailAccount account) { return _checkInboxIfMounted(self, check, account); });
        }
        if (self) {
            // The scan worked on the account list as it was at the start. An account removed
            // meanwhile must not leave its count or fetch time behind, so both maps are cut to the
            // accounts of now. erase returns the next iterator, which keeps the walk valid.
            QSet<QString> ids;
            for (const MailAccount& account : _state.accounts)
                ids.insert(account.id());
            for (auto it = _state.unreadCounts.begin(); it != _state.unreadCounts.end();)
                it = ids.contains(it.key()) ? std::next(it) : _state.unreadCounts.erase(it);
            for (auto it = _state.lastInboxFetch.begin(); it != _state.lastInboxFetch.end();)
                it = ids.contains(it.key()) ? std::next(it) : _state.lastInboxFetch.erase(it);
            co_await vault->writeUnreadCounts(_countsToStore());
            if (self) {
                // Accounts can change again while the counts are being written, hence a second
                // pruning for the marks. If the write of the counts throws, neither the marks are
                // stored nor any alert shown.
                for (auto it = check->stored.begin(); it != check->stored.end();)
                    it = hasAccount(it.key()) ? std::next(it) : check->stored.erase(it);
                co_await vault->writeInboxUidWatermarks(_watermarksToStore(check->stored));
            }
        }
        // Alerts come after the marks are stored. The other way round, a store that fails would
        // let the same mail be announced again at the next check.
        if (self && notifications) {
            QSet<QString> connected;
            for (const MailAccount& account : _state.accounts)
                connected.insert(account.id());
            for (const auto& [accountId, count] : newMailAlertsForConnectedAccounts(check->newMail, connected)) {
                // Each alert suspends, so both the controller and the account are looked at anew
                // on every turn.
                if (!self || isLeavingOrGone(accountId))
                    continue;
                if (!_state.smartPreferences.allowsNotification(accountId, now()))
                    continue;
                const std::optional<MailItem> newest =
                    check->newest.contains(accountId) ? std::optional<MailItem>(check->newest.value(accountId))
                                                      : std::nullopt;
                // Caught per account, so that one failed notification neither stops the others nor
                // becomes the failure of the check.
                try {
                    co_await notifications->showNewMailForAccount(accountId, count, _notificationMessage(newest));
                } catch (...) {
                    MailDiagnostics::recordLater(QStringLiteral("foreground_mail_notification"),
                                                 std::current_exception());
                }
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) {
        // The request is taken and cleared before the refresh starts, so one made during that
        // refresh is not wiped out.
        const bool pending = std::exchange(_state.refreshPending, false);
        _state.syncing = false;
        update();
        if (pending)
            spawn(_refresh());
    }
    if (failure)
        std::rethrow_exception(failure);
}

// Takes the controller as a guarded pointer, not through `this`, because the batch scan may get to
// an account after the controller is gone. The task then simply ends.
QCoro::Task<void> MailHomeController::_checkInboxIfMounted(QPointer<MailHomeController> self,
                                                          std::shared_ptr<InboxCheck> check, MailAccount account)
{
    if (self)
        co_await self->_checkInbox(std::move(check), std::move(account));
}

QCoro::Task<void> MailHomeController::_checkInbox(std::shared_ptr<InboxCheck> check, MailAccount account)
{
    QPointer<MailHomeController> self(this);
    const MailHomeMail mail = _services.mail;
    const QString accountId = account.id();
    try {
        // The old count and mark are copied before the request: both are overwritten below, and
        // the decision to fetch compares old with new.
        const std::optional<int> previousUnread =
            _state.unreadCounts.contains(accountId) ? std::optional<int>(_state.unreadCounts.value(accountId))
                                                    : std::nullopt;
        const std::optional<Json> previousMark =
            check->stored.contains(accountId) ? std::optional<Json>(check->stored.value(accountId).toJson())
                                              : std::nullopt;

        // One unreachable server must not hold the check (and with it every refresh) for minutes.
        const InboxSnapshot status = co_await withTimeout(mail.readInboxSnapshot(account), kOptionalMetadataLimit,
                                                          QStringLiteral("Inbox status"), timers());
        if (!self || !hasAccount(accountId))
            co_return;
        _state.unreadCounts.insert(accountId, status.unreadCount);
        check->newMail.append({accountId, countNewMailByUid(status, previousMark)});
        // A status whose watermark does not parse leaves the earlier mark in place, so the next
        // comparison still has something to start from.
        if (const std::optional<InboxUidWatermark> mark = InboxUidWatermark::fromJson(status.watermark())) {
            check->stored.insert(accountId, *mark);
            _state.uidWatermarks.insert(accountId, *mark);
        }

        // Accounts other than the one on screen stop here with count and mark updated. The folder
        // path is compared in upper case, so "Inbox" matches too.
        if (accountId != check->activeId || !stillCurrent(accountId, _state.folderPath)
            || _state.folderPath.toUpper() != inboxPath)
            co_return;
        const std::optional<DateTime> lastFetch = _state.lastInboxFetch.contains(accountId)
            ? std::optional<DateTime>(_state.lastInboxFetch.value(accountId))
            : std::nullopt;
        if (!shouldFetchInboxBodiesAfterStatus(status.totalCount, status.unreadCount, status.watermark(),
                                               !_state.messages.isEmpty(), lastFetch, now(), _state.totalCount,
                                               previousUnread, previousMark))
            co_return;

        MailFetchPage page = co_await mail.fetchFolderPage(account, inboxPath, _state.loadedCount, 0);
        const int fetched = _dropRepeats(page);
        if (!page.items.isEmpty())
            check->newest.insert(accountId, page.items.first());
        if (!self || !hasAccount(accountId))
            co_return;
        // The stored cache only: the memory entry stays as the last refresh left it.
        std::exception_ptr unstored;
        // The write has three outcomes: true puts the page on screen, false ends quietly, and an
        // exception is kept in `unstored` to be shown on the card.
        bool written = false;
        try {
            written = co_await _writeFolderCache(account, inboxPath, page.items);
        } catch (...) {
            unstored = std::current_exception();
        }
        // Evaluated at the time of the call, since the user may have changed account or folder
        // during the awaits. It reads members, so `self` has to be tested first.
        const auto showsThisInbox = [this, accountId] {
            const std::optional<MailAccount> shown = activeAccount();
            return shown && shown->id() == accountId && _state.folderPath.toUpper() == inboxPath;
        };
        if (unstored) {
            // The list stays as it was, as after a refresh that could not keep its page:
            // the card says why, where silence would pass for "no new mail".
            const std::optional<SecureStorageProblem> problem = _storageProblemShown(unstored);
            if (self && problem && showsThisInbox()) {
                _state.error = friendlyMailError(unstored);
                _state.storageFailure = problem;
                _state.reconnecting = false;
            }
            // Goes to the catch at the end of this method, which records it; the other accounts of
            // the batch are still checked.
            std::rethrow_exception(unstored);
        }
        if (!written || !self)
            co_return;
        if (showsThisInbox()) {
            _applyPage(page, fetched, accountId, true, false);
            // The store has just kept this list: a card saying it cannot is wrong now.
            if (_state.storageFailure) {
                _state.error.reset();
                _state.storageFailure.reset();
                _state.reconnecting = false;
            }
        }
    } catch (...) {
        // A timeout of the status request ends here as well. It happens before anything is
        // inserted, so this account keeps its former count and mark.
        MailDiagnostics::recordLater(QStringLiteral("foreground_sync"), std::current_exception());
    }
}

// Runs one backup at a time, guarded by `scheduledBackupRunning`. The flag is set after the early
// returns, so a missing backup service cannot leave it set.
QCoro::Task<void> MailHomeController::_maybeScheduledBackup()
{
    if (_state.scheduledBackupRunning || _state.accounts.isEmpty())
        co_return;
    QPointer<MailHomeController> self(this);
    const std::shared_ptr<LocalAutoBackup> backup = _services.autoBackup;
    if (!backup)
        co_return;
    _state.scheduledBackupRunning = true;
    try {
        co_await backup->maybeCreateBackup();
    } catch (...) {
        MailDiagnostics::recordLater(QStringLiteral("automatic_backup"), std::current_exception());
    }
    // Reached after success and failure alike, because the catch above swallows the exception. The
    // controller may have gone during the backup.
    if (self)
        _state.scheduledBackupRunning = false;
}
