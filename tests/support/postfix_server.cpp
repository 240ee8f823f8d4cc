/*
 * Runs a private Postfix in a root of its own, joined to a running Dovecot by two sockets: one for
 * logins, one for handing mail over. Starting checks the machine, lays out the queue folders, then
 * picks ports, writes the configuration and launches the master, again with new ports when one was
 * taken. The second half pairs both servers for tests: those started outside a test are
 * registered, and started afresh before a test when an earlier one has had them. Postfix depends
 * on Dovecot, so it starts after it and is stopped before it.
 */
#include "tests/support/postfix_server.h"

#include "tests/support/dovecot_server.h"
#include "tests/support/test_ca.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

namespace {

const QString kMaster = QStringLiteral("/usr/lib/postfix/sbin/master");

[[noreturn]] void fail(const QString& message) { throw std::runtime_error(message.toStdString()); }

void makeDir(const QString& path, int mode, uid_t uid, gid_t gid)
{
    if (!QDir().mkpath(path))
        fail(QStringLiteral("cannot create %1").arg(path));
    const QByteArray native = QFile::encodeName(path);
    if (::chown(native.constData(), uid, gid) != 0 || ::chmod(native.constData(), static_cast<mode_t>(mode)) != 0)
        fail(QStringLiteral("cannot set owner of %1").arg(path));
}

// Queue folders with a message in flight.
const char* const kQueueFolders[] = {"maildrop", "incoming", "active", "deferred", "hold"};

}  // namespace

// Empty means that what is checked here was found. prepareQueue() relies on this: it uses the user
// and group without testing for null again.
QString PostfixServer::unavailableReason()
{
    const QString dovecot = DovecotServer::unavailableReason();
    if (!dovecot.isEmpty())
        return dovecot;
    if (!QFileInfo(kMaster).isExecutable())
        return QStringLiteral("Postfix is not installed (scripts/install-deps.sh)");
    if (::getpwnam("postfix") == nullptr || ::getgrnam("postdrop") == nullptr)
        return QStringLiteral("the postfix user or the postdrop group is missing");
    return {};
}

PostfixServer::PostfixServer(const DovecotServer& dovecot, QByteArray extraMainCf)
    : _dovecot(dovecot)
    , _extraMainCf(std::move(extraMainCf))
{
    const QString why = unavailableReason();
    if (!why.isEmpty())
        fail(why);
    _root = mailharness::makeServerRoot(QStringLiteral("postfix"));
    prepareQueue();
    QString failure;
    // A port found free can be taken before Postfix binds it, so that failure is tried again with
    // new ports, up to five times in all; another failure ends the loop at once.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (tryStart(&failure))
            return;
        if (!failure.contains(QLatin1String("Address already in use")))
            break;
    }
    stop();
    fail(QStringLiteral("Postfix did not start:\n%1").arg(failure));
}

PostfixServer::~PostfixServer() { stop(); }

QString PostfixServer::rootDir() const { return _root->path(); }
qint64 PostfixServer::processId() const { return _process ? _process->processId() : 0; }

QString PostfixServer::log() const
{
    return mailharness::readTextFile(rootDir() + QStringLiteral("/master.out"))
           + mailharness::readTextFile(rootDir() + QStringLiteral("/maillog"));
}

void PostfixServer::prepareQueue()
{
    // What "postfix set-permissions" would make, without touching the
    // packaged files it also covers.
    const passwd* postfix = ::getpwnam("postfix");
    const group* postdrop = ::getgrnam("postdrop");
    const uid_t uid = postfix->pw_uid;
    const gid_t gid = postfix->pw_gid;
    const QString queue = rootDir() + QStringLiteral("/queue");
    makeDir(rootDir() + QStringLiteral("/etc"), 0755, 0, 0);
    makeDir(queue, 0755, 0, 0);
    makeDir(queue + QStringLiteral("/pid"), 0755, 0, 0);
    for (const char* name : {"active", "bounce", "corrupt", "defer", "deferred", "flush", "hold", "incoming", "private",
                             "saved", "trace"})
        makeDir(queue + QLatin1Char('/') + QLatin1String(name), 0700, uid, gid);
    // Mode 0730 lets the postdrop group add files without listing the folder; 0710 on public lets
    // it reach names it knows, but neither list nor add.
    makeDir(queue + QStringLiteral("/maildrop"), 0730, uid, postdrop->gr_gid);
    makeDir(queue + QStringLiteral("/public"), 0710, uid, postdrop->gr_gid);
    makeDir(rootDir() + QStringLiteral("/data"), 0700, uid, gid);
}

