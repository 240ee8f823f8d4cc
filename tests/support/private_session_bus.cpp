#include "tests/support/private_session_bus.h"

#include "tests/support/dovecot_server.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <stdexcept>

namespace {

[[noreturn]] void fail(const QString& what)
{
    throw std::runtime_error(what.toStdString());
}

// Polls (test harness only) until `ready` holds or the process has ended.
template <class Ready>
bool waitUntil(QProcess* process, Ready ready, int timeoutMs = 15000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (ready())
            return true;
        if (mailharness::hasExited(process))
            return false;
        QThread::msleep(5);
    }
    return ready();
}

}  // namespace

QString PrivateSessionBus::unavailableReason()
{
    return QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty()
        ? QStringLiteral("dbus-daemon is not installed (Debian package dbus)")
        : QString();
}

PrivateSessionBus::PrivateSessionBus()
{
    _root = mailharness::makeServerRoot(QStringLiteral("dbus"));
    const QString socket = rootDir() + QStringLiteral("/bus");
    const QString config = QStringLiteral(
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>session</type>\n"
        "  <listen>unix:path=%1</listen>\n"
        "  <auth>EXTERNAL</auth>\n"
        "  <policy context=\"default\">\n"
        "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
        "    <allow eavesdrop=\"true\"/>\n"
        "    <allow own=\"*\"/>\n"
        "  </policy>\n"
        "</busconfig>\n").arg(socket);
    mailharness::writeTextFile(rootDir() + QStringLiteral("/bus.conf"), config.toUtf8());
    _process = mailharness::startServerProcess(
        QStringLiteral("dbus-daemon"),
        {QStringLiteral("--nofork"), QStringLiteral("--nopidfile"), QStringLiteral("--config-file=") + rootDir() + QStringLiteral("/bus.conf")},
        rootDir() + QStringLiteral("/bus.log"));
    if (!waitUntil(_process.get(), [&] { return QFile::exists(socket); }))
        fail(QStringLiteral("dbus-daemon did not start:\n") + mailharness::readTextFile(rootDir() + QStringLiteral("/bus.log")));
}

PrivateSessionBus::~PrivateSessionBus()
{
    mailharness::stopServerProcess(_process.get());
}

QString PrivateSessionBus::address() const
{
    return QStringLiteral("unix:path=") + rootDir() + QStringLiteral("/bus");
}

QString PrivateSessionBus::rootDir() const
{
    return _root->path();
}

QString VirtualDisplay::unavailableReason()
{
    return QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()
        ? QStringLiteral("Xvfb is not installed (Debian package xvfb)")
        : QString();
}

VirtualDisplay::VirtualDisplay()
{
    _root = mailharness::makeServerRoot(QStringLiteral("xvfb"));
    const QString output = _root->path() + QStringLiteral("/display");
    // -displayfd: the server picks a free display and writes its number to standard output.
    _process = mailharness::startServerProcess(
        QStringLiteral("Xvfb"),
        {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"), QStringLiteral("tcp"),
         QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1280x720x24")},
        output);
    // Its warnings go to the same file; the number stands on a line of its own.
    const auto number = [&] {
        QStringList lines = mailharness::readTextFile(output).split(QLatin1Char('\n'));
        lines.removeLast();  // not ended yet
        for (const QString& line : lines) {
            bool ok = false;
            const int n = line.trimmed().toInt(&ok);
            if (ok && n >= 0)
                return n;
        }
        return -1;
    };
    if (!waitUntil(_process.get(), [&] { return number() >= 0; }))
        fail(QStringLiteral("Xvfb did not start:\n") + mailharness::readTextFile(output));
    _display = QStringLiteral(":%1").arg(number());
}

VirtualDisplay::~VirtualDisplay()
{
    mailharness::stopServerProcess(_process.get());
}
