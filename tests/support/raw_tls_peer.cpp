/*
 * Plays a script to one TLS client with OpenSSL working on memory instead of a socket.
 * onReadyRead() puts the client's encrypted bytes into _toServer, finishes the handshake and
 * collects the decrypted text in _buffer, where advance() matches it against the steps using
 * ScriptedImapServer's parser and matcher. What OpenSSL produces waits in _toClient until flush()
 * writes it to the socket, so a call that makes OpenSSL write needs a flush() after it. _closed
 * ends the script, and _next marks how far it got for verify().
 */
#include "tests/support/raw_tls_peer.h"

#include "tests/support/test_ca.h"

#include <QCoroSignal>
#include <QTcpServer>
#include <QTcpSocket>

#include <openssl/ssl.h>

#include <stdexcept>

RawTlsPeer::RawTlsPeer(const QString& script, Handshake handshake) : RawTlsPeer(script, TestCa::shared(), handshake) {}

RawTlsPeer::RawTlsPeer(const QString& script, const TestCa& ca, Handshake handshake)
    : _handshake(handshake), _steps(ScriptedImapServer::parse(script)), _listener(std::make_unique<QTcpServer>())
{
    _ctx = SSL_CTX_new(TLS_server_method());
    if (!_ctx || SSL_CTX_use_certificate_chain_file(_ctx, ca.serverChainPath.toLocal8Bit().constData()) != 1
        || SSL_CTX_use_PrivateKey_file(_ctx, ca.serverKeyPath.toLocal8Bit().constData(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("raw TLS peer: the test certificate could not be loaded");
    // Nothing after the handshake but what the script sends.
    SSL_CTX_set_num_tickets(_ctx, 0);
    connect(_listener.get(), &QTcpServer::newConnection, this, &RawTlsPeer::accept);
    if (!_listener->listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("raw TLS peer could not listen");
}

RawTlsPeer::~RawTlsPeer()
{
    if (_socket) {
        // abort() can emit disconnected at once, and the lambda connected in accept() would then
        // run on an object being destroyed.
        QObject::disconnect(_socket, nullptr, this, nullptr);
        _socket->abort();
        delete _socket;
    }
    if (_ssl)
        SSL_free(_ssl);  // and both BIOs
    if (_ctx)
        SSL_CTX_free(_ctx);
}

quint16 RawTlsPeer::port() const { return _listener->serverPort(); }

void RawTlsPeer::accept()
{
    while (QTcpSocket* socket = _listener->nextPendingConnection()) {
        ++_connections;
        // _ssl stays set after the first client has gone, so a later connection is refused even
        // when _socket is null again.
        if (_socket || _ssl) {
            _failures.append(QStringLiteral("unexpected connection #%1").arg(_connections));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        _socket = socket;
        connect(socket, &QTcpSocket::readyRead, this, &RawTlsPeer::onReadyRead);
        connect(socket, &QTcpSocket::disconnected, this, [this] {
            _clientGone = true;
            Q_EMIT disconnected();
        });
        _ssl = SSL_new(_ctx);
        _toServer = BIO_new(BIO_s_mem());
        _toClient = BIO_new(BIO_s_mem());
        SSL_set_bio(_ssl, _toServer, _toClient);
        SSL_set_accept_state(_ssl);
    }
}

void RawTlsPeer::onReadyRead()
{
    const QByteArray bytes = _socket->readAll();
    if (_closed || bytes.isEmpty())
        return;
    BIO_write(_toServer, bytes.constData(), static_cast<int>(bytes.size()));
    // The read that completes the handshake may already carry application data, so an established
    // session falls through to the decrypting loop instead of waiting for another readyRead.
    if (!_established) {
        handshake();
        if (!_established)
            return;
    }
    char chunk[16 * 1024];
    size_t got = 0;
    while (SSL_read_ex(_ssl, chunk, sizeof chunk, &got) == 1) {
        _received.append(chunk, static_cast<qsizetype>(got));
        _buffer.append(chunk, static_cast<qsizetype>(got));
    }
    // Reading can make OpenSSL queue records of its own, such as an alert, and these go out before
    // the script's next bytes.
    flush();
    advance();
}

void RawTlsPeer::handshake()
{
    const int result = SSL_do_handshake(_ssl);
    if (result == 1) {
        _established = true;
        flush();
        return;
    }
    const int code = SSL_get_error(_ssl, result);
    if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
        // A client that refuses the certificate is a test's outcome, not a script failure.
        flush();
        _closed = true;
        return;
    }
    // Nothing pending means the client's first flight is still incomplete; the cut waits until
    // OpenSSL has written its answer.
    const auto pending = static_cast<qint64>(BIO_ctrl_pending(_toClient));
    if (_handshake == Handshake::complete || pending == 0) {
        flush();
        return;
    }
    // With 3000 bytes pending, 1500 go out and the rest stays in the BIO, so the client is left
    // with a partial flight.
    flush(pending / 2);
    _cut = _closed = true;
    if (_handshake == Handshake::cutWithReset)
        ScriptedImapServer::resetConnection(_socket);
    else
        _socket->disconnectFromHost();
}

// A negative upTo drains the BIO. Otherwise the last read is shortened to the room left, so that
// no more than upTo bytes are sent.
void RawTlsPeer::flush(qint64 upTo)
{
    QByteArray out;
    char chunk[16 * 1024];
    while (upTo < 0 || out.size() < upTo) {
        const qint64 room = upTo < 0 ? qint64(sizeof chunk) : std::min<qint64>(sizeof chunk, upTo - out.size());
        const int got = BIO_read(_toClient, chunk, static_cast<int>(room));
        if (got <= 0)
            break;
        out.append(chunk, got);
    }
    if (!out.isEmpty() && _socket) {
        _socket->write(out);
        _socket->flush();
    }
}

void RawTlsPeer::fail(QString why)
{
    // The bytes that did not match stay in _buffer, and verify() quotes them beside the step where
    // the script stopped.
    _failures.append(std::move(why));
    _closed = true;
    if (_socket)
        _socket->abort();
}

void RawTlsPeer::advance()
{
    using Kind = Step::Kind;
    while (!_closed && !_stalled && _next < _steps.size()) {
        const Step& step = _steps[_next];
        switch (step.kind) {
        case Kind::send: {
            size_t written = 0;
            SSL_write_ex(_ssl, step.bytes.constData(), static_cast<size_t>(step.bytes.size()), &written);
            flush();
            ++_next;
            break;
        }
        case Kind::expect:
        case Kind::data: {
            QString why;
            const auto match = ScriptedImapServer::takeClientBytes(step, _next + 1, _buffer, why);
            if (match == ScriptedImapServer::Match::mismatch)
                fail(why);
            if (match != ScriptedImapServer::Match::taken)
                return;
            ++_next;
            break;
        }
        case Kind::endTls:
        case Kind::close:
            ++_next;
            // This only writes close_notify into _toClient; flush() has to send it before a close
            // step starts the TCP shutdown.
            SSL_shutdown(_ssl);
            flush();
            if (step.kind == Kind::close) {
                _closed = true;
                _socket->disconnectFromHost();
            }
            break;
        case Kind::reset:
            ++_next;
            _closed = true;
            ScriptedImapServer::resetConnection(_socket);
            break;
        case Kind::stall:
            ++_next;
            _stalled = true;
            break;
        case Kind::pause:
        case Kind::startTls:
            fail(QStringLiteral("step %1: not played by the raw TLS peer").arg(_next + 1));
            return;
        }
    }
    // No later step can claim these bytes, so they move to _extra and verify() reports them.
    if ((_stalled || _next == _steps.size()) && !_buffer.isEmpty()) {
        _extra += _buffer;
        _buffer.clear();
    }
}

QString RawTlsPeer::verify() const
{
    return ScriptedImapServer::problemsOf(_failures, _connections, _steps, _next, _buffer, _extra);
}

QCoro::Task<void> RawTlsPeer::waitForDisconnect(std::chrono::milliseconds limit)
{
    // A disconnect that has already happened will not be signalled again, and waiting for it would
    // last the whole limit.
    if (_clientGone || !_socket)
        co_return;
    co_await qCoro(this, &RawTlsPeer::disconnected, limit);
}
