#pragma once

#include "core/async.h"
#include "core/time.h"
#include "data/accounts/mail_account.h"
#include "data/accounts/secure_account_vault.h"
#include "data/automation/mail_smart_preferences.h"
#include "data/mail/mail_folder_memory_cache.h"
#include "data/mail/mail_item.h"
#include "data/mail/mail_records.h"
#include "data/notifications/mail_notification_payload.h"
#include "main/mail_home_services.h"
#include "ui/app_lifecycle.h"
#include "ui/kit_completion.h"

#include <QCoroTask>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <exception>
#include <memory>
#include <optional>

class PeriodicTimer;
class TimerHandle;
class TrayIconPort;

// The home screen's controller and the controller of the whole application:
// it owns the services for the life of the window, holds the accounts, the
// open folder and its messages, the caches, the timers and the busy flags, and
// runs the start-up restore, the refresh cycle with its retries, paging, the
// 60-second inbox check, the scheduled-backup tick, notification taps, the
// tray and the quit sequence. The view renders `state()` and forwards input.
//
// Every operation that waits captured the account and folder it works for and
// applies its result only while they are still the shown ones (stillCurrent).
// Destroying the controller is the screen's teardown: waits that end later
// find it gone and drop their results.
class MailHomeController : public QObject {
    Q_OBJECT
public:
    static constexpr int pageSize = 50;
    static constexpr int maxRetryAttempts = 3;
    static constexpr double loadMoreDistance = 260.0;

    struct State {
        MailSmartPreferences smartPreferences;
        MailSmartView smartView = MailSmartView::all;
        bool scheduledBackupRunning = false;
        QList<MailAccount> accounts;
        QList<MailItem> messages;  // the open folder, newest first
        QList<MailFolder> folders;
        int activeIndex = 0;       // read through active()
        bool restoring = true;
        bool syncing = false;      // a refresh or an inbox check runs
        bool loading = false;      // the list was empty when its fetch began
        bool addingAccount = false;
        bool importingBackup = false;
        bool exportingBackup = false;
        bool refreshPending = false;
        std::optional<QString> error;
        int retryAttempts = 0;
        bool reconnecting = false;
        bool retrying = false;
        std::optional<QString> notificationError;
        QString folderPath = QStringLiteral("INBOX");
        bool searchOpen = false;
        QString searchText;
        UnreadCounts unreadCounts;
        InboxUidWatermarks uidWatermarks;
        QMap<QString, DateTime> lastInboxFetch;
        bool permissionRequested = false;
        std::optional<qint64> pendingNotificationAccount;
        std::optional<MailNotificationTarget> pendingNotificationTarget;
        std::optional<MailItem> preview;
        QSet<QString> selectedIds;
        bool selectionMode = false;
        int loadedCount = pageSize;
        int totalCount = 0;
        bool hasMore = false;
        bool loadingOlder = false;
        bool deleting = false;
        bool signingOut = false;
        bool quitting = false;
        double sidebarWidth = 240.0;
        double listWidth = 390.0;
        bool sidebarCollapsed = false;
        bool listCollapsed = false;
    };

    // The button after the last message while older pages remain.
    struct LoadMoreButton {
        QString label;
        bool busy = false;  // a small progress circle instead of the arrow
        bool enabled = true;
    };

    MailHomeController(MailHomeServices services, MailHomePorts ports, QObject* parent = nullptr);
    ~MailHomeController() override;

    const State& state() const { return _state; }
    // The active index clamped to the list (0 for an empty list).
    int active() const;
    std::optional<MailAccount> activeAccount() const;
    const std::shared_ptr<const CpanelMailService>& service() const { return _services.service; }
    MailFolderMemoryCache& folderMemory() { return _folderMemory; }
    bool retryScheduled() const { return _retryTimer != nullptr; }
    bool foregroundCheckRunning() const;
    bool trayUp() const { return _trayIcon != nullptr; }

    // The set-up when the screen is first shown: lifecycle observer, smart
    // preferences, the hourly backup tick, the close listener, then the tray
    // and the restore side by side (neither waited for).
    void start();
    // Completes when the tray set-up and the restore that start() began have ended.
    QCoro::Task<void> started();

    // The still-current test: the controller exists, there is an account, the
    // active one has `accountId` and the open folder is `folderPath`.
    bool stillCurrent(const QString& accountId, const QString& folderPath) const;
    static bool stillCurrent(const QPointer<MailHomeController>& home, const QString& accountId,
                             const QString& folderPath)
    {
        return home && home->stillCurrent(accountId, folderPath);
    }
    bool hasAccount(const QString& accountId) const;

    // ---- start-up restore and shared helpers
    QCoro::Task<void> _restore();
    void _notice(const QString& text);
    // Sets the active index and stores the selection without waiting (a
    // failing write is ignored). Emits nothing: callers update in one step.
    void _selectAccount(int index);
    QCoro::Task<void> _loadSmartPreferences();
    void setSearchText(const QString& text);

    // ---- refresh cycle and paging
    // Reloads the open folder's first loadedCount messages. When a refresh,
    // inbox check or older page is running it is deferred and runs once after
    // it; either way this completes when the run that serves it has ended.
    QCoro::Task<void> _refresh();
    void _scheduleTransientRefreshRetry(const QString& accountId, const QString& folderPath, std::exception_ptr error);
    static bool _isTransientMailNetworkFailure(std::exception_ptr error);
    QCoro::Task<void> _loadMore();
    // The list's scroll listener.
    void _loadMoreWhenNearBottom(bool canScroll, double pixelsBelow);
    LoadMoreButton _loadMoreMessagesButton() const;
    QCoro::Task<void> _selectFolder(MailFolder folder);
    QCoro::Task<void> _loadFolders();
    QCoro::Task<void> _seedUnreadCounts();
    static QString _folderMemoryKey(const QString& accountId, const QString& folderPath);
    QCoro::Task<void> _saveCurrentFolderSnapshot(MailAccount account, QString folderPath);
    QCoro::Task<void> _invalidateFolderCache(QString accountId, QString folderPath);

