#include "data/accounts/oauth_mail_auth.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/uri.h"
#include "data/accounts/mail_account.h"

namespace {

const QString kKeyPrefix = QStringLiteral("vorn_mail.oauth.v1.");

}  // namespace

bool OAuthMailAuth::supportsProvider(const QString& providerId)
{
    return providerId == QLatin1String("gmail") || providerId == QLatin1String("yahoo")
        || providerId == QLatin1String("outlook");
}

QString OAuthMailAuth::accountIdFor(const QString& accountIdOrAddress)
{
    // The same trimming as MailAccount::id, so every store agrees on the id.
    return MailAccount(MailAccount::Fields{.email = accountIdOrAddress}).id();
}

QString OAuthMailAuth::storageKey(const QString& accountIdOrAddress)
{
    return kKeyPrefix + encodeUriComponent(accountIdFor(accountIdOrAddress));
}

OAuthSessionOperationGate& OAuthMailAuth::sessionGate()
{
    static OAuthSessionOperationGate gate;
    return gate;
}

QCoro::Task<void> OAuthMailAuth::save(SecureStorePtr store, QString accountIdOrAddress, OAuthSession session)
{
    if (session.accessToken.isEmpty())
        throw ArgumentError(QStringLiteral("Missing token"));
    const QString id = accountIdFor(accountIdOrAddress);
    const QString key = storageKey(id);
    const QString text = jsonText(session.toJson());
    co_await sessionGate().run(id, [store, key, text]() { return store->write(key, text); });
}

QCoro::Task<void> OAuthMailAuth::forget(SecureStorePtr store, QString accountIdOrAddress)
{
    const QString id = accountIdFor(accountIdOrAddress);
    const QString key = storageKey(id);
    co_await sessionGate().run(id, [store, key]() { return store->remove(key); });
}

QCoro::Task<std::optional<OAuthSession>> OAuthMailAuth::load(SecureStorePtr store, QString accountIdOrAddress)
{
    const QString id = accountIdFor(accountIdOrAddress);
    const QString key = storageKey(id);
    const std::optional<StoredOAuthSession> stored =
        co_await sessionGate().run(id, [store, key]() { return _readSession(store, key); });
    if (!stored)
        co_return std::nullopt;
    co_return stored->session;
}

QCoro::Task<std::optional<StoredOAuthSession>> OAuthMailAuth::_readSession(SecureStorePtr store, QString key)
{
    const std::optional<QString> text = co_await store->read(key);
    if (!text)
        co_return std::nullopt;
    const Json record = parseJson(*text);
    co_return StoredOAuthSession{*text, OAuthSession::fromJson(record)};
}
