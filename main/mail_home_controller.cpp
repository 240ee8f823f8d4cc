/*
 * Builds the home screen's controller, brings its accounts and cached inbox back at start-up, and
 * takes an account out again at sign-out. start() subscribes to the lifecycle and the window,
 * starts the backup timer and launches the tray set-up and _restore(). _restore() reads the vault,
 * shows the cached list, replays waiting notification taps and then passes to
 * _startAfterRestore(), at once or through firstScreenShown(), for the work that needs the
 * network. These steps share _state, and update() tells the view after a change. Coroutines here
 * keep a QPointer to the controller and copies of the services they use, and test the pointer
 * after a wait before touching members again.
 */
#include "main/mail_home_controller.h"

#include "core/clock.h"
#include "core/json.h"
#include "core/periodic_timer.h"
#include "data/automation/mail_smart_store.h"
#include "data/diagnostics/mail_diagnostics.h"
#include "data/mail/records/mail_cache_codec.h"
#include "data/mail/service/cpanel_mail_service.h"
#include "data/mail/service/friendly_mail_error.h"
#include "data/notifications/mail_notifications.h"
#include "ui/main_window_port.h"
#include "ui/tray_port.h"
#include "ui/ui_port.h"

#include <QMetaObject>
#include <QCoreApplication>

#include <chrono>

using namespace std::chrono_literals;

namespace {

const QString inboxPath = QStringLiteral("INBOX");

// Each call holds the service, so a fetch that outlives the screen still has it.
QCoro::Task<MailFetchPage> fetchPageOn(std::shared_ptr<const CpanelMailService> service, MailAccount account,
                                       QString folderPath, int pageCount, int offset)
{
    // The service is a by-value parameter, so it lives in the coroutine frame until the fetch
    // ends. Taking it by reference would lose that hold.
    co_return co_await service->fetchFolderPage(std::move(account), std::move(folderPath), pageCount, offset);
}

QCoro::Task<InboxSnapshot> readStatusOn(std::shared_ptr<const CpanelMailService> service, MailAccount account)
{
    co_return co_await service->readInboxSnapshot(std::move(account));
}

QCoro::Task<QList<MailFolder>> listFoldersOn(std::shared_ptr<const CpanelMailService> service, MailAccount account)
{
    co_return co_await service->listFolders(std::move(account));
}

// A free function rather than a member: it owns the vault pointer and the id, so the write can
// finish after the controller is gone. Catching everything keeps a failure out of the spawned
// task. An id of nullopt means that no account is left to select.
QCoro::Task<void> writeSelection(std::shared_ptr<SecureAccountVault> vault, std::optional<QString> accountId)
{
    try {
        co_await vault->writeSelectedAccountId(std::move(accountId));
    } catch (...) {
        // The selection is a convenience; the next change writes it again.
    }
}

// The notification service keeps these callbacks beyond the screen's life.
QCoro::Task<void> openTappedAccount(QPointer<MailHomeController> home, qint64 accountNumber)
{
    // The pointer is tested when the tap arrives, not when the callback was registered, so a tap
    // after teardown does nothing.
    if (home)
        co_await home->_openNotificationAccount(accountNumber);
}

QCoro::Task<void> openTappedTarget(QPointer<MailHomeController> home, MailNotificationTarget target)
{
    if (home)
        co_await home->_openNotificationTarget(std::move(target));
}

}  // namespace

// Each of the three functions captures its own copy of the shared pointer, so any one of them
// keeps the service alive by itself.
MailHomeMail MailHomeMail::over(std::shared_ptr<const CpanelMailService> service)
{
    return MailHomeMail{
        .fetchFolderPage =
            [service](MailAccount account, QString folderPath, int pageCount, int offset) {
                // The lambda is not a coroutine itself. It passes its captured service by value to
                // one, so the running fetch does not depend on the lambda object still existing.
                return fetchPageOn(service, std::move(account), std::move(folderPath), pageCount, offset);
            },
        .readInboxSnapshot = [service](MailAccount account) { return readStatusOn(service, std::move(account)); },
        .listFolders = [service](MailAccount account) { return listFoldersOn(service, std::move(account)); },
    };
}

