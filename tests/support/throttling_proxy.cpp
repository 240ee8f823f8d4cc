/*
 * Listens on a loopback port, opens a connection of its own to the real server for each accepted
 * client, and relays bytes both ways. Server data is written to the client as it arrives, while
 * client data goes through pump(), which spends an allowance shared by all links. allow() adds to
 * that allowance and pace() resets it on a timer; both then call pump(), as do new client data and
 * a finished server connection.
 */
#include "tests/support/throttling_proxy.h"

#include <QTcpSocket>
#include <QTimer>

#include <sys/socket.h>

#include <algorithm>
#include <stdexcept>

namespace {

constexpr int kBufferBytes = 64 * 1024;

}  // namespace

ThrottlingProxy::ThrottlingProxy(QString host, quint16 port, QObject* parent)
    : QObject(parent), _host(std::move(host)), _port(port)
{
    if (!_listener.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("throttling proxy could not listen");
    // Accepted connections inherit it: the kernel does not take megabytes
    // ahead of what is passed on.
    const int size = kBufferBytes;
    ::setsockopt(static_cast<int>(_listener.socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    connect(&_listener, &QTcpServer::newConnection, this, &ThrottlingProxy::accept);
}

ThrottlingProxy::~ThrottlingProxy()
{
    // abort() can emit signals, so those bound to this object are cut first; otherwise pump()
    // could run in the middle of destruction.
    for (const Link& link : _links) {
        QObject::disconnect(link.client, nullptr, this, nullptr);
        QObject::disconnect(link.server, nullptr, this, nullptr);
        link.client->abort();
        link.server->abort();
    }
}

void ThrottlingProxy::accept()
{
    while (QTcpSocket* client = _listener.nextPendingConnection()) {
        client->setParent(this);
        // Without this limit Qt would keep reading from the kernel while the allowance is used up,
        // and the client would see its bytes taken at full speed.
        client->setReadBufferSize(kBufferBytes);
        auto* server = new QTcpSocket(this);
        _links.push_back({client, server});
        // The lambda keeps an index, not a reference, because a later push_back may move the
        // vector's elements.
        const size_t index = _links.size() - 1;
        connect(client, &QTcpSocket::readyRead, this, &ThrottlingProxy::pump);
        connect(server, &QTcpSocket::connected, this, [this, index] {
            // Client bytes that came before the server was connected have already had their
            // readyRead, so pump() must be called here to send them.
            _links[index].serverUp = true;
            pump();
        });
        connect(server, &QTcpSocket::readyRead, this, [client, server] { client->write(server->readAll()); });
        connect(client, &QTcpSocket::disconnected, server, [server] { server->disconnectFromHost(); });
        connect(server, &QTcpSocket::disconnected, client, [client] { client->disconnectFromHost(); });
        server->connectToHost(_host, _port);
    }
}

void ThrottlingProxy::pump()
{
    for (const Link& link : _links) {
        while (link.serverUp && _allowance > 0 && link.client->bytesAvailable() > 0) {
            // With an allowance of 1000 and 3000 bytes waiting, 1000 are passed on and 2000 stay
            // in the socket until the allowance grows.
            const QByteArray bytes = link.client->read(std::min<qint64>(_allowance, kBufferBytes));
            link.server->write(bytes);
            _allowance -= bytes.size();
            _forwarded += bytes.size();
        }
    }
}

void ThrottlingProxy::allow(qint64 bytes)
{
    _allowance += bytes;
    pump();
}

void ThrottlingProxy::pace(qint64 bytes, std::chrono::milliseconds interval)
{
    if (!_pace) {
        _pace = new QTimer(this);
        _pace->setTimerType(Qt::PreciseTimer);
    }
    // The previous timeout handler is dropped, so a second pace() replaces the first rate and does
    // not run beside it.
    _pace->disconnect();
    connect(_pace, &QTimer::timeout, this, [this, bytes] {
        _allowance = bytes;
        pump();
    });
    _pace->start(interval);
}

bool ThrottlingProxy::holding() const
{
    // Bytes waiting for a server that is not connected yet do not count, as it is not the
    // allowance that holds them.
    return _allowance <= 0 && std::any_of(_links.begin(), _links.end(), [](const Link& link) {
               return link.serverUp && link.client->bytesAvailable() > 0;
           });
}
