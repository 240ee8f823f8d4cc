#pragma once

#include "core/async.h"
#include "data/accounts/oauth_session.h"
#include "platform/secure_store.h"

#include <QCoroTask>
#include <QString>

#include <optional>
#include <utility>

// Operations under one key run strictly one after another, in call order; a
// failed one never blocks those queued behind it. Different keys never wait
// for each other.
class OAuthSessionOperationGate {
public:
    template <async_detail::TaskFactory F>
    auto run(QString key, F operation) -> decltype(operation())
    {
        return _gate.run(std::move(key), std::move(operation));
    }

    // Something runs or waits under `key`.
    bool isBusy(const QString& key) const { return _gate.isBusy(key); }
    // Operations waiting behind the running one.
    std::size_t waiting(const QString& key) const { return _gate.waiting(key); }

private:
    KeyedGate _gate;
};

// A session as read from the store, with the exact text it was read from (a
// refresh compares it before writing back).
struct StoredOAuthSession {
    QString text;
    OAuthSession session;
};

// The OAuth session of each account in the secure store. No instances: the
// per-account session gate is process-wide, so every caller on any store
// queues behind the others for the same account. Every account id is trimmed
// and lower-cased first.
class OAuthMailAuth {
public:
    OAuthMailAuth() = delete;

    // "gmail", "yahoo" and "outlook".
    static bool supportsProvider(const QString& providerId);

    static QString accountIdFor(const QString& accountIdOrAddress);
    // "vorn_mail.oauth.v1." + the URI-component-encoded account id.
    static QString storageKey(const QString& accountIdOrAddress);

    // Stores the session under the account. An empty access token fails at
    // once with ArgumentError "Missing token"; nothing is queued or written.
    static QCoro::Task<void> save(SecureStorePtr store, QString accountIdOrAddress, OAuthSession session);
    // Deletes the account's session; a store failure reaches the caller and
    // leaves it stored.
    static QCoro::Task<void> forget(SecureStorePtr store, QString accountIdOrAddress);
    // The stored session, or none; decoding and type errors reach the caller.
    static QCoro::Task<std::optional<OAuthSession>> load(SecureStorePtr store, QString accountIdOrAddress);

    static OAuthSessionOperationGate& sessionGate();

private:
    // Reads without entering the gate: only for code already holding the
    // account's turn (a nested run() under the same key would never start).
    static QCoro::Task<std::optional<StoredOAuthSession>> _readSession(SecureStorePtr store, QString key);
};
