#pragma once

#include <QString>

#include <exception>

// Why the secure store could not be used, as far as a person can act on it.
enum class SecureStorageProblem {
    keyringLocked,   // the desktop keyring that keeps the store's key stays locked
    noKeyring,       // no desktop keyring answers
    keyringRefused,  // the keyring answers but gives or takes no key
    keyMissing,      // the keyring holds no key that opens the store
    keyFileMissing,  // the key file that kept the store's key is gone
    diskFull,        // the disk that holds the store has no room for what must be written
    storeMoved,      // the store's folder was moved or removed while the program runs
    other,           // the store itself (damaged, unreadable), or anything else
};

SecureStorageProblem secureStorageProblemOf(std::exception_ptr error) noexcept;

// What the add-account screen says when a verified account could not be kept:
// that secure storage could not be used and what to do, never a word about
// the connection.
QString secureStorageSaveFailureText(SecureStorageProblem problem);
