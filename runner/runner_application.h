#pragma once

#include "runner/app_entry.h"

#include <QApplication>

// The application object. No exception may unwind through Qt's event loop, so
// every delivery is guarded; an escaping failure goes to the handler that the
// application code registered, and the event counts as not handled.
class RunnerApplication : public QApplication {
public:
    RunnerApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;

    static void setFrameworkErrorHandler(VornFrameworkErrorHandler handler, void* context);
};
