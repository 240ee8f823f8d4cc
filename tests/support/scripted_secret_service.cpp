/*
 * Plays the D-Bus side of a secret store for tests, answering method calls from an in-memory list
 * of items. A call runs through handleMessage() into answer(), which picks the reply by method
 * name; a request that needs a prompt leaves a note in _pending, and the later Prompt call settles
 * it and has Completed sent. Calls arrive on the service's thread while the test adds items and
 * changes the script from its own, so both sides take one mutex. OpenSession has to come before
 * secrets are read or created, since both use the session it makes.
 */
#include "tests/support/scripted_secret_service.h"

#include "platform/secret_service_session.h"
#include "platform/secure_store_keys.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDeadlineTimer>
#include <QThread>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace {

using TextMap = QMap<QString, QString>;
using Secrets = QMap<QDBusObjectPath, SecretServiceSecret>;

const QString kRoot = QStringLiteral("/org/freedesktop/secrets");
const QString kCollection = kRoot + QStringLiteral("/collection/login");
const QString kSession = kRoot + QStringLiteral("/session/s1");
const QString kPrompt = kRoot + QStringLiteral("/prompt/p1");
const QString kNone = QStringLiteral("/");

template <class T>
QVariant wrapped(const T& value)
{
    return QVariant::fromValue(value);
}

}  // namespace

// handleMessage() runs on the thread this object is moved to, the other public methods on the
// test's. The private helpers expect the mutex to be held already and must not lock it again, as
// std::mutex is not recursive.
class ScriptedSecretService::Service : public QDBusVirtualObject {
public:
    explicit Service(Keeps keeps) : _keeps(keeps) {}

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        QDBusMessage reply;
        QDBusMessage after;
        try {
            std::lock_guard lock(_mutex);
            // Counted before the answer is worked out, so calls that are refused or fail count
            // too.
            ++_calls[message.member()];
            reply = answer(message, after);
        } catch (const std::exception& error) {
            reply = message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"),
                                             QString::fromUtf8(error.what()));
        }
        // The reply goes out before the signal on the same connection, so a caller sees Prompt
        // return before Completed arrives. The lock is released by now, so sending does not hold
        // up the test's thread.
        connection.send(reply);
        if (after.type() == QDBusMessage::SignalMessage)
            connection.send(after);
        return true;
    }

    QList<Taken> taken() const
    {
        std::lock_guard lock(_mutex);
        return _taken;
    }
    void addItem(const TextMap& attributes, const QByteArray& key, bool locked)
    {
        std::lock_guard lock(_mutex);
        // Numbered from the current list size: on an empty list the first two items become
        // .../login/i1 and .../login/i2. Items made by CreateItem have n in place of i.
        _items.append(Item{kCollection + QStringLiteral("/i%1").arg(_items.size() + 1), attributes, key, locked});
    }
    void lockAll()
    {
        std::lock_guard lock(_mutex);
        for (Item& item : _items)
            item.locked = true;
    }
    void setScript(Script script)
    {
        std::lock_guard lock(_mutex);
        _script = std::move(script);
    }
    int calls(const QString& method) const
    {
        std::lock_guard lock(_mutex);
        return _calls.value(method);
    }

