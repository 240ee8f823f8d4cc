/*
 * Plays the notification service on a D-Bus connection supplied by the test. Once start() has
 * registered it, client calls arrive as slots, Notify records them and tracks open ids, and the
 * test answers with hand-built signals.
 */
#include "tests/notifications/fake_notification_server.h"

#include <QDBusMessage>

namespace {

// Serves both as the bus name and as the interface name of the signals.
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

}  // namespace

FakeNotificationServer::FakeNotificationServer(QDBusConnection connection, QStringList capabilities)
    : _connection(std::move(connection)), _capabilities(std::move(capabilities))
{
}

FakeNotificationServer::~FakeNotificationServer()
{
    _connection.unregisterObject(kPath);
    _connection.unregisterService(kService);
}

bool FakeNotificationServer::start()
{
    // The object goes first, so it is reachable by the time the name appears; if that fails, the
    // name is not requested.
    return _connection.registerObject(kPath, this, QDBusConnection::ExportAllSlots)
        && _connection.registerService(kService);
}

uint FakeNotificationServer::Notify(const QString& app_name, uint replaces_id, const QString& app_icon,
                                    const QString& summary, const QString& body, const QStringList& actions,
                                    const QVariantMap& hints, int expire_timeout)
{
    // An id is reused only while open: the first call gets 1, replacing 1 returns 1 again, but
    // after 1 is closed the same request gets 2.
    const uint id = replaces_id != 0 && _open.contains(replaces_id) ? replaces_id : _nextId++;
    _open.insert(id);
    calls.append(Call{app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout, id});
    return id;
}

QStringList FakeNotificationServer::GetCapabilities()
{
    return _capabilities;
}

void FakeNotificationServer::CloseNotification(uint id)
{
    // In the notification specification, reason 3 means closed by a CloseNotification call.
    closeNotification(id, 3);
}

QString FakeNotificationServer::GetServerInformation(QString& vendor, QString& version, QString& spec_version)
{
    vendor = QStringLiteral("test");
    version = QStringLiteral("1");
    spec_version = QStringLiteral("1.2");
    return QStringLiteral("fake");
}

void FakeNotificationServer::invokeAction(uint id, const QString& actionKey)
{
    // The id is not checked and stays open afterwards.
    emitSignal(QStringLiteral("ActionInvoked"), {id, actionKey});
}

void FakeNotificationServer::closeNotification(uint id, uint reason)
{
    _open.remove(id);
    emitSignal(QStringLiteral("NotificationClosed"), {id, reason});
}

void FakeNotificationServer::emitSignal(const QString& name, const QVariantList& arguments)
{
    QDBusMessage message = QDBusMessage::createSignal(kPath, kService, name);
    // The argument types set the D-Bus signature, so ids and reasons must stay uint.
    message.setArguments(arguments);
    _connection.send(message);
}
