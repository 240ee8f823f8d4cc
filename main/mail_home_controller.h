#pragma once

#include "core/async.h"
#include "core/time.h"
#include "data/accounts/mail_account.h"
#include "data/accounts/secure_storage_failure.h"
#include "data/accounts/secure_account_vault.h"
#include "data/appearance/mail_appearance.h"
#include "data/automation/mail_smart_preferences.h"
#include "data/mail/records/mail_conversations.h"
#include "data/mail/records/mail_folder_memory_cache.h"
#include "data/mail/records/mail_item.h"
#include "data/mail/records/mail_records.h"
#include "data/notifications/mail_notification_payload.h"
#include "main/mail_home_services.h"
#include "ui/app_lifecycle.h"
#include "ui/kit_completion.h"
#include "ui/ui_port.h"

#include <QCoroTask>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

struct MailDetailPageArguments;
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
        // The start-up restore could not read the accounts, and why.
        std::optional<SecureStorageProblem> restoreFailure;
        // The last refresh failed for this want of secure storage, not of the
        // connection; none for every other failure.
        std::optional<SecureStorageProblem> storageFailure;
        QString folderPath = QStringLiteral("INBOX");
        bool searchOpen = false;
        QString searchText;
        UnreadCounts unreadCounts;
        InboxUidWatermarks uidWatermarks;
        QMap<QString, DateTime> lastInboxFetch;
        bool permissionRequested = false;
        std::optional<qint64> pendingNotificationAccount;
        std::optional<MailNotificationTarget> pendingNotificationTarget;
        // The message the user picked for the reading pane; none until one is
        // picked (the pane then shows the list's first conversation).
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
    // For a view that calls firstScreenShown(): behind a restored list the
    // restore's network work (folders, first refresh, unread counts, the
    // 60-second check) waits until the view has drawn it (at most a second),
    // so that none of its results or failures is handled before the list is
    // on screen. Without a stored list it starts at once, as without this.
    void holdNetworkUntilFirstScreen() { _holdNetwork = true; }
    // The view drew its first screen after the restore: held work starts now.
    void firstScreenShown();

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
    // After the restore: the permission question, the scheduled backup, the
    // folders, the first refresh (`refresh`), the unread counts, the 60-second check.
    void _startAfterRestore(bool refresh);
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
    // Its caller shows the new state.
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
    // The loaded count a list keeps for `count` messages: never below one page,
    // so a list shown again never fetches fewer than it showed.
    static int _loadedCountOf(int count);
    QCoro::Task<void> _saveCurrentFolderSnapshot(MailAccount account, QString folderPath);
    QCoro::Task<void> _invalidateFolderCache(QString accountId, QString folderPath);

    // ---- foreground inbox check and lifecycle
    void _resumeForegroundSync();
    QCoro::Task<void> _autoCheckInboxes();
    QCoro::Task<void> _maybeScheduledBackup();

    // ---- notification taps (each brings the window forward first, as the
    // system does for a clicked notification on Windows)
    QCoro::Task<void> _openNotificationAccount(qint64 accountNumber);
    QCoro::Task<void> _openNotificationTarget(MailNotificationTarget target);

    // ---- tray and window close
    QCoro::Task<void> _setupWindowsTray();
    // Shows, un-minimises, raises and focuses the window.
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


    // What the home screen hands on from the root: the current appearance
    // (Ghost Mode, the list layout), its change callback and the app lock.
    struct RootHooks {
        std::function<void(MailAppearance)> onAppearanceChanged;
        bool lockEnabled = false;
        std::function<QCoro::Task<bool>(bool)> onLockSettingChanged;
    };
    void setAppearance(MailAppearance appearance);
    const MailAppearance& appearance() const { return _appearance; }
    void setRootHooks(RootHooks hooks) { _rootHooks = std::move(hooks); }

    // The error card's retry: the refresh, or the whole restore again when
    // the accounts could not be read at start, whose read may then ask once
    // more to unlock a keyring whose unlock the person cancelled.
    QCoro::Task<void> _retrySecureConnection();

    // ---- folder presentation
    // "Sent", "Inbox", "Drafts", "Trash", "Spam", "Archive" or the folder's
    // own last name segment (its path when that is empty). Only the account's
    // real Trash is titled "Trash": a nested "Projects/Bin" keeps "Bin". (On
    // Graph, where paths are ids, the name decides; the server refuses to
    // empty anything but Deleted Items.)
    QString _folderTitle(const MailFolder& folder) const;
    // A kit icon name by the title: inbox, send, draft, delete, report, archive, folder.
    QString _folderIcon(const MailFolder& folder) const;
    bool _isSystemFolder(const MailFolder& folder) const;
    // The folders in the one order every folder list shows: Inbox, Drafts,
    // Sent, Archive, Spam and Trash first, then the others by name.
    QList<MailFolder> _inListOrder(QList<MailFolder> folders) const;
    // The open folder's title ("Inbox" before the folder list is loaded).
    QString _activeFolderName() const;
    bool _isSpamFolderPath(const QString& path) const;

    // ---- single-message actions
    // "read", "unread", "star", "archive", "spam", "not_spam" or "delete" for
    // `sourceAccount` (none: the active account). True when the server took
    // it (for "delete": when it confirmed a deletion).
    QCoro::Task<bool> _actOnMail(MailItem item, QString action, std::optional<MailAccount> sourceAccount = std::nullopt);
    // The action sheet of a right click; its result is acted on only while
    // the account and folder it was opened for are still shown.
    // `copyCode`, given with the message's one-time code, is offered as "Copy code · <code>".
    QCoro::Task<void> _showMailActions(MailItem item, std::optional<QString> code = std::nullopt,
                                       std::function<void()> copyCode = {});
    // A top button of the action sheet: tonal, with icon and label.
    static UiAction _sheetAction(QString icon, QString label, QString action);
    // Opens the detail screen (marking the message read unless Ghost Mode is
    // on) and completes when it closes.
    QCoro::Task<void> _open(MailItem item, QList<MailItem> conversation = {});
    // What the detail screen of `item` is opened with, bound to `account`.
    MailDetailPageArguments _detailArguments(MailItem item, QList<MailItem> conversation, MailAccount account);
    // After a move the server took, with the folder still shown: the message
    // leaves the list, the list is stored, the folder refreshed.
    QCoro::Task<void> _moveApplied(MailAccount account, MailItem item);
    // After a refresh of the message's folder, still shown: whether the list
    // proves the message no longer there.
    bool _refreshShowsGone(const QString& accountId, const MailItem& item) const;
    // After that refresh: whether an action on `item` that failed with
    // `failure` went through all the same, only its answer lost.
    bool _lostAnswerShowsDone(const QString& accountId, const MailItem& item, std::exception_ptr failure) const;
    // A move that failed with `failure`: true when only the server's answer
    // was lost, the folder (refreshed here unless `refreshed`) showing the
    // message gone; the destination's cache is then dropped, as after a move.
    QCoro::Task<bool> _moveWentThrough(QString accountId, MailItem item, QString destination,
                                       std::exception_ptr failure, bool refreshed);
    // "Message sent." with "View Sent", until acted on or dismissed.
    void _showSentShortcut();
    QCoro::Task<void> _openSentFolder();

    // ---- deletion, empty Trash and bulk actions
    // Runs one deletion or bulk operation behind the blocking "Updating
    // mailbox" dialog; refuses a second with StateError "Another delete
    // operation is in progress".
    QCoro::Task<int> _runDeleting(std::function<QCoro::Task<int>(UiProgressReport)> operation);
    // Waits up to 60 s for a running refresh, then refreshes the open folder.
    QCoro::Task<void> _reloadAfterDeletion(UiProgressReport report);
    // Drops the confirmed messages from the stored and in-memory caches and,
    // while still shown, from the list.
    QCoro::Task<void> _removeServerConfirmedFromCache(MailAccount account, QString folderPath,
                                                      QSet<QString> identities);
    // Deletes the loaded messages of the message's sender, after confirmation.
    QCoro::Task<void> _deleteSenderMessages(MailItem item);
    QCoro::Task<void> _emptyTrash();
    bool _isTrashOpen() const;
    QCoro::Task<void> _bulkAction(QString action);
    QCoro::Task<void> _bulkDelete();

    struct BulkMenuItem {
        QString label;
        QString action;
    };
    // The bulk-actions menu ("More actions for selected emails").
    struct BulkActionsMenu {
        bool enabled = false;
        QList<BulkMenuItem> items;
    };
    BulkActionsMenu _bulkActionsMenu() const;
    // The narrow layout's selection bar.
    struct SelectionBar {
        bool checked = false;
        bool checkEnabled = false;
        QString label;              // "<n> of <m> selected" or "Select all loaded messages"
        bool showBulkActions = false;  // the menu and "Delete selected emails"
        bool deleteEnabled = false;
        bool exitEnabled = false;
    };
    SelectionBar _mobileSelectionBar() const;
    void _toggleSelectAllVisible();
    // "Exit selection": clears the selection and leaves selection mode.
    void _exitSelection();
    // A long press: selection mode on, the message selected.
    void _startSelection(const MailItem& item);
    // A tap in selection mode.
    void _toggleSelected(const MailItem& item);
    // The loaded messages the search text lets through.
    QList<MailItem> _visibleSelectableMessages() const;
    // The derived filters and conversations of the shown list and search text.
    const MailListDerivedIndex& listIndex() const;

    // ---- accounts
    static constexpr int maxAccounts = 25;
    QCoro::Task<void> _addAccount();
    QCoro::Task<void> _editAccount(MailAccount account);
    QCoro::Task<bool> _removeAccount(int index);
    QCoro::Task<bool> _removeAccountById(QString id);
    // The "Your accounts" sheet.
    QCoro::Task<void> _accountPicker();
    // Shows the account at `index` from its Inbox and loads it (the picker's
    // and the drawer's tap).
    void _showAccount(int index);
    QCoro::Task<void> _openSettings();
    QCoro::Task<void> _openSmartAutomation();

    // ---- folder creation, compose and subscriptions
    QCoro::Task<void> _createFolder();
    // Opens the compose screen for the shown account (add account when there
    // is none); after a send it drops the cached Sent folder, refreshes while
    // the account is still shown and offers "View Sent".
    QCoro::Task<void> _compose();
    QCoro::Task<void> _showSubscriptions();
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
    friend class MailHomeViewState;  // the views' own flags and their state updates
    enum class TapRefresh { whenNotInMemory, always };
    struct InboxCheck;

    void update() { Q_EMIT changed(); }
    // The account list as read or changed here; a failed start-up read no longer
    // stands for it, so neither an add nor an empty list after sign-out takes
    // that failure for the state they are in.
    void _listAccounts(QList<MailAccount> accounts);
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
    // The want of secure storage that the sync card tells as such (the disk
    // full, its folder gone); none for a failure of anything else.
    static std::optional<SecureStorageProblem> _storageProblemShown(std::exception_ptr failure);
    // The stored maps without the entries of leaving accounts.
    UnreadCounts _countsToStore() const;
    InboxUidWatermarks _watermarksToStore(InboxUidWatermarks watermarks) const;
    MailNotificationMessage _notificationMessage(const std::optional<MailItem>& newest) const;
    // Shows a fetched page of the open folder, its messages once each;
    // `fetched` is how many the server listed. A refresh also clears the error.
    void _applyPage(const MailFetchPage& page, int fetched, const QString& accountId, bool inbox, bool fromRefresh);
    // A page with each message once; how many the server listed.
    static int _dropRepeats(MailFetchPage& page);
    // A stored folder list as the lists show it, each message once (none when unreadable).
    static QCoro::Task<std::optional<QList<MailItem>>> _decodeStoredList(QString text);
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

    // After an account was stored by an add (or an edit that came back with
    // another address): list, selection, permission, seeding, folders; the
    // vault's add first unless the add-account screen `stored` it already.
    // After a failed start-up restore, the whole restore instead, with the
    // account selected. True when the folders were reached and the final
    // refresh is due.
    QCoro::Task<bool> _storeAddedAccount(MailAccount account, bool stored);
    // The rest of an add once the page gave an account: storing it (unless
    // `stored`), the end of `addingAccount`, then the refresh.
    QCoro::Task<void> _finishAdd(MailAccount account, bool stored = false);
    // The shown mail of a newly shown account: its Inbox, nothing loaded yet.
    void _resetShownMail();
    // The folders of `account`: the shown list for the active account, else the server's.
    QCoro::Task<QList<MailFolder>> _foldersOf(MailAccount account);
    // Where "archive", "spam" or "not_spam" moves to among `folders`.
    std::optional<MailFolder> _moveDestination(const QList<MailFolder>& folders, const QString& action) const;
    QCoro::Task<void> _moveFromSheet(MailItem item, MailAccount account, QString folderPath);
    // The runner's operation deleting `targets`, then reloading; each message
    // the server confirms adds the identities it stands for to `confirmed`.
    std::function<QCoro::Task<int>(UiProgressReport)> _deletion(MailAccount account, QList<MailItem> targets,
                                                                std::shared_ptr<QSet<QString>> confirmed);
    // Asks `question`; once confirmed, with the account and folder still shown,
    // deletes `targets` through the runner, hands the count to `done` and
    // takes what the server confirmed out of the caches.
    QCoro::Task<void> _confirmedDeletion(MailAccount account, QString folderPath, QList<MailItem> targets,
                                         UiDialogRequest question, QString failureEvent, std::function<void(int)> done);
    // A question with "Cancel" ("no") and a destructive confirming button ("yes").
    static UiDialogRequest _question(QString title, QString text, QString confirmLabel, QString objectName);
    // Opens a page by name when this build registers it; otherwise nothing opens.
    QCoro::Task<std::any> _openPage(QString name, std::any arguments);

    MailHomeServices _services;
    MailHomePorts _ports;
    MailAppearance _appearance;
    RootHooks _rootHooks;
    mutable MailListDerivedIndex _listIndex;
    mutable SharedMailList _listSource;
    State _state;
    MailFolderMemoryCache _folderMemory;
    std::unique_ptr<TimerHandle> _retryTimer;
    // The restore's network work, while it waits for the first screen.
    bool _holdNetwork = false;
    bool _firstScreenShown = false;
    std::function<void()> _heldNetwork;
    std::unique_ptr<TimerHandle> _heldNetworkTimer;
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
    // The next restore's read of the accounts may ask to unlock the keyring again.
    bool _askKeyringAgain = false;
};
