#pragma once

#include "core/json.h"
#include "data/backup/backup_crypto.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

// The encrypted backup file: the compact JSON envelope
// {"format","iterations","salt","nonce","cipherText","mac"} around the payload,
// AES-256-GCM under a PBKDF2-HMAC-SHA256 key of the passphrase as typed.
//
// Failures come in three kinds that callers tell apart: FormatException (the
// sentences below, and malformed UTF-8, JSON or base64), BackupAuthenticationException
// (wrong passphrase or altered data) and TypeError (a top level that is not an
// object, or an envelope value of the wrong JSON type).
class EncryptedMailBackup {
public:
    static constexpr qint64 maxFileBytes = 64LL * 1024 * 1024;
    static constexpr int iterations = 210000;
    static constexpr int minPassphraseLength = 10;
    static constexpr int saltBytes = 16;
    static constexpr int nonceBytes = 12;
    static constexpr int tagBytes = 16;
    static const char format[];  // "rudodizo-mail-backup-v1"

    // The whole file content; runs on a worker thread. `payload` must be a JSON object.
    static QCoro::Task<QByteArray> encrypt(Json payload, QString passphrase);
    // The payload object; runs on a worker thread after the size test.
    static QCoro::Task<Json> decrypt(QByteArray bytes, QString passphrase);

    // The largest compact payload text, in UTF-8 bytes, whose file stays within maxFileBytes.
    static qint64 maxPayloadBytes();

    // What a file holds around its cipher text, read before any passphrase is
    // used; the same failures as decrypt() gives for them.
    struct Envelope {
        QByteArray salt, nonce, cipherText, tag;
    };
    static Envelope _readEnvelope(const QByteArray& bytes);

    // The worker bodies, synchronous.
    static QByteArray _encrypt(const Json& payload, const QString& passphrase);
    static Json _decrypt(const QByteArray& bytes, const QString& passphrase);
    static QByteArray _derive(const QString& passphrase, const QByteArray& salt);
};
