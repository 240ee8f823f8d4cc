#pragma once

#include "data/notifications/clipboard_port.h"
#include "data/notifications/desktop_notification_backend.h"
#include "data/notifications/mail_notification_payload.h"

#include <QCoroTask>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <memory>
#include <optional>

// The new-mail notifications of one screen or task: one desktop notification
// per account, replaced by the account's next one, whose click opens the
// account or its newest message through the callbacks given to initialize.
class MailNotifications {
public:
    using OpenAccount = std::function<QCoro::Task<void>(qint64 accountNumber)>;
    using OpenTarget = std::function<QCoro::Task<void>(MailNotificationTarget target)>;

    static const QString copyCodeActionId;  // "copy_mail_verification_code"

    MailNotifications(std::shared_ptr<DesktopNotificationBackend> backend, ClipboardPortPtr clipboard);
    ~MailNotifications();
    MailNotifications(const MailNotifications&) = delete;
    MailNotifications& operator=(const MailNotifications&) = delete;

    // Stores the callbacks (each call replaces both), connects to the
    // platform once per object, and handles a start of the program by a click:
    // its account or message is opened (waited for) and its account number
    // returned. None without a launching click, without `onOpenAccount`, or
    // when reading the launch fails. A failing connection reaches the caller
    // and leaves the object unable to show anything.
    QCoro::Task<std::optional<qint64>> initialize(OpenAccount onOpenAccount = {}, OpenTarget onOpenTarget = {});
    // Whether notifications can be shown; the user is never asked.
    QCoro::Task<bool> requestPermission() const;
    // Shows (or replaces) the account's notification; nothing before a
    // successful initialize, for a count below 1 or a blank address. A
    // failure of the platform reaches the caller.
    QCoro::Task<void> showNewMailForAccount(QString address, int count, MailNotificationMessage message = {});

    bool isInitialized() const;

private:
    struct State;
    static QCoro::Task<std::optional<qint64>> _readLaunchAccountKey(std::shared_ptr<State> state);
    static void _handleNotificationResponse(const std::shared_ptr<State>& state, DesktopNotificationResponse response);

    std::shared_ptr<State> _state;
};

// The copy-code action: puts the payload's code on the clipboard without
// waiting for it; any other action, or a payload without a code, does nothing.
void copyMailCodeFromNotification(const DesktopNotificationResponse& response, ClipboardPortPtr clipboard);
