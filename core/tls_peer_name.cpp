#include "core/tls_peer_name.h"

#include "core/url_host.h"

#include <QHostAddress>
#include <QSslCertificate>
#include <QUrl>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace {

constexpr unsigned int kHostFlags = X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;

// Every spelling a resolver reads as an address ("127.1", "2130706433") is
// one, and only an IP entry can name it: OpenSSL reads the plain forms alone,
// so a certificate never vouches for the others.
bool isAddress(const QString& host)
{
    if (!QHostAddress(host).isNull())
        return true;
    const std::optional<CanonicalHost> canonical = canonicalizeHost(host);
    return canonical && canonical->kind != HostKind::name;
}

// Certificates hold names in their ASCII form; a name that has none is
// still checked (and matches nothing), never left unchecked.
QByteArray asciiName(const QString& host)
{
    const QByteArray ace = QUrl::toAce(host);
    return ace.isEmpty() ? host.toUtf8() : ace;
}

// X509_V_OK when `leaf` names `host`; an empty host is named by nothing.
int peerNameError(X509* leaf, const QString& host)
{
    if (isAddress(host)) {
        if (leaf && X509_check_ip_asc(leaf, host.toLatin1().constData(), 0) == 1)
            return X509_V_OK;
        return X509_V_ERR_IP_ADDRESS_MISMATCH;
    }
    const QByteArray name = asciiName(host);
    if (leaf && !name.isEmpty()
        && X509_check_host(leaf, name.constData(), static_cast<size_t>(name.size()), kHostFlags, nullptr) == 1)
        return X509_V_OK;
    return X509_V_ERR_HOSTNAME_MISMATCH;
}

void freeHost(void*, void* host, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<QString*>(host); }

// Where a connection keeps the host it must be named by.
int hostIndex()
{
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeHost);
    return index;
}

// The leaf of a chain that verified is judged by peerNameError, as the
// connections over QSslSocket judge theirs.
int verifyPeerName(int chainOk, X509_STORE_CTX* store)
{
    if (!chainOk || X509_STORE_CTX_get_error_depth(store) != 0)
        return chainOk;
    const auto* ssl = static_cast<const SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const auto* host = ssl ? static_cast<const QString*>(SSL_get_ex_data(ssl, hostIndex())) : nullptr;
    const int error = host ? peerNameError(X509_STORE_CTX_get_current_cert(store), *host) : X509_V_ERR_HOSTNAME_MISMATCH;
    if (error == X509_V_OK)
        return 1;
    X509_STORE_CTX_set_error(store, error);
    return 0;
}

QString verifyError(long code) { return QString::fromLatin1(X509_verify_cert_error_string(code)); }

}  // namespace

void requireTlsPeerName(SSL* ssl, const QString& host)
{
    SSL_set_ex_data(ssl, hostIndex(), new QString(host));
    SSL_set_verify(ssl, SSL_VERIFY_PEER, verifyPeerName);
    if (!host.isEmpty() && !isAddress(host))
        SSL_set_tlsext_host_name(ssl, asciiName(host).constData());
}

QString tlsPeerNameMismatch(const QSslCertificate& leaf, const QString& host)
{
    const int error = peerNameError(static_cast<X509*>(leaf.handle()), host);
    return error == X509_V_OK ? QString() : verifyError(error);
}
