#pragma once

#include <QByteArray>
#include <QString>

// The secrets of one secure store, derived with HKDF-SHA256 from its 256-bit
// master key. Wiped when destroyed.
struct SecureStoreKeys {
    static constexpr int kMasterSize = 32;
    static constexpr int kSize = 32;

    QByteArray encryption;  // AES-256-GCM key of every value
    QByteArray rowId;       // HMAC-SHA256 key that turns a key name into its row id
    QByteArray check;       // stored in the database: tells a wrong master key from damage

    static SecureStoreKeys derive(const QByteArray& master);

    SecureStoreKeys() = default;
    SecureStoreKeys(const SecureStoreKeys&) = delete;
    SecureStoreKeys& operator=(const SecureStoreKeys&) = delete;
    SecureStoreKeys(SecureStoreKeys&&) = default;
    SecureStoreKeys& operator=(SecureStoreKeys&&) = default;
    ~SecureStoreKeys();
};

// Overwrites the bytes before they are freed.
void wipe(QByteArray& bytes);

// Fresh random bytes; throws StateError when the system has none to give.
QByteArray randomBytes(int size);

#ifdef Q_OS_WIN
// The master key sealed for this Windows user with the system's data protection,
// as the database keeps it; and opened again (StateError when this user cannot).
QByteArray protectMasterKey(const QByteArray& master);
QByteArray unprotectMasterKey(const QByteArray& sealed);
#else
// The master key in its 0600 file at `path` (the key file):
// magic "QPSK", version 1, three zero bytes and the 32-byte key; exactly 40 bytes.

// The key for a store that does not exist yet: the file's key, or a fresh one
// written there when the file is missing or damaged (nothing is sealed under a
// damaged key, so replacing it loses nothing).
QByteArray masterKeyForNewStore(const QString& path);
// The key that must open an existing store: a missing or unreadable file is a
// StateError, a damaged one a FormatException, and neither changes anything.
QByteArray masterKeyForExistingStore(const QString& path);
#endif
