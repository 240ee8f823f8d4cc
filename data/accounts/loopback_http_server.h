#pragma once

#include "core/https_client.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

class QTcpServer;
class QTcpSocket;

// The head of one request to a loopback receiver.
struct LoopbackHttpRequest {
    QByteArray method;
    QByteArray target;               // as sent: path and query
    std::optional<QByteArray> host;  // none when missing or repeated
    // The head could not be read as HTTP/1.x or passed the size limit; the
    // other fields are then empty.
    bool malformed = false;
};

struct LoopbackHttpReply {
    int status = 400;
    HttpsHeaders headers;  // Content-Length and Connection are added
    QByteArray body;
    // Called once the reply has left (or the browser went away first).
    std::function<void()> afterSent;
};

// A minimal HTTP/1.1 server for the browser's return to a desktop sign-in:
// one request per connection, answered and closed. It runs on the calling
// thread's event loop and holds at most a small request head per connection.
class LoopbackHttpServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<LoopbackHttpReply(const LoopbackHttpRequest&)>;

    // Largest request head read; a longer one is answered as malformed.
    static constexpr qsizetype maxHeadBytes = 32 * 1024;

    // The request head among the bytes a connection has sent so far, as the
    // server reads it: none while it is still coming (no blank line yet and
    // within maxHeadBytes); malformed when it cannot be read or grew past the
    // limit. The blank line is looked for from `searchFrom` on, so a head that
    // arrives in small pieces is scanned once.
    static std::optional<LoopbackHttpRequest> readRequestHead(QByteArrayView received, qsizetype searchFrom = 0);

    explicit LoopbackHttpServer(Handler handler, QObject* parent = nullptr);
    ~LoopbackHttpServer() override;

    // Listens on 127.0.0.1 at `port` (0: one the system picks). With
    // `alsoIpv6Loopback`, also on [::1] at the same port whenever the machine
    // has IPv6 loopback, so that a browser resolving "localhost" to ::1 reaches
    // this server and no other program; a picked port that is taken there is
    // given up for another. Throws SocketException when it cannot listen.
    void listen(quint16 port, bool alsoIpv6Loopback);
    quint16 port() const { return _port; }
    bool listensOnIpv6() const;

    // Stops listening and drops every open connection.
    void close();

private:
    void accept(QTcpServer* server);

    Handler _handler;
    std::unique_ptr<QTcpServer> _ipv4;
    std::unique_ptr<QTcpServer> _ipv6;
    quint16 _port = 0;
    QList<QPointer<QTcpSocket>> _sockets;
};
