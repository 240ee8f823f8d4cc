#include "tests/support/scripted_secret_service.h"

#include "platform/secret_service_session.h"
#include "platform/secure_store_keys.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QThread>

#include <atomic>
#include <mutex>
#include <stdexcept>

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

class ScriptedSecretService::Service : public QDBusVirtualObject {
public:
    explicit Service(Keeps keeps) : _keeps(keeps) {}

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        QDBusMessage reply;
        QDBusMessage after;
        try {
            reply = answer(message, after);
        } catch (const std::exception& error) {
            reply = message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"),
                                             QString::fromUtf8(error.what()));
        }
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

private:
    QDBusMessage answer(const QDBusMessage& message, QDBusMessage& after)
    {
        const QString member = message.member();
        const QVariantList in = message.arguments();
        if (member == QLatin1String("OpenSession")) {
            if (in.value(0).toString() != QLatin1String(SecretServiceSession::kAlgorithm))
                return message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.NotSupported"),
                                                QStringLiteral("only the encrypted session"));
            _session = std::make_unique<SecretServiceSession>();
            _session->agree(in.value(1).value<QDBusVariant>().variant().toByteArray());
            return message.createReply(
                {wrapped(QDBusVariant(_session->publicKey())), wrapped(QDBusObjectPath(kSession))});
        }
        if (member == QLatin1String("ReadAlias"))
            return message.createReply(wrapped(QDBusObjectPath(kCollection)));
        if (member == QLatin1String("Unlock"))
            return message.createReply({in.value(0), wrapped(QDBusObjectPath(kNone))});
        if (member == QLatin1String("SearchItems")) {
            const TextMap wanted = qdbus_cast<TextMap>(in.value(0));
            QList<QDBusObjectPath> found;
            for (auto it = _items.cbegin(); it != _items.cend(); ++it) {
                bool matches = true;
                for (auto want = wanted.cbegin(); want != wanted.cend() && matches; ++want)
                    matches = it.value().value(want.key()) == want.value();
                if (matches)
                    found.append(QDBusObjectPath(it.key()));
            }
            return message.createReply({wrapped(found), wrapped(QList<QDBusObjectPath>())});
        }
        if (member == QLatin1String("GetSecrets")) {
            Secrets secrets;
            for (const QDBusObjectPath& item : qdbus_cast<QList<QDBusObjectPath>>(in.value(0))) {
                if (!_items.contains(item.path()))
                    continue;
                SecretServiceSecret secret{QDBusObjectPath(kSession), {}, {}, QStringLiteral("text/plain")};
                secret.value = _session->encrypt(QByteArray(32, 'o').toBase64(), secret.parameters);
                secrets.insert(item, secret);
            }
            return message.createReply(wrapped(secrets));
        }
        if (member == QLatin1String("CreateItem"))
            return createItem(message, in);
        if (member == QLatin1String("Prompt")) {
            after = QDBusMessage::createSignal(kPrompt, QStringLiteral("org.freedesktop.Secret.Prompt"),
                                               QStringLiteral("Completed"));
            after << true << wrapped(QDBusVariant(QString()));
            return message.createReply();
        }
        if (member == QLatin1String("Close"))
            return message.createReply();
        return message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"), member);
    }

    QDBusMessage createItem(const QDBusMessage& message, const QVariantList& in)
    {
        const QVariantMap properties = qdbus_cast<QVariantMap>(in.value(0));
        const TextMap attributes =
            qdbus_cast<TextMap>(properties.value(QStringLiteral("org.freedesktop.Secret.Item.Attributes")));
        const SecretServiceSecret secret = qdbus_cast<SecretServiceSecret>(in.value(1));
        {
            std::lock_guard lock(_mutex);
            _taken.append(Taken{attributes, QByteArray::fromBase64(_session->decrypt(secret.value, secret.parameters))});
        }
        switch (_keeps) {
        case Keeps::refusesItem:
            return message.createErrorReply(QStringLiteral("org.freedesktop.Secret.Error.IsLocked"),
                                            QStringLiteral("the collection takes no item"));
        case Keeps::dismissesItem:
            return message.createReply({wrapped(QDBusObjectPath(kNone)), wrapped(QDBusObjectPath(kPrompt))});
        case Keeps::otherSecret:
            _items.insert(kCollection + QStringLiteral("/i%1").arg(_items.size() + 1), attributes);
            break;
        case Keeps::nothing:
            break;
        }
        return message.createReply(
            {wrapped(QDBusObjectPath(kCollection + QStringLiteral("/i%1").arg(_items.size()))),
             wrapped(QDBusObjectPath(kNone))});
    }

    const Keeps _keeps;
    std::unique_ptr<SecretServiceSession> _session;
    QMap<QString, TextMap> _items;  // by path: what a search finds
    mutable std::mutex _mutex;
    QList<Taken> _taken;
};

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
    _name = QStringLiteral("scripted-secret-service-%1").arg(serial.fetch_add(1));
    _thread = std::make_unique<QThread>();
    _thread->start();
    _service->moveToThread(_thread.get());
    QDBusConnection bus = QDBusConnection::connectToBus(busAddress, _name);
    // Registered from the thread the object lives in, which the bus gives it children on.
    bool serving = false;
    QMetaObject::invokeMethod(
        _service.get(),
        [&] {
            serving = bus.isConnected() && bus.registerVirtualObject(kRoot, _service.get(), QDBusConnection::SubPath)
                      && bus.registerService(QStringLiteral("org.freedesktop.secrets"));
        },
        Qt::BlockingQueuedConnection);
    if (!serving)
        throw std::runtime_error("the scripted Secret Service cannot serve on the test bus");
}

ScriptedSecretService::~ScriptedSecretService()
{
    QDBusConnection::disconnectFromBus(_name);
    _thread->quit();
    _thread->wait();
}

QList<ScriptedSecretService::Taken> ScriptedSecretService::taken() const { return _service->taken(); }
