/*
 * Runs the client side of one SMTP connection, from connecting through login and sending to
 * closing. Socket signals drive it: received bytes pass through the framer to handleReply(), which
 * settles the one command that waits. Commands are coroutines built on roundTrip(), and _state
 * decides what a signal or reply means. Faults in the connection go to failConnection(), which
 * fails whoever is waiting. After connectToHost() comes ehlo(), and after startTls() it is needed
 * again, because the capabilities are cleared.
 */
#include "data/mail/smtp/smtp_client.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/installation_settings.h"
#include "core/socket_failure.h"
#include "core/socket_send_queue.h"
#include "core/tls_configuration.h"
#include "core/tls_peer_name.h"
#include "data/mail/imap/imap_waiter.h"
#include "data/mail/smtp/smtp_errors.h"

#include <QPointer>
#include <QSslSocket>

#include <limits>

// Shared by the waiting coroutine and the reply handler. The reply must be stored before the
// waiter is settled, because the coroutine reads it as soon as it resumes.
struct SmtpClient::Pending {
    QByteArray name;
    std::shared_ptr<ImapWaiter> waiter = std::make_shared<ImapWaiter>();
    SmtpReply reply;
};

namespace {

std::chrono::microseconds micros(std::chrono::milliseconds value) { return value; }

// How often the peer's acknowledgements are looked at while nothing else wakes us.
constexpr std::chrono::milliseconds kTakenCheck{1000};

}  // namespace

SmtpClient::SmtpClient(SmtpLimits limits, QObject* parent)
    : QObject(parent), _limits(limits), _framer(limits.maxReplyLineBytes, limits.maxReplyLines), _log(limits.logLines)
{
}

SmtpClient::~SmtpClient()
{
    _phaseTimer.reset();
    _takenCheck.reset();
    if (_socket) {
        // Cut off before abort(), whose signals would otherwise reach the handlers of an object
        // being destroyed.
        QObject::disconnect(_socket, nullptr, this, nullptr);
        _socket->abort();
    }
    const auto gone = std::make_exception_ptr(SmtpConnectionLost(QStringLiteral("The SMTP client was closed")));
    if (_connectWaiter)
        _connectWaiter->fail(gone);
    if (_pending)
        _pending->waiter->fail(gone);
    // Succeeds where the others fail, because a closed connection is just what it waits for.
    if (_closedWaiter)
        _closedWaiter->succeed();
}

ITimerSource& SmtpClient::timers() const { return _limits.timers ? *_limits.timers : systemTimers(); }

// The socket object stays after a failure, so the pointer alone does not prove a connection.
bool SmtpClient::isConnected() const { return _socket && _state == State::ready; }

bool SmtpClient::isEncrypted() const { return _encrypted && isConnected(); }

QString SmtpClient::where() const { return _host + QLatin1Char(':') + QString::number(_port); }

// ---- connecting ----

