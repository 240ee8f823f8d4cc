#pragma once

#include "core/async.h"
#include "core/errors.h"
#include "data/accounts/desktop_oauth.h"
#include "data/accounts/desktop_oauth_callback.h"

#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <memory>
#include <optional>

using YahooDesktopOAuthResult = DesktopOAuthToken;

// A Yahoo sign-in that did not complete: "cancelled" (the user gave up), one
// of Yahoo's safe codes, or "oauth_error". Its text reads as a sign-in failure.
class YahooDesktopOAuthException : public AppException {
public:
    explicit YahooDesktopOAuthException(QString code);
    QString typeName() const override { return QStringLiteral("YahooDesktopOAuthException"); }
    ErrorKind kind() const override { return ErrorKind::unexpected; }
    // "Yahoo desktop sign-in failed (<code>)"
    QString toString() const override { return message(); }
    const QString& code() const { return _code; }

private:
    QString _code;
};

// The one-shot cancel signal of one Yahoo sign-in; copies share it.
class YahooOAuthCancellation {
public:
    void cancel() { _source.cancel(); }
    bool isCancelled() const { return _source.isCancelled(); }
    // Throws YahooDesktopOAuthException("cancelled") once cancelled.
    void throwIfCancelled() const;
    CancellationToken token() const { return _source.token(); }

private:
    CancellationSource _source;
};

// The receiver of one Yahoo sign-in, on the redirect's fixed port: the Host
// must be "localhost:" and that port, the path the redirect's, and exactly one
// of "code" and "error" must occur once. Refusals are answered 400 without a body.
class YahooOAuthCallback : public DesktopOAuthCallback {
public:
    // Listens on 127.0.0.1 (and [::1] where the machine has it) at the
    // redirect's port (the runtime's test port, when it names one); a port in
    // use is the binding error.
    static std::unique_ptr<YahooOAuthCallback> bind(QUrl redirect, OAuthRuntime runtime = OAuthRuntime::current());

    // The code or refusal, without a time limit (the flow races it itself).
    QCoro::Task<QString> pendingCode() { return _pendingCode(); }

protected:
    YahooOAuthCallback(QUrl redirect, OAuthRuntime runtime);
    Rules _rulesFor(quint16 port) const override;
    bool _acceptsQuery(const OAuthCallbackQuery& query) const override;
    OAuthCallbackOutcome _outcome(const OAuthCallbackQuery& query) const override;

private:
    QUrl _redirect;
};

// Yahoo sign-in through the system browser for IMAP and SMTP (public client,
// PKCE S256, OpenID nonce, the registered localhost redirect), and refresh.
class YahooDesktopOAuth {
public:
    QString clientId;  // empty by default: Yahoo is then not offered
    // The installation's; a sign-in needs it to be the registered one,
    // http://localhost:49152/oauth2callback.
    QUrl redirectUri;
    QUrl authorizationEndpoint;
    QUrl tokenEndpoint;
    OAuthRuntime runtime;

    static YahooDesktopOAuth _production();
    // The installation's client id is not blank and its redirect is http.
    static bool configured();
    bool isConfigured() const;

    static QCoro::Task<YahooDesktopOAuthResult> authorize(QString loginHint,
                                                          std::optional<YahooOAuthCancellation> cancellation);
    QCoro::Task<YahooDesktopOAuthResult> authorizeAccount(QString loginHint,
                                                          std::optional<YahooOAuthCancellation> cancellation) const;
    QUrl authorizationUri(const QString& codeChallenge, const QString& loginHint, const QString& nonce,
                          const QString& redirect, const QString& state) const;
    static QCoro::Task<YahooDesktopOAuthResult> refresh(QString refreshToken);
    QCoro::Task<YahooDesktopOAuthResult> refreshToken(QString refreshToken) const;
    // One token request with `fields` followed by client_id (no secret).
    QCoro::Task<YahooDesktopOAuthResult> _exchange(OAuthFields fields) const;

    static QString _safeYahooOAuthErrorCode(const std::optional<QString>& value);
};
