#pragma once

#include <QByteArray>
#include <QDBusObjectPath>
#include <QMetaType>
#include <QString>

#include <memory>

class QDBusArgument;
struct evp_pkey_st;

// One secret as the Secret Service carries it, "(oayays)": the session, the
// parameters (the IV), the value encrypted in the session, and its content type.
struct SecretServiceSecret {
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};
Q_DECLARE_METATYPE(SecretServiceSecret)
QDBusArgument& operator<<(QDBusArgument& argument, const SecretServiceSecret& secret);
const QDBusArgument& operator>>(const QDBusArgument& argument, SecretServiceSecret& secret);

// The session that encrypts secrets on the Secret Service's bus: Diffie-Hellman
// over the second Oakley group (RFC 2409), HKDF-SHA256 of the shared value to an
// AES-128-CBC key, PKCS#7 padding. Either end of it: each side makes its half,
// hands over its public key and agrees on the other's. Failures are StateError.
class SecretServiceSession {
public:
    static const char kAlgorithm[];  // "dh-ietf1024-sha256-aes128-cbc-pkcs7"

    SecretServiceSession();
    ~SecretServiceSession();
    SecretServiceSession(const SecretServiceSession&) = delete;
    SecretServiceSession& operator=(const SecretServiceSession&) = delete;

    // This side's public key, 128 bytes.
    QByteArray publicKey() const;
    // Takes the other side's public key; from then on both share the key.
    void agree(const QByteArray& theirs);

    // With a fresh 16-byte `iv`.
    QByteArray encrypt(const QByteArray& plain, QByteArray& iv) const;
    QByteArray decrypt(const QByteArray& cipher, const QByteArray& iv) const;

private:
    struct KeyFree {
        void operator()(evp_pkey_st* key) const;
    };
    QByteArray crypt(const QByteArray& input, const QByteArray& iv, bool encrypting) const;

    std::unique_ptr<evp_pkey_st, KeyFree> _mine;
    QByteArray _key;
};
