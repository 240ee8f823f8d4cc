/*
 * Turns a JSON object into a passphrase-protected backup file and back. The public coroutines pass
 * the work to a worker thread, where a key is derived from the passphrase and a random salt and
 * the payload is sealed or opened with AES-GCM. Salt, nonce and tag travel in the file as base64
 * beside the cipher text. On reading, the envelope is checked completely before the slow key
 * derivation, and the payload is parsed only after its tag has verified.
 */
#include "data/backup/encrypted_mail_backup.h"

#include "core/errors.h"
#include "core/worker.h"

#include <string>

using namespace backup_crypto;

const char EncryptedMailBackup::format[] = "rudodizo-mail-backup-v1";

namespace {

QString tooLargeOrEmpty() { return QStringLiteral("Backup file is empty or too large."); }

// Both reading paths use this one test, and _encrypt applies the same upper limit, so it writes no
// file that decrypt would refuse for its size.
bool hasFileSize(qsizetype size) { return size > 0 && size <= EncryptedMailBackup::maxFileBytes; }

Json envelope(const QByteArray& salt, const QByteArray& nonce, const QByteArray& cipherText, const QByteArray& tag)
{
    Json out = Json::object();
    out["format"] = EncryptedMailBackup::format;
    out["iterations"] = EncryptedMailBackup::iterations;
    out["salt"] = salt.toBase64().toStdString();
    out["nonce"] = nonce.toBase64().toStdString();
    out["cipherText"] = cipherText.toBase64().toStdString();
    out["mac"] = tag.toBase64().toStdString();
    return out;
}

// An envelope member that must be text; missing or another type is a type error.
const std::string& envelopeText(const Json& object, const char* key)
{
    // A missing member is reported as null in the error, like one that holds null.
    const Json* value = json::member(object, key);
    if (!value || !value->is_string())
        throw TypeError(QStringLiteral("Backup value %1 must be a string, not %2")
                            .arg(QLatin1String(key), value ? jsonTypeName(*value) : QStringLiteral("null")));
    return value->get_ref<const std::string&>();
}

QByteArray base64Member(const Json& object, const char* key)
{
    const std::string& text = envelopeText(object, key);
    return decodeBase64Strict(QByteArrayView(text.data(), qsizetype(text.size())), QLatin1String(key));
}

bool isSupported(const Json& object)
{
    const Json* format = json::member(object, "format");
    if (!format || !format->is_string() || format->get_ref<const std::string&>() != EncryptedMailBackup::format)
        return false;
    // The count in the file must equal the constant, because _derive uses the constant and not the
    // file's number. Changing the constant makes existing backups unsupported.
    const Json* iterations = json::member(object, "iterations");
    if (!iterations)
        return false;
    if (iterations->is_number_integer())
        return iterations->get<qint64>() == EncryptedMailBackup::iterations;
    if (iterations->is_number_unsigned())
        return iterations->get<quint64>() == quint64(EncryptedMailBackup::iterations);
    // A count written as a decimal number is accepted too when its value is equal.
    return iterations->is_number_float() && iterations->get<double>() == double(EncryptedMailBackup::iterations);
}

}  // namespace

// The largest serialized payload whose finished file still fits the limit, worked out once on the
// first call.
qint64 EncryptedMailBackup::maxPayloadBytes()
{
    static const qint64 value = [] {
        // Measures an envelope with empty cipher text. Zero bytes serve for the other members
        // because base64 length depends only on the byte count.
        const qint64 overhead =
            jsonBytes(envelope(QByteArray(saltBytes, 0), QByteArray(nonceBytes, 0), {}, QByteArray(tagBytes, 0))).size();
        // Base64 writes 4 characters for each 3 bytes, and dividing first keeps whole groups only.
        // With room for 10 characters, 10 / 4 * 3 gives 6 bytes, which take 8 characters; a
        // seventh byte would need 12.
        return (maxFileBytes - overhead) / 4 * 3;
    }();
    return value;
}

QByteArray EncryptedMailBackup::_derive(const QString& passphrase, const QByteArray& salt)
{
    // The UTF-8 copy is wiped on every way out, also when the derivation throws.
    QByteArray password = passphrase.toUtf8();
    const WipeOnExit wipePassword(password);
    return pbkdf2HmacSha256(password, salt, iterations, 32);
}

