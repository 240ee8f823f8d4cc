#include "core/errors.h"
#include "core/json.h"
#include "data/diagnostics/mail_diagnostics.h"
#include "tests/diagnostics/diagnostics_fixture.h"
#include "tests/support/local_https_server.h"
#include "tests/support/test_ca.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

std::exception_ptr someError() { return errorOf(TimeoutException(QStringLiteral("read"), 25s)); }

// A loopback collector trusted through the installation's extra roots.
class UploadTest : public DiagnosticsTest {
protected:
    UploadTest()
    {
        InstallationSettings settings = InstallationSettings::current();
        settings.extraTrustedCertificates = {TestCa::shared().caCertificate()};
        InstallationSettings::setCurrent(settings);
        server.respondWith(LocalHttpsReply::text("ok"));
    }

    void consentWithEndpoint()
    {
        setEndpoint(server.url(QStringLiteral("/v1/events")).toString());
        runTask(MailDiagnostics::setRemoteConsent(true));
    }

    LocalHttpsServer server;
};

using ConsentTest = UploadTest;

}  // namespace

TEST(DiagnosticsEndpoint, UsableOnlyAsPlainHttpsUrl)
{
    const struct {
        const char* endpoint;
        bool usable;
    } cases[] = {
        {"https://diagnostics.example.com/v1/events", true},
        {"https://127.0.0.1:8443/collect?app=mail", true},
        {"", false},
        {"http://diagnostics.example.com/v1/events", false},
        {"ftp://diagnostics.example.com/", false},
        {"diagnostics.example.com/v1/events", false},
        {"https:///v1/events", false},
        {"https://user@diagnostics.example.com/", false},
        {"https://user:secret@diagnostics.example.com/", false},
        {"https://diagnostics.example.com/v1#part", false},
        {"https://diagnostics.example.com/v1#", false},
        {"https://diagnostics example.com/", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MailDiagnostics::canUploadTo(QString::fromUtf8(c.endpoint)), c.usable) << c.endpoint;
}

TEST_F(ConsentTest, WithoutEndpointNothingIsSentAndConsentCannotBeGiven)
{
    EXPECT_FALSE(MailDiagnostics::canUpload());
    put(MailDiagnostics::consentKey, QStringLiteral("true"));
    EXPECT_FALSE(runTask(MailDiagnostics::remoteConsent()));
    try {
        runTask(MailDiagnostics::setRemoteConsent(true));
        ADD_FAILURE() << "consent was accepted";
    } catch (const StateError& error) {
        EXPECT_EQ(str(error.message()), "Diagnostics endpoint is not configured");
    }
    EXPECT_EQ(str(*stored(MailDiagnostics::consentKey)), "true");
    runTask(MailDiagnostics::setRemoteConsent(false));
    EXPECT_EQ(str(*stored(MailDiagnostics::consentKey)), "false");

    // "true" stored and a server listening, but the endpoint is not https.
    put(MailDiagnostics::consentKey, QStringLiteral("true"));
    QUrl plain = server.url(QStringLiteral("/v1/events"));
    plain.setScheme(QStringLiteral("http"));
    setEndpoint(plain.toString());
    record(QStringLiteral("mail_refresh"), someError());
    EXPECT_EQ(storedEvents().size(), 1u);
    EXPECT_EQ(server.acceptedConnections(), 0);
}

TEST_F(ConsentTest, StoredExactlyTrueAndReadFailuresMeanNo)
{
    consentWithEndpoint();
    EXPECT_EQ(str(*stored(MailDiagnostics::consentKey)), "true");
    EXPECT_TRUE(runTask(MailDiagnostics::remoteConsent()));
    for (const QString& value : {QStringLiteral("TRUE"), QStringLiteral("1"), QStringLiteral(" true"), QString()}) {
        put(MailDiagnostics::consentKey, value);
        EXPECT_FALSE(runTask(MailDiagnostics::remoteConsent())) << str(value);
    }
    put(MailDiagnostics::consentKey, QStringLiteral("true"));
    faulty->failAll(Op::read);
    EXPECT_FALSE(runTask(MailDiagnostics::remoteConsent()));
    faulty->clearRules();

    faulty->failAll(Op::write);
    EXPECT_THROW(runTask(MailDiagnostics::setRemoteConsent(false)), StateError);
    EXPECT_EQ(str(*stored(MailDiagnostics::consentKey)), "true");
}

TEST_F(UploadTest, PostsTheEventAloneWithoutCaching)
{
    consentWithEndpoint();
    record(QStringLiteral("mail_refresh"), someError());

    ASSERT_EQ(server.requests().size(), 1);
    const LocalHttpsRequest& request = server.requests().first();
    EXPECT_EQ(request.method.toStdString(), "POST");
    EXPECT_EQ(request.target.toStdString(), "/v1/events");
    EXPECT_EQ(request.header("Content-Type").toStdString(), "application/json; charset=utf-8");
    EXPECT_EQ(request.header("Cache-Control").toStdString(), "no-store");
    const Json events = storedEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(request.body.toStdString(), jsonBytes(events[0]).toStdString());

    // Consent withdrawn: stored, not sent.
    runTask(MailDiagnostics::setRemoteConsent(false));
    record(QStringLiteral("mail_refresh"), someError());
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_EQ(storedEvents().size(), 2u);
}

TEST_F(UploadTest, RedirectIsNotFollowed)
{
    consentWithEndpoint();
    server.enqueue(LocalHttpsReply::redirect(server.url(QStringLiteral("/elsewhere")).toEncoded()));
    record(QStringLiteral("mail_refresh"), someError());
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_EQ(storedEvents().size(), 1u);
}

TEST_F(UploadTest, ReplyIsReadAndDiscardedUpToSixtyFourKilobytes)
{
    consentWithEndpoint();
    constexpr qint64 huge = 64LL << 20;
    server.enqueue(LocalHttpsReply::unsized(60 * 1024, LocalHttpsReply::Framing::chunked));
    server.enqueue(LocalHttpsReply::unsized(huge, LocalHttpsReply::Framing::chunked));
    record(QStringLiteral("mail_refresh"), someError());
    record(QStringLiteral("folder_list"), someError());

    EXPECT_EQ(storedEvents().size(), 2u);
    ASSERT_EQ(server.requests().size(), 2);
    EXPECT_TRUE(runTask(server.waitUntil([&] { return server.closedConnections() >= 2; })));
    ASSERT_EQ(server.deliveries().size(), 2);
    EXPECT_TRUE(server.deliveries()[0].complete);
    EXPECT_FALSE(server.deliveries()[1].complete);
    EXPECT_LT(server.deliveries()[1].bodyBytesSent, huge / 8) << "the discarded reply was read on";
}

TEST_F(UploadTest, StalledCollectorEndsTheUploadAndTheLogGoesOn)
{
    consentWithEndpoint();
    // A declared length within the cap: the client reads on until its time limit.
    server.enqueue(LocalHttpsReply::stalling(1000, 10));
    record(QStringLiteral("mail_refresh"), someError());
    record(QStringLiteral("folder_list"), someError());

    EXPECT_EQ(str(field(storedEvents()[1], "event")), "folder_list");
    EXPECT_EQ(server.requests().size(), 2);
    EXPECT_TRUE(runTask(server.waitUntil([&] { return server.closedConnections() >= 2; })));
    EXPECT_FALSE(server.deliveries().first().complete);
    EXPECT_TRUE(server.deliveries().first().peerClosed);
}
