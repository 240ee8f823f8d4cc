// The home screen's first refresh of an OAuth account whose stored token is
// dead though its expiry (written while the clock ran a day ahead) says a day
// is left, against the real Dovecot and a local token endpoint: the servers'
// refusals bring one refresh and the inbox loads.

#include "tests/home/home_fixture.h"

#include "data/accounts/oauth_mail_auth.h"
#include "platform/file_secure_store.h"
#include "tests/support/local_https_server.h"
#include "tests/support/oauth_token_server.h"

#include <QTemporaryDir>

namespace {

using namespace std::chrono_literals;

// Seeds three messages, points the installation settings at a local token endpoint and stores an
// OAuth session holding a token that the server has already revoked, then starts the home screen
// on that account. The endpoint's handler has the mail server's own OAuth side issue a token for
// each request and notes it in `issued`, so that list both counts the refreshes and tells which
// token must end up stored. Settings, default store, session and account all have to be in place
// before started().
TEST_F(HomeDovecotTest, AnInboxWhoseStoredTokenIsDeadLoadsAfterOneRefresh)
{
    const TestMailUser carol = TestMailUsers::carol();
    seed(carol.address, QStringLiteral("INBOX"), 3, QStringLiteral("Token"));
    LocalHttpsServer tokenEndpoint;
    QStringList issued;
    tokenEndpoint.setHandler([&](const LocalHttpsRequest&) {
        issued.append(server().oauth().issueToken(carol.address));
        return LocalHttpsReply::json(
            QStringLiteral(R"({"access_token":"%1","expires_in":3600})").arg(issued.back()).toUtf8());
    });
    InstallationSettings settings = InstallationSettings::current();
    settings.googleClientId = QStringLiteral("123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com");
    settings.googleClientSecret = QStringLiteral("GOCSPX-abcdefghijklmnopqrstuvwxyz12");
    settings.googleTokenUrl = tokenEndpoint.url(QStringLiteral("/token")).toString();
    InstallationSettings::setCurrent(settings);
    QTemporaryDir dir;
    const SecureStorePtr sessions = std::make_shared<FileSecureStore>(dir.filePath(QStringLiteral("store")),
                                                                      dir.filePath(QStringLiteral("store.key")));
    OAuthMailAuth::setDefaultStore(sessions);

    const QString dead = server().oauth().issueToken(carol.address);
    server().oauth().revokeToken(dead);
    // With 25 hours left on the stored expiry, the clock alone gives no reason to refresh, so the
    // request counted below has to come from a refusal.
    runTask(OAuthMailAuth::save(sessions, carol.address,
                                OAuthSession{.providerId = QStringLiteral("gmail"),
                                             .accessToken = dead,
                                             .refreshToken = QStringLiteral("1//refresh"),
                                             .expiresAt = DateTime::nowUtc().add(25h),
                                             .accountEmail = carol.address}));
    // Without a password the account cannot log in any other way, so a loaded inbox proves the new
    // token was used.
    MailAccount::Fields fields = account(carol).fields();
    fields.password.clear();
    fields.useOAuth2 = true;
    storeCountedAccounts({MailAccount(fields)});

    started();
    ASSERT_TRUE(settled());
    EXPECT_FALSE(state().error) << str(state().error.value_or(QString()));
    EXPECT_EQ(subjects(state().messages),
              (QStringList{QStringLiteral("Token 3"), QStringLiteral("Token 2"), QStringLiteral("Token 1")}));
    EXPECT_EQ(issued.size(), 1) << "every refused connection shares one refresh";
    // The new token must also reach the store, not just the open connections. value(0) yields an
    // empty string when nothing was issued, so a failed count above does not turn into an
    // out-of-range access here.
    EXPECT_EQ(runTask(OAuthMailAuth::load(sessions, carol.address))->accessToken, issued.value(0));

    stopHome();
    OAuthMailAuth::setDefaultStore(nullptr);
    trustTestCaForMail();
}

}  // namespace
