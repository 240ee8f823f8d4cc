/*
 * Keeps the smart-automation preferences as one JSON text in the secure store. The record is
 * written whole each time, so removing an account means reading it, pruning it and writing the
 * result back.
 */
#include "data/automation/mail_smart_store.h"

#include "core/errors.h"
#include "core/json.h"
#include "data/accounts/mail_account.h"

const QString MailSmartStore::storageKey = QStringLiteral("vorn_mail.smart_automation.v1");

MailSmartStore::MailSmartStore(SecureStorePtr store) : _store(std::move(store)) {}

QCoro::Task<MailSmartPreferences> MailSmartStore::load() const
{
    // The coroutine frame holds its own copy of the pointer, so nothing after the co_await touches
    // `this`, which may be gone by then.
    const SecureStorePtr store = _store;
    try {
        const std::optional<QString> text = co_await store->read(storageKey);
        if (!text || text->isEmpty())
            co_return MailSmartPreferences::defaults();
        co_return MailSmartPreferences::fromJson(parseJson(*text));
    } catch (...) {
        co_return MailSmartPreferences::defaults();
    }
}

QCoro::Task<void> MailSmartStore::save(MailSmartPreferences preferences) const
{
    const SecureStorePtr store = _store;
    co_await store->write(storageKey, jsonText(preferences.toJson()));
}

QCoro::Task<void> MailSmartStore::removeAccount(QString accountId) const
{
    const SecureStorePtr store = _store;
    const QString id = mailAccountIdFor(accountId);
    if (id.isEmpty())
        co_return;
    // Unlike load, a failed read must not turn into the defaults: writing those
    // back would wipe every other account's settings.
    const std::optional<QString> text = co_await store->read(storageKey);
    if (!text || text->isEmpty())
        co_return;
    Json stored;
    try {
        stored = parseJson(*text);
    } catch (const FormatException&) {
        co_return;
    }
    // Outside the try on purpose: only text that does not parse ends quietly, while an error from
    // fromJson reaches the caller.
    const MailSmartPreferences current = MailSmartPreferences::fromJson(stored);
    const MailSmartPreferences pruned = current.withoutAccount(id);
    // Equal records mean nothing was kept for this id, so the write is spared.
    if (pruned == current)
        co_return;
    co_await store->write(storageKey, jsonText(pruned.toJson()));
}
