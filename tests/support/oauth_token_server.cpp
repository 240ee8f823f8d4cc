/*
 * Answers HTTP requests on a loopback port with JSON that says whether the token in the request is
 * known and active. A thread with its own event loop gathers the bytes until headers and body are
 * complete, looks the token up, replies and closes the connection. The test thread changes the
 * token table and reads the counters directly, so both sides take one mutex for them. The port and
 * start error need no lock: they are written before the start semaphore is released.
 */
#include "tests/support/oauth_token_server.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QRandomGenerator>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>

#include <stdexcept>

namespace {

struct TokenEntry {
    QString username;
    bool active = true;
};

// Bytes of a complete request (headers and body) at the start of the buffer,
// or 0 while it is incomplete; -1 when it can never be valid.
qsizetype completeRequestLength(const QByteArray& buffer)
{
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return buffer.size() > 65536 ? -1 : 0;
    // Stays 0 without a Content-Length header, so a GET is complete at its blank line.
    qsizetype contentLength = 0;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    for (const QByteArray& raw : lines) {
        const QByteArray line = raw.trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == "content-length") {
            bool ok = false;
            contentLength = line.mid(colon + 1).trimmed().toLongLong(&ok);
            if (!ok || contentLength < 0 || contentLength > 65536)
                return -1;
        }
    }
    // With the blank line found at 100 and a Content-Length of 20 the request takes 100 + 4 + 20 =
    // 124 bytes; at 123 the result is still 0.
    const qsizetype total = headerEnd + 4 + contentLength;
    return buffer.size() >= total ? total : 0;
}

// Header names are lowered before comparing, so `name` must be given in lower case. The first
// match wins; a missing header gives an empty value.
QByteArray headerValue(const QList<QByteArray>& lines, const QByteArray& name)
{
    for (const QByteArray& raw : lines) {
        const QByteArray line = raw.trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name)
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

// The token of a request in any of the three introspection modes.
QString tokenOf(const QByteArray& request)
{
    const qsizetype headerEnd = request.indexOf("\r\n\r\n");
    const QList<QByteArray> lines = request.left(headerEnd).split('\n');
    const QByteArray body = request.mid(headerEnd + 4);
    // "GET /introspect?token=a HTTP/1.1" splits into three with the target second; value() gives
    // an empty one when the line is too short.
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    const QUrl target(QString::fromLatin1(requestLine.value(1)));

    const QByteArray authorization = headerValue(lines, "authorization");
    // The scheme is matched in any case, but the token is cut from the untouched header, since its
    // own case matters; 7 is the length of "bearer ".
    if (authorization.toLower().startsWith("bearer "))
        return QString::fromLatin1(authorization.mid(7).trimmed());
    if (!body.isEmpty()) {
        const QUrlQuery form(QString::fromLatin1(body));
        if (form.hasQueryItem(QStringLiteral("token")))
            return form.queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded);
    }
    const QUrlQuery query(target);
    if (query.hasQueryItem(QStringLiteral("token")))
        return query.queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded);
    if (query.hasQueryItem(QStringLiteral("access_token")))
        return query.queryItemValue(QStringLiteral("access_token"), QUrl::FullyDecoded);
    return {};
}

QByteArray httpReply(int status, const QByteArray& reason, const QByteArray& body)
{
    return "HTTP/1.1 " + QByteArray::number(status) + " " + reason
           + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
           + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

class OAuthIntrospectionServer::Thread : public QThread {
public:
    quint16 port = 0;
    QString startError;
    QSemaphore started;

    mutable QMutex mutex;
    QHash<QString, TokenEntry> tokens;
    int failureStatus = 0;
    int requests = 0;
    QString lastToken;

protected:
    void run() override
    {
        // Made inside run() so that it belongs to this thread and its signals are handled by the
        // exec() below.
        QTcpServer server;
        if (!server.listen(QHostAddress::LocalHost, 0)) {
            startError = server.errorString();
            // Released on failure too, or the constructor would wait forever.
            started.release();
            return;
        }
        port = server.serverPort();
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this, &server] {
            while (QTcpSocket* socket = server.nextPendingConnection())
                serve(socket);
        });
        started.release();
        exec();
    }

