#pragma once

#include "data/notifications/desktop_notification_backend.h"

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QString>

#include <memory>

// Desktop notifications over the freedesktop Notifications interface on a
// D-Bus connection (the session bus in the program). The server hands out
// the ids: each of our notification ids keeps the server id it was last shown
// under, so the next Notify replaces it. Payloads stay in this process, keyed
// by server id; only title and body reach the server. Clicks arrive as
// ActionInvoked from the owner of the service name; a closed notification is
// forgotten. A program start by a click does not exist here: notifications
// reach only a running process.
class FreedesktopNotificationBackend : public QObject, public DesktopNotificationBackend {
    Q_OBJECT

public:
    static const QString serviceName;  // "org.freedesktop.Notifications"
    static const QString objectPath;   // "/org/freedesktop/Notifications"
    static const QString interfaceName;
    static constexpr int callTimeoutMs = 10000;

    explicit FreedesktopNotificationBackend(QDBusConnection connection);
    ~FreedesktopNotificationBackend() override;

    // The backend of this process on the session bus, made on first use and
    // kept while someone holds it.
    static std::shared_ptr<FreedesktopNotificationBackend> sessionBackend();

    // Asks the server for its capabilities: no session bus or no server
    // fails with StateError "Desktop notifications are unavailable".
    QCoro::Task<void> initialize(DesktopNotificationSettings settings, ResponseHandler onResponse) override;
    // Always none.
    QCoro::Task<std::optional<DesktopNotificationResponse>> launchResponse() override;
    QCoro::Task<void> show(DesktopNotification notification) override;

    // Notifications the server still shows, as far as this process knows.
    int shownCount() const { return static_cast<int>(_shown.size()); }

private Q_SLOTS:
    void onActionInvoked(uint serverId, const QString& actionKey);
    void onNotificationClosed(uint serverId, uint reason);

private:
    struct Shown {
        int id = 0;
        QString payload;
    };

    void forget(uint serverId);

    QDBusConnection _connection;
    bool _ready = false;
    bool _subscribed = false;
    bool _bodyMarkup = false;
    QString _appName;
    ResponseHandler _onResponse;
    QHash<int, uint> _serverIds;  // our id -> server id
    QHash<uint, Shown> _shown;    // server id -> what it shows
};