MailHomeController::MailHomeController(MailHomeServices services, MailHomePorts ports, QObject* parent)
    : QObject(parent), _services(std::move(services)), _ports(ports)
{
    // Functions the caller supplied are kept and the empty ones are filled in one by one, so a
    // caller may replace a single mail operation and leave the others to the service.
    const MailHomeMail defaults = MailHomeMail::over(_services.service);
    if (!_services.mail.fetchFolderPage)
        _services.mail.fetchFolderPage = defaults.fetchFolderPage;
    if (!_services.mail.readInboxSnapshot)
        _services.mail.readInboxSnapshot = defaults.readInboxSnapshot;
    if (!_services.mail.listFolders)
        _services.mail.listFolders = defaults.listFolders;
}

// Order matters here: timers and subscriptions go first, so that none of them calls into a
// controller that is being taken apart, and only then are the waiters dealt with.
MailHomeController::~MailHomeController()
{
    _cancelTimers();
    _lifecycleSubscription.reset();
    _closeSubscription.reset();
    // Whoever waits for a deferred refresh is let go once this object is gone,
    // so that it finds the screen unmounted.
    if (_pendingRefreshDone) {
        // The completion is copied out because the member dies with this object. The call is
        // queued on the application object, since a call queued on this one would be dropped with
        // it.
        KitCompletion waiting = *_pendingRefreshDone;
        QMetaObject::invokeMethod(QCoreApplication::instance(), [waiting]() mutable { waiting.complete(); },
                                  Qt::QueuedConnection);
    }
}

// Clamps the stored index, which may be out of step with the list. With 3 accounts, a stored 4
// gives 2 and a stored -1 gives 0. An empty list also gives 0, which is no valid index then, so
// callers test for an empty list before indexing.
int MailHomeController::active() const
{
    if (_state.accounts.isEmpty() || _state.activeIndex < 0)
        return 0;
    return std::min(_state.activeIndex, int(_state.accounts.size()) - 1);
}

std::optional<MailAccount> MailHomeController::activeAccount() const
{
    if (_state.accounts.isEmpty())
        return std::nullopt;
    return _state.accounts[active()];
}

bool MailHomeController::foregroundCheckRunning() const
{
    return _foregroundSyncTimer && _foregroundSyncTimer->isActive();
}

// The empty test must come first, because active() returns 0 for an empty list and indexing it
// would be out of range.
bool MailHomeController::stillCurrent(const QString& accountId, const QString& folderPath) const
{
    return !_state.accounts.isEmpty() && _state.accounts[active()].id() == accountId && _state.folderPath == folderPath;
}

bool MailHomeController::hasAccount(const QString& accountId) const
{
    for (const MailAccount& account : _state.accounts) {
        if (account.id() == accountId)
            return true;
    }
    return false;
}

DateTime MailHomeController::now() const
{
    const IClock& clock = _ports.clock ? *_ports.clock : systemClock();
    return DateTime(clock.now(), false);
}

ITimerSource& MailHomeController::timers() const { return _ports.timers ? *_ports.timers : systemTimers(); }

// ---- set-up

void MailHomeController::start()
{
    // The callbacks below can fire after the controller is gone, so they hold this guarded pointer
    // instead of a bare this.
    QPointer<MailHomeController> self(this);
    if (_ports.lifecycle) {
        // The returned subscription is kept in a member, and the destructor releases it to end the
        // observing.
        _lifecycleSubscription = _ports.lifecycle->observe([self](MailLifecycleState lifecycle) {
            if (self)
                self->onLifecycle(lifecycle);
        });
    }
    spawn(_loadSmartPreferences());
    _scheduledBackupTimer = std::make_unique<PeriodicTimer>(timers(), 3600s, [self] {
        if (self)
            spawn(self->_maybeScheduledBackup());
    });
    if (_ports.window) {
        _closeSubscription = _ports.window->onCloseRequested([self] {
            if (self)
                self->onWindowClose();
        });
    }
    // Both runs are kept as shared results, so started() can wait for them however late it is
    // called, and more than once.
    _trayRun = SharedResult<void>(_setupWindowsTray());
    _restoreRun = SharedResult<void>(_restore());
}

