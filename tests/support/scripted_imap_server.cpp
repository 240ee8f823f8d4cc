/*
 * Turns a text script into steps and plays them against a client over TLS or plain TCP. accept()
 * sets up the connection, and advance() runs steps from _next until one has to wait: for client
 * bytes, for encryption, for resume(), or for a new connection after a scripted close. Each of
 * those events calls advance() again, directly or through start(), so the position in _next and
 * the flags carry the whole state between calls. The static helpers hold no state, which lets
 * RawTlsPeer share the same matching and reporting.
 */
#include "tests/support/scripted_imap_server.h"

#include "core/socket_send_queue.h"
#include "tests/support/test_ca.h"

#include <QCoroSignal>
#include <QSslSocket>
#include <QStringList>
#include <QTimer>

#include <sys/socket.h>

#include <algorithm>
#include <iterator>
#include <utility>

// Takes the bare descriptor before QTcpServer wraps it in a plain QTcpSocket, so that accept() can
// build a QSslSocket, which can start TLS at once or later. The owner holds this listener, so the
// raw pointer stays valid.
class ScriptedImapServer::Listener : public QTcpServer {
public:
    explicit Listener(ScriptedImapServer* owner) : _owner(owner) {}

protected:
    void incomingConnection(qintptr descriptor) override { _owner->accept(descriptor); }

private:
    ScriptedImapServer* _owner;
};

// Splits a script into steps and throws std::invalid_argument on a line it cannot read. "S: * OK"
// becomes a send of "* OK\r\n", "C| abc" an expect of "abc" without a line end, and "C:" alone an
// expect of "\r\n".
std::vector<ScriptedImapServer::Step> ScriptedImapServer::parse(const QString& script)
{
    std::vector<Step> steps;
    for (QString line : script.split(QLatin1Char('\n'))) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#')))
            continue;
        // The one-letter steps.
        static const std::pair<QLatin1Char, Step::Kind> kLetters[] = {
            {QLatin1Char('X'), Step::Kind::close},    {QLatin1Char('W'), Step::Kind::stall},
            {QLatin1Char('P'), Step::Kind::pause},    {QLatin1Char('T'), Step::Kind::startTls},
            {QLatin1Char('D'), Step::Kind::data},     {QLatin1Char('R'), Step::Kind::reset},
            {QLatin1Char('N'), Step::Kind::endTls},
        };
        // A letter counts only when it is the whole trimmed line, so it may be indented. C and S
        // lines are read from the untrimmed line and must start in the first column.
        const auto letter = std::find_if(std::begin(kLetters), std::end(kLetters), [&](const auto& entry) {
            return trimmed.size() == 1 && trimmed.front() == entry.first;
        });
        if (letter != std::end(kLetters)) {
            steps.push_back({letter->second, {}});
            continue;
        }
        if (line.size() < 2 || (line[1] != QLatin1Char(':') && line[1] != QLatin1Char('|')))
            throw std::invalid_argument("bad script line: " + line.toStdString());
        const bool crlf = line[1] == QLatin1Char(':');
        QString text = line.mid(2);
        // Only one space is dropped; further leading spaces and any trailing ones belong to the
        // bytes that are sent or compared.
        if (text.startsWith(QLatin1Char(' ')))
            text.remove(0, 1);
        QByteArray bytes = text.toUtf8();
        if (crlf)
            bytes += "\r\n";
        if (line[0] == QLatin1Char('C'))
            steps.push_back({Step::Kind::expect, bytes});
        else if (line[0] == QLatin1Char('S'))
            steps.push_back({Step::Kind::send, bytes});
        else
            throw std::invalid_argument("bad script line: " + line.toStdString());
    }
    return steps;
}

ScriptedImapServer::ScriptedImapServer(const QString& script, Mode mode, QObject* parent)
    : ScriptedImapServer(parse(script), mode, parent)
{
}

