#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <functional>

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

// HKDF-SHA256 of `key` without salt; throws StateError when it cannot be made.
QByteArray hkdfSha256(const QByteArray& key, QByteArrayView info, int size);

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
// Where the master key of one store is kept. Called on the store's worker threads
// only, one call at a time per keeper.
class StoreKeyKeeper {
public:
    using Opens = std::function<bool(const QByteArray& master)>;

    virtual ~StoreKeyKeeper();
    // The key for a store that does not exist yet: the one kept already, else a
    // fresh one, kept before it is returned.
    virtual QByteArray keyForNewStore() = 0;
    // The key that must open an existing store (`opens` tells whether a key does).
    // Never makes a key and never gives up one that may open a store: what it
    // cannot find is a StateError, a damaged key a FormatException.
    virtual QByteArray keyForExistingStore(const Opens& opens) = 0;
    // A person chose to try again: the next look-up may ask them (to unlock a
    // keyring) though they refused before. Keepers that ask nobody ignore it.
    virtual void askAgain() {}
};

// The master key in its 0600 file at `path` (the key file):
// magic "QPSK", version 1, three zero bytes and the 32-byte key; exactly 40 bytes.
class KeyFileKeeper : public StoreKeyKeeper {
public:
    explicit KeyFileKeeper(QString path);
    // The file's key, or a fresh one written there when the file is missing or
    // damaged (nothing is sealed under a damaged key, so replacing it loses nothing).
    QByteArray keyForNewStore() override;
    // The file's key: a missing or unreadable file is a StateError, a damaged one a
    // FormatException, and neither changes anything. Whether it opens the store is
    // the caller's to check.
    QByteArray keyForExistingStore(const Opens& opens) override;

private:
    QString _path;
};

// The key file at `path` as it is now.
struct KeyFileContent {
    enum class State { usable, missing, damaged };
    State state = State::missing;
    QByteArray key;  // when usable
};
// Throws StateError when the file exists but cannot be read: it may hold the only
// key to a store, so it is never taken for absent.
KeyFileContent readKeyFile(const QString& path);
// Writes `key` into a new key file unless one exists by then; returns the key the
// file holds afterwards (another process's, when it was first).
QByteArray createKeyFile(const QString& path, const QByteArray& key, bool replaceDamaged);
// Removes the key file, and its folder when nothing else is in it, and makes the
// removal durable; false when the file could not be removed.
bool removeKeyFile(const QString& path);
// Whether the folder of the key file at `path` is there. It is made for a key
// file only and goes when the key moves out of the file, so a folder without its
// key file tells of a key file lost, not of a key kept elsewhere.
bool keyFileFolderExists(const QString& path);
#endif
