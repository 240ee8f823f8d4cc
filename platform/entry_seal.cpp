#include "platform/entry_seal.h"

#include "core/errors.h"
#include "platform/secure_store_keys.h"

#include <QtEndian>

#include <openssl/evp.h>

#include <limits>

namespace {

constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;
constexpr int kHeaderSize = 1 + kNonceSize;

[[noreturn]] void cryptoFailure()
{
    throw StateError(QStringLiteral("The secure store's encryption failed"));
}

[[noreturn]] void damaged(const char* why)
{
    throw FormatException(QStringLiteral("The secure store is damaged: a value %1").arg(QLatin1String(why)));
}

const unsigned char* bytes(QByteArrayView view)
{
    return reinterpret_cast<const unsigned char*>(view.data());
}

struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

QByteArray associatedData(QByteArrayView rowId)
{
    return QByteArray(1, EntrySeal::kVersion) + rowId.toByteArray();
}

}  // namespace

EntrySeal::Opened::~Opened()
{
    wipe(_plain);
}

QByteArray EntrySeal::rowId(QByteArrayView name) const
{
    QByteArray id(kRowIdSize, Qt::Uninitialized);
    size_t size = 0;
    char digest[] = "SHA256";
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, _keys.rowId.constData(), size_t(_keys.rowId.size()),
                   bytes(name), size_t(name.size()), reinterpret_cast<unsigned char*>(id.data()), size_t(id.size()),
                   &size)
        || size != size_t(kRowIdSize))
        cryptoFailure();
    return id;
}

QByteArray EntrySeal::seal(QByteArrayView rowId, QByteArrayView name, QByteArrayView value) const
{
    const qsizetype plainSize = 4 + name.size() + value.size();
    if (name.size() > std::numeric_limits<qint32>::max() || plainSize > std::numeric_limits<int>::max() - kOverhead)
        throw ArgumentError(QStringLiteral("The value is too large for the secure store"));
    QByteArray out(kHeaderSize + plainSize + kTagSize, Qt::Uninitialized);
    auto* data = reinterpret_cast<unsigned char*>(out.data());
    data[0] = kVersion;
    const QByteArray nonce = randomBytes(kNonceSize);
    std::copy(nonce.begin(), nonce.end(), data + 1);
    unsigned char length[4];
    qToBigEndian(quint32(name.size()), length);
    const QByteArray aad = associatedData(rowId);

    CipherContext c;
    int len = 0;
    int written = 0;
    if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1
        || EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, bytes(_keys.encryption), data + 1) != 1
        || EVP_EncryptUpdate(c.ctx, nullptr, &len, bytes(aad), int(aad.size())) != 1)
        cryptoFailure();
    // The plaintext is never assembled: its three parts go through the cipher in turn.
    for (QByteArrayView part : {QByteArrayView(length, 4), name, value}) {
        if (part.isEmpty())
            continue;
        if (EVP_EncryptUpdate(c.ctx, data + kHeaderSize + written, &len, bytes(part), int(part.size())) != 1)
            cryptoFailure();
        written += len;
    }
    if (EVP_EncryptFinal_ex(c.ctx, data + kHeaderSize + written, &len) != 1)
        cryptoFailure();
    written += len;
    if (written != plainSize
        || EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, data + kHeaderSize + written) != 1)
        cryptoFailure();
    return out;
}

EntrySeal::Opened EntrySeal::open(QByteArrayView rowId, QByteArrayView sealed) const
{
    if (sealed.size() < kOverhead)
        damaged("is too short");
    if (sealed[0] != kVersion)
        damaged("has an unknown format version");
    if (sealed.size() > std::numeric_limits<int>::max())
        damaged("is too long");
    const qsizetype plainSize = sealed.size() - kHeaderSize - kTagSize;
    const QByteArray aad = associatedData(rowId);
    Opened opened;
    opened._plain = QByteArray(plainSize, Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(opened._plain.data());

    CipherContext c;
    int len = 0;
    if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1
        || EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, bytes(_keys.encryption), bytes(sealed) + 1) != 1
        || EVP_DecryptUpdate(c.ctx, nullptr, &len, bytes(aad), int(aad.size())) != 1
        || EVP_DecryptUpdate(c.ctx, out, &len, bytes(sealed) + kHeaderSize, int(plainSize)) != 1
        || EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize,
                               const_cast<unsigned char*>(bytes(sealed) + kHeaderSize + plainSize)) != 1)
        cryptoFailure();
    if (EVP_DecryptFinal_ex(c.ctx, out + len, &len) != 1)
        damaged("fails its integrity check");
    const quint32 nameSize = qFromBigEndian<quint32>(out);
    if (nameSize > quint32(plainSize - 4))
        damaged("is not a name and a value");
    opened._nameSize = qsizetype(nameSize);
    return opened;
}
