/*
 * Wraps Qt's event delivery in a catch-all that reports the receiver's class name and the event
 * type to one process-wide handler, or to stderr while none is set.
 */
#include "runner/runner_application.h"

#include <cstdio>

namespace {
VornFrameworkErrorHandler frameworkHandler = nullptr;
void* frameworkContext = nullptr;
}  // namespace

RunnerApplication::RunnerApplication(int& argc, char** argv) : QApplication(argc, argv) {}

void RunnerApplication::setFrameworkErrorHandler(VornFrameworkErrorHandler handler, void* context)
{
    frameworkHandler = handler;
    frameworkContext = context;
}

bool RunnerApplication::notify(QObject* receiver, QEvent* event)
{
    // Taken before delivery: the handler may delete the receiver and then throw.
    const char* receiverClass = receiver ? receiver->metaObject()->className() : "";
    const int eventType = event ? static_cast<int>(event->type()) : 0;
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        // Still inside the catch block, so the handler can rethrow the current exception with a
        // bare throw to inspect it.
        if (frameworkHandler) {
            // A throw from the handler itself would otherwise leave notify and unwind into Qt.
            try {
                frameworkHandler(frameworkContext, receiverClass, eventType);
            } catch (...) {
                std::fprintf(stderr, "vorn_mail: the framework error handler failed\n");
            }
        } else {
            std::fprintf(stderr, "vorn_mail: unhandled error in an event handler (%s, event %d)\n", receiverClass,
                         eventType);
        }
    }
    return false;
}
