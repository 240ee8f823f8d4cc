/*
 * Wraps OpenSSL for key derivation, AES-256-GCM, random bytes, strict base64 and the clearing of
 * secrets. Sealing and opening share gcmContext, which checks the key and nonce and returns a
 * context ready for data. Errors in the arguments, failures inside OpenSSL and a tag that does not
 * verify are thrown as different types, so a caller can tell them apart.
 */
#include "data/backup/backup_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <limits>
#include <memory>

namespace {

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

constexpr int kKeyBytes = 32;
constexpr int kTagBytes = 16;

// EVP takes lengths as int; a larger size would be cut by the cast, so it is refused first.
int checkedLength(qsizetype size)
{
    if (size > std::numeric_limits<int>::max())
        throw ArgumentError(QStringLiteral("Input too large for the cipher"));
    return static_cast<int>(size);
}

const unsigned char* bytes(QByteArrayView view) { return reinterpret_cast<const unsigned char*>(view.data()); }
unsigned char* bytes(QByteArray& buffer) { return reinterpret_cast<unsigned char*>(buffer.data()); }

[[noreturn]] void cipherFailure(const char* step)
{
    throw StateError(QStringLiteral("AES-GCM %1 failed").arg(QLatin1String(step)));
}

// Returns a context that frees itself, also when a later step throws.
CipherContext gcmContext(bool encrypt, QByteArrayView key, QByteArrayView nonce)
{
    if (key.size() != kKeyBytes)
        throw ArgumentError(QStringLiteral("AES-256 needs a 32-byte key"));
    if (nonce.isEmpty())
        throw ArgumentError(QStringLiteral("AES-GCM needs a nonce"));
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context)
        cipherFailure("setup");
    const auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
    // The order matters: the cipher is chosen first, then the nonce length is set, and only then
    // are key and nonce given, since OpenSSL reads as many nonce bytes as the length says.
    if (init(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, checkedLength(nonce.size()), nullptr) != 1
        || init(context.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1)
        cipherFailure("setup");
    return context;
}

bool isBase64Char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

BackupAuthenticationException::BackupAuthenticationException()
    : AppException(QStringLiteral("The backup could not be authenticated"))
{
}

namespace backup_crypto {

QByteArray randomBytes(int count)
{
    QByteArray out(count, Qt::Uninitialized);
    if (count > 0 && RAND_bytes(bytes(out), count) != 1)
        throw StateError(QStringLiteral("The secure random source failed"));
    return out;
}

QByteArray pbkdf2HmacSha256(QByteArrayView password, QByteArrayView salt, int iterations, int length)
{
    if (iterations < 1 || length < 1)
        throw ArgumentError(QStringLiteral("PBKDF2 needs at least one iteration and one output byte"));
    // The bytes are uninitialized until PBKDF2 fills them, so the buffer may be returned only
    // after success.
    QByteArray key(length, Qt::Uninitialized);
    if (PKCS5_PBKDF2_HMAC(password.data(), checkedLength(password.size()), bytes(salt), checkedLength(salt.size()),
                          iterations, EVP_sha256(), length, bytes(key))
        != 1) {
        wipe(key);
        throw StateError(QStringLiteral("PBKDF2 failed"));
    }
    return key;
}

Sealed aes256GcmSeal(QByteArrayView key, QByteArrayView nonce, QByteArrayView plainText)
{
    CipherContext context = gcmContext(true, key, nonce);
    Sealed sealed;
    sealed.cipherText = QByteArray(plainText.size(), Qt::Uninitialized);
    int written = 0;
    // Empty input skips the update and leaves `written` at 0; the final step still yields a tag.
    if (!plainText.isEmpty()
        && EVP_EncryptUpdate(context.get(), bytes(sealed.cipherText), &written, bytes(plainText),
                             checkedLength(plainText.size()))
               != 1)
        cipherFailure("encryption");
    int tail = 0;
    // GCM adds no padding, so the cipher text must be exactly as long as the plain text; any other
    // total is treated as a failure.
    if (EVP_EncryptFinal_ex(context.get(), bytes(sealed.cipherText) + written, &tail) != 1
        || written + tail != plainText.size())
        cipherFailure("encryption");
    // The tag exists only once the final step has run, so it is fetched last.
    sealed.tag = QByteArray(kTagBytes, Qt::Uninitialized);
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, sealed.tag.data()) != 1)
        cipherFailure("encryption");
    return sealed;
}

QByteArray aes256GcmOpen(QByteArrayView key, QByteArrayView nonce, QByteArrayView cipherText, QByteArrayView tag)
{
    // Checked first because GCM also accepts shorter tags, which are easier to forge. A wrong
    // length counts as a failed authentication.
    if (tag.size() != kTagBytes)
        throw BackupAuthenticationException();
    CipherContext context = gcmContext(false, key, nonce);
    QByteArray plain(cipherText.size(), Qt::Uninitialized);
    int written = 0;
    if (!cipherText.isEmpty()
        && EVP_DecryptUpdate(context.get(), bytes(plain), &written, bytes(cipherText), checkedLength(cipherText.size()))
               != 1)
        cipherFailure("decryption");
    // The control call takes a non-const pointer, so it gets a copy of the tag.
    QByteArray expected = tag.toByteArray();
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, expected.data()) != 1)
        cipherFailure("decryption");
    int tail = 0;
    // The final step compares the tags. Until it succeeds, `plain` holds decrypted but unverified
    // bytes and must not be used.
    if (EVP_DecryptFinal_ex(context.get(), bytes(plain) + written, &tail) != 1) {
        // Nothing of an unauthenticated plain text leaves this function.
        wipe(plain);
        throw BackupAuthenticationException();
    }
    plain.truncate(written + tail);
    return plain;
}

QByteArray decodeBase64Strict(QByteArrayView text, const QString& what)
{
    // Qt's decoder alone lets missing padding through; the shape is checked here.
    qsizetype padding = 0;
    if (text.endsWith("=="))
        padding = 2;
    else if (text.endsWith('='))
        padding = 1;
    // Everything before the counted padding must be in the alphabet. "QQ==" passes: four
    // characters, padding 2, and "QQ" is checked. "A===" also has padding 2, but "A=" is checked
    // and its "=" is refused. Empty text passes and decodes to no bytes.
    bool valid = text.size() % 4 == 0;
    for (qsizetype i = 0; valid && i < text.size() - padding; ++i)
        valid = isBase64Char(text.at(i));
    if (!valid)
        throw FormatException(QStringLiteral("Invalid base64 in %1").arg(what));
    return QByteArray::fromBase64(text.toByteArray());
}

void wipe(QByteArray& secret)
{
    // Calling data() on a shared buffer would detach it, so only a fresh copy would be cleared.
    // The caller must therefore hold the sole reference for a wipe to take effect.
    if (!secret.isEmpty() && !secret.isDetached())
        return;
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on a buffer that is not
    // read again.
    if (!secret.isEmpty())
        OPENSSL_cleanse(secret.data(), size_t(secret.size()));
}

}  // namespace backup_crypto
