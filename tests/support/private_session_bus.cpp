/*
 * Starts throwaway desktop services for tests: a D-Bus daemon, an Xvfb display and a
 * gnome-keyring-daemon attached to a bus of its own. Each constructor launches its process with
 * output captured in a file under a temporary folder, polls until the service shows that it is
 * usable, and throws with that output if it does not. The keyring's state is then changed and
 * inspected over D-Bus through short-lived client connections, one per operation. Stopping and
 * restarting the keyring daemon leaves its bus and folders in place, which is what lets keyrings
 * carry over from one run to the next.
 */
#include "tests/support/private_session_bus.h"

#include "tests/support/dovecot_server.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gio/gio.h>

#include <stdexcept>

namespace {

// Being noreturn, it can end a failed branch without a dummy return after it.
[[noreturn]] void fail(const QString& what)
{
    throw std::runtime_error(what.toStdString());
}

// Polls (test harness only) until `ready` holds or the process (when given)
// has ended. The limit only ends a hang: a loaded machine takes its time.
template <class Ready>
bool waitUntil(QProcess* process, Ready ready, int timeoutMs = 120000)
{
    // The condition is tested before the process, so a result already in place counts even if the
    // process has just ended. With a null process only the condition and the limit matter.
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (ready())
            return true;
        if (process && mailharness::hasExited(process))
            return false;
        QThread::msleep(5);
    }
    // One last test after the limit: the thread may have slept past the deadline while the
    // condition came true.
    return ready();
}

}  // namespace

// Looks for the program on PATH and starts nothing, so an empty result means only that the program
// was found.
QString PrivateSessionBus::unavailableReason()
{
    return QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty()
        ? QStringLiteral("dbus-daemon is not installed (Debian package dbus)")
        : QString();
}

PrivateSessionBus::PrivateSessionBus()
{
    // The folder must exist first, because rootDir() reads _root and both the socket and the
    // configuration are placed in it.
    _root = mailharness::makeServerRoot(QStringLiteral("dbus"));
    const QString socket = rootDir() + QStringLiteral("/bus");
    // No service directory is listed, so the daemon has nothing it could activate. The policy
    // opens sending, receiving and owning names to every client that passes EXTERNAL
    // authentication, which relies on the user id the socket reports.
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
    // The socket's file is there before the daemon listens on it; the address
    // it prints once it does is what says the bus is up.
    _process = mailharness::startServerProcess(
        QStringLiteral("dbus-daemon"),
        {QStringLiteral("--nofork"), QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1"),
         QStringLiteral("--config-file=") + rootDir() + QStringLiteral("/bus.conf")},
        rootDir() + QStringLiteral("/bus.log"));
    // The printed address carries more after the path, such as a guid, so the log is searched for
    // this prefix and not compared as a whole.
    const QString listening = QStringLiteral("unix:path=") + socket;
    if (!waitUntil(_process.get(), [&] {
            return mailharness::readTextFile(rootDir() + QStringLiteral("/bus.log")).contains(listening);
        }))
        fail(QStringLiteral("dbus-daemon did not start:\n") + mailharness::readTextFile(rootDir() + QStringLiteral("/bus.log")));
}

PrivateSessionBus::~PrivateSessionBus()
{
    // Runs before the members are destroyed, so the daemon is stopped while its folder still
    // exists.
    mailharness::stopServerProcess(_process.get());
}

QString PrivateSessionBus::address() const
{
    // Built from the same folder and file name as the listen address in the configuration; the two
    // must stay in step.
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
    // The folder holds just the captured output, from which the display number is read back.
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
        // Splitting leaves the text after the last newline as the final element, and that is
        // dropped. With "1" written so far nothing is left and the result is -1; with "12\n" the
        // line "12" is left and gives 12. A half-written number is therefore never taken for a
        // display.
        QStringList lines = mailharness::readTextFile(output).split(QLatin1Char('\n'));
        lines.removeLast();  // not ended yet
        for (const QString& line : lines) {
            bool ok = false;
            // The whole trimmed line must be a number, so a warning that merely contains digits is
            // passed over. The first match wins.
            const int n = line.trimmed().toInt(&ok);
            if (ok && n >= 0)
                return n;
        }
        return -1;
    };
    if (!waitUntil(_process.get(), [&] { return number() >= 0; }))
        fail(QStringLiteral("Xvfb did not start:\n") + mailharness::readTextFile(output));
    // Number 5, for example, becomes ":5", the form DISPLAY expects.
    _display = QStringLiteral(":%1").arg(number());
}

