// The refresh cycle with its retries, older pages, folder switches, the
// folder list, unread-count seeding and the folder caches.

#include "main/mail_home_controller.h"

#include "core/errors.h"
#include "core/worker.h"
#include "data/diagnostics/mail_diagnostics.h"
#include "data/mail/records/mail_cache_codec.h"
#include "data/mail/records/mail_inbox_status.h"
#include "data/mail/service/friendly_mail_error.h"
#include "data/mail/service/mail_fetch_guard.h"
#include "data/notifications/mail_notifications.h"

#include <QSet>

#include <algorithm>
#include <array>
#include <chrono>

using namespace std::chrono_literals;

namespace {

const QString inboxPath = QStringLiteral("INBOX");

bool isInbox(const QString& folderPath) { return folderPath.toUpper() == inboxPath; }

}  // namespace

// No connection is at fault in these: the card says what is.
std::optional<SecureStorageProblem> MailHomeController::_storageProblemShown(std::exception_ptr failure)
{
    const SecureStorageProblem problem = secureStorageProblemOf(failure);
    if (problem == SecureStorageProblem::diskFull || problem == SecureStorageProblem::storeMoved)
        return problem;
    return std::nullopt;
}

namespace {

// The UIDVALIDITY a list was numbered under, if it says.
std::optional<qint64> numberingOf(const QList<MailItem>& items)
{
    for (const MailItem& item : items) {
        if (item.uidValidity())
            return item.uidValidity();
    }
    return std::nullopt;
}

// A page numbered under another UIDVALIDITY than the list shown: the folder
// was renumbered in between, and the page may hold shown messages again
// under new UIDs.
bool renumberedSince(const QList<MailItem>& shown, const QList<MailItem>& page)
{
    const std::optional<qint64> before = numberingOf(shown);
    const std::optional<qint64> now = numberingOf(page);
    return before && now && *before != *now;
}

}  // namespace

int MailHomeController::_loadedCountOf(int count) { return std::max(count, int(pageSize)); }

QString MailHomeController::_folderMemoryKey(const QString& accountId, const QString& folderPath)
{
    return mailFolderMemoryKey(accountId, folderPath);
}

QCoro::Task<void> MailHomeController::_refresh()
{
    const std::optional<KitCompletion> serving = _requestRefresh();
    if (serving)
        co_await serving->wait();
}

std::optional<KitCompletion> MailHomeController::_requestRefresh()
{
    if (_state.accounts.isEmpty()) {
        // Nothing left to refresh: a deferred run will never come.
        if (_pendingRefreshDone) {
            KitCompletion waiting = *_pendingRefreshDone;
            _pendingRefreshDone.reset();
            waiting.complete();
        }
        return std::nullopt;
    }
    if (_state.syncing || _state.loadingOlder) {
        _state.refreshPending = true;
        if (!_pendingRefreshDone)
            _pendingRefreshDone.emplace();
        return _pendingRefreshDone;
    }
    // This run serves the requests deferred so far.
    const KitCompletion done = _pendingRefreshDone.value_or(KitCompletion());
    _pendingRefreshDone.reset();
    spawn(_runRefresh(done));
    return done;
}

QCoro::Task<void> MailHomeController::_runRefresh(KitCompletion done)
{
    QPointer<MailHomeController> self(this);
    if (_state.retrying)
        _state.retrying = false;
    else
        _state.retryAttempts = 0;

    const MailAccount account = _state.accounts[active()];
    const QString accountId = account.id();
    const QString folderPath = _state.folderPath;
    const bool hadError = _state.error.has_value();
    _retryTimer.reset();

    _state.syncing = true;
    _state.notificationError.reset();
    if (_state.messages.isEmpty())
        _state.loading = true;
    _state.reconnecting = hadError;
    update();

    std::exception_ptr failure;
    try {
        co_await _refreshCycle(account, folderPath);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        MailDiagnostics::recordLater(QStringLiteral("mail_refresh"), failure);
        if (stillCurrent(self, accountId, folderPath)) {
            _state.error = friendlyMailError(failure);
            _state.storageFailure = _storageProblemShown(failure);
            _state.reconnecting = false;
            // Shown with the end of the run below: one render, not three.
            _scheduleTransientRefreshRetry(accountId, folderPath, failure);
        }
    }
    if (self) {
        const bool pending = std::exchange(_state.refreshPending, false);
        _state.syncing = false;
        if (stillCurrent(accountId, folderPath))
            _state.loading = false;
        update();
        done.complete();
        if (pending)
            spawn(_refresh());
    } else {
        done.complete();
    }
}

