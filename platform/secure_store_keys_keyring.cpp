#include "platform/secure_store_keys_keyring.h"

#include "core/errors.h"
#include "platform/secure_store_keys_keyring_prompt.h"
#include "platform/secret_service_session.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QFile>
#include <QList>

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>

const char SecretServiceKeyKeeper::kSchemaName[] = "com.quilletpro.SecureStoreKey";
const char SecretServiceKeyKeeper::kLabel[] = "Quillet Pro secure store";
const char SecretServiceKeyKeeper::kStoreAttribute[] = "store";

using TextMap = QMap<QString, QString>;

namespace {

constexpr char kServiceName[] = "org.freedesktop.secrets";
constexpr char kServicePath[] = "/org/freedesktop/secrets";
constexpr char kServiceInterface[] = "org.freedesktop.Secret.Service";
constexpr char kCollectionInterface[] = "org.freedesktop.Secret.Collection";
constexpr char kPromptInterface[] = "org.freedesktop.Secret.Prompt";
constexpr char kNoObject[] = "/";

using Reason = StoreKeyError::Reason;

[[noreturn]] void lockedKeyring()
{
    throw StoreKeyError(Reason::keyringLocked,
                        QStringLiteral("The desktop keyring that keeps the secure store's key is locked"));
}

[[noreturn]] void keyringRefusedKey()
{
    throw StoreKeyError(Reason::keyringRefused, QStringLiteral("The desktop keyring did not keep the secure store's key"));
}

[[noreturn]] void keyringSilent()
{
    throw StoreKeyError(Reason::noKeyring, QStringLiteral("The desktop keyring does not answer"));
}

void registerTypes()
{
    static std::once_flag once;
    std::call_once(once, [] {
        qDBusRegisterMetaType<SecretServiceSecret>();
        qDBusRegisterMetaType<TextMap>();
    });
}

}  // namespace

// What one search found for a store.
struct SecretServiceKeyKeeper::Found {
    QList<QByteArray> keys;  // of the unlocked items
    bool locked = false;     // an item, or a collection that may hold one, stays locked
    bool damaged = false;    // an item holds something other than a key

    ~Found()
    {
        for (QByteArray& key : keys)
            wipe(key);
    }
};

// One conversation with the Secret Service over a bus connection of its own, in
// an encrypted session. Blocking: it runs on the store's worker thread, and waits
// for a prompt there with a loop of that thread's own.
class SecretServiceKeyKeeper::Keyring {
public:
    // Null when no Secret Service is on the bus at `address`.
    static std::unique_ptr<Keyring> open(const QString& address)
    {
        if (address.isEmpty())
            return nullptr;
        registerTypes();
        static std::atomic<quint64> serial{0};
        std::unique_ptr<Keyring> keyring(new Keyring(
            address, QStringLiteral("qp-secure-store-keyring-%1").arg(serial.fetch_add(1))));
        if (!keyring->_bus.isConnected())
            return nullptr;
        const std::optional<bool> owned = keyring->serviceOwned();
        if (!owned)
            return nullptr;
        if (!*owned) {
            const QDBusReply<QStringList> activatable = keyring->callBus("ListActivatableNames", {});
            if (!activatable.isValid() || !activatable.value().contains(QLatin1String(kServiceName)))
                return nullptr;
        }
        QDBusMessage reply = keyring->call(kServicePath, kServiceInterface, "OpenSession",
                                           {QString::fromLatin1(SecretServiceSession::kAlgorithm),
                                            QVariant::fromValue(QDBusVariant(keyring->_cipher.publicKey()))});
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2) {
            // A service that could only be started and failed to start is not there.
            if (!keyring->serviceOwned().value_or(false))
                return nullptr;
            keyringSilent();
        }
        keyring->_cipher.agree(reply.arguments().at(0).value<QDBusVariant>().variant().toByteArray());
        keyring->_session = reply.arguments().at(1).value<QDBusObjectPath>();
        return keyring;
    }

    ~Keyring()
    {
        if (!_session.path().isEmpty())
            call(_session.path().toLatin1().constData(), "org.freedesktop.Secret.Session", "Close", {});
        QDBusConnection::disconnectFromBus(_name);
    }

    Keyring(const Keyring&) = delete;
    Keyring& operator=(const Keyring&) = delete;

    // The store's items; locked ones are unlocked first when `mayUnlock`, which
    // may prompt the person and waits for the answer.
    Found find(const QString& store, bool mayUnlock, bool& unlockRefused)
    {
        return findBy(attributesOf(store), mayUnlock, unlockRefused);
    }

    // The items of every store, whatever folder each was filed under; as find.
    Found findAnyStore(bool mayUnlock, bool& unlockRefused)
    {
        return findBy(schemaAttributes(), mayUnlock, unlockRefused);
    }

    // Stores `key` for the store in the default collection (in place of what was
    // there), reads it back and compares. Throws unless it was kept.
    void keep(const QString& store, const QByteArray& key)
    {
        const QDBusObjectPath collection = defaultCollection();
        QByteArray text = key.toBase64();
        SecretServiceSecret secret{_session, {}, {}, QStringLiteral("text/plain")};
        secret.value = _cipher.encrypt(text, secret.parameters);
        wipe(text);
        const QVariantMap properties{
            {QStringLiteral("org.freedesktop.Secret.Item.Label"), QString::fromUtf8(SecretServiceKeyKeeper::kLabel)},
            {QStringLiteral("org.freedesktop.Secret.Item.Attributes"), QVariant::fromValue(attributesOf(store))},
        };
        const QDBusMessage reply =
            call(collection.path().toLatin1().constData(), kCollectionInterface, "CreateItem",
                 {properties, QVariant::fromValue(secret), true});
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2)
            keyringRefusedKey();
        const QDBusObjectPath prompt = reply.arguments().at(1).value<QDBusObjectPath>();
        if (prompt.path() != QLatin1String(kNoObject) && !prompted(prompt))
            keyringRefusedKey();
        bool refused = false;
        const Found back = find(store, false, refused);
        if (back.keys.size() != 1 || back.keys.first() != key || back.locked || back.damaged)
            keyringRefusedKey();
    }

