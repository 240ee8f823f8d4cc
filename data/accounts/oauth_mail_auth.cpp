/*
 * Signs a user in with Google, Microsoft or Yahoo, keeps the session as JSON text in a secure
 * store, and hands out access tokens, refreshing them as they near their end. Sign-in only returns
 * a session; saving it is a separate call, after which token requests for that account can be
 * served. Store work on an account queues in a gate under the account's id, and callers who want a
 * token while one is being fetched share that result. Two in-memory tables serve the process: the
 * token calls in flight, and what the steady clock knows of refreshed tokens.
 */
#include "data/accounts/oauth_mail_auth.h"

#include "core/errors.h"
#include "core/installation_settings.h"
#include "core/json.h"
#include "core/uri.h"
#include "data/accounts/desktop_oauth_callback.h"
#include "data/accounts/google_desktop_oauth.h"
#include "data/accounts/mail_account.h"
#include "data/accounts/microsoft_desktop_oauth.h"
#include "data/accounts/microsoft_graph_client.h"
#include "platform/app_support.h"

#include <QHash>

namespace {

// Part of each storage key: with another text here, sessions saved earlier would no longer be
// found.
const QString kKeyPrefix = QStringLiteral("vorn_mail.oauth.v1.");
const QString kGmail = QStringLiteral("gmail");
const QString kOutlook = QStringLiteral("outlook");
const QString kYahoo = QStringLiteral("yahoo");

// Keyed by account id. An entry is made by _tokenCall and taken out again by the watcher it
// spawns.
QHash<QString, SharedResult<QString>>& runningTokenCalls()
{
    static QHash<QString, SharedResult<QString>> calls;
    return calls;
}

// When each access token this process got from a refresh ends on the steady
// clock. The stored expiry is wall-clock time, which may have been wrong when
// it was written or be set right since.
struct SteadyLifetime {
    // The token the instant belongs to. An entry counts only while the session still carries this
    // same token.
    QString accessToken;
    SteadyInstant expiresAt;
};

// Held in memory only, so after a restart the stored expiry alone decides until the next refresh.
QHash<QString, SteadyLifetime>& steadyLifetimes()
{
    static QHash<QString, SteadyLifetime> lifetimes;
    return lifetimes;
}

// An account without an entry, or with one for another token, gives false and leaves the decision
// to the stored expiry. If the margin were 60 seconds, a token ending at second 1000 would still
// pass at 940 and count as ending at 941.
bool steadyLifetimeEnding(const QString& id, const QString& accessToken)
{
    const auto found = steadyLifetimes().constFind(id);
    return found != steadyLifetimes().constEnd() && found->accessToken == accessToken
        && OAuthRuntime::current().steadyNow() + OAuthSession::refreshMargin > found->expiresAt;
}

// Empty until defaultStore fills it or setDefaultStore puts a store in; both work on this one slot
// through the reference.
SecureStorePtr& defaultStoreSlot()
{
    static SecureStorePtr store;
    return store;
}

// The user information's address when "email_verified" is the JSON true and
// "email" a valid address.
std::optional<QString> verifiedEmail(const Json& identity)
{
    if (!identity.is_object() || !json::isTrue(identity, "email_verified"))
        return std::nullopt;
    const Json* email = json::member(identity, "email");
    if (!email || !email->is_string())
        return std::nullopt;
    const QString address = qstr(email->get<std::string>());
    if (!isValidMailAddress(address))
        return std::nullopt;
    // Lower case matters beyond looks: requireHintedAccount lowers only the hint and compares it
    // with this result exactly.
    return address.trimmed().toLower();
}

HttpsHeaders bearerHeaders(const QString& accessToken)
{
    return {{"authorization", "Bearer " + accessToken.toUtf8()}, {"accept", "application/json"}};
}

// A non-blank hint names the account that must sign in.
void requireHintedAccount(const QString& hint, const QString& address, const char* refusal)
{
    const QString expected = hint.trimmed();
    if (!expected.isEmpty() && address != expected.toLower())
        throw StateError(QString::fromUtf8(refusal));
}

// The token's steady-clock end is not carried into the session, so a token from a sign-in is
// judged by its stored expiry alone until the first refresh. The resource recorded here is what
// _tokenBody later compares with the one asked for.
OAuthSession sessionFrom(const QString& providerId, const DesktopOAuthToken& token, QString address, QString resource)
{
    OAuthSession session;
    session.providerId = providerId;
    session.accessToken = token.accessToken;
    session.refreshToken = token.refreshToken;
    session.expiresAt = token.expiresAt;
    session.accountEmail = std::move(address);
    session.tokenResource = std::move(resource);
    return session;
}

}  // namespace

