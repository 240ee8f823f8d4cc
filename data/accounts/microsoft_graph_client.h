#pragma once

#include "core/clock.h"
#include "core/errors.h"
#include "core/https_client.h"
#include "core/json.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

// A failed Graph request, with a short code safe to show and record: one of
// the client's own ("timeout", "network", "untrusted_request", ...), one of ten
// Graph error codes kept verbatim, or one made from the HTTP status. The mail
// service adds codes of its own. Nothing else of a Graph reply is kept.
class MicrosoftGraphException : public AppException {
public:
    explicit MicrosoftGraphException(QString code, std::optional<int> status = std::nullopt);
    QString typeName() const override { return QStringLiteral("MicrosoftGraphException"); }
    ErrorKind kind() const override { return ErrorKind::unexpected; }
    // "Microsoft Graph request failed (<code>)"
    QString toString() const override { return message(); }

    const QString& code() const { return _code; }
    const std::optional<int>& status() const { return _status; }

private:
    QString _code;
    std::optional<int> _status;
};

struct GraphHttpResponse {
    int status = 0;
    QByteArray body;
};

// The access token for each request; its failures reach the caller unchanged.
using GraphAccessTokenSource = std::function<QCoro::Task<QString>()>;
// A new token after Graph answered 401 to `refusedToken`.
using GraphAccessTokenRenewal = std::function<QCoro::Task<QString>(QString refusedToken)>;

struct MicrosoftGraphLimits {
    std::chrono::milliseconds connect{std::chrono::seconds(20)};
    std::chrono::milliseconds head{std::chrono::seconds(30)};
    std::chrono::milliseconds betweenChunks{std::chrono::seconds(30)};
    qint64 maxReplyBytes = 24 * 1024 * 1024;
    qint64 maxUploadReplyBytes = 1024 * 1024;
};

// Authorised HTTPS requests to Microsoft Graph v1.0: the bearer token and the
// immutable-id preference on every request, nothing outside the service root
// (the installation's Graph origin), no redirects, a size cap on every reply,
// and GETs retried twice when throttled. Holds no connection: every request
// has its own, closed before the call returns.
class MicrosoftGraphClient {
public:
    static constexpr qint64 uploadChunkBytes = 327680;  // 320 KiB, as upload sessions require

    explicit MicrosoftGraphClient(GraphAccessTokenSource accessTokenSource, MicrosoftGraphLimits limits = {},
                                  ITimerSource& timers = systemTimers());

    // A request answered 401 is sent once more with the renewed token.
    void setTokenRenewal(GraphAccessTokenRenewal renewal) { _tokenRenewal = std::move(renewal); }

    // "me/messages", "/me/messages" or an absolute URL Graph returned; the
    // text must be a valid, already encoded URI reference. Throws
    // "untrusted_request" unless the result lies under the service root.
    QUrl uri(const QString& pathOrUrl) const;

    QCoro::Task<Json> getJson(QString pathOrUrl) const;
    QCoro::Task<GraphHttpResponse> getBytes(QString pathOrUrl) const;
    // POST, PATCH or DELETE; no body without an object. The 2xx status.
    QCoro::Task<int> sendJsonStatus(QByteArray method, QString path, std::optional<Json> body) const;
    QCoro::Task<void> sendJson(QByteArray method, QString path, std::optional<Json> body) const;
    // POST; no body without an object. The reply's JSON object.
    QCoro::Task<Json> sendJsonForObject(QString path, std::optional<Json> body) const;
    // POST /me/sendMail with the (Base64) MIME text as the body.
    QCoro::Task<int> sendMimeStatus(QString mimeText) const;
    // PUTs the bytes in 320 KiB ranges to an upload session on one of the two
    // Outlook upload origins, without the bearer token, going on where each
    // reply's "nextExpectedRanges" says (in order when a reply names none).
    // "invalid_upload_range" for a range outside the file, behind what was
    // acknowledged, or past what was sent.
    QCoro::Task<void> uploadSessionBytes(QString uploadUrl, QByteArray bytes) const;

    // One exchange; any status outside 300-399 comes back.
    QCoro::Task<GraphHttpResponse> _send(QByteArray method, QUrl uri, std::optional<Json> body = std::nullopt,
                                         std::optional<QString> rawBody = std::nullopt) const;
    static MicrosoftGraphException _mapFailure(int status, const QByteArray& body);
    // Seconds to wait before retrying a throttled read.
    static std::chrono::seconds _retryDelay(const HttpsResponse& response);
    // Throws "untrusted_upload_url" unless the URL is an upload session URL.
    static QUrl _validateUploadUrl(const QString& uploadUrl);

private:
    HttpsLimits _limits(qint64 maxBody) const;

    GraphAccessTokenSource _accessTokenSource;
    GraphAccessTokenRenewal _tokenRenewal;
    MicrosoftGraphLimits _limitsValue;
    ITimerSource* _timers;
};

// The address of the profile: its "mail", else its "userPrincipalName" (each
// trimmed and lower-cased, only valid addresses); the expected address when it
// is among them. Throws "identity_unavailable" when none is valid.
QString resolveMicrosoftGraphIdentity(const Json& profile, const QString& expectedAddress);

// The mailbox check of a Microsoft sign-in: the profile's address, once a
// probe of the inbox listed messages.
QCoro::Task<QString> verifyMicrosoftGraphMailbox(QString accessToken, QString expectedAddress,
                                                 MicrosoftGraphLimits limits = {});