private:
    Keyring(const QString& address, const QString& name)
        : _name(name), _bus(QDBusConnection::connectToBus(address, name))
    {
    }

    QDBusMessage callBus(const char* method, const QVariantList& arguments)
    {
        QDBusMessage message = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QLatin1String(method));
        message.setArguments(arguments);
        return _bus.call(message, QDBus::Block);
    }

    // Whether the service's name has an owner now; none when the bus does not say.
    std::optional<bool> serviceOwned()
    {
        const QDBusReply<bool> owned = callBus("NameHasOwner", {QString::fromLatin1(kServiceName)});
        return owned.isValid() ? std::optional<bool>(owned.value()) : std::nullopt;
    }

    QDBusMessage call(const char* path, const char* interface, const char* method, const QVariantList& arguments)
    {
        QDBusMessage message = QDBusMessage::createMethodCall(QLatin1String(kServiceName), QLatin1String(path),
                                                              QLatin1String(interface), QLatin1String(method));
        message.setArguments(arguments);
        return _bus.call(message, QDBus::Block);
    }

    static TextMap schemaAttributes()
    {
        return {{QStringLiteral("xdg:schema"), QLatin1String(SecretServiceKeyKeeper::kSchemaName)}};
    }

    static TextMap attributesOf(const QString& store)
    {
        TextMap attributes = schemaAttributes();
        attributes.insert(QLatin1String(SecretServiceKeyKeeper::kStoreAttribute), store);
        return attributes;
    }

    Found findBy(const TextMap& attributes, bool mayUnlock, bool& unlockRefused)
    {
        auto [unlocked, locked] = lookUp(attributes);
        if (!locked.isEmpty() && mayUnlock) {
            unlock(locked);
            std::tie(unlocked, locked) = lookUp(attributes);
            unlockRefused = !locked.isEmpty();
        }
        Found found;
        found.locked = !locked.isEmpty();
        if (unlocked.isEmpty())
            return found;
        QDBusMessage reply = call(kServicePath, kServiceInterface, "GetSecrets",
                                  {QVariant::fromValue(unlocked), QVariant::fromValue(_session)});
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1)
            throw StoreKeyError(Reason::keyringRefused,
                                QStringLiteral("The desktop keyring did not give the secure store's key"));
        const QDBusArgument secrets = reply.arguments().at(0).value<QDBusArgument>();
        secrets.beginMap();
        while (!secrets.atEnd()) {
            QDBusObjectPath item;
            SecretServiceSecret secret;
            secrets.beginMapEntry();
            secrets >> item >> secret;
            secrets.endMapEntry();
            std::optional<QByteArray> key = keyOf(secret);
            if (key)
                found.keys.append(std::move(*key));
            else
                found.damaged = true;
        }
        secrets.endMap();
        return found;
    }

    // The unlocked items, and what stays locked: the locked items, or, when no
    // item shows at all, the locked collections. A keyring loaded locked from disk
    // (a login that did not unlock it) shows none of its items until it is
    // unlocked, so the key may be behind it.
    std::pair<QList<QDBusObjectPath>, QList<QDBusObjectPath>> lookUp(const TextMap& attributes)
    {
        auto found = search(attributes);
        if (found.first.isEmpty() && found.second.isEmpty())
            found.second = lockedCollections();
        return found;
    }

    // None when the service does not tell.
    QList<QDBusObjectPath> lockedCollections()
    {
        const auto property = [this](const QString& path, const char* interface, const char* name) {
            const QDBusMessage reply = call(path.toLatin1().constData(), "org.freedesktop.DBus.Properties", "Get",
                                            {QLatin1String(interface), QLatin1String(name)});
            return reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 1
                       ? reply.arguments().at(0).value<QDBusVariant>().variant()
                       : QVariant();
        };
        QList<QDBusObjectPath> locked;
        const QVariant all = property(QLatin1String(kServicePath), kServiceInterface, "Collections");
        if (!all.isValid())
            return locked;
        for (const QDBusObjectPath& collection : qdbus_cast<QList<QDBusObjectPath>>(all)) {
            if (property(collection.path(), kCollectionInterface, "Locked").toBool())
                locked.append(collection);
        }
        return locked;
    }

    std::pair<QList<QDBusObjectPath>, QList<QDBusObjectPath>> search(const TextMap& attributes)
    {
        const QDBusMessage reply =
            call(kServicePath, kServiceInterface, "SearchItems", {QVariant::fromValue(attributes)});
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2)
            throw StoreKeyError(Reason::keyringRefused, QStringLiteral("The desktop keyring cannot be searched"));
        return {qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(0)),
                qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(1))};
    }

    // A refused or failed prompt leaves the objects locked, which is what tells it.
    void unlock(const QList<QDBusObjectPath>& objects)
    {
        const QDBusMessage reply = call(kServicePath, kServiceInterface, "Unlock", {QVariant::fromValue(objects)});
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2)
            return;
        const QDBusObjectPath prompt = reply.arguments().at(1).value<QDBusObjectPath>();
        if (prompt.path() != QLatin1String(kNoObject))
            prompted(prompt);
    }

    // The default collection, unlocked; made (after a prompt) when there is none.
    QDBusObjectPath defaultCollection()
    {
        QDBusMessage reply = call(kServicePath, kServiceInterface, "ReadAlias", {QStringLiteral("default")});
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1)
            keyringRefusedKey();
        QDBusObjectPath collection = reply.arguments().at(0).value<QDBusObjectPath>();
        if (collection.path() == QLatin1String(kNoObject)) {
            const QVariantMap properties{
                {QStringLiteral("org.freedesktop.Secret.Collection.Label"), QStringLiteral("Default keyring")}};
            reply = call(kServicePath, kServiceInterface, "CreateCollection", {properties, QStringLiteral("default")});
            if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2)
                keyringRefusedKey();
            collection = reply.arguments().at(0).value<QDBusObjectPath>();
            const QDBusObjectPath prompt = reply.arguments().at(1).value<QDBusObjectPath>();
            if (collection.path() == QLatin1String(kNoObject) && prompt.path() != QLatin1String(kNoObject)) {
                const std::optional<QVariant> made = prompted(prompt);
                collection = made ? made->value<QDBusObjectPath>() : QDBusObjectPath();
            }
            if (collection.path().isEmpty() || collection.path() == QLatin1String(kNoObject))
                keyringRefusedKey();
        }
        unlock({collection});
        return collection;
    }

    // Shows the prompt and waits for the person's answer: the prompt's result, or
    // nullopt when it was dismissed or the service went away meanwhile.
    std::optional<QVariant> prompted(const QDBusObjectPath& prompt)
    {
        PromptWaiter waiter;
        QDBusServiceWatcher gone(QLatin1String(kServiceName), _bus, QDBusServiceWatcher::WatchForUnregistration);
        QObject::connect(&gone, &QDBusServiceWatcher::serviceUnregistered, &waiter, &PromptWaiter::abandon);
        if (!_bus.connect(QLatin1String(kServiceName), prompt.path(), QLatin1String(kPromptInterface),
                          QStringLiteral("Completed"), &waiter, SLOT(complete(bool, QDBusVariant))))
            return std::nullopt;
        const QDBusMessage shown = call(prompt.path().toLatin1().constData(), kPromptInterface, "Prompt", {QString()});
        if (shown.type() == QDBusMessage::ReplyMessage)
            waiter.wait();
        _bus.disconnect(QLatin1String(kServiceName), prompt.path(), QLatin1String(kPromptInterface),
                        QStringLiteral("Completed"), &waiter, SLOT(complete(bool, QDBusVariant)));
        return waiter.result;
    }

    std::optional<QByteArray> keyOf(const SecretServiceSecret& secret) const
    {
        QByteArray text;
        try {
            text = _cipher.decrypt(secret.value, secret.parameters);
        } catch (const StateError&) {
            return std::nullopt;
        }
        auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
        wipe(text);
        if (!decoded || decoded.decoded.size() != SecureStoreKeys::kMasterSize) {
            wipe(decoded.decoded);
            return std::nullopt;
        }
        return std::move(decoded.decoded);
    }

    SecretServiceSession _cipher;
    const QString _name;
    QDBusConnection _bus;
    QDBusObjectPath _session;
};

