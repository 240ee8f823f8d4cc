#pragma once

#include "core/clock.h"
#include "core/https_client.h"
#include "core/json.h"
#include "core/time.h"

#include <QByteArrayView>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

// What the Google, Microsoft and Yahoo desktop sign-ins share: random values,
// PKCE, form encoding, the token request and its reply rules, the browser
// launcher, and the time limits and clock they run on.

// Opens a URI in the user's browser; answers whether it could.
using BrowserLauncher = std::function<QCoro::Task<bool>(QUrl uri)>;

// The user's default browser (the desktop's URL handler).
QCoro::Task<bool> launchInSystemBrowser(QUrl uri);

struct DesktopOAuthLimits {
    // For the browser to come back to the loopback receiver (Yahoo: also for
    // the launcher to answer).
    std::chrono::milliseconds callbackWait{std::chrono::seconds(180)};
    // Each token request: connect, reply head, gaps between body chunks, body cap.
    HttpsLimits tokenRequest{std::chrono::seconds(20), std::chrono::seconds(20), std::chrono::seconds(20), 65536};
    // The OpenID user information: the same three limits at 12 s, an 8 KiB
    // body, and for a refusal's body, which is only discarded, 4 s and at
    // most 64 KiB read.
    HttpsLimits identity{std::chrono::seconds(12), std::chrono::seconds(12), std::chrono::seconds(12), 8192,
                         std::chrono::milliseconds(0), std::chrono::seconds(4), 65536};
};

// The surroundings of every sign-in and token hand-out: one per process, made
// from the system's browser, clock and timers; tests replace it.
struct OAuthRuntime {
    BrowserLauncher launchInSystemBrowser;  // empty: the system browser
    IClock* clock = &systemClock();
    ITimerSource* timers = &systemTimers();
    DesktopOAuthLimits limits{};
    // Tests only: where the Yahoo receiver listens instead of the registered
    // port, which tests running side by side cannot share. The redirect it
    // sends and the Host it accepts stay the registered ones.
    std::optional<quint16> yahooReceiverPort;

    QCoro::Task<bool> launch(QUrl uri) const;
    Instant now() const { return clock->now(); }
    SteadyInstant steadyNow() const { return clock->steadyNow(); }

    static const OAuthRuntime& current();
    static void setCurrent(OAuthRuntime runtime);
};

// The tokens of a sign-in or refresh, whichever provider issued them.
struct DesktopOAuthToken {
    QString accessToken;                  // never empty
    std::optional<QString> refreshToken;  // none when the reply carried none
    DateTime expiresAt;                   // UTC
    // The same moment on the steady clock: the wall clock may be set right
    // (or wrong) while the token lives.
    SteadyInstant steadyExpiresAt{};

    friend bool operator==(const DesktopOAuthToken&, const DesktopOAuthToken&) = default;
};

// Form fields or query parameters in the order they are sent.
using OAuthFields = QList<std::pair<QString, QString>>;

// 32 bytes from the secure random source in base64url without padding (43
// characters). Code verifier, state and nonce each draw a new one.
QString randomOAuthValue();
// base64url (no padding) of SHA-256 over the verifier's UTF-8 bytes.
QString pkceCodeChallenge(const QString& verifier);

// A URI query / form body: names and values with letters, digits and "-._~"
// kept, a space as "+", everything else as "%XX" of its UTF-8 bytes; pairs
// joined with "&".
QByteArray encodeOAuthFields(const OAuthFields& fields);
// The endpoint with `fields` as its query (after any query it already has).
QUrl withOAuthQuery(const QUrl& endpoint, const OAuthFields& fields);

// Equal texts, compared in a time that depends only on the length.
bool constantTimeEquals(const QString& a, const QString& b);

// The query of a request target as each key's values in arrival order ("+"
// is a space). None when it cannot be decoded: a bad escape, bytes that are not
// UTF-8, or raw non-ASCII bytes.
using OAuthCallbackQuery = QHash<QString, QStringList>;
std::optional<OAuthCallbackQuery> decodeOAuthCallbackQuery(QByteArrayView target);

// One token request by the shared rules: POST the form, status 200 with a
// valid token reply, else the flow's refusal.
struct DesktopTokenRequest {
    QUrl endpoint;
    OAuthFields form;  // the caller's fields, then the flow's client fields
    QString tooLargeText;
    QString invalidReplyText;
    // The failure for a reply other than 200, given its decoded object (null
    // when the body is no JSON object).
    std::function<std::exception_ptr(const Json* reply)> refusal;
    // Further checks of an accepted reply; throws to refuse it.
    std::function<void(const Json& reply)> checkReply;
};

QCoro::Task<DesktopOAuthToken> requestDesktopToken(DesktopTokenRequest request, OAuthRuntime runtime);

// The shared reply rules: an object with a non-empty "access_token", an
// "expires_in" number in (0, 86400], and a "refresh_token" that is absent,
// null or text. Throws FormatException(invalidReplyText) otherwise. `now` and
// `steadyNow` are one moment on the wall and the steady clock.
DesktopOAuthToken readDesktopTokenReply(const Json& reply, Instant now, const QString& invalidReplyText,
                                        SteadyInstant steadyNow = {});

// The value when it is text and one of `allowed`, else "oauth_error".
QString safeOAuthCode(const Json* value, std::initializer_list<const char*> allowed);
QString safeOAuthCode(const std::optional<QString>& value, std::initializer_list<const char*> allowed);