QCoro::Task<void> MailHomeController::_refreshCycle(MailAccount account, QString folderPath)
{
    QPointer<MailHomeController> self(this);
    const std::shared_ptr<SecureAccountVault> vault = _services.vault;
    const std::shared_ptr<MailNotifications> notifications = _services.notifications;
    const MailHomeMail mail = _services.mail;
    const QString accountId = account.id();

    // The stored list first, so an empty screen shows saved mail during the fetch.
    if (_state.messages.isEmpty()) {
        try {
            const std::optional<QString> stored = co_await vault->readMailCache(accountId, folderPath);
            std::optional<QList<MailItem>> items;
            if (stored && stillCurrent(self, accountId, folderPath) && _state.messages.isEmpty())
                items = co_await _decodeStoredList(*stored);
            if (items && stillCurrent(self, accountId, folderPath) && _state.messages.isEmpty()) {
                _state.messages = std::move(*items);
                update();
            }
        } catch (...) {
        }
        if (!self)
            co_return;
    }

    const int loaded = _state.loadedCount;
    MailFetchPage page = co_await mail.fetchFolderPage(account, folderPath, loaded, 0);
    const int fetched = _dropRepeats(page);
    if (!self || !hasAccount(accountId))
        co_return;

    // Written even when the user moved on: the list is that folder's newest state.
    if (!co_await _writeFolderCache(account, folderPath, page.items) || !self)
        co_return;
    // The entry keeps how many the list asks for, not how many there were: a
    // folder that held 6 must fetch 8 once 2 more arrive.
    _folderMemory.write(_folderMemoryKey(accountId, folderPath),
                        MailFolderMemoryEntry{page.items, page.totalCount, _loadedCountOf(loaded),
                                              fetched < page.totalCount});

    const bool inbox = isInbox(folderPath);
    if (stillCurrent(accountId, folderPath)) {
        _applyPage(page, fetched, accountId, inbox, true);
        _state.retryAttempts = 0;
    }

    if (inbox) {
        const auto readStatus = mail.readInboxSnapshot;
        const std::optional<InboxSnapshot> status = co_await fetchOptionalMailMetadata(
            [readStatus, account] { return readStatus(account); },
            [](std::exception_ptr error) { MailDiagnostics::recordLater(QStringLiteral("inbox_metadata"), error); },
            timers());
        if (!self)
            co_return;
        if (status && hasAccount(accountId)) {
            InboxUidWatermarks stored = co_await vault->readInboxUidWatermarks();
            if (!self)
                co_return;
            std::optional<Json> previous;
            if (stored.contains(accountId))
                previous = stored.value(accountId).toJson();
            else if (_state.uidWatermarks.contains(accountId))
                previous = _state.uidWatermarks.value(accountId).toJson();
            const int newMail = countNewMailByUid(*status, previous);
            _state.unreadCounts.insert(accountId, status->unreadCount);
            if (const std::optional<InboxUidWatermark> mark = InboxUidWatermark::fromJson(status->watermark())) {
                stored.insert(accountId, *mark);
                _state.uidWatermarks.insert(accountId, *mark);
                co_await vault->writeInboxUidWatermarks(_watermarksToStore(stored));
                if (!self)
                    co_return;
            }
            if (newMail > 0 && notifications && !isLeavingOrGone(accountId)
                && _state.smartPreferences.allowsNotification(accountId, now())) {
                const std::optional<MailItem> newest =
                    page.items.isEmpty() ? std::nullopt : std::optional<MailItem>(page.items.first());
                try {
                    co_await notifications->showNewMailForAccount(accountId, newMail, _notificationMessage(newest));
                } catch (...) {
                }
                if (!self)
                    co_return;
            }
        }
    }
    co_await vault->writeUnreadCounts(_countsToStore());
}

int MailHomeController::_dropRepeats(MailFetchPage& page)
{
    const int fetched = int(page.items.size());
    page.items = withoutRepeatedIdentities(std::move(page.items));
    return fetched;
}