QCoro::Task<void> MailHomeController::started()
{
    // Copies are taken because the controller may be destroyed during the first wait. After that
    // no member is read. Before start() both are empty and this completes at once.
    const SharedResult<void> tray = _trayRun;
    const SharedResult<void> restore = _restoreRun;
    if (!tray.isEmpty())
        co_await tray.wait();
    if (!restore.isEmpty())
        co_await restore.wait();
}

QCoro::Task<void> MailHomeController::_loadSmartPreferences()
{
    QPointer<MailHomeController> self(this);
    // The store is copied before the wait, so the load does not depend on the controller staying
    // alive.
    const std::shared_ptr<MailSmartStore> store = _services.smartStore;
    if (!store)
        co_return;
    MailSmartPreferences preferences = co_await store->load();
    if (!self)
        co_return;
    _state.smartPreferences = std::move(preferences);
    update();
}

void MailHomeController::setSearchText(const QString& text)
{
    // Unchanged text emits nothing, which spares the view a needless redraw.
    if (_state.searchText == text)
        return;
    _state.searchText = text;
    update();
}

void MailHomeController::_notice(const QString& text)
{
    if (_ports.ui)
        _ports.ui->notice(text);
}

void MailHomeController::_selectAccount(int index)
{
    _state.activeIndex = index;
    // Stays empty when there are no accounts, which stores "no selection". Otherwise the id is
    // taken through active(), so an out-of-range index still stores the account that is really
    // shown.
    std::optional<QString> id;
    if (!_state.accounts.isEmpty())
        id = _state.accounts[active()].id();
    spawn(writeSelection(_services.vault, std::move(id)));
}

void MailHomeController::_listAccounts(QList<MailAccount> accounts)
{
    _state.accounts = std::move(accounts);
    _state.restoreFailure.reset();
}

// ---- start-up restore

