#pragma once

#include <QString>

class QSslCertificate;
typedef struct ssl_st SSL;

// How a certificate must name the host we connected to, one judgement for
// every TLS connection of ours (mail, HTTPS): an address, in whatever spelling
// a resolver reads as one, only by an IP entry of its subjectAltName; a host
// name by its DNS entries (the subject's common name only when it has none),
// a wildcard only as a whole leftmost label; an empty host by nothing. Qt's
// own check also takes an address or a name from the common name beside other
// entries, so connections over QSslSocket add this one.

// Has OpenSSL judge the name while it verifies the chain of `ssl`, and names
// the host to the server (SNI) when it is not an address.
void requireTlsPeerName(SSL* ssl, const QString& host);

// After a handshake that did not judge it: empty when `leaf` names `host`,
// else what is wrong in OpenSSL's words ("IP address mismatch", "hostname mismatch").
QString tlsPeerNameMismatch(const QSslCertificate& leaf, const QString& host);
