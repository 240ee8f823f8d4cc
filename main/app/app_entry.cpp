#include "runner/app_entry.h"

#include <QMainWindow>
#include <QWidget>

#include <cstring>
#include <exception>

namespace {

void reportFailure(VornAppHost* host, const char* message)
{
    if (!host || !host->errorBuffer || host->errorBufferSize <= 0)
        return;
    std::strncpy(host->errorBuffer, message, static_cast<size_t>(host->errorBufferSize) - 1);
    host->errorBuffer[host->errorBufferSize - 1] = '\0';
}

}  // namespace

// The command-line arguments are handed over but not used.
extern "C" Q_DECL_EXPORT int vorn_app_entry(VornAppHost* host)
{
    if (!host || host->abiVersion != kVornAppAbiVersion) {
        reportFailure(host, "vorn_mail: the application library does not match this executable");
        return 2;
    }
    auto* window = qobject_cast<QMainWindow*>(host->window);
    if (!window) {
        reportFailure(host, "vorn_mail: no main window to show the application in");
        return 3;
    }
    try {
        auto* root = new QWidget(window);
        root->setObjectName(QStringLiteral("vorn_root"));
        window->setCentralWidget(root);
    } catch (const std::exception& error) {
        reportFailure(host, error.what());
        return 4;
    }
    return 0;
}
