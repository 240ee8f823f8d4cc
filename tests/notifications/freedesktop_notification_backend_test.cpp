// The freedesktop layer against a scripted notification server on a private
// bus, and once against Debian's dunst on a virtual display.

#include "data/notifications/freedesktop_notification_backend.h"

#include "core/errors.h"
#include "data/notifications/mail_notifications.h"
#include "tests/notifications/fake_notification_backend.h"
#include "tests/notifications/fake_notification_server.h"
#include "tests/support/coro.h"
#include "tests/support/dovecot_server.h"
#include "tests/support/private_session_bus.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace {

using testutil::failureOf;
using testutil::waitUntil;
using testutil::isA;

const QString kAddress = QStringLiteral("alice@example.test");
// The expected number comes from the function under use in the application, so these tests check
// which account a click reaches; the number itself is not checked here.
const qint64 kAlice = mailNotificationIdForAccount(kAddress);

// Qt keys connections by name, and connectToBus hands back the existing connection when a name is
// already in use. The counter gives each caller a name of its own, and with it a separate
// connection with its own unique bus name, which the sender check in the spoofing test depends on.
QDBusConnection connectTo(const QString& address)
{
    static std::atomic<int> counter{0};
    return QDBusConnection::connectToBus(address, QStringLiteral("qp-test-%1").arg(++counter));
}

// Records what the open callbacks were given. The coroutines never suspend, so an entry is in the
// list as soon as a callback has been started. The lambdas capture this, so the object has to stay
// in place and outlive any click that can still arrive; the tests declare it before the
// MailNotifications that uses it.
struct Opened {
    QList<qint64> accounts;
    QList<MailNotificationTarget> targets;

    MailNotifications::OpenAccount account()
    {
        return [this](qint64 number) -> QCoro::Task<void> {
            accounts.append(number);
            co_return;
        };
    }
    MailNotifications::OpenTarget target()
    {
        return [this](MailNotificationTarget t) -> QCoro::Task<void> {
            targets.append(t);
            co_return;
        };
    }
};

// Runs the real backend and a scripted server on a bus of their own. A test calls startServer()
// first if it wants a server, then makeBackend(), then initialize() on the MailNotifications
// around it; leaving out the first step is how the missing server is tested.
class FreedesktopBackendTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QP_REQUIRE_AVAILABLE(PrivateSessionBus::unavailableReason());
        bus = std::make_unique<PrivateSessionBus>();
        // Server and client get separate connections, so calls and signals really pass through the
        // bus and carry different sender names.
        serverConnection = connectTo(bus->address());
        clientConnection = connectTo(bus->address());
        ASSERT_TRUE(serverConnection.isConnected() && clientConnection.isConnected());
    }
    // The server and the fixture's share of the backend go before the connections they use are
    // closed. The bus itself is the first member declared, so it is destroyed last, after both
    // connections.
    void TearDown() override
    {
        server.reset();
        backend.reset();
        QDBusConnection::disconnectFromBus(serverConnection.name());
        QDBusConnection::disconnectFromBus(clientConnection.name());
    }

    // The default capabilities leave out body-markup, so such a server is sent plain text. An
    // ASSERT in a helper ends the helper alone: if start() fails, the failure is recorded but the
    // calling test runs on.
    void startServer(QStringList capabilities = {QStringLiteral("actions"), QStringLiteral("body")})
    {
        server = std::make_unique<FakeNotificationServer>(serverConnection, capabilities);
        ASSERT_TRUE(server->start());
    }
    // The fixture keeps a share beside the one held by MailNotifications, so that a test can still
    // ask the backend for shownCount().
    std::shared_ptr<FreedesktopNotificationBackend> makeBackend()
    {
        backend = std::make_shared<FreedesktopNotificationBackend>(clientConnection);
        return backend;
    }

    std::unique_ptr<PrivateSessionBus> bus;
    // QDBusConnection has no default constructor. An empty name gives an unconnected placeholder
    // until SetUp assigns the real connection.
    QDBusConnection serverConnection{QString()};
    QDBusConnection clientConnection{QString()};
    std::unique_ptr<FakeNotificationServer> server;
    std::shared_ptr<FreedesktopNotificationBackend> backend;
};

