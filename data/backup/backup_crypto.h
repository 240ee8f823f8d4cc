#pragma once

#include "core/errors.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// The primitives of the backup file, over OpenSSL's EVP interface. Synchronous:
// callers run them on a worker thread. Nothing here logs or keeps its inputs.

// The cipher's authentication failure: a wrong passphrase, or cipher text,
// nonce or tag changed after encryption. Not a format error, so callers can
// tell it from a damaged or unsupported file.
class BackupAuthenticationException : public AppException {
public:
    BackupAuthenticationException();
    QString typeName() const override { return QStringLiteral("BackupAuthenticationException"); }
    ErrorKind kind() const override { return ErrorKind::unexpected; }
};

namespace backup_crypto {

// Bytes from the operating system's secure random source; StateError when it fails.
QByteArray randomBytes(int count);

// PBKDF2 with HMAC-SHA256.
QByteArray pbkdf2HmacSha256(QByteArrayView password, QByteArrayView salt, int iterations, int length);

struct Sealed {
    QByteArray cipherText;  // as long as the plain text
    QByteArray tag;         // 16 bytes
};

// AES-256-GCM without associated data. `key` has 32 bytes; `nonce` any length
// GCM takes (the file uses 12).
Sealed aes256GcmSeal(QByteArrayView key, QByteArrayView nonce, QByteArrayView plainText);
// Throws BackupAuthenticationException when the tag does not verify.
QByteArray aes256GcmOpen(QByteArrayView key, QByteArrayView nonce, QByteArrayView cipherText, QByteArrayView tag);

// RFC 4648 base64, standard alphabet, "=" padding required: anything else
// (other characters, white space, a length that is not a multiple of four,
// padding inside the text) is a FormatException naming `what`.
QByteArray decodeBase64Strict(QByteArrayView text, const QString& what);

// Overwrites the buffer's bytes in place (a shared buffer is left alone rather
// than copied and cleared).
void wipe(QByteArray& secret);

// Wipes the buffer when the scope ends, however it ends.
class WipeOnExit {
public:
    explicit WipeOnExit(QByteArray& secret) : _secret(secret) {}
    ~WipeOnExit() { wipe(_secret); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    QByteArray& _secret;
};

}  // namespace backup_crypto