namespace {

std::mutex& noticeMutex()
{
    static auto* mutex = new std::mutex;
    return *mutex;
}

struct Notice {
    std::function<void()> call;
    bool given = false;
};

Notice& notice()
{
    static auto* instance = new Notice;
    return *instance;
}

// The key file as far as it can be read; a file that exists and cannot be read
// is kept as its error, thrown only where the file is needed.
struct KeyFileAtHand {
    KeyFileContent content;
    std::exception_ptr unreadable;

    explicit KeyFileAtHand(const QString& path)
    {
        try {
            content = readKeyFile(path);
        } catch (const StateError&) {
            unreadable = std::current_exception();
        }
    }
    ~KeyFileAtHand() { wipe(content.key); }
    bool usable() const { return !unreadable && content.state == KeyFileContent::State::usable; }
    bool holds(const QByteArray& key) const { return usable() && content.key == key; }
};

}  // namespace

SecretServiceKeyKeeper::SecretServiceKeyKeeper(QString storeFolder, QString keyFilePath, QString busAddress)
    : _store(std::move(storeFolder)), _keyFile(std::move(keyFilePath)), _busAddress(std::move(busAddress))
{
}

QString SecretServiceKeyKeeper::sessionBusAddress()
{
    const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (!address.isEmpty())
        return address;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty())
        return {};
    const QByteArray socket = QFile::encodeName(runtime) + "/bus";
    struct stat info {};
    if (::stat(socket.constData(), &info) != 0 || !S_ISSOCK(info.st_mode))
        return {};
    // A D-Bus address keeps only these bytes as they are.
    QString escaped = QStringLiteral("unix:path=");
    for (const char byte : socket) {
        const auto c = uchar(byte);
        if (std::isalnum(c) || (c != 0 && std::strchr("-_/.\\*", c)))
            escaped += QLatin1Char(char(c));
        else
            escaped += QLatin1Char('%') + QString::number(c, 16).rightJustified(2, QLatin1Char('0'));
    }
    return escaped;
}

