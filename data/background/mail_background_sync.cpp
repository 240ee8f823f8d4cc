/*
 * Runs one background check for new mail. The stored counts and watermarks are loaded into a
 * shared RunState, the account scans update it as they interleave, and the result is cut down to
 * the accounts that still exist before it is written back. Notifications come last, after the
 * watermarks are stored, so a notification that fails is not tried again for the same mail by the
 * next run. Failures are caught at three levels: one account's scan, one account's notification,
 * and the run as a whole.
 */
#include "data/background/mail_background_sync.h"

#include "core/time.h"
#include "data/accounts/secure_account_vault.h"
#include "data/automation/mail_smart_store.h"
#include "data/background/mail_scan_batches.h"
#include "data/diagnostics/mail_diagnostics.h"
#include "data/mail/reading/mail_verification_code.h"
#include "data/mail/records/mail_inbox_status.h"
#include "data/mail/service/cpanel_mail_service.h"
#include "data/notifications/freedesktop_notification_backend.h"
#include "data/notifications/mail_notifications.h"
#include "platform/app_support.h"

#include <exception>

const QString mailUnreadSyncTaskName = QStringLiteral("rudodizo.mail.unread_sync");

namespace {

// What one run collects while its scans interleave.
struct RunState {
    MailBackgroundInbox inbox;
    QSet<QString> connected;
    UnreadCounts unread;
    // Stays as it was read, as the baseline that new mail is counted against; `watermarks` starts
    // as a copy and takes the new values.
    InboxUidWatermarks storedWatermarks;
    InboxUidWatermarks watermarks;
    MailNewMailCounts newMail;
    // Has an entry only for accounts with new mail whose inbox could be fetched.
    QMap<QString, MailItem> newest;
};

QSet<QString> idsOf(const QList<MailAccount>& accounts)
{
    QSet<QString> ids;
    for (const MailAccount& account : accounts)
        ids.insert(account.id());
    return ids;
}

// Replaces the count in place when the id is already listed, so an id appears once and keeps its
// position; otherwise the id goes to the end.
void putCount(MailNewMailCounts& counts, const QString& id, int count)
{
    for (auto& entry : counts) {
        if (entry.first == id) {
            entry.second = count;
            return;
        }
    }
    counts.append({id, count});
}

// Stores the first item of the fetched inbox for the notification. A failure is recorded and
// swallowed here, so scanAccount still goes on to store the count and the watermark.
QCoro::Task<void> fetchNewest(std::shared_ptr<RunState> state, MailAccount account)
{
    // C++ does not allow co_await inside a catch handler, so the exception is carried out of it
    // and recorded afterwards. The other coroutines here do the same.
    std::exception_ptr failure;
    try {
        const QList<MailItem> items = co_await state->inbox.fetchInbox(account);
        if (!items.isEmpty())
            state->newest.insert(account.id(), items.constFirst());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        co_await MailDiagnostics::record(QStringLiteral("background_notification_preview"), failure);
}

// Never fails: a failure of this account is recorded and the account keeps
// what was stored for it.
QCoro::Task<void> scanAccount(std::shared_ptr<RunState> state, MailAccount account)
{
    std::exception_ptr failure;
    try {
        const QString id = account.id();
        // The accounts were read before `connected` was, so one removed between the two reads is
        // skipped without contacting its mail server.
        if (!state->connected.contains(id))
            co_return;
        const InboxSnapshot snapshot = co_await state->inbox.readInboxSnapshot(account);
        // Stays empty for an account without a stored watermark; countNewMailByUid is given that
        // case to decide.
        std::optional<Json> stored;
        if (const auto it = state->storedWatermarks.constFind(id); it != state->storedWatermarks.cend())
            stored = it->toJson();
        const int newMessages = countNewMailByUid(snapshot, stored);
        putCount(state->newMail, id, newMessages);
        if (newMessages > 0)
            co_await fetchNewest(state, account);
        state->unread.insert(id, snapshot.unreadCount);
        // A missing or zero value makes no usable watermark, so the earlier one stays. With
        // uidNext 42 and no uidValidity, for example, nothing is inserted and the next run
        // compares against the old entry.
        if (snapshot.uidNext.value_or(0) > 0 && snapshot.uidValidity.value_or(0) > 0)
            state->watermarks.insert(id, InboxUidWatermark{*snapshot.uidNext, *snapshot.uidValidity});
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        co_await MailDiagnostics::record(QStringLiteral("background_mail_sync"), failure);
}

// Without a newest item the message stays empty, and the notification is still shown with the
// account's count alone.
MailNotificationMessage noticeOf(const std::optional<MailItem>& newest, const MailVerificationCodeFinder& findCode)
{
    if (!newest)
        return {};
    MailNotificationMessage message{
        .mailboxPath = newest->mailboxPath(),
        .remoteId = newest->remoteId(),
        .sender = newest->sender(),
        .subject = newest->subject(),
        .uid = newest->uid(),
        .uidValidity = newest->uidValidity(),
    };
    // The HTML body too: a code may stand only there.
    if (findCode)
        message.code = findCode(newest->subject(), newest->body() + QLatin1Char('\n') + newest->htmlBody());
    return message;
}

// Catches its own failures, so notifyAll goes on to the next account. `vault` is a plain pointer:
// the caller owns it and must await this task before letting it go.
QCoro::Task<void> notifyAccount(std::shared_ptr<MailNotifications> notifications, SecureAccountVault* vault,
                                QString id, int count, std::optional<MailItem> newest,
                                MailVerificationCodeFinder findCode)
{
    std::exception_ptr failure;
    try {
        // Shown only for an account that still exists right now.
        const QList<MailAccount> accounts = co_await vault->readAll();
        // The accounts are read again for each notification, because one can be removed while the
        // notifications before it are being shown.
        if (idsOf(accounts).contains(id))
            co_await notifications->showNewMailForAccount(id, count, noticeOf(newest, findCode));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        co_await MailDiagnostics::record(QStringLiteral("background_mail_notification"), failure);
}

// Shows the alerts one after another. When initialize fails, none is shown and the failure is
// recorded, but the run still counts as done because its counts and watermarks are already stored.
QCoro::Task<void> notifyAll(MailBackgroundSyncEnvironment env, SecureAccountVault* vault, MailNewMailCounts alerts,
                            MailSmartPreferences preferences, QMap<QString, MailItem> newest)
{
    std::exception_ptr failure;
    try {
        auto notifications = std::make_shared<MailNotifications>(env.notificationBackend, env.clipboard);
        co_await notifications->initialize();
        const IClock& clock = env.clock ? *env.clock : systemClock();
        for (const auto& [id, count] : alerts) {
            // The preferences are asked with the lower-case id, while `newest` and the vault are
            // searched with the id as it stands. The clock is read anew for each account, so quiet
            // hours that begin during the loop apply to the rest.
            if (!preferences.allowsNotification(id.toLower(), DateTime(clock.now(), false)))
                continue;
            std::optional<MailItem> item;
            if (const auto it = newest.constFind(id); it != newest.cend())
                item = *it;
            co_await notifyAccount(notifications, vault, id, count, item, env.findVerificationCode);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        co_await MailDiagnostics::record(QStringLiteral("notification_initialization"), failure);
}

}  // namespace

MailBackgroundInbox MailBackgroundInbox::over(CpanelMailService service)
{
    // std::function needs copyable callables, so both lambdas share one service through a shared
    // pointer. It lives as long as any copy of the returned inbox.
    auto shared = std::make_shared<CpanelMailService>(std::move(service));
    return MailBackgroundInbox{
        .readInboxSnapshot = [shared](MailAccount account) { return shared->readInboxSnapshot(std::move(account)); },
        .fetchInbox = [shared](MailAccount account) { return shared->fetchInbox(std::move(account)); },
    };
}

MailBackgroundSyncEnvironment MailBackgroundSyncEnvironment::forInstallation()
{
    return MailBackgroundSyncEnvironment{
        .store = defaultSecureStore(),
        .inbox = MailBackgroundInbox::over(CpanelMailService()),
        .notificationBackend = FreedesktopNotificationBackend::sessionBackend(),
        .clipboard = std::make_shared<SystemClipboard>(),
        .clock = &systemClock(),
        .findVerificationCode = &findMailVerificationCode,
    };
}

// The input data has no effect on the run. `prepare` is called inside the try, so an environment
// that cannot be built also gives false instead of an exception.
QCoro::Task<bool> runMailBackgroundTask(QString taskName, Json, std::function<MailBackgroundSyncEnvironment()> prepare)
{
    if (taskName != mailUnreadSyncTaskName)
        co_return true;

    std::exception_ptr failure;
    // These are declared outside the try because the notifications use them after it; `vault` must
    // outlive the awaited notifyAll.
    std::optional<MailBackgroundSyncEnvironment> env;
    std::unique_ptr<SecureAccountVault> vault;
    MailNewMailCounts alerts;
    MailSmartPreferences preferences;
    auto state = std::make_shared<RunState>();
    try {
        env = prepare();
        vault = std::make_unique<SecureAccountVault>(env->store);
        const QList<MailAccount> accounts = co_await vault->readAll();
        if (accounts.isEmpty())
            co_return true;
        state->inbox = env->inbox;
        // Starting from the stored counts lets an account whose scan fails keep its last known
        // number instead of losing its entry.
        state->unread = co_await vault->readUnreadCounts();
        state->storedWatermarks = co_await vault->readInboxUidWatermarks();
        // Starts as a copy for the same reason: only an account that was read successfully moves
        // its watermark forward.
        state->watermarks = state->storedWatermarks;
        state->connected = idsOf(co_await vault->readAll());

        // The lambda and each scan hold the shared state, so it stays valid across every
        // suspension. scanAccount catches its own failures, so one bad account does not stop the
        // later batches.
        co_await scanMailAccountsInBatches<MailAccount>(
            accounts, [state](MailAccount account) { return scanAccount(state, std::move(account)); });

        // An account removed meanwhile by the program keeps no stale entries.
        const QSet<QString> afterScan = idsOf(co_await vault->readAll());
        co_await vault->writeUnreadCounts(retainConnectedMailState(state->unread, afterScan));
        co_await vault->writeInboxUidWatermarks(retainConnectedMailState(state->watermarks, afterScan));
        // The accounts can change again during the two writes. If `afterScan` was {a, b} and only
        // a is left now, the stored maps are read back and b's entries are dropped.
        const QSet<QString> finalIds = idsOf(co_await vault->readAll());
        if (finalIds != afterScan) {
            const UnreadCounts unread = co_await vault->readUnreadCounts();
            co_await vault->writeUnreadCounts(retainConnectedMailState(unread, finalIds));
            const InboxUidWatermarks watermarks = co_await vault->readInboxUidWatermarks();
            co_await vault->writeInboxUidWatermarks(retainConnectedMailState(watermarks, finalIds));
        }

        preferences = co_await MailSmartStore(env->store).load();
        // Filtered with the last account list read, so an account removed during the scan raises
        // no alert.
        alerts = newMailAlertsForConnectedAccounts(state->newMail, finalIds);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await MailDiagnostics::record(QStringLiteral("background_task"), failure);
        co_return false;
    }
    if (!alerts.isEmpty())
        co_await notifyAll(*env, vault.get(), alerts, preferences, state->newest);
    co_return true;
}

MailBackgroundTaskRunner::~MailBackgroundTaskRunner() = default;

void mailBackgroundCallbackDispatcher(MailBackgroundTaskRunner& runner)
{
    // The environment factory is passed on uncalled; runMailBackgroundTask calls it only for the
    // task name it serves, so other tasks open no store or session bus.
    runner.executeTask([](QString taskName, Json inputData) {
        return runMailBackgroundTask(std::move(taskName), std::move(inputData),
                                     &MailBackgroundSyncEnvironment::forInstallation);
    });
}
