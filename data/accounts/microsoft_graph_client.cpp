/*
 * Talks to Microsoft Graph over HTTPS and turns refusals and transport failures into one exception
 * type with short codes. A request path first goes through uri(), which keeps it below the service
 * root, then through _send, which fetches a token, repeats throttled GETs and renews a rejected
 * token once; the callers then map a status outside 2xx with _mapFailure. Uploads take their own
 * way: the session URL is checked against two configured origins, and the bytes go out in ranges
 * without an authorization header. The functions at the end use a client to find out whose mailbox
 * a token opens.
 */
#include "data/accounts/microsoft_graph_client.h"

#include "core/async.h"
#include "core/installation_settings.h"
#include "data/accounts/mail_account.h"

#include <QStringList>

#include <algorithm>

namespace {

// Graph's own codes that reach the caller unchanged, matched exactly by _mapFailure. Other codes
// are replaced by one derived from the status.
const char* const kKeptGraphCodes[] = {
    "InvalidAuthenticationToken", "Authorization_RequestDenied", "ErrorAccessDenied",
    "ErrorMailboxNotEnabledForRESTAPI", "ErrorItemNotFound",     "ErrorFolderNotFound",
    "ErrorInvalidIdMalformed",     "ErrorInvalidRecipients",     "ErrorMessageSizeExceeded",
    "TooManyRequests",
};

constexpr std::chrono::seconds kDefaultRetryDelay{2};
constexpr std::chrono::seconds kMinRetryDelay{1};
constexpr std::chrono::seconds kMaxRetryDelay{15};
// Each wait is at most 15 seconds, so throttling delays a GET by 30 seconds at most, besides the
// requests themselves.
constexpr int kThrottledRetries = 2;

MicrosoftGraphException graphError(const char* code, std::optional<int> status = std::nullopt)
{
    return MicrosoftGraphException(QString::fromLatin1(code), status);
}

QUrl serviceRoot() { return QUrl(InstallationSettings::current().graphBaseUrl, QUrl::StrictMode); }

// Drops trailing slashes so that callers can add their own: "/v1.0/" gives "/v1.0", and "/" gives
// an empty path.
QString rootPath(const QUrl& root)
{
    QString path = root.path();
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

// Stricter than an origin comparison: user info or a fragment in `url` also fails. A missing port
// counts as 443, and an origin without a host matches nothing.
bool sameOrigin(const QUrl& url, const QUrl& origin)
{
    return url.scheme() == QLatin1String("https") && origin.scheme() == QLatin1String("https")
        && url.host().compare(origin.host(), Qt::CaseInsensitive) == 0 && !origin.host().isEmpty()
        && url.port(443) == origin.port(443) && url.userInfo().isEmpty() && !url.hasFragment();
}

bool isSuccess(int status) { return status >= 200 && status <= 299; }

// Chooses what a FormatException becomes. _send reports it as "invalid_response", while an upload
// lets it through as it is.
enum class FormatErrors { invalidResponse, passUnchanged };

// Transport failures as Graph codes; anything else passes unchanged.
[[noreturn]] void rethrowAsGraphFailure(std::exception_ptr failure, FormatErrors formatErrors)
{
    try {
        // Throws the stored exception again so that the clauses below can sort it by type. A Graph
        // exception already has its code and is kept.
        std::rethrow_exception(failure);
    } catch (const MicrosoftGraphException&) {
        throw;
    } catch (const TimeoutException&) {
        throw graphError("timeout");
    } catch (const HandshakeException&) {
        throw graphError("tls");
    } catch (const SocketException&) {
        throw graphError("network");
    } catch (const HttpsResponseTooLargeException&) {
        throw graphError("response_too_large");
    } catch (const HttpProtocolException&) {
        // Also covers a repeated Retry-After header, which _retryDelay reports with this type.
        throw graphError("network");
    } catch (const FormatException&) {
        if (formatErrors == FormatErrors::invalidResponse)
            throw graphError("invalid_response");
        throw;
    }
}

// Trimmed and lower-cased like the expected address in resolveMicrosoftGraphIdentity, so the two
// can be compared directly.
QString candidateAddress(const Json& profile, const char* key)
{
    const Json* value = json::member(profile, key);
    if (!value || !value->is_string())
        return {};
    return qstr(value->get<std::string>()).trimmed().toLower();
}

}  // namespace

// The message is built before `code` is moved into its member. A status is present only when a
// reply led to the failure.
MicrosoftGraphException::MicrosoftGraphException(QString code, std::optional<int> status)
    : AppException(QStringLiteral("Microsoft Graph request failed (") + code + QLatin1Char(')')),
      _code(std::move(code)),
      _status(status)
{
}

// The timers are kept by pointer and must outlive the client.
MicrosoftGraphClient::MicrosoftGraphClient(GraphAccessTokenSource accessTokenSource, MicrosoftGraphLimits limits,
                                           ITimerSource& timers)
    : _accessTokenSource(std::move(accessTokenSource)), _limitsValue(limits), _timers(&timers)
{
}

// The times are the client's own, while the body limit depends on the call: ordinary replies and
// upload replies have different ones.
HttpsLimits MicrosoftGraphClient::_limits(qint64 maxBody) const
{
    HttpsLimits limits;
    limits.connect = _limitsValue.connect;
    limits.head = _limitsValue.head;
    limits.betweenChunks = _limitsValue.betweenChunks;
    limits.maxBodyBytes = maxBody;
    return limits;
}

// With a root path of "/v1.0", both "/me" and "me" become "/v1.0/me". A full URL is not rewritten
// below the root; it has to lie there already.
QUrl MicrosoftGraphClient::uri(const QString& pathOrUrl) const
{
    const QUrl parsed(pathOrUrl, QUrl::StrictMode);
    if (pathOrUrl.isEmpty() || !parsed.isValid())
        throw graphError("untrusted_request");
    const QUrl root = serviceRoot();
    const QString prefix = rootPath(root);
    QUrl result;
    // "//host/path" has no scheme but names a host, so it is treated as a full URL, and the origin
    // check then refuses it for the missing scheme.
    if (parsed.scheme().isEmpty() && !pathOrUrl.startsWith(QLatin1String("//"))) {
        const QString inside = pathOrUrl.startsWith(QLatin1Char('/')) ? prefix + pathOrUrl
                                                                       : prefix + QLatin1Char('/') + pathOrUrl;
        // Resolving removes dot segments, so "/../x" becomes "/x" and fails the prefix check
        // below.
        result = root.resolved(QUrl(inside, QUrl::StrictMode));
    } else {
        // A dot segment must not walk out of the root after the check.
        result = parsed.adjusted(QUrl::NormalizePathSegments);
    }
    // The slash after the prefix matters: without it "/v1.0extra" would pass as being inside
    // "/v1.0".
    if (!result.isValid() || !sameOrigin(result, root) || !result.path().startsWith(prefix + QLatin1Char('/')))
        throw graphError("untrusted_request");
    return result;
}

// The result lies between 1 and 15 seconds: "0" gives 1 and "120" gives 15. A missing header, or
// one that is not a whole number, such as an HTTP date, gives 2.
std::chrono::seconds MicrosoftGraphClient::_retryDelay(const HttpsResponse& response)
{
    const QList<QByteArray> values = response.headerValues("retry-after");
    if (values.size() > 1)
        throw HttpProtocolException(QStringLiteral("More than one Retry-After header in a Graph reply"));
    if (values.isEmpty())
        return kDefaultRetryDelay;
    const QByteArray text = values.front().trimmed();
    // The sign is skipped only for the digit test. The number is read from the full text, so "-5"
    // is negative and ends as 1 second.
    const QByteArray digits = text.startsWith('-') || text.startsWith('+') ? text.mid(1) : text;
    if (digits.isEmpty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return kDefaultRetryDelay;
    bool ok = false;
    const qlonglong seconds = text.toLongLong(&ok);
    // Digits alone can still exceed 64 bits; such a value gets the default delay, not the longest
    // one.
    if (!ok)
        return kDefaultRetryDelay;
    return std::clamp(std::chrono::seconds(seconds), kMinRetryDelay, kMaxRetryDelay);
}

QCoro::Task<GraphHttpResponse> MicrosoftGraphClient::_send(QByteArray method, QUrl uri, std::optional<Json> body,
                                                           std::optional<QString> rawBody) const
{
    // Outside the try block, so whatever the token source throws reaches the caller unchanged.
    QString token = co_await _accessTokenSource();
    if (token.isEmpty())
        throw graphError("missing_token");
    // Copied before the waits below, so one request keeps the same renewal function from start to
    // end.
    const GraphAccessTokenRenewal renewal = _tokenRenewal;

    HttpsRequest request;
    request.method = method;
    request.url = uri;
    request.limits = _limits(_limitsValue.maxReplyBytes);
    // The authorization header must stay first, because a renewal rewrites entry 0. The Prefer
    // header asks Graph for ids that stay the same when an item moves to another folder.
    request.headers = {
        {"authorization", "Bearer " + token.toUtf8()},
        {"accept", "application/json"},
        {"Prefer", "IdType=\"ImmutableId\""},
    };
    // A JSON body wins over a raw one. With neither, no content type is sent.
    if (body) {
        request.headers.append(std::pair<QByteArray, QByteArray>("content-type", "application/json; charset=utf-8"));
        request.body = jsonBytes(*body);
    } else if (rawBody) {
        request.headers.append(std::pair<QByteArray, QByteArray>("content-type", "text/plain; charset=utf-8"));
        request.body = rawBody->toUtf8();
    }

    HttpsClient client;
    std::exception_ptr failure;
    try {
        bool renewed = false;
        // `attempt` counts each send, the one after a renewal included. A 401 followed by two 429
        // replies waits once, then returns the second 429, since attempt 2 is past the limit.
        for (int attempt = 0;; ++attempt) {
            const HttpsResponse response = co_await client.send(request);
            // Only a GET is repeated, as it changes nothing on the server. A throttled POST is
            // returned at once and becomes a failure in the caller.
            if (response.status == 429 && method == "GET" && attempt < kThrottledRetries) {
                co_await sleep(_retryDelay(response), *_timers);
                continue;
            }
            // A token the stored expiry still calls valid may be dead (the
            // clock was wrong when it was stored); a 401 did nothing.
            if (response.status == 401 && renewal && !renewed) {
                // Allows one renewal per request. A second 401 is returned like any other reply,
                // so a token that keeps being refused cannot loop.
                renewed = true;
                token = co_await renewal(token);
                if (token.isEmpty())
                    throw graphError("missing_token");
                request.headers[0].second = "Bearer " + token.toUtf8();
                continue;
            }
            // Not followed, so the bearer token goes only to the URL that was checked.
            if (response.isRedirect())
                throw graphError("redirect_rejected", response.status);
            // Error statuses are returned too; the callers judge them through requireSuccess.
            co_return GraphHttpResponse{response.status, response.body};
        }
    } catch (...) {
        failure = std::current_exception();
    }
    rethrowAsGraphFailure(failure, FormatErrors::invalidResponse);
}

// Returns the exception for the caller to throw. A 404 with "ErrorItemNotFound" keeps that code,
// while a 404 with an unlisted code becomes "not_found".
MicrosoftGraphException MicrosoftGraphClient::_mapFailure(int status, const QByteArray& body)
{
    QString providerCode;
    // An error body need not be JSON or have the expected shape, and failing to read it must not
    // hide the status.
    try {
        const Json reply = parseJson(body);
        const Json* error = json::member(reply, "error");
        const Json* code = error ? json::member(*error, "code") : nullptr;
        if (code && code->is_string())
            providerCode = qstr(code->get<std::string>());
    } catch (...) {
        // No code: the status decides.
    }
    for (const char* kept : kKeptGraphCodes)
        if (providerCode == QLatin1String(kept))
            return MicrosoftGraphException(providerCode, status);
    // The last two arms take what is left: 400 gives "request_rejected" and 503 gives
    // "provider_unavailable".
    const char* code = status == 401   ? "unauthorized"
                       : status == 403 ? "forbidden"
                       : status == 404 ? "not_found"
                       : status == 408 ? "timeout"
                       : status == 429 ? "throttled"
                       : status < 500  ? "request_rejected"
                                       : "provider_unavailable";
    return graphError(code, status);
}

namespace {

// Gives back the reference it was given, so the reply must outlive its use. A temporary reply
// lasts until the end of the full expression, which is enough to copy its status.
const GraphHttpResponse& requireSuccess(const GraphHttpResponse& response)
{
    if (!isSuccess(response.status))
        throw MicrosoftGraphClient::_mapFailure(response.status, response.body);
    return response;
}

// A successful reply's JSON object; its decoding errors pass as they are.
Json successObject(const GraphHttpResponse& response)
{
    Json value = parseJson(requireSuccess(response).body);
    // Callers look up members by name, so an array or a bare value is refused even with a 2xx
    // status.
    if (!value.is_object())
        throw graphError("invalid_response", response.status);
    return value;
}

}  // namespace

QCoro::Task<Json> MicrosoftGraphClient::getJson(QString pathOrUrl) const
{
    co_return successObject(co_await _send("GET", uri(pathOrUrl)));
}

// Leaves the body undecoded, so it also serves content that is not JSON.
QCoro::Task<GraphHttpResponse> MicrosoftGraphClient::getBytes(QString pathOrUrl) const
{
    GraphHttpResponse response = co_await _send("GET", uri(pathOrUrl));
    requireSuccess(response);
    co_return response;
}

// The status is returned because success has several forms, such as 200, 202 or 204, which a
// caller may need to tell apart.
QCoro::Task<int> MicrosoftGraphClient::sendJsonStatus(QByteArray method, QString path, std::optional<Json> body) const
{
    co_return requireSuccess(co_await _send(method, uri(path), std::move(body))).status;
}

QCoro::Task<void> MicrosoftGraphClient::sendJson(QByteArray method, QString path, std::optional<Json> body) const
{
    co_await sendJsonStatus(std::move(method), std::move(path), std::move(body));
}

QCoro::Task<Json> MicrosoftGraphClient::sendJsonForObject(QString path, std::optional<Json> body) const
{
    co_return successObject(co_await _send("POST", uri(path), std::move(body)));
}

// The empty JSON body makes _send take the raw branch and label the text as text/plain, which is
// how Graph recognises a MIME message. The text goes out as given, encoded only as UTF-8.
QCoro::Task<int> MicrosoftGraphClient::sendMimeStatus(QString mimeText) const
{
    co_return requireSuccess(
        co_await _send("POST", uri(QStringLiteral("/me/sendMail")), std::nullopt, std::move(mimeText)))
        .status;
}

// The path is free, but the query must not be empty: an upload session's URL carries its own
// authorization there, and no token header is sent with the bytes.
QUrl MicrosoftGraphClient::_validateUploadUrl(const QString& uploadUrl)
{
    const InstallationSettings& settings = InstallationSettings::current();
    const QUrl url(uploadUrl, QUrl::StrictMode);
    const bool trustedOrigin = sameOrigin(url, QUrl(settings.graphUploadOutlookOrigin, QUrl::StrictMode))
                               || sameOrigin(url, QUrl(settings.graphUploadOffice365Origin, QUrl::StrictMode));
    if (uploadUrl.isEmpty() || !url.isValid() || !trustedOrigin || url.query(QUrl::FullyEncoded).isEmpty())
        throw graphError("untrusted_upload_url");
    return url;
}

namespace {

// A range an upload session still lacks: its first byte and its end (exclusive).
struct ExpectedRange {
    qint64 start = 0;
    qint64 end = 0;
};

// Eighteen digits stay below 10^18 and so fit a qint64; the conversion cannot overflow. Signs and
// spaces are refused.
std::optional<qint64> rangeNumber(QByteArrayView text)
{
    if (text.isEmpty() || text.size() > 18
        || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return QByteArray(text.data(), text.size()).toLongLong();
}

// The lowest of a reply's "nextExpectedRanges" ("start-end" inclusive, or
// "start-" or "start" up to the end of the file); none when the reply names
// none. Throws "invalid_upload_range" for a range that does not read or
// reaches past the file.
std::optional<ExpectedRange> nextExpectedRange(const QByteArray& body, qint64 total)
{
    // An empty body names no range and is no error. A body that is not JSON makes parseJson throw.
    if (body.trimmed().isEmpty())
        return std::nullopt;
    const Json reply = parseJson(body);
    if (!reply.is_object())
        return std::nullopt;
    // Outlook's upload host writes its members capitalised.
    const Json* ranges = nullptr;
    for (auto it = reply.begin(); it != reply.end(); ++it)
        if (qstr(it.key()).compare(QLatin1String("nextExpectedRanges"), Qt::CaseInsensitive) == 0)
            ranges = &it.value();
    if (!ranges || ranges->is_null())
        return std::nullopt;
    if (!ranges->is_array())
        throw graphError("invalid_upload_range");
    std::optional<ExpectedRange> first;
    for (const Json& range : *ranges) {
        if (!range.is_string())
            throw graphError("invalid_upload_range");
        const QByteArray text = QByteArray::fromStdString(range.get<std::string>()).trimmed();
        // For a file of 1000 bytes, "400-599" gives 400 to 600 with the end exclusive, while
        // "400-" and "400" both give 400 to 1000.
        const qsizetype dash = text.indexOf('-');
        const std::optional<qint64> start = rangeNumber(QByteArrayView(text).first(dash < 0 ? text.size() : dash));
        const QByteArrayView last = dash < 0 ? QByteArrayView() : QByteArrayView(text).sliced(dash + 1);
        const std::optional<qint64> end = last.isEmpty() ? std::optional<qint64>(total - 1) : rangeNumber(last);
        if (!start || !end || *start >= total || *end >= total || *end < *start)
            throw graphError("invalid_upload_range");
        // The ranges may come in any order, so the one with the lowest start is kept.
        if (!first || *start < first->start)
            first = ExpectedRange{*start, *end + 1};
    }
    return first;
}

}  // namespace

// Sends the file chunk by chunk and lets each reply decide where the next chunk starts, so a range
// the server took only in part is resumed, not restarted. It returns once the session reports
// completion and throws otherwise.
QCoro::Task<void> MicrosoftGraphClient::uploadSessionBytes(QString uploadUrl, QByteArray bytes) const
{
    const QUrl url = _validateUploadUrl(uploadUrl);
    if (bytes.isEmpty())
        throw graphError("invalid_upload");
    const qint64 total = bytes.size();
    // Room for a server that takes part of some ranges; one that keeps
    // taking a byte at a time is cut off.
    const qint64 maxRequests = 2 * ((total + uploadChunkBytes - 1) / uploadChunkBytes);
    HttpsClient client;
    std::exception_ptr failure;
    try {
        // `offset` is where the next chunk starts, `rangeEnd` the exclusive end of the missing
        // range, and `sentUpTo` the furthest byte position sent so far.
        qint64 offset = 0;
        qint64 rangeEnd = total;
        qint64 sentUpTo = 0;
        for (qint64 requests = 1;; ++requests) {
            // The cap is twice the chunk count rounded up: a file of two and a half chunks counts
            // as three and may use six requests.
            if (requests > maxRequests)
                throw graphError("invalid_upload_range");
            // The chunk also stops at the end of the missing range, so bytes behind it are not
            // sent again. Content-Range names the last byte inclusively: 0 to 500 of 1000 is
            // "bytes 0-499/1000".
            const qint64 end = std::min(offset + uploadChunkBytes, rangeEnd);
            const QByteArray range = "bytes " + QByteArray::number(offset) + '-' + QByteArray::number(end - 1) + '/'
                                     + QByteArray::number(total);
            const HttpsResponse response = co_await client.put(
                url, bytes.mid(offset, end - offset), _limits(_limitsValue.maxUploadReplyBytes),
                {{"content-type", "application/octet-stream"}, {"content-range", range}});
            if (response.isRedirect())
                throw graphError("redirect_rejected", response.status);
            // A chunk that fills an earlier gap may end before bytes already sent, so the mark
            // must not move back.
            sentUpTo = std::max(sentUpTo, end);
            const bool allSent = sentUpTo == total;
            // A 201 completes the upload only once the last byte was sent. Earlier, it falls
            // through to the status check below and is thrown as a failure.
            if (response.status == 201 && allSent)
                break;
            if (response.status != 200 && response.status != 202)
                throw _mapFailure(response.status, response.body);
            // The session answers each range with the ranges it still lacks.
            const std::optional<ExpectedRange> next = nextExpectedRange(response.body, total);
            if (!next) {
                // With no range named, a 200 after the last byte also means completion.
                if (allSent && response.status == 200)
                    break;
                // A 202 means the session is still open, so without a range to continue with, the
                // upload fails.
                if (allSent)
                    throw _mapFailure(response.status, response.body);
                // Bytes remain but the reply named no range, so the upload goes on right behind
                // this chunk.
                offset = end;
                rangeEnd = total;
                continue;
            }
            // Everything before the chunk's start was acknowledged: going back
            // behind it, or taking nothing, would never end; skipping bytes
            // never sent would leave a hole in the file.
            if (next->start <= offset || next->start > sentUpTo)
                throw graphError("invalid_upload_range");
            // After bytes 0 to 499 of 1000, a reply of "300-" resumes at 300. "0-" would make no
            // progress and "600-" would skip bytes, so both were refused above.
            offset = next->start;
            rangeEnd = next->end;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        rethrowAsGraphFailure(failure, FormatErrors::passUnchanged);
}

// The expected address wins when the profile holds it in either member. Otherwise the first valid
// one is returned, "mail" before "userPrincipalName", so a mismatch is no error here and shows
// only in the returned value.
QString resolveMicrosoftGraphIdentity(const Json& profile, const QString& expectedAddress)
{
    QStringList candidates;
    for (const char* key : {"mail", "userPrincipalName"}) {
        const QString address = candidateAddress(profile, key);
        if (isValidMailAddress(address))
            candidates.append(address);
    }
    if (candidates.isEmpty())
        throw graphError("identity_unavailable");
    const QString expected = expectedAddress.trimmed().toLower();
    if (!expected.isEmpty() && candidates.contains(expected))
        return expected;
    return candidates.front();
}

// Needs two replies: the profile says whose account it is, and listing the inbox shows that the
// token can read its mail.
QCoro::Task<QString> verifyMicrosoftGraphMailbox(QString accessToken, QString expectedAddress,
                                                 MicrosoftGraphLimits limits)
{
    // The token source owns a copy of the token, and the client holding it lives in this coroutine
    // until both requests are done.
    const MicrosoftGraphClient client(
        [accessToken]() -> QCoro::Task<QString> { co_return accessToken; }, limits);
    const Json profile = co_await client.getJson(QStringLiteral("/me?$select=id,mail,userPrincipalName"));
    // Settled before the inbox is asked for, so a profile without a usable address fails with its
    // own code.
    const QString identity = resolveMicrosoftGraphIdentity(profile, expectedAddress);
    const Json inbox = co_await client.getJson(QStringLiteral("/me/mailFolders/inbox/messages?$top=1&$select=id"));
    // An empty inbox passes: "value" has to be an array but may have no entries.
    const Json* messages = json::member(inbox, "value");
    if (!messages || !messages->is_array())
        throw graphError("mailbox_unavailable");
    co_return identity;
}
