// A desktop sign-in in a real browser: headless Chromium opens a local
// authorization page, which redirects it to the loopback receiver, and the
// flow exchanges the code at a local token endpoint.

#include "data/accounts/google_desktop_oauth.h"
#include "data/accounts/microsoft_desktop_oauth.h"

#include "core/async.h"
#include "core/installation_settings.h"
#include "core/virtual_time.h"
#include "tests/support/coro.h"
#include "tests/support/local_https_server.h"
#include "tests/support/test_ca.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QThread>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <QCoroProcess>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>

namespace {

const QString kChromium = QStringLiteral("/usr/bin/chromium");

// A form-style query value ("+" is a space).
QString formValue(const QUrlQuery& query, const QString& name)
{
    // The value is taken still encoded because a literal plus and an encoded one must stay apart.
    // Plus signs become spaces first and percent codes are decoded after that, so "a+b%2Bc" gives
    // "a b+c"; in the other order both would end up as spaces.
    QByteArray raw = query.queryItemValue(name, QUrl::FullyEncoded).toLatin1();
    raw.replace('+', ' ');
    return QUrl::fromPercentEncoding(raw);
}

// Headless Chromium with a fresh profile and its background traffic off,
// trusting only the test server's key.
class HeadlessChromium {
public:
    // The browser has to be gone before its profile is deleted. It gets ten seconds to end by
    // itself and five more after being killed.
    ~HeadlessChromium()
    {
        // Asked to end, Chromium ends its helper processes too, so nothing
        // writes into the profile while it is removed.
        if (_process.state() != QProcess::NotRunning) {
            _process.terminate();
            if (!_process.waitForFinished(10000)) {
                _process.kill();
                _process.waitForFinished(5000);
            }
        }
        // Its helpers may still close files in the profile for a moment.
        QDeadlineTimer deadline(5000);
        // removeRecursively returns false while something could not be deleted, so it is tried
        // again every 20 ms for up to five seconds.
        while (!QDir(_profile.path()).removeRecursively() && !deadline.hasExpired())
            QThread::msleep(20);
    }

    // The address is taken by value so that the coroutine owns it across its suspension. The
    // result tells whether the process started, not whether the page loaded.
    QCoro::Task<bool> open(QUrl uri)
    {
        // Chromium's option expects the base64 form of the SHA-256 hash over the DER-encoded
        // public key. A certificate with this key is accepted whoever signed it, so the test CA
        // need not be installed on the machine. The option takes effect only together with
        // --user-data-dir.
        const QByteArray spki =
            QCryptographicHash::hash(TestCa::shared().serverCertificate().publicKey().toDer(), QCryptographicHash::Sha256)
                .toBase64();
        const QStringList arguments = {
            QStringLiteral("--headless"),
            QStringLiteral("--no-sandbox"),
            QStringLiteral("--disable-gpu"),
            QStringLiteral("--disable-quic"),
            QStringLiteral("--no-first-run"),
            QStringLiteral("--disable-background-networking"),
            QStringLiteral("--disable-component-update"),
            QStringLiteral("--disable-sync"),
            QStringLiteral("--user-data-dir=") + _profile.path(),
            QStringLiteral("--ignore-certificate-errors-spki-list=") + QString::fromLatin1(spki),
            QString::fromLatin1(uri.toEncoded()),
        };
        co_return co_await qCoro(_process).start(kChromium, arguments);
    }

private:
    // Declared before the process and therefore destroyed after it.
    QTemporaryDir _profile;
    QProcess _process;
};

// One provider: the paths the local server answers for it, the sign-in to run and the redirect
// address it must ask for.
struct BrowserCase {
    const char* name;
    QByteArray authorizePath;
    QByteArray tokenPath;
    std::function<QCoro::Task<DesktopOAuthToken>()> signIn;
    // Ends right before the port, which the test does not fix.
    QString redirectPrefix;
};

// GoogleTest finds this through the argument's namespace and prints the case by name instead of as
// raw bytes.
void PrintTo(const BrowserCase& c, std::ostream* out) { *out << c.name; }

class BrowserSignIn : public ::testing::TestWithParam<BrowserCase> {};

}  // namespace

