#pragma once

#include <QCoroTask>
#include <QString>

#include <functional>
#include <optional>

// What the platform is told once, before the first notification.
struct DesktopNotificationSettings {
    QString appName;          // shown by the notification server as the sender
    QString appUserModelId;   // Windows only: the application identity
    QString activatorId;      // Windows only: the activator that starts the program on a click
};

// One notification. A newer one with the same id takes the place of the older.
// The payload stays with the program; the platform sees the title and body only.
struct DesktopNotification {
    int id = 0;
    QString title;
    QString body;
    QString payload;
};

// A click: the chosen action (empty for the notification itself) and the
// payload of the notification that was clicked.
struct DesktopNotificationResponse {
    QString actionId;
    QString payload;

    friend bool operator==(const DesktopNotificationResponse&, const DesktopNotificationResponse&) = default;
};

// The desktop's notification service. One instance serves the process.
class DesktopNotificationBackend {
public:
    using ResponseHandler = std::function<void(DesktopNotificationResponse)>;

    virtual ~DesktopNotificationBackend();

    // Connects to the platform's service and installs the click handler (a
    // later call replaces it). Fails when there is no service to show
    // notifications; the caller then shows none.
    virtual QCoro::Task<void> initialize(DesktopNotificationSettings settings, ResponseHandler onResponse) = 0;
    // The click that started this process, when a click did.
    virtual QCoro::Task<std::optional<DesktopNotificationResponse>> launchResponse() = 0;
    // Completes once the platform has taken the notification.
    virtual QCoro::Task<void> show(DesktopNotification notification) = 0;
};
