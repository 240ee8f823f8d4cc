#pragma once

#include "core/async.h"
#include "data/accounts/desktop_oauth.h"
#include "data/accounts/loopback_http_server.h"

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <exception>
#include <memory>
#include <variant>

// How an accepted callback settles the sign-in: the authorization code, or the
// provider's refusal.
using OAuthCallbackOutcome = std::variant<QString, std::exception_ptr>;

// The loopback receiver of one Google sign-in, and the frame of the Microsoft
// and Yahoo receivers. It listens from bind() on, accepts exactly the first
// valid callback (GET, the expected Host and path, a short target, the one
// state, still waiting) and answers everything else 400. Closing settles a
// sign-in still waiting and drops every connection; the destructor closes.
class DesktopOAuthCallback {
public:
    // Listens on 127.0.0.1 at a port the system picks, with a fresh state.
    // A failure to listen is thrown as it is.
    static std::unique_ptr<DesktopOAuthCallback> bind(OAuthRuntime runtime = OAuthRuntime::current());

    virtual ~DesktopOAuthCallback();
    DesktopOAuthCallback(const DesktopOAuthCallback&) = delete;
    DesktopOAuthCallback& operator=(const DesktopOAuthCallback&) = delete;

    // The authorization code, or the failure the sign-in was settled with, or
    // TimeoutException when nothing settled it within the callback limit
    // (180 s) from this call.
    QCoro::Task<QString> wait();
    // Starts waiting, then opens `authorization` in the browser, and returns
    // the code; StateError(`browserFailure`) when the browser cannot open.
    // Cancelling `cancel` ends the wait at once with StateError
    // cancelledText(); the browser is not opened once it is cancelled.
    QCoro::Task<QString> openAndWait(QUrl authorization, QString browserFailure, CancellationToken cancel = {});
    // "Sign-in was cancelled."
    static QString cancelledText();
    // "http://127.0.0.1:<port>": sent as redirect_uri, exactly.
    const QString& redirect() const { return _rules.redirect; }
    const QString& state() const { return _state; }
    quint16 port() const { return _server.port(); }
    bool listensOnIpv6() const { return _server.listensOnIpv6(); }
    bool isSettled() const { return _pending->done; }

    void close();

    // Answers one request by the receiver's rules.
    LoopbackHttpReply _receive(const LoopbackHttpRequest& request);

protected:
    struct Rules {
        QString redirect;
        QByteArray expectedHost;  // the exact Host header
        QByteArray path;          // the exact request path
        QByteArray contentSecurityPolicy;
        QByteArray successPage;
        QByteArray refusalBody;   // of the 400 for a callback not accepted
        QString closedText;       // the state error of a sign-in closed while waiting
    };

    explicit DesktopOAuthCallback(OAuthRuntime runtime);
    void _listen(quint16 port, bool alsoIpv6Loopback);
    // The code, without the time limit; for flows that add their own race.
    QCoro::Task<QString> _pendingCode();
    const OAuthRuntime& _runtime() const { return _runtimeValue; }

    virtual Rules _rulesFor(quint16 port) const;
    // A further condition on the query of an otherwise valid callback.
    virtual bool _acceptsQuery(const OAuthCallbackQuery&) const { return true; }
    virtual OAuthCallbackOutcome _outcome(const OAuthCallbackQuery& query) const;

    // The page shown for an accepted callback, with its small style sheet.
    static QByteArray styledSuccessPage();

private:
    void _settle(OAuthCallbackOutcome outcome);

    OAuthRuntime _runtimeValue;
    QString _state;
    Rules _rules;
    std::shared_ptr<async_detail::SharedState<QString>> _pending;
    LoopbackHttpServer _server;
};