QByteArray EncryptedMailBackup::_encrypt(const Json& payload, const QString& passphrase)
{
    // Both checks come before the key derivation, so a refused call costs little.
    if (passphrase.size() < minPassphraseLength)
        throw FormatException(QStringLiteral("Use a backup passphrase with at least 10 characters."));
    if (!payload.is_object())
        throw TypeError(QStringLiteral("The backup payload must be an object, not %1").arg(jsonTypeName(payload)));
    // Salt and nonce are new for every file. GCM loses its protection when a nonce is used twice
    // with the same key, so neither may be fixed or reused.
    const QByteArray salt = randomBytes(saltBytes);
    const QByteArray nonce = randomBytes(nonceBytes);
    QByteArray key = _derive(passphrase, salt);
    // Declared after `key`, so it is destroyed first and wipes the buffer while it still exists.
    const WipeOnExit wipeKey(key);
    Sealed sealed;
    {
        // The inner scope wipes the serialized payload as soon as it is sealed, before the
        // envelope is built.
        QByteArray plain = jsonBytes(payload);
        const WipeOnExit wipePlain(plain);
        sealed = aes256GcmSeal(key, nonce, plain);
    }
    QByteArray file = jsonBytes(envelope(salt, nonce, sealed.cipherText, sealed.tag));
    if (file.size() > maxFileBytes)
        throw FormatException(QStringLiteral("Backup is too large to export safely."));
    return file;
}

EncryptedMailBackup::Envelope EncryptedMailBackup::_readEnvelope(const QByteArray& bytes)
{
    if (!hasFileSize(bytes.size()))
        throw FormatException(tooLargeOrEmpty());
    const Json outer = parseJson(bytes);
    if (!outer.is_object())
        throw TypeError(QStringLiteral("A backup file must hold an object, not %1").arg(jsonTypeName(outer)));
    // Comes before the members are decoded, so a foreign JSON object is reported as unsupported
    // and not as a missing member.
    if (!isSupported(outer))
        throw FormatException(QStringLiteral("This is not a supported Rudodizo Mail backup."));
    Envelope read;
    read.salt = base64Member(outer, "salt");
    read.nonce = base64Member(outer, "nonce");
    read.tag = base64Member(outer, "mac");
    // The lengths must match exactly; a tag of the wrong size is thus a format error here and does
    // not reach aes256GcmOpen as a failed authentication.
    if (read.salt.size() != saltBytes || read.nonce.size() != nonceBytes || read.tag.size() != tagBytes)
        throw FormatException(QStringLiteral("Backup encryption metadata is malformed."));
    // Read before the key is derived: nothing it can fail with depends on the key.
    read.cipherText = base64Member(outer, "cipherText");
    return read;
}

Json EncryptedMailBackup::_decrypt(const QByteArray& bytes, const QString& passphrase)
{
    const Envelope read = _readEnvelope(bytes);
    // The passphrase length is not checked when reading: a short one gives a wrong key and ends as
    // BackupAuthenticationException, like any other wrong passphrase.
    QByteArray key = _derive(passphrase, read.salt);
    const WipeOnExit wipeKey(key);
    QByteArray plain = aes256GcmOpen(key, read.nonce, read.cipherText, read.tag);
    const WipeOnExit wipePlain(plain);
    // Reached only with authenticated bytes, so a parse or type error here means the payload was
    // sealed that way, not that the file was changed.
    Json payload = parseJson(plain);
    if (!payload.is_object())
        throw TypeError(QStringLiteral("A backup payload must be an object, not %1").arg(jsonTypeName(payload)));
    return payload;
}

QCoro::Task<QByteArray> EncryptedMailBackup::encrypt(Json payload, QString passphrase)
{
    // Payload and passphrase are moved into the lambda, so the worker has its own values and needs
    // nothing from the caller.
    co_return co_await runOnWorker([payload = std::move(payload), passphrase = std::move(passphrase)] {
        return _encrypt(payload, passphrase);
    });
}

QCoro::Task<Json> EncryptedMailBackup::decrypt(QByteArray bytes, QString passphrase)
{
    // Refused before any worker starts.
    if (!hasFileSize(bytes.size()))
        throw FormatException(tooLargeOrEmpty());
    // _readEnvelope repeats the size test on the worker, so _decrypt does not depend on this
    // caller having made it.
    co_return co_await runOnWorker([bytes = std::move(bytes), passphrase = std::move(passphrase)] {
        return _decrypt(bytes, passphrase);
    });
}
