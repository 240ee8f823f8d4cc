#pragma once

#include <QByteArray>
#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <memory>
#include <optional>

class OAuthIntrospectionServer;
class QProcess;
class QTemporaryDir;

// A mailbox of the test servers; the domain is always example.test.
struct TestMailUser {
    QString address;
    QString password;
};

struct TestMailUsers {
    static TestMailUser alice();  // alice@example.test / alice-Secret-1
    static TestMailUser bob();    // bob@example.test / bob-Secret-2
    static TestMailUser carol();  // carol@example.test / carol-Secret-3
    // Password with a space, a double quote and a backslash (IMAP quoting).
    static TestMailUser dave();   // dave@example.test / sp ace"quo\te
    // Password with non-ASCII letters (UTF-8; needs a literal or AUTHENTICATE).
    static TestMailUser erin();   // erin@example.test / grüße-Ω-5
    static QList<TestMailUser> all();
};

// How the account's folders are named.
enum class MailServerLayout {
    // No prefix, separator "/": INBOX, Drafts, Sent, Trash, Junk, Archive.
    Standard,
    // Hosted cPanel style: prefix "INBOX.", separator ".": INBOX, INBOX.Drafts,
    // INBOX.Sent, INBOX.Trash, INBOX.spam, INBOX.Archive.
    InboxPrefixed,
};

enum class TestFolderRole { Inbox, Drafts, Sent, Trash, Junk, Archive };

struct DovecotOptions {
    MailServerLayout layout = MailServerLayout::Standard;
    QList<TestMailUser> users = TestMailUsers::all();
    // Dovecot's auth debug log writes credentials: only for debugging the harness.
    bool authDebug = false;
    // One long-lived imap-login process serves every connection (Dovecot's
    // high-performance mode), so the TLS session tickets it issues are taken
    // back: clients can resume. By default each connection has its own
    // process, whose tickets die with it.
    bool resumesTlsSessions = false;
    // Appended to the generated dovecot.conf (later settings win), e.g.
    // "imap_capability = +XLIST\n" or a quota plugin.
    QByteArray extraConfig;
};

// A private Dovecot 2.3 on a free loopback port: IMAP with implicit TLS from
// TestCa::shared() (the certificate is valid for 127.0.0.1 and localhost),
// a passwd-file passdb (PLAIN, LOGIN) and an oauth2 passdb (XOAUTH2,
// OAUTHBEARER) against its own OAuthIntrospectionServer, special-use folders,
// and an LMTP socket and a SASL socket for PostfixServer. Everything lives in
// a temporary folder that is removed with the object; nothing under /etc or
// /var is read for configuration or written.
//
// The constructor returns once the server answers with its greeting and
// throws std::runtime_error (with the end of the server's log) otherwise.
// Needs root (Dovecot switches to the packaged dovecot and dovenull users and
// to the mail owner, "qpmail" when present, else "nobody").
class DovecotServer {
public:
    explicit DovecotServer(DovecotOptions options = {});
    ~DovecotServer();
    DovecotServer(const DovecotServer&) = delete;
    DovecotServer& operator=(const DovecotServer&) = delete;

    // Empty when real mail servers can run on this machine, else why not
    // (tests skip with it; QP_REQUIRE_MAIL_SERVERS=1 makes them fail instead).
    static QString unavailableReason();

    QString host() const { return QStringLiteral("127.0.0.1"); }
    quint16 imapsPort() const { return _imapsPort; }
    MailServerLayout layout() const { return _options.layout; }
    const QList<TestMailUser>& users() const { return _options.users; }
    // "/" or ".".
    QString separator() const;
    // The listed path of a special folder in this layout ("Sent" or "INBOX.Sent").
    QString folder(TestFolderRole role) const;
    // The listed path of a top-level user folder ("Work" or "INBOX.Work").
    QString userFolder(const QString& name) const;

    OAuthIntrospectionServer& oauth() { return *_oauth; }

    // For PostfixServer.
    QString lmtpSocketPath() const;
    QString authSocketPath() const;

    QString rootDir() const;
    QString configPath() const;
    // The master process; it leads the process group of all the server's processes.
    qint64 processId() const;
    // The server's log so far (for failure messages).
    QString log() const;

    // Mail owner of every mailbox.
    uid_t mailUid() const { return _mailUid; }
    gid_t mailGid() const { return _mailGid; }

