#pragma once

#include <QApplication>
#include <QByteArray>
#include <QEvent>

#include <exception>
#include <functional>

// Where a failure escaped an event handler.
struct FrameworkErrorDetails {
    std::exception_ptr error;
    QByteArray receiverClass;  // the receiver's class, as known before delivery
    QEvent::Type eventType = QEvent::None;
};

using FrameworkErrorHandler = std::function<void(const FrameworkErrorDetails&)>;

// The program's application object. Exceptions must never unwind through Qt's
// event loop, so every delivery runs guarded: a failure escaping a handler is
// handed to the framework-error handler and the event counts as not handled.
class GuardedApplication : public QApplication {
public:
    GuardedApplication(int& argc, char** argv);
    ~GuardedApplication() override;

    bool notify(QObject* receiver, QEvent* event) override;

    // The guarded delivery itself, usable on any application object (the test
    // harness runs inside a plain QApplication).
    static bool guardedNotify(QApplication& application, QObject* receiver, QEvent* event) noexcept;

    // Replaces the handler and returns the one it replaced (empty: none, the
    // details are printed to the console).
    static FrameworkErrorHandler setFrameworkErrorHandler(FrameworkErrorHandler handler);
    // What happens to a framework error when no handler is set.
    static void printFrameworkError(const FrameworkErrorDetails& details) noexcept;
    // Hands a caught framework error to the handler; for an application object
    // made elsewhere (the executable's) that guards its own delivery.
    static void reportFrameworkError(const FrameworkErrorDetails& details) noexcept;
};
