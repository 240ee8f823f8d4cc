/*
 * Stands in for the outside world of an OAuth sign-in. TestBrowser supplies a launcher that
 * records the address it is given and, if told to, follows the redirect back to the app's receiver
 * with a bare HTTP request. ScopedOAuthInstallation points the provider settings at a local HTTPS
 * server and installs that launcher, the clock and the timers as the current runtime, until its
 * destructor puts the defaults back.
 */
#include "tests/accounts/oauth_test_support.h"

#include "core/async.h"
#include "core/errors.h"
#include "tests/support/test_ca.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <QCoroAbstractSocket>

// Returns the first match, ignoring case. A missing header and an empty one look the same to the
// caller.
QByteArray RawHttpReply::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

// Tests the condition before the time limit, so one that already holds succeeds even with a limit
// of zero. The limit is checked between passes, so a slow event handler can overrun it.
bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > limit.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Takes its arguments by value because the coroutine still needs them after it suspends. The reply
// is complete when the server closes the connection; after 10 s whatever has arrived is parsed.
QCoro::Task<RawHttpReply> rawHttp(quint16 port, QByteArray request, QHostAddress address)
{
    QTcpSocket socket;
    if (!co_await qCoro(socket).connectToHost(address, port, QIODevice::ReadWrite, std::chrono::seconds(5)))
        throw SocketException(QStringLiteral("Test client could not connect"));
    socket.write(request);
    if (socket.state() == QAbstractSocket::ConnectedState)
        co_await qCoro(socket).waitForDisconnected(std::chrono::seconds(10));
    const QByteArray data = socket.readAll();

    RawHttpReply reply;
    // Without the blank line that ends the headers, the caller gets a default reply, not an
    // exception.
    const qsizetype end = data.indexOf("\r\n\r\n");
    if (end < 0)
        co_return reply;
    const QList<QByteArray> lines = data.first(end).split('\n');
    // "HTTP/1.1 302 Found" gives 302. A malformed line gives 0, since value() returns an empty
    // array when out of range.
    reply.status = lines.value(0).split(' ').value(1).toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // Splitting at the line feed leaves a carriage return at the end, which trimmed() removes.
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        // Splits at the first colon, so a value such as a URL keeps its own colons. Lines without
        // a name are dropped.
        if (colon > 0)
            reply.headers.append({line.first(colon), line.sliced(colon + 1).trimmed()});
    }
    reply.body = data.sliced(end + 4);
    co_return reply;
}

// The target goes in as it stands and must already be percent-encoded. An empty host leaves out
// the Host header.
QByteArray httpGet(const QByteArray& target, const QByteArray& host)
{
    QByteArray request = "GET " + target + " HTTP/1.1\r\n";
    if (!host.isEmpty())
        request += "Host: " + host + "\r\n";
    return request + "User-Agent: test\r\n\r\n";
}

namespace {

// A form-style query value: "+" is a space.
QString formValue(const QUrlQuery& query, const QString& name)
{
    QByteArray raw = query.queryItemValue(name, QUrl::FullyEncoded).toLatin1();
    // Must happen before percent-decoding: "a+b%2Bc" becomes "a b+c", whereas decoding first would
    // turn the real plus into a space as well.
    raw.replace('+', ' ');
    return QUrl::fromPercentEncoding(raw);
}

}  // namespace

// The launcher holds a plain pointer to this browser, which must outlive it.
BrowserLauncher TestBrowser::launcher()
{
    return [this](QUrl uri) -> QCoro::Task<bool> {
        // Recorded before the refusal check, so tests can inspect the address even when opening
        // fails.
        opened.append(uri);
        if (!opens)
            co_return false;
        if (redirectFor) {
            if (const std::optional<QByteArray> query = redirectFor(QUrlQuery(uri))) {
                const QUrl redirect(formValue(QUrlQuery(uri), QStringLiteral("redirect_uri")));
                QByteArray path = redirect.path(QUrl::FullyEncoded).toLatin1();
                if (path.isEmpty())
                    path = "/";
                // The Host header keeps the port from the redirect URI, even when the connection
                // below goes to another port through the ports map.
                const QByteArray authority =
                    redirect.host().toLatin1() + ':' + QByteArray::number(redirect.port());
                const QByteArray request = httpGet(path + '?' + *query, authority);
                const auto port = ports.value(quint16(redirect.port()), quint16(redirect.port()));
                // The browser follows the redirect after the launcher answered.
                spawn([this, alive = std::weak_ptr<int>(_alive), port, request]() -> QCoro::Task<void> {
                    // Stays empty if the connection fails and is appended all the same, so each
                    // followed redirect leaves an entry while the browser exists.
                    RawHttpReply reply;
                    try {
                        reply = co_await rawHttp(port, request);
                    } catch (const SocketException&) {
                        // The receiver had already gone: nothing answered.
                    }
                    // The browser may be destroyed while the request is under way; returns must
                    // not be touched then.
                    if (alive.lock())
                        returns.append(reply);
                });
            }
        }
        co_return true;
    };
}

