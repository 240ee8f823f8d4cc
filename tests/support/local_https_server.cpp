/*
 * Runs an HTTPS server inside the test process on a loopback port and answers each request from a
 * queue of prepared replies, or from a handler once the queue is empty. The listener passes raw
 * descriptors to the server, which gives each one its own connection object for TLS, parsing and
 * streaming the reply. Connections record what they receive and send in the server's shared lists
 * and emit changed(), the signal that waitUntil sleeps on. A connection answers one request at a
 * time; bytes that arrive meanwhile stay buffered until the reply is finished. Signals and timers
 * drive everything, so nothing moves while the thread is blocked.
 */
#include "tests/support/local_https_server.h"

#include "tests/support/test_ca.h"

#include "core/clock.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>

#include <QCoroSignal>

#include <stdexcept>

namespace {

// Applies while the blank line that ends the head is still missing: once more than this is
// buffered without it, the connection is aborted.
constexpr qsizetype kMaxRequestHead = 64 * 1024;
// Bounds a declared Content-Length as well as the sum of the decoded chunks of a chunked body.
constexpr qint64 kMaxRequestBody = 64 * 1024 * 1024;
// Largest body piece per write, and so the largest chunk in chunked framing.
constexpr qint64 kPiece = 16 * 1024;
// pump stops adding body pieces once the plain and encrypted bytes still unsent reach this. A huge
// generated body therefore stays small in memory, and bodyBytesSent roughly follows what the
// client has taken.
constexpr qint64 kWriteHighWater = 64 * 1024;

bool sameName(const QByteArray& a, const QByteArray& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

QByteArray reasonFor(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Content Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Takes over the raw descriptor instead of letting QTcpServer wrap it in a plain QTcpSocket,
// because the connection has to adopt it with a QSslSocket.
class Listener : public QTcpServer {
public:
    explicit Listener(std::function<void(qintptr)> onConnection) : _onConnection(std::move(onConnection)) {}

protected:
    void incomingConnection(qintptr descriptor) override { _onConnection(descriptor); }

private:
    std::function<void(qintptr)> _onConnection;
};

}  // namespace

// The first match wins when a name is repeated. Use hasHeader to tell an absent header from an
// empty one.
QByteArray LocalHttpsRequest::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers)
        if (sameName(key, name))
            return value;
    return {};
}

bool LocalHttpsRequest::hasHeader(const QByteArray& name) const
{
    for (const auto& entry : headers)
        if (sameName(entry.first, name))
            return true;
    return false;
}

QByteArray LocalHttpsRequest::path() const
{
    // Splits at the first '?', as query() does: "/list?a=1?b" has the path "/list" and the query
    // "a=1?b". Percent escapes stay as sent.
    const qsizetype q = target.indexOf('?');
    return q < 0 ? target : target.left(q);
}

QUrlQuery LocalHttpsRequest::query() const
{
    const qsizetype q = target.indexOf('?');
    return q < 0 ? QUrlQuery() : QUrlQuery(QString::fromLatin1(target.mid(q + 1)));
}

QUrlQuery LocalHttpsRequest::formBody() const
{
    // QUrlQuery does not read '+' as a space, so that is done before parsing. A real plus arrives
    // as %2B and is still encoded here, so "q=a+b%2Bc" keeps it.
    QByteArray text = body;
    text.replace('+', ' ');
    return QUrlQuery(QString::fromUtf8(text));
}

LocalHttpsReply LocalHttpsReply::text(QByteArray body, int status)
{
    LocalHttpsReply r;
    r.status = status;
    r.body = std::move(body);
    r.header("Content-Type", "text/plain; charset=utf-8");
    return r;
}

LocalHttpsReply LocalHttpsReply::json(QByteArray body, int status)
{
    LocalHttpsReply r;
    r.status = status;
    r.body = std::move(body);
    r.header("Content-Type", "application/json; charset=utf-8");
    return r;
}

// The body stays empty, so writeHead adds "Content-Length: 0" and the client can reuse the
// connection for the next hop.
LocalHttpsReply LocalHttpsReply::redirect(QByteArray location, int status)
{
    LocalHttpsReply r;
    r.status = status;
    r.header("Location", std::move(location));
    return r;
}

LocalHttpsReply LocalHttpsReply::unsized(qint64 bytes, Framing framing)
{
    LocalHttpsReply r;
    r.generatedBytes = bytes;
    r.framing = framing;
    return r;
}

// The full length goes into generatedBytes so that the head declares it, while pump stops earlier.
// stalling(1000, 10) declares 1000 and sends 10 bytes; the delivery then never becomes complete.
LocalHttpsReply LocalHttpsReply::stalling(qint64 declaredLength, qint64 sentBytes)
{
    LocalHttpsReply r;
    r.generatedBytes = declaredLength;
    r.stallAfterBytes = sentBytes;
    return r;
}