    // ---- foreground inbox check and lifecycle
    void _resumeForegroundSync();
    QCoro::Task<void> _autoCheckInboxes();
    QCoro::Task<void> _maybeScheduledBackup();

    // ---- notification taps
    QCoro::Task<void> _openNotificationAccount(qint64 accountNumber);
    QCoro::Task<void> _openNotificationTarget(MailNotificationTarget target);

    // ---- tray and window close
    QCoro::Task<void> _setupWindowsTray();
    void _showFromTray();
    void onWindowClose();
    QCoro::Task<void> _quitFromTray();

    // ---- signing out
    // The removal of a sign-out once confirmed: the account is marked as
    // leaving, then everything kept for it is removed (vault, smart
    // automation entries, memory), the list is updated and, when it was the
    // shown account, the next one is loaded. A failing vault removal is thrown
    // and leaves the home screen's memory unchanged.
    QCoro::Task<void> _signOut(QString accountId);
    // While the returned token lives, cache writers treat the account as gone.
    std::shared_ptr<void> _markAccountLeaving(const QString& accountId);
    // Leaving, or no longer among the accounts.
    bool isLeavingOrGone(const QString& accountId) const;

    // ---- backup export and import
    // What the settings screen's backup rows run. The export asks a new
    // passphrase, collects every account and its cached folders behind a
    // progress dialog, proves the encrypted result opens again and offers it
    // for saving. The import picks a file, asks its passphrase, decrypts and
    // validates it against the accounts here, asks for confirmation and for
    // approval of new custom servers, then writes the new accounts and their
    // cached mail, undoing every write when that fails part-way. Each ends in
    // one notice (none when cancelled).
    QCoro::Task<void> _exportBackup();
    QCoro::Task<void> _importBackup();
    // The passphrase dialog: create asks a new one twice; none when cancelled.
    QCoro::Task<std::optional<QString>> _askBackupPassphrase(bool create);
    // A backup export or import, adding an account or signing out runs.
    bool accountOrBackupBusy() const;

    // The stored cache form of a folder list, and back (none when unreadable).
    static QString mailCacheText(const QList<MailItem>& items);
    static std::optional<QList<MailItem>> mailCacheItems(const QString& text);

Q_SIGNALS:
    void changed();

private:
    enum class TapRefresh { whenNotInMemory, always };
    struct InboxCheck;

    void update() { Q_EMIT changed(); }
    DateTime now() const;
    ITimerSource& timers() const;
    void onLifecycle(MailLifecycleState lifecycle);
    // The shared result of the run that will serve a refresh request, or none
    // when nothing runs (no account).
    std::optional<KitCompletion> _requestRefresh();
    QCoro::Task<void> _runRefresh(KitCompletion done);
    // Writes a folder's cache and, when the account left meanwhile, deletes
    // it again. True when the write stands.
    QCoro::Task<bool> _writeFolderCache(MailAccount account, QString folderPath, QList<MailItem> items);
    // The stored maps without the entries of leaving accounts.
    UnreadCounts _countsToStore() const;
    InboxUidWatermarks _watermarksToStore(InboxUidWatermarks watermarks) const;
    MailNotificationMessage _notificationMessage(const std::optional<MailItem>& newest) const;
    // Shows a fetched page of the open folder; a refresh also clears the error.
    void _applyPage(const MailFetchPage& page, const QString& accountId, bool inbox, bool fromRefresh);
    // Steps of one refresh run between its start and its end; a failure is the run's.
    QCoro::Task<void> _refreshCycle(MailAccount account, QString folderPath);
    QCoro::Task<void> _checkInbox(std::shared_ptr<InboxCheck> check, MailAccount account);
    static QCoro::Task<void> _checkInboxIfMounted(QPointer<MailHomeController> self, std::shared_ptr<InboxCheck> check,
                                                  MailAccount account);
    QCoro::Task<void> _openAccountFromTap(qint64 accountNumber, TapRefresh refresh);
    QCoro::Task<void> _openTargetFromTap(MailNotificationTarget target, TapRefresh refresh);
    void _disposeTray(std::unique_ptr<TrayIconPort> icon, const QString& failureEvent);
    void _cancelTimers();
    // The import up to its closing notice; none when a step was cancelled or the screen went.
    QCoro::Task<std::optional<QString>> _importBackupSteps();

    MailHomeServices _services;
    MailHomePorts _ports;
    State _state;
    MailFolderMemoryCache _folderMemory;
    std::unique_ptr<TimerHandle> _retryTimer;
    std::unique_ptr<PeriodicTimer> _foregroundSyncTimer;
    std::unique_ptr<PeriodicTimer> _scheduledBackupTimer;
    std::unique_ptr<TrayIconPort> _trayIcon;
    std::shared_ptr<void> _lifecycleSubscription;
    std::shared_ptr<void> _closeSubscription;
    // Waiters of the refresh that a deferred request will run.
    std::optional<KitCompletion> _pendingRefreshDone;
    QMap<QString, int> _leavingAccounts;
    SharedResult<void> _trayRun;
    SharedResult<void> _restoreRun;
};