QCoro::Task<void> SmtpClient::connectToHost(QString host, quint16 port, SmtpTransport transport)
{
    if (_used)
        throw StateError(QStringLiteral("An SMTP client connects only once"));
    // Not reset after a failure, so the framer, the log and the waiters belong to a single
    // connection.
    _used = true;
    _host = host;
    _port = port;
    _state = State::connecting;
    // Both waiters exist before the signals are connected, since the handlers settle them.
    _connectWaiter = std::make_shared<ImapWaiter>();
    _closedWaiter = std::make_shared<ImapWaiter>();
    // The local reference keeps the waiter alive if the client is destroyed during the wait.
    auto waiter = _connectWaiter;

    _socket = new QSslSocket(this);
    _socket->setSslConfiguration(trustedTlsConfiguration(InstallationSettings::current().extraTrustedCertificates));
    connect(_socket, &QSslSocket::readyRead, this, &SmtpClient::onReadyRead);
    connect(_socket, &QAbstractSocket::errorOccurred, this, &SmtpClient::onSocketError);
    connect(_socket, &QAbstractSocket::disconnected, this, &SmtpClient::onDisconnected);
    connect(_socket, &QSslSocket::encrypted, this, &SmtpClient::onEncrypted);
    // Over TLS, bytesWritten() comes while the encrypted bytes are still
    // inside OpenSSL, seen by nobody: only the socket's own writes count.
    connect(_socket, &QIODevice::bytesWritten, this, [this] {
        if (_socket->mode() == QSslSocket::UnencryptedMode)
            checkMessageTaken();
    });
    connect(_socket, &QSslSocket::encryptedBytesWritten, this, &SmtpClient::checkMessageTaken);
    // The errors are only collected here, for connectError(). As the handler does not call
    // ignoreSslErrors(), Qt ends the handshake.
    connect(_socket, &QSslSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
        for (const QSslError& error : errors)
            _sslErrors.append(error.errorString());
    });
    // This limit covers the TCP connection and, with implicit TLS, the handshake too. The greeting
    // gets a timer of its own once the transport is up.
    _phaseTimer = timers().start(_limits.connect, [this] { onPhaseTimeout(); });
    if (transport == SmtpTransport::implicitTls) {
        _socket->connectToHostEncrypted(host, port);
    } else {
        // Without TLS the greeting is due as soon as TCP is connected; with implicit TLS
        // onEncrypted() makes the same switch.
        connect(_socket, &QAbstractSocket::connected, this, [this] {
            if (_state == State::connecting)
                _phaseTimer = timers().start(_limits.greeting, [this] { onPhaseTimeout(); });
        });
        _socket->connectToHost(host, port);
    }
    co_await awaitSettled(waiter);
}

std::exception_ptr SmtpClient::connectError(int socketError) const
{
    // True during a STARTTLS upgrade, or when implicit TLS has left plain mode but is not yet
    // encrypted. A TCP connection that was refused is therefore not reported as a handshake
    // failure.
    const bool inHandshake = _state == State::upgrading
                             || (!_encrypted && _socket && _socket->mode() != QSslSocket::UnencryptedMode);
    return socketConnectFailure(static_cast<QAbstractSocket::SocketError>(socketError),
                                _socket ? _socket->errorString() : QString(),
                                {QStringLiteral("SMTP"), _host, _port, _sslErrors, _limits.connect, inHandshake},
                                [](QString text, QString address) { return std::make_exception_ptr(SmtpConnectionLost(text, address)); });
}

void SmtpClient::onSocketError()
{
    if (!_socket)
        return;
    const auto error = _socket->error();
    if (_state == State::connecting || _state == State::upgrading) {
        failConnection(connectError(error));
        return;
    }
    // Errors that arrive after the client was closed have nobody left to tell.
    if (_state != State::ready)
        return;
    if (error == QAbstractSocket::RemoteHostClosedError) {
        // A TLS close_notify ends the stream while TCP may stay open, and no
        // disconnected() follows it; otherwise onDisconnected reports the close.
        if (_socket->state() == QAbstractSocket::ConnectedState)
            onDisconnected();
        return;
    }
    failConnection(std::make_exception_ptr(
        SmtpConnectionLost(QStringLiteral("SMTP connection lost: %1").arg(_socket->errorString()))));
}

void SmtpClient::onDisconnected()
{
    // The end of a close this side began: only the one waiting for it is told.
    if (_state == State::closed || _state == State::idle) {
        if (_closedWaiter)
            _closedWaiter->succeed();
        return;
    }
    if (_state == State::connecting || _state == State::upgrading) {
        failConnection(connectError(QAbstractSocket::RemoteHostClosedError));
        return;
    }
    // A server may close at once after QUIT, with or without its 221.
    if (_pending && _pending->name == "QUIT") {
        // Taken out before failConnection() runs, which would otherwise fail the QUIT. The made-up
        // 221 lets quit() return normally.
        const auto pending = std::exchange(_pending, nullptr);
        pending->reply = SmtpReply{221, {}};
        pending->waiter->succeed();
    }
    failConnection(std::make_exception_ptr(SmtpConnectionLost(QStringLiteral("The SMTP server closed the connection"))));
}

