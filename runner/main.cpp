#include "runner/main_window_host.h"
#include "runner/runner_application.h"

#include <QApplication>

int main(int argc, char** argv)
{
    RunnerApplication application(argc, argv);
    // The tray keeps the program alive after its window is hidden; the end is
    // the window's destruction, not the last window closing.
    QApplication::setQuitOnLastWindowClosed(false);
    QStringList arguments = QCoreApplication::arguments();
    if (!arguments.isEmpty())
        arguments.removeFirst();
    return runVornMail(QCoreApplication::applicationDirPath() + QStringLiteral("/data"), arguments);
}
