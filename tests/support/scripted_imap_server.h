#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTcpServer>

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <vector>

class QAbstractSocket;
class QTcpSocket;
class TestCa;

// An in-process fake IMAP server that plays a script, for faults a real server
// cannot be made to produce on cue. Listens on a free loopback port; TLS with the
// test CA's localhost certificate (or plain TCP). Serves one connection, and
// one more after each X that the script goes on after.
//
// Script lines:
//   C: <text>   the client must send exactly <text> CRLF next ("C:" alone: an empty line)
//   C| <text>   the client must send exactly <text>, no CRLF (a literal's bytes)
//   S: <text>   the server sends <text> CRLF
//   S| <text>   the server sends <text> without CRLF (a response in pieces)
//   X           the server closes the connection; later lines are for the
//               client's next connection
//   W           the server stops answering (stall); it keeps reading
//   P           the server pauses until the test calls resume() (lines on cue,
//               for tests on virtual time)
//   T           the server starts TLS on the connection (STARTTLS) and goes on once encrypted
//   D           the client sends anything up to and including a line of one "." (SMTP DATA)
//   R           the server resets the connection (no FIN); later lines as after X
//   N           TLS ends (close_notify) and TCP stays open: only RawTlsPeer plays it
//   # ...       comment; blank lines are ignored
// Client bytes are compared exactly; a mismatch is recorded and the connection
// dropped at once. Anything the client sends beyond the script (after its end or
// after W) is recorded as extra. ImapClient's tags are "a1", "a2", ... in order.
class ScriptedImapServer : public QObject {
    Q_OBJECT
public:
    enum class Mode { tls, plain, tlsForOtherHost };  // the last presents TestCa::otherHost()'s certificate
    struct Step {
        enum class Kind { expect, send, close, stall, startTls, data, pause, reset, endTls };
        Kind kind;
        QByteArray bytes;
    };

    explicit ScriptedImapServer(const QString& script, Mode mode = Mode::tls, QObject* parent = nullptr);
    ScriptedImapServer(std::vector<Step> steps, Mode mode, QObject* parent = nullptr);
    ~ScriptedImapServer() override;

    static std::vector<Step> parse(const QString& script);
    // How the client's bytes meet a C:, C| or D step (number `number`): taken
    // from `buffer`, still incomplete, or not what the step expects (`why` says how).
    enum class Match { taken, incomplete, mismatch };
    static Match takeClientBytes(const Step& step, size_t number, QByteArray& buffer, QString& why);
    // What verify() reports of a script played up to step `next`.
    static QString problemsOf(QStringList failures, int connections, const std::vector<Step>& steps, size_t next,
                              const QByteArray& buffer, const QByteArray& extra);
    // Closes with a TCP reset instead of a FIN.
    static void resetConnection(QAbstractSocket* socket);

    // The CA whose server certificate TLS presents from now on, by either
    // mode and by T (instead of the mode's own).
    void presentCertificateOf(const TestCa& ca) { _ca = &ca; }

    quint16 port() const;
    bool tls() const { return _mode != Mode::plain; }
    // Empty when the script ran to its end (or to W / X), every client byte matched
    // and nothing else was sent; otherwise what went wrong.
    QString verify() const;
    // Everything the client sent.
    const QByteArray& received() const { return _received; }
    // Bytes the script sent to the client so far.
    qint64 bytesSent() const { return _sent; }
    // What it sent has all reached the client's end of the connection (TLS
    // included): none waits in a buffer, or for the client's acknowledgement,
    // as a small segment may for tens of milliseconds. For reads on virtual
    // time that nothing on the client side shows.
    bool sentAll() const;
    bool clientConnected() const { return _connections > 0; }
    bool clientDisconnected() const { return _clientGone; }
    // Returns once the client's connection is gone (or after limit); for checking
    // that nothing more was sent after the client closed.
    QCoro::Task<void> waitForDisconnect(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
    // Goes on past the P the script waits at.
    void resume();
    // The script waits at a P.
    bool paused() const { return _paused; }

Q_SIGNALS:
    void disconnected();

private:
    class Listener;
    void accept(qintptr descriptor);
    void start();
    void onReadyRead();
    void advance();
    void fail(QString why);

    Mode _mode;
    const TestCa* _ca = nullptr;
    std::vector<Step> _steps;
    size_t _next = 0;
    std::unique_ptr<Listener> _listener;
    QPointer<QTcpSocket> _socket;
    QByteArray _buffer;
    QByteArray _received;
    QByteArray _extra;
    QStringList _failures;
    int _connections = 0;
    qint64 _sent = 0;
    bool _stalled = false;
    bool _paused = false;
    bool _upgrading = false;
    bool _closed = false;
    bool _closedByScript = false;
    bool _clientGone = false;
};