void SmtpClient::onEncrypted()
{
    // Judged as the IMAP connection judges it, before the server is read or told anything.
    if (const QString wrongName = tlsPeerNameMismatch(_socket->peerCertificate(), _host); !wrongName.isEmpty()) {
        // Added to the collected errors so that connectError() has the reason for the refusal.
        _sslErrors.append(wrongName);
        failConnection(connectError(QAbstractSocket::SslHandshakeFailedError));
        return;
    }
    _encrypted = true;
    // Implicit TLS: the client stays in the connecting state until the greeting has been read.
    if (_state == State::connecting) {
        _phaseTimer = timers().start(_limits.greeting, [this] { onPhaseTimeout(); });
        return;
    }
    if (_state == State::upgrading) {
        _phaseTimer.reset();
        _state = State::ready;
        // After STARTTLS the server sends no second greeting, so the command that handleReply()
        // left waiting completes here with the reply stored there.
        if (const auto pending = std::exchange(_pending, nullptr))
            pending->waiter->succeed();
    }
}

void SmtpClient::onPhaseTimeout()
{
    if (_state == State::upgrading) {
        failConnection(std::make_exception_ptr(TimeoutException(
            QStringLiteral("TLS handshake with the SMTP server %1 timed out").arg(where()), micros(_limits.connect), where())));
        return;
    }
    if (_state != State::connecting)
        return;
    // The transport is up only when TCP is connected and no TLS handshake is outstanding. A server
    // that accepts the connection but stalls in implicit TLS thus gives the connecting time-out,
    // not the missing greeting.
    const bool transportUp = _socket && _socket->state() == QAbstractSocket::ConnectedState
                             && (_encrypted || _socket->mode() == QSslSocket::UnencryptedMode);
    if (!transportUp)
        failConnection(std::make_exception_ptr(TimeoutException(
            QStringLiteral("Connecting to the SMTP server %1 timed out").arg(where()), micros(_limits.connect), where())));
    else
        failConnection(std::make_exception_ptr(TimeoutException(
            QStringLiteral("No greeting from the SMTP server %1").arg(where()), micros(_limits.greeting), where())));
}

void SmtpClient::failConnection(std::exception_ptr error)
{
    const bool wasOpen = _state != State::closed && _state != State::idle;
    // Set before anything else, so that signals raised by abort() below, and callers that resume,
    // find a closed client.
    _state = State::closed;
    _phaseTimer.reset();
    endMessage();
    if (_connectWaiter)
        _connectWaiter->fail(error);
    // Emptied before the waiter is settled, so that a resumed caller does not find its old command
    // still waiting.
    if (const auto pending = std::exchange(_pending, nullptr))
        pending->waiter->fail(error);
    if (wasOpen && _socket)
        _socket->abort();
    if (_closedWaiter)
        _closedWaiter->succeed();
}

// For a broken protocol noticed inside a command: closes the connection and raises the same error
// to the caller.
void SmtpClient::dropWith(const SmtpProtocolError& error)
{
    failConnection(std::make_exception_ptr(error));
    throw error;
}

// ---- reading ----

void SmtpClient::onReadyRead()
{
    if (!_socket)
        return;
    _framer.feed(_socket->readAll());
    // One read may hold several replies or only part of one. The state is tested again for each,
    // because handling a reply may close the connection and the rest must then be left alone.
    while (_state == State::connecting || _state == State::ready || _state == State::upgrading) {
        try {
            const std::optional<QList<QByteArray>> lines = _framer.next();
            if (!lines)
                return;
            for (const QByteArray& line : *lines)
                _log.add(QStringLiteral("S: ") + QString::fromUtf8(line.left(400)));
            handleReply(parseSmtpReply(*lines));
        } catch (...) {
            // Whatever the framer, the parser or handleReply() throws ends the connection here,
            // which is why handleReply() can report faults by throwing.
            failConnection(std::current_exception());
            return;
        }
    }
}

