/*
 * Sends one HTTPS request and hands the answer to a waiting coroutine. HttpsClient::send() has
 * requestBytes() check and serialise the request, then starts an HttpsExchange, whose socket and
 * timer signals move it through its phases and feed the received bytes to HttpResponseReader.
 * Success, errors, timeouts and cancellation meet in finish(), which records the first outcome,
 * drops the connection and queues done() to wake send(). There a stored failure is rethrown; a
 * response with an error status is returned like any other, so callers judge the status
 * themselves.
 */
#include "core/https_client.h"

#include "core/http_response_reader.h"
#include "core/tls_configuration.h"
#include "core/tls_peer_name.h"

#include <QNetworkProxy>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>

#include <QCoroSignal>

#include <memory>

// Why our own HTTP/1.1 reader over QSslSocket and not QNetworkAccessManager:
// QNAM has one inactivity timer, so it cannot tell "could not connect" from "no
// response head" from "body stalled"; it buffers in a worker thread before we
// can apply a running size cap; and it brings cookies, a cache, HSTS and silent
// re-sends of requests on reused connections, none of which we want for token,
// Graph or upload requests. One exchange per connection keeps every outcome
// ("closed forcibly in every case") simple.

namespace {

// Bounds what the socket holds between two reads; past it Qt stops reading and the peer has to
// wait.
constexpr qint64 kSocketReadBuffer = 256 * 1024;

bool isSafeHeaderValue(const QByteArray& value)
{
    // A line break would end the header line early and turn the rest of the value into a header of
    // its own.
    for (char c : value)
        if (c == '\r' || c == '\n' || c == '\0')
            return false;
    return true;
}

bool sameName(const QByteArray& a, const QByteArray& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

bool tooLarge(const std::exception_ptr& failure)
{
    try {
        // An exception_ptr shows its type only by being rethrown. It must not be null; the caller
        // passes the error of a failed reader, which feed() has set.
        std::rethrow_exception(failure);
    } catch (const HttpsResponseTooLargeException&) {
        return true;
    } catch (...) {
        return false;
    }
}

QSslConfiguration tlsConfiguration(const QList<QSslCertificate>& extraTrusted)
{
    QSslConfiguration config = trustedTlsConfiguration(extraTrusted);
    // ALPN offers HTTP/1.1 alone, as HttpResponseReader refuses a status line that does not start
    // with "HTTP/1.".
    config.setAllowedNextProtocols({QByteArrayLiteral("http/1.1")});
    return config;
}

QString hostText(const QUrl& url) { return url.host(QUrl::FullyDecoded); }

// One request and its answer on a socket of its own, used once. _phase moves forward from idle to
// finished, and the socket handlers look at it first, since a signal may come when the exchange is
// already past it. After start(), error and response hold the outcome once isDone() is true.
class HttpsExchange : public QObject {
    Q_OBJECT
public:
    // Members are initialised in the order they are declared, and _host, _port and _reader read
    // _request, so _request must stay ahead of them. A negative cap for other statuses loses to
    // maxBodyBytes in std::max, as requestBytes() has checked that one to be 0 or more.
    HttpsExchange(HttpsRequest request, QByteArray wire, const QSslConfiguration& config)
        : _request(std::move(request)), _wire(std::move(wire)), _host(hostText(_request.url)),
          _port(quint16(_request.url.port(443))),
          _reader(std::max(_request.limits.maxBodyBytes, _request.limits.otherStatusMaxBodyBytes),
                  sameName(_request.method, "HEAD"))
    {
        _socket = new QSslSocket(this);
        // Straight to the host: no proxy settings picked up from the environment.
        _socket->setProxy(QNetworkProxy::NoProxy);
        _socket->setSslConfiguration(config);
        _socket->setReadBufferSize(kSocketReadBuffer);
        _timer.setSingleShot(true);
        _wholeBodyTimer.setSingleShot(true);
        connect(&_timer, &QTimer::timeout, this, &HttpsExchange::onTimeout);
        // Runs beside _timer and is not restarted by arriving data, so a body that trickles in
        // steadily still meets its limit.
        connect(&_wholeBodyTimer, &QTimer::timeout, this, [this] {
            fail(TimeoutException(QStringLiteral("HTTPS response body from %1 took too long").arg(_host),
                                  wholeBodyLimit(), address()));
        });
        connect(_socket, &QSslSocket::encrypted, this, &HttpsExchange::onEncrypted);
        connect(_socket, &QSslSocket::readyRead, this, &HttpsExchange::onReadyRead);
        connect(_socket, &QSslSocket::bytesWritten, this, &HttpsExchange::onBytesWritten);
        // ignoreSslErrors() is not called, so these errors still end the handshake; they are kept
        // for onError() to name.
        connect(_socket, &QSslSocket::sslErrors, this, [this](const QList<QSslError>& errors) { _sslErrors = errors; });
        connect(_socket, &QSslSocket::errorOccurred, this, &HttpsExchange::onError);
        connect(_socket, &QSslSocket::disconnected, this, &HttpsExchange::onClosed);
    }

    // The socket is a child, destroyed after this class's own members, so it is silenced before
    // they go.
    ~HttpsExchange() override { cancel(); }

    void start()
    {
        _phase = Phase::connecting;
        // Stays armed until onEncrypted(), so one limit covers name lookup, TCP connection and TLS
        // handshake.
        arm(_request.limits.connect);
        // With an address given, that one is dialled while _host still serves as the TLS peer
        // name.
        if (_request.connectAddress)
            _socket->connectToHostEncrypted(_request.connectAddress->toString(), _port, _host);
        else
            _socket->connectToHostEncrypted(_host, _port);
    }

    // Drops the connection at once; nothing is reported any more.
    void cancel()
    {
        // From here the handlers and finish() return at once, so a cancel() from outside leaves
        // isDone() as it was and done() is not queued.
        _phase = Phase::finished;
        _timer.stop();
        _wholeBodyTimer.stop();
        if (_socket) {
            // abort() may emit disconnected on the spot; with the signals cut first it cannot lead
            // back into onClosed().
            _socket->disconnect(this);
            _socket->abort();
        }
    }

    // Ends the exchange now, reporting that it was cancelled.
    void abandon() { fail(StateError(QStringLiteral("HTTPS request to %1 was cancelled").arg(_host))); }

    bool isDone() const { return _done; }
    std::exception_ptr error;
    HttpsResponse response;

Q_SIGNALS:
    void done();

private:
    enum class Phase { idle, connecting, awaitingHead, body, finished };

    bool refused() const
    {
        // _head is fed when refused bodies have a cap of their own, and keeps the status when
        // _reader has failed and cleared its response. A status outside 200 to 299 counts as
        // refused, redirects and 304 included.
        const int status = _head.state() == HttpResponseReader::State::done ? _head.response().status
                                                                              : _reader.response().status;
        return status < 200 || status > 299;
    }

    std::chrono::milliseconds wholeBodyLimit() const
    {
        // A limit of 0 for refused bodies means they have none of their own and share the general
        // one.
        if (refused() && _request.limits.otherStatusBody.count() > 0)
            return _request.limits.otherStatusBody;
        return _request.limits.wholeBody;
    }

    // A cap of 0 is a real cap, which drops a refused body of even one byte; a negative one turns
    // this off.
    bool dropsRefusedBody() const { return _request.limits.otherStatusMaxBodyBytes >= 0 && refused(); }

    // With a cap of its own for refused bodies the reader caps at the larger of
    // the two, and the one of this status is held here.
    bool overStatusCap() const
    {
        const qint64 other = _request.limits.otherStatusMaxBodyBytes;
        if (other < 0)
            return false;
        const HttpsResponse& head = _reader.response();
        const qint64 cap = refused() ? other : _request.limits.maxBodyBytes;
        if (head.body.size() > cap)
            return true;
        // A declared length over the cap decides before the body arrives. With 4,096 for refused
        // bodies and 1,000,000 for the rest, a 404 declaring 10,000 bytes passes the reader but is
        // over the cap here. In an answer to HEAD the length describes a body that is not sent, so
        // it does not count.
        const QByteArray declared = head.header("Content-Length");
        return !sameName(_request.method, "HEAD") && !declared.isNull() && declared.trimmed().toLongLong() > cap;
    }

    void arm(std::chrono::milliseconds limit)
    {
        // Starting a running timer begins the wait anew; a limit of 0 means no limit.
        if (limit.count() > 0)
            _timer.start(limit);
        else
            _timer.stop();
    }

    void onEncrypted()
    {
        if (_phase != Phase::connecting)
            return;
        // Judged as the mail connections judge it, before the request goes out.
        if (const QString wrongName = tlsPeerNameMismatch(_socket->peerCertificate(), _host); !wrongName.isEmpty()) {
            fail(HandshakeException(QStringLiteral("Handshake error: certificate verify failed: ") + wrongName));
            return;
        }
        _phase = Phase::awaitingHead;
        arm(_request.limits.head);
        _socket->write(_wire);
        _wire.clear();
    }

    void onBytesWritten()
    {
        // Each piece of the request that goes out restarts the wait, so a long upload is not cut
        // off by the head limit while it makes progress.
        if (_phase == Phase::awaitingHead)
            arm(_request.limits.head);
    }

    void onTimeout()
    {
        switch (_phase) {
        case Phase::connecting:
            fail(TimeoutException(QStringLiteral("HTTPS connection to %1 was not established in time").arg(_host),
                                  _request.limits.connect, address()));
            break;
        case Phase::awaitingHead:
            fail(TimeoutException(QStringLiteral("No HTTPS response head from %1 in time").arg(_host),
                                  _request.limits.head, address()));
            break;
        case Phase::body:
            fail(TimeoutException(QStringLiteral("HTTPS response body from %1 stalled").arg(_host),
                                  _request.limits.betweenChunks, address()));
            break;
        case Phase::idle:
        case Phase::finished:
            break;
        }
    }

    void onError(QAbstractSocket::SocketError code)
    {
        if (_phase == Phase::finished)
            return;
        switch (code) {
        case QAbstractSocket::RemoteHostClosedError:
            // A remote close is not yet a failure: a body that runs to the end of the connection
            // ends this way.
            onClosed();
            return;
        case QAbstractSocket::HostNotFoundError:
            fail(SocketException(QStringLiteral("Failed host lookup: '%1'").arg(_host), address()));
            return;
        case QAbstractSocket::ConnectionRefusedError:
            fail(SocketException(QStringLiteral("Connection refused"), address()));
            return;
        case QAbstractSocket::SslHandshakeFailedError: {
            // The errors kept from sslErrors name the cause; a handshake that fails for another
            // reason leaves the list empty.
            if (!_sslErrors.isEmpty()) {
                QStringList texts;
                for (const QSslError& e : std::as_const(_sslErrors))
                    texts << e.errorString();
                fail(HandshakeException(QStringLiteral("Handshake error: certificate verify failed: ")
                                        + texts.join(QStringLiteral("; "))));
            } else {
                fail(HandshakeException(QStringLiteral("Handshake error: ") + _socket->errorString()));
            }
            return;
        }
        case QAbstractSocket::SslInternalError:
        case QAbstractSocket::SslInvalidUserDataError:
            fail(HandshakeException(QStringLiteral("TLS error: ") + _socket->errorString()));
            return;
        default:
            break;
        }
        if (_phase == Phase::connecting && _socket->state() == QAbstractSocket::ConnectedState) {
            // The TCP connection stood but TLS did not come up.
            fail(HandshakeException(QStringLiteral("TLS error during handshake: ") + _socket->errorString()));
            return;
        }
        fail(SocketException(_socket->errorString(), address()));
    }

    void onClosed()
    {
        if (_phase == Phase::finished)
            return;
        // Whatever arrived before the close still counts.
        onReadyRead();
        // onReadyRead() may have completed the head, or ended the whole exchange, so the phase is
        // looked at afresh.
        switch (_phase) {
        case Phase::connecting:
            fail(HandshakeException(QStringLiteral("Connection terminated during handshake")));
            break;
        case Phase::awaitingHead:
            fail(SocketException(QStringLiteral("Connection closed before full header was received"), address()));
            break;
        case Phase::body:
            // A body cut short of its length or its last chunk is not done after close(), and is
            // reported as an error rather than passed on as complete.
            if (_reader.close() == HttpResponseReader::State::done)
                succeed();
            else
                fail(SocketException(QStringLiteral("Connection closed before full response was received"),
                                     address()));
            break;
        case Phase::idle:
        case Phase::finished:
            break;
        }
    }

    void onReadyRead()
    {
        if (_phase != Phase::awaitingHead && _phase != Phase::body)
            return;
        const QByteArray data = _socket->readAll();
        if (data.isEmpty())
            return;
        // A failed reader forgets the head; a refused body past its cap still
        // ends with its status, so the head is read a second time on its own.
        if (_request.limits.otherStatusMaxBodyBytes >= 0 && _head.state() == HttpResponseReader::State::head)
            _head.feed(data);
        // _head has seen the same bytes first, so its status is there even when one read brings
        // both the head and the failure.
        switch (_reader.feed(data)) {
        case HttpResponseReader::State::failed:
            // A refused status excuses a body over the cap, not a malformed response, which stays
            // an error.
            if (_head.state() == HttpResponseReader::State::done && dropsRefusedBody() && tooLarge(_reader.error()))
                finish({}, true);
            else
                finish(_reader.error());
            return;
        case HttpResponseReader::State::head:
            // The head limit is not restarted here, so a head that arrives byte by byte must still
            // be complete in time.
            return;
        case HttpResponseReader::State::body:
        case HttpResponseReader::State::done:
            break;
        }
        if (overStatusCap()) {
            if (dropsRefusedBody())
                finish({}, true);
            else
                fail(HttpsResponseTooLargeException(_request.limits.maxBodyBytes));
            return;
        }
        // True once, on the read that completes the head, so the limit on the whole body starts
        // here and later reads leave it running.
        if (_phase == Phase::awaitingHead) {
            _phase = Phase::body;
            const std::chrono::milliseconds whole = wholeBodyLimit();
            if (whole.count() > 0)
                _wholeBodyTimer.start(whole);
        }
        arm(_request.limits.betweenChunks);
        if (_reader.state() == HttpResponseReader::State::done)
            succeed();
    }

    void succeed() { finish({}); }

    template <class E>
    void fail(E failure)
    {
        // E is the concrete type here, so the stored exception keeps it and callers can catch it
        // by that type.
        finish(std::make_exception_ptr(std::move(failure)));
    }

    // `withoutBody`: a refused body past its cap, dropped; the status stands.
    void finish(std::exception_ptr failure, bool withoutBody = false)
    {
        // The first outcome wins: cancel() below sets finished, so a later error, timeout or close
        // is ignored.
        if (_phase == Phase::finished)
            return;
        cancel();
        error = std::move(failure);
        if (withoutBody)
            response = _head.takeResponse();
        else if (!error)
            response = _reader.takeResponse();
        // Tells send() not to wait when the exchange has ended before it gets to its co_await.
        _done = true;
        // Resume the waiting coroutine from a clean stack, never from inside a
        // socket signal: it destroys this exchange and the socket.
        QMetaObject::invokeMethod(this, [this] { Q_EMIT done(); }, Qt::QueuedConnection);
    }

    // The peer a failure names apart from its text, so that a host name such as
    // oauth2.example.com is never read as the reason.
    QString address() const { return QStringLiteral("%1:%2").arg(_host).arg(_port); }

    HttpsRequest _request;
    QByteArray _wire;
    QString _host;
    quint16 _port;
    QSslSocket* _socket = nullptr;  // child of this
    QTimer _timer;
    QTimer _wholeBodyTimer;
    QList<QSslError> _sslErrors;
    Phase _phase = Phase::idle;
    HttpResponseReader _reader;
    // The head alone (read as the answer to a HEAD request, so without a body).
    HttpResponseReader _head{0, true};
    bool _done = false;
};

// Lets a unique_ptr own an exchange that may be released while its own done() signal is being
// delivered: the connection ends at once, the object goes later, from the event loop.
struct ExchangeDeleter {
    void operator()(HttpsExchange* exchange) const
    {
        exchange->cancel();
        exchange->deleteLater();
    }
};

// Builds the request head and body as one byte string. The checks run here, before a socket
// exists, so a bad request throws ArgumentError without a connection being opened.
QByteArray requestBytes(const HttpsRequest& request)
{
    const QUrl& url = request.url;
    if (!url.isValid() || url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0)
        throw ArgumentError(QStringLiteral("Only https URLs are accepted"));
    if (url.host().isEmpty())
        throw ArgumentError(QStringLiteral("The URL has no host"));
    if (!url.userInfo().isEmpty())
        throw ArgumentError(QStringLiteral("The URL must not carry user information"));
    if (!isHttpToken(request.method))
        throw ArgumentError(QStringLiteral("Invalid HTTP method"));
    if (request.limits.maxBodyBytes < 0)
        throw ArgumentError(QStringLiteral("The body size limit must not be negative"));

    // Fully encoded text is plain ASCII, so toLatin1() loses nothing. The fragment is left out. A
    // URL with no path and the query x=1 gives "/?x=1", as the target must start with a slash.
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();

    // QUrl::host() gives an IPv6 address without its brackets, which the Host header needs to tell
    // the address from a port. Port 443 is left out as the default.
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':'))
        host = '[' + host + ']';
    if (url.port(443) != 443)
        host += ':' + QByteArray::number(url.port());

