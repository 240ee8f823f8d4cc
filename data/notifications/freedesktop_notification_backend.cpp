/*
 * Shows notifications by calling a D-Bus notification server and routes its click signals back to
 * one handler. initialize must succeed before show: it subscribes to the signals, then asks for
 * the server's capabilities, which also decide how bodies are escaped. show records each accepted
 * notification in two hashes, one from our id to the server's and one from the server's id to the
 * payload. The signal slots look up the second hash, and closing a notification clears its entries
 * from both.
 */
#include "data/notifications/freedesktop_notification_backend.h"

#include "core/errors.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QVariantMap>

#include <QCoroDBusPendingCall>

const QString FreedesktopNotificationBackend::serviceName = QStringLiteral("org.freedesktop.Notifications");
const QString FreedesktopNotificationBackend::objectPath = QStringLiteral("/org/freedesktop/Notifications");
const QString FreedesktopNotificationBackend::interfaceName = QStringLiteral("org.freedesktop.Notifications");

namespace {

const QString kDefaultAction = QStringLiteral("default");

StateError unavailable(const QString& why)
{
    return StateError(QStringLiteral("Desktop notifications are unavailable: ") + why);
}

}  // namespace

FreedesktopNotificationBackend::FreedesktopNotificationBackend(QDBusConnection connection)
    : _connection(std::move(connection))
{
}

FreedesktopNotificationBackend::~FreedesktopNotificationBackend() = default;

std::shared_ptr<FreedesktopNotificationBackend> FreedesktopNotificationBackend::sessionBackend()
{
    // A weak pointer lets the backend die with its last holder; a static shared pointer would keep
    // it and its bus connection alive until the process exits. The next call after that makes a
    // new one, which needs its own initialize.
    static std::weak_ptr<FreedesktopNotificationBackend> current;
    std::shared_ptr<FreedesktopNotificationBackend> backend = current.lock();
    if (!backend) {
        backend = std::make_shared<FreedesktopNotificationBackend>(QDBusConnection::sessionBus());
        current = backend;
    }
    return backend;
}

QCoro::Task<void> FreedesktopNotificationBackend::initialize(DesktopNotificationSettings settings,
                                                             ResponseHandler onResponse)
{
    // Set before the ready check, so a repeated call swaps the handler and the name without asking
    // the server again.
    _onResponse = std::move(onResponse);
    _appName = settings.appName;
    if (_ready)
        co_return;
    if (!_connection.isConnected())
        throw unavailable(QStringLiteral("no session bus"));
    // Before anything is shown, so no click can be missed.
    if (!_subscribed) {
        // The flag survives a failed capability call below, so a retry does not connect the slots
        // a second time and deliver each click twice.
        _subscribed = _connection.connect(serviceName, objectPath, interfaceName, QStringLiteral("ActionInvoked"),
                                          this, SLOT(onActionInvoked(uint, QString)))
            && _connection.connect(serviceName, objectPath, interfaceName, QStringLiteral("NotificationClosed"), this,
                                   SLOT(onNotificationClosed(uint, uint)));
        if (!_subscribed)
            throw unavailable(QStringLiteral("cannot listen for clicks"));
    }
    // The call doubles as a probe: a reply with an argument proves that a server is there to show
    // notifications.
    const QDBusMessage call =
        QDBusMessage::createMethodCall(serviceName, objectPath, interfaceName, QStringLiteral("GetCapabilities"));
    const QDBusPendingCall pending = _connection.asyncCall(call, callTimeoutMs);
    const QDBusMessage reply = co_await pending;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        throw unavailable(reply.type() == QDBusMessage::ErrorMessage ? reply.errorName()
                                                                     : QStringLiteral("no notification server"));
    _bodyMarkup = reply.arguments().constFirst().toStringList().contains(QStringLiteral("body-markup"));
    // Set only after a good reply, so a failed initialize can be tried again and show keeps
    // refusing until then.
    _ready = true;
}

QCoro::Task<std::optional<DesktopNotificationResponse>> FreedesktopNotificationBackend::launchResponse()
{
    co_return std::nullopt;
}

QCoro::Task<void> FreedesktopNotificationBackend::show(DesktopNotification notification)
{
    if (!_ready)
        throw StateError(QStringLiteral("Desktop notifications are not initialised"));
    // A server that reads markup would render a subject's tags (and load its images).
    const QString body = _bodyMarkup ? notification.body.toHtmlEscaped() : notification.body;
    // In the Notify call 0 asks for a new notification; another value names the one to replace.
    const uint replaces = _serverIds.value(notification.id, 0);
    QDBusMessage call = QDBusMessage::createMethodCall(serviceName, objectPath, interfaceName, QStringLiteral("Notify"));
    // The order and types are fixed by Notify: application name, replaced id (unsigned), icon,
    // title, body, actions as key and label pairs, hints, and timeout (signed). A timeout of -1
    // leaves the duration to the server.
    call << _appName << replaces << QString() << notification.title << body
         << QStringList{kDefaultAction, QStringLiteral("Open")}
         << QVariantMap{{QStringLiteral("category"), QStringLiteral("email.arrived")}} << int(-1);
    const QDBusPendingCall pending = _connection.asyncCall(call, callTimeoutMs);
    const QDBusMessage reply = co_await pending;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        throw StateError(QStringLiteral("The notification server refused the notification: ")
                         + (reply.type() == QDBusMessage::ErrorMessage ? reply.errorName() : QStringLiteral("no reply")));
    const uint serverId = reply.arguments().constFirst().toUInt();
    // The server may answer with a new id instead of reusing the old one. The old entry must go,
    // or shownCount would count one notification twice.
    if (replaces != 0 && replaces != serverId)
        forget(replaces);
    // A server may hand a closed notification's id out again.
    if (const auto previous = _shown.constFind(serverId); previous != _shown.cend() && previous->id != notification.id)
        _serverIds.remove(previous->id);
    _serverIds.insert(notification.id, serverId);
    _shown.insert(serverId, Shown{notification.id, notification.payload});
}

void FreedesktopNotificationBackend::onActionInvoked(uint serverId, const QString& actionKey)
{
    // Servers broadcast this signal, so clicks on other programs' notifications can arrive too; an
    // id not in the hash is ignored.
    const auto shown = _shown.constFind(serverId);
    if (shown == _shown.cend() || !_onResponse)
        return;
    // The handler runs from a copy because it may call initialize, which replaces the stored
    // function while it is still executing.
    const ResponseHandler handler = _onResponse;
    handler(DesktopNotificationResponse{actionKey == kDefaultAction ? QString() : actionKey, shown->payload});
}

// The reason is left unnamed because expiry, dismissal and closing by a call all end the same way.
void FreedesktopNotificationBackend::onNotificationClosed(uint serverId, uint)
{
    forget(serverId);
}

void FreedesktopNotificationBackend::forget(uint serverId)
{
    const auto shown = _shown.constFind(serverId);
    if (shown == _shown.cend())
        return;
    // Our id may already point to a newer server id. If two overlapping shows of one id got 7 and
    // then 8, closing 7 must leave the link to 8 in place.
    if (_serverIds.value(shown->id) == serverId)
        _serverIds.remove(shown->id);
    _shown.erase(shown);
}
