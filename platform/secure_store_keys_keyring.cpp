#include "platform/secure_store_keys_keyring.h"

#include "core/errors.h"
#include "platform/secure_store_keys_keyring_prompt.h"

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

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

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

// One secret as the Secret Service carries it: (session, parameters, value, content type).
struct ServiceSecret {
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};
Q_DECLARE_METATYPE(ServiceSecret)

QDBusArgument& operator<<(QDBusArgument& argument, const ServiceSecret& secret)
{
    argument.beginStructure();
    argument << secret.session << secret.parameters << secret.value << secret.contentType;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, ServiceSecret& secret)
{
    argument.beginStructure();
    argument >> secret.session >> secret.parameters >> secret.value >> secret.contentType;
    argument.endStructure();
    return argument;
}

using TextMap = QMap<QString, QString>;

namespace {

constexpr char kServiceName[] = "org.freedesktop.secrets";
constexpr char kServicePath[] = "/org/freedesktop/secrets";
constexpr char kServiceInterface[] = "org.freedesktop.Secret.Service";
constexpr char kCollectionInterface[] = "org.freedesktop.Secret.Collection";
constexpr char kPromptInterface[] = "org.freedesktop.Secret.Prompt";
constexpr char kNoObject[] = "/";
// The session that encrypts secrets on the bus: DH over the second Oakley group,
// HKDF-SHA256 to an AES-128-CBC key, PKCS#7 padding.
constexpr char kSessionAlgorithm[] = "dh-ietf1024-sha256-aes128-cbc-pkcs7";
constexpr int kGroupBytes = 128;

[[noreturn]] void lockedKeyring()
{
    throw StateError(QStringLiteral("The desktop keyring that keeps the secure store's key is locked"));
}

[[noreturn]] void keyringRefusedKey()
{
    throw StateError(QStringLiteral("The desktop keyring did not keep the secure store's key"));
}

[[noreturn]] void keyringSilent()
{
    throw StateError(QStringLiteral("The desktop keyring does not answer"));
}

void registerTypes()
{
    static std::once_flag once;
    std::call_once(once, [] {
        qDBusRegisterMetaType<ServiceSecret>();
        qDBusRegisterMetaType<TextMap>();
    });
}

// ---- the session's cryptography

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct PkeyContextFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree>;

[[noreturn]] void sessionFailure()
{
    throw StateError(QStringLiteral("The session with the desktop keyring could not be encrypted"));
}

// The group's parameters, with `publicKey` when not empty.
Pkey groupKey(const QByteArray& publicKey)
{
    BIGNUM* prime = BN_get_rfc2409_prime_1024(nullptr);
    BIGNUM* generator = BN_new();
    BIGNUM* peer = publicKey.isEmpty() ? nullptr
                                       : BN_bin2bn(reinterpret_cast<const unsigned char*>(publicKey.constData()),
                                                   int(publicKey.size()), nullptr);
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    bool ok = prime && generator && builder && BN_set_word(generator, 2) == 1
              && OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_FFC_P, prime) == 1
              && OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_FFC_G, generator) == 1
              && (publicKey.isEmpty() || (peer && OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_PUB_KEY, peer) == 1));
    OSSL_PARAM* params = ok ? OSSL_PARAM_BLD_to_param(builder) : nullptr;
    PkeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    EVP_PKEY* key = nullptr;
    ok = params && context && EVP_PKEY_fromdata_init(context.get()) == 1
         && EVP_PKEY_fromdata(context.get(), &key,
                              publicKey.isEmpty() ? EVP_PKEY_KEY_PARAMETERS : EVP_PKEY_PUBLIC_KEY, params)
                == 1;
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(builder);
    BN_free(peer);
    BN_free(generator);
    BN_free(prime);
    if (!ok)
        sessionFailure();
    return Pkey(key);
}

class SessionCipher {
public:
    SessionCipher()
    {
        const Pkey group = groupKey({});
        PkeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, group.get(), nullptr));
        EVP_PKEY* mine = nullptr;
        if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_generate(context.get(), &mine) != 1)
            sessionFailure();
        _mine.reset(mine);
    }

    QByteArray publicKey() const
    {
        BIGNUM* value = nullptr;
        if (EVP_PKEY_get_bn_param(_mine.get(), OSSL_PKEY_PARAM_PUB_KEY, &value) != 1)
            sessionFailure();
        QByteArray bytes(kGroupBytes, Qt::Uninitialized);
        const bool ok = BN_bn2binpad(value, reinterpret_cast<unsigned char*>(bytes.data()), kGroupBytes) == kGroupBytes;
        BN_free(value);
        if (!ok)
            sessionFailure();
        return bytes;
    }

    // Takes the service's half of the exchange.
    void agree(const QByteArray& theirs)
    {
        const Pkey peer = groupKey(theirs);
        PkeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, _mine.get(), nullptr));
        size_t size = 0;
        if (!context || EVP_PKEY_derive_init(context.get()) != 1 || EVP_PKEY_CTX_set_dh_pad(context.get(), 1) != 1
            || EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1
            || EVP_PKEY_derive(context.get(), nullptr, &size) != 1)
            sessionFailure();
        QByteArray shared(qsizetype(size), Qt::Uninitialized);
        const bool derived =
            EVP_PKEY_derive(context.get(), reinterpret_cast<unsigned char*>(shared.data()), &size) == 1;
        shared.resize(qsizetype(size));
        if (derived)
            _key = hkdfSha256(shared, {}, 16);  // no salt, no info: as the service derives it
        wipe(shared);
        if (!derived)
            sessionFailure();
    }

    QByteArray encrypt(const QByteArray& plain, QByteArray& iv) const
    {
        iv = randomBytes(16);
        return crypt(plain, iv, true);
    }
    QByteArray decrypt(const QByteArray& cipher, const QByteArray& iv) const { return crypt(cipher, iv, false); }

    ~SessionCipher() { wipe(_key); }

