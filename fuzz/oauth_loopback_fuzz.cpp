// What a browser, or any local program, sends to the sign-in's loopback
// receiver: the head read from its pieces as the server reads it, then the
// receiver's answer. Pieces or not, the same request must come out; only a GET
// to the exact host and path with the one right state and a short target may
// be accepted, and every answer carries the page's security headers. In the
// input "{state}" stands for the receiver's state and "{host}" for its host.
#include "data/accounts/desktop_oauth.h"
#include "data/accounts/desktop_oauth_callback.h"
#include "data/accounts/loopback_http_server.h"

#include <QCoreApplication>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

bool sameRequest(const LoopbackHttpRequest& a, const LoopbackHttpRequest& b)
{
    return a.method == b.method && a.target == b.target && a.host == b.host && a.malformed == b.malformed;
}

bool hasHeader(const HttpsHeaders& headers, const QByteArray& name, const QByteArray& value)
{
    for (const auto& [n, v] : headers)
        if (n == name && v == value)
            return true;
    return false;
}

DesktopOAuthCallback& receiver()
{
    static int argc = 1;
    static char name[] = "oauth_loopback_fuzz";
    static char* argv[] = {name, nullptr};
    static std::unique_ptr<QCoreApplication> app(QCoreApplication::instance() ? nullptr
                                                                              : new QCoreApplication(argc, argv));
    static const std::unique_ptr<DesktopOAuthCallback> bound = DesktopOAuthCallback::bind();
    return *bound;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    DesktopOAuthCallback& callback = receiver();
    const QByteArray host = "127.0.0.1:" + QByteArray::number(callback.port());
    const qsizetype piece = 1 + data[0] % 64;
    QByteArray input(reinterpret_cast<const char*>(data) + 1, static_cast<qsizetype>(size - 1));
    input.replace("{state}", callback.state().toLatin1()).replace("{host}", host);

    // As the server reads: at most one byte past the limit, in the pieces that arrive.
    const qsizetype limit = LoopbackHttpServer::maxHeadBytes + 1;
    QByteArray received;
    std::optional<LoopbackHttpRequest> request;
    for (qsizetype at = 0; !request && at < input.size() && received.size() < limit; at += piece) {
        const qsizetype searchFrom = received.size() - 3;
        received += input.mid(at, std::min(piece, limit - received.size()));
        request = LoopbackHttpServer::readRequestHead(received, searchFrom);
    }
    const std::optional<LoopbackHttpRequest> whole = LoopbackHttpServer::readRequestHead(input.first(std::min(input.size(), limit)));
    if (request.has_value() != whole.has_value() || (request && !sameRequest(*request, *whole)))
        __builtin_trap();
    (void)decodeOAuthCallbackQuery(input);
    if (!request)
        return 0;
    if (request->malformed && (!request->method.isEmpty() || !request->target.isEmpty() || request->host))
        __builtin_trap();
    // The request line is split at blanks and ends at its line feed.
    if (!request->malformed
        && (request->method.isEmpty() || request->target.isEmpty() || request->target.contains(' ')
            || request->target.contains('\n') || (request->host && request->host->contains('\n'))))
        __builtin_trap();

    const LoopbackHttpReply reply = callback._receive(*request);
    if (!hasHeader(reply.headers, "cache-control", "no-store") || !hasHeader(reply.headers, "X-Frame-Options", "DENY")
        || !hasHeader(reply.headers, "content-type", "text/html; charset=utf-8"))
        __builtin_trap();
    if (reply.status == 400) {
        if (reply.afterSent)
            __builtin_trap();
        return 0;
    }
    if (reply.status != 200 || !reply.afterSent || request->malformed || request->method != "GET"
        || request->host != host || request->target.size() >= 8192
        || !(request->target == "/" || request->target.startsWith("/?")))
        __builtin_trap();
    const std::optional<OAuthCallbackQuery> query = decodeOAuthCallbackQuery(request->target);
    if (!query || query->value(QStringLiteral("state")) != QStringList{callback.state()})
        __builtin_trap();
    return 0;
}
