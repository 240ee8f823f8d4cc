#pragma once

#include "core/clock.h"
#include "core/installation_settings.h"
#include "core/virtual_time.h"
#include "data/accounts/desktop_oauth.h"
#include "tests/support/local_https_server.h"

#include <QByteArray>
#include <QHostAddress>
#include <QHash>
#include <QList>
#include <QString>
#include <QUrl>
#include <QUrlQuery>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// A reply read off a raw socket.
struct RawHttpReply {
    int status = 0;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;

    QByteArray header(const QByteArray& name) const;
};

// Delivers events until `condition` holds; false after `limit`.
bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(60));

// Sends `request` as it stands to a plain HTTP server on loopback and reads
// the reply until the server closes.
QCoro::Task<RawHttpReply> rawHttp(quint16 port, QByteArray request,
                                  QHostAddress address = QHostAddress(QHostAddress::LocalHost));

// "GET <target> HTTP/1.1" with the Host header (none when empty).
QByteArray httpGet(const QByteArray& target, const QByteArray& host);

// A stand-in for the system browser: records each URI it is asked to open and,
// like a browser after the user consented, requests the redirect target that
// `redirectFor` makes of it (none: it only records).
class TestBrowser {
public:
    // From the authorization URI: the query to append to its redirect_uri.
    using RedirectQuery = std::function<std::optional<QByteArray>(const QUrlQuery& authorization)>;

    bool opens = true;
    RedirectQuery redirectFor;
    QList<QUrl> opened;
    QList<RawHttpReply> returns;  // what the loopback receiver answered
    // Where a redirect's port really listens, when elsewhere (the registered
    // Yahoo port, which tests running side by side cannot share).
    QHash<quint16, quint16> ports;

    BrowserLauncher launcher();

    // The parameter of the last authorization URI.
    QString parameter(const QString& name) const;
    // "code=<code>&state=<the state sent>" as the consenting provider returns it.
    static RedirectQuery returnsCode(QByteArray code);

private:
    // A return still under way when the browser goes is dropped.
    std::shared_ptr<int> _alive = std::make_shared<int>();
};

// A fixed clock with timers that fire at once (recording each delay), so a
// retry delay or a long limit never takes real time unless a test asks.
class QuickTimers : public ITimerSource {
public:
    std::unique_ptr<TimerHandle> start(std::chrono::milliseconds delay, std::function<void()> callback) override;
    QList<std::chrono::milliseconds> delays;
};

// Installation settings for tests: the test CA trusted, every provider and
// Graph endpoint on `server`, registered-looking client ids. Restores the
// defaults and the process's OAuth runtime when it goes.
class ScopedOAuthInstallation {
public:
    explicit ScopedOAuthInstallation(const LocalHttpsServer& server);
    ~ScopedOAuthInstallation();

    static QString googleClientId() { return QStringLiteral("123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com"); }
    static QString googleSecret() { return QStringLiteral("GOCSPX-abcdefghijklmnopqrstuvwxyz12"); }
    static QString microsoftClientId() { return QStringLiteral("11111111-2222-3333-4444-555555555555"); }
    static QString yahooClientId() { return QStringLiteral("dj0yJmk9yahoo-client"); }

    InstallationSettings settings;
    // The runtime the flows get: the browser above, virtual time (clock and
    // the 180-second limits), default HTTP limits.
    TestBrowser browser;
    VirtualTime time{DateTime::utc(2024, 6, 1, 12).instant};
    DesktopOAuthLimits limits;
    std::optional<quint16> yahooReceiverPort;

    // Makes the fields above current (after a test changed them).
    void apply();
    // A free port where the Yahoo receiver listens and the browser goes in
    // place of the registered redirect's.
    quint16 pickYahooPort();
};
