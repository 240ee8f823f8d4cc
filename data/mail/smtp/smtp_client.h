#pragma once

#include "data/mail/imap/imap_protocol_log.h"
#include "data/mail/smtp/smtp_command.h"
#include "data/mail/smtp/smtp_framer.h"
#include "data/mail/smtp/smtp_reply.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <chrono>
#include <exception>
#include <memory>

class ITimerSource;
class ImapWaiter;
class QSslSocket;
class SmtpProtocolError;
class TimerHandle;

// Time and size limits of one connection; tests shorten them.
struct SmtpLimits {
    std::chrono::milliseconds connect{20'000};   // TCP and TLS, and the STARTTLS handshake
    std::chrono::milliseconds greeting{20'000};
    std::chrono::milliseconds step{25'000};      // each later step; applied by the caller (the mail service)
    std::chrono::milliseconds quit{3'000};
    std::chrono::milliseconds disconnect{3'000};
    qsizetype maxReplyLineBytes = SmtpReplyFramer::defaultMaxLineBytes;
    int maxReplyLines = SmtpReplyFramer::defaultMaxLines;
    int logLines = 200;
    ITimerSource* timers = nullptr;  // none: systemTimers() from core/clock.h
};

enum class SmtpTransport {
    implicitTls,  // TLS from the first byte (port 465)
    plain,        // a plain start that startTls() upgrades before anything else is said
};

// One SMTP submission connection. Single use: connect once, run steps, close.
// Commands go one at a time (no pipelining).
//
// Every step returns the server's final reply. A 4xx or 5xx reply fails the step
// with SmtpException (server text kept); any other reply is returned for the
// caller to judge. Credentials are sent only once the connection is encrypted.
//
// Failures: connection gone -> SmtpConnectionLost (a SocketException); no
// greeting or connection in time -> TimeoutException (the connection is
// dropped); abort() -> SmtpCancelled; malformed or oversized replies, or a
// reply nobody asked for -> SmtpProtocolError (the connection is dropped).
// The client itself limits only connecting, the greeting, the STARTTLS
// handshake and close(); callers limit each other step (SmtpLimits::step).
class SmtpClient : public QObject {
    Q_OBJECT
public:
    explicit SmtpClient(SmtpLimits limits = {}, QObject* parent = nullptr);
    ~SmtpClient() override;

    // Connects, verifies the certificate (system CAs plus the installation's
    // extra ones; never bypassed) and reads the 220 greeting. Failures:
    // SocketException ("Failed host lookup" for a name that does not resolve),
    // HandshakeException (certificate problems mention "certificate"),
    // TimeoutException, SmtpException (a greeting that refuses).
    QCoro::Task<void> connectToHost(QString host, quint16 port, SmtpTransport transport = SmtpTransport::implicitTls);

    bool isConnected() const;
    bool isEncrypted() const;
    const SmtpReply& greeting() const { return _greeting; }
    // What the last positive EHLO announced; empty before it and after STARTTLS.
    const SmtpCapabilities& capabilities() const { return _capabilities; }
    const SmtpLimits& limits() const { return _limits; }

    QCoro::Task<SmtpReply> ehlo(QString clientName);
    // STARTTLS; after a 2xx reply the TLS handshake (same certificate checks as
    // connecting) and the capabilities are forgotten: send EHLO again. A reply
    // that is neither 2xx nor a failure is returned and nothing is upgraded.
    QCoro::Task<SmtpReply> startTls();

    // The final reply of the exchange. A 334 the mechanism has no answer for is
    // answered with "*" (PLAIN, LOGIN) or, for XOAUTH2, with the empty response
    // the mechanism asks for after its error challenge.
    QCoro::Task<SmtpReply> authenticatePlain(QString user, QString password);
    QCoro::Task<SmtpReply> authenticateLogin(QString user, QString password);
    QCoro::Task<SmtpReply> authenticateXOAuth2(QString user, QString accessToken);

    // MAIL FROM, RCPT TO for each recipient, DATA and the dot-stuffed message.
    // The first reply that is not positive (354 for DATA) ends the exchange and
    // is returned; a 2xx to DATA itself is a protocol error. While the message
    // is written, messageProgress() tells when the connection took more of it.
    QCoro::Task<SmtpReply> sendMail(QString from, QStringList recipients, QByteArray message);

    QCoro::Task<SmtpReply> quit();
    // QUIT within limits().quit, then the disconnect within limits().disconnect.
    // Never throws.
    QCoro::Task<void> close();
    // Closes the socket, failing a waiting step; waits at most
    // limits().disconnect for the close to finish. Never throws.
    QCoro::Task<void> disconnectFromHost();
    // The caller gave up: a waiting step fails with SmtpCancelled and the
    // connection is dropped at once.
    void abort();

    // One command and its reply, unchecked.
    QCoro::Task<SmtpReply> exchange(SmtpCommand command);

    // Redacted protocol lines, oldest first ("C: AUTH PLAIN ***", "S: 235 ...").
    QStringList protocolLog() const { return _log.lines(); }

Q_SIGNALS:
    // The message's writing began, or the peer took more of its bytes
    // (acknowledged them where the system tells, else the kernel took them);
    // the last one comes when it took the last byte. A slow link stays alive
    // by these, and the final reply is waited for from the last.
    void messageProgress();

private:
    enum class State { idle, connecting, ready, upgrading, closed };
    struct Pending;

    QCoro::Task<SmtpReply> roundTrip(QByteArray name, QByteArray bytes, QString logLine);
    QCoro::Task<SmtpReply> checked(SmtpCommand command);
    QCoro::Task<SmtpReply> authenticate(QByteArray mechanism, QByteArray initialResponse, QList<QByteArray> answers,
                                        QByteArray fallback);
    void requireUsable(const char* what) const;
    void requireEncrypted() const;

    void onReadyRead();
    void onSocketError();
    void onDisconnected();
    void onEncrypted();
    void onPhaseTimeout();
    void beginMessage();
    void checkMessageTaken();
    void armTakenCheck();
    void endMessage();
    void handleReply(SmtpReply reply);
    void handleGreeting(const SmtpReply& reply);
    ITimerSource& timers() const;
    void failConnection(std::exception_ptr error);
    // Drops the connection and throws the error to the step that met it.
    [[noreturn]] void dropWith(const SmtpProtocolError& error);
    std::exception_ptr connectError(int socketError) const;
    QString where() const;

    SmtpLimits _limits;
    QSslSocket* _socket = nullptr;
    std::unique_ptr<TimerHandle> _phaseTimer;  // connect, greeting, STARTTLS handshake
    SmtpReplyFramer _framer;
    ImapProtocolLog _log;
    State _state = State::idle;
    bool _used = false;
    bool _encrypted = false;
    QString _host;
    quint16 _port = 0;
    QStringList _sslErrors;
    SmtpReply _greeting;
    SmtpCapabilities _capabilities;
    std::shared_ptr<ImapWaiter> _connectWaiter;  // connect + greeting, then the STARTTLS handshake
    std::shared_ptr<ImapWaiter> _closedWaiter;
    std::shared_ptr<Pending> _pending;
    // While the message is written: the fewest of its bytes the peer has not taken yet.
    bool _writingMessage = false;
    qint64 _leastUntaken = 0;
    std::unique_ptr<TimerHandle> _takenCheck;  // what the kernel alone sees: acknowledgements
};
