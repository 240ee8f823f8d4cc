#include "tests/support/postfix_server.h"

#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

// Each test finds the suite's mail servers as a process of its own would.
class FreshServersForEachTest : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { TestMailServers::renewForNextTest(); }
};

}  // namespace

// Every test binary runs its cases inside one application object, so sockets,
// timers and coroutines have an event loop; widgets render offscreen.
int main(int argc, char** argv)
{
    // A root run gets a mount namespace of its own while it is one thread
    // still: what a test mounts (SmallDisk) is seen by all its threads and
    // goes with the process, however it ends.
    if (::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0)
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // No test, and no program a test starts, ever reads or writes the real
    // user's files (the secure store, its key, the application folder).
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/qp-test-home-XXXXXX"));
    if (!home.isValid())
        return 2;
    qputenv("HOME", home.path().toUtf8());
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        qunsetenv(name);
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshServersForEachTest);
    return RUN_ALL_TESTS();
}
