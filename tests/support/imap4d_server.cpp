/*
 * Runs a private imap4d out of a temporary folder: the maildir and password file are written
 * first, then each start attempt writes a configuration and waits for the server's greeting over
 * TLS. The constructor either returns with a server that has greeted or throws. From then on
 * deliver() and inboxCount() work on the maildir's files directly, without an IMAP session.
 */
#include "tests/support/imap4d_server.h"

#include "tests/support/dovecot_server.h"
#include "tests/support/test_ca.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <stdexcept>

#include <unistd.h>

using namespace mailharness;

QString Imap4dServer::unavailableReason()
{
    if (QStandardPaths::findExecutable(QStringLiteral("imap4d"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")})
            .isEmpty())
        return QStringLiteral("imap4d (Debian package mailutils-imap4d) is not installed");
    if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
        return QStringLiteral("openssl is not installed");
    return {};
}

namespace {

// The password goes in through stdin, which keeps it off the command line, and closing the channel
// marks the end of input. The trim removes the newline that would otherwise split the password
// file's line in two.
QByteArray passwordHash(const QString& password)
{
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"), {QStringLiteral("passwd"), QStringLiteral("-6"), QStringLiteral("-stdin")});
    openssl.write(password.toUtf8() + '\n');
    openssl.closeWriteChannel();
    if (!openssl.waitForFinished(10000) || openssl.exitCode() != 0)
        throw std::runtime_error("openssl passwd failed");
    return openssl.readAllStandardOutput().trimmed();
}

}  // namespace

Imap4dServer::Imap4dServer() : _root(std::make_unique<QTemporaryDir>())
{
    if (!_root->isValid())
        throw std::runtime_error("no temporary folder for imap4d");
    const QString root = _root->path();
    // The user's mail folder holds the INBOX as a maildir of its own.
    _mailbox = root + QStringLiteral("/mail/gina/INBOX");
    for (const char* sub : {"cur", "new", "tmp"})
        QDir().mkpath(_mailbox + QLatin1Char('/') + QLatin1String(sub));
    // The file in this folder is named after the domain of address(), and its entry after the part
    // before the "@". The uid and gid are those of the test process, which owns the maildir.
    QDir().mkpath(root + QStringLiteral("/passwd"));
    // A virtual domain's password file: user:hash:uid:gid:gecos:home:shell.
    writeTextFile(root + QStringLiteral("/passwd/example.test"),
                  "gina:" + passwordHash(password()) + ':' + QByteArray::number(::getuid()) + ':'
                      + QByteArray::number(::getgid()) + ":Gina:" + root.toUtf8() + "/mail/gina:/bin/false\n",
                  0600);
    const TestCa& ca = TestCa::shared();
    QString log;
    // A port found free can be taken before imap4d binds it, so each attempt picks a new one and
    // rewrites the configuration with it.
    for (int attempt = 0; attempt < 5; ++attempt) {
        _port = freeLoopbackPort();
        const QString config = root + QStringLiteral("/imap4d.conf");
        writeTextFile(config, QStringLiteral(R"(mode daemon;
foreground yes;
auth {
  authentication clear;
  authentication generic;
  authorization clear;
  authorization virtdomain;
};
virtdomain { passwd-dir "%1/passwd"; };
mailbox { mailbox-type maildir; mailbox-pattern "maildir://%1/mail/${user}"; };
tls { ssl-certificate-file "%2"; ssl-key-file "%3"; };
tls-file-checks { key-file none; cert-file none; ca-file none; };
server 127.0.0.1:%4 { tls-mode connection; };
)")
                                  .arg(root, ca.serverChainPath, ca.serverKeyPath)
                                  .arg(_port)
                                  .toUtf8());
        const QString output = root + QStringLiteral("/imap4d.log");
        _process = startServerProcess(QStringLiteral("imap4d"),
                                      {QStringLiteral("--no-site-config"), QStringLiteral("--config-file=") + config},
                                      output);
        if (waitForGreeting(_port, true, "* OK", _process.get(), 60000))
            return;
        // Each failed attempt overwrites this, so the exception carries the log of the last one.
        log = readTextFile(output);
        // The destructor does not run for a constructor that throws, so a server that never
        // greeted is stopped here.
        stopServerProcess(_process.get());
        _process.reset();
    }
    throw std::runtime_error("imap4d did not come up: " + tail(log).toStdString());
}

Imap4dServer::~Imap4dServer()
{
    if (_process)
        stopServerProcess(_process.get());
}

void Imap4dServer::deliver(const QByteArray& message)
{
    // Maildir files end their lines as the system does; the server adds the CRs.
    QByteArray stored = message;
    stored.replace("\r\n", "\n");
    // The counter keeps names unique: the first message is 1700000000.1.quillet, the second
    // 1700000001.2.quillet.
    const QString name = QStringLiteral("%1.%2.quillet").arg(1'700'000'000 + _delivered).arg(++_delivered);
    writeTextFile(_mailbox + QStringLiteral("/tmp/") + name, stored, 0600);
    // Written under tmp and then renamed into new, so the server never picks up a half-written
    // message.
    QFile::rename(_mailbox + QStringLiteral("/tmp/") + name, _mailbox + QStringLiteral("/new/") + name);
}

int Imap4dServer::inboxCount() const
{
    const QDir::Filters files = QDir::Files | QDir::NoDotAndDotDot;
    // A maildir message moves from new to cur once a mail program has taken note of it, so both
    // folders count.
    return static_cast<int>(QDir(_mailbox + QStringLiteral("/new")).entryList(files).size()
                            + QDir(_mailbox + QStringLiteral("/cur")).entryList(files).size());
}
