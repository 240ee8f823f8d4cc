#pragma once

#include "tests/support/scripted_imap_server.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <vector>

class QTcpServer;
class QTcpSocket;
class TestCa;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;

// A TLS server on loopback that drives OpenSSL itself instead of QSslSocket,
// for what a TLS stack will not do on cue: end TLS with close_notify and keep
// TCP open, or stop partway through its own handshake. Serves one connection
// with a test CA's certificate and plays the scripted server's lines (see
// ScriptedImapServer) but P and T; N is its own: close_notify, with the TCP
// connection left open. X sends close_notify before the FIN, R none.
class RawTlsPeer : public QObject {
    Q_OBJECT
public:
    enum class Handshake {
        complete,
        cutWithFin,    // half of the server's first flight, then FIN
        cutWithReset,  // half of the server's first flight, then a reset
    };

    explicit RawTlsPeer(const QString& script, Handshake handshake = Handshake::complete);
    RawTlsPeer(const QString& script, const TestCa& ca, Handshake handshake = Handshake::complete);
    ~RawTlsPeer() override;

    quint16 port() const;
    // Empty when the script ran to its end (or to W), every client byte
    // matched and nothing else was sent; otherwise what went wrong.
    QString verify() const;
    // What the client sent inside TLS.
    const QByteArray& received() const { return _received; }
    bool clientConnected() const { return _connections > 0; }
    bool clientDisconnected() const { return _clientGone; }
    // The handshake was cut as asked, after the client's first flight.
    bool handshakeCut() const { return _cut; }
    QCoro::Task<void> waitForDisconnect(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

Q_SIGNALS:
    void disconnected();

private:
    using Step = ScriptedImapServer::Step;

    void accept();
    void onReadyRead();
    void handshake();
    void advance();
    void flush(qint64 upTo = -1);
    void fail(QString why);

    Handshake _handshake;
    std::vector<Step> _steps;
    size_t _next = 0;
    std::unique_ptr<QTcpServer> _listener;
    QPointer<QTcpSocket> _socket;
    SSL_CTX* _ctx = nullptr;
    SSL* _ssl = nullptr;
    BIO* _toServer = nullptr;  // what the client sent, for OpenSSL to read
    BIO* _toClient = nullptr;  // what OpenSSL wrote, for the socket
    bool _established = false;
    QByteArray _buffer;
    QByteArray _received;
    QByteArray _extra;
    QStringList _failures;
    int _connections = 0;
    bool _stalled = false;
    bool _closed = false;
    bool _cut = false;
    bool _clientGone = false;
};
