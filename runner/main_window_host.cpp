#include "runner/main_window_host.h"

#include "runner/app_entry.h"
#include "runner/runner_application.h"
#include "runner/runner_config.h"

#include <QApplication>
#include <QLibrary>
#include <QLoggingCategory>
#include <QMainWindow>
#include <QPointer>
#include <QTimer>

#include <cstdio>
#include <vector>

#ifdef Q_OS_UNIX
#include <QSocketNotifier>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>
#endif

Q_LOGGING_CATEGORY(lcRunner, "vorn.runner", QtWarningMsg)

namespace {

void fail(const QString& message)
{
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

#ifdef Q_OS_UNIX
int signalPipe[2] = {-1, -1};

void onTerminate(int)
{
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(signalPipe[1], &byte, 1);
}

// SIGTERM and SIGINT close the window as a user would, so the program ends
// through its ordinary path; a window that stays open (the tray keeps it) is
// destroyed, since a signal asks the program to end, not to hide.
void closeWindowOnTerminate(QMainWindow* window)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, window);
    QObject::connect(notifier, &QSocketNotifier::activated, window, [window] {
        char byte;
        [[maybe_unused]] auto n = ::read(signalPipe[0], &byte, 1);
        if (!window->close())
            window->deleteLater();
    });
    struct sigaction action {};
    action.sa_handler = onTerminate;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}
#endif

void showLaidOut(QWidget* window)
{
    // Showing polishes and lays out what the window holds, and that asks for
    // layouts of its own (the app bar settles its height in one). Left to a
    // later turn of the loop they often came after the first frame, which was
    // then drawn at the sizes before them, and again.
    window->show();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
}

}  // namespace

int runVornMail(const QString& dataDir, const QStringList& arguments)
{
    // Never unloaded: widgets the library made are destroyed after this returns.
    auto* library = new QLibrary(dataDir + QStringLiteral("/app.so"));
    if (!library->load()) {
        fail(QStringLiteral("vorn_mail: could not load the application code: ") + library->errorString());
        return runner::kExitFailure;
    }
    auto entry = reinterpret_cast<VornAppEntry>(library->resolve(kVornAppEntrySymbol));
    if (!entry) {
        fail(QStringLiteral("vorn_mail: the application code has no entry point: ") + library->errorString());
        return runner::kExitFailure;
    }
    qCDebug(lcRunner) << "application loaded";

    QPointer<QMainWindow> window = new QMainWindow;
    window->setObjectName(QStringLiteral("vorn_mail"));
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(QString::fromUtf8(runner::kWindowTitle.data(), runner::kWindowTitle.size()));
    window->setGeometry(runner::kWindowX, runner::kWindowY, runner::kWindowWidth, runner::kWindowHeight);
    QObject::connect(window, &QObject::destroyed, qApp, [] { QCoreApplication::exit(runner::kExitSuccess); });

    std::vector<QByteArray> utf8;
    utf8.reserve(arguments.size());
    for (const QString& argument : arguments)
        utf8.push_back(argument.toUtf8());
    std::vector<const char*> argv;
    for (const QByteArray& argument : utf8)
        argv.push_back(argument.constData());
    argv.push_back(nullptr);

    char error[1024] = {};
    const QByteArray dataDirUtf8 = dataDir.toUtf8();
    VornAppHost host{kVornAppAbiVersion, window, static_cast<int>(utf8.size()), argv.data(), error,
                     static_cast<int>(sizeof error), dataDirUtf8.constData(), nullptr, nullptr};
    int status = 0;
    try {
        status = entry(&host);
    } catch (...) {
        status = -1;
        std::snprintf(error, sizeof error, "vorn_mail: the application code failed to start");
    }
    if (status != 0) {
        fail(error[0] ? QString::fromUtf8(error) : QStringLiteral("vorn_mail: the application code failed to start"));
        delete window;
        return runner::kExitFailure;
    }

    RunnerApplication::setFrameworkErrorHandler(host.frameworkErrorHandler, host.frameworkErrorContext);
#ifdef Q_OS_UNIX
    closeWindowOnTerminate(window);
#endif
    // Show once the posted layout and paint work of the new view has run, so the
    // first frame the user sees is a finished one.
    QTimer::singleShot(0, window, [window] {
        if (!window)
            return;
        showLaidOut(window);
        qCDebug(lcRunner) << "window shown";
    });
    return QApplication::exec();
}
