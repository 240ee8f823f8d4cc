/*
 * Takes the browser's return at the end of a sign-in. The loopback server passes each request to
 * _receive, which checks it against the rules made for the bound port and, when it accepts one,
 * settles a single shared pending result. wait and openAndWait wait on that result under the time
 * limit, while cancellation and close settle it with a failure; whichever settles first wins.
 * _listen must run before a callback can match, because the expected Host and the redirect contain
 * the port.
 */
#include "data/accounts/desktop_oauth_callback.h"

#include "data/accounts/google_desktop_oauth.h"

namespace {

// The comparison in _receive is strict, so the longest accepted target is 8191 bytes.
constexpr qsizetype kMaxTargetLength = 8192;

QByteArray targetPath(const QByteArray& target)
{
    const qsizetype mark = target.indexOf('?');
    return mark < 0 ? target : target.first(mark);
}

}  // namespace

// The server is the last member, so the state and the pending result exist before its handler can
// run and are destroyed after it. Listening is left to _listen: called from this constructor, the
// virtual _rulesFor would not reach a derived class.
DesktopOAuthCallback::DesktopOAuthCallback(OAuthRuntime runtime)
    : _runtimeValue(std::move(runtime)),
      _state(randomOAuthValue()),
      _pending(std::make_shared<async_detail::SharedState<QString>>()),
      _server([this](const LoopbackHttpRequest& request) { return _receive(request); })
{
}

DesktopOAuthCallback::~DesktopOAuthCallback() { close(); }

std::unique_ptr<DesktopOAuthCallback> DesktopOAuthCallback::bind(OAuthRuntime runtime)
{
    std::unique_ptr<DesktopOAuthCallback> receiver(new DesktopOAuthCallback(std::move(runtime)));
    receiver->_listen(0, false);
    return receiver;
}

void DesktopOAuthCallback::_listen(quint16 port, bool alsoIpv6Loopback)
{
    _server.listen(port, alsoIpv6Loopback);
    // Asks the server for its port instead of using the argument, which is 0 when the system picks
    // one.
    _rules = _rulesFor(_server.port());
}

DesktopOAuthCallback::Rules DesktopOAuthCallback::_rulesFor(quint16 port) const
{
    const QByteArray authority = "127.0.0.1:" + QByteArray::number(port);
    // The redirect ends at the port without a slash, but a browser requests "/" for an empty path,
    // so that is the path to expect.
    return Rules{
        .redirect = QStringLiteral("http://") + QString::fromLatin1(authority),
        .expectedHost = authority,
        .path = "/",
        .contentSecurityPolicy = "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'",
        .successPage = styledSuccessPage(),
        .refusalBody = "This sign-in callback was not accepted. Return to Quillet Pro.",
        .closedText = QStringLiteral("Google sign-in was closed."),
    };
}

