#include "core/tls_configuration.h"

#include <QThreadPool>

#include <mutex>

// Reading the system store means reading every file in it: once per process.
const QList<QSslCertificate>& systemTrustedCertificates()
{
    static const QList<QSslCertificate> certificates = QSslConfiguration::systemCaCertificates();
    return certificates;
}

QSslConfiguration trustedTlsConfiguration(const QList<QSslCertificate>& extraTrusted)
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    // Once a list is set the system store is no longer loaded on demand, so it
    // has to be part of the list.
    if (!extraTrusted.isEmpty())
        config.setCaCertificates(systemTrustedCertificates() + extraTrusted);
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    config.setProtocol(QSsl::SecureProtocols);
    return config;
}

void prepareTlsInBackground()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // The backend's own locks make its initialisation safe from any thread.
        QThreadPool::globalInstance()->start([] { QSslConfiguration::defaultConfiguration(); });
    });
}
