/*
 * Serves small HTTP requests on the loopback interface, one request per connection. listen binds
 * IPv4 and, if asked, IPv6 on the same port; accept collects a connection's bytes until
 * readRequestHead finds a whole head or gives up on it, then calls the handler and writes its
 * reply. The reply's afterSent step runs later from the event loop, once the socket has
 * disconnected, so it may close this server. close drops the listeners and the open connections,
 * and both listen and the destructor begin with it.
 */
#include "data/accounts/loopback_http_server.h"

#include "core/errors.h"
#include "core/http_response_reader.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

namespace {

// Tries for a port that is free on both loopback addresses when the system picks it.
constexpr int kPickedPortAttempts = 16;

LoopbackHttpRequest readHead(QByteArrayView head)
{
    LoopbackHttpRequest request;
    const QList<QByteArray> lines = head.toByteArray().split('\n');
    const auto strip = [](QByteArray line) {
        if (line.endsWith('\r'))
            line.chop(1);
        return line;
    };
    const QList<QByteArray> start = strip(lines.value(0)).split(' ');
    // Splitting at single spaces must give exactly three parts, as in "GET /?code=a HTTP/1.1". A
    // doubled space gives a fourth, empty part and makes the request malformed.
    if (start.size() != 3 || !isHttpToken(start[0]) || start[1].isEmpty() || !start[2].startsWith("HTTP/1.")) {
        request.malformed = true;
        return request;
    }
    request.method = start[0];
    request.target = start[1];
    int hosts = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = strip(lines[i]);
        if (line.isEmpty())
            continue;
        const qsizetype colon = line.indexOf(':');
        // Refuses a line with no colon or an empty name, and also a folded continuation line,
        // whose leading space is not allowed in a header name.
        if (colon <= 0 || !isHttpToken(QByteArrayView(line).first(colon))) {
            return LoopbackHttpRequest{.malformed = true};
        }
        if (line.first(colon).compare("host", Qt::CaseInsensitive) == 0) {
            ++hosts;
            request.host = line.sliced(colon + 1).trimmed();
        }
    }
    // With "Host: a" and "Host: b" the last would otherwise win silently. A missing or repeated
    // Host leaves the field empty, and judging that is up to the handler.
    if (hosts != 1)
        request.host.reset();
    return request;
}

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    default: return "Status";
    }
}

QByteArray replyBytes(const LoopbackHttpReply& reply)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers)
        out += name + ": " + value + "\r\n";
    // The length counts bytes of the body, and the close header tells the browser not to reuse a
    // connection that is about to end.
    out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    out += reply.body;
    return out;
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(Handler handler, QObject* parent)
    : QObject(parent), _handler(std::move(handler))
{
}

LoopbackHttpServer::~LoopbackHttpServer() { close(); }

void LoopbackHttpServer::listen(quint16 port, bool alsoIpv6Loopback)
{
    close();
    // A fixed port gets one try, since trying it again would only meet the same conflict.
    const int attempts = port == 0 ? kPickedPortAttempts : 1;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        auto ipv4 = std::make_unique<QTcpServer>();
        if (!ipv4->listen(QHostAddress::LocalHost, port))
            throw SocketException(QStringLiteral("Could not listen on 127.0.0.1:%1 (%2)")
                                      .arg(port)
                                      .arg(ipv4->errorString()));
        const quint16 bound = ipv4->serverPort();
        std::unique_ptr<QTcpServer> ipv6;
        if (alsoIpv6Loopback) {
            ipv6 = std::make_unique<QTcpServer>();
            if (!ipv6->listen(QHostAddress::LocalHostIPv6, bound)) {
                // The system picked the port for IPv4 alone, so another program may hold it on
                // IPv6. Going round again releases the IPv4 listener and picks anew; with a fixed
                // port the conflict is an error, because the browser could reach that other
                // program.
                if (ipv6->serverError() == QAbstractSocket::AddressInUseError) {
                    if (port == 0)
                        continue;
                    throw SocketException(QStringLiteral("Could not listen on [::1]:%1 (%2)")
                                              .arg(bound)
                                              .arg(ipv6->errorString()));
                }
                // No IPv6 loopback on this machine: nothing can answer there.
                ipv6.reset();
            }
        }
        // The members are set only once both listeners are settled, so a failed attempt leaves no
        // half-open server behind.
        _ipv4 = std::move(ipv4);
        _ipv6 = std::move(ipv6);
        _port = bound;
        for (QTcpServer* server : {_ipv4.get(), _ipv6.get()}) {
            if (server)
                connect(server, &QTcpServer::newConnection, this, [this, server] { accept(server); });
        }
        return;
    }
    throw SocketException(QStringLiteral("Could not listen on a loopback port free on both 127.0.0.1 and [::1]"));
}

