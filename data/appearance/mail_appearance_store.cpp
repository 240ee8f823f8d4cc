/*
 * Keeps the appearance as one JSON text under a fixed key of the secure store: loading reads,
 * parses and converts it, and a step that fails gives the default appearance instead.
 */
#include "data/appearance/mail_appearance_store.h"

#include <exception>
#include <utility>

const QString MailAppearanceStore::key = QStringLiteral("vorn_mail.appearance.v1");

MailAppearanceStore::MailAppearanceStore(SecureStorePtr store) : _store(std::move(store)) {}

QCoro::Task<MailAppearance> MailAppearanceStore::load()
{
    try {
        const std::optional<QString> text = co_await _store->read(key);
        if (!text || text->isEmpty())
            co_return MailAppearance{};
        const Json value = parseJson(*text);
        if (!value.is_object())
            co_return MailAppearance{};
        // A bad value throws here and, like a failing read awaited above, ends in the catch below.
        co_return MailAppearance::fromJson(value);
    } catch (...) {
        co_return MailAppearance{};
    }
}

QCoro::Task<void> MailAppearanceStore::save(MailAppearance appearance)
{
    co_await _store->write(key, jsonText(appearance.toJson()));
}
