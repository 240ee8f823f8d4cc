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

// Starts, once per process, the TLS backend's first initialisation (loading
// the backend and the TLS library) on a worker thread, so that the first
// connection made on the UI thread finds it done instead of doing it there.
// A connection that comes first waits for it as it would have done it itself.
void prepareTlsInBackground();