// Keeps a pointer to the timer source, which must outlive the reply, its copies and the
// connections sending it. With no body set, the first byte waits for the first tick.
LocalHttpsReply LocalHttpsReply::dripping(qint64 declaredLength, std::chrono::milliseconds every, ITimerSource& timers)
{
    LocalHttpsReply r;
    r.generatedBytes = declaredLength;
    r.dripTimers = &timers;
    r.dripEvery = every;
    return r;
}

// One accepted connection: reads requests, answers them one at a time.
class LocalHttpsServer::Connection : public QObject {
public:
    Connection(LocalHttpsServer* server, qintptr descriptor) : QObject(server), _server(server)
    {
        _socket = new QSslSocket(this);
        _socket->setSslConfiguration(server->_config);
        connect(_socket, &QSslSocket::readyRead, this, &Connection::onReadyRead);
        // pump counts the plain and the encrypted buffer together, so a drain of either one can
        // make room for more.
        connect(_socket, &QSslSocket::bytesWritten, this, &Connection::pump);
        connect(_socket, &QSslSocket::encryptedBytesWritten, this, &Connection::pump);
        connect(_socket, &QSslSocket::stateChanged, this, [this](QAbstractSocket::SocketState state) {
            if (state == QAbstractSocket::UnconnectedState)
                onGone();
        });
        // A client that refuses our certificate aborts; that is a close like any other.
        connect(_socket, &QSslSocket::sslErrors, this, [](const QList<QSslError>&) {});
        if (!_socket->setSocketDescriptor(descriptor)) {
            // Deferred, because the constructor is still running.
            deleteLater();
            return;
        }
        _socket->startServerEncryption();
    }

private:
    void onReadyRead()
    {
        // Bytes are collected even during a reply, and pump returns to them when that reply is
        // done.
        _in.append(_socket->readAll());
        if (!_replying)
            tryRequest();
    }

