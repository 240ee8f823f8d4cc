// A .vrmail file as picked by the user, up to the point where the passphrase
// is needed: the envelope is read or refused with a format or type error, and
// what it gives has the lengths the cipher takes. A key that is not the file's
// must then fail to open it (the passphrase's own derivation is too slow to run here).
#include "core/errors.h"
#include "data/backup/backup_crypto.h"
#include "data/backup/encrypted_mail_backup.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    EncryptedMailBackup::Envelope envelope;
    try {
        envelope = EncryptedMailBackup::_readEnvelope(bytes);
    } catch (const FormatException&) {
        return 0;
    } catch (const TypeError&) {
        return 0;
    }
    if (envelope.salt.size() != EncryptedMailBackup::saltBytes || envelope.nonce.size() != EncryptedMailBackup::nonceBytes
        || envelope.tag.size() != EncryptedMailBackup::tagBytes)
        __builtin_trap();
    if (envelope.cipherText.size() > bytes.size())
        __builtin_trap();
    static const QByteArray kOtherKey(32, '\x5a');
    try {
        (void)backup_crypto::aes256GcmOpen(kOtherKey, envelope.nonce, envelope.cipherText, envelope.tag);
        __builtin_trap();  // a forged tag
    } catch (const BackupAuthenticationException&) {
    }
    return 0;
}