private:
    QByteArray crypt(const QByteArray& input, const QByteArray& iv, bool encrypting) const
    {
        if (iv.size() != 16 || _key.size() != 16)
            sessionFailure();
        EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
        QByteArray output(input.size() + 16, Qt::Uninitialized);
        int written = 0;
        int last = 0;
        const auto* key = reinterpret_cast<const unsigned char*>(_key.constData());
        const auto* vector = reinterpret_cast<const unsigned char*>(iv.constData());
        auto* out = reinterpret_cast<unsigned char*>(output.data());
        const bool ok =
            context && EVP_CipherInit_ex(context, EVP_aes_128_cbc(), nullptr, key, vector, encrypting ? 1 : 0) == 1
            && EVP_CipherUpdate(context, out, &written, reinterpret_cast<const unsigned char*>(input.constData()),
                                int(input.size()))
                   == 1
            && EVP_CipherFinal_ex(context, out + written, &last) == 1;
        EVP_CIPHER_CTX_free(context);
        if (!ok) {
            wipe(output);
            sessionFailure();
        }
        output.resize(written + last);
        return output;
    }

    Pkey _mine;
    QByteArray _key;
};

}  // namespace

// What one search found for a store.
struct SecretServiceKeyKeeper::Found {
    QList<QByteArray> keys;  // of the unlocked items
    bool locked = false;     // an item stays locked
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
                                           {QString::fromLatin1(kSessionAlgorithm),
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
        auto [unlocked, locked] = search(store);
        if (!locked.isEmpty() && mayUnlock) {
            unlock(locked);
            std::tie(unlocked, locked) = search(store);
            unlockRefused = !locked.isEmpty();
        }
        Found found;
        found.locked = !locked.isEmpty();
        if (unlocked.isEmpty())
            return found;
        QDBusMessage reply = call(kServicePath, kServiceInterface, "GetSecrets",
                                  {QVariant::fromValue(unlocked), QVariant::fromValue(_session)});
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1)
            throw StateError(QStringLiteral("The desktop keyring did not give the secure store's key"));
        const QDBusArgument secrets = reply.arguments().at(0).value<QDBusArgument>();
        secrets.beginMap();
        while (!secrets.atEnd()) {
            QDBusObjectPath item;
            ServiceSecret secret;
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

    // Stores `key` for the store in the default collection (in place of what was
    // there), reads it back and compares. Throws unless it was kept.
    void keep(const QString& store, const QByteArray& key)
    {
        const QDBusObjectPath collection = defaultCollection();
        QByteArray text = key.toBase64();
        ServiceSecret secret{_session, {}, {}, QStringLiteral("text/plain")};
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

    static TextMap attributesOf(const QString& store)
    {
        return {{QStringLiteral("xdg:schema"), QLatin1String(SecretServiceKeyKeeper::kSchemaName)},
                {QLatin1String(SecretServiceKeyKeeper::kStoreAttribute), store}};
    }

    std::pair<QList<QDBusObjectPath>, QList<QDBusObjectPath>> search(const QString& store)
    {
        const QDBusMessage reply =
            call(kServicePath, kServiceInterface, "SearchItems", {QVariant::fromValue(attributesOf(store))});
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2)
            throw StateError(QStringLiteral("The desktop keyring cannot be searched"));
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

    std::optional<QByteArray> keyOf(const ServiceSecret& secret) const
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

    SessionCipher _cipher;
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

QByteArray SecretServiceKeyKeeper::keyForNewStore()
{
    std::lock_guard lock(_mutex);
    std::unique_ptr<Keyring> keyring = Keyring::open(address());
    if (!keyring) {
        tellKeyFileKept();
        return KeyFileKeeper(_keyFile).keyForNewStore();
    }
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
    // A key may be behind the lock: no fresh one while it is.
    if (found.locked)
        lockedKeyring();
    if (_noMorePrompts)
        keyringRefusedKey();
    QByteArray fresh = randomBytes(SecureStoreKeys::kMasterSize);
    try {
        keyring->keep(_store, fresh);
    } catch (...) {
        wipe(fresh);
        _noMorePrompts = true;
        throw;
    }
    return fresh;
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
        if (file.content.state == KeyFileContent::State::missing)
            throw StateError(QStringLiteral(
                "No desktop keyring answers and the secure store key file is missing, so the secure store cannot be "
                "decrypted"));
        return KeyFileKeeper(_keyFile).keyForExistingStore(opens);
    }
    const Found found = keyring->find(_store, !_noMorePrompts, _noMorePrompts);
    const KeyFileAtHand file(_keyFile);
    for (const QByteArray& key : found.keys) {
        if (!opens(key))
            continue;
        if (file.holds(key))
            removeKeyFile(_keyFile);
        return key;
    }
    if (file.usable() && opens(file.content.key)) {
        moveIntoKeyring(*keyring, found, file.content.key);
        return file.content.key;
    }
    if (found.locked)
        lockedKeyring();
    if (file.unreadable)
        std::rethrow_exception(file.unreadable);
    if (!found.keys.isEmpty() || file.usable())
        throw StateError(QStringLiteral("The secure store was encrypted under a different key than the one kept for it"));
    if (file.content.state == KeyFileContent::State::damaged)
        throw FormatException(QStringLiteral("The secure store key file is damaged, so the secure store cannot be decrypted"));
    throw StateError(QStringLiteral(
        "The desktop keyring holds no key for the secure store and its key file is missing, so the secure store "
        "cannot be decrypted"));
}