bool LoopbackHttpServer::listensOnIpv6() const { return _ipv6 != nullptr; }

void LoopbackHttpServer::close()
{
    for (QTcpServer* server : {_ipv4.get(), _ipv6.get()}) {
        if (server) {
            server->disconnect(this);
            server->close();
        }
    }
    _ipv4.reset();
    _ipv6.reset();
    // The list is emptied before the sockets are aborted, so nothing that runs meanwhile sees it
    // half processed. Entries are null for sockets that have already deleted themselves.
    const auto sockets = std::exchange(_sockets, {});
    for (const QPointer<QTcpSocket>& socket : sockets) {
        if (!socket)
            continue;
        // Disconnected first because abort can emit the disconnected signal at once, which would
        // otherwise queue the afterSent step of a connection being dropped.
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
}

std::optional<LoopbackHttpRequest> LoopbackHttpServer::readRequestHead(QByteArrayView received, qsizetype searchFrom)
{
    // The start is clamped because a first read passes -3. After 100 bytes ending in "\r\n\r" it
    // is 97, so a final "\n" completes the match.
    const qsizetype end = received.indexOf("\r\n\r\n", std::max<qsizetype>(0, searchFrom));
    if (end >= 0 && end <= maxHeadBytes)
        return readHead(received.first(end));
    // Empty means more bytes are needed; past the limit, waiting is pointless and the request is
    // malformed.
    if (received.size() > maxHeadBytes)
        return LoopbackHttpRequest{.malformed = true};
    return std::nullopt;
}

void LoopbackHttpServer::accept(QTcpServer* server)
{
    while (QTcpSocket* socket = server->nextPendingConnection()) {
        // A pending socket belongs to its listener, and close destroys the listeners first. Taking
        // it over lets close abort it in an orderly way.
        socket->setParent(this);
        socket->setReadBufferSize(maxHeadBytes);
        _sockets.removeAll(nullptr);
        _sockets.append(socket);
        auto head = std::make_shared<QByteArray>();
        auto answered = std::make_shared<bool>(false);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, head, answered] {
            if (*answered) {
                // A request body or anything after the head is never read.
                socket->readAll();
                return;
            }
            // The blank line may have begun in the bytes read before.
            const qsizetype searchFrom = head->size() - 3;
            // Reads at most one byte beyond the limit, which is enough for readRequestHead to call
            // the head too long.
            head->append(socket->read(maxHeadBytes + 1 - head->size()));
            const std::optional<LoopbackHttpRequest> read = readRequestHead(*head, searchFrom);
            if (!read)
                return;
            const LoopbackHttpRequest request = *read;
            *answered = true;
            head->clear();
            socket->readAll();

            const LoopbackHttpReply reply = _handler(request);
            if (reply.afterSent) {
                // Queued: the receiver may settle a sign-in and close this server
                // in response, which must not happen inside the socket's signal.
                const auto sent = std::make_shared<bool>(false);
                const auto notify = [this, sent, afterSent = reply.afterSent] {
                    if (std::exchange(*sent, true))
                        return;
                    QMetaObject::invokeMethod(this, afterSent, Qt::QueuedConnection);
                };
                // Connected before the write so that an early disconnect is not missed. The step
                // also runs when the browser hangs up before reading the whole page.
                connect(socket, &QTcpSocket::disconnected, this, notify);
            }
            socket->write(replyBytes(reply));
            // Qt closes the connection only after the bytes still waiting have been written, so
            // the page is not cut off.
            socket->disconnectFromHost();
        });
    }
}