ScriptedImapServer::ScriptedImapServer(std::vector<Step> steps, Mode mode, QObject* parent)
    : QObject(parent), _mode(mode), _steps(std::move(steps)), _listener(std::make_unique<Listener>(this))
{
    if (!_listener->listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("scripted IMAP server could not listen");
}

ScriptedImapServer::~ScriptedImapServer()
{
    if (_socket) {
        // Keeps abort() from signalling into this object while it is being destroyed.
        QObject::disconnect(_socket, nullptr, this, nullptr);
        _socket->abort();
        delete _socket;
    }
}

quint16 ScriptedImapServer::port() const { return _listener->serverPort(); }

void ScriptedImapServer::accept(qintptr descriptor)
{
    ++_connections;
    // In plain mode it stays plain until a T step upgrades it.
    auto* socket = new QSslSocket(this);
    socket->setSocketDescriptor(descriptor);
    // Another connection is expected only where the script closed one and goes on.
    const bool expected = _connections == 1 || (_closedByScript && _next < _steps.size());
    if (!expected) {
        _failures.append(QStringLiteral("unexpected connection #%1").arg(_connections));
        socket->abort();
        socket->deleteLater();
        return;
    }
    // A late disconnected from the old socket would otherwise set _clientGone for the new
    // connection.
    if (_socket) {
        QObject::disconnect(_socket, nullptr, this, nullptr);
        _socket->deleteLater();
    }
    // Only the state of one connection is reset. _next, _received and _failures run on across
    // connections, as the script does.
    _closed = _closedByScript = _clientGone = false;
    _buffer.clear();
    _socket = socket;
    connect(socket, &QTcpSocket::readyRead, this, &ScriptedImapServer::onReadyRead);
    connect(socket, &QTcpSocket::disconnected, this, [this] {
        _clientGone = true;
        Q_EMIT disconnected();
    });
    if (_mode != Mode::plain) {
        // A CA set by presentCertificateOf() wins over the one the mode implies.
        const TestCa& ca = _ca ? *_ca : _mode == Mode::tls ? TestCa::shared() : TestCa::otherHost();
        socket->setSslConfiguration(ca.serverConfiguration());
        connect(socket, &QSslSocket::encrypted, this, &ScriptedImapServer::start);
        // a client that refuses our certificate is a test outcome, not a script failure
        socket->startServerEncryption();
    } else {
        start();
    }
}

void ScriptedImapServer::start() { advance(); }

void ScriptedImapServer::onReadyRead()
{
    // Bytes that arrive after the script closed still count in _received, but they are not matched
    // against any step.
    const QByteArray bytes = _socket->readAll();
    _received += bytes;
    if (_closed)
        return;
    _buffer += bytes;
    advance();
}

static QString printable(const QByteArray& bytes)
{
    QString out;
    for (char c : bytes.left(300)) {
        if (c == '\r')
            out += QStringLiteral("\\r");
        else if (c == '\n')
            out += QStringLiteral("\\n");
        else if (static_cast<unsigned char>(c) < 0x20)
            out += QStringLiteral("\\x%1").arg(static_cast<int>(static_cast<unsigned char>(c)), 2, 16, QLatin1Char('0'));
        else
            out += QLatin1Char(c);
    }
    if (bytes.size() > 300)
        out += QStringLiteral("...(%1 bytes)").arg(bytes.size());
    return out;
}

void ScriptedImapServer::fail(QString why)
{
    _failures.append(why);
    _closed = true;
    if (_socket)
        _socket->abort();
}

// Plays steps until one has to wait. _next moves past a step only once it is taken or acted on, so
// an expect with too few bytes is tried again on the next call.
void ScriptedImapServer::advance()
{
    while (!_closed && !_stalled && !_paused && !_upgrading && _next < _steps.size()) {
        const Step& step = _steps[_next];
        switch (step.kind) {
        case Step::Kind::send:
            _socket->write(step.bytes);
            _sent += step.bytes.size();
            _socket->flush();
            ++_next;
            break;
        case Step::Kind::expect:
        case Step::Kind::data: {
            QString why;
            const Match match = takeClientBytes(step, _next + 1, _buffer, why);
            if (match == Match::mismatch)
                fail(why);
            if (match != Match::taken)
                return;
            ++_next;
            break;
        }
        case Step::Kind::reset:
            ++_next;
            // Both flags are set before the socket goes down, because abort() can emit
            // disconnected at once and accept() relies on _closedByScript to admit the next
            // client.
            _closed = _closedByScript = true;
            resetConnection(_socket);
            break;
        case Step::Kind::endTls:
            fail(QStringLiteral("step %1: only the raw TLS peer ends TLS alone").arg(_next + 1));
            return;
        case Step::Kind::close:
            ++_next;
            _closed = _closedByScript = true;
            _socket->disconnectFromHost();
            break;
        case Step::Kind::stall:
            ++_next;
            _stalled = true;
            break;
        case Step::Kind::pause:
            ++_next;
            _paused = true;
            break;
        case Step::Kind::startTls: {
            ++_next;
            auto* ssl = qobject_cast<QSslSocket*>(_socket.data());
            // Holds back any advance() called during the handshake, so the lines after T are not
            // played until encrypted fires.
            _upgrading = true;
            ssl->setSslConfiguration((_ca ? *_ca : TestCa::shared()).serverConfiguration());
            connect(ssl, &QSslSocket::encrypted, this, [this] {
                _upgrading = false;
                advance();
            });
            ssl->startServerEncryption();
            return;
        }
        }
    }
    // With no step left to take them, remaining bytes become extra for verify() to report.
    if ((_stalled || _next == _steps.size()) && !_buffer.isEmpty()) {
        _extra += _buffer;
        _buffer.clear();
    }
}

ScriptedImapServer::Match ScriptedImapServer::takeClientBytes(const Step& step, size_t number, QByteArray& buffer,
                                                               QString& why)
{
    if (step.kind == Step::Kind::data) {
        qsizetype consumed = -1;
        // An empty message has no CRLF of its own before the dot, since the step before has
        // already taken it.
        if (buffer.startsWith(".\r\n"))
            consumed = 3;
        else if (const qsizetype at = buffer.indexOf("\r\n.\r\n"); at >= 0)
            consumed = at + 5;
        if (consumed < 0)
            return Match::incomplete;
        buffer.remove(0, consumed);
        return Match::taken;
    }
    // Only the part that has arrived is compared. Against "a1 LOGOUT\r\n", a buffer of "a1 LO" is
    // incomplete, while "a1 LIST" is a mismatch at once, without waiting for its line end.
    const qsizetype have = std::min(buffer.size(), step.bytes.size());
    if (buffer.left(have) != step.bytes.left(have)) {
        why = QStringLiteral("step %1: expected \"%2\" but the client sent \"%3\"")
                  .arg(number)
                  .arg(printable(step.bytes), printable(buffer));
        return Match::mismatch;
    }
    if (have < step.bytes.size())
        return Match::incomplete;
    buffer.remove(0, step.bytes.size());
    return Match::taken;
}

QString ScriptedImapServer::problemsOf(QStringList failures, int connections, const std::vector<Step>& steps,
                                       size_t next, const QByteArray& buffer, const QByteArray& extra)
{
    if (connections == 0)
        failures.append(QStringLiteral("the client never connected"));
    // next already points past a W that was reached, so a script ending in W leaves nothing to
    // report here, while lines after the W do.
    if (next < steps.size()) {
        const Step& step = steps[next];
        failures.append(QStringLiteral("the script stopped at step %1 (%2 \"%3\"); the client sent \"%4\"")
                            .arg(next + 1)
                            .arg(step.kind == Step::Kind::expect ? QStringLiteral("expect") : QStringLiteral("send"))
                            .arg(printable(step.bytes), printable(buffer)));
    }
    if (!extra.isEmpty())
        failures.append(QStringLiteral("the client also sent \"%1\"").arg(printable(extra)));
    return failures.join(QStringLiteral("; "));
}

void ScriptedImapServer::resetConnection(QAbstractSocket* socket)
{
    if (!socket)
        return;
    // No lingering: the close sends a reset instead of a FIN.
    const linger now{1, 0};
    ::setsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    // abort() closes the descriptor, so the linger option has to be in place before it.
    socket->abort();
}

QString ScriptedImapServer::verify() const
{
    return problemsOf(_failures, _connections, _steps, _next, _buffer, _extra);
}

// Without a socket nothing can be waiting, so the answer is true.
bool ScriptedImapServer::sentAll() const { return !_socket || bytesNotYetTakenByPeer(*_socket) == 0; }

void ScriptedImapServer::resume()
{
    // The P step itself is already behind _next, so the lines after it are played before this call
    // returns.
    _paused = false;
    advance();
}

QCoro::Task<void> ScriptedImapServer::waitForDisconnect(std::chrono::milliseconds limit)
{
    // Also returns at once when no client has connected yet, so it cannot be used to wait for one.
    if (_clientGone || !_socket)
        co_return;
    co_await qCoro(this, &ScriptedImapServer::disconnected, limit);
}
