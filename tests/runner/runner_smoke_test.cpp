/*
 * Runs the real executable as a child process and judges it from outside, by its standard error,
 * its exit status and, in one test, the log a preloaded library writes. The environment of the
 * child decides what it meets: an offscreen platform, no display, or the preloaded recorder. Tests
 * of a broken installation copy the executable into a temporary folder named after this process's
 * id and delete it at the end, which a failed ASSERT skips. The header included here supplies the
 * heap values the recorded calls are compared with.
 */
#include "core/heap_reuse.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <csignal>
#include <malloc.h>

namespace {

// Starts the real executable offscreen, waits until it reports its window shown,
// then closes the window the way the desktop would and expects a clean exit.
TEST(RunnerSmoke, StartsLoadsTheApplicationAndExitsZeroWhenTheWindowCloses)
{
    QProcess process;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Turns on the debug messages of the runner's logging category; the loop below waits for one
    // of them.
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("vorn.runner.debug=true"));
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    // waitForReadyRead watches the current read channel, so without this it would wait for
    // standard output and miss the log.
    process.setReadChannel(QProcess::StandardError);
    process.start(QStringLiteral(VORN_MAIL_EXECUTABLE), {QStringLiteral("--ignored-argument")});
    ASSERT_TRUE(process.waitForStarted(10000));

    QByteArray log;
    // The text is gathered across reads because a message may arrive in pieces. The 30 seconds
    // apply to each wait, not to the whole start, and a child that ends early makes the wait fail
    // and prints what was logged so far.
    while (!log.contains("window shown")) {
        ASSERT_TRUE(process.waitForReadyRead(30000)) << log.constData();
        log += process.readAllStandardError();
    }
    EXPECT_TRUE(log.contains("application loaded")) << log.constData();

    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    ASSERT_TRUE(process.waitForFinished(30000));
    // A process that SIGTERM simply killed would be reported as CrashExit, so a normal exit with
    // code 0 shows that the program handled the signal and shut down by itself.
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().constData();
}

TEST(RunnerSmoke, ExitsOneWithAMessageWhenTheApplicationCodeIsMissing)
{
    // A copy of the executable without a data folder beside it.
    const QString dir = QDir::tempPath() + QStringLiteral("/vorn_runner_missing_%1").arg(QCoreApplication::applicationPid());
    QDir().mkpath(dir);
    const QString copy = dir + QStringLiteral("/vorn_mail");
    // QFile::copy refuses to overwrite, so a copy left by an earlier run with the same process id
    // would make the next step fail.
    QFile::remove(copy);
    ASSERT_TRUE(QFile::copy(QStringLiteral(VORN_MAIL_EXECUTABLE), copy));
    QFile(copy).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    QProcess process;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(env);
    process.start(copy, {});
    ASSERT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitCode(), 1);
    EXPECT_TRUE(process.readAllStandardError().contains("could not load the application code"));
    QDir(dir).removeRecursively();
}

TEST(RunnerSmoke, ExitsOneWhenTheInstallationSettingsAreDamaged)
{
    const QString dir = QDir::tempPath() + QStringLiteral("/vorn_runner_settings_%1").arg(QCoreApplication::applicationPid());
    // Clears what an interrupted run may have left, since the copies below fail if their targets
    // exist.
    QDir(dir).removeRecursively();
    QDir().mkpath(dir + QStringLiteral("/data"));
    const QString exe = QStringLiteral(VORN_MAIL_EXECUTABLE);
    const QString builtData = QFileInfo(exe).absolutePath() + QStringLiteral("/data");
    ASSERT_TRUE(QFile::copy(exe, dir + QStringLiteral("/vorn_mail")));
    // The application code is put in place so that the start gets past loading it and the settings
    // are what stops it.
    ASSERT_TRUE(QFile::copy(builtData + QStringLiteral("/app.so"), dir + QStringLiteral("/data/app.so")));
    QFile settings(dir + QStringLiteral("/data/installation_settings.json"));
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    // Well-formed JSON with a number for the mail host, so the start has to fail on the kind of
    // value and not on the syntax.
    settings.write("{\"defaultMailHost\": 42}");
    // Closing writes the buffered text out before the child starts and reads the file.
    settings.close();

    QProcess process;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(env);
    process.start(dir + QStringLiteral("/vorn_mail"), {});
    ASSERT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitCode(), 1);
    const QByteArray err = process.readAllStandardError();
    EXPECT_TRUE(err.contains("could not start")) << err.constData();
    EXPECT_TRUE(err.contains("FormatException")) << err.constData();
    QDir(dir).removeRecursively();
}

