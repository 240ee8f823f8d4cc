#pragma once

#include <QString>

#include <memory>

class QProcess;
class QTemporaryDir;

// A D-Bus daemon of its own for one test: a socket in a temporary folder, a
// policy that lets every client own any name, and no service activation (so
// no notification daemon of the machine is started behind the test's back).
// Throws std::runtime_error when it does not come up.
class PrivateSessionBus {
public:
    PrivateSessionBus();
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    // Empty when dbus-daemon can run here, else why not.
    static QString unavailableReason();

    // "unix:path=…", for QDBusConnection::connectToBus and DBUS_SESSION_BUS_ADDRESS.
    QString address() const;
    QString rootDir() const;

private:
    std::unique_ptr<QTemporaryDir> _root;
    std::unique_ptr<QProcess> _process;
};

// An X server without a screen for one test, on the display number it chose.
class VirtualDisplay {
public:
    VirtualDisplay();
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    static QString unavailableReason();
    // ":<n>", for DISPLAY.
    QString display() const { return _display; }

private:
    std::unique_ptr<QTemporaryDir> _root;
    std::unique_ptr<QProcess> _process;
    QString _display;
};
