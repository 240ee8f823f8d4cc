#pragma once

#include "core/async.h"
#include "core/json.h"
#include "data/accounts/oauth_session.h"
#include "data/accounts/yahoo_desktop_oauth.h"
#include "platform/secure_store.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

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

// One OAuth provider as the add-account screen sees it. Only the id drives
// behaviour here: whether a provider is usable is asked of its desktop flow.
struct OAuthProviderSetup {
    QString providerId;  // "gmail", "outlook" or "yahoo"
    QString clientId;
    QString discoveryUrl;  // the provider's OpenID configuration
    QStringList scopes;

    // The setup of "gmail", "outlook" or "yahoo", else none.
    static std::optional<OAuthProviderSetup> forProvider(const QString& providerId);
    // The provider's desktop flow has its registered client in this installation.
    bool isConfigured() const;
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

    // A provider sign-in in the system browser, confirmed (the signed-in
    // address, for Microsoft the Graph mailbox) but not saved. A Google or
    // Yahoo account other than a non-blank hint is refused. Cancelling ends
    // any provider's sign-in and closes its receiver: Yahoo's with
    // YahooDesktopOAuthException "cancelled", the others with StateError
    // "Sign-in was cancelled.".
    static QCoro::Task<OAuthSession> signIn(QString providerId, QString addressHint,
                                            std::optional<YahooOAuthCancellation> cancellation = std::nullopt);

    // A valid access token of the account for `resource` ("legacy" or
    // "microsoft_graph_v1"), refreshed with the provider when less than two
    // minutes are left. A call made while another for the same account runs
    // shares that call's result, whatever resource either asked for, so at
    // most one refresh per account is in flight. A refresh is written back
    // only when the stored session did not change meanwhile.
    static QCoro::Task<QString> tokenFor(SecureStorePtr store, QString accountIdOrAddress, QString resource);
    // The same on the process's session store.
    static QCoro::Task<QString> tokenFor(QString accountIdOrAddress, QString resource);
    // A fresh access token after a server refused `refusedToken`: refreshed
    // with the provider whatever time the stored expiry claims is left, unless
    // the stored token is already another one. Shares a running call for the
    // account as tokenFor does, and tokenFor calls meanwhile share this one.
    static QCoro::Task<QString> renewRefusedToken(SecureStorePtr store, QString accountIdOrAddress, QString resource,
                                                  QString refusedToken);
    static QCoro::Task<QString> renewRefusedToken(QString accountIdOrAddress, QString resource, QString refusedToken);
    // A tokenFor call for the account is running.
    static bool isTokenCallRunning(const QString& accountIdOrAddress);

    // The store tokenFor uses without one: the user's secure store unless set.
    static SecureStorePtr defaultStore();
    static void setDefaultStore(SecureStorePtr store);

    // The verified address of the OpenID user information, trimmed and lower-cased.
    static QCoro::Task<QString> googleAccountEmail(QString accessToken);
    static QCoro::Task<QString> yahooAccountEmail(QString accessToken);
    // Yahoo's user information as a JSON object.
    static QCoro::Task<Json> _getOAuthIdentity(QString accessToken);

private:
    // `refused`: the token a server refused; refresh unless the stored one differs.
    static QCoro::Task<QString> _tokenBody(SecureStorePtr store, QString id, QString resource,
                                           std::optional<QString> refused);
    static SharedResult<QString> _tokenCall(SecureStorePtr store, QString id, QString resource,
                                            std::optional<QString> refused);
    static QCoro::Task<DesktopOAuthToken> _refresh(OAuthSession session);

    // Reads without entering the gate: only for code already holding the
    // account's turn (a nested run() under the same key would never start).
    static QCoro::Task<std::optional<StoredOAuthSession>> _readSession(SecureStorePtr store, QString key);
};
