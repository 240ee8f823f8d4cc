#include <QApplication>

#include <gtest/gtest.h>

// Every test binary runs its cases inside one application object, so sockets,
// timers and coroutines have an event loop; widgets render offscreen.
int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