// Two notifications for one account and one for another show both halves of the rule: the same
// account replaces its notification, a different account gets a new one. The payload must stay in
// the client, because a notification server may log or display whatever it receives.
TEST_F(FreedesktopBackendTest, EachAccountKeepsOneNotificationAndThePayloadStaysHere)
{
    startServer();
    MailNotifications notifications(makeBackend(), std::make_shared<FakeClipboard>());
    runTask(notifications.initialize());
    // The code and the subject hold the same digits on purpose, so a search for 4711 in the fields
    // other than the body finds a leaked code.
    const MailNotificationMessage newest{.mailboxPath = "INBOX", .sender = "Sam <b>&</b>", .subject = "Code 4711",
                                         .uid = 42, .uidValidity = 7, .code = "4711"};
    runTask(notifications.showNewMailForAccount(kAddress, 1, newest));
    runTask(notifications.showNewMailForAccount(kAddress, 2, newest));
    runTask(notifications.showNewMailForAccount(QStringLiteral("bob@example.test"), 1));

    ASSERT_EQ(server->calls.size(), 3);
    const auto& first = server->calls[0];
    EXPECT_EQ(first.appName, QStringLiteral("Quillet Pro"));
    // In the freedesktop protocol a replaces id of 0 asks for a new notification; any other value
    // names the one to replace.
    EXPECT_EQ(first.replacesId, 0u);
    EXPECT_EQ(first.summary, newMailNotificationTitle(kAddress, 1));
    // Without body-markup the server shows the text as it is.
    EXPECT_EQ(first.body, QStringLiteral("From Sam <b>&</b> · Code 4711"));
    // Actions travel as a flat list of key and label pairs. The key "default" stands for a click
    // on the notification itself. The code in the message adds no further pair here.
    EXPECT_EQ(first.actions, (QStringList{"default", "Open"}));
    // A timeout of -1 leaves the time on screen to the server's own settings.
    EXPECT_EQ(first.expireTimeout, -1);
    EXPECT_EQ(server->calls[1].replacesId, first.assignedId);
    EXPECT_EQ(server->calls[1].assignedId, first.assignedId);
    EXPECT_EQ(server->calls[2].replacesId, 0u);
    EXPECT_NE(server->calls[2].assignedId, first.assignedId);
    // Three calls for two accounts leave two notifications, since the second call took over the
    // first one's id.
    EXPECT_EQ(backend->shownCount(), 2);

    // Neither the payload nor anything of it reaches the server.
    for (const auto& call : server->calls) {
        // The body is left out of this list because it rightly shows the subject, which contains
        // 4711.
        QStringList sent = {call.appName, call.appIcon, call.summary};
        sent += call.actions;
        for (auto it = call.hints.cbegin(); it != call.hints.cend(); ++it)
            sent << it.key() << it.value().toString();
        for (const QString& text : sent) {
            EXPECT_FALSE(text.contains(QStringLiteral("mail:"))) << text.toStdString();
            EXPECT_FALSE(text.contains(QStringLiteral("4711"))) << text.toStdString();
        }
    }
}

TEST_F(FreedesktopBackendTest, MarkupIsEscapedForServersThatReadIt)
{
    // The list replaces the default one as a whole, so this server does not offer actions either.
    startServer({QStringLiteral("body"), QStringLiteral("body-markup")});
    MailNotifications notifications(makeBackend(), std::make_shared<FakeClipboard>());
    runTask(notifications.initialize());
    runTask(notifications.showNewMailForAccount(kAddress, 1,
                                                {.sender = "Eve", .subject = "<img src=\"file:///etc/passwd\"> & more"}));
    ASSERT_EQ(server->calls.size(), 1);
    EXPECT_EQ(server->calls[0].body,
              QStringLiteral("From Eve · &lt;img src=&quot;file:///etc/passwd&quot;&gt; &amp; more"));
}

