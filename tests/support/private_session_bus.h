#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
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

// gnome-keyring-daemon with only its Secret Service, on a private bus of its
// own, keeping its keyrings in a temporary folder. Its login keyring is made with
// `password` and unlocked, and is the default collection; or, with
// `Start::noCollection`, there is no keyring at all yet (a first session whose
// login did not unlock one). Nothing of the machine's own session is used, and
// no prompter answers: every prompt is dismissed at once. Throws
// std::runtime_error when it does not come up.
class TestKeyring {
public:
    enum class Start { unlockedLogin, noCollection };

    explicit TestKeyring(QString password = QStringLiteral("keyring test password"), Start start = Start::unlockedLogin);
    explicit TestKeyring(Start start) : TestKeyring(QStringLiteral("keyring test password"), start) {}
    ~TestKeyring();
    TestKeyring(const TestKeyring&) = delete;
    TestKeyring& operator=(const TestKeyring&) = delete;

    // Empty when dbus-daemon and gnome-keyring-daemon can run here, else why not.
    static QString unavailableReason();

    QString busAddress() const { return _bus.address(); }

    // Locks every collection, as the session's screen lock or a logout does.
    void lock();
    // Unlocks the login keyring with the password it was made with.
    void unlock();
    // Makes the login keyring with the password, unlocked, as the default
    // collection (after Start::noCollection: the person has set one up since).
    void makeLoginKeyring();
    // Ends the daemon: the bus stays, with no Secret Service on it.
    void stop();
    // After stop(): the daemon again, over the same keyrings, the login one
    // unlocked, or loaded locked from disk as after a login that did not unlock it.
    void start(bool unlocked = true);

    struct Item {
        QString label;
        QMap<QString, QString> attributes;
        QByteArray secret;
        QString contentType;
    };
    // The unlocked items of the schema `schemaName`, read over a plain session.
    QList<Item> items(const QString& schemaName);
    // Adds an item to the login keyring (for states an earlier run left behind).
    void addItem(const QString& label, const QMap<QString, QString>& attributes, const QByteArray& secret);

private:
    void launch(bool unlock, bool loginKeyring);

    PrivateSessionBus _bus;
    QString _password;
    std::unique_ptr<QProcess> _daemon;
    QString _log;
};
