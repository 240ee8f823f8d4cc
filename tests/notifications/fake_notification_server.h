#pragma once

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// A scripted org.freedesktop.Notifications on a test bus: records every
// Notify, hands out ids like a real server (a known replaces_id keeps its id),
// and sends ActionInvoked and NotificationClosed when the test says so.
class FakeNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Call {
        QString appName;
        uint replacesId = 0;
        QString appIcon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int expireTimeout = 0;
        uint assignedId = 0;
    };

    FakeNotificationServer(QDBusConnection connection, QStringList capabilities);
    ~FakeNotificationServer() override;

    // Registers the object and takes the service name; false when the bus refuses.
    bool start();

    QList<Call> calls;

    void invokeAction(uint id, const QString& actionKey);
    void closeNotification(uint id, uint reason);

public Q_SLOTS:
    uint Notify(const QString& app_name, uint replaces_id, const QString& app_icon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int expire_timeout);
    QStringList GetCapabilities();
    void CloseNotification(uint id);
    QString GetServerInformation(QString& vendor, QString& version, QString& spec_version);

private:
    void emitSignal(const QString& name, const QVariantList& arguments);

    QDBusConnection _connection;
    QStringList _capabilities;
    uint _nextId = 1;
    QSet<uint> _open;
};