void SmtpClient::handleReply(SmtpReply reply)
{
    if (_state == State::connecting) {
        handleGreeting(reply);
        return;
    }
    if (_state == State::upgrading)
        throw SmtpProtocolError(QStringLiteral("The SMTP server sent a reply during the TLS handshake"));
    if (!_pending) {
        // 421 is the server's notice that it is closing, so it counts as a lost connection. Any
        // other reply nobody asked for is a protocol error, since later replies could no longer be
        // matched to their commands.
        if (reply.code == 421)
            throw SmtpConnectionLost(QStringLiteral("The SMTP server closed the connection: 421 %1")
                                         .arg(QString::fromUtf8(reply.text())));
        throw SmtpProtocolError(QStringLiteral("Unexpected SMTP reply %1").arg(reply.code));
    }
    // A refused STARTTLS skips this block and is settled like any other reply, leaving the
    // connection ready and unencrypted.
    if (_pending->name == "STARTTLS" && reply.isPositive()) {
        // Whatever followed the reply in plain text would pass for the server's
        // words inside TLS: refuse it rather than read it.
        if (_framer.pendingBytes() > 0)
            throw SmtpProtocolError(QStringLiteral("The SMTP server sent data after agreeing to STARTTLS"));
        // The waiter is not settled yet: onEncrypted() does that, or failConnection() if the
        // handshake fails.
        _pending->reply = std::move(reply);
        _state = State::upgrading;
        _phaseTimer = timers().start(_limits.connect, [this] { onPhaseTimeout(); });
        _socket->startClientEncryption();
        return;  // the step completes once encrypted
    }
    // The reply settles the matter, even if it comes before the peer has taken all bytes of the
    // message.
    endMessage();
    const auto pending = std::exchange(_pending, nullptr);
    pending->reply = std::move(reply);
    pending->waiter->succeed();
}

void SmtpClient::handleGreeting(const SmtpReply& reply)
{
    _phaseTimer.reset();
    _greeting = reply;
    if (reply.code == 220) {
        _state = State::ready;
        _connectWaiter->succeed();
        return;
    }
    // Thrown into onReadyRead(), which passes it to failConnection(), so that connectToHost()
    // raises it.
    if (reply.isFailure())
        throw SmtpException("greeting", reply);
    throw SmtpProtocolError(QStringLiteral("The SMTP server sent no valid greeting (%1)").arg(reply.code));
}

// ---- commands ----

void SmtpClient::requireUsable(const char* what) const
{
    if (isConnected())
        return;
    // Tells a connection that is gone from a client on which connectToHost() was never called,
    // which is a mistake in the calling code.
    if (_used)
        throw SmtpConnectionLost(QStringLiteral("The SMTP connection is closed (%1)").arg(QLatin1String(what)));
    throw StateError(QStringLiteral("The SMTP client is not connected (%1)").arg(QLatin1String(what)));
}

void SmtpClient::requireEncrypted() const
{
    if (!_encrypted)
        throw StateError(QStringLiteral("Credentials are never sent over an unencrypted SMTP connection"));
}

// Sends one command and waits for its reply. Replies carry no mark of their command, so only one
// may be outstanding, and a second call is refused.
QCoro::Task<SmtpReply> SmtpClient::roundTrip(QByteArray name, QByteArray bytes, QString logLine)
{
    requireUsable(name.constData());
    if (_pending)
        throw StateError(QStringLiteral("An SMTP command is already waiting for its reply"));
    auto pending = std::make_shared<Pending>();
    pending->name = std::move(name);
    _pending = pending;
    // The log gets the line prepared for it and not the bytes, which may be credentials or a whole
    // message.
    _log.add(std::move(logLine));
    _socket->write(bytes);
    // Drops this reference before the wait, so that a large message is not held here until the
    // server answers.
    bytes.clear();
    // The client may be destroyed during the wait. Afterwards only the coroutine's own `pending`
    // is used, not members.
    const QPointer<SmtpClient> self(this);
    co_await awaitSettled(pending->waiter);
    if (!self)
        throw SmtpConnectionLost(QStringLiteral("The SMTP client was closed"));
    co_return std::move(pending->reply);
}

QCoro::Task<SmtpReply> SmtpClient::exchange(SmtpCommand command)
{
    co_return co_await roundTrip(std::move(command.name), std::move(command.bytes), std::move(command.logLine));
}