void PostfixServer::writeConfig()
{
    const QByteArray root = QFile::encodeName(rootDir());
    const TestCa& ca = TestCa::shared();
    QByteArray main;
    main += "# Generated for one test run.\n";
    main += "compatibility_level = 3.6\n";
    main += "queue_directory = " + root + "/queue\n";
    main += "data_directory = " + root + "/data\n";
    main += "mail_owner = postfix\nsetgid_group = postdrop\n";
    main += "maillog_file = " + root + "/maillog\n";
    main += "maillog_file_prefixes = " + root + "\n";
    main += "myhostname = mail.example.test\nmydomain = example.test\nmyorigin = example.test\n";
    // No domain is local here, so example.test can be a virtual mailbox domain whose mail goes to
    // Dovecot over LMTP.
    main += "mydestination =\nlocal_recipient_maps =\nalias_maps =\nalias_database =\nrelay_domains =\n";
    main += "inet_interfaces = 127.0.0.1\ninet_protocols = ipv4\nmynetworks = 127.0.0.0/8\n";
    main += "smtpd_peername_lookup = no\nsmtp_dns_support_level = disabled\nbiff = no\n";
    main += "message_size_limit = 52428800\n";
    main += "virtual_mailbox_domains = example.test\n";
    main += "virtual_transport = lmtp:unix:" + QFile::encodeName(_dovecot.lmtpSocketPath()) + "\n";
    // Dovecot decides which users exist; Postfix has no list of them.
    main += "smtpd_reject_unlisted_recipient = no\n";
    // Unless the extra settings say otherwise, mail for other domains is accepted and thrown away
    // instead of leaving the machine.
    main += "default_transport = discard:\n";
    main += "smtpd_sasl_auth_enable = yes\nsmtpd_sasl_type = dovecot\n";
    main += "smtpd_sasl_path = " + QFile::encodeName(_dovecot.authSocketPath()) + "\n";
    main += "smtpd_tls_chain_files = " + QFile::encodeName(ca.serverKeyPath) + ", "
            + QFile::encodeName(ca.serverChainPath) + "\n";
    main += "smtpd_tls_security_level = encrypt\nsmtpd_tls_auth_only = yes\n";
    // mynetworks is not permitted here, so a client on loopback has to log in as well.
    main += "smtpd_relay_restrictions = permit_sasl_authenticated, reject\n";
    main += "smtpd_recipient_restrictions = permit_sasl_authenticated, reject\n";
    // Comes last because Postfix takes the last value when a parameter is set twice, so a test can
    // override the lines above.
    main += _extraMainCf;
    mailharness::writeTextFile(rootDir() + QStringLiteral("/etc/main.cf"), main, 0644);

    QByteArray master;
    // This port speaks TLS from the first byte; the one below starts in plain text and demands
    // STARTTLS before a login.
    master += "127.0.0.1:" + QByteArray::number(_smtpsPort) + " inet n - n - - smtpd\n"
              "  -o smtpd_tls_wrappermode=yes\n";
    master += "127.0.0.1:" + QByteArray::number(_submissionPort) + " inet n - n - - smtpd\n";
    // The chroot column, fifth from the left, is n for each service, so absolute paths such as
    // those of Dovecot's sockets resolve outside the queue folder.
    master += "pickup    unix  n - n 60 1 pickup\n"
              "cleanup   unix  n - n - 0 cleanup\n"
              "qmgr      unix  n - n 300 1 qmgr\n"
              "tlsmgr    unix  - - n 1000? 1 tlsmgr\n"
              "rewrite   unix  - - n - - trivial-rewrite\n"
              "bounce    unix  - - n - 0 bounce\n"
              "defer     unix  - - n - 0 bounce\n"
              "trace     unix  - - n - 0 bounce\n"
              "verify    unix  - - n - 1 verify\n"
              "flush     unix  n - n 1000? 0 flush\n"
              "proxymap  unix  - - n - - proxymap\n"
              "smtp      unix  - - n - - smtp\n"
              "relay     unix  - - n - - smtp\n"
              "showq     unix  n - n - - showq\n"
              "error     unix  - - n - - error\n"
              "retry     unix  - - n - - error\n"
              "discard   unix  - - n - - discard\n"
              "lmtp      unix  - - n - - lmtp\n"
              "anvil     unix  - - n - 1 anvil\n"
              "scache    unix  - - n - 1 scache\n"
              "postlog   unix-dgram n - n - 1 postlogd\n";
    mailharness::writeTextFile(rootDir() + QStringLiteral("/etc/master.cf"), master, 0644);

    // Postfix re-reads a configuration file every 300 ms for as long as its
    // modification time is not in the past (it might still be being edited).
    for (const char* name : {"/etc/main.cf", "/etc/master.cf"}) {
        const time_t past = ::time(nullptr) - 60;
        const timeval times[2] = {{past, 0}, {past, 0}};
        ::utimes(QFile::encodeName(rootDir() + QLatin1String(name)).constData(), times);
    }
}

