/*
 * Sets up tests that run the mail service against a scripted IMAP server on the local host. A test
 * builds its steps from pageStart(), add() and send(), starts a server with them, and gives the
 * service an account from accountOn() and options from options(). At the end, expectScriptDone()
 * checks that the client has left and that the script was followed. The installation settings are
 * shared state, set anew before each test.
 */
#pragma once

// The mail service against scripted IMAP servers: the account, options and
// checks the tests share.

#include "core/errors.h"
#include "core/virtual_time.h"
#include "core/installation_settings.h"
#include "data/mail/service/cpanel_mail_service.h"
#include "tests/support/coro.h"
#include "tests/support/quick_imap_limits.h"
#include "tests/support/scripted_imap_server.h"
#include "tests/support/test_ca.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

class ScriptedServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The settings are global, so starting from the defaults drops what an earlier test has
        // set. The test certificate authority must be trusted for TLS connections to the scripted
        // server to succeed.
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

    // A coroutine of its own, because its parameter lives in the coroutine frame. Were the lambda
    // in options() the coroutine, its captures would be lost with the lambda.
    static QCoro::Task<QString> tokenTask(QString token) { co_return token; }

    // Counts the token requests; gives `token`.
    CpanelMailServiceOptions options(QString token = QStringLiteral("tok-123"))
    {
        using namespace std::chrono_literals;
        CpanelMailServiceOptions result;
        result.imapLimits = quickImapLimits(2s);
        // Captures the fixture to count in tokenRequests, so the source must not be called after
        // the test has ended.
        result.accessTokenSource = [this, token](MailAccount) {
            ++tokenRequests;
            return tokenTask(token);
        };
        return result;
    }

    // The product's response limit, on virtual time.
    static CpanelMailServiceOptions onVirtualTime(CpanelMailServiceOptions slow, VirtualTime& time)
    {
        // Undoes the short limit from options() for this one value. The limits keep a pointer to
        // `time`, which therefore has to outlive the service using them.
        slow.imapLimits.response = ImapLimits{}.response;
        slow.imapLimits.timers = &time;
        return slow;
    }

    static void expectScriptDone(ScriptedImapServer& server)
    {
        // The disconnect comes first, so that verify() judges a finished exchange.
        runTask(server.waitForDisconnect());
        EXPECT_TRUE(server.clientDisconnected());
        EXPECT_EQ(server.verify(), QString()) << server.received().toStdString();
    }

    using Step = ScriptedImapServer::Step;

    static void add(std::vector<Step>& steps, const QString& script)
    {
        for (Step& step : ScriptedImapServer::parse(script))
            steps.push_back(std::move(step));
    }

    static void send(std::vector<Step>& steps, const QByteArray& bytes) { steps.push_back({Step::Kind::send, bytes}); }

    // Login, SELECT of `exists` messages and the page's FETCH command.
    static std::vector<Step> pageStart(int exists)
    {
        std::vector<Step> steps;
        // arg() fills both places of %1: for 3 messages the server says "* 3 EXISTS" and expects
        // "FETCH 1:3". The steps end with the command, so the test has to add the answer, closed
        // by tag a3. The login matches accountOn() without OAuth.
        add(steps, QStringLiteral(R"(
S: * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready
C: a1 LOGIN "me@example.com" "secret"
S: a1 OK Logged in
C: a2 SELECT "INBOX"
S: * %1 EXISTS
S: * OK [UIDVALIDITY 9] ok
S: a2 OK [READ-WRITE] done
C: a3 FETCH 1:%1 (UID FLAGS INTERNALDATE BODY.PEEK[])
)").arg(exists));
        return steps;
    }

    static QString textOf(std::exception_ptr failure) { return describeError(failure).text; }

    int tokenRequests = 0;
};