QCoro::Task<SmtpReply> SmtpClient::checked(SmtpCommand command)
{
    // Copied first, because the command is moved away before the exception needs its name.
    const QByteArray name = command.name;
    SmtpReply reply = co_await exchange(std::move(command));
    if (reply.isFailure())
        throw SmtpException(name, reply);
    co_return reply;
}

QCoro::Task<SmtpReply> SmtpClient::ehlo(QString clientName)
{
    SmtpReply reply = co_await checked(SmtpCommand::ehlo(clientName));
    if (reply.isPositive())
        _capabilities = parseEhloReply(reply);
    co_return reply;
}

QCoro::Task<SmtpReply> SmtpClient::startTls()
{
    if (_encrypted)
        throw StateError(QStringLiteral("The SMTP connection is already encrypted"));
    SmtpReply reply = co_await checked(SmtpCommand::startTls());
    // What the server offered in plain text must not count inside TLS; the next ehlo() fills the
    // capabilities again.
    if (reply.isPositive())
        _capabilities = {};
    co_return reply;
}

// Runs a login of any mechanism. Each 334 is met with the next answer, then once with the
// fallback, and one more 334 drops the connection. With LOGIN the first two get the user name and
// the password, a third gets the fallback and a fourth ends it.
QCoro::Task<SmtpReply> SmtpClient::authenticate(QByteArray mechanism, QByteArray initialResponse,
                                                QList<QByteArray> answers, QByteArray fallback)
{
    // Asked before the encryption test, so that a lost connection is reported as lost and not as
    // unencrypted.
    requireUsable("AUTH");
    requireEncrypted();
    const QByteArray name = "AUTH " + mechanism;
    // Uses exchange() rather than checked(), so that a refusal is raised below under the name that
    // includes the mechanism.
    SmtpReply reply = co_await exchange(SmtpCommand::auth(mechanism, initialResponse));
    qsizetype next = 0;
    bool fellBack = false;
    while (reply.code == 334) {
        if (next < answers.size()) {
            const QByteArray answer = answers[next];
            ++next;
            reply = co_await exchange(SmtpCommand::saslResponse(answer));
        } else if (!fellBack) {
            fellBack = true;
            reply = co_await exchange(SmtpCommand::saslResponse(fallback));
        } else {
            dropWith(SmtpProtocolError(QStringLiteral("The SMTP server kept asking for more during %1")
                                           .arg(QString::fromLatin1(name))));
        }
    }
    if (reply.isFailure())
        throw SmtpException(name, reply);
    co_return reply;
}

QCoro::Task<SmtpReply> SmtpClient::authenticatePlain(QString user, QString password)
{
    // The initial response carries both user and password, so a 334 is unexpected; "*" is the SASL
    // way to cancel the exchange.
    return authenticate("PLAIN", saslPlainResponse(user, password), {}, "*");
}

QCoro::Task<SmtpReply> SmtpClient::authenticateLogin(QString user, QString password)
{
    // The order matters: the server asks for the user name first and the password second, each in
    // base64.
    return authenticate("LOGIN", {}, {user.toUtf8().toBase64(), password.toUtf8().toBase64()}, "*");
}

QCoro::Task<SmtpReply> SmtpClient::authenticateXOAuth2(QString user, QString accessToken)
{
    // The token goes out in the initial response and there are no further answers, so a 334 gets
    // the fallback at once.
    return authenticate("XOAUTH2", saslXOAuth2Response(user, accessToken), {}, "");
}