QCoro::Task<std::optional<QList<MailItem>>> MailHomeController::_decodeStoredList(QString text)
{
    co_return co_await runOnWorker([text = std::move(text)] {
        std::optional<QList<MailItem>> items = decodeMailCache(text);
        if (items)
            *items = withoutRepeatedIdentities(std::move(*items));
        return items;
    });
}

void MailHomeController::_applyPage(const MailFetchPage& page, int fetched, const QString& accountId, bool inbox,
                                    bool fromRefresh)
{
    const std::optional<MailItem> previous = _state.preview;
    _state.messages = page.items;
    if (fromRefresh) {
        _state.error.reset();
        _state.reconnecting = false;
    }
    _state.totalCount = page.totalCount;
    // Repeats count: the server's total counts them too.
    _state.hasMore = fetched < page.totalCount;
    if (inbox)
        _state.lastInboxFetch.insert(accountId, now());
    QSet<QString> identities;
    for (const MailItem& item : page.items)
        identities.insert(item.identity());
    _state.selectedIds.intersect(identities);
    _state.preview.reset();
    if (previous) {
        const QString identity = previous->identity();
        for (const MailItem& item : page.items) {
            if (item.identity() == identity) {
                _state.preview = item;
                break;
            }
        }
    }
    update();
}

MailNotificationMessage MailHomeController::_notificationMessage(const std::optional<MailItem>& newest) const
{
    MailNotificationMessage message;
    if (!newest)
        return message;
    message.mailboxPath = newest->mailboxPath();
    message.remoteId = newest->remoteId();
    message.sender = newest->sender();
    message.subject = newest->subject();
    message.uid = newest->uid();
    message.uidValidity = newest->uidValidity();
    if (_services.findVerificationCode)
        message.code = _services.findVerificationCode(newest->subject(),
                                                      newest->body() + QLatin1Char('\n') + newest->htmlBody());
    return message;
}

QCoro::Task<bool> MailHomeController::_writeFolderCache(MailAccount account, QString folderPath, QList<MailItem> items)
{
    QPointer<MailHomeController> self(this);
    const std::shared_ptr<SecureAccountVault> vault = _services.vault;
    const QString accountId = account.id();
    QString text = co_await encodeMailCacheOnWorker(std::move(items));
    co_await vault->writeMailCache(accountId, folderPath, std::move(text));
    if (!self)
        co_return false;
    if (!isLeavingOrGone(accountId))
        co_return true;
    // Signed out while this was written: nothing of it may stay behind.
    _folderMemory.removeAccount(accountId);
    co_await vault->deleteMailCache(accountId, folderPath);
    co_return false;
}

UnreadCounts MailHomeController::_countsToStore() const
{
    UnreadCounts counts = _state.unreadCounts;
    for (auto it = _leavingAccounts.cbegin(); it != _leavingAccounts.cend(); ++it)
        counts.remove(it.key());
    return counts;
}

InboxUidWatermarks MailHomeController::_watermarksToStore(InboxUidWatermarks watermarks) const
{
    for (auto it = _leavingAccounts.cbegin(); it != _leavingAccounts.cend(); ++it)
        watermarks.remove(it.key());
    return watermarks;
}

// ---- retries

bool MailHomeController::_isTransientMailNetworkFailure(std::exception_ptr error)
{
    static const std::array<QLatin1String, 9> words{
        QLatin1String("timed out"),       QLatin1String("timeout"),
        QLatin1String("could not contact"), QLatin1String("connection refused"),
        QLatin1String("unreachable"),     QLatin1String("hostname could not be resolved"),
        QLatin1String("host lookup"),     QLatin1String("socketexception"),
        QLatin1String("network is unreachable"),
    };
    if (!error)
        return false;
    // A host name may hold any of the words: the text is read without it.
    const QString text = describeError(error).textWithoutAddress().toLower();
    for (const QLatin1String& word : words) {
        if (text.contains(word))
            return true;
    }
    return false;
}

void MailHomeController::_scheduleTransientRefreshRetry(const QString& accountId, const QString& folderPath,
                                                        std::exception_ptr error)
{
    if (_retryTimer || _state.retryAttempts >= maxRetryAttempts || !_isTransientMailNetworkFailure(error))
        return;
    const std::chrono::milliseconds delay = 15s * (1 << _state.retryAttempts);
    ++_state.retryAttempts;
    QPointer<MailHomeController> self(this);
    _retryTimer = timers().start(delay, [self, accountId, folderPath] {
        if (!self)
            return;
        self->_retryTimer.reset();
        if (self->stillCurrent(accountId, folderPath)) {
            self->_state.retrying = true;
            spawn(self->_refresh());
        } else {
            self->update();
        }
    });
}