// A known provider gets a setup whether or not its client is registered; isConfigured answers
// that. An unknown id gives no setup.
std::optional<OAuthProviderSetup> OAuthProviderSetup::forProvider(const QString& providerId)
{
    const InstallationSettings& settings = InstallationSettings::current();
    if (providerId == kGmail)
        return OAuthProviderSetup{kGmail, settings.googleClientId,
                                  QStringLiteral("https://accounts.google.com/.well-known/openid-configuration"),
                                  {QStringLiteral("openid"), QStringLiteral("email"),
                                   QStringLiteral("https://mail.google.com/")}};
    // These scopes include neither "openid" nor "email": the address comes from the Graph profile
    // instead. Microsoft issues a refresh token only when "offline_access" is asked for, and
    // _refresh cannot work without one.
    if (providerId == kOutlook)
        return OAuthProviderSetup{
            kOutlook, settings.microsoftClientId,
            QStringLiteral("https://login.microsoftonline.com/common/v2.0/.well-known/openid-configuration"),
            {QStringLiteral("offline_access"), QStringLiteral("User.Read"), QStringLiteral("Mail.ReadWrite"),
             QStringLiteral("Mail.Send")}};
    if (providerId == kYahoo)
        return OAuthProviderSetup{kYahoo, settings.yahooClientId,
                                  QStringLiteral("https://api.login.yahoo.com/.well-known/openid-configuration"),
                                  {QStringLiteral("openid"), QStringLiteral("email"), QStringLiteral("profile"),
                                   QStringLiteral("mail-r"), QStringLiteral("mail-w")}};
    return std::nullopt;
}

// Asks the provider's own sign-in class and does not look at the client id held in this setup.
bool OAuthProviderSetup::isConfigured() const
{
    if (providerId == kGmail)
        return GoogleDesktopOAuth::configured();
    if (providerId == kOutlook)
        return MicrosoftDesktopOAuth::configured();
    if (providerId == kYahoo)
        return YahooDesktopOAuth::configured();
    return false;
}

// The match is exact, including case: "Gmail" is not supported. The code that handles Yahoo as the
// last remaining case relies on this list holding just these three.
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

// Callers here pass an id as well as a plain address, so accountIdFor must give an id back
// unchanged; otherwise the gate and the store would disagree on the account.
QString OAuthMailAuth::storageKey(const QString& accountIdOrAddress)
{
    return kKeyPrefix + encodeUriComponent(accountIdFor(accountIdOrAddress));
}

// One gate for the whole process. Separate gates would let a save or removal slip between the read
// and the write of a token refresh.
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
    // Built before queuing, so what gets written is the session as handed in, however long the
    // wait in the gate.
    const QString text = jsonText(session.toJson());
    co_await sessionGate().run(id, [store, key, text]() { return store->write(key, text); });
    // What the steady clock knew was about the token replaced.
    steadyLifetimes().remove(id);
}

QCoro::Task<void> OAuthMailAuth::forget(SecureStorePtr store, QString accountIdOrAddress)
{
    const QString id = accountIdFor(accountIdOrAddress);
    const QString key = storageKey(id);
    co_await sessionGate().run(id, [store, key]() { return store->remove(key); });
    // A failed removal throws above, so the entry then stays along with the session it describes.
    steadyLifetimes().remove(id);
}

// Returns the session as stored, without looking at its expiry, so its access token may have
// ended. tokenFor is the way to a token fit for use.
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

// Does not enter the gate itself: load and _tokenBody call it while holding the account's turn,
// and queuing again from there would wait on itself. The raw text is returned beside the session
// so that _tokenBody can later tell whether the record changed.
QCoro::Task<std::optional<StoredOAuthSession>> OAuthMailAuth::_readSession(SecureStorePtr store, QString key)
{
    const std::optional<QString> text = co_await store->read(key);
    if (!text)
        co_return std::nullopt;
    const Json record = parseJson(*text);
    co_return StoredOAuthSession{*text, OAuthSession::fromJson(record)};
}