    // Runs doveadm against this server and returns its standard output;
    // throws std::runtime_error when it fails.
    QByteArray doveadm(const QStringList& args, const QByteArray& input = {}) const;

    // Creates (and subscribes) a folder; an existing one is left as it is.
    void createFolder(const QString& user, const QString& path, bool subscribe = true) const;
    // The maildir directory of a folder, created when missing.
    QString folderDirectory(const QString& user, const QString& path) const;
    int messageCount(const QString& user, const QString& path) const;
    quint32 uidNext(const QString& user, const QString& path) const;
    quint32 uidValidity(const QString& user, const QString& path) const;
    // Flags are IMAP flags or keywords ("\\Seen", "$Forwarded").
    void addFlags(const QString& user, const QString& path, const QList<quint32>& uids,
                  const QStringList& flags) const;
    void removeFlags(const QString& user, const QString& path, const QList<quint32>& uids,
                     const QStringList& flags) const;
    // Polls until the folder holds at least `count` messages (mail delivered
    // through Postfix arrives asynchronously). False on timeout.
    bool waitForMessageCount(const QString& user, const QString& path, int count, int timeoutMs = 60000) const;

private:
    void writeConfig();
    bool tryStart(QString* failure);
    void stop();

    DovecotOptions _options;
    std::unique_ptr<OAuthIntrospectionServer> _oauth;
    std::unique_ptr<QTemporaryDir> _root;
    std::unique_ptr<QProcess> _process;
    quint16 _imapsPort = 0;
    uid_t _mailUid = 0;
    gid_t _mailGid = 0;
};

// Pieces shared by the server harnesses.
namespace mailharness {

// Empty when Dovecot and Postfix can run here, else why not.
QString realServersUnavailableReason();

// For the SetUp of tests on real servers (include <gtest/gtest.h>): skips
// where they cannot run, or fails when QP_REQUIRE_MAIL_SERVERS=1 (CI).
#define QP_REQUIRE_REAL_MAIL_SERVERS() QP_REQUIRE_AVAILABLE(mailharness::realServersUnavailableReason())

// The same for any other program a test needs: `reason` empty means it can run.
#define QP_REQUIRE_AVAILABLE(reason)                                                  \
    do {                                                                              \
        const QString qpWhy = (reason);                                               \
        if (!qpWhy.isEmpty()) {                                                       \
            if (qEnvironmentVariableIntValue("QP_REQUIRE_MAIL_SERVERS") == 1)         \
                FAIL() << qpWhy.toStdString();                                        \
            GTEST_SKIP() << qpWhy.toStdString();                                      \
        }                                                                             \
    } while (false)

// A free TCP port on 127.0.0.1 at the time of the call (the server binds it
// later; callers retry with another port when that bind fails).
quint16 freeLoopbackPort();

// A port on 127.0.0.1 where every connection is refused, held so for the
// life of the process: for a server that is not there. Never a port another
// test let go, which a server may take again the next moment.
quint16 refusedLoopbackPort();

// A new temporary folder that the servers' unprivileged users can traverse.
std::unique_ptr<QTemporaryDir> makeServerRoot(const QString& kind);

// What a server process gets besides its arguments: its environment (the
// test's own when unset) and the file on its standard input (none when empty).
struct ServerProcessSetup {
    std::optional<QProcessEnvironment> environment;
    QString inputPath;
};

// Starts a server program in its own process group, with its output going to
// a file and with the kernel killing it should the test process die.
std::unique_ptr<QProcess> startServerProcess(const QString& program, const QStringList& args,
                                             const QString& outputPath, const ServerProcessSetup& setup = {});
// SIGTERM to the group, SIGKILL to whatever is left after a short grace time.
void stopServerProcess(QProcess* process, int graceMs = 3000);
bool hasExited(QProcess* process);
// Processes of the group that still run (zombies waiting for init do not count).
int liveProcessesInGroup(qint64 group);

// Polls a port until it accepts a connection and sends a line starting with
// `greeting`; with `tls` the connection is implicit TLS trusting TestCa::shared().
// Stops early when `process` exits. False on timeout or exit.
bool waitForGreeting(quint16 port, bool tls, const QByteArray& greeting, QProcess* process, int timeoutMs);

QString readTextFile(const QString& path);
void writeTextFile(const QString& path, const QByteArray& content, int mode = 0644);
// The last lines of a log, for failure messages.
QString tail(const QString& text, int lines = 40);

}  // namespace mailharness
