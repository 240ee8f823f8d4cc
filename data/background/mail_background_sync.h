#pragma once

#include "core/clock.h"
#include "core/json.h"
#include "data/accounts/mail_account.h"
#include "data/mail/records/mail_item.h"
#include "data/mail/records/mail_records.h"
#include "data/notifications/clipboard_port.h"
#include "data/notifications/desktop_notification_backend.h"
#include "platform/secure_store.h"

#include <QCoroTask>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class CpanelMailService;

// The one task the background worker serves.
extern const QString mailUnreadSyncTaskName;  // "rudodizo.mail.unread_sync"

// How the task reads an inbox: its status, and its newest message (or none).
struct MailBackgroundInbox {
    std::function<QCoro::Task<InboxSnapshot>(MailAccount)> readInboxSnapshot;
    std::function<QCoro::Task<QList<MailItem>>(MailAccount)> fetchInbox;

    static MailBackgroundInbox over(CpanelMailService service);
};

// The verification code of a message, from its subject and its text (plain
// body, a line feed, HTML body), or none.
using MailVerificationCodeFinder = std::function<std::optional<QString>(QString subject, QString text)>;

// Everything one run uses; nothing of it outlives the run.
struct MailBackgroundSyncEnvironment {
    SecureStorePtr store;
    MailBackgroundInbox inbox;
    std::shared_ptr<DesktopNotificationBackend> notificationBackend;
    ClipboardPortPtr clipboard;
    const IClock* clock = nullptr;                    // null: the system clock
    MailVerificationCodeFinder findVerificationCode;  // empty: notifications carry no code

    // This installation's store, mail service, the session bus's
    // notifications, the system clock and findMailVerificationCode.
    static MailBackgroundSyncEnvironment forInstallation();
};

// The task body. Another task name is done at once (true). Otherwise, with
// `prepare` called only then: reads every account's inbox status, two
// accounts at a time, writes the unread counts and inbox watermarks of the
// accounts that still exist, and shows a new-mail notification for each
// account with mail that arrived since the stored watermark, unless muted or
// in quiet hours. Per-account failures are recorded and skipped; false when
// reading the accounts, writing the counts or watermarks, or loading the
// preferences failed (recorded as "background_task"). Never throws.
QCoro::Task<bool> runMailBackgroundTask(QString taskName, Json inputData,
                                        std::function<MailBackgroundSyncEnvironment()> prepare);

// The entries of accounts in `connected`, in the map's order.
template <class V>
QMap<QString, V> retainConnectedMailState(const QMap<QString, V>& values, const QSet<QString>& connected)
{
    QMap<QString, V> kept;
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        if (connected.contains(it.key()))
            kept.insert(it.key(), it.value());
    }
    return kept;
}

// A platform's background task runner, seen from the worker: it is handed the
// body and calls it for every task it runs.
using MailBackgroundTaskBody = std::function<QCoro::Task<bool>(QString taskName, Json inputData)>;
class MailBackgroundTaskRunner {
public:
    virtual ~MailBackgroundTaskRunner();
    virtual void executeTask(MailBackgroundTaskBody body) = 0;
};

// The worker's entry point: hands the task body, on this installation's
// environment, to the runner and returns. Nothing on Windows or Linux starts
// a worker or schedules the task.
void mailBackgroundCallbackDispatcher(MailBackgroundTaskRunner& runner);