bool PostfixServer::tryStart(QString* failure)
{
    stop();
    _smtpsPort = mailharness::freeLoopbackPort();
    // Neither port is bound yet, so the second search can return the first one's number.
    do
        _submissionPort = mailharness::freeLoopbackPort();
    while (_submissionPort == _smtpsPort);
    writeConfig();
    // The master itself in the foreground: "postfix start-fg" is a script and
    // would not die with the test process.
    _process = mailharness::startServerProcess(kMaster, {QStringLiteral("-c"), rootDir() + QStringLiteral("/etc"),
                                                         QStringLiteral("-d")},
                                               rootDir() + QStringLiteral("/master.out"));
    // The first port is greeted over TLS, the second in plain text. On failure the end of the log
    // goes to the constructor, which searches it for a port clash.
    if (mailharness::waitForGreeting(_smtpsPort, true, "220 ", _process.get(), 60000)
        && mailharness::waitForGreeting(_submissionPort, false, "220 ", _process.get(), 60000))
        return true;
    *failure = mailharness::tail(log());
    stop();
    return false;
}

void PostfixServer::stop()
{
    mailharness::stopServerProcess(_process.get());
    _process.reset();
}

// Scans the folders about every 25 ms. The deadline is checked after a scan, so a timeout of 0
// still gives one look. Deferred and held messages count as waiting too.
bool PostfixServer::waitForEmptyQueue(int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        bool empty = true;
        for (const char* name : kQueueFolders) {
            // Subfolders are searched because Postfix can spread a queue over hashed folders.
            QDirIterator it(rootDir() + QStringLiteral("/queue/") + QLatin1String(name), QDir::Files,
                            QDirIterator::Subdirectories);
            if (it.hasNext()) {
                empty = false;
                break;
            }
        }
        if (empty)
            return true;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(25);
    }
}

QString mailharness::realServersUnavailableReason() { return PostfixServer::unavailableReason(); }

namespace {

// Holds plain pointers without owning them; the destructor, and stop() outside a test, take theirs
// out.
std::set<TestMailServers*>& suiteServers()
{
    // Never destroyed: suites' servers are statics that may outlive any other static.
    static auto* servers = new std::set<TestMailServers*>;
    return *servers;
}

bool insideATest() { return ::testing::UnitTest::GetInstance()->current_test_info() != nullptr; }

}  // namespace

// Without this renewForNextTest() would later use a destroyed object.
TestMailServers::~TestMailServers() { suiteServers().erase(this); }

void TestMailServers::start(DovecotOptions options, bool withPostfix)
{
    if (!insideATest()) {
        _suiteOptions = options;
        _suiteWithPostfix = withPostfix;
        // Servers just started are still fresh, so the first test takes them without a relaunch.
        _usedByATest = false;
        suiteServers().insert(this);
    }
    // A start inside a test leaves the stored suite options as they were, so registered servers
    // come back with those for the next test.
    launch(std::move(options), withPostfix);
}

void TestMailServers::launch(DovecotOptions options, bool withPostfix)
{
    // Postfix delivers to this Dovecot and checks logins through it, so it goes first.
    postfix.reset();
    dovecot.reset();
    error.clear();
    // Missing software leaves both pointers null and `error` empty, which a caller can tell from a
    // failed start, where `error` has the text.
    if (!mailharness::realServersUnavailableReason().isEmpty())
        return;
    try {
        dovecot = std::make_unique<DovecotServer>(std::move(options));
        if (withPostfix)
            postfix = std::make_unique<PostfixServer>(*dovecot);
    } catch (const std::exception& e) {
        error = e.what();
        // When Postfix fails, the Dovecot that did start is taken down too, so a failed pair
        // leaves neither.
        postfix.reset();
        dovecot.reset();
    }
}

void TestMailServers::stop()
{
    postfix.reset();
    dovecot.reset();
    // A test that stops the suite's servers leaves them to be started again for the next.
    if (!insideATest())
        suiteServers().erase(this);
}

// Meant to run once before each test. After a suite start the flag is false, so test 1 gets the
// running servers and the flag is set; test 2 finds it true and gets a relaunch. launch() does not
// touch the set, so walking it here stays valid.
void TestMailServers::renewForNextTest()
{
    for (TestMailServers* servers : suiteServers()) {
        if (servers->_usedByATest)
            servers->launch(servers->_suiteOptions, servers->_suiteWithPostfix);
        servers->_usedByATest = true;
    }
}