    QByteArray wire = request.method + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    bool hasAcceptEncoding = false;
    for (const auto& [name, value] : request.headers) {
        if (!isHttpToken(name))
            throw ArgumentError(QStringLiteral("Invalid HTTP header name"));
        if (!isSafeHeaderValue(value))
            throw ArgumentError(QStringLiteral("Invalid value for HTTP header %1").arg(QString::fromLatin1(name)));
        // Host, length and connection are written here from the request itself, and a caller's
        // copy could contradict them.
        for (const char* managed : {"Host", "Content-Length", "Transfer-Encoding", "Connection"})
            if (sameName(name, managed))
                throw ArgumentError(QStringLiteral("HTTP header %1 is set by the client").arg(QString::fromLatin1(name)));
        hasAcceptEncoding = hasAcceptEncoding || sameName(name, "Accept-Encoding");
        wire += name + ": " + value + "\r\n";
    }
    // Bodies are capped and handed over as received, so ask for them unencoded.
    if (!hasAcceptEncoding)
        wire += "Accept-Encoding: identity\r\n";
    // An empty POST, PUT or PATCH still states Content-Length: 0, so the server knows that no body
    // follows; other methods send the header just when they have a body.
    const bool bodyMethod = sameName(request.method, "POST") || sameName(request.method, "PUT")
                            || sameName(request.method, "PATCH");
    if (bodyMethod || !request.body.isEmpty())
        wire += "Content-Length: " + QByteArray::number(request.body.size()) + "\r\n";
    wire += "Connection: close\r\n\r\n";
    wire += request.body;
    return wire;
}

}  // namespace

