/*
 * Drives the openssl command line tool in a temporary folder to make a certificate authority and a
 * server certificate signed by it, then serves them as file paths and as Qt objects read back from
 * the PEM files. The steps in make() depend on their order, since signing needs the extension
 * file, the CA pair and the server request, and the chain needs both certificates. The named
 * accessors keep their result in a function-local static, so key generation is paid for on first
 * use. A failed openssl run or an unreadable PEM file ends in std::runtime_error.
 */
#include "tests/support/test_ca.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <stdexcept>

namespace {

// Relative file names in `args` resolve inside `dir`. The channels are merged so that the
// exception text carries what openssl wrote to its error output.
void openssl(const QString& dir, const QStringList& args)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("openssl"), args);
    // waitForFinished() is also false when the program could not be started, so a machine without
    // openssl ends up here too.
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        throw std::runtime_error("openssl failed: " + p.readAll().toStdString());
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path.toStdString());
    return f.readAll();
}

// In the last entry "IP:" is the prefix and "::1" the address.
const QByteArray kLoopbackNames = "DNS:localhost,DNS:*.quillet.example,IP:127.0.0.1,IP:::1";

}  // namespace

std::unique_ptr<TestCa> TestCa::make(const QString& name, const QByteArray& altNames, const QString& commonName)
{
    auto ca = std::make_unique<TestCa>();
    // The TestCa owns the folder through this pointer, so the PEM files vanish with the last copy
    // of the object.
    ca->_temp = std::make_shared<QTemporaryDir>();
    ca->dir = ca->_temp->path();
    const QString d = ca->dir;
    ca->caCertPath = d + QStringLiteral("/ca.pem");
    ca->serverCertPath = d + QStringLiteral("/server.pem");
    ca->serverKeyPath = d + QStringLiteral("/server.key");
    ca->serverChainPath = d + QStringLiteral("/server-chain.pem");

    QFile ext(d + QStringLiteral("/server.ext"));
    ext.open(QIODevice::WriteOnly);
    ext.write("basicConstraints=CA:FALSE\n"
              "keyUsage=digitalSignature,keyEncipherment\n"
              "extendedKeyUsage=serverAuth\n");
    // With empty `altNames` the line is left out, and the certificate carries no subjectAltName at
    // all, as addressInCommonNameOnly() needs.
    if (!altNames.isEmpty())
        ext.write("subjectAltName=" + altNames + "\n");
    // Closing flushes the text to disk; the signing run below is another process and reads the
    // file from there.
    ext.close();

    // The CA signs itself here. -nodes leaves the key without a passphrase, so the signing run
    // does not stop to ask for one.
    openssl(d, {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                QStringLiteral("-nodes"), QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                QStringLiteral("ca.pem"), QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                QStringLiteral("/CN=%1 Test CA").arg(name), QStringLiteral("-addext"),
                QStringLiteral("basicConstraints=critical,CA:TRUE"), QStringLiteral("-addext"),
                QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")});
    openssl(d, {QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"), QStringLiteral("-nodes"),
                QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"),
                QStringLiteral("server.csr"), QStringLiteral("-subj"), QStringLiteral("/CN=") + commonName});
    // The extensions come from server.ext at signing time, not from the request. -CAcreateserial
    // makes the serial number file, which a fresh folder does not have.
    openssl(d, {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), QStringLiteral("server.csr"),
                QStringLiteral("-CA"), QStringLiteral("ca.pem"), QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                QStringLiteral("-CAcreateserial"), QStringLiteral("-out"), QStringLiteral("server.pem"),
                QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"), QStringLiteral("server.ext")});

    QFile chain(ca->serverChainPath);
    chain.open(QIODevice::WriteOnly);
    // The server certificate has to come first: TLS expects the leaf at the head of the chain,
    // followed by its issuer.
    chain.write(readAll(ca->serverCertPath));
    chain.write(readAll(ca->caCertPath));
    chain.close();
    // Servers that drop privileges (dovecot) must still read the files.
    for (const QString& f : {ca->caCertPath, ca->serverCertPath, ca->serverKeyPath, ca->serverChainPath})
        QFile::setPermissions(f, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    // QTemporaryDir makes its folder for the owner alone. Without the execute bits for group and
    // others, the readable files inside could not be reached.
    QFile::setPermissions(d, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                 | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    return ca;
}

const TestCa& TestCa::shared()
{
    static std::unique_ptr<TestCa> ca = make(QStringLiteral("Quillet"), kLoopbackNames);
    return *ca;
}

const TestCa& TestCa::untrusted()
{
    static std::unique_ptr<TestCa> ca = make(QStringLiteral("Untrusted"), kLoopbackNames);
    return *ca;
}

const TestCa& TestCa::otherHost()
{
    static std::unique_ptr<TestCa> ca = make(QStringLiteral("Other"), "DNS:other.invalid");
    return *ca;
}

const TestCa& TestCa::addressInCommonNameOnly()
{
    static std::unique_ptr<TestCa> ca = make(QStringLiteral("Common name"), {}, QStringLiteral("127.0.0.1"));
    return *ca;
}

QSslCertificate TestCa::caCertificate() const { return QSslCertificate(readAll(caCertPath), QSsl::Pem); }
QSslCertificate TestCa::serverCertificate() const { return QSslCertificate(readAll(serverCertPath), QSsl::Pem); }
// The algorithm is fixed to RSA and must go on matching the rsa:2048 request in make().
QSslKey TestCa::serverKey() const { return QSslKey(readAll(serverKeyPath), QSsl::Rsa, QSsl::Pem); }

QSslConfiguration TestCa::serverConfiguration() const
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(serverCertificate());
    config.setPrivateKey(serverKey());
    // The server side asks no certificate of its clients; the clients still verify the server by
    // their own configuration.
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    return config;
}