TEST_P(BrowserSignIn, CompletesThroughTheLoopbackReceiver)
{
    if (!QFile::exists(kChromium)) {
        // Where the real servers are required, a missing browser fails the test, so such a run
        // cannot pass by skipping it.
        if (qEnvironmentVariableIntValue("QP_REQUIRE_MAIL_SERVERS") == 1)
            FAIL() << "chromium is not installed (scripts/install-deps.sh installs it)";
        GTEST_SKIP() << "chromium is not installed";
    }
    const BrowserCase& c = GetParam();
    LocalHttpsServer provider;
    QList<QUrl> authorizations;
    provider.setHandler([&](const LocalHttpsRequest& request) {
        if (request.path() == c.authorizePath) {
            const QUrlQuery query = request.query();
            authorizations.append(QUrl(QString::fromLatin1(request.target)));
            // Plays the provider after consent: it sends the browser back to the address the flow
            // asked for, with a code and the flow's own state unchanged. The state is what ties
            // the answer to the request.
            const QByteArray back = formValue(query, QStringLiteral("redirect_uri")).toLatin1() + "?code=browser-code&state="
                                    + formValue(query, QStringLiteral("state")).toLatin1();
            return LocalHttpsReply::redirect(back);
        }
        // The token is handed out only for the code given in the redirect. Receiving it at the end
        // therefore proves that the code travelled through the browser and the loopback receiver.
        if (request.path() == c.tokenPath && request.formBody().queryItemValue(QStringLiteral("code")) == "browser-code")
            return LocalHttpsReply::json(R"({"access_token":"from-browser","expires_in":3600})");
        // Covers whatever else the browser asks for by itself, such as an icon; these requests are
        // not counted as authorizations.
        return LocalHttpsReply::text("not here", 404);
    });

    InstallationSettings settings = InstallationSettings::defaults();
    // For the program's own request to the token endpoint; the browser accepts the server by its
    // key instead.
    settings.extraTrustedCertificates = {TestCa::shared().caCertificate()};
    settings.googleClientId = QStringLiteral("123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com");
    settings.googleClientSecret = QStringLiteral("GOCSPX-abcdefghijklmnopqrstuvwxyz12");
    settings.microsoftClientId = QStringLiteral("11111111-2222-3333-4444-555555555555");
    settings.googleAuthorizationUrl = provider.url(QStringLiteral("/google/auth")).toString();
    settings.googleTokenUrl = provider.url(QStringLiteral("/google/token")).toString();
    settings.microsoftAuthorizationUrl = provider.url(QStringLiteral("/common/oauth2/v2.0/authorize")).toString();
    settings.microsoftTokenUrl = provider.url(QStringLiteral("/common/oauth2/v2.0/token")).toString();
    InstallationSettings::setCurrent(settings);

    // Shared because std::function needs a copyable callable and a QProcess cannot be copied. The
    // browser lives until the last copy of the launcher and this pointer are gone.
    auto browser = std::make_shared<HeadlessChromium>();
    OAuthRuntime runtime;
    runtime.launchInSystemBrowser = [browser](QUrl uri) { return browser->open(std::move(uri)); };
    // A browser that never comes back fails the test in half a minute.
    runtime.limits.callbackWait = std::chrono::seconds(30);
    OAuthRuntime::setCurrent(runtime);

    const DesktopOAuthToken token = runTask(c.signIn());
    EXPECT_EQ(token.accessToken, QStringLiteral("from-browser"));
    // Exactly one visit to the authorization page is expected, and front() below needs at least
    // one.
    ASSERT_EQ(authorizations.size(), 1);
    EXPECT_TRUE(formValue(QUrlQuery(authorizations.front()), QStringLiteral("redirect_uri")).startsWith(c.redirectPrefix));

    // Runtime and settings are global to the process, so they go back to their defaults for the
    // tests that follow.
    OAuthRuntime::setCurrent(OAuthRuntime{});
    InstallationSettings::setCurrent(InstallationSettings::defaults());
}

// The providers differ in the loopback host they are given: the numeric address for Google,
// localhost for Microsoft. The case name becomes part of the test name, so it must stay unique and
// free of spaces and dashes.
INSTANTIATE_TEST_SUITE_P(
    Providers, BrowserSignIn,
    ::testing::Values(BrowserCase{"google", "/google/auth", "/google/token",
                                  [] { return GoogleDesktopOAuth::authorize(QStringLiteral("ann@example.org")); },
                                  QStringLiteral("http://127.0.0.1:")},
                      BrowserCase{"microsoft", "/common/oauth2/v2.0/authorize", "/common/oauth2/v2.0/token",
                                  [] { return MicrosoftDesktopOAuth::authorize(QStringLiteral("bob@outlook.com")); },
                                  QStringLiteral("http://localhost:")}),
    [](const ::testing::TestParamInfo<BrowserCase>& info) { return std::string(info.param.name); });
