#pragma once

#include "core/async.h"
#include "data/accounts/desktop_oauth.h"
#include "data/accounts/google_desktop_oauth_exception.h"

#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <optional>

using GoogleDesktopToken = DesktopOAuthToken;

// Google sign-in through the system browser (authorization code, PKCE S256,
// loopback redirect to 127.0.0.1) and refresh of Google access tokens.
class GoogleDesktopOAuth {
public:
    QString clientId;
    QString clientSecret;  // sent in token requests only, never shown or logged
    QUrl authorizationEndpoint;
    QUrl tokenEndpoint;
    OAuthRuntime runtime;  // browser launcher, clock, timers and limits

    // The installation's client and endpoints with the process's runtime.
    static GoogleDesktopOAuth _production();
    // The installation's client id ends with Google's client-id suffix.
    static bool configured();
    bool isConfigured() const;

    // Cancelling `cancel` closes the receiver and ends the sign-in.
    static QCoro::Task<GoogleDesktopToken> authorize(QString loginHint, CancellationToken cancel = {});
    // The whole browser sign-in; the receiver is closed in every outcome.
    QCoro::Task<GoogleDesktopToken> authorizeAccount(QString loginHint, CancellationToken cancel = {}) const;
    static QCoro::Task<GoogleDesktopToken> refresh(QString refreshToken);
    QCoro::Task<GoogleDesktopToken> refreshToken(QString refreshToken) const;
    // One token request with `fields` followed by client_id and client_secret.
    QCoro::Task<GoogleDesktopToken> _exchange(OAuthFields fields) const;

    // A provider error value when it is text and one of Google's safe codes,
    // else "oauth_error".
    static QString _safeGoogleOAuthErrorCode(const std::optional<QString>& value);
    static QString _safeGoogleOAuthErrorCode(const Json* value);

    static QString clientIdSuffix() { return QStringLiteral(".apps.googleusercontent.com"); }
};

// The sentence the add-account screen shows for a failed Google sign-in.
QString googleDesktopOAuthStageExplanation(const QString& stage, const QString& code);
QString googleDesktopOAuthFailureExplanation(const QString& code);
