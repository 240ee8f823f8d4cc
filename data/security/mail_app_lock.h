#pragma once

#include "platform/secure_store.h"

#include <QCoroTask>
#include <QString>

// Whether the user wants the app locked behind the device's own unlock. No
// device unlock is offered on the desktop, so the preference can never change
// here and the lock never becomes active.
class MailAppLock {
public:
    static const QString enabledKey;  // "vorn_mail.biometric_app_lock.v1": "true" or "false"

    explicit MailAppLock(SecureStorePtr store);

    // Missing or "false": false; "true": true; anything else: FormatException
    // "Invalid App Lock preference". Store failures pass through.
    QCoro::Task<bool> isEnabled();
    // Always false on this platform.
    QCoro::Task<bool> isAvailable();
    // Whether the preference was stored: never without a device unlock.
    QCoro::Task<bool> changeEnabled(bool enabled);

private:
    SecureStorePtr _store;
};