VirtualDisplay::~VirtualDisplay()
{
    mailharness::stopServerProcess(_process.get());
}

// ---- the test keyring

namespace {

constexpr char kSecrets[] = "org.freedesktop.secrets";
constexpr char kServicePath[] = "/org/freedesktop/secrets";
// Where the default alias must point once a login keyring exists; locking, unlocking and adding
// items also address this path.
constexpr char kLoginCollection[] = "/org/freedesktop/secrets/collection/login";

// One connection of the test's own to the bus, closed when it goes.
class BusClient {
public:
    explicit BusClient(const QString& address)
    {
        GError* error = nullptr;
        // This opens a connection of its own and not GLib's shared one, so closing it cannot
        // disturb other code in the process. The message bus flag makes GLib register with the
        // daemon, without which calls to named services would not be routed.
        _bus = g_dbus_connection_new_for_address_sync(
            address.toUtf8().constData(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                 | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!_bus)
            failWith(QStringLiteral("cannot connect to the test bus"), error);
    }
    ~BusClient()
    {
        g_dbus_connection_close_sync(_bus, nullptr, nullptr);
        g_object_unref(_bus);
    }
    BusClient(const BusClient&) = delete;
    BusClient& operator=(const BusClient&) = delete;

    // The reply (owned by the caller), or null with `quiet`; else throws.
    GVariant* call(const char* destination, const char* path, const char* interface, const char* method,
                   GVariant* arguments, const char* replyType, bool quiet = false)
    {
        GError* error = nullptr;
        // The call takes over a floating `arguments`, so callers pass a fresh g_variant_new() and
        // never release it. A reply whose type differs from `replyType` is reported as an error
        // too, which lets callers unpack it without checking.
        GVariant* reply = g_dbus_connection_call_sync(_bus, destination, path, interface, method, arguments,
                                                      replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 120000, nullptr, &error);
        // Quiet is for polling, where a failed call just means "not yet"; the error still has to
        // be freed.
        if (!reply && quiet) {
            g_error_free(error);
            return nullptr;
        }
        if (!reply)
            failWith(QStringLiteral("%1 failed").arg(QLatin1String(method)), error);
        return reply;
    }
    GVariant* secrets(const char* path, const char* interface, const char* method, GVariant* arguments,
                      const char* replyType)
    {
        return call(kSecrets, path, interface, method, arguments, replyType);
    }

    // Asks the bus daemon itself, so it gets an answer even when no Secret Service is running.
    bool secretsOwned()
    {
        GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", g_variant_new("(s)", kSecrets), "(b)");
        // Must be a gboolean: g_variant_get() writes an int-sized value, which would overrun a C++
        // bool.
        gboolean owned = false;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        return owned;
    }

    // A session that carries secrets as they are: for the test's own checks only.
    QByteArray plainSession()
    {
        // The session belongs to this connection and ends with it, so callers keep the same
        // BusClient for opening it and for using it.
        GVariant* reply = secrets(kServicePath, "org.freedesktop.Secret.Service", "OpenSession",
                                  g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
        GVariant* output = nullptr;
        const gchar* session = nullptr;
        g_variant_get(reply, "(v&o)", &output, &session);
        // `session` points into the reply, so the path is copied before the reply is released.
        // `output` is a reference of its own and is released separately.
        const QByteArray path(session);
        g_variant_unref(output);
        g_variant_unref(reply);
        return path;
    }

private:
    [[noreturn]] static void failWith(const QString& what, GError* error)
    {
        // The message is copied into the text before the error that owns it is freed.
        const QString text = what + QStringLiteral(": ") + QString::fromUtf8(error ? error->message : "");
        if (error)
            g_error_free(error);
        fail(text);
    }

    GDBusConnection* _bus = nullptr;
};

GVariant* bytes(const QByteArray& data)
{
    // Copies the data, so a temporary QByteArray may be passed. The result is floating and is
    // taken over by the container it is put into.
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data.constData(), gsize(data.size()), 1);
}

GVariant* plainSecret(const QByteArray& session, const QByteArray& value)
{
    // The Secret Service's secret structure: session, parameters, value, content type. A plain
    // session has no cipher parameters, hence the empty second field. The @ marks insert the two
    // arrays as ready-made values.
    return g_variant_new("(o@ay@ays)", session.constData(), bytes({}), bytes(value), "text/plain");
}

}  // namespace

QString TestKeyring::unavailableReason()
{
    // The bus comes first, since the keyring cannot be reached without it; its reason is the one
    // reported when both are absent.
    const QString bus = PrivateSessionBus::unavailableReason();
    if (!bus.isEmpty())
        return bus;
    return QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon")).isEmpty()
        ? QStringLiteral("gnome-keyring-daemon is not installed (Debian package gnome-keyring)")
        : QString();
}

TestKeyring::TestKeyring(QString password, Start start) : _password(std::move(password))
{
    // _bus is declared before the other members, so it is already running here, and it is
    // destroyed after the daemon that uses it.
    const QString root = _bus.rootDir();
    for (const char* folder : {"run", "data", "config", "home"})
        QDir().mkpath(root + QLatin1Char('/') + QLatin1String(folder));
    // A runtime directory must be accessible to its owner alone (mode 0700).
    QFile::setPermissions(root + QStringLiteral("/run"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Written without a trailing newline and kept for the object's lifetime, because each launch
    // that unlocks feeds this file to the daemon.
    mailharness::writeTextFile(root + QStringLiteral("/password"), _password.toUtf8(), 0600);
    _log = root + QStringLiteral("/keyring.log");
    // Both arguments go together here: either unlock, and so create, the login keyring, or do
    // neither and expect no default collection. Only start() can ask for a keyring that exists but
    // stays locked.
    const bool login = start == Start::unlockedLogin;
    launch(login, login);
}

// `unlock` decides whether the daemon is given the password; `loginKeyring` says which state
// counts as ready. They differ for start(false), where the keyring is expected but locked.
void TestKeyring::launch(bool unlock, bool loginKeyring)
{
    const QString root = _bus.rootDir();
    // Only this test's folders and bus: no display to prompt on, no session's keyring.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "GNOME_KEYRING_CONTROL", "SSH_AUTH_SOCK"})
        environment.remove(QLatin1String(name));
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), _bus.address());
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/run"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/data"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/config"));
    environment.insert(QStringLiteral("HOME"), root + QStringLiteral("/home"));
    // --unlock reads the login keyring's password from standard input, making the
    // keyring with it when there is none.
    QStringList arguments{QStringLiteral("--foreground"), QStringLiteral("--components=secrets")};
    if (unlock)
        arguments.append(QStringLiteral("--unlock"));
    _daemon = mailharness::startServerProcess(QStringLiteral("gnome-keyring-daemon"), arguments, _log,
                                              {environment, unlock ? root + QStringLiteral("/password") : QString()});

    BusClient client(_bus.address());
    // Owning the name is not enough, since the service may not answer yet or may not have its
    // collections in place. The default alias is therefore read as well, quietly, until it has the
    // expected value.
    const auto ready = [&] {
        if (!client.secretsOwned())
            return false;
        GVariant* reply = client.call(kSecrets, kServicePath, "org.freedesktop.Secret.Service", "ReadAlias",
                                      g_variant_new("(s)", "default"), "(o)", true);
        if (!reply)
            return false;
        const gchar* path = nullptr;
        g_variant_get(reply, "(&o)", &path);
        // The path "/" is the protocol's way of saying that no collection has the alias. So
        // launch(true, true) waits for the login path, while launch(false, false) waits for "/".
        const bool made = g_strcmp0(path, loginKeyring ? kLoginCollection : "/") == 0;
        g_variant_unref(reply);
        return made;
    };
    if (!waitUntil(_daemon.get(), ready))
        fail(QStringLiteral("gnome-keyring-daemon did not start:\n") + mailharness::readTextFile(_log));
}

TestKeyring::~TestKeyring()
{
    // Ends the daemon while its bus is still up, as _bus is destroyed only after this body.
    mailharness::stopServerProcess(_daemon.get());
}

void TestKeyring::lock()
{
    BusClient client(_bus.address());
    // The ^ao format reads a C array of paths up to the terminating null, so the null must stay
    // last.
    const char* collections[] = {kLoginCollection, nullptr};
    g_variant_unref(client.secrets(kServicePath, "org.freedesktop.Secret.Service", "Lock",
                                   g_variant_new("(^ao)", collections), "(aoo)"));
}

void TestKeyring::unlock()
{
    // Uses gnome-keyring's own interface, which takes the password in the call. The standard
    // Unlock method would answer with a prompt, and nothing here could fill that in.
    BusClient client(_bus.address());
    const QByteArray session = client.plainSession();
    g_variant_unref(client.secrets(kServicePath, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                                   "UnlockWithMasterPassword",
                                   g_variant_new("(o@(oayays))", kLoginCollection,
                                                 plainSecret(session, _password.toUtf8())),
                                   "()"));
}

void TestKeyring::makeLoginKeyring()
{
    BusClient client(_bus.address());
    const QByteArray session = client.plainSession();
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    // The builder is not cleared by hand: g_variant_new() below consumes it when it builds the
    // arguments.
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label", g_variant_new_string("login"));
    GVariant* made = client.secrets(kServicePath, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                                    "CreateWithMasterPassword",
                                    g_variant_new("(a{sv}@(oayays))", &properties,
                                                  plainSecret(session, _password.toUtf8())),
                                    "(o)");
    const gchar* path = nullptr;
    g_variant_get(made, "(&o)", &path);
    // Creating a collection does not make it the default; the alias does. `path` points into
    // `made`, so `made` is released only after this call.
    g_variant_unref(client.secrets(kServicePath, "org.freedesktop.Secret.Service", "SetAlias",
                                   g_variant_new("(so)", "default", path), "()"));
    g_variant_unref(made);
}

void TestKeyring::start(bool unlocked)
{
    // Readiness always requires the login keyring as the default collection. With `unlocked` false
    // it must already be on disk, or the wait ends in an exception.
    launch(unlocked, true);
}

void TestKeyring::stop()
{
    mailharness::stopServerProcess(_daemon.get());
    BusClient client(_bus.address());
    // The bus gives up the name when it notices the closed connection, which can be after the
    // process has ended. Without this wait a following start() could mistake the old owner for the
    // new daemon. No process is passed, as its end is already expected.
    if (!waitUntil(nullptr, [&] { return !client.secretsOwned(); }))
        fail(QStringLiteral("the Secret Service stayed on the bus"));
}

QList<TestKeyring::Item> TestKeyring::items(const QString& schemaName)
{
    BusClient client(_bus.address());
    const QByteArray session = client.plainSession();
    GVariantBuilder wanted;
    g_variant_builder_init(&wanted, G_VARIANT_TYPE("a{ss}"));
    // libsecret records an item's schema name under this attribute, which makes it searchable like
    // any other.
    g_variant_builder_add(&wanted, "{ss}", "xdg:schema", schemaName.toUtf8().constData());
    GVariant* found = client.secrets(kServicePath, "org.freedesktop.Secret.Service", "SearchItems",
                                     g_variant_new("(a{ss})", &wanted), "(aoao)");
    // The reply holds two lists, unlocked paths and then locked ones. Only the first is used, so
    // items of a locked keyring are left out.
    GVariant* unlocked = g_variant_get_child_value(found, 0);
    GVariant* values = client.secrets(kServicePath, "org.freedesktop.Secret.Service", "GetSecrets",
                                      g_variant_new("(@aoo)", unlocked, session.constData()), "(a{o(oayays)})");
    g_variant_unref(unlocked);
    QList<Item> items;
    GVariantIter* iter = nullptr;
    g_variant_get(values, "(a{o(oayays)})", &iter);
    const gchar* path = nullptr;
    GVariant* secret = nullptr;
    // Each round hands over a new reference to `secret`, which the body releases, while `path` is
    // borrowed from `values` and remains valid until that is released.
    while (g_variant_iter_next(iter, "{&o@(oayays)}", &path, &secret)) {
        Item item;
        // Field 2 of the structure is the value and field 3 the content type. Over a plain session
        // the value is the secret's own bytes, copied with an explicit size so that zero bytes
        // survive.
        GVariant* value = g_variant_get_child_value(secret, 2);
        gsize size = 0;
        const void* data = g_variant_get_fixed_array(value, &size, 1);
        item.secret = QByteArray(static_cast<const char*>(data), qsizetype(size));
        g_variant_unref(value);
        const gchar* type = nullptr;
        g_variant_get_child(secret, 3, "&s", &type);
        item.contentType = QString::fromUtf8(type);
        g_variant_unref(secret);

        // Properties.Get wraps its result in a variant; this unwraps it and gives the caller a
        // reference to release.
        const auto property = [&](const char* name) {
            GVariant* reply = client.secrets(path, "org.freedesktop.DBus.Properties", "Get",
                                             g_variant_new("(ss)", "org.freedesktop.Secret.Item", name), "(v)");
            GVariant* inner = nullptr;
            g_variant_get(reply, "(v)", &inner);
            g_variant_unref(reply);
            return inner;
        };
        GVariant* label = property("Label");
        item.label = QString::fromUtf8(g_variant_get_string(label, nullptr));
        g_variant_unref(label);
        GVariant* attributes = property("Attributes");
        GVariantIter* pairs = nullptr;
        g_variant_get(attributes, "a{ss}", &pairs);
        const gchar* key = nullptr;
        const gchar* text = nullptr;
        // Key and text are borrowed from `attributes`, so they are converted here and `attributes`
        // is released after the loop.
        while (g_variant_iter_next(pairs, "{&s&s}", &key, &text))
            item.attributes.insert(QString::fromUtf8(key), QString::fromUtf8(text));
        g_variant_iter_free(pairs);
        g_variant_unref(attributes);
        items.append(item);
    }
    g_variant_iter_free(iter);
    g_variant_unref(values);
    g_variant_unref(found);
    return items;
}

void TestKeyring::addItem(const QString& label, const QMap<QString, QString>& attributes, const QByteArray& secret)
{
    BusClient client(_bus.address());
    const QByteArray session = client.plainSession();
    GVariantBuilder pairs;
    g_variant_builder_init(&pairs, G_VARIANT_TYPE("a{ss}"));
    // GVariant copies the strings, so the temporary UTF-8 buffers need only last for the call.
    for (auto it = attributes.cbegin(); it != attributes.cend(); ++it)
        g_variant_builder_add(&pairs, "{ss}", it.key().toUtf8().constData(), it.value().toUtf8().constData());
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                          g_variant_new_string(label.toUtf8().constData()));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                          g_variant_builder_end(&pairs));
    // The final TRUE asks the service to replace an item with the same attributes instead of
    // adding a second one. Adding {a: 1} twice with different secrets thus leaves one item,
    // holding the later secret. The login collection must exist and be unlocked.
    g_variant_unref(client.secrets(kLoginCollection, "org.freedesktop.Secret.Collection", "CreateItem",
                                   g_variant_new("(a{sv}@(oayays)b)", &properties, plainSecret(session, secret), TRUE),
                                   "(oo)"));
}