// The first notification names a message and must reach the target callback; the second names just
// an account and must reach the account callback.
TEST_F(FreedesktopBackendTest, AClickReachesTheTapCallbackWithItsTarget)
{
    startServer();
    Opened opened;
    MailNotifications notifications(makeBackend(), std::make_shared<FakeClipboard>());
    runTask(notifications.initialize(opened.account(), opened.target()));
    runTask(notifications.showNewMailForAccount(kAddress, 1, {.mailboxPath = "INBOX", .remoteId = "AAMk=="}));
    runTask(notifications.showNewMailForAccount(QStringLiteral("bob@example.test"), 4));
    ASSERT_EQ(server->calls.size(), 2);

    // The click is a signal that crosses the bus, so its effect is seen only after the event loop
    // has run; hence the wait.
    server->invokeAction(server->calls[0].assignedId, QStringLiteral("default"));
    ASSERT_TRUE(waitUntil([&] { return !opened.targets.isEmpty(); }));
    EXPECT_EQ(opened.targets[0],
              (MailNotificationTarget{.accountNumber = kAlice, .mailboxPath = "INBOX", .remoteId = "AAMk=="}));

    server->invokeAction(server->calls[1].assignedId, QStringLiteral("default"));
    ASSERT_TRUE(waitUntil([&] { return !opened.accounts.isEmpty(); }));
    EXPECT_EQ(opened.accounts, QList<qint64>{mailNotificationIdForAccount(QStringLiteral("bob@example.test"))});
    // The second click must not have reached the target callback as well.
    EXPECT_EQ(opened.targets.size(), 1);
}

TEST_F(FreedesktopBackendTest, AClosedNotificationIsForgotten)
{
    startServer();
    Opened opened;
    MailNotifications notifications(makeBackend(), std::make_shared<FakeClipboard>());
    runTask(notifications.initialize(opened.account(), opened.target()));
    runTask(notifications.showNewMailForAccount(kAddress, 1));
    const uint id = server->calls[0].assignedId;

    // Reason 2 means that the user dismissed the notification.
    server->closeNotification(id, 2);
    // Waiting here makes sure the backend has handled the closing before the click on the same id
    // is sent.
    ASSERT_TRUE(waitUntil([&] { return backend->shownCount() == 0; }));
    // A click on it now opens nothing, and the next one starts afresh.
    server->invokeAction(id, QStringLiteral("default"));
    runTask(notifications.showNewMailForAccount(kAddress, 2));
    ASSERT_EQ(server->calls.size(), 2);
    // A remembered id would appear here as the one to replace; 0 shows that the closing also
    // cleared the account's entry.
    EXPECT_EQ(server->calls[1].replacesId, 0u);
    server->invokeAction(server->calls[1].assignedId, QStringLiteral("default"));
    ASSERT_TRUE(waitUntil([&] { return !opened.accounts.isEmpty(); }));
    // The bus keeps the order of messages from one sender, so the click on the closed notification
    // arrived before this one. A single entry therefore shows that it was dropped, not merely
    // late.
    EXPECT_EQ(opened.accounts, QList<qint64>{kAlice});
}

