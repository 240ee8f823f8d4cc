#pragma once

#include "data/appearance/mail_appearance.h"
#include "platform/secure_store.h"

#include <QCoroTask>

// The user's appearance between runs: one compact JSON text in the secure store.
// Nothing is cached; every load reads the store and every save writes it.
class MailAppearanceStore {
public:
    static const QString key;  // "vorn_mail.appearance.v1"

    explicit MailAppearanceStore(SecureStorePtr store);

    // The stored appearance; any failure on the way (no value, an empty one, the
    // store failing, not JSON, not an object, a bad value anywhere, even in the
    // custom style) gives the default appearance. Never fails.
    QCoro::Task<MailAppearance> load();
    // Replaces the stored appearance; a failing write reaches the caller.
    QCoro::Task<void> save(MailAppearance appearance);

private:
    SecureStorePtr _store;
};