private:
    struct Item {
        QString path;
        TextMap attributes;
        QByteArray key;
        bool locked = false;
    };
    enum class Pending { none, item, unlock };

    QDBusMessage refused(const QDBusMessage& message) const
    {
        return message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"),
                                        QStringLiteral("refused by the script"));
    }

    // Chooses by method name alone and ignores the interface and object path, so one handler
    // serves the root, collection, session and prompt paths.
    QDBusMessage answer(const QDBusMessage& message, QDBusMessage& after)
    {
        const QString member = message.member();
        const QVariantList in = message.arguments();
        if (member == QLatin1String("OpenSession")) {
            if (in.value(0).toString() != QLatin1String(SecretServiceSession::kAlgorithm))
                return message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.NotSupported"),
                                                QStringLiteral("only the encrypted session"));
            _session = std::make_unique<SecretServiceSession>();
            // The caller's public key arrives inside a D-Bus variant, hence the extra step to its
            // bytes. A second OpenSession replaces the session for later secrets.
            _session->agree(in.value(1).value<QDBusVariant>().variant().toByteArray());
            return message.createReply(
                {wrapped(QDBusVariant(_session->publicKey())), wrapped(QDBusObjectPath(kSession))});
        }
        if (member == QLatin1String("ReadAlias"))
            return message.createReply(wrapped(QDBusObjectPath(kCollection)));
        if (member == QLatin1String("Unlock"))
            return unlock(message, in);
        if (member == QLatin1String("SearchItems"))
            return search(message, qdbus_cast<TextMap>(in.value(0)));
        if (member == QLatin1String("GetSecrets")) {
            if (_script.refusesSecrets)
                return refused(message);
            Secrets secrets;
            for (const QDBusObjectPath& path : qdbus_cast<QList<QDBusObjectPath>>(in.value(0))) {
                const Item* item = find(path.path());
                // Unknown and locked items are left out rather than failing the call: three known
                // paths with one locked give a map of two secrets.
                if (!item || item->locked)
                    continue;
                SecretServiceSecret secret{QDBusObjectPath(kSession), {}, {}, QStringLiteral("text/plain")};
                // The key travels as base64 text, so 32 raw bytes become 44 characters before
                // encryption. createItem() undoes both steps in reverse order.
                secret.value = _session->encrypt(item->key.toBase64(), secret.parameters);
                secrets.insert(path, secret);
            }
            return message.createReply(wrapped(secrets));
        }
        if (member == QLatin1String("CreateItem"))
            return createItem(message, in);
        if (member == QLatin1String("Prompt")) {
            const bool dismissed = promptDismissed();
            after = QDBusMessage::createSignal(kPrompt, QStringLiteral("org.freedesktop.Secret.Prompt"),
                                               QStringLiteral("Completed"));
            after << dismissed << wrapped(QDBusVariant(QString()));
            return message.createReply();
        }
        if (member == QLatin1String("Close"))
            return message.createReply();
        return message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"), member);
    }

    Item* find(const QString& path)
    {
        for (Item& item : _items) {
            if (item.path == path)
                return &item;
        }
        return nullptr;
    }

    QDBusMessage search(const QDBusMessage& message, const TextMap& wanted)
    {
        const bool anyStore = !wanted.contains(QStringLiteral("store"));
        if (anyStore ? _script.refusesAnySearch : _script.refusesStoreSearch)
            return refused(message);
        // Locks before the matching below, so this very search already reports its hits as locked.
        // A refused search has returned by now and locks nothing.
        if (anyStore && _script.locksAtAnySearch) {
            for (Item& item : _items)
                item.locked = true;
        }
        QList<QDBusObjectPath> unlocked;
        QList<QDBusObjectPath> locked;
        for (const Item& item : _items) {
            bool matches = true;
            // Further attributes of the item do not matter: wanting a=1 finds an item with a=1 and
            // b=2, and an empty map finds every item.
            for (auto want = wanted.cbegin(); want != wanted.cend() && matches; ++want)
                matches = item.attributes.value(want.key()) == want.value();
            if (matches)
                (item.locked ? locked : unlocked).append(QDBusObjectPath(item.path));
        }
        return message.createReply({wrapped(unlocked), wrapped(locked)});
    }

    // Objects that are all unlocked come back at once; otherwise a prompt decides.
    QDBusMessage unlock(const QDBusMessage& message, const QVariantList& in)
    {
        bool anyLocked = false;
        for (const QDBusObjectPath& path : qdbus_cast<QList<QDBusObjectPath>>(in.value(0))) {
            for (const Item& item : _items) {
                // A path stands for itself and what lies beneath it: .../login covers
                // .../login/i1, and the added slash keeps it from covering .../login2/i1.
                if (item.locked && (item.path == path.path() || item.path.startsWith(path.path() + u'/')))
                    anyLocked = true;
            }
        }
        if (!anyLocked)
            return message.createReply({in.value(0), wrapped(QDBusObjectPath(kNone))});
        _pending = Pending::unlock;
        // One locked item is enough for an empty list, even when other requested ones are open;
        // the prompt path tells the caller to go on with Prompt.
        return message.createReply({wrapped(QList<QDBusObjectPath>()), wrapped(QDBusObjectPath(kPrompt))});
    }

    bool promptDismissed()
    {
        // Reads the note and clears it in one step, so a second Prompt without a new request
        // counts as dismissed and uses up no unlock answer.
        const Pending pending = std::exchange(_pending, Pending::none);
        if (pending != Pending::unlock)
            return true;
        // The emptiness test must come first, as takeFirst() needs an element. With the answers
        // false, true the first prompt is dismissed, the second unlocks, and a third finds none
        // left and is dismissed.
        const bool accepted = !_script.unlockAnswers.isEmpty() && _script.unlockAnswers.takeFirst();
        if (accepted) {
            for (Item& item : _items)
                item.locked = false;
        }
        return !accepted;
    }

    QDBusMessage createItem(const QDBusMessage& message, const QVariantList& in)
    {
        const QVariantMap properties = qdbus_cast<QVariantMap>(in.value(0));
        const TextMap attributes =
            qdbus_cast<TextMap>(properties.value(QStringLiteral("org.freedesktop.Secret.Item.Attributes")));
        const SecretServiceSecret secret = qdbus_cast<SecretServiceSecret>(in.value(1));
        const QByteArray key = QByteArray::fromBase64(_session->decrypt(secret.value, secret.parameters));
        // Recorded before the switch, so taken() also shows items that are then refused or
        // dismissed. The size after this gives the number in the item's path.
        _taken.append(Taken{attributes, key});
        // The new item goes to the end of the list, so a replaced one loses its earlier place in
        // the search order.
        const auto kept = [&](const QByteArray& held) {
            // In place of an item of the same attributes, as the program asks.
            _items.removeIf([&](const Item& item) { return item.attributes == attributes; });
            _items.append(Item{kCollection + QStringLiteral("/n%1").arg(_taken.size()), attributes, held, false});
        };
        switch (_keeps) {
        case Keeps::refusesItem:
            return message.createErrorReply(QStringLiteral("org.freedesktop.Secret.Error.IsLocked"),
                                            QStringLiteral("the collection takes no item"));
        case Keeps::dismissesItem:
            _pending = Pending::item;
            return message.createReply({wrapped(QDBusObjectPath(kNone)), wrapped(QDBusObjectPath(kPrompt))});
        case Keeps::otherSecret:
            // Held under the caller's attributes, so a search finds the item but GetSecrets gives
            // 32 bytes of the letter o, not the key sent.
            kept(QByteArray(32, 'o'));
            break;
        case Keeps::keeps:
            kept(key);
            break;
        // Success is still reported below, with a path such as .../login/n1 that find() does not
        // know.
        case Keeps::nothing:
            break;
        }
        return message.createReply(
            {wrapped(QDBusObjectPath(kCollection + QStringLiteral("/n%1").arg(_taken.size()))),
             wrapped(QDBusObjectPath(kNone))});
    }

    const Keeps _keeps;
    std::unique_ptr<SecretServiceSession> _session;
    QList<Item> _items;  // in the order searches list them
    Script _script;
    Pending _pending = Pending::none;
    QMap<QString, int> _calls;
    mutable std::mutex _mutex;
    QList<Taken> _taken;
};

