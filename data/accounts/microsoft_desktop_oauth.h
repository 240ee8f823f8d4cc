#pragma once

#include "data/accounts/desktop_oauth.h"
#include "data/accounts/desktop_oauth_callback.h"
#include "data/accounts/microsoft_desktop_oauth_exception.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoroTask>

#include <memory>
#include <optional>

using MicrosoftDesktopToken = DesktopOAuthToken;

// The receiver of one Microsoft sign-in: the redirect names "localhost" (with
// a trailing slash) while the server listens on 127.0.0.1, and on [::1] where
// the machine has it; code, error and description count only when single.
class MicrosoftDesktopOAuthCallback : public DesktopOAuthCallback {
public:
    static std::unique_ptr<MicrosoftDesktopOAuthCallback> bind(OAuthRuntime runtime = OAuthRuntime::current());

protected:
    using DesktopOAuthCallback::DesktopOAuthCallback;
    Rules _rulesFor(quint16 port) const override;
    OAuthCallbackOutcome _outcome(const OAuthCallbackQuery& query) const override;
};

// Microsoft sign-in through the system browser for Graph mail (common tenant,
// public client, PKCE S256) and refresh of its access tokens.
class MicrosoftDesktopOAuth {
public:
    QString clientId;
    QUrl authorizationEndpoint;
    QUrl tokenEndpoint;
    QStringList scopes;  // "offline_access", "User.Read", "Mail.ReadWrite", "Mail.Send"
    OAuthRuntime runtime;

    static MicrosoftDesktopOAuth _production();
    // The installation's client id is not blank.
    static bool configured();
    bool isConfigured() const;

    // Cancelling `cancel` closes the receiver and ends the sign-in.
    static QCoro::Task<MicrosoftDesktopToken> authorize(QString loginHint, CancellationToken cancel = {});
    QCoro::Task<MicrosoftDesktopToken> authorizeAccount(QString loginHint, CancellationToken cancel = {}) const;
    static QCoro::Task<MicrosoftDesktopToken> refresh(QString refreshToken);
    QCoro::Task<MicrosoftDesktopToken> refreshToken(QString refreshToken) const;
    // One token request with `fields` followed by client_id; the reply must
    // grant every requested mail scope when it names scopes at all.
    QCoro::Task<MicrosoftDesktopToken> _exchange(OAuthFields fields) const;

    QString scopeText() const { return scopes.join(QLatin1Char(' ')); }

    static QString _safeMicrosoftOAuthErrorCode(const std::optional<QString>& value);
    // "AADSTS" and 4 to 8 digits, as a whole word in any case, upper-cased.
    static std::optional<QString> _safeMicrosoftOAuthReference(const std::optional<QString>& description);
};