// The forged signal has the right path, interface, member and a valid id; nothing but its sender
// differs. The forged click names one account and the genuine click the other, so the recorded
// number tells which of them got through.
TEST_F(FreedesktopBackendTest, ClicksFromAnyoneButTheServerAreIgnored)
{
    startServer();
    Opened opened;
    MailNotifications notifications(makeBackend(), std::make_shared<FakeClipboard>());
    runTask(notifications.initialize(opened.account(), opened.target()));
    runTask(notifications.showNewMailForAccount(kAddress, 1));
    runTask(notifications.showNewMailForAccount(QStringLiteral("bob@example.test"), 1));

    QDBusConnection intruder = connectTo(bus->address());
    QDBusMessage spoof = QDBusMessage::createSignal(FreedesktopNotificationBackend::objectPath,
                                                    FreedesktopNotificationBackend::interfaceName,
                                                    QStringLiteral("ActionInvoked"));
    spoof.setArguments({server->calls[0].assignedId, QStringLiteral("default")});
    ASSERT_TRUE(intruder.send(spoof));
    // Once the bus has answered the intruder, it has routed its signal.
    intruder.interface()->isServiceRegistered(FreedesktopNotificationBackend::serviceName);

    // The genuine click doubles as a marker: the forged signal was routed before it, so once this
    // one has been handled the forged one would have been handled too.
    server->invokeAction(server->calls[1].assignedId, QStringLiteral("default"));
    ASSERT_TRUE(waitUntil([&] { return !opened.accounts.isEmpty(); }));
    EXPECT_EQ(opened.accounts, QList<qint64>{mailNotificationIdForAccount(QStringLiteral("bob@example.test"))});
    QDBusConnection::disconnectFromBus(intruder.name());
}

// Initialising reports the missing server as an error, but the later calls on MailNotifications
// must not throw, so that mail handling goes on without notifications.
TEST_F(FreedesktopBackendTest, WithoutAServerNothingIsShownAndTheCallerCarriesOn)
{
    MailNotifications notifications(makeBackend(), std::make_shared<FakeClipboard>());
    const std::exception_ptr failure = failureOf(notifications.initialize());
    EXPECT_TRUE(isA<StateError>(failure));
    EXPECT_TRUE(describeError(failure).text.contains(QStringLiteral("Desktop notifications are unavailable")));
    EXPECT_FALSE(runTask(notifications.requestPermission()));
    runTask(notifications.showNewMailForAccount(kAddress, 1));
    // Called directly, the backend does report the failure; it is MailNotifications that skips
    // showing when it was not initialised.
    EXPECT_TRUE(failureOf(backend->show(DesktopNotification{.id = 1, .title = "t"})));

    // No bus at all.
    FreedesktopNotificationBackend offline(QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"),
                                                                         QStringLiteral("qp-test-offline")));
    // connectToBus does not throw for an unreachable address but returns an unconnected object, so
    // initialize() is where the error has to surface.
    EXPECT_TRUE(isA<StateError>(failureOf(offline.initialize({}, {}))));
    QDBusConnection::disconnectFromBus(QStringLiteral("qp-test-offline"));
}

// ------------------------------------------------------------------ dunst