namespace {

const QString kServiceName = QStringLiteral("org.freedesktop.secrets");

// Whether the bus has handed `name` to `bus`; polls (test harness only) while
// an earlier owner is still letting it go, which a loaded bus may take a while over.
bool ownsName(QDBusConnection& bus, const QString& name)
{
    QDeadlineTimer deadline(120000);
    while (!deadline.hasExpired()) {
        const QDBusReply<QString> owner = bus.interface()->serviceOwner(name);
        if (owner.isValid() && owner.value() == bus.baseService())
            return true;
        if (!bus.isConnected())
            return false;
        QThread::msleep(5);
    }
    return false;
}

}  // namespace

ScriptedSecretService::ScriptedSecretService(const QString& busAddress, Keeps keeps)
    : _service(std::make_unique<Service>(keeps))
{
    static std::once_flag once;
    std::call_once(once, [] {
        qDBusRegisterMetaType<SecretServiceSecret>();
        qDBusRegisterMetaType<TextMap>();
        qDBusRegisterMetaType<Secrets>();
    });
    static std::atomic<int> serial{0};
    // Qt hands back the existing connection for a name already in use, so each instance takes the
    // next number to get a connection of its own.
    _name = QStringLiteral("scripted-secret-service-%1").arg(serial.fetch_add(1));
    _thread = std::make_unique<QThread>();
    _thread->start();
    _service->moveToThread(_thread.get());
    QDBusConnection bus = QDBusConnection::connectToBus(busAddress, _name);
    // Registered from the thread the object lives in, which the bus gives it children on.
    bool serving = false;
    // Blocks until the lambda has run, so it can write to the local flag that is checked next. The
    // thread must be started and the object moved before this; on the caller's own thread the call
    // would deadlock.
    QMetaObject::invokeMethod(
        _service.get(),
        [&] { serving = bus.isConnected() && bus.registerVirtualObject(kRoot, _service.get(), QDBusConnection::SubPath); },
        Qt::BlockingQueuedConnection);
    // The name may still be held by a service this test ended a moment ago: the
    // bus lets it go only once it has seen that connection close. Queued, it
    // comes to this one then.
    if (serving) {
        const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> asked = bus.interface()->registerService(
            kServiceName, QDBusConnectionInterface::QueueService, QDBusConnectionInterface::DontAllowReplacement);
        // A queued request passes the first two tests as well; ownsName() then waits until the
        // name has really come over.
        serving = asked.isValid() && asked.value() != QDBusConnectionInterface::ServiceNotRegistered
                  && ownsName(bus, kServiceName);
    }
    if (!serving) {
        // The destructor does not run when a constructor throws, so the clean-up is done here too:
        // destroying a QThread that is still running aborts the program.
        QDBusConnection::disconnectFromBus(_name);
        _thread->quit();
        _thread->wait();
        throw std::runtime_error("the scripted Secret Service cannot serve on the test bus");
    }
}

ScriptedSecretService::~ScriptedSecretService()
{
    // Let go of the name before this returns, so the next service (or none) is
    // what the program finds on the bus from now on.
    QDBusConnection bus(_name);
    if (bus.isConnected())
        bus.interface()->unregisterService(kServiceName);
    QDBusConnection::disconnectFromBus(_name);
    // The thread must have ended before the members go, as _thread is destroyed first and the
    // service that lived on it after that.
    _thread->quit();
    _thread->wait();
}

QList<ScriptedSecretService::Taken> ScriptedSecretService::taken() const { return _service->taken(); }

void ScriptedSecretService::addItem(const QMap<QString, QString>& attributes, const QByteArray& key, bool locked)
{
    _service->addItem(attributes, key, locked);
}

void ScriptedSecretService::lockAll() { _service->lockAll(); }

void ScriptedSecretService::setScript(Script script) { _service->setScript(std::move(script)); }

int ScriptedSecretService::calls(const QString& method) const { return _service->calls(method); }