HttpsResponseTooLargeException::HttpsResponseTooLargeException(qint64 limit)
    : FormatException(QStringLiteral("HTTPS response exceeds the size limit of %1 bytes").arg(limit)), _limit(limit)
{
}

QByteArray HttpsResponse::header(const QByteArray& name) const
{
    // Names match without regard to case and the first match wins. A missing header gives a null
    // array, which overStatusCap() tests for.
    for (const auto& [key, value] : headers)
        if (sameName(key, name))
            return value;
    return {};
}

QList<QByteArray> HttpsResponse::headerValues(const QByteArray& name) const
{
    // Order is kept, as beginBody() goes by the last Transfer-Encoding field; repeated
    // Content-Length fields all come through for declaredLength() to compare.
    QList<QByteArray> values;
    for (const auto& [key, value] : headers)
        if (sameName(key, name))
            values.append(value);
    return values;
}

HttpsClient::HttpsClient(QList<QSslCertificate> extraTrusted) : _extraTrusted(std::move(extraTrusted)) {}

QCoro::Task<HttpsResponse> HttpsClient::send(HttpsRequest request)
{
    // The bytes and the token are taken here because the request is moved into the exchange
    // further down.
    QByteArray wire = requestBytes(request);
    const CancellationToken cancellation = request.cancellation;
    if (cancellation.isCancelled())
        throw StateError(QStringLiteral("HTTPS request to %1 was cancelled").arg(hostText(request.url)));
    std::unique_ptr<HttpsExchange, ExchangeDeleter> exchange(
        new HttpsExchange(std::move(request), std::move(wire), tlsConfiguration(_extraTrusted)));
    exchange->start();
    // Dropped before the exchange it points at.
    const std::shared_ptr<void> onCancel = cancellation.onCancelled([target = exchange.get()] { target->abandon(); });
    // done() is emitted from the event loop, so it cannot slip in between this test and the wait.
    if (!exchange->isDone())
        co_await qCoro(exchange.get(), &HttpsExchange::done);
    if (exchange->error)
        std::rethrow_exception(exchange->error);
    co_return std::move(exchange->response);
}