QCoro::Task<void> MailHomeController::_restore()
{
    QPointer<MailHomeController> self(this);
    const std::shared_ptr<SecureAccountVault> vault = _services.vault;
    const std::shared_ptr<MailNotifications> notifications = _services.notifications;

    // The person's Retry: this read, and no call of the program meanwhile, may
    // ask again to unlock the keyring whose dialog they cancelled.
    if (std::exchange(_askKeyringAgain, false))
        vault->store()->askAgainOnNextCall();
    // Begun before the notifications start, and in one turn of the store: the
    // cached list comes with the accounts, not a turn of this thread per read.
    QCoro::Task<SecureAccountVault::StartRead> reading = vault->readStart(inboxPath);

    // A click that started the program is queued by the callbacks (no accounts yet).
    std::optional<qint64> launch;
    // A failure to set up notifications must not stop the restore: the launch number is cleared
    // and the accounts are shown as after a normal start.
    if (notifications) {
        try {
            launch = co_await notifications->initialize(
                [self](qint64 number) { return openTappedAccount(self, number); },
                [self](MailNotificationTarget target) { return openTappedTarget(self, std::move(target)); });
        } catch (...) {
            launch.reset();
        }
    }
    if (!self)
        co_return;

    try {
        // The read was begun above and is only waited for here. If it throws, the outer catch
        // reports the secure storage problem.
        SecureAccountVault::StartRead read = co_await reading;
        if (!self)
            co_return;
        const QList<MailAccount> accounts = read.accounts;
        const std::optional<QString> selected = read.selectedAccountId;

        // -1 means not found yet. The account of the launching notification wins, then the stored
        // selection, then the first account. With accounts A, B, C and B selected, a launch for C
        // gives 2, no launch gives 1, and a selected id that is no longer listed gives 0.
        int index = -1;
        bool launchMatched = false;
        if (launch) {
            for (int i = 0; i < accounts.size() && index < 0; ++i) {
                if (mailNotificationIdForAccount(accounts[i].id()) == *launch) {
                    index = i;
                    launchMatched = true;
                }
            }
        }
        for (int i = 0; i < accounts.size() && index < 0 && selected; ++i) {
            if (accounts[i].id() == *selected)
                index = i;
        }
        index = std::max(index, 0);

        // Merged key by key: a stored value replaces one under the same key, and other keys
        // already in memory stay.
        for (auto it = read.unreadCounts.cbegin(); it != read.unreadCounts.cend(); ++it)
            _state.unreadCounts.insert(it.key(), it.value());
        for (auto it = read.watermarks.cbegin(); it != read.watermarks.cend(); ++it)
            _state.uidWatermarks.insert(it.key(), it.value());

        QList<MailItem> cached;
        if (!accounts.isEmpty()) {
            // This inner try keeps a bad cache apart from a failed account read: an unreadable
            // list leaves the screen with accounts and no messages, instead of the storage error
            // below.
            try {
                // A notification's account other than the selected one is read now.
                if (accounts[index].id() != read.cacheAccountId)
                    read = {.cacheAccountId = accounts[index].id(),
                            .cache = co_await vault->readMailCache(accounts[index].id(), inboxPath)};
                // A cache failure travels inside the result, apart from the accounts, so it is
                // raised only here, where the inner catch turns it into an empty list.
                if (read.cacheFailure)
                    std::rethrow_exception(read.cacheFailure);
                const std::optional<QString> stored = read.cache;
                if (stored)
                    cached = (co_await _decodeStoredList(*stored)).value_or(QList<MailItem>());
            } catch (...) {
                cached.clear();
            }
            if (!self)
                co_return;
        }

        _listAccounts(accounts);
        _state.activeIndex = index;
        _state.messages = cached;
        // The loading state is for an account with nothing to show yet. A cached list stays
        // visible while it is refreshed.
        _state.loading = !accounts.isEmpty() && cached.isEmpty();
        _state.restoring = false;
        update();

        // The launch account's inbox is held in memory before its tap is
        // replayed, so the replay shows the cached list instead of clearing it.
        if (launchMatched && !cached.isEmpty()) {
            const int count = int(cached.size());
            _folderMemory.write(_folderMemoryKey(accounts[index].id(), inboxPath),
                                MailFolderMemoryEntry{cached, count, _loadedCountOf(count), false});
            _state.folderPath = inboxPath;
        }
        const TapRefresh launchRefresh = launchMatched ? TapRefresh::always : TapRefresh::whenNotInMemory;
        // The pending tap is taken out before it is replayed, so it cannot run twice. Only the tap
        // that launched the program, with its account found, forces a refresh; another tap that
        // came in meanwhile refreshes when its folder is not in memory.
        if (const std::optional<qint64> number = std::exchange(_state.pendingNotificationAccount, std::nullopt)) {
            spawn(_openAccountFromTap(*number, number == launch ? launchRefresh : TapRefresh::whenNotInMemory));
        }
        // A spawned coroutine can run up to its first wait right here, so the controller is tested
        // again after each replay.
        if (!self)
            co_return;
        if (std::optional<MailNotificationTarget> target =
                std::exchange(_state.pendingNotificationTarget, std::nullopt)) {
            const TapRefresh refresh =
                target->accountNumber == launch ? launchRefresh : TapRefresh::whenNotInMemory;
            spawn(_openTargetFromTap(std::move(*target), refresh));
        }
        if (!self)
            co_return;

        // A tap that launched the program opens its account and refreshes it.
        const bool refresh = !launchMatched;
        // Work is held only when the view asked for it, has not drawn yet and there is a list to
        // draw. If firstScreenShown() came before the restore ended, nothing would release held
        // work, so it starts at once.
        if (_holdNetwork && !_firstScreenShown && !_state.messages.isEmpty()) {
            _heldNetwork = [self, refresh] {
                if (self)
                    self->_startAfterRestore(refresh);
            };
            // A view that never draws (a window that never shows) holds nothing for long.
            _heldNetworkTimer = timers().start(1s, [self] {
                if (self)
                    self->firstScreenShown();
            });
        } else {
            _startAfterRestore(refresh);
        }
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        if (!self)
            co_return;
        _state.restoring = false;
        _state.restoreFailure = secureStorageProblemOf(failure);
        // Reached with the tap still pending when the accounts could not be read. It is left in
        // place, not cleared, so a later restore can still replay it.
        if (_state.pendingNotificationAccount || _state.pendingNotificationTarget) {
            const QString text = QStringLiteral(
                "Secure account storage is unavailable. Unlock secure storage, reopen Quillet Pro, then tap the "
                "notification again.");
            _state.notificationError = text;
            _state.error = text;
        } else {
            _state.error = QStringLiteral("Secure account storage is unavailable. ") + friendlyMailError(failure);
        }
        update();
    }
}

