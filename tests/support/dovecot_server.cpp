/*
 * Runs a real Dovecot for a test on a loopback port, with its settings, users, mail and sockets in
 * a temporary folder. The constructor checks the machine, starts the token server, builds the
 * folders and calls tryStart, which picks a port, writes the configuration and waits for the
 * greeting; the destructor stops the whole process group. Tests then look at or change mailboxes
 * through doveadm, which reads the same configuration file. The helpers in mailharness handle
 * ports, folders and processes and are not tied to Dovecot. Failures are thrown as
 * std::runtime_error.
 */
#include "tests/support/dovecot_server.h"

#include "tests/support/oauth_token_server.h"
#include "tests/support/test_ca.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace {

const QString kDovecot = QStringLiteral("/usr/sbin/dovecot");
const QString kDoveadm = QStringLiteral("/usr/bin/doveadm");

[[noreturn]] void fail(const QString& message) { throw std::runtime_error(message.toStdString()); }

// Sets mode and owner after creating the folder, because mkpath leaves the mode to the umask. An
// existing folder is accepted and gets the same mode and owner; parents that mkpath creates on the
// way do not. Owner and group default to root.
void makeDir(const QString& path, int mode, uid_t uid = 0, gid_t gid = 0)
{
    if (!QDir().mkpath(path))
        fail(QStringLiteral("cannot create %1").arg(path));
    const QByteArray native = QFile::encodeName(path);
    if (::chmod(native.constData(), static_cast<mode_t>(mode)) != 0 || ::chown(native.constData(), uid, gid) != 0)
        fail(QStringLiteral("cannot set owner of %1").arg(path));
}

QByteArray quoteList(const QStringList& flags) { return flags.join(QLatin1Char(' ')).toUtf8(); }

// Gives the comma form of an IMAP UID set: 3, 5 and 9 become 3,5,9. An empty list gives an empty
// text, so the callers return before that.
QString uidSet(const QList<quint32>& uids)
{
    QStringList parts;
    for (quint32 uid : uids)
        parts << QString::number(uid);
    return parts.join(QLatin1Char(','));
}

}  // namespace

// ---- users ----

TestMailUser TestMailUsers::alice() { return {QStringLiteral("alice@example.test"), QStringLiteral("alice-Secret-1")}; }
TestMailUser TestMailUsers::bob() { return {QStringLiteral("bob@example.test"), QStringLiteral("bob-Secret-2")}; }
TestMailUser TestMailUsers::carol() { return {QStringLiteral("carol@example.test"), QStringLiteral("carol-Secret-3")}; }
TestMailUser TestMailUsers::dave()
{
    return {QStringLiteral("dave@example.test"), QStringLiteral("sp ace\"quo\\te")};
}
TestMailUser TestMailUsers::erin()
{
    return {QStringLiteral("erin@example.test"), QString::fromUtf8("grüße-Ω-5")};
}
QList<TestMailUser> TestMailUsers::all() { return {alice(), bob(), carol(), dave(), erin()}; }

// ---- shared pieces ----

namespace mailharness {

// Binds port 0 so that the system picks a free port. The probe closes on return, so the port is
// free for the server but not reserved, and the caller must be ready to try again with another.
quint16 freeLoopbackPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        fail(QStringLiteral("no free loopback port: %1").arg(probe.errorString()));
    return probe.serverPort();
}

