#pragma once

#include <QObject>
#include <QString>
#include <QTcpServer>

#include <chrono>
#include <vector>

class QTcpSocket;
class QTimer;

// A slow uplink in front of a real server, on loopback: what the server sends
// passes at once, what the client sends only as far as the test allows
// (allow(), for tests on virtual time) or at a steady pace (pace(), for runs
// by hand). The proxy's receive buffers are small, so the client's kernel sees
// its bytes taken about as fast as they are passed on. Passes TLS through
// unchanged: the client still talks to (and verifies) the server itself.
class ThrottlingProxy : public QObject {
    Q_OBJECT
public:
    ThrottlingProxy(QString host, quint16 port, QObject* parent = nullptr);
    ~ThrottlingProxy() override;

    quint16 port() const { return _listener.serverPort(); }
    // Lets `bytes` more of the client's bytes through.
    void allow(qint64 bytes);
    // From now on `bytes` every `interval` (what is not used is not saved up).
    void pace(qint64 bytes, std::chrono::milliseconds interval);
    // Bytes of the client wait that the allowance does not cover.
    bool holding() const;
    // The client's bytes passed on so far.
    qint64 forwarded() const { return _forwarded; }

private:
    struct Link {
        QTcpSocket* client;
        QTcpSocket* server;
        bool serverUp = false;
    };
    void accept();
    void pump();

    QString _host;
    quint16 _port;
    QTcpServer _listener;
    std::vector<Link> _links;
    qint64 _allowance = 0;
    qint64 _forwarded = 0;
    QTimer* _pace = nullptr;
};