// Both the view and the one-second timer may call this. Whichever comes first takes the held work
// out before running it, so the second call finds nothing to start.
void MailHomeController::firstScreenShown()
{
    _firstScreenShown = true;
    _heldNetworkTimer.reset();
    if (const std::function<void()> held = std::exchange(_heldNetwork, {}))
        held();
}

void MailHomeController::_startAfterRestore(bool refresh)
{
    QPointer<MailHomeController> self(this);
    const std::shared_ptr<MailNotifications> notifications = _services.notifications;
    if (!_state.accounts.isEmpty()) {
        // The flag is set before the request is spawned, so a second pass through here, for
        // instance after another restore, does not ask again.
        if (!_state.permissionRequested && notifications) {
            _state.permissionRequested = true;
            spawn([notifications]() -> QCoro::Task<void> {
                try {
                    co_await notifications->requestPermission();
                } catch (...) {
                }
            });
        }
        spawn(_maybeScheduledBackup());
        spawn(_loadFolders());
        if (refresh)
            spawn(_refresh());
        spawn(_seedUnreadCounts());
    }
    // The tasks above run at once up to their first wait, and one of them may have led to the
    // teardown.
    if (!self)
        return;
    // When the app is already paused the inbox check is not started. onLifecycle() starts it on
    // the next resume.
    if (!_ports.lifecycle || _ports.lifecycle->state() != MailLifecycleState::paused)
        _resumeForegroundSync();
}

// ---- lifecycle

void MailHomeController::onLifecycle(MailLifecycleState lifecycle)
{
    // Without accounts there is nothing to back up or check, so lifecycle changes are ignored.
    if (_state.accounts.isEmpty())
        return;
    if (lifecycle == MailLifecycleState::resumed) {
        spawn(_maybeScheduledBackup());
        _resumeForegroundSync();
    } else if (lifecycle == MailLifecycleState::paused) {
        _foregroundSyncTimer.reset();
    }
}

void MailHomeController::_cancelTimers()
{
    // The held work is dropped together with its timer and is not run.
    _heldNetworkTimer.reset();
    _heldNetwork = {};
    _foregroundSyncTimer.reset();
    _scheduledBackupTimer.reset();
    _retryTimer.reset();
}

// ---- signing out

std::shared_ptr<void> MailHomeController::_markAccountLeaving(const QString& accountId)
{
    // A count rather than a flag, so overlapping marks on one account do not cancel each other.
    // With two tokens the count is 2; releasing one leaves 1 and the account still counts as
    // leaving, and releasing the second removes the entry.
    ++_leavingAccounts[accountId];
    QPointer<MailHomeController> self(this);
    // The pointer holds nothing; it exists for its deleter, which a shared_ptr runs even for a
    // null pointer once the last copy is gone. The mark is therefore lifted on every way out of
    // the caller, exceptions included.
    return std::shared_ptr<void>(nullptr, [self, accountId](void*) {
        if (!self)
            return;
        if (--self->_leavingAccounts[accountId] <= 0)
            self->_leavingAccounts.remove(accountId);
    });
}

