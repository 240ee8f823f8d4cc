#pragma once

// The mail service against scripted IMAP servers: the account, options and
// checks the tests share.

#include "core/errors.h"
#include "core/installation_settings.h"
#include "data/mail/service/cpanel_mail_service.h"
#include "tests/support/coro.h"
#include "tests/support/quick_imap_limits.h"
#include "tests/support/scripted_imap_server.h"
#include "tests/support/test_ca.h"

#include <gtest/gtest.h>

#include <chrono>

class ScriptedServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        InstallationSettings settings = InstallationSettings::defaults();
        settings.extraTrustedCertificates = {TestCa::shared().caCertificate()};
        InstallationSettings::setCurrent(settings);
    }

    static MailAccount accountOn(const ScriptedImapServer& server, bool oauth = false)
    {
        return MailAccount({.email = QStringLiteral("me@example.com"),
                            .password = oauth ? QString() : QStringLiteral("secret"),
                            .imapHost = QStringLiteral("127.0.0.1"),
                            .smtpHost = QStringLiteral("127.0.0.1"),
                            .useCustomServer = true,
                            .customImapPort = server.port(),
                            .useOAuth2 = oauth});
    }

    static QCoro::Task<QString> tokenTask(QString token) { co_return token; }

    // Counts the token requests; gives `token`.
    CpanelMailServiceOptions options(QString token = QStringLiteral("tok-123"))
    {
        using namespace std::chrono_literals;
        CpanelMailServiceOptions result;
        result.imapLimits = quickImapLimits(2s);
        result.accessTokenSource = [this, token](MailAccount) {
            ++tokenRequests;
            return tokenTask(token);
        };
        return result;
    }

    static void expectScriptDone(ScriptedImapServer& server)
    {
        runTask(server.waitForDisconnect());
        EXPECT_TRUE(server.clientDisconnected());
        EXPECT_EQ(server.verify(), QString()) << server.received().toStdString();
    }

    static QString textOf(std::exception_ptr failure) { return describeError(failure).text; }

    int tokenRequests = 0;
};
