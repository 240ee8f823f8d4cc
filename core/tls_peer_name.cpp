#include "core/tls_peer_name.h"

#include <QHostAddress>
#include <QSslCertificate>
#include <QUrl>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace {

constexpr unsigned int kHostFlags = X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;

bool isAddress(const QString& host) { return !QHostAddress(host).isNull(); }

// Certificates hold names in their ASCII form; a name that has none is
// still checked (and matches nothing), never left unchecked.
QByteArray asciiName(const QString& host)
{
    const QByteArray ace = QUrl::toAce(host);
    return ace.isEmpty() ? host.toUtf8() : ace;
}

QString verifyError(long code) { return QString::fromLatin1(X509_verify_cert_error_string(code)); }

}  // namespace

void requireTlsPeerName(SSL* ssl, const QString& host)
{
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    const QByteArray name = asciiName(host);
    if (isAddress(host)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, host.toLatin1().constData()) == 1)
            return;
        // One OpenSSL cannot read is judged as a name, which no certificate matches.
    } else {
        SSL_set_tlsext_host_name(ssl, name.constData());
    }
    X509_VERIFY_PARAM_set_hostflags(param, kHostFlags);
    SSL_set1_host(ssl, name.constData());
}

QString tlsPeerNameMismatch(const QSslCertificate& leaf, const QString& host)
{
    auto* x509 = static_cast<X509*>(leaf.handle());
    if (isAddress(host)) {
        if (x509 && X509_check_ip_asc(x509, host.toLatin1().constData(), 0) == 1)
            return {};
        return verifyError(X509_V_ERR_IP_ADDRESS_MISMATCH);
    }
    const QByteArray name = asciiName(host);
    if (x509 && X509_check_host(x509, name.constData(), size_t(name.size()), kHostFlags, nullptr) == 1)
        return {};
    return verifyError(X509_V_ERR_HOSTNAME_MISMATCH);
}