QVariant dunstProperty(QDBusConnection& connection, const QString& name)
{
    QDBusMessage get = QDBusMessage::createMethodCall(FreedesktopNotificationBackend::serviceName,
                                                      FreedesktopNotificationBackend::objectPath,
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    // Properties.Get takes the interface name first and the property name second.
    get << QStringLiteral("org.dunstproject.cmd0") << name;
    const QDBusMessage reply = connection.call(get);
    // On an error reply the result is an invalid QVariant, whose toUInt() is 0, so a caller that
    // polls simply tries again.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    // Get wraps its value in a D-Bus variant, so the argument has to be unwrapped once more to
    // reach the value itself.
    return reply.arguments().constFirst().value<QDBusVariant>().variant();
}

// Repeats the main path, showing, replacing, clicking and closing, against a server whose
// behaviour is not scripted by these tests.
TEST(DunstSmokeTest, ShowsAndReportsAClickOnARealServer)
{
    QP_REQUIRE_AVAILABLE(PrivateSessionBus::unavailableReason());
    QP_REQUIRE_AVAILABLE(VirtualDisplay::unavailableReason());
    // The macro is given the reason why something is unavailable; an empty string means that it is
    // available.
    QP_REQUIRE_AVAILABLE(QStandardPaths::findExecutable(QStringLiteral("dunst")).isEmpty()
                        ? QStringLiteral("dunst is not installed")
                        : QString());
    VirtualDisplay display;
    PrivateSessionBus bus;
    QTemporaryDir config;
    const QString log = bus.rootDir() + QStringLiteral("/dunst.log");
    // env sets the variables for dunst alone and leaves the test process as it is. The
    // configuration directory is a new, empty one, so a dunstrc in the user's own directory does
    // not change the outcome, and the blank WAYLAND_DISPLAY keeps a surrounding Wayland session
    // from being inherited.
    auto dunst = mailharness::startServerProcess(
        QStringLiteral("env"),
        {QStringLiteral("DISPLAY=") + display.display(), QStringLiteral("DBUS_SESSION_BUS_ADDRESS=") + bus.address(),
         QStringLiteral("XDG_CONFIG_HOME=") + config.path(), QStringLiteral("WAYLAND_DISPLAY="), QStringLiteral("dunst")},
        log);
    QDBusConnection connection = connectTo(bus.address());
    // The wait also ends when dunst exits, so a failed start is reported at once with its log
    // instead of running into the timeout.
    ASSERT_TRUE(waitUntil([&] {
        return mailharness::hasExited(dunst.get())
            || connection.interface()->isServiceRegistered(FreedesktopNotificationBackend::serviceName).value();
    }));
    ASSERT_FALSE(mailharness::hasExited(dunst.get())) << mailharness::readTextFile(log).toStdString();

    auto backend = std::make_shared<FreedesktopNotificationBackend>(connection);
    Opened opened;
    MailNotifications notifications(backend, std::make_shared<FakeClipboard>());
    runTask(notifications.initialize(opened.account(), opened.target()));
    runTask(notifications.showNewMailForAccount(kAddress, 2, {.mailboxPath = "INBOX", .sender = "Sam", .subject = "Hi",
                                                               .uid = 9, .uidValidity = 3}));
    runTask(notifications.showNewMailForAccount(kAddress, 3, {.mailboxPath = "INBOX", .sender = "Sam", .subject = "Hi",
                                                               .uid = 10, .uidValidity = 3}));
    // Two notifications were sent for the same account. A displayed count of 1 means that the
    // second one replaced the first.
    ASSERT_TRUE(waitUntil([&] { return dunstProperty(connection, QStringLiteral("displayedLength")).toUInt() == 1; }))
        << mailharness::readTextFile(log).toStdString();

    // dunst's own "perform the default action of the first notification".
    QDBusMessage action = QDBusMessage::createMethodCall(FreedesktopNotificationBackend::serviceName,
                                                         FreedesktopNotificationBackend::objectPath,
                                                         QStringLiteral("org.dunstproject.cmd0"),
                                                         QStringLiteral("NotificationAction"));
    // The index is passed as uint because D-Bus signatures distinguish signed from unsigned
    // integers.
    action << uint(0);
    ASSERT_EQ(connection.call(action).type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(waitUntil([&] { return !opened.targets.isEmpty(); }));
    // UID 10 belongs to the second message: replacing the notification must also replace the
    // target kept for it, or the click would open UID 9.
    EXPECT_EQ(opened.targets[0],
              (MailNotificationTarget{.accountNumber = kAlice, .mailboxPath = "INBOX", .uidValidity = 3, .uid = 10}));

    // Closed on the server: forgotten here.
    QDBusMessage close = QDBusMessage::createMethodCall(FreedesktopNotificationBackend::serviceName,
                                                        FreedesktopNotificationBackend::objectPath,
                                                        QStringLiteral("org.dunstproject.cmd0"),
                                                        QStringLiteral("NotificationCloseAll"));
    ASSERT_EQ(connection.call(close).type(), QDBusMessage::ReplyMessage);
    EXPECT_TRUE(waitUntil([&] { return backend->shownCount() == 0; }));

    backend.reset();
    QDBusConnection::disconnectFromBus(connection.name());
    mailharness::stopServerProcess(dunst.get());
}

}  // namespace