quint16 refusedLoopbackPort()
{
    // Bound and never listened on, for the life of the process: a connection
    // is refused, and no other server (of this test or another) can take the
    // port meanwhile. No SO_REUSEADDR, which would let another bind beside it.
    static const quint16 port = [] {
        // The descriptor is never closed, as closing it would give the port up. The port field
        // stays 0 for the bind, so the system chooses one and getsockname reads it back.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
            || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            fail(QStringLiteral("no loopback port to hold: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
        return ntohs(address.sin_port);
    }();
    return port;
}

std::unique_ptr<QTemporaryDir> makeServerRoot(const QString& kind)
{
    // Short and under /tmp: unix socket paths are limited to 108 bytes and the
    // servers' own users must traverse every parent folder.
    // Folders left by test processes that were killed (their servers died with them).
    const QString pattern = QStringLiteral("qp-%1-*").arg(kind);
    // A folder goes only when its owner.pid holds a positive number and kill with signal 0 reports
    // ESRCH, meaning no such process. Another error, such as EPERM, means the process exists, and
    // a folder without a readable owner.pid stays, since its owner may be just about to write it.
    for (const QFileInfo& stale : QDir(QStringLiteral("/tmp")).entryInfoList({pattern}, QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool ok = false;
        const qint64 owner = readTextFile(stale.filePath() + QStringLiteral("/owner.pid")).trimmed().toLongLong(&ok);
        if (ok && owner > 0 && ::kill(static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH)
            QDir(stale.filePath()).removeRecursively();
    }
    auto dir = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/qp-%1-XXXXXX").arg(kind));
    if (!dir->isValid())
        fail(QStringLiteral("cannot create a temporary folder: %1").arg(dir->errorString()));
    ::chmod(QFile::encodeName(dir->path()).constData(), 0755);
    // Lets a later run tell whether this process still lives. The chmod before it is needed
    // because QTemporaryDir makes the folder for its owner alone.
    writeTextFile(dir->path() + QStringLiteral("/owner.pid"), QByteArray::number(::getpid()), 0644);
    return dir;
}

std::unique_ptr<QProcess> startServerProcess(const QString& program, const QStringList& args,
                                             const QString& outputPath, const ServerProcessSetup& setup)
{
    auto process = std::make_unique<QProcess>();
    process->setProgram(program);
    process->setArguments(args);
    if (setup.environment)
        process->setProcessEnvironment(*setup.environment);
    process->setStandardInputFile(setup.inputPath.isEmpty() ? QProcess::nullDevice() : setup.inputPath);
    // A file, not a pipe: nobody reads a pipe while a test blocks, and a full
    // pipe would stall the server.
    process->setStandardOutputFile(outputPath, QIODevice::Append);
    process->setStandardErrorFile(outputPath, QIODevice::Append);
    // setsid makes the child's process id its group id too, which is why stopServerProcess can use
    // processId() as the group.
    process->setChildProcessModifier([] {
        // Own group, so stopping reaches the server's children too; and no
        // servers outlive a crashed test process.
        ::setsid();
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    });
    process->start();
    if (!process->waitForStarted(10000))
        fail(QStringLiteral("cannot start %1: %2").arg(program, process->errorString()));
    return process;
}

// state() changes only when QProcess handles the child's exit, which a blocked test does not let
// happen; waitForFinished(0) picks up an exit without waiting. A null process counts as ended.
bool hasExited(QProcess* process)
{
    return process == nullptr || process->state() == QProcess::NotRunning || process->waitForFinished(0);
}

// Zombies and dead entries (Z and X) are left out, since no signal can end them and the loop in
// stopServerProcess would wait for them in vain.
int liveProcessesInGroup(qint64 group)
{
    int live = 0;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool numeric = false;
        entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (comm) state ppid pgrp ...": comm may hold spaces, so split after its ')'.
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 2 && fields.at(2).toLongLong() == group && fields.at(0) != "Z" && fields.at(0) != "X")
            ++live;
    }
    return live;
}

void stopServerProcess(QProcess* process, int graceMs)
{
    if (process == nullptr)
        return;
    // Read before the waits, because processId() is 0 once the exit has been noticed, and the
    // sweep below still needs the group.
    const qint64 group = process->processId();
    // A negative id makes kill address the whole group, not just the master.
    if (group > 0 && !hasExited(process)) {
        ::kill(static_cast<pid_t>(-group), SIGTERM);
        if (!process->waitForFinished(graceMs))
            ::kill(static_cast<pid_t>(-group), SIGKILL);
    }
    process->waitForFinished(5000);
    if (group <= 0)
        return;
    // Children that have not followed their master yet.
    QDeadlineTimer deadline(5000);
    // Runs even when the master was just found to have ended by itself, since its children can
    // live on in the group. It gives up after 5 seconds instead of hanging the test.
    while (liveProcessesInGroup(group) > 0 && !deadline.hasExpired()) {
        ::kill(static_cast<pid_t>(-group), SIGKILL);
        QThread::msleep(5);
    }
}

// Polls with a new socket each time until the server's answer starts with the greeting. A process
// that has ended returns false at once, so a failed start does not use up the timeout.
bool waitForGreeting(quint16 port, bool tls, const QByteArray& greeting, QProcess* process, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (hasExited(process))
            return false;
        QSslSocket socket;
        if (tls) {
            QSslConfiguration config = QSslConfiguration::defaultConfiguration();
            config.addCaCertificate(TestCa::shared().caCertificate());
            socket.setSslConfiguration(config);
            socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
        } else {
            socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        }
        // One wait lasts at most 2 seconds and at least 1 millisecond: with 300 ms left the step
        // is 300, with none left it is 1.
        const int step = static_cast<int>(qMin<qint64>(2000, qMax<qint64>(1, deadline.remainingTime())));
        const bool connected = tls ? socket.waitForEncrypted(step) : socket.waitForConnected(step);
        if (connected) {
            QByteArray line;
            // The greeting can arrive in pieces, so reading goes on until a line end, the deadline
            // or a wait without data.
            while (!line.contains('\n') && !deadline.hasExpired()
                   && (socket.bytesAvailable() > 0 || socket.waitForReadyRead(step)))
                line += socket.readAll();
            socket.abort();
            if (line.startsWith(greeting))
                return true;
        }
        socket.abort();
        QThread::msleep(10);
    }
    return false;
}

// A file that cannot be opened gives an empty text, not a failure: log() may be called before
// Dovecot has written one, and the owner.pid scan treats that as no known owner.
QString readTextFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

void writeTextFile(const QString& path, const QByteArray& content, int mode)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        fail(QStringLiteral("cannot write %1").arg(path));
    file.close();
    ::chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(mode));
}