void SecretServiceKeyKeeper::setKeyFileNotice(std::function<void()> call)
{
    std::lock_guard lock(noticeMutex());
    notice() = Notice{std::move(call), false};
}

QString SecretServiceKeyKeeper::address() const
{
    return _busAddress.isEmpty() ? sessionBusAddress() : _busAddress;
}

void SecretServiceKeyKeeper::tellKeyFileKept()
{
    std::function<void()> call;
    {
        std::lock_guard lock(noticeMutex());
        if (notice().given || !notice().call)
            return;
        notice().given = true;
        call = notice().call;
    }
    call();
}

// Moved only where the keyring holds nothing for this store: what is kept there,
// even a key that opens nothing here now, is never written over. The file goes
// only once the keyring gave the key back; otherwise it goes on keeping the key
// and the move is tried again at the next start.
void SecretServiceKeyKeeper::moveIntoKeyring(Keyring& keyring, const Found& found, const QByteArray& key)
{
    if (!found.keys.isEmpty() || found.locked || found.damaged || _noMorePrompts)
        return;
    try {
        keyring.keep(_store, key);
    } catch (const StateError&) {
        _noMorePrompts = true;
        return;
    }
    removeKeyFile(_keyFile);
}

// A store that does not exist yet holds nothing to lose: a keyring that cannot
// give or take its key leaves the key in the key file, as where no keyring runs,
// and the key moves in at a later start.
QByteArray SecretServiceKeyKeeper::keyForNewStore()
{
    std::lock_guard lock(_mutex);
    std::optional<QByteArray> kept;
    try {
        kept = keyInKeyringForNewStore();
    } catch (const StoreKeyError&) {
        _noMorePrompts = true;
    }
    if (kept)
        return *kept;
    tellKeyFileKept();
    return KeyFileKeeper(_keyFile).keyForNewStore();
}

