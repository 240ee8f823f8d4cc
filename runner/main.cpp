#include "core/heap_reuse.h"
#include "runner/main_window_host.h"
#include "runner/runner_application.h"

#include <QApplication>
#include <QList>

#include <cstdio>
#include <cstdlib>
#include <tuple>

namespace {

// Qt ends the process from inside QApplication's constructor (abort, status
// 134) when no platform can be opened, as on a machine without a display. The
// messages of that phase are held back: on that failure one sentence replaces
// them, otherwise they are passed on once the application stands.
QtMessageHandler passOn = nullptr;
QList<std::tuple<QtMsgType, QString, QString>> heldBack;

void holdStartupMessages(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtFatalMsg) {
        std::fputs("vorn_mail: a graphical session is needed to show the window (or set "
                   "QT_QPA_PLATFORM=offscreen for a window nobody sees).\n",
                   stderr);
        std::_Exit(1);
    }
    heldBack.append({type, QString::fromUtf8(context.category ? context.category : "default"), message});
}

void passOnHeldBackMessages()
{
    qInstallMessageHandler(passOn);
    for (const auto& [type, category, message] : heldBack) {
        const QByteArray name = category.toUtf8();
        const QMessageLogContext context(nullptr, 0, nullptr, name.constData());
        qt_message_output(type, context, message);
    }
    heldBack.clear();
}

}  // namespace

int main(int argc, char** argv)
{
    keepFreedHeapForReuse();
    passOn = qInstallMessageHandler(holdStartupMessages);
    RunnerApplication application(argc, argv);
    passOnHeldBackMessages();
    // The tray keeps the program alive after its window is hidden; the end is
    // the window's destruction, not the last window closing.
    QApplication::setQuitOnLastWindowClosed(false);
    QStringList arguments = QCoreApplication::arguments();
    if (!arguments.isEmpty())
        arguments.removeFirst();
    return runVornMail(QCoreApplication::applicationDirPath() + QStringLiteral("/data"), arguments);
}
