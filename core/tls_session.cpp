/*
 * Runs the client side of a TLS connection with OpenSSL on top of a QAbstractSocket. A custom BIO
 * carries the encrypted bytes to and from the socket and reports an empty socket as a retry, which
 * handshake() turns into Step::again and read() into 0. The constructor prepares the SSL object
 * and may give it a kept session; read(), write() and close() do nothing until handshake() has
 * succeeded. OpenSSL's per-thread error queue helps to judge a result, so it is cleared before
 * each handshake, read, write or shutdown call.
 */
#include "core/tls_session.h"

#include "core/tls_client_context.h"
#include "core/tls_peer_name.h"

#include <QAbstractSocket>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <climits>

namespace {

QAbstractSocket* socketOf(BIO* bio) { return static_cast<QAbstractSocket*>(BIO_get_data(bio)); }

int readSocket(BIO* bio, char* out, int size)
{
    BIO_clear_retry_flags(bio);
    QAbstractSocket* socket = socketOf(bio);
    if (!socket || size <= 0)
        return 0;
    const qint64 got = socket->read(out, size);
    if (got > 0)
        return static_cast<int>(got);
    // An open socket with no data must not look like the end of the stream: without the retry flag
    // OpenSSL would report an error instead of SSL_ERROR_WANT_READ.
    if (got == 0 && socket->state() == QAbstractSocket::ConnectedState) {
        BIO_set_retry_read(bio);  // nothing to read now; more with the next readyRead
        return -1;
    }
    return 0;  // closed
}

int writeSocket(BIO* bio, const char* in, int size)
{
    BIO_clear_retry_flags(bio);
    QAbstractSocket* socket = socketOf(bio);
    if (!socket || size < 0)
        return -1;
    const qint64 written = socket->write(in, size);  // Qt buffers what the kernel does not take yet
    return written < 0 ? -1 : static_cast<int>(written);
}

long controlSocket(BIO* bio, int command, long, void*)
{
    // OpenSSL flushes the BIO during the handshake and takes a result of 0 or less as failure, so
    // a flush answers 1 even without a socket.
    if (command == BIO_CTRL_FLUSH) {
        if (QAbstractSocket* socket = socketOf(bio))
            socket->flush();
        return 1;
    }
    return 0;
}

BIO_METHOD* socketMethod()
{
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "QAbstractSocket");
        BIO_meth_set_read(m, readSocket);
        BIO_meth_set_write(m, writeSocket);
        BIO_meth_set_ctrl(m, controlSocket);
        BIO_meth_set_create(m, [](BIO* bio) {
            // A BIO that is not marked initialised refuses reads and writes.
            BIO_set_init(bio, 1);
            return 1;
        });
        return m;
    }();
    return method;
}

}  // namespace

TlsSession::TlsSession(std::shared_ptr<TlsClientContext> context, QAbstractSocket* socket, const QString& host,
                       quint16 port)
    : _context(std::move(context)), _socket(socket), _peer(host + QLatin1Char(':') + QString::number(port))
{
    if (!_context || !_context->get())
        return;
    _ssl = SSL_new(_context->get());
    if (!_ssl)
        return;
    // onNewSession files tickets under this peer. The pointer leads into this object, which cannot
    // be copied and frees the SSL before its members go.
    SSL_set_app_data(_ssl, &_peer);
    BIO* bio = BIO_new(socketMethod());
    BIO_set_data(bio, _socket);
    // The SSL takes over our one reference to the BIO, though it serves both directions. The
    // socket itself is not owned here.
    SSL_set_bio(_ssl, bio, bio);
    requireTlsPeerName(_ssl, host);
    if (SSL_SESSION* session = _context->takeSession(_peer)) {
        // SSL_set_session takes its own reference, so the one takeSession handed over is released
        // afterwards.
        SSL_set_session(_ssl, session);
        SSL_SESSION_free(session);
    }
    SSL_set_connect_state(_ssl);
}

