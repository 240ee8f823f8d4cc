#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>

#include <memory>

class QTemporaryDir;

// A certificate authority made at test time with the openssl tool, and one
// server certificate from it valid for localhost, 127.0.0.1, ::1 and the
// names under quillet.example (which tests map to loopback in their own resolver).
// Product code trusts it only through InstallationSettings::extraTrustedCertificates
// (or the test's own configuration), never through a bypass.
class TestCa {
public:
    // One CA per test process, made on first use.
    static const TestCa& shared();
    // Another, unrelated CA: its server certificate is untrusted by shared() users.
    static const TestCa& untrusted();
    // A CA whose server certificate names only other.invalid in its
    // subjectAltName (localhost is its common name, which does not count
    // beside such entries): trusted, it still does not vouch for localhost or 127.0.0.1.
    static const TestCa& otherHost();
    // A CA whose server certificate names 127.0.0.1 only as its subject's
    // common name, with no subjectAltName: not enough for an address.
    static const TestCa& addressInCommonNameOnly();

    QString dir;             // folder holding the PEM files (lives for the process)
    QString caCertPath;      // ca.pem
    QString serverCertPath;  // server.pem (leaf certificate)
    QString serverKeyPath;   // server.key (unencrypted PKCS#8 RSA key)
    QString serverChainPath; // server cert followed by the CA cert

    QSslCertificate caCertificate() const;
    QSslCertificate serverCertificate() const;
    QSslKey serverKey() const;
    // A server-side configuration presenting the server certificate.
    QSslConfiguration serverConfiguration() const;

    // A new CA whose server certificate has `altNames` (openssl's
    // subjectAltName form, "DNS:a,IP:1.2.3.4"; none when empty) and `commonName`.
    static std::unique_ptr<TestCa> make(const QString& name, const QByteArray& altNames,
                                        const QString& commonName = QStringLiteral("localhost"));

private:
    std::shared_ptr<QTemporaryDir> _temp;
};