QString tail(const QString& text, int lines)
{
    QStringList all = text.split(QLatin1Char('\n'));
    if (all.size() > lines)
        all = all.mid(all.size() - lines);
    return all.join(QLatin1Char('\n'));
}

}  // namespace mailharness

// ---- Dovecot ----

QString DovecotServer::unavailableReason()
{
    if (::geteuid() != 0)
        return QStringLiteral("the test mail servers need root (they switch to the dovecot, dovenull and mail users)");
    for (const QString& path : {kDovecot, kDoveadm})
        if (!QFileInfo(path).isExecutable())
            return QStringLiteral("%1 is not installed (scripts/install-deps.sh)").arg(path);
    for (const char* user : {"dovecot", "dovenull"})
        if (::getpwnam(user) == nullptr)
            return QStringLiteral("the system user %1 is missing").arg(QLatin1String(user));
    return {};
}

DovecotServer::DovecotServer(DovecotOptions options)
    : _options(std::move(options))
{
    const QString why = unavailableReason();
    if (!why.isEmpty())
        fail(why);
    // Mail belongs to qpmail where that user exists, otherwise to nobody. getpwnam may reuse its
    // result, so uid and gid are copied out before any other lookup.
    const passwd* owner = ::getpwnam("qpmail");
    if (owner == nullptr)
        owner = ::getpwnam("nobody");
    if (owner == nullptr)
        fail(QStringLiteral("no unprivileged mail owner (run scripts/test-users.sh)"));
    _mailUid = owner->pw_uid;
    _mailGid = owner->pw_gid;

    _oauth = std::make_unique<OAuthIntrospectionServer>();
    _root = mailharness::makeServerRoot(QStringLiteral("dovecot"));
    makeDir(rootDir() + QStringLiteral("/state"), 0755);
    makeDir(rootDir() + QStringLiteral("/home"), 0755);
    for (const TestMailUser& user : _options.users)
        makeDir(rootDir() + QStringLiteral("/home/") + user.address, 0700, _mailUid, _mailGid);

    QString failure;
    // Only a lost port is worth another attempt, and each attempt picks a port anew; any other
    // failure would likely come back the same, so it ends the loop.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (tryStart(&failure))
            return;
        // Another process took the port between the probe and the bind.
        if (!failure.contains(QLatin1String("Address already in use")))
            break;
    }
    stop();
    fail(QStringLiteral("Dovecot did not start:\n%1").arg(failure));
}

DovecotServer::~DovecotServer() { stop(); }

QString DovecotServer::rootDir() const { return _root->path(); }
qint64 DovecotServer::processId() const { return _process ? _process->processId() : 0; }
QString DovecotServer::configPath() const { return rootDir() + QStringLiteral("/dovecot.conf"); }
QString DovecotServer::lmtpSocketPath() const { return rootDir() + QStringLiteral("/run/lmtp"); }
QString DovecotServer::authSocketPath() const { return rootDir() + QStringLiteral("/run/auth-postfix"); }

QString DovecotServer::log() const
{
    return mailharness::readTextFile(rootDir() + QStringLiteral("/dovecot.out"))
           + mailharness::readTextFile(rootDir() + QStringLiteral("/dovecot.log"));
}

QString DovecotServer::separator() const
{
    return _options.layout == MailServerLayout::Standard ? QStringLiteral("/") : QStringLiteral(".");
}

