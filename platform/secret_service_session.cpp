/*
 * Runs one end of a key agreement and encrypts byte arrays under the key it yields. The
 * constructor generates this end's key pair, publicKey() exports the half to hand over, and
 * agree() combines the private half with the peer's public key to fill _key. encrypt() and
 * decrypt() both go through crypt(), which throws until agree() has succeeded. The stream
 * operators carry the resulting secret over D-Bus, and OpenSSL failures surface as the one
 * StateError thrown by sessionFailure().
 */
#include "platform/secret_service_session.h"

#include "core/errors.h"
#include "platform/secure_store_keys.h"

#include <QDBusArgument>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

const char SecretServiceSession::kAlgorithm[] = "dh-ietf1024-sha256-aes128-cbc-pkcs7";

QDBusArgument& operator<<(QDBusArgument& argument, const SecretServiceSecret& secret)
{
    // The field order is the wire signature (oayays), so it must stay the same here and in the
    // reading operator.
    argument.beginStructure();
    argument << secret.session << secret.parameters << secret.value << secret.contentType;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, SecretServiceSecret& secret)
{
    argument.beginStructure();
    argument >> secret.session >> secret.parameters >> secret.value >> secret.contentType;
    argument.endStructure();
    return argument;
}

namespace {

// The group's prime has 1024 bits, and 1024 / 8 = 128 bytes hold any public value below it.
constexpr int kGroupBytes = 128;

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
    // Owned here, like the other raw pointers below: nothing may return or throw before the frees
    // at the end.
    BIGNUM* prime = BN_get_rfc2409_prime_1024(nullptr);
    BIGNUM* generator = BN_new();
    BIGNUM* peer = publicKey.isEmpty() ? nullptr
                                       : BN_bin2bn(reinterpret_cast<const unsigned char*>(publicKey.constData()),
                                                   int(publicKey.size()), nullptr);
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    // The && chain stops at the first null or failed step, so no later call sees a missing object.
    // The builder keeps only pointers to the numbers, which must therefore outlive
    // OSSL_PARAM_BLD_to_param.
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
    // These functions accept null, so one cleanup serves success and every failure above.
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(builder);
    BN_free(peer);
    BN_free(generator);
    BN_free(prime);
    if (!ok)
        sessionFailure();
    return Pkey(key);
}

}  // namespace

// Defined here because the header only forward-declares the OpenSSL type.
void SecretServiceSession::KeyFree::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

SecretServiceSession::SecretServiceSession()
{
    // An empty public key gives parameters alone, which is what key generation starts from.
    const Pkey group = groupKey({});
    PkeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, group.get(), nullptr));
    EVP_PKEY* mine = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_generate(context.get(), &mine) != 1)
        sessionFailure();
    _mine.reset(mine);
}

SecretServiceSession::~SecretServiceSession() { wipe(_key); }

QByteArray SecretServiceSession::publicKey() const
{
    // Left null so that OpenSSL allocates the number; it is freed below before any throw.
    BIGNUM* value = nullptr;
    if (EVP_PKEY_get_bn_param(_mine.get(), OSSL_PKEY_PARAM_PUB_KEY, &value) != 1)
        sessionFailure();
    QByteArray bytes(kGroupBytes, Qt::Uninitialized);
    // Pads with leading zeros: a value that fits in 127 bytes still comes out as 128, the first
    // being 0.
    const bool ok = BN_bn2binpad(value, reinterpret_cast<unsigned char*>(bytes.data()), kGroupBytes) == kGroupBytes;
    BN_free(value);
    if (!ok)
        sessionFailure();
    return bytes;
}

void SecretServiceSession::agree(const QByteArray& theirs)
{
    const Pkey peer = groupKey(theirs);
    PkeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, _mine.get(), nullptr));
    size_t size = 0;
    // Padding keeps the shared value's leading zero bytes. Without it, roughly one exchange in 256
    // would give a shorter input to the HKDF, and so a different key from an end that pads. The
    // derive call with a null buffer only asks for the size.
    if (!context || EVP_PKEY_derive_init(context.get()) != 1 || EVP_PKEY_CTX_set_dh_pad(context.get(), 1) != 1
        || EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1
        || EVP_PKEY_derive(context.get(), nullptr, &size) != 1)
        sessionFailure();
    QByteArray shared(qsizetype(size), Qt::Uninitialized);
    const bool derived =
        EVP_PKEY_derive(context.get(), reinterpret_cast<unsigned char*>(shared.data()), &size) == 1;
    shared.resize(qsizetype(size));
    if (derived)
        _key = hkdfSha256(shared, {}, 16);  // no salt, no info: as both ends derive it
    // Wiped ahead of the failure check, because sessionFailure() throws and would skip it.
    wipe(shared);
    if (!derived)
        sessionFailure();
}

QByteArray SecretServiceSession::encrypt(const QByteArray& plain, QByteArray& iv) const
{
    // Replaces whatever the caller passed in; the caller must send it along, as decrypt() needs
    // the same bytes.
    iv = randomBytes(16);
    return crypt(plain, iv, true);
}

QByteArray SecretServiceSession::decrypt(const QByteArray& cipher, const QByteArray& iv) const
{
    return crypt(cipher, iv, false);
}

QByteArray SecretServiceSession::crypt(const QByteArray& input, const QByteArray& iv, bool encrypting) const
{
    // The cipher call takes bare pointers and reads 16 bytes from each, so the lengths are checked
    // first. An empty _key, as before agree(), stops here too.
    if (iv.size() != 16 || _key.size() != 16)
        sessionFailure();
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    // Padding adds 1 to 16 bytes: 20 bytes of input become 32, and 16 also become 32, so 16 spare
    // bytes are enough.
    QByteArray output(input.size() + 16, Qt::Uninitialized);
    int written = 0;
    int last = 0;
    const auto* key = reinterpret_cast<const unsigned char*>(_key.constData());
    const auto* vector = reinterpret_cast<const unsigned char*>(iv.constData());
    auto* out = reinterpret_cast<unsigned char*>(output.data());
    // Padding is on by default: the final call writes the last padded block when encrypting, and
    // checks and strips the padding when decrypting.
    const bool ok =
        context && EVP_CipherInit_ex(context, EVP_aes_128_cbc(), nullptr, key, vector, encrypting ? 1 : 0) == 1
        && EVP_CipherUpdate(context, out, &written, reinterpret_cast<const unsigned char*>(input.constData()),
                            int(input.size()))
               == 1
        && EVP_CipherFinal_ex(context, out + written, &last) == 1;
    EVP_CIPHER_CTX_free(context);
    if (!ok) {
        // A failed decryption may already have written part of the plaintext.
        wipe(output);
        sessionFailure();
    }
    output.resize(written + last);
    return output;
}