// ---- older pages

QCoro::Task<void> MailHomeController::_loadMore()
{
    if (_state.loadingOlder || _state.syncing || !_state.hasMore || _state.accounts.isEmpty() || _state.deleting)
        co_return;
    QPointer<MailHomeController> self(this);
    const MailHomeMail mail = _services.mail;
    const MailAccount account = _state.accounts[active()];
    const QString accountId = account.id();
    const QString folderPath = _state.folderPath;
    const int loaded = _state.loadedCount;
    _state.loadingOlder = true;
    update();

    bool fullRefresh = false;
    try {
        const MailFetchPage page = co_await mail.fetchFolderPage(account, folderPath, pageSize, loaded);
        if (stillCurrent(self, accountId, folderPath) && renumberedSince(_state.messages, page.items)) {
            // Not added to a list of the old numbering: the whole list is fetched again.
            fullRefresh = true;
        } else if (stillCurrent(self, accountId, folderPath)) {
            _state.messages = withoutRepeatedIdentities(_state.messages + page.items);
            _state.loadedCount = loaded + int(page.items.size());
            _state.totalCount = page.totalCount;
            _state.hasMore = _state.loadedCount < page.totalCount && !page.items.isEmpty();
            fullRefresh = !_state.hasMore;
            update();
            co_await _saveCurrentFolderSnapshot(account, folderPath);
        }
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        MailDiagnostics::recordLater(QStringLiteral("older_mail_page"), failure);
        if (self)
            _notice(friendlyMailError(failure));
    }
    if (!self)
        co_return;
    _state.loadingOlder = false;
    update();
    if (fullRefresh || _state.refreshPending) {
        _state.refreshPending = false;
        spawn(_refresh());
    }
}

void MailHomeController::_loadMoreWhenNearBottom(bool canScroll, double pixelsBelow)
{
    if (canScroll && _state.hasMore && !_state.loadingOlder && !_state.syncing && !_state.deleting
        && pixelsBelow < loadMoreDistance)
        spawn(_loadMore());
}

MailHomeController::LoadMoreButton MailHomeController::_loadMoreMessagesButton() const
{
    LoadMoreButton button;
    button.label = _state.loadingOlder ? QStringLiteral("Loading older emails…")
                                       : QStringLiteral("Load more emails (%1 of %2)")
                                             .arg(_state.messages.size())
                                             .arg(_state.totalCount);
    button.busy = _state.loadingOlder || _state.syncing;
    button.enabled = !_state.loadingOlder && !_state.syncing && !_state.deleting;
    return button;
}

// ---- folders

QCoro::Task<void> MailHomeController::_selectFolder(MailFolder folder)
{
    if (_state.accounts.isEmpty())
        co_return;
    QPointer<MailHomeController> self(this);
    const std::shared_ptr<SecureAccountVault> vault = _services.vault;
    const QString accountId = _state.accounts[active()].id();
    const QString folderPath = folder.path;
    const QString key = _folderMemoryKey(accountId, folderPath);
    const std::optional<MailFolderMemoryEntry> entry = _folderMemory.read(key);

    _state.smartView = MailSmartView::all;
    _state.folderPath = folderPath;
    _state.messages = entry ? entry->items : QList<MailItem>();
    _state.totalCount = entry ? entry->totalCount : 0;
    _state.loadedCount = _loadedCountOf(entry ? entry->loadedCount : pageSize);
    _state.hasMore = entry ? entry->hasMore : false;
    _state.preview.reset();
    _state.loading = !entry;
    _state.selectedIds.clear();
    _state.selectionMode = false;
    update();
    if (entry)
        co_return;

    try {
        const std::optional<QString> stored = co_await vault->readMailCache(accountId, folderPath);
        std::optional<QList<MailItem>> items;
        if (stored && stillCurrent(self, accountId, folderPath))
            items = co_await _decodeStoredList(*stored);
        if (items && stillCurrent(self, accountId, folderPath)) {
            const int count = int(items->size());
            _folderMemory.write(key, MailFolderMemoryEntry{*items, count, _loadedCountOf(count), false});
            if (!items->isEmpty()) {
                _state.messages = *items;
                _state.loading = false;
                update();
            }
        }
    } catch (...) {
    }
    if (!self)
        co_return;
    co_await _refresh();
}