QString DovecotServer::userFolder(const QString& name) const
{
    return _options.layout == MailServerLayout::Standard ? name : QStringLiteral("INBOX.") + name;
}

QString DovecotServer::folder(TestFolderRole role) const
{
    switch (role) {
    case TestFolderRole::Inbox: return QStringLiteral("INBOX");
    case TestFolderRole::Drafts: return userFolder(QStringLiteral("Drafts"));
    case TestFolderRole::Sent: return userFolder(QStringLiteral("Sent"));
    case TestFolderRole::Trash: return userFolder(QStringLiteral("Trash"));
    case TestFolderRole::Junk:
        // The junk folder differs by more than its prefix: Junk in the standard layout, INBOX.spam
        // in the other. writeConfig must list the same names and prefix.
        return userFolder(_options.layout == MailServerLayout::Standard ? QStringLiteral("Junk") : QStringLiteral("spam"));
    case TestFolderRole::Archive: return userFolder(QStringLiteral("Archive"));
    }
    return {};
}

void DovecotServer::writeConfig()
{
    const QString root = rootDir();
    const TestCa& ca = TestCa::shared();

    QByteArray users;
    // One passwd-file line per user: address, password, uid, gid, an empty field, home, two empty
    // fields. A colon separates fields, so an address or password must not contain one. The file
    // serves both as password and as user database.
    for (const TestMailUser& user : _options.users)
        users += user.address.toUtf8() + ":{PLAIN}" + user.password.toUtf8() + ":" + QByteArray::number(_mailUid)
                 + ":" + QByteArray::number(_mailGid) + "::" + QFile::encodeName(root + "/home/" + user.address)
                 + "::\n";
    mailharness::writeTextFile(root + QStringLiteral("/users"), users, 0644);

    mailharness::writeTextFile(root + QStringLiteral("/oauth2.conf.ext"),
                               "introspection_mode = post\n"
                               "introspection_url = " + _oauth->url().toUtf8() + "\n"
                               "force_introspection = yes\n"
                               "username_attribute = username\n"
                               "active_attribute = active\n"
                               "active_value = true\n"
                               "timeout_msecs = 10000\n",
                               0644);

    const bool standard = _options.layout == MailServerLayout::Standard;
    QByteArray mailboxes;
    // auto = subscribe makes Dovecot create and subscribe these folders by itself, so tests find
    // all five without createFolder.
    const QList<std::pair<QByteArray, QByteArray>> special = {
        {"Drafts", "\\Drafts"}, {"Sent", "\\Sent"}, {"Trash", "\\Trash"},
        {standard ? "Junk" : "spam", "\\Junk"}, {"Archive", "\\Archive"}};
    // Names inside the namespace are given without its prefix.
    for (const auto& [name, use] : special)
        mailboxes += "  mailbox " + name + " {\n    special_use = " + use + "\n    auto = subscribe\n  }\n";

    QByteArray conf;
    conf += "# Generated for one test run.\n";
    // base_dir and state_dir lie in the temporary folder so that several servers, and one
    // installed on the machine, do not share sockets or state.
    conf += "base_dir = " + QFile::encodeName(root) + "/run\n";
    conf += "state_dir = " + QFile::encodeName(root) + "/state\n";
    conf += "instance_name = qp-" + QFileInfo(root).fileName().toUtf8() + "\n";
    conf += "listen = 127.0.0.1\n";
    conf += "protocols = imap lmtp\n";
    conf += "log_path = " + QFile::encodeName(root) + "/dovecot.log\n";
    conf += "default_internal_user = dovecot\n";
    conf += "default_login_user = dovenull\n";
    // Dovecot refuses mail users whose uid is below first_valid_uid, so the limit is lowered for a
    // mail owner with a small system uid.
    conf += "first_valid_uid = 1\nfirst_valid_gid = 1\n";
    conf += "ssl = required\n";
    conf += "ssl_cert = <" + QFile::encodeName(ca.serverChainPath) + "\n";
    conf += "ssl_key = <" + QFile::encodeName(ca.serverKeyPath) + "\n";
    if (QFileInfo::exists(QStringLiteral("/usr/share/dovecot/dh.pem")))
        conf += "ssl_dh = </usr/share/dovecot/dh.pem\n";
    conf += "auth_mechanisms = plain login xoauth2 oauthbearer\n";
    // Failed logins answer at once; the default two-second delay only slows tests.
    conf += "auth_failure_delay = 0\n";
    conf += QByteArray("auth_debug = ") + (_options.authDebug ? "yes" : "no") + "\n";
    conf += "mail_location = maildir:~/Maildir\n";
    // Each passdb is bound to its mechanisms, so a password login does not ask the token server
    // and a token is not compared with the password file.
    conf += "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " + QFile::encodeName(root)
            + "/users\n  mechanisms = plain login\n}\n";
    conf += "passdb {\n  driver = oauth2\n  args = " + QFile::encodeName(root)
            + "/oauth2.conf.ext\n  mechanisms = xoauth2 oauthbearer\n}\n";
    conf += "userdb {\n  driver = passwd-file\n  args = " + QFile::encodeName(root) + "/users\n}\n";
    conf += "service imap-login {\n";
    // One login process then takes every connection and does not end between them, so TLS session
    // data kept in its memory is there when a client comes back.
    if (_options.resumesTlsSessions)
        conf += "  service_count = 0\n  process_min_avail = 1\n  process_limit = 1\n";
    // Port 0 turns a listener off. Of the listeners written here only IMAP over TLS is open on
    // TCP; mail delivery and authentication use unix sockets.
    conf += "  inet_listener imap {\n    port = 0\n  }\n"
            "  inet_listener imaps {\n    address = 127.0.0.1\n    port = "
            + QByteArray::number(_imapsPort) + "\n    ssl = yes\n  }\n}\n";
    conf += "service pop3-login {\n  inet_listener pop3 {\n    port = 0\n  }\n"
            "  inet_listener pop3s {\n    port = 0\n  }\n}\n";
    conf += "service submission-login {\n  inet_listener submission {\n    port = 0\n  }\n}\n";
    conf += "service lmtp {\n  unix_listener lmtp {\n    mode = 0666\n  }\n}\n";
    // No growing delay for repeated failed logins from 127.0.0.1 (the
    // documented way to turn the auth penalty off).
    conf += "service anvil {\n  unix_listener anvil-auth-penalty {\n    mode = 0\n  }\n}\n";
    conf += "service auth {\n  unix_listener auth-postfix {\n    mode = 0666\n  }\n}\n";
    conf += "protocol imap {\n  mail_max_userip_connections = 200\n}\n";
    conf += "namespace inbox {\n  inbox = yes\n";
    conf += standard ? "  separator = /\n  prefix =\n" : "  separator = .\n  prefix = INBOX.\n";
    conf += mailboxes + "}\n";
    // Comes last so that a test can override what is written above, as a later setting replaces an
    // earlier one.
    conf += _options.extraConfig;
    mailharness::writeTextFile(configPath(), conf, 0644);
}

