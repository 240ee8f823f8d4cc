#pragma once

#include "tests/support/dovecot_server.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <string>

class QProcess;
class QTemporaryDir;

// A private Postfix 3.7 in front of a DovecotServer: submission with implicit
// TLS (465 style) and with required STARTTLS (587 style) on free loopback
// ports, certificate from TestCa::shared(), SASL through the Dovecot server
// (PLAIN, LOGIN, XOAUTH2, OAUTHBEARER; only after TLS), and delivery for
// example.test into Dovecot over LMTP, so a message sent here can be read back
// over IMAP. Mail to other domains is accepted and dropped; mail for unknown
// example.test users bounces to the sender. Only authenticated clients may
// send. Queue, data, configuration and log live in a temporary folder removed
// with the object.
//
// The constructor returns once both ports greet and throws std::runtime_error
// otherwise. The DovecotServer must outlive this object.
class PostfixServer {
public:
    // `extraMainCf` is appended to the generated main.cf (later settings win).
    explicit PostfixServer(const DovecotServer& dovecot, QByteArray extraMainCf = {});
    ~PostfixServer();
    PostfixServer(const PostfixServer&) = delete;
    PostfixServer& operator=(const PostfixServer&) = delete;

    // Empty when Postfix can run here (see DovecotServer::unavailableReason()).
    static QString unavailableReason();

    QString host() const { return QStringLiteral("127.0.0.1"); }
    quint16 smtpsPort() const { return _smtpsPort; }
    quint16 submissionPort() const { return _submissionPort; }

    QString rootDir() const;
    // The master process; it leads the process group of all the server's processes.
    qint64 processId() const;
    // The mail log so far (postfix's own log file).
    QString log() const;
    // Polls until the queue holds no message (all delivered, dropped or bounced).
    bool waitForEmptyQueue(int timeoutMs = 15000) const;

private:
    void prepareQueue();
    void writeConfig();
    bool tryStart(QString* failure);
    void stop();

    const DovecotServer& _dovecot;
    QByteArray _extraMainCf;
    std::unique_ptr<QTemporaryDir> _root;
    std::unique_ptr<QProcess> _process;
    quint16 _smtpsPort = 0;
    quint16 _submissionPort = 0;
};

// The servers of a test suite, started in SetUpTestSuite without throwing:
//
//   class MyImapTest : public ::testing::Test {
//   protected:
//       static void SetUpTestSuite() { servers.start({}, /*withPostfix=*/false); }
//       static void TearDownTestSuite() { servers.stop(); }
//       void SetUp() override
//       {
//           QP_REQUIRE_REAL_MAIL_SERVERS();
//           ASSERT_TRUE(servers.dovecot) << servers.error;
//       }
//       static inline TestMailServers servers;
//   };
//
// Servers started outside a test (for a suite) are started again, with the
// suite's options, before every test after the first that used them: each test
// sees fresh mailboxes, whether ctest runs it in a process of its own or the
// whole binary runs as one process. Servers started inside a test are that
// test's own.
struct TestMailServers {
    std::unique_ptr<DovecotServer> dovecot;
    std::unique_ptr<PostfixServer> postfix;  // only with `withPostfix`
    std::string error;                        // why starting failed

    TestMailServers() = default;
    ~TestMailServers();
    TestMailServers(const TestMailServers&) = delete;
    TestMailServers& operator=(const TestMailServers&) = delete;

    // Does nothing where the servers cannot run (see QP_REQUIRE_REAL_MAIL_SERVERS).
    void start(DovecotOptions options = {}, bool withPostfix = false);
    void stop();

    // Called before each test starts (tests/support/test_main.cpp).
    static void renewForNextTest();

private:
    void launch(DovecotOptions options, bool withPostfix);

    DovecotOptions _suiteOptions;
    bool _suiteWithPostfix = false;
    bool _usedByATest = false;
};
