// The mail service's own token source against a real Dovecot: it takes the
// account's stored OAuth session, refreshes it at a local token endpoint when
// it is about to expire, and logs in with the fresh token.

#include "data/mail/service/cpanel_mail_service.h"

#include "core/installation_settings.h"
#include "data/accounts/oauth_mail_auth.h"
#include "platform/file_secure_store.h"
#include "tests/support/coro.h"
#include "tests/support/dovecot_server.h"
#include "tests/support/local_https_server.h"
#include "tests/support/oauth_token_server.h"
#include "tests/support/postfix_server.h"
#include "tests/support/test_ca.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

class StoredSessionLogin : public ::testing::Test {
protected:
    static void SetUpTestSuite() { servers.start({}, false); }
    static void TearDownTestSuite() { servers.stop(); }
    void SetUp() override
    {
        QP_REQUIRE_REAL_MAIL_SERVERS();
        ASSERT_TRUE(servers.dovecot) << servers.error;
        InstallationSettings settings = InstallationSettings::defaults();
        settings.extraTrustedCertificates = {TestCa::shared().caCertificate()};
        settings.googleClientId = QStringLiteral("123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com");
        settings.googleClientSecret = QStringLiteral("GOCSPX-abcdefghijklmnopqrstuvwxyz12");
        settings.googleTokenUrl = tokenEndpoint.url(QStringLiteral("/token")).toString();
        InstallationSettings::setCurrent(settings);
        OAuthMailAuth::setDefaultStore(store);
    }
    void TearDown() override
    {
        OAuthMailAuth::setDefaultStore(nullptr);
        InstallationSettings::setCurrent(InstallationSettings::defaults());
    }

    static inline TestMailServers servers;
    QTemporaryDir dir;
    SecureStorePtr store = std::make_shared<FileSecureStore>(dir.filePath(QStringLiteral("store")),
                                                             dir.filePath(QStringLiteral("store.key")));
    LocalHttpsServer tokenEndpoint;
};

}  // namespace

TEST_F(StoredSessionLogin, ExpiringSessionIsRefreshedThenUsedForTheLogin)
{
    DovecotServer& dovecot = *servers.dovecot;
    const TestMailUser carol = TestMailUsers::carol();
    const QString fresh = dovecot.oauth().issueToken(carol.address);
    tokenEndpoint.respondWith(LocalHttpsReply::json(
        QStringLiteral(R"({"access_token":"%1","expires_in":3600})").arg(fresh).toUtf8()));

    OAuthSession session;
    session.providerId = QStringLiteral("gmail");
    session.accessToken = QStringLiteral("expired-token");
    session.refreshToken = QStringLiteral("1//refresh");
    session.expiresAt = DateTime::nowUtc().add(30s);
    session.accountEmail = carol.address;
    runTask(OAuthMailAuth::save(store, carol.address, session));

    const MailAccount account({.email = carol.address,
                               .imapHost = dovecot.host(),
                               .smtpHost = dovecot.host(),
                               .useCustomServer = true,
                               .customImapPort = dovecot.imapsPort(),
                               .useOAuth2 = true});
    const CpanelMailService service;
    EXPECT_FALSE(runTask(service.listFolders(account)).isEmpty());
    EXPECT_EQ(dovecot.oauth().lastToken(), fresh);
    ASSERT_EQ(tokenEndpoint.requests().size(), 1);
    EXPECT_EQ(tokenEndpoint.requests().front().formBody().queryItemValue(QStringLiteral("refresh_token"), QUrl::FullyDecoded),
              QStringLiteral("1//refresh"));

    const OAuthSession stored = *runTask(OAuthMailAuth::load(store, carol.address));
    EXPECT_EQ(stored.accessToken, fresh);
    EXPECT_EQ(stored.refreshToken, QStringLiteral("1//refresh"));

    // The refreshed token is good for an hour: no further token request.
    runTask(service.readInboxSnapshot(account));
    EXPECT_EQ(tokenEndpoint.requests().size(), 1);
}
