#include "core/tls_client_context.h"

#include "core/tls_configuration.h"

#include <QDateTime>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <ctime>

namespace {

constexpr qsizetype kMaxKeptServers = 64;
// TLS 1.3 servers hand out a few tickets per connection, each for one use:
// enough for the connections an account opens side by side.
constexpr std::size_t kSessionsPerServer = 4;

void addRoots(X509_STORE* store, const QList<QSslCertificate>& roots, const QDateTime& now)
{
    for (const QSslCertificate& root : roots) {
        // OpenSSL uses the first root of a name it finds: an expired one would
        // hide its renewed successor.
        if (root.isNull() || root.expiryDate() < now)
            continue;
        if (auto* x509 = static_cast<X509*>(root.handle()))
            X509_STORE_add_cert(store, x509);  // takes its own reference
    }
}

// A new session ticket on a connection: kept for the next connection to that server.
int onNewSession(SSL* ssl, SSL_SESSION* session)
{
    auto* context = static_cast<TlsClientContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    const auto* peer = static_cast<const QString*>(SSL_get_app_data(ssl));
    if (!context || !peer || !SSL_SESSION_is_resumable(session))
        return 0;
    context->keepSession(*peer, session);
    return 1;
}

// A ticket lasts as long as its server said; a session without one (TLS 1.2
// session ids) as long as our own timeout.
bool expired(const SSL_SESSION* session, long now)
{
    const unsigned long lifetime = SSL_SESSION_get_ticket_lifetime_hint(session);
    const long valid = lifetime > 0 ? static_cast<long>(lifetime) : SSL_SESSION_get_timeout(session);
    return SSL_SESSION_get_time(session) + valid <= now;
}

}  // namespace

TlsClientContext::TlsClientContext(const QList<QSslCertificate>& extraTrusted) : _extraTrusted(extraTrusted)
{
    _ctx = SSL_CTX_new(TLS_client_method());
    if (!_ctx)
        return;
    SSL_CTX_set_app_data(_ctx, this);
    SSL_CTX_set_min_proto_version(_ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(_ctx, SSL_VERIFY_PEER, nullptr);
    // Whole records (and more) per read of the socket buffer.
    SSL_CTX_set_read_ahead(_ctx, 1);
    SSL_CTX_set_default_read_buffer_len(_ctx, 64 * 1024);
    SSL_CTX_set_session_cache_mode(_ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(_ctx, onNewSession);
    X509_STORE* store = SSL_CTX_get_cert_store(_ctx);
    const QDateTime now = QDateTime::currentDateTimeUtc();
#ifdef Q_OS_LINUX
    // The system's hashed root directory: each root is read when a chain
    // first needs it (then kept), instead of parsing all of them up front
    // on the first connection (what QSslSocket did without extra roots).
    SSL_CTX_set_default_verify_dir(_ctx);
#else
    // Elsewhere the system's roots live in the platform's store, which Qt reads.
    addRoots(store, systemTrustedCertificates(), now);
#endif
    addRoots(store, extraTrusted, now);
}

TlsClientContext::~TlsClientContext()
{
    for (const std::deque<SSL_SESSION*>& kept : std::as_const(_sessions)) {
        for (SSL_SESSION* one : kept)
            SSL_SESSION_free(one);
    }
    if (_ctx)
        SSL_CTX_free(_ctx);
}

std::shared_ptr<TlsClientContext> TlsClientContext::forTrust(const QList<QSslCertificate>& extraTrusted)
{
    static std::mutex mutex;
    static std::shared_ptr<TlsClientContext> current;
    const std::lock_guard lock(mutex);
    if (!current || current->extraTrusted() != extraTrusted)
        current = std::make_shared<TlsClientContext>(extraTrusted);
    return current;
}

SSL_SESSION* TlsClientContext::takeSession(const QString& peer)
{
    const std::lock_guard lock(_mutex);
    const auto found = _sessions.find(peer);
    if (found == _sessions.end())
        return nullptr;
    const long now = static_cast<long>(std::time(nullptr));
    SSL_SESSION* session = nullptr;
    while (!session && !found->empty()) {
        SSL_SESSION* oldest = found->front();
        found->pop_front();
        if (expired(oldest, now))
            SSL_SESSION_free(oldest);
        else
            session = oldest;
    }
    if (found->empty())
        _sessions.erase(found);
    return session;
}

void TlsClientContext::keepSession(const QString& peer, SSL_SESSION* session)
{
    const std::lock_guard lock(_mutex);
    auto found = _sessions.find(peer);
    if (found == _sessions.end()) {
        if (_sessions.size() >= kMaxKeptServers) {
            for (SSL_SESSION* old : std::as_const(*_sessions.begin()))
                SSL_SESSION_free(old);
            _sessions.erase(_sessions.begin());
        }
        found = _sessions.insert(peer, {});
    }
    found->push_back(session);
    if (found->size() > kSessionsPerServer) {
        SSL_SESSION_free(found->front());
        found->pop_front();
    }
}