// --- sign-in

QCoro::Task<OAuthSession> OAuthMailAuth::signIn(QString providerId, QString addressHint,
                                                std::optional<YahooOAuthCancellation> cancellation)
{
    const std::optional<OAuthProviderSetup> setup = OAuthProviderSetup::forProvider(providerId);
    // Checked before the provider is contacted, and it leaves only the three known ids for the
    // branches below.
    if (!supportsProvider(providerId) || !setup || !setup->isConfigured())
        throw StateError(QStringLiteral("Secure sign-in needs a registered OAuth client on this platform. Contact the "
                                        "application administrator."));
    const CancellationToken cancel = cancellation ? cancellation->token() : CancellationToken();
    // A sign-in given up while a step ran drops what that step brought.
    const auto stopIfCancelled = [&cancel] {
        if (cancel.isCancelled())
            throw StateError(DesktopOAuthCallback::cancelledText());
    };
    if (providerId == kGmail) {
        const DesktopOAuthToken token = co_await GoogleDesktopOAuth::authorize(addressHint, cancel);
        stopIfCancelled();
        const QString address = co_await googleAccountEmail(token.accessToken);
        stopIfCancelled();
        // Compared before a session is built, so the tokens of a wrongly chosen account never
        // reach the caller.
        requireHintedAccount(addressHint, address, "Choose the Google account matching the email entered.");
        co_return sessionFrom(kGmail, token, address, OAuthSession::legacyResource());
    }
    if (providerId == kOutlook) {
        const DesktopOAuthToken token = co_await MicrosoftDesktopOAuth::authorize(addressHint, cancel);
        stopIfCancelled();
        const QString address = co_await verifyMicrosoftGraphMailbox(token.accessToken, addressHint);
        stopIfCancelled();
        co_return sessionFrom(kOutlook, token, address, OAuthSession::graphResource());
    }
    // Only Yahoo is left here. Its authorize takes the cancellation object itself rather than a
    // token, so the checks between steps go through that object too.
    const auto checkCancelled = [&cancellation] {
        if (cancellation)
            cancellation->throwIfCancelled();
    };
    const DesktopOAuthToken token = co_await YahooDesktopOAuth::authorize(addressHint, cancellation);
    checkCancelled();
    const QString address = co_await yahooAccountEmail(token.accessToken);
    checkCancelled();
    requireHintedAccount(addressHint, address, "Choose the Yahoo account matching the email entered.");
    checkCancelled();
    co_return sessionFrom(kYahoo, token, address, OAuthSession::legacyResource());
}

// --- token hand-out

SecureStorePtr OAuthMailAuth::defaultStore()
{
    SecureStorePtr& store = defaultStoreSlot();
    // Created on first use and then kept, so later callers get the same store.
    if (!store)
        store = defaultSecureStore();
    return store;
}

// Calls under way keep the store they were given. Setting an empty pointer makes the next
// defaultStore call create the standard one again.
void OAuthMailAuth::setDefaultStore(SecureStorePtr store) { defaultStoreSlot() = std::move(store); }

bool OAuthMailAuth::isTokenCallRunning(const QString& accountIdOrAddress)
{
    return runningTokenCalls().contains(accountIdFor(accountIdOrAddress));
}

QCoro::Task<QString> OAuthMailAuth::tokenFor(QString accountIdOrAddress, QString resource)
{
    co_return co_await tokenFor(defaultStore(), std::move(accountIdOrAddress), std::move(resource));
}

QCoro::Task<QString> OAuthMailAuth::tokenFor(SecureStorePtr store, QString accountIdOrAddress, QString resource)
{
    const QString id = accountIdFor(accountIdOrAddress);
    // An id without an entry yields an empty SharedResult, the sign that nothing is running. Five
    // callers arriving together thus cause one read of the store and at most one refresh.
    SharedResult<QString> call = runningTokenCalls().value(id);
    if (call.isEmpty())
        call = _tokenCall(store, id, resource, std::nullopt);
    co_return co_await call.wait();
}

QCoro::Task<QString> OAuthMailAuth::renewRefusedToken(QString accountIdOrAddress, QString resource,
                                                      QString refusedToken)
{
    co_return co_await renewRefusedToken(defaultStore(), std::move(accountIdOrAddress), std::move(resource),
                                         std::move(refusedToken));
}