private:
    void serve(QTcpSocket* socket)
    {
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
            // A request may arrive in pieces; what came before is kept as a property on the
            // socket.
            QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
            const qsizetype length = completeRequestLength(buffer);
            if (length == 0) {
                socket->setProperty("buffer", buffer);
                return;
            }
            socket->setProperty("buffer", QByteArray());
            // A length of -1 gets a 400 without reaching answer(), so it is not counted. Bytes
            // after the first request are dropped.
            socket->write(length < 0 ? httpReply(400, "Bad Request", "{}") : answer(buffer.left(length)));
            socket->disconnectFromHost();
        });
    }

    QByteArray answer(const QByteArray& request)
    {
        const QString token = tokenOf(request);
        QMutexLocker lock(&mutex);
        // Counted before the failure check, so requests answered with a forced failure show in the
        // count and the last token too.
        ++requests;
        lastToken = token;
        if (failureStatus != 0)
            return httpReply(failureStatus, "Failure", R"({"error":"server_error"})");
        QJsonObject reply;
        const auto found = tokens.constFind(token);
        // An empty token stays inactive even if one was added to the table.
        if (!token.isEmpty() && found != tokens.constEnd() && found->active) {
            reply.insert(QStringLiteral("active"), true);
            reply.insert(QStringLiteral("username"), found->username);
            reply.insert(QStringLiteral("scope"), QStringLiteral("mail"));
        } else {
            reply.insert(QStringLiteral("active"), false);
        }
        return httpReply(200, "OK", QJsonDocument(reply).toJson(QJsonDocument::Compact));
    }
};

OAuthIntrospectionServer::OAuthIntrospectionServer()
    : _thread(std::make_unique<Thread>())
{
    _thread->start();
    // Blocks until the thread listens or has given up; port and startError are not settled before
    // that.
    _thread->started.acquire();
    if (!_thread->startError.isEmpty()) {
        // Destroying a QThread that still runs aborts the program, so run() has to return before
        // the throw unwinds.
        _thread->wait();
        throw std::runtime_error("introspection server cannot listen: " + _thread->startError.toStdString());
    }
}

OAuthIntrospectionServer::~OAuthIntrospectionServer()
{
    // Ends exec(); the wait then lets run() destroy the server on the thread it belongs to.
    _thread->quit();
    _thread->wait();
}

quint16 OAuthIntrospectionServer::port() const { return _thread->port; }

QString OAuthIntrospectionServer::url() const
{
    return QStringLiteral("http://127.0.0.1:%1/introspect").arg(port());
}

QString OAuthIntrospectionServer::issueToken(const QString& username)
{
    QByteArray random(24, Qt::Uninitialized);
    QRandomGenerator::system()->generate(random.begin(), random.end());
    // 24 bytes make 32 Base64 characters, 35 with the prefix; the URL alphabet needs no escaping
    // in a form or a query.
    const QString token = QStringLiteral("qp-") + QString::fromLatin1(random.toBase64(QByteArray::Base64UrlEncoding
                                                                                      | QByteArray::OmitTrailingEquals));
    addToken(token, username, true);
    return token;
}

void OAuthIntrospectionServer::addToken(const QString& token, const QString& username, bool active)
{
    QMutexLocker lock(&_thread->mutex);
    _thread->tokens.insert(token, TokenEntry{username, active});
}

void OAuthIntrospectionServer::revokeToken(const QString& token)
{
    QMutexLocker lock(&_thread->mutex);
    _thread->tokens.remove(token);
}

void OAuthIntrospectionServer::setFailureStatus(int httpStatus)
{
    QMutexLocker lock(&_thread->mutex);
    _thread->failureStatus = httpStatus;
}

int OAuthIntrospectionServer::requestCount() const
{
    QMutexLocker lock(&_thread->mutex);
    return _thread->requests;
}

QString OAuthIntrospectionServer::lastToken() const
{
    QMutexLocker lock(&_thread->mutex);
    return _thread->lastToken;
}