QCoro::Task<SmtpReply> SmtpClient::sendMail(QString from, QStringList recipients, QByteArray message)
{
    if (recipients.isEmpty())
        throw ArgumentError(QStringLiteral("A message needs at least one recipient"));
    // Every address is checked before anything is sent.
    SmtpCommand mail = SmtpCommand::mailFrom(from);
    QList<SmtpCommand> rcpts;
    for (const QString& recipient : recipients)
        rcpts.append(SmtpCommand::rcptTo(recipient));
    requireUsable("MAIL FROM");

    SmtpReply reply = co_await checked(std::move(mail));
    if (!reply.isPositive())
        co_return reply;
    // One refused recipient ends the whole call through checked(), before DATA, so the message
    // then goes to nobody.
    for (SmtpCommand& rcpt : rcpts) {
        reply = co_await checked(std::move(rcpt));
        if (!reply.isPositive())
            co_return reply;
    }
    reply = co_await checked(SmtpCommand::data());
    // 354 is the only go-ahead for the message. After a positive reply it is unclear what the
    // server expects next, so the connection is given up.
    if (reply.isPositive())
        dropWith(SmtpProtocolError(QStringLiteral("The SMTP server answered DATA with %1 instead of 354").arg(reply.code)));
    if (reply.code != 354)
        co_return reply;
    QByteArray payload = smtpDataPayload(message);
    // The payload has been built, so the original need not stay in memory during the transfer.
    message.clear();
    const QString log = QStringLiteral("C: <message, %1 bytes>").arg(payload.size());
    // Called before roundTrip() writes, so that the first signals about written bytes already
    // count as progress.
    beginMessage();
    reply = co_await roundTrip("DATA", std::move(payload), log);
    if (reply.isFailure())
        throw SmtpException("DATA", reply);
    co_return reply;
}

// ---- the message's progress ----

void SmtpClient::beginMessage()
{
    _writingMessage = true;
    // Starts at the maximum so that the first measurement counts as progress.
    _leastUntaken = std::numeric_limits<qint64>::max();
    armTakenCheck();
    Q_EMIT messageProgress();
}

void SmtpClient::armTakenCheck()
{
    if (!_takenCheck)
        _takenCheck = timers().start(kTakenCheck, [this] {
            // Cleared first, because checkMessageTaken() can arm a new timer only when none is
            // set.
            _takenCheck.reset();
            checkMessageTaken();
        });
}

void SmtpClient::checkMessageTaken()
{
    if (!_writingMessage || !_socket)
        return;
    const qint64 untaken = bytesNotYetTakenByPeer(*_socket);
    // Only a new low is progress: readings of 900, 900, 400 and 0 bytes give three signals, and
    // the last one ends the tracking.
    if (untaken < _leastUntaken) {
        _leastUntaken = untaken;
        Q_EMIT messageProgress();
    }
    if (untaken == 0)
        endMessage();
    else
        armTakenCheck();
}

void SmtpClient::endMessage()
{
    _writingMessage = false;
    _takenCheck.reset();
}

QCoro::Task<SmtpReply> SmtpClient::quit() { co_return co_await checked(SmtpCommand::quit()); }

// ---- closing ----

QCoro::Task<void> SmtpClient::close()
{
    const QPointer<SmtpClient> self(this);
    // QUIT is skipped while another command waits, since roundTrip() would refuse it.
    if (isConnected() && !_pending) {
        try {
            co_await withTimeout(quit(), _limits.quit, QStringLiteral("No reply to QUIT from the SMTP server"), timers());
        } catch (...) {
            // closing never fails: the disconnect below ends it either way
        }
        // The client may have been destroyed while QUIT was awaited; no member may be touched
        // then.
        if (!self)
            co_return;
    }
    co_await disconnectFromHost();
}

QCoro::Task<void> SmtpClient::disconnectFromHost()
{
    if (!_socket)
        co_return;
    // Held locally so that the waiter outlives the client if that is destroyed during the wait.
    const auto closed = _closedWaiter;
    // Set before the socket closes, so that onDisconnected() takes the close as expected and only
    // settles _closedWaiter.
    _state = State::closed;
    _phaseTimer.reset();
    endMessage();
    const auto gone = std::make_exception_ptr(SmtpConnectionLost(QStringLiteral("The SMTP client disconnected")));
    if (_connectWaiter)
        _connectWaiter->fail(gone);
    if (const auto pending = std::exchange(_pending, nullptr))
        pending->waiter->fail(gone);
    co_await closeSocketWithin(_socket, closed, _limits.disconnect, timers());
}

void SmtpClient::abort()
{
    if (!_socket)
        return;
    // Sends no QUIT and does not wait: a pending connect or command fails at once with
    // SmtpCancelled.
    failConnection(std::make_exception_ptr(SmtpCancelled(QStringLiteral("The SMTP operation was cancelled"))));
}