    // Parses from the start of _in on each call and consumes nothing until a whole request is
    // there, so an incomplete one is simply retried on the next readyRead. Must not run while a
    // reply is in progress, since it replaces _reply and _delivery.
    void tryRequest()
    {
        const qsizetype end = _in.indexOf("\r\n\r\n");
        if (end < 0) {
            if (_in.size() > kMaxRequestHead)
                _socket->abort();
            return;
        }
        LocalHttpsRequest request;
        // Splitting at '\n' leaves a '\r' at the end of the lines, which the trimming below
        // removes.
        const QList<QByteArray> lines = _in.left(end).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        if (requestLine.size() != 3) {
            _socket->abort();
            return;
        }
        request.method = requestLine.at(0);
        request.target = requestLine.at(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            // The first colon separates name and value, so "Host: localhost:8443" keeps its port.
            // Lines without a colon or without a name are skipped.
            const qsizetype colon = line.indexOf(':');
            if (colon > 0)
                request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
        qsizetype pos = end + 4;
        if (sameName(request.header("Transfer-Encoding"), "chunked")) {
            // Small and strict: enough for tests that send chunked bodies.
            for (;;) {
                const qsizetype nl = _in.indexOf("\r\n", pos);
                if (nl < 0)
                    return;
                bool ok = false;
                // The size is hexadecimal and anything after ';' is dropped: "1a;x=y" means 26
                // bytes.
                const qint64 size = _in.mid(pos, nl - pos).split(';').value(0).trimmed().toLongLong(&ok, 16);
                if (!ok || size < 0 || request.body.size() + size > kMaxRequestBody) {
                    _socket->abort();
                    return;
                }
                // The data needs its own closing CRLF too. For "5\r\nhello\r\n" at position 0, nl
                // is 1, the data starts at 3 and the next chunk at 1 + 2 + 5 + 2 = 10.
                if (_in.size() < nl + 2 + size + 2)
                    return;
                if (size == 0) {
                    pos = nl + 4;
                    break;
                }
                request.body.append(_in.mid(nl + 2, size));
                pos = nl + 2 + size + 2;
            }
        } else {
            bool ok = true;
            const QByteArray declared = request.header("Content-Length");
            // A missing header means no body, but one that is not a number clears ok and aborts
            // the connection.
            const qint64 length = declared.isNull() ? 0 : declared.toLongLong(&ok);
            if (!ok || length < 0 || length > kMaxRequestBody) {
                _socket->abort();
                return;
            }
            if (_in.size() - pos < length)
                return;
            request.body = _in.mid(pos, length);
            pos += length;
        }
        // Whatever follows belongs to the client's next request and stays in the buffer.
        _in.remove(0, pos);
        _closeAfter = sameName(request.header("Connection"), "close");

        // Both lists grow together, which keeps them index-aligned, and they do so before the
        // handler runs, so a handler already finds its request in requests().
        _server->_requests.append(request);
        _server->_deliveries.append(LocalHttpsDelivery{});
        // Kept as an index because other connections append to the same list, which may move its
        // elements.
        _delivery = _server->_deliveries.size() - 1;
        _reply = _server->replyFor(request);
        _replying = true;
        Q_EMIT _server->changed();

        if (_reply.dropConnection) {
            // Marked complete so that onGone does not blame the client for this close. _replying
            // stays true, so later input is not parsed.
            _server->_deliveries[_delivery].complete = true;
            _socket->disconnectFromHost();
            return;
        }
        // With this connection as the timer's context, the call is dropped if the connection is
        // destroyed during the delay.
        if (_reply.headDelay.count() > 0)
            QTimer::singleShot(_reply.headDelay, this, &Connection::writeHead);
        else
            writeHead();
    }

    void writeHead()
    {
        if (_socket->state() != QAbstractSocket::ConnectedState)
            return;
        const LocalHttpsReply& r = _reply;
        // With this framing the end of the connection is the only sign of the end of the body.
        if (r.framing == LocalHttpsReply::Framing::close)
            _closeAfter = true;
        QByteArray head = "HTTP/1.1 " + QByteArray::number(r.status) + ' ' + reasonFor(r.status) + "\r\n";
        bool hasLength = false;
        bool hasConnection = false;
        // Headers set on the reply win over the generated ones, so a test can declare a length
        // that differs from what is sent.
        for (const auto& [name, value] : r.headers) {
            hasLength = hasLength || sameName(name, "Content-Length");
            hasConnection = hasConnection || sameName(name, "Connection");
            head += name + ": " + value + "\r\n";
        }
        _total = r.body.size() + r.generatedBytes;
        // `body` goes out at once and only the generated bytes drip. With 10 body bytes and 3
        // generated ones, the limit is 10 at first, then 11, 12 and 13.
        _dripped = r.body.size();
        if (r.dripTimers)
            dripLater();
        if (r.framing == LocalHttpsReply::Framing::contentLength && !hasLength)
            head += "Content-Length: " + QByteArray::number(_total) + "\r\n";
        if (r.framing == LocalHttpsReply::Framing::chunked)
            head += "Transfer-Encoding: chunked\r\n";
        if (_closeAfter && !hasConnection)
            head += "Connection: close\r\n";
        head += "\r\n";
        _socket->write(head);
        _sent = 0;
        // Set after the head is written, so that no pump call can put body bytes in front of it.
        // The direct call below also completes a reply with an empty body.
        _writingBody = true;
        pump();
    }

    // Writes the body a piece at a time as the client takes it.
    void pump()
    {
        // The socket's signals call this at any time, also between replies.
        if (!_writingBody || _socket->state() != QAbstractSocket::ConnectedState)
            return;
        const LocalHttpsReply& r = _reply;
        qint64 limit = r.stallAfterBytes >= 0 ? qMin(r.stallAfterBytes, _total) : _total;
        if (r.dripTimers)
            limit = qMin(limit, _dripped);
        while (_sent < limit && _socket->bytesToWrite() + _socket->encryptedBytesToWrite() < kWriteHighWater) {
            const qint64 n = qMin(kPiece, limit - _sent);
            QByteArray piece;
            // A piece never mixes `body` with generated bytes: 10 body bytes and 20000 generated
            // ones go out as 10, 16384 and 3616.
            if (_sent < r.body.size())
                piece = r.body.mid(_sent, qMin<qint64>(n, r.body.size() - _sent));
            else
                piece = QByteArray(n, 'x');
            if (r.framing == LocalHttpsReply::Framing::chunked)
                _socket->write(QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n");
            else
                _socket->write(piece);
            _sent += piece.size();
            _server->_deliveries[_delivery].bodyBytesSent = _sent;
        }
        if (_sent < _total)
            return;  // more to come, or stalled for good
        // Cleared before changed() is emitted, so a pump call from there cannot finish the same
        // reply twice.
        _writingBody = false;
        if (r.framing == LocalHttpsReply::Framing::chunked)
            _socket->write("0\r\n\r\n");
        _server->_deliveries[_delivery].complete = true;
        Q_EMIT _server->changed();
        // disconnectFromHost still sends what is buffered. _replying stays true, so no further
        // request is read.
        if (_closeAfter) {
            _socket->disconnectFromHost();
            return;
        }
        _replying = false;
        // No readyRead comes again for bytes already taken from the socket, so a buffered request
        // has to be started here. This replaces _reply, so nothing after it may use r.
        if (!_in.isEmpty())
            tryRequest();
    }

    void dripLater()
    {
        // Each tick allows one byte more and arms the next tick, until the body is finished.
        _drip = _reply.dripTimers->start(_reply.dripEvery, [this] {
            ++_dripped;
            pump();
            if (_writingBody)
                dripLater();
        });
    }

    void onGone()
    {
        _drip.reset();
        // Counts a connection once, even if the unconnected state is reported again.
        if (_gone)
            return;
        _gone = true;
        // _replying also guards the index: a connection aborted before its first request still has
        // -1 in _delivery.
        if (_replying && !_server->_deliveries[_delivery].complete)
            _server->_deliveries[_delivery].peerClosed = true;
        ++_server->_closed;
        Q_EMIT _server->changed();
        // Deferred, because an abort inside tryRequest can lead here while that method is still on
        // the stack.
        deleteLater();
    }

    LocalHttpsServer* _server;
    QSslSocket* _socket = nullptr;
    QByteArray _in;
    LocalHttpsReply _reply;
    qsizetype _delivery = -1;
    qint64 _total = 0;
    qint64 _sent = 0;
    qint64 _dripped = 0;  // body bytes the drip allows so far
    std::unique_ptr<TimerHandle> _drip;
    // True from a parsed request to the end of its reply, including the head delay.
    bool _replying = false;
    bool _writingBody = false;
    bool _closeAfter = false;
    bool _gone = false;
};

LocalHttpsServer::LocalHttpsServer() : LocalHttpsServer(TestCa::shared()) {}

LocalHttpsServer::LocalHttpsServer(const TestCa& ca) : LocalHttpsServer(ca.serverConfiguration()) {}

LocalHttpsServer::LocalHttpsServer(QSslConfiguration serverConfiguration) : _config(std::move(serverConfiguration))
{
    _listener = std::make_unique<Listener>([this](qintptr descriptor) { accept(descriptor); });
    // Port 0 lets the system pick a free port, so servers in parallel tests do not collide.
    if (!_listener->listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("local HTTPS server cannot listen: " + _listener->errorString().toStdString());
    _port = _listener->serverPort();
    _handler = [](const LocalHttpsRequest&) { return LocalHttpsReply::text("not found", 404); };
}

LocalHttpsServer::~LocalHttpsServer()
{
    _listener->close();
}

QUrl LocalHttpsServer::url(const QString& pathAndQuery) const
{
    // The path is inserted last, so a "%20" in it is not taken for a placeholder.
    return QUrl(QStringLiteral("https://localhost:%1%2").arg(_port).arg(pathAndQuery));
}

void LocalHttpsServer::respondWith(LocalHttpsReply reply)
{
    // The handler keeps the reply and returns a copy per request. It replaces any earlier handler,
    // but queued replies still go first.
    _handler = [reply = std::move(reply)](const LocalHttpsRequest&) { return reply; };
}

void LocalHttpsServer::accept(qintptr descriptor)
{
    // Counted before the TLS handshake, so a client that rejects the certificate counts too.
    ++_accepted;
    new Connection(this, descriptor);  // owned by this server; deletes itself when closed
}

LocalHttpsReply LocalHttpsServer::replyFor(const LocalHttpsRequest& request)
{
    if (!_queue.empty()) {
        LocalHttpsReply reply = std::move(_queue.front());
        _queue.pop_front();
        return reply;
    }
    // A throwing handler, or an empty one, becomes a 500 with the message in its body, because
    // exceptions must not pass through Qt's event delivery.
    try {
        return _handler(request);
    } catch (const std::exception& e) {
        return LocalHttpsReply::text(QByteArray("handler failed: ") + e.what(), 500);
    }
}

// Tests the condition before the first wait and again after each changed() or timeout. A condition
// on state that does not emit changed() is therefore noticed late.
QCoro::Task<bool> LocalHttpsServer::waitUntil(std::function<bool()> condition, std::chrono::milliseconds timeout)
{
    QElapsedTimer elapsed;
    elapsed.start();
    QPointer<LocalHttpsServer> self(this);
    while (!condition()) {
        // Recomputed each round so that frequent signals do not extend the timeout: after 45 of 60
        // seconds, 15 are left.
        const auto left = timeout - std::chrono::milliseconds(elapsed.elapsed());
        if (left.count() <= 0)
            co_return false;
        co_await qCoro(this, &LocalHttpsServer::changed, left);
        // The server may have been destroyed during the wait, and the condition may refer to it,
        // so it is not called again.
        if (!self)
            co_return false;
    }
    co_return true;
}
