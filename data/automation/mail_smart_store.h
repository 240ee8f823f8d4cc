#pragma once

#include "data/automation/mail_smart_preferences.h"
#include "platform/secure_store.h"

#include <QCoroTask>
#include <QString>

// The smart-automation record in the secure store, under one key. Keeps no
// copy: every call reads or writes the store.
class MailSmartStore {
public:
    static const QString storageKey;  // "vorn_mail.smart_automation.v1"

    explicit MailSmartStore(SecureStorePtr store);

    // Never fails: nothing stored, a store failure or text that is not JSON
    // gives the defaults.
    QCoro::Task<MailSmartPreferences> load() const;
    // Replaces the whole stored value; a store failure reaches the caller.
    QCoro::Task<void> save(MailSmartPreferences preferences) const;
    // Signing out: drops the account's priority senders, rules, signature and
    // mute from the stored record. Writes only when something was kept for it;
    // a store failure reaches the caller and leaves the record as it was, and
    // an unreadable stored value is left for the next save to replace.
    QCoro::Task<void> removeAccount(QString accountId) const;

private:
    SecureStorePtr _store;
};