TlsSession::~TlsSession()
{
    if (_ssl)
        SSL_free(_ssl);  // frees the BIO too
}

QString TlsSession::openSslError(int result, const char* what)
{
    // Must come before ERR_get_error, which removes the entry that SSL_get_error looks at.
    const int code = SSL_get_error(_ssl, result);
    QString text;
    if (const unsigned long error = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(error, buffer, sizeof buffer);
        text = QString::fromLatin1(buffer);
    } else if (code == SSL_ERROR_SYSCALL || code == SSL_ERROR_ZERO_RETURN) {
        text = QStringLiteral("the server closed the connection");
    } else {
        text = QStringLiteral("TLS error %1").arg(code);
    }
    ERR_clear_error();
    return QString::fromLatin1(what) + QStringLiteral(": ") + text;
}

TlsSession::Step TlsSession::handshake()
{
    if (_established)
        return Step::done;
    if (!_ssl) {
        _failure = QStringLiteral("TLS could not be set up");
        return Step::failed;
    }
    ERR_clear_error();
    const int result = SSL_do_handshake(_ssl);
    if (result == 1) {
        _established = true;
        return Step::done;
    }
    const int code = SSL_get_error(_ssl, result);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE)
        return Step::again;
    // Tells chain errors as well as a name mismatch set by verifyPeerName; a handshake that failed
    // for another reason adds no certificate error.
    const long verify = SSL_get_verify_result(_ssl);
    if (verify != X509_V_OK)
        _certificateErrors.append(QString::fromLatin1(X509_verify_cert_error_string(verify)));
    _failure = openSslError(result, "handshake");
    return Step::failed;
}

bool TlsSession::resumed() const { return _ssl && SSL_session_reused(_ssl); }

qint64 TlsSession::read(char* out, qint64 max)
{
    if (!_ssl || !_established)
        return -1;
    ERR_clear_error();
    size_t got = 0;
    // TLS 1.3 tickets arrive after the handshake, so onNewSession can run inside this call.
    const int result = SSL_read_ex(_ssl, out, static_cast<size_t>(std::min<qint64>(max, INT_MAX)), &got);
    if (result == 1)
        return static_cast<qint64>(got);
    const int code = SSL_get_error(_ssl, result);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE)
        return 0;
    // A server that closes without close_notify ends the stream too: IMAP
    // frames itself, so a cut-off response still shows.
    const unsigned long error = ERR_peek_error();
    // Peeking left the entry in the queue, so openSslError can still put it into words.
    _endedCleanly = code == SSL_ERROR_ZERO_RETURN || (code == SSL_ERROR_SYSCALL && error == 0)
                    || (code == SSL_ERROR_SSL && ERR_GET_LIB(error) == ERR_LIB_SSL
                        && ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING);
    _failure = openSslError(result, "read");
    return -1;
}

bool TlsSession::write(QByteArrayView bytes)
{
    if (!_ssl || !_established)
        return false;
    if (bytes.isEmpty())
        return true;
    ERR_clear_error();
    size_t written = 0;
    const int result = SSL_write_ex(_ssl, bytes.data(), static_cast<size_t>(bytes.size()), &written);
    if (result == 1) {
        _socket->flush();
        return true;
    }
    _failure = openSslError(result, "write");
    return false;
}

void TlsSession::close()
{
    if (!_ssl || !_established)
        return;
    ERR_clear_error();
    if (_socket->state() == QAbstractSocket::ConnectedState) {
        // One call sends our close_notify without waiting for the server's, so its result is not
        // looked at.
        SSL_shutdown(_ssl);
        ERR_clear_error();
        _socket->flush();
        return;
    }
    // The server closed first (as most do right after LOGOUT): there is no
    // one to tell, but a session freed without its close is dropped by
    // OpenSSL, and with it the newest ticket that server gave.
    SSL_set_shutdown(_ssl, SSL_get_shutdown(_ssl) | SSL_SENT_SHUTDOWN);
}