QString TestBrowser::parameter(const QString& name) const
{
    if (opened.isEmpty())
        return {};
    return formValue(QUrlQuery(opened.back()), name);
}

// Echoes the state still encoded, so it returns exactly as sent. The code is inserted unchanged
// and must already be encoded.
TestBrowser::RedirectQuery TestBrowser::returnsCode(QByteArray code)
{
    return [code](const QUrlQuery& authorization) -> std::optional<QByteArray> {
        return "code=" + code + "&state="
               + authorization.queryItemValue(QStringLiteral("state"), QUrl::FullyEncoded).toLatin1();
    };
}

namespace {

class QuickTimer : public TimerHandle {
public:
    explicit QuickTimer(std::function<void()> callback)
    {
        QObject::connect(&_timer, &QTimer::timeout, std::move(callback));
        _timer.setSingleShot(true);
        // A zero interval fires from the event loop, not inside this constructor, so the caller
        // holds the handle before the callback runs.
        _timer.start(0);
    }
    void cancel() override { _timer.stop(); }

private:
    QTimer _timer;
};

}  // namespace

std::unique_ptr<TimerHandle> QuickTimers::start(std::chrono::milliseconds delay, std::function<void()> callback)
{
    // The requested delay is only recorded; the timer itself does not wait for it.
    delays.append(delay);
    return std::make_unique<QuickTimer>(std::move(callback));
}

ScopedOAuthInstallation::ScopedOAuthInstallation(const LocalHttpsServer& server)
{
    settings = InstallationSettings::defaults();
    settings.extraTrustedCertificates = {TestCa::shared().caCertificate()};
    settings.googleClientId = googleClientId();
    settings.googleClientSecret = googleSecret();
    settings.microsoftClientId = microsoftClientId();
    settings.yahooClientId = yahooClientId();
    const auto at = [&server](const char* path) { return server.url(QString::fromLatin1(path)).toString(); };
    settings.googleAuthorizationUrl = at("/google/auth");
    settings.googleTokenUrl = at("/google/token");
    settings.googleUserInfoUrl = at("/google/v1/userinfo");
    settings.microsoftAuthorizationUrl = at("/common/oauth2/v2.0/authorize");
    settings.microsoftTokenUrl = at("/common/oauth2/v2.0/token");
    settings.yahooAuthorizationUrl = at("/oauth2/request_auth");
    settings.yahooTokenUrl = at("/oauth2/get_token");
    settings.yahooUserInfoUrl = at("/openid/v1/userinfo");
    settings.graphBaseUrl = at("/v1.0");
    // Dropping the path leaves just scheme, host and port, the form of an origin.
    settings.graphUploadOutlookOrigin = server.url(QString()).adjusted(QUrl::RemovePath).toString();
    settings.graphUploadOffice365Origin = QStringLiteral("https://outlook.office365.com");
    apply();
}

ScopedOAuthInstallation::~ScopedOAuthInstallation()
{
    // Restores the defaults, not the values found at construction, so these objects cannot be
    // nested.
    InstallationSettings::setCurrent(InstallationSettings::defaults());
    OAuthRuntime::setCurrent(OAuthRuntime{});
}

// Call again after changing settings, limits or the port. The runtime receives pointers to time,
// so this object must outlive its use.
void ScopedOAuthInstallation::apply()
{
    InstallationSettings::setCurrent(settings);
    OAuthRuntime runtime;
    runtime.launchInSystemBrowser = browser.launcher();
    runtime.clock = &time;
    runtime.timers = &time;
    runtime.limits = limits;
    runtime.yahooReceiverPort = yahooReceiverPort;
    OAuthRuntime::setCurrent(runtime);
}

quint16 ScopedOAuthInstallation::pickYahooPort()
{
    QTcpServer probe;
    // Port 0 lets the system choose a free port. The probe is closed afterwards so that the
    // receiver can bind it.
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    yahooReceiverPort = port;
    // The redirect URI keeps its configured port, and the browser is sent to the chosen one: with
    // 5000 configured and 49200 picked, a redirect to 5000 connects to 49200.
    browser.ports.insert(quint16(QUrl(settings.yahooRedirectUri).port()), port);
    apply();
    return port;
}
