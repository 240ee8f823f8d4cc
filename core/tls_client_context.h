#pragma once

#include <QHash>
#include <QList>
#include <QSslCertificate>
#include <QString>

#include <deque>
#include <memory>
#include <mutex>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_session_st SSL_SESSION;
typedef struct ssl_st SSL;

// The OpenSSL client context our own TLS connections share. A trust store
// means parsing and sorting every root, so it is built once per process (and
// again only when the extra roots change) instead of once per connection.
// Peer verification is always on and cannot be turned off; the roots are the
// system's plus the extra ones given (tests add their CA through the
// installation settings). Servers that offer session resumption get it: the
// last few sessions (tickets) each server gave are kept, and each is handed
// out once, oldest first. A server that keeps its sessions in a cache may
// forget the newest one when the connection that got it closes abruptly.
class TlsClientContext {
public:
    // The context for this trust list; thread-safe.
    static std::shared_ptr<TlsClientContext> forTrust(const QList<QSslCertificate>& extraTrusted);

    explicit TlsClientContext(const QList<QSslCertificate>& extraTrusted);
    ~TlsClientContext();
    TlsClientContext(const TlsClientContext&) = delete;
    TlsClientContext& operator=(const TlsClientContext&) = delete;

    SSL_CTX* get() const { return _ctx; }
    const QList<QSslCertificate>& extraTrusted() const { return _extraTrusted; }

    // The oldest session kept for `peer` ("host:port") that has not expired,
    // owned by the caller from now on; none when none is kept. Expired ones
    // are dropped on the way.
    SSL_SESSION* takeSession(const QString& peer);
    // Keeps a session the server gave on a connection to `peer` (takes the reference).
    void keepSession(const QString& peer, SSL_SESSION* session);

private:
    SSL_CTX* _ctx = nullptr;
    QList<QSslCertificate> _extraTrusted;
    mutable std::mutex _mutex;
    QHash<QString, std::deque<SSL_SESSION*>> _sessions;
};
