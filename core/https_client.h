#pragma once

#include "core/async.h"
#include "core/errors.h"
#include "core/installation_settings.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QSslCertificate>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <optional>
#include <utility>

// Header lines in the order sent or received; names compared without case.
using HttpsHeaders = QList<std::pair<QByteArray, QByteArray>>;

// Every limit is separate so a caller can say "5 s to connect, 6 s for the
// head, 7 s between chunks" exactly. A zero time limit means none.
struct HttpsLimits {
    // Name lookup, TCP connection and TLS handshake together.
    std::chrono::milliseconds connect{20000};
    // From the end of the handshake until the whole response head has arrived;
    // restarted while the request body is still being written.
    std::chrono::milliseconds head{20000};
    // Longest silence while the body arrives.
    std::chrono::milliseconds betweenChunks{20000};
    // Largest accepted body (after chunked decoding). A declared larger length
    // fails at once; an undeclared one fails as soon as the cap is crossed.
    qint64 maxBodyBytes = 1 << 20;
    // The whole body, from the end of the head; zero means no such limit.
    std::chrono::milliseconds wholeBody{0};
    // In place of wholeBody when the status is outside 200-299: a caller that
    // drops such a body anyway bounds how long it is read.
    std::chrono::milliseconds otherStatusBody{0};
    // In place of maxBodyBytes when the status is outside 200-299 and this is
    // not negative: a caller that drops such a body reads this much of it at
    // most, and past it gets the status with no body instead of a failure.
    qint64 otherStatusMaxBodyBytes = -1;
};

struct HttpsRequest {
    QByteArray method = "GET";
    QUrl url;  // https only
    // Host, Content-Length, Transfer-Encoding and Connection are set by the client.
    HttpsHeaders headers;
    QByteArray body;
    HttpsLimits limits;
    // Cancelling drops the connection at once; send() then fails with StateError.
    CancellationToken cancellation;
    // Connect to this address instead of looking the host up (a caller that
    // checked what the name resolves to); the certificate is still checked
    // against the URL's host, which is also the one named to the server.
    std::optional<QHostAddress> connectAddress;
};

struct HttpsResponse {
    int status = 0;
    HttpsHeaders headers;
    QByteArray body;

    // The first value of the header `name` (any case), or a null QByteArray.
    QByteArray header(const QByteArray& name) const;
    // Every value of the header `name`, in order.
    QList<QByteArray> headerValues(const QByteArray& name) const;
    bool isRedirect() const { return status >= 300 && status <= 399; }
    bool isSuccess() const { return status >= 200 && status <= 299; }
};

// A body over HttpsLimits::maxBodyBytes. A format error (its text reads
// "FormatException: HTTPS response exceeds the size limit ..."), a type of its
// own so callers can turn it into their own "too large" failure.
class HttpsResponseTooLargeException : public FormatException {
public:
    explicit HttpsResponseTooLargeException(qint64 limit);
    qint64 limit() const { return _limit; }

private:
    qint64 _limit;
};

// A reply that breaks HTTP/1.1 (status line, header, framing). A format error
// with the same text form; its own type so callers can tell a broken transport
// from content they could not read.
class HttpProtocolException : public FormatException {
public:
    using FormatException::FormatException;
};

// One HTTPS/1.1 exchange per connection, over QSslSocket.
//
// Failures: SocketException ("Failed host lookup: ...", "Connection refused ...",
// "Connection reset ...", "Connection closed before ..."), HandshakeException
// (certificate problems say "certificate"), TimeoutException for each limit,
// HttpsResponseTooLargeException, HttpProtocolException for a malformed response and
// ArgumentError for a request that cannot be sent (not https, bad header).
// Texts name the host at most; never the query, headers or body.
//
// Redirects are never followed: a 3xx comes back as the response. Certificate
// and host-name checks are always on; the only way to widen trust is to pass
// extra roots, which are added to the system ones.
class HttpsClient {
public:
    explicit HttpsClient(QList<QSslCertificate> extraTrusted = InstallationSettings::current().extraTrustedCertificates);

    QCoro::Task<HttpsResponse> send(HttpsRequest request);

    QCoro::Task<HttpsResponse> get(QUrl url, HttpsLimits limits = {}, HttpsHeaders headers = {});
    QCoro::Task<HttpsResponse> post(QUrl url, QByteArray body, HttpsLimits limits = {}, HttpsHeaders headers = {});
    QCoro::Task<HttpsResponse> patch(QUrl url, QByteArray body, HttpsLimits limits = {}, HttpsHeaders headers = {});
    QCoro::Task<HttpsResponse> put(QUrl url, QByteArray body, HttpsLimits limits = {}, HttpsHeaders headers = {});
    QCoro::Task<HttpsResponse> del(QUrl url, HttpsLimits limits = {}, HttpsHeaders headers = {});

    const QList<QSslCertificate>& extraTrusted() const { return _extraTrusted; }

private:
    QList<QSslCertificate> _extraTrusted;
};