std::optional<QByteArray> SecretServiceKeyKeeper::keyInKeyringForNewStore()
{
    std::unique_ptr<Keyring> keyring = Keyring::open(address());
    if (!keyring)
        return std::nullopt;
    const Found found = keyring->find(_store, !_noMorePrompts, _noMorePrompts);
    const KeyFileAtHand file(_keyFile);
    if (!found.keys.isEmpty()) {
        // What an interrupted move left behind.
        if (file.holds(found.keys.first()))
            removeKeyFile(_keyFile);
        return found.keys.first();
    }
    if (file.unreadable)
        std::rethrow_exception(file.unreadable);
    if (file.usable()) {
        moveIntoKeyring(*keyring, found, file.content.key);
        return file.content.key;
    }
    // A key may be behind the lock: no fresh one in the keyring while it is.
    if (found.locked)
        lockedKeyring();
    if (_noMorePrompts)
        keyringRefusedKey();
    QByteArray fresh = randomBytes(SecureStoreKeys::kMasterSize);
    try {
        keyring->keep(_store, fresh);
    } catch (...) {
        wipe(fresh);
        throw;
    }
    return fresh;
}

// A store whose folder moved (a renamed home folder, another XDG_DATA_HOME) has
// its key filed under the folder it had: the item whose key opens it is filed
// under this folder too. The old item stays, for a copy left at the old place.
std::optional<QByteArray> SecretServiceKeyKeeper::keyFiledElsewhere(Keyring& keyring, const Opens& opens,
                                                                    bool& locked)
{
    const Found others = keyring.findAnyStore(!_noMorePrompts, _noMorePrompts);
    locked = others.locked;
    for (const QByteArray& key : others.keys) {
        if (!opens(key))
            continue;
        if (!_noMorePrompts) {
            try {
                keyring.keep(_store, key);
            } catch (const StoreKeyError&) {
                // Found again the same way at the next start.
                _noMorePrompts = true;
            }
        }
        return key;
    }
    return std::nullopt;
}

void SecretServiceKeyKeeper::askAgain()
{
    std::lock_guard lock(_mutex);
    _noMorePrompts = false;
}

QByteArray SecretServiceKeyKeeper::keyForExistingStore(const Opens& opens)
{
    std::lock_guard lock(_mutex);
    std::unique_ptr<Keyring> keyring = Keyring::open(address());
    if (!keyring) {
        tellKeyFileKept();
        const KeyFileAtHand file(_keyFile);
        if (file.unreadable)
            std::rethrow_exception(file.unreadable);
        // With its folder gone too the key went into a keyring; with the folder
        // left, the file that kept it is lost (the key file keeper says so).
        if (file.content.state == KeyFileContent::State::missing && !keyFileFolderExists(_keyFile))
            throw StoreKeyError(Reason::noKeyring,
                                QStringLiteral("No desktop keyring answers and the secure store key file is missing, "
                                               "so the secure store cannot be decrypted"));
        return KeyFileKeeper(_keyFile).keyForExistingStore(opens);
    }
    const Found found = keyring->find(_store, !_noMorePrompts, _noMorePrompts);
    const KeyFileAtHand file(_keyFile);
    for (const QByteArray& key : found.keys) {
        if (!opens(key))
            continue;
        // The key folder goes too, also one an earlier version left empty.
        const bool folderLeft = !file.unreadable && file.content.state == KeyFileContent::State::missing
                                && keyFileFolderExists(_keyFile);
        if (file.holds(key) || folderLeft)
            removeKeyFile(_keyFile);
        return key;
    }
    if (file.usable() && opens(file.content.key)) {
        moveIntoKeyring(*keyring, found, file.content.key);
        return file.content.key;
    }
    bool locked = found.locked;
    if (found.keys.isEmpty() && !found.locked && !found.damaged) {
        if (std::optional<QByteArray> key = keyFiledElsewhere(*keyring, opens, locked))
            return *key;
    }
    if (locked)
        lockedKeyring();
    if (file.unreadable)
        std::rethrow_exception(file.unreadable);
    if (!found.keys.isEmpty() || file.usable())
        throw StateError(QStringLiteral("The secure store was encrypted under a different key than the one kept for it"));
    if (file.content.state == KeyFileContent::State::damaged)
        throw FormatException(QStringLiteral("The secure store key file is damaged, so the secure store cannot be decrypted"));
    // A key folder without its file: the key was in the file, and the file is gone.
    if (keyFileFolderExists(_keyFile))
        throw StoreKeyError(Reason::keyFileMissing,
                            QStringLiteral("The secure store key file is missing, so the secure store cannot be decrypted"));
    throw StoreKeyError(Reason::keyMissing,
                        QStringLiteral("The desktop keyring holds no key for the secure store and its key file is "
                                       "missing, so the secure store cannot be decrypted"));
}