namespace {

// A named request, not a braced temporary in the co_await: GCC 12 destroys such
// temporaries twice.
HttpsRequest makeRequest(QByteArray method, QUrl url, QByteArray body, HttpsLimits limits, HttpsHeaders headers)
{
    // connectAddress and cancellation keep their defaults; a caller that needs either fills in an
    // HttpsRequest and calls send() itself.
    HttpsRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers = std::move(headers);
    request.body = std::move(body);
    request.limits = limits;
    return request;
}

}  // namespace

QCoro::Task<HttpsResponse> HttpsClient::get(QUrl url, HttpsLimits limits, HttpsHeaders headers)
{
    // Not a coroutine itself: the arguments are moved into send()'s own parameter, so nothing in
    // this frame has to outlive the call. The other shorthands work the same way.
    return send(makeRequest("GET", std::move(url), {}, limits, std::move(headers)));
}

QCoro::Task<HttpsResponse> HttpsClient::post(QUrl url, QByteArray body, HttpsLimits limits, HttpsHeaders headers)
{
    return send(makeRequest("POST", std::move(url), std::move(body), limits, std::move(headers)));
}

QCoro::Task<HttpsResponse> HttpsClient::patch(QUrl url, QByteArray body, HttpsLimits limits, HttpsHeaders headers)
{
    return send(makeRequest("PATCH", std::move(url), std::move(body), limits, std::move(headers)));
}

QCoro::Task<HttpsResponse> HttpsClient::put(QUrl url, QByteArray body, HttpsLimits limits, HttpsHeaders headers)
{
    return send(makeRequest("PUT", std::move(url), std::move(body), limits, std::move(headers)));
}

QCoro::Task<HttpsResponse> HttpsClient::del(QUrl url, HttpsLimits limits, HttpsHeaders headers)
{
    // With no body and a method outside the POST group, requestBytes() writes no Content-Length.
    return send(makeRequest("DELETE", std::move(url), {}, limits, std::move(headers)));
}

#include "https_client.moc"
