#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QUrl>
#include <QUrlQuery>

#include <QCoroTask>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <utility>

class ITimerSource;
class QTcpServer;
class TestCa;

// One request as the server received it.
struct LocalHttpsRequest {
    QByteArray method;
    QByteArray target;  // path and query, as sent
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;

    QByteArray header(const QByteArray& name) const;  // any case; null when absent
    bool hasHeader(const QByteArray& name) const;
    QByteArray path() const;      // target without the query
    QUrlQuery query() const;      // the target's query
    QUrlQuery formBody() const;   // the body read as application/x-www-form-urlencoded
};

// What to send back, and how. The defaults send `body` with a Content-Length.
struct LocalHttpsReply {
    enum class Framing {
        contentLength,  // Content-Length: the whole size
        chunked,        // Transfer-Encoding: chunked, 16 KiB chunks
        close,          // no length; the server closes after the body
    };

    int status = 200;
    QList<std::pair<QByteArray, QByteArray>> headers;  // sent as given, after the status line
    QByteArray body;
    // Bytes of 'x' streamed after `body`, produced as the client reads them, so
    // a huge body costs no memory (declared in Content-Length when that framing).
    qint64 generatedBytes = 0;
    Framing framing = Framing::contentLength;
    // Wait this long before sending the head.
    std::chrono::milliseconds headDelay{0};
    // Send only this many body bytes, then nothing more; the connection stays open.
    qint64 stallAfterBytes = -1;
    // Close the connection without any reply.
    bool dropConnection = false;
    // With a timer source: after `body`, one byte more each `dripEvery` on it.
    ITimerSource* dripTimers = nullptr;
    std::chrono::milliseconds dripEvery{0};

    LocalHttpsReply& header(QByteArray name, QByteArray value)
    {
        headers.append({std::move(name), std::move(value)});
        return *this;
    }

    static LocalHttpsReply text(QByteArray body, int status = 200);
    static LocalHttpsReply json(QByteArray body, int status = 200);
    static LocalHttpsReply redirect(QByteArray location, int status = 302);
    // A body of `bytes` bytes without a declared length.
    static LocalHttpsReply unsized(qint64 bytes, Framing framing = Framing::chunked);
    // Declares `declaredLength`, sends `sentBytes` of it, then stalls.
    static LocalHttpsReply stalling(qint64 declaredLength, qint64 sentBytes);
    // Declares `declaredLength` and sends one byte of it each `every` on `timers`.
    static LocalHttpsReply dripping(qint64 declaredLength, std::chrono::milliseconds every, ITimerSource& timers);
};

// How the reply to one request went, index-aligned with requests().
struct LocalHttpsDelivery {
    qint64 bodyBytesSent = 0;  // body bytes handed to TLS (before chunk framing)
    bool complete = false;     // the whole reply was written
    bool peerClosed = false;   // the client closed the connection first
};

// An in-process HTTPS/1.1 server on 127.0.0.1 with a free port, presenting the
// given test CA's localhost certificate. Runs on the test's event loop, so the
// client under test must be awaited (runTask), never blocked on.
class LocalHttpsServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<LocalHttpsReply(const LocalHttpsRequest&)>;

    explicit LocalHttpsServer(const TestCa& ca);
    LocalHttpsServer();  // TestCa::shared()
    explicit LocalHttpsServer(QSslConfiguration serverConfiguration);
    ~LocalHttpsServer() override;

    quint16 port() const { return _port; }
    // https://localhost:<port><pathAndQuery>; localhost matches the certificate.
    QUrl url(const QString& pathAndQuery = QStringLiteral("/")) const;

    // Answers every request not served by a queued reply. Default: 404.
    void setHandler(Handler handler) { _handler = std::move(handler); }
    // Every request gets this reply.
    void respondWith(LocalHttpsReply reply);
    // The next requests get these, in order, before the handler is asked.
    void enqueue(LocalHttpsReply reply) { _queue.push_back(std::move(reply)); }

    const QList<LocalHttpsRequest>& requests() const { return _requests; }
    const QList<LocalHttpsDelivery>& deliveries() const { return _deliveries; }
    int acceptedConnections() const { return _accepted; }
    int closedConnections() const { return _closed; }

    // Waits, on the event loop, until `condition` holds; false after `timeout`
    // (a bound for a hang, not a measure).
    QCoro::Task<bool> waitUntil(std::function<bool()> condition,
                                std::chrono::milliseconds timeout = std::chrono::seconds(60));

Q_SIGNALS:
    // Something was recorded: a request, a delivery step or a closed connection.
    void changed();

private:
    class Connection;
    friend class Connection;

    void accept(qintptr descriptor);
    LocalHttpsReply replyFor(const LocalHttpsRequest& request);

    QSslConfiguration _config;
    std::unique_ptr<QTcpServer> _listener;
    quint16 _port = 0;
    Handler _handler;
    std::deque<LocalHttpsReply> _queue;
    QList<LocalHttpsRequest> _requests;
    QList<LocalHttpsDelivery> _deliveries;
    int _accepted = 0;
    int _closed = 0;
};
