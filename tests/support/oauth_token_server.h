#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <memory>

// An OAuth 2.0 token introspection endpoint (RFC 7662) on a free loopback
// port, for Dovecot's oauth2 passdb. It runs on its own thread so that it
// answers while the test thread blocks on a raw socket.
//
// Requests: POST with a form body "token=<token>&..." (Dovecot's "post" mode),
// GET with "?token=<token>" or with "Authorization: Bearer <token>".
// Reply: 200 with {"active": true, "username": "<user>", "scope": "mail"} for
// a known, active token, {"active": false} for anything else.
class OAuthIntrospectionServer {
public:
    OAuthIntrospectionServer();
    ~OAuthIntrospectionServer();
    OAuthIntrospectionServer(const OAuthIntrospectionServer&) = delete;
    OAuthIntrospectionServer& operator=(const OAuthIntrospectionServer&) = delete;

    quint16 port() const;
    // http://127.0.0.1:<port>/introspect
    QString url() const;

    // A fresh random token that introspects as active for the user.
    QString issueToken(const QString& username);
    // A token of the test's choosing; inactive tokens are known but rejected.
    void addToken(const QString& token, const QString& username, bool active = true);
    void revokeToken(const QString& token);

    // Answer every request with this HTTP status and an error body instead
    // (0 restores normal replies); makes the mail server fail its look-up.
    void setFailureStatus(int httpStatus);

    // Requests answered so far, and the token of the last one.
    int requestCount() const;
    QString lastToken() const;

private:
    class Thread;
    std::unique_ptr<Thread> _thread;
};