bool DovecotServer::tryStart(QString* failure)
{
    // The order matters: the old process must go before its configuration is replaced, the port
    // must be known before writeConfig puts it in the file, and the file must exist before the
    // start.
    stop();
    _imapsPort = mailharness::freeLoopbackPort();
    writeConfig();
    _process = mailharness::startServerProcess(kDovecot, {QStringLiteral("-F"), QStringLiteral("-c"), configPath()},
                                               rootDir() + QStringLiteral("/dovecot.out"));
    if (mailharness::waitForGreeting(_imapsPort, true, "* OK", _process.get(), 60000)
        && QFileInfo::exists(lmtpSocketPath()) && QFileInfo::exists(authSocketPath()))
        return true;
    *failure = mailharness::tail(log());
    stop();
    return false;
}

void DovecotServer::stop()
{
    mailharness::stopServerProcess(_process.get());
    _process.reset();
}

// Runs one command against this server's configuration and blocks until it ends, for at most 60
// seconds. A timeout, a crash or a non-zero exit throws with the arguments and the error output,
// which createFolder searches.
QByteArray DovecotServer::doveadm(const QStringList& args, const QByteArray& input) const
{
    QProcess process;
    process.start(kDoveadm, QStringList{QStringLiteral("-c"), configPath()} + args);
    if (!process.waitForStarted(10000))
        fail(QStringLiteral("cannot start doveadm: %1").arg(process.errorString()));
    if (!input.isEmpty())
        process.write(input);
    // Closing the input gives the command its end of file; one that reads a message from it would
    // otherwise wait.
    process.closeWriteChannel();
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        fail(QStringLiteral("doveadm %1 failed: %2")
                 .arg(args.join(QLatin1Char(' ')), QString::fromUtf8(process.readAllStandardError()).trimmed()));
    return process.readAllStandardOutput();
}

