#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>

// The client TLS configuration every connection of ours starts from: peer
// verification on, the system's roots, plus the extra roots given (tests add
// their own CA through the installation settings). There is no way to turn
// verification off.
QSslConfiguration trustedTlsConfiguration(const QList<QSslCertificate>& extraTrusted);

// The system's roots, read once per process.
const QList<QSslCertificate>& systemTrustedCertificates();