QCoro::Task<void> MailHomeController::_loadFolders()
{
    if (_state.accounts.isEmpty())
        co_return;
    QPointer<MailHomeController> self(this);
    const MailHomeMail mail = _services.mail;
    const MailAccount account = _state.accounts[active()];
    try {
        QList<MailFolder> folders = co_await mail.listFolders(account);
        const std::optional<MailAccount> shown = self ? self->activeAccount() : std::nullopt;
        if (!shown || shown->id() != account.id())
            co_return;
        _state.folders = _inListOrder(std::move(folders));
        if (_state.folderPath != inboxPath) {
            bool listed = false;
            for (const MailFolder& folder : _state.folders)
                listed = listed || folder.path == _state.folderPath;
            // The open folder is gone on the server; the next refresh or check shows the inbox.
            if (!listed) {
                _state.folderPath = inboxPath;
                _state.loadedCount = pageSize;
                _state.totalCount = 0;
                _state.hasMore = false;
            }
        }
        update();
    } catch (...) {
        MailDiagnostics::recordLater(QStringLiteral("folder_list"), std::current_exception());
    }
}

QCoro::Task<void> MailHomeController::_seedUnreadCounts()
{
    if (_state.accounts.isEmpty())
        co_return;
    QPointer<MailHomeController> self(this);
    const std::shared_ptr<SecureAccountVault> vault = _services.vault;
    const MailHomeMail mail = _services.mail;
    try {
        UnreadCounts counts = co_await vault->readUnreadCounts();
        if (!self)
            co_return;
        for (auto it = _state.unreadCounts.cbegin(); it != _state.unreadCounts.cend(); ++it)
            counts.insert(it.key(), it.value());
        const QList<MailAccount> accounts = _state.accounts;
        for (const MailAccount& account : accounts) {
            const QString accountId = account.id();
            if (counts.contains(accountId))
                continue;
            try {
                const InboxSnapshot status = co_await mail.readInboxSnapshot(account);
                if (!self)
                    co_return;
                counts.insert(accountId, status.unreadCount);
                if (const std::optional<InboxUidWatermark> mark = InboxUidWatermark::fromJson(status.watermark()))
                    _state.uidWatermarks.insert(accountId, *mark);
            } catch (...) {
                if (!self)
                    co_return;
            }
        }
        QSet<QString> ids;
        for (const MailAccount& account : _state.accounts)
            ids.insert(account.id());
        for (auto it = counts.begin(); it != counts.end();) {
            if (ids.contains(it.key()))
                ++it;
            else
                it = counts.erase(it);
        }
        for (auto it = _state.unreadCounts.begin(); it != _state.unreadCounts.end();) {
            if (ids.contains(it.key()))
                ++it;
            else
                it = _state.unreadCounts.erase(it);
        }
        for (auto it = counts.cbegin(); it != counts.cend(); ++it)
            _state.unreadCounts.insert(it.key(), it.value());
        co_await vault->writeUnreadCounts(_countsToStore());
        if (!self)
            co_return;
        for (auto it = _state.uidWatermarks.begin(); it != _state.uidWatermarks.end();) {
            if (hasAccount(it.key()))
                ++it;
            else
                it = _state.uidWatermarks.erase(it);
        }
        update();
    } catch (...) {
    }
}

QCoro::Task<void> MailHomeController::_saveCurrentFolderSnapshot(MailAccount account, QString folderPath)
{
    if (!stillCurrent(account.id(), folderPath))
        co_return;
    _folderMemory.write(_folderMemoryKey(account.id(), folderPath),
                        MailFolderMemoryEntry{_state.messages, _state.totalCount, _state.loadedCount, _state.hasMore});
    co_await _writeFolderCache(account, folderPath, _state.messages);
}

QCoro::Task<void> MailHomeController::_invalidateFolderCache(QString accountId, QString folderPath)
{
    const std::shared_ptr<SecureAccountVault> vault = _services.vault;
    _folderMemory.remove(_folderMemoryKey(accountId, folderPath));
    try {
        co_await vault->deleteMailCache(accountId, folderPath);
    } catch (...) {
        MailDiagnostics::recordLater(QStringLiteral("mail_cache_invalidate"), std::current_exception());
    }
}