QCoro::Task<QString> OAuthMailAuth::renewRefusedToken(SecureStorePtr store, QString accountIdOrAddress,
                                                      QString resource, QString refusedToken)
{
    const QString id = accountIdFor(accountIdOrAddress);
    // A call already running may bring a new token. The renewal queues in the
    // account's gate behind anything else and refreshes only while the stored
    // token is still the refused one, so at most one refresh follows a refusal.
    const SharedResult<QString> running = runningTokenCalls().value(id);
    if (!running.isEmpty() && !running.isDone()) {
        // If the running call fails, the renewal fails with it and starts no call of its own.
        const QString token = co_await running.wait();
        // The running call may have handed out the refused token itself, since by its expiry it
        // still looked good. Only a different token ends the renewal here.
        if (token != refusedToken)
            co_return token;
    }
    co_return co_await _tokenCall(store, id, resource, refusedToken).wait();
}

// Starts the work in the account's gate and lets others join it. The lambdas capture by value
// because they may run after this function has returned.
SharedResult<QString> OAuthMailAuth::_tokenCall(SecureStorePtr store, QString id, QString resource,
                                                std::optional<QString> refused)
{
    SharedResult<QString> call([store, id, resource, refused]() {
        return sessionGate().run(id, [store, id, resource, refused]() { return _tokenBody(store, id, resource, refused); });
    });
    if (!call.isDone()) {
        // Entered before the watcher starts, as a removal that came first would leave the entry
        // behind for good. Insertion replaces an older call, so later callers join the renewal.
        runningTokenCalls().insert(id, call);
        spawn([call, id]() -> QCoro::Task<void> {
            try {
                co_await call.wait();
            } catch (...) {
                // Every caller gets the failure from its own wait.
            }
            QHash<QString, SharedResult<QString>>& calls = runningTokenCalls();
            // A renewal may have taken this id's place meanwhile; removing by id alone would drop
            // that newer call from the table.
            if (calls.value(id) == call)
                calls.remove(id);
        });
    }
    return call;
}

// Runs inside the account's gate from the first read to the last write. A refusal skips the expiry
// checks, as a token the server turned down is no use however long it has left.
QCoro::Task<QString> OAuthMailAuth::_tokenBody(SecureStorePtr store, QString id, QString resource,
                                               std::optional<QString> refused)
{
    const QString key = storageKey(id);
    const std::optional<StoredOAuthSession> stored = co_await _readSession(store, key);
    if (!stored)
        throw StateError(QStringLiteral("This mailbox needs a fresh provider sign-in to continue."));
    const OAuthSession& session = stored->session;
    if (session.tokenResource != resource)
        throw StateError(QStringLiteral(
            "This mailbox token belongs to a different mail transport. Sign in again before connecting it."));
    // Catches an Outlook session stored with another resource when the caller asks for that same
    // resource, which the comparison above lets through.
    if (session.providerId == kOutlook && resource != OAuthSession::graphResource())
        throw StateError(QStringLiteral("Microsoft needs a fresh sign-in to grant secure Graph mailbox access."));
    if (refused) {
        // Someone refreshed since the server was given the refused token.
        if (session.accessToken != *refused)
            co_return session.accessToken;
    } else if (!session.needsRefresh(OAuthRuntime::current().now())
               && !steadyLifetimeEnding(id, session.accessToken)) {
        // Both clocks must leave time. If the wall clock was set back and the stored expiry seems
        // an hour away, a steady end already reached still leads to a refresh.
        co_return session.accessToken;
    }

    // Looked at only once a refresh is needed, so a stored token that is still good is handed out
    // even with no client registered.
    const std::optional<OAuthProviderSetup> setup = OAuthProviderSetup::forProvider(session.providerId);
    if (!supportsProvider(session.providerId) || !setup || !setup->isConfigured())
        throw StateError(
            QStringLiteral("Provider sign-in expired. Open account settings and sign in again with your provider."));
    const DesktopOAuthToken fresh = co_await _refresh(session);

    // Another writer (a sign-in, a second copy of the program) may have
    // replaced or removed the session meanwhile; its tokens win.
    const std::optional<QString> current = co_await store->read(key);
    // The whole text is compared, not just the token, so any change to the record counts. The
    // fresh tokens are then dropped and the store is left as it is.
    if (!current || *current != stored->text)
        throw StateError(QStringLiteral(
            "The mailbox session changed during refresh. Sign in again if this account is still connected."));
    OAuthSession updated = session;
    updated.accessToken = fresh.accessToken;
    // A refresh reply may leave out the refresh token, which means the old one stays in force.
    // Overwriting it with nothing would make the next refresh impossible.
    if (fresh.refreshToken && !fresh.refreshToken->isEmpty())
        updated.refreshToken = fresh.refreshToken;
    updated.expiresAt = fresh.expiresAt;
    // Stored before it is handed out: if the write fails, the caller gets the error and no
    // steady-clock entry is made.
    co_await store->write(key, jsonText(updated.toJson()));
    steadyLifetimes().insert(id, SteadyLifetime{fresh.accessToken, fresh.steadyExpiresAt});
    co_return updated.accessToken;
}