bool MailHomeController::isLeavingOrGone(const QString& accountId) const
{
    return _leavingAccounts.contains(accountId) || !hasAccount(accountId);
}

QCoro::Task<void> MailHomeController::_signOut(QString accountId)
{
    QPointer<MailHomeController> self(this);
    const std::shared_ptr<SecureAccountVault> vault = _services.vault;
    const std::shared_ptr<MailSmartStore> smartStore = _services.smartStore;
    // Marked before the removal starts: a cache write landing meanwhile is undone by its writer.
    const std::shared_ptr<void> leaving = _markAccountLeaving(accountId);

    // If this throws, nothing in memory has been touched yet, and unwinding releases the token, so
    // the account is back to normal.
    co_await vault->remove(accountId);
    // By now the vault entry is gone, so a failure here is recorded and the sign-out carries on.
    if (smartStore) {
        try {
            co_await smartStore->removeAccount(accountId);
        } catch (...) {
            MailDiagnostics::recordLater(QStringLiteral("account_sign_out"), std::current_exception());
        }
    }
    if (!self)
        co_return;

    _folderMemory.removeAccount(accountId);
    _state.unreadCounts.remove(accountId);
    _state.uidWatermarks.remove(accountId);
    _state.lastInboxFetch.remove(accountId);

    // The position is looked up after the waits, since the list may have changed during them.
    int position = -1;
    for (int i = 0; i < _state.accounts.size() && position < 0; ++i) {
        if (_state.accounts[i].id() == accountId)
            position = i;
    }
    // The account has already left the list, so there is no selection to move and only the cleared
    // counts need showing.
    if (position < 0) {
        update();
        co_return;
    }
    // Must be read before the list shrinks, because active() clamps to the current list.
    const int shownBefore = active();
    const bool wasShown = position == shownBefore;
    _listAccounts(mailAccountsAfterSignOut(_state.accounts, accountId));
    // Keeps the same account shown where possible. With A, B, C and C shown (2), removing A gives
    // 1, which is still C. Removing C itself gives min(2, 1) = 1, so B is shown. Removing C while
    // A is shown leaves 0.
    int next = 0;
    if (!_state.accounts.isEmpty()) {
        if (wasShown)
            next = std::min(position, int(_state.accounts.size()) - 1);
        else
            next = position < shownBefore ? shownBefore - 1 : shownBefore;
    }
    // Must follow _listAccounts(), because the stored id is read from the shortened list at the
    // new index.
    _selectAccount(next);
    // The open folder, messages, preview and selection belong to the removed account, so they are
    // reset. When another account is shown, its view is left as it is.
    if (wasShown) {
        _state.messages.clear();
        _state.loading = !_state.accounts.isEmpty();
        _state.folders.clear();
        _state.folderPath = inboxPath;
        _state.loadedCount = pageSize;
        _state.totalCount = 0;
        _state.hasMore = false;
        _state.preview.reset();
        _state.selectedIds.clear();
        _state.selectionMode = false;
        _state.error.reset();
    }
    update();

    if (_state.accounts.isEmpty()) {
        // With no account left, the periodic inbox check has nothing to do and is stopped.
        _foregroundSyncTimer.reset();
    } else if (wasShown) {
        // Folders and messages are loaded one after the other, and the controller is tested again
        // in between because it may go during the first wait.
        spawn([self]() -> QCoro::Task<void> {
            if (self)
                co_await self->_loadFolders();
            if (self)
                co_await self->_refresh();
        });
    }
}

// ---- the stored folder cache

QString MailHomeController::mailCacheText(const QList<MailItem>& items) { return encodeMailCache(items); }

std::optional<QList<MailItem>> MailHomeController::mailCacheItems(const QString& text) { return decodeMailCache(text); }