void DovecotServer::createFolder(const QString& user, const QString& path, bool subscribe) const
{
    if (path.compare(QLatin1String("INBOX"), Qt::CaseInsensitive) == 0)
        return;
    QStringList args{QStringLiteral("mailbox"), QStringLiteral("create")};
    if (subscribe)
        args << QStringLiteral("-s");
    args << QStringLiteral("-u") << user << path;
    try {
        doveadm(args);
    } catch (const std::runtime_error& e) {
        // A folder that is already there counts as success, so a call can be repeated; any other
        // failure goes on to the caller.
        if (!QString::fromUtf8(e.what()).contains(QLatin1String("exists")))
            throw;
    }
}

QString DovecotServer::folderDirectory(const QString& user, const QString& path) const
{
    createFolder(user, path);
    const QString dir = QString::fromUtf8(
                            doveadm({QStringLiteral("mailbox"), QStringLiteral("path"), QStringLiteral("-u"), user, path}))
                            .trimmed();
    if (dir.isEmpty())
        fail(QStringLiteral("no directory for folder %1").arg(path));
    // The empty entry has to come first: if cur were made first, mkpath would create the folder
    // itself as root's, and the loop would then find it present and not hand it to the mail owner.
    for (const char* sub : {"", "/cur", "/new", "/tmp"})
        if (!QFileInfo::exists(dir + QLatin1String(sub)))
            makeDir(dir + QLatin1String(sub), 0700, _mailUid, _mailGid);
    return dir;
}

namespace {

// Picks one value out of name=value pairs separated by spaces: messages=12 gives 12. The equals
// sign is part of the match, so a longer name with the same start is not taken.
quint32 statusField(const QByteArray& flow, const QByteArray& name)
{
    for (const QByteArray& pair : flow.trimmed().split(' '))
        if (pair.startsWith(name + "="))
            return pair.mid(name.size() + 1).toUInt();
    throw std::runtime_error("doveadm status without " + name.toStdString());
}

}  // namespace

int DovecotServer::messageCount(const QString& user, const QString& path) const
{
    return static_cast<int>(statusField(doveadm({QStringLiteral("-f"), QStringLiteral("flow"), QStringLiteral("mailbox"),
                                                 QStringLiteral("status"), QStringLiteral("-u"), user,
                                                 QStringLiteral("messages"), path}),
                                        "messages"));
}

quint32 DovecotServer::uidNext(const QString& user, const QString& path) const
{
    return statusField(doveadm({QStringLiteral("-f"), QStringLiteral("flow"), QStringLiteral("mailbox"),
                                QStringLiteral("status"), QStringLiteral("-u"), user, QStringLiteral("uidnext"), path}),
                       "uidnext");
}

quint32 DovecotServer::uidValidity(const QString& user, const QString& path) const
{
    return statusField(doveadm({QStringLiteral("-f"), QStringLiteral("flow"), QStringLiteral("mailbox"),
                                QStringLiteral("status"), QStringLiteral("-u"), user, QStringLiteral("uidvalidity"),
                                path}),
                       "uidvalidity");
}

void DovecotServer::addFlags(const QString& user, const QString& path, const QList<quint32>& uids,
                             const QStringList& flags) const
{
    if (uids.isEmpty() || flags.isEmpty())
        return;
    doveadm({QStringLiteral("flags"), QStringLiteral("add"), QStringLiteral("-u"), user, QString::fromUtf8(quoteList(flags)),
             QStringLiteral("mailbox"), path, QStringLiteral("uid"), uidSet(uids)});
}

void DovecotServer::removeFlags(const QString& user, const QString& path, const QList<quint32>& uids,
                                const QStringList& flags) const
{
    if (uids.isEmpty() || flags.isEmpty())
        return;
    doveadm({QStringLiteral("flags"), QStringLiteral("remove"), QStringLiteral("-u"), user,
             QString::fromUtf8(quoteList(flags)), QStringLiteral("mailbox"), path, QStringLiteral("uid"), uidSet(uids)});
}

// Returns true as soon as at least count messages are there, so more than asked also passes. The
// folder is looked at even with a timeout of 0.
bool DovecotServer::waitForMessageCount(const QString& user, const QString& path, int count, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    do {
        if (messageCount(user, path) >= count)
            return true;
        QThread::msleep(25);
    } while (!deadline.hasExpired());
    // A last look catches a message that came during the final sleep.
    return messageCount(user, path) >= count;
}
