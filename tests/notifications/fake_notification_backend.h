/*
 * Stands in for the desktop's notification backend and the clipboard in tests, keeping what it
 * receives in public fields. A test sets the fail flags and the launch response beforehand, lets
 * the code under test call initialize, and then plays clicks through the handler stored there.
 */
#pragma once

#include "core/errors.h"
#include "data/notifications/clipboard_port.h"
#include "data/notifications/desktop_notification_backend.h"

#include <QList>
#include <QStringList>

#include <optional>

// The platform side of notifications, scripted: records what it was asked to
// show, can fail on cue, and plays clicks and a launching click.
class FakeNotificationBackend : public DesktopNotificationBackend {
public:
    int initializeCalls = 0;
    int launchReads = 0;
    bool failInitialize = false;
    bool failLaunch = false;
    bool failShow = false;
    // Refuses just these ids, so one notification can fail while others succeed.
    QList<int> failShowFor;  // notification ids
    std::optional<DesktopNotificationSettings> settings;
    std::optional<DesktopNotificationResponse> launch;
    QList<DesktopNotification> shown;
    ResponseHandler handler;

    QCoro::Task<void> initialize(DesktopNotificationSettings given, ResponseHandler onResponse) override
    {
        // Counted before the failure check, so failed attempts count too. A failure leaves the
        // settings and handler as they were.
        ++initializeCalls;
        if (failInitialize)
            throw StateError(QStringLiteral("Desktop notifications are unavailable: test"));
        settings = given;
        handler = std::move(onResponse);
        co_return;
    }
    QCoro::Task<std::optional<DesktopNotificationResponse>> launchResponse() override
    {
        ++launchReads;
        if (failLaunch)
            throw StateError(QStringLiteral("launch details unreadable"));
        // The response is not cleared, so repeated reads return the same one.
        co_return launch;
    }
    QCoro::Task<void> show(DesktopNotification notification) override
    {
        // A refused notification is not added to the shown list.
        if (failShow || failShowFor.contains(notification.id))
            throw StateError(QStringLiteral("The notification server refused the notification: test"));
        shown.append(notification);
        co_return;
    }

    // Does nothing until an initialize has succeeded with a handler. Payload comes first here, but
    // action comes first in the response.
    void click(const QString& payload, const QString& action = {})
    {
        if (handler)
            handler(DesktopNotificationResponse{action, payload});
    }
};

class FakeClipboard : public ClipboardPort {
public:
    QStringList texts;
    QCoro::Task<void> setText(QString text) override
    {
        texts.append(text);
        co_return;
    }
};
