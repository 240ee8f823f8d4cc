#include "core/installation_settings.h"
#include "data/mail/imap/imap_client.h"
#include "tests/support/coro.h"
#include "tests/support/dovecot_server.h"
#include "tests/support/test_ca.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct ResumptionCase {
    const char* name;
    bool serverResumes;
    // For connections to 127.0.0.1, 127.0.0.1 again, then localhost.
    std::vector<bool> resumed;
};

class ImapTlsResumptionTest : public ::testing::TestWithParam<ResumptionCase> {};

// A resumed connection skips the certificate exchange, so it must only ever
// take up a session from the same host name and port; and a ticket the server
// no longer knows must still end in a full, checked handshake.
TEST_P(ImapTlsResumptionTest, ResumesOnlyWithTheSameServerName)
{
    QP_REQUIRE_REAL_MAIL_SERVERS();
    InstallationSettings settings = InstallationSettings::defaults();
    settings.extraTrustedCertificates = {TestCa::shared().caCertificate()};
    InstallationSettings::setCurrent(settings);
    DovecotServer server({.resumesTlsSessions = GetParam().serverResumes});
    const TestMailUser alice = TestMailUsers::alice();
    const QStringList hosts = {QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.1"), QStringLiteral("localhost")};
    for (int i = 0; i < hosts.size(); ++i) {
        SCOPED_TRACE(i);
        ImapClient client;
        runTask(client.connectToHost(hosts[i], server.imapsPort()));
        runTask(client.login(alice.address, alice.password));
        runTask(client.noop());
        EXPECT_EQ(client.resumedTlsSession(), GetParam().resumed[i]);
        runTask(client.close());
    }
}

// Dovecot closes right after its tagged OK to LOGOUT, often before our
// close_notify could go: the session must stay resumable all the same, and a
// ticket that fails must not take the others with it. Every connection after
// the first resumes.
TEST(ImapTlsResumption, EveryConnectionAfterTheFirstResumesWhereTheServerClosesFirst)
{
    QP_REQUIRE_REAL_MAIL_SERVERS();
    InstallationSettings settings = InstallationSettings::defaults();
    settings.extraTrustedCertificates = {TestCa::shared().caCertificate()};
    InstallationSettings::setCurrent(settings);
    DovecotServer server({.resumesTlsSessions = true});
    const TestMailUser alice = TestMailUsers::alice();
    int resumed = 0;
    for (int i = 0; i < 20; ++i) {
        ImapClient client;
        runTask(client.connectToHost(server.host(), server.imapsPort()));
        runTask(client.login(alice.address, alice.password));
        runTask(client.select(QStringLiteral("INBOX")));
        resumed += client.resumedTlsSession() ? 1 : 0;
        runTask(client.close());
    }
    EXPECT_EQ(resumed, 19);
}

INSTANTIATE_TEST_SUITE_P(Servers, ImapTlsResumptionTest,
                         ::testing::Values(ResumptionCase{"oneLoginProcess", true, {false, true, false}},
                                           ResumptionCase{"loginProcessPerConnection", false, {false, false, false}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
