#pragma once

#include "platform/secure_store_keys.h"

#include <QString>

#include <functional>
#include <mutex>
#include <optional>

// Keeps a store's master key in the freedesktop Secret Service (GNOME Keyring,
// KWallet and the like), encrypted under the user's login, so that a copy of the
// home folder opens nothing. One item per store, under the program's own schema,
// labelled "Quillet Pro secure store", told from other installations' by the
// store's folder.
//
// A key file of an earlier version is moved in once the service answers: the key
// is stored, read back and compared, and only then is the file removed. Without a
// Secret Service on the bus the key stays in (or goes into) the key file; so does
// the key of a store made while the service answers but cannot take a key
// (locked, a prompt refused, no collection, the item refused). For a store that
// exists, a keyring that stays locked, or whose unlocking the person refuses, is
// a StoreKeyError: never an empty store, never a new key over a store that
// exists. After a refusal no call of this keeper asks to unlock again, but the
// look-up right after askAgain() (a person's Retry) asks once more.
//
// An item is found by the store's folder; when none is filed under it (the
// folder moved), the item whose key opens the store is filed under it as well.
//
// Each call talks to the service over a connection of its own and waits on the
// calling thread (the store's worker), unlock prompts included.
class SecretServiceKeyKeeper : public StoreKeyKeeper {
public:
    static const char kSchemaName[];      // "com.quilletpro.SecureStoreKey"
    static const char kLabel[];           // "Quillet Pro secure store"
    static const char kStoreAttribute[];  // "store": the store's folder

    // `busAddress` empty: the session bus, looked up at each call.
    SecretServiceKeyKeeper(QString storeFolder, QString keyFilePath, QString busAddress = {});

    QByteArray keyForNewStore() override;
    QByteArray keyForExistingStore(const Opens& opens) override;
    void askAgain() override;

    // $DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus when that is a socket;
    // empty when neither. No bus is ever launched for it.
    static QString sessionBusAddress();

    // Called from a worker thread, once per notice installed, when a keeper finds
    // no Secret Service and keeps the key in its file. Null: nothing is told.
    static void setKeyFileNotice(std::function<void()> notice);

private:
    class Keyring;
    struct Found;

    QString address() const;
    std::optional<QByteArray> keyInKeyringForNewStore();
    std::optional<QByteArray> keyFiledElsewhere(Keyring& keyring, const Opens& opens, bool& locked);
    void moveIntoKeyring(Keyring& keyring, const Found& found, const QByteArray& key);
    void tellKeyFileKept();

    const QString _store;
    const QString _keyFile;
    const QString _busAddress;
    std::mutex _mutex;
    bool _noMorePrompts = false;
};