QByteArray DesktopOAuthCallback::styledSuccessPage()
{
    return QByteArrayLiteral(
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<title>Quillet Pro</title><style>body{font:18px system-ui,-apple-system,\"Segoe UI\",sans-serif;"
        "max-width:600px;margin:12vh auto 0;padding:24px}</style></head>"
        "<body><h1>Quillet Pro</h1><p>You can return to the app and close this tab.</p></body></html>\n");
}

QCoro::Task<QString> DesktopOAuthCallback::_pendingCode() { return async_detail::waitShared(_pending); }

QCoro::Task<QString> DesktopOAuthCallback::wait()
{
    return withTimeout(_pendingCode(), _runtimeValue.limits.callbackWait,
                       QStringLiteral("The browser did not return to the sign-in"), *_runtimeValue.timers);
}

QString DesktopOAuthCallback::cancelledText() { return QStringLiteral("Sign-in was cancelled."); }

QCoro::Task<QString> DesktopOAuthCallback::openAndWait(QUrl authorization, QString browserFailure,
                                                       CancellationToken cancel)
{
    if (cancel.isCancelled())
        throw StateError(cancelledText());
    // Waiting starts before the browser opens, so the limit counts from here.
    QCoro::Task<QString> code = wait();
    // Dropped with this frame, which ends before the receiver does.
    const std::shared_ptr<void> cancelling =
        cancel.onCancelled([this] { _settle(std::make_exception_ptr(StateError(cancelledText()))); });
    // A code that arrives while the launcher is still answering is kept in the pending result and
    // picked up by the last await.
    if (!co_await _runtimeValue.launch(std::move(authorization)))
        throw StateError(browserFailure);
    co_return co_await std::move(code);
}

void DesktopOAuthCallback::_settle(OAuthCallbackOutcome outcome)
{
    // The callback, a cancellation and close can all get here; finishing a second time would
    // replace an outcome a waiter may already have taken.
    if (_pending->done)
        return;
    async_detail::Outcome<QString> result;
    if (auto* code = std::get_if<QString>(&outcome))
        result.value = std::move(*code);
    else
        result.error = std::get<std::exception_ptr>(outcome);
    _pending->finish(std::move(result));
}

void DesktopOAuthCallback::close()
{
    // Settles before the server goes down, so that a waiting sign-in ends with a clear error
    // instead of running into its time limit.
    if (!_pending->done) {
        const QString text = _rules.closedText.isEmpty() ? QStringLiteral("Sign-in was closed.") : _rules.closedText;
        _settle(std::make_exception_ptr(StateError(text)));
    }
    _server.close();
}

OAuthCallbackOutcome DesktopOAuthCallback::_outcome(const OAuthCallbackQuery& query) const
{
    // A repeated code is ambiguous and counts as a refusal: "code=a&code=b" gives two values, and
    // with no error key the result is "oauth_error".
    const QStringList codes = query.value(QStringLiteral("code"));
    // The key alone is a refusal, even with an empty value.
    if (!query.contains(QStringLiteral("error")) && codes.size() == 1 && !codes.front().isEmpty())
        return codes.front();
    const QStringList errors = query.value(QStringLiteral("error"));
    const std::optional<QString> error = errors.isEmpty() ? std::nullopt : std::optional<QString>(errors.front());
    return std::make_exception_ptr(
        GoogleDesktopOAuthException(GoogleDesktopOAuth::_safeGoogleOAuthErrorCode(error), QStringLiteral("authorization")));
}

LoopbackHttpReply DesktopOAuthCallback::_receive(const LoopbackHttpRequest& request)
{
    LoopbackHttpReply reply;
    reply.headers = {
        {"cache-control", "no-store"},
        {"X-Frame-Options", "DENY"},
        {"Content-Security-Policy", _rules.contentSecurityPolicy},
        {"content-type", "text/html; charset=utf-8"},
    };
    reply.status = 400;

    std::optional<OAuthCallbackQuery> query;
    if (!request.malformed) {
        // A query that cannot be decoded gets the bare 400 without the refusal text.
        query = decodeOAuthCallbackQuery(request.target);
        if (!query)
            return reply;
    }
    const auto states = query ? query->value(QStringLiteral("state")) : QStringList();
    // The order matters: the malformed check guards the later use of *query, and the size check
    // guards states.front(). A missing Host compares unequal and is refused.
    const bool accepted = !request.malformed && request.method == "GET" && request.host == _rules.expectedHost
                          && targetPath(request.target) == _rules.path && request.target.size() < kMaxTargetLength
                          && states.size() == 1 && constantTimeEquals(states.front(), _state)
                          && _acceptsQuery(*query) && !_pending->done;
    if (!accepted) {
        reply.body = _rules.refusalBody;
        return reply;
    }

    reply.status = 200;
    reply.body = _rules.successPage;
    // The outcome is worked out now but settled only after the reply has gone out, since settling
    // lets the sign-in continue and destroy this receiver. A provider's refusal also takes this
    // path and gets the 200 page.
    reply.afterSent = [this, outcome = _outcome(*query)] { _settle(outcome); };
    return reply;
}
