#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <memory>

class QAbstractSocket;
class TlsClientContext;
typedef struct ssl_st SSL;

// The client side of TLS over a connected TCP socket, with a shared
// TlsClientContext. OpenSSL reads through the socket (an unbuffered one reads
// straight from the kernel into OpenSSL's record buffer) and decrypts straight
// into the caller's memory. The
// certificate is verified against the context's roots and the host name (or
// IP address) connected to; nothing can turn that off.
//
// The owner drives it from the socket's signals: handshake() once connected
// and on every readyRead until it is done, then read() on every readyRead
// until it returns 0.
class TlsSession {
public:
    enum class Step { again, done, failed };

    TlsSession(std::shared_ptr<TlsClientContext> context, QAbstractSocket* socket, const QString& host, quint16 port);
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    Step handshake();
    bool established() const { return _established; }
    // After a failed handshake: what went wrong, and the certificate problems if any.
    const QString& failure() const { return _failure; }
    const QStringList& certificateErrors() const { return _certificateErrors; }
    bool resumed() const;

    // Up to `max` decrypted bytes into `out`: how many, 0 when none are ready
    // now, -1 when the stream ended or broke (failure() says how).
    qint64 read(char* out, qint64 max);
    // After read() gave -1: the server closed the stream (close_notify or end
    // of the connection) rather than sending something broken.
    bool endedCleanly() const { return _endedCleanly; }
    // Encrypts and queues on the socket; false when TLS failed.
    bool write(QByteArrayView bytes);
    // Ends TLS as a finished connection does, so its session can be resumed:
    // sends close_notify while the connection is up (the socket is closed by
    // the owner).
    void close();

private:
    QString openSslError(int result, const char* what);

    std::shared_ptr<TlsClientContext> _context;
    QAbstractSocket* _socket;
    QString _peer;  // "host:port": whose sessions to resume
    SSL* _ssl = nullptr;
    bool _established = false;
    bool _endedCleanly = false;
    QString _failure;
    QStringList _certificateErrors;
};