// The heap settings that keep a check's freed memory for the next one, in one
// arena for every thread, are made by the program itself, first thing in
// main(): seen by a recorder
// preloaded into the real executable, which ends at its window for want of a
// display.
TEST(RunnerSmoke, MainKeepsFreedHeapForReuse)
{
    const QString dir = QDir::tempPath() + QStringLiteral("/vorn_runner_mallopt_%1").arg(QCoreApplication::applicationPid());
    // The recorder appends to its log, so lines from an earlier run would be counted as calls of
    // this one.
    QDir(dir).removeRecursively();
    QDir().mkpath(dir);
    const QString log = dir + QStringLiteral("/mallopt.log");

    QProcess process;
    auto env = QProcessEnvironment::systemEnvironment();
    // With these gone the program finds no display and ends by itself with code 1, so the test
    // needs no window to close.
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"})
        env.remove(QLatin1String(name));
    // The dynamic linker finds the preloaded mallopt before the C library's; the recorder logs the
    // call and passes it on.
    env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(MALLOPT_RECORDER));
    env.insert(QStringLiteral("QP_TEST_MALLOPT_LOG"), log);
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(VORN_MAIL_EXECUTABLE), {});
    ASSERT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitCode(), 1) << process.readAllStandardError().constData();

    QFile file(log);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "the program made no mallopt call";
    // The log ends with a line break, which would add an empty last entry if it were not trimmed.
    const QList<QByteArray> calls = file.readAll().trimmed().split('\n');
    // Builds the same text the recorder writes: 5 and 7 give "5 7".
    const auto call = [](int param, int value) { return QByteArray::number(param) + " " + QByteArray::number(value); };
    // Comparing whole lists fixes the order and the number of calls as well as the values, so
    // adding or reordering a setting in the program means changing this list too.
    EXPECT_EQ(calls, (QList<QByteArray>{call(M_ARENA_MAX, kHeapArenas), call(M_MMAP_THRESHOLD, kHeapMmapThreshold),
                                        call(M_TRIM_THRESHOLD, kHeapTrimThreshold)}));
    QDir(dir).removeRecursively();
}

// Without a display Qt would abort inside the application's constructor.
TEST(RunnerSmoke, ExitsOneWithOneSentenceWhenNoDisplayCanBeOpened)
{
    struct Case {
        const char* name;
        const char* platform;  // QT_QPA_PLATFORM, or null for Qt's choice
        const char* display;   // DISPLAY, or null
    };
    const Case cases[] = {
        {"no display at all", nullptr, nullptr},
        {"a display nobody serves", "xcb", ":32765"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QProcess process;
        auto env = QProcessEnvironment::systemEnvironment();
        // The inherited values go first, so that a null in the table really means the variable is
        // unset, whatever desktop the tests run on.
        for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"})
            env.remove(QLatin1String(name));
        if (c.platform)
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QLatin1String(c.platform));
        if (c.display)
            env.insert(QStringLiteral("DISPLAY"), QLatin1String(c.display));
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(VORN_MAIL_EXECUTABLE), {});
        ASSERT_TRUE(process.waitForFinished(30000));
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 1);
        // The whole of standard error is compared, so one more warning line, from Qt or the
        // program, fails the test as much as a changed sentence.
        EXPECT_EQ(process.readAllStandardError(),
                  QByteArray("vorn_mail: a graphical session is needed to show the window (or set "
                             "QT_QPA_PLATFORM=offscreen for a window nobody sees).\n"));
    }
}

}  // namespace