QCoro::Task<DesktopOAuthToken> OAuthMailAuth::_refresh(OAuthSession session)
{
    // A missing refresh token and an empty one are treated alike, and both stop below before any
    // request is sent.
    const QString refreshToken = session.refreshToken.value_or(QString());
    const auto require = [&refreshToken](const char* text) {
        if (refreshToken.isEmpty())
            throw StateError(QString::fromUtf8(text));
    };
    if (session.providerId == kGmail) {
        require("Sign in with Google again to refresh this desktop session.");
        co_return co_await GoogleDesktopOAuth::refresh(refreshToken);
    }
    if (session.providerId == kOutlook) {
        require("Sign in with Microsoft again to refresh this desktop session.");
        co_return co_await MicrosoftDesktopOAuth::refresh(refreshToken);
    }
    require("Sign in with Yahoo again to refresh this session.");
    co_return co_await YahooDesktopOAuth::refresh(refreshToken);
}

// --- identity

QCoro::Task<QString> OAuthMailAuth::googleAccountEmail(QString accessToken)
{
    if (accessToken.isEmpty())
        throw StateError(QStringLiteral("Google access token missing."));
    HttpsClient client;
    HttpsResponse response;
    try {
        response = co_await client.get(QUrl(InstallationSettings::current().googleUserInfoUrl),
                                       OAuthRuntime::current().limits.identity, bearerHeaders(accessToken));
    } catch (const HttpsResponseTooLargeException&) {
        // Only the size failure is translated; other failures of the request reach the caller as
        // they are.
        throw FormatException(QStringLiteral("Google identity response was too large"));
    }
    if (response.status != 200)
        throw StateError(QStringLiteral("Google could not confirm the signed-in identity."));
    std::optional<QString> address;
    // A reply that is not JSON leaves the address unset, so it ends in the same refusal as an
    // unverified one.
    try {
        address = verifiedEmail(parseJson(response.body));
    } catch (const FormatException&) {
    }
    if (!address)
        throw StateError(QStringLiteral("Google did not return a verified mailbox email."));
    co_return *address;
}

QCoro::Task<Json> OAuthMailAuth::_getOAuthIdentity(QString accessToken)
{
    // The whole body is read before the status is looked at.
    HttpsLimits limits = OAuthRuntime::current().limits.identity;
    limits.otherStatusBody = {};
    limits.otherStatusMaxBodyBytes = -1;
    HttpsClient client;
    HttpsResponse response;
    try {
        response = co_await client.get(QUrl(InstallationSettings::current().yahooUserInfoUrl), limits,
                                       bearerHeaders(accessToken));
    } catch (const HttpsResponseTooLargeException&) {
        throw FormatException(QStringLiteral("Identity response too large"));
    }
    if (response.status != 200)
        throw StateError(QStringLiteral("Provider could not confirm the signed-in identity."));
    // Unlike the Google path, a malformed reply is not caught here and reaches the caller as a
    // format error.
    Json identity = parseJson(response.body);
    if (!identity.is_object())
        throw FormatException(QStringLiteral("Invalid identity response"));
    co_return identity;
}

QCoro::Task<QString> OAuthMailAuth::yahooAccountEmail(QString accessToken)
{
    const Json identity = co_await _getOAuthIdentity(std::move(accessToken));
    const std::optional<QString> address = verifiedEmail(identity);
    if (!address)
        throw StateError(QStringLiteral("Yahoo did not return a verified mailbox email."));
    co_return *address;
}
