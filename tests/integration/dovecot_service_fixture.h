/*
 * Runs the mail service against one real Dovecot that the tests of a suite share, while each test
 * gets its own service object. The account helper points the service at that server and the
 * settings helper makes its certificate accepted. The other helpers go round the service through
 * doveadm or direct seeding, so a test can change a mailbox or read its true state independently.
 * Mailboxes are not emptied between tests, so folder contents carry over within a suite.
 * DeletionLog collects the service's deletion callbacks for later comparison.
 */
#pragma once

// A fresh Dovecot per test process for the mail service's tests, with the
// helpers they share.

#include "core/errors.h"
#include "core/installation_settings.h"
#include "data/accounts/mail_account.h"
#include "data/mail/service/cpanel_mail_service.h"
#include "tests/support/coro.h"
#include "tests/support/dovecot_server.h"
#include "tests/support/mail_seed.h"
#include "tests/support/postfix_server.h"
#include "tests/support/test_ca.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

class DovecotServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        trustTestCa();
        servers.start({}, false);
    }
    static void TearDownTestSuite() { servers.stop(); }
    void SetUp() override
    {
        QP_REQUIRE_REAL_MAIL_SERVERS();
        // A fatal failure here keeps the test body from running, which is what lets server() and
        // account() dereference the pointer unchecked.
        ASSERT_TRUE(servers.dovecot) << servers.error;
        // Set again for each test, because a test that replaces the current settings would
        // otherwise leave the next one without the test CA.
        trustTestCa();
    }

    static void trustTestCa()
    {
        // Starts from the defaults, so the call replaces every current setting and not just the
        // certificates.
        InstallationSettings settings = InstallationSettings::defaults();
        settings.extraTrustedCertificates = {TestCa::shared().caCertificate()};
        InstallationSettings::setCurrent(settings);
    }

    DovecotServer& server() { return *servers.dovecot; }
    MailAccount account(const TestMailUser& user = TestMailUsers::alice()) const
    {
        const DovecotServer& dovecot = *servers.dovecot;
        return MailAccount({.email = user.address,
                            .password = user.password,
                            .imapHost = dovecot.host(),
                            .smtpHost = dovecot.host(),
                            .useCustomServer = true,
                            .customImapPort = dovecot.imapsPort()});
    }
    QString alice() const { return TestMailUsers::alice().address; }

    // Seeds messages "<prefix> 1" ... with Message-IDs <prefix-n@seed.test>.
    QList<quint32> seed(const QString& folder, int count, const QString& prefix = QStringLiteral("Message"))
    {
        QList<SeedMessage> messages = mailseed::numberedMessages(count, prefix);
        for (int i = 0; i < messages.size(); ++i)
            messages[i].messageId = QStringLiteral("<%1-%2@seed.test>").arg(prefix).arg(i + 1);
        return mailseed::appendMessages(server(), alice(), folder, messages);
    }
    QList<MailItem> items(const QString& folder, int count = 150)
    {
        return runTask(service.fetchFolder(account(), folder, count));
    }
    // UIDs of the folder's messages that carry the flag, e.g. "DELETED" or "SEEN".
    QList<quint32> uidsWith(const QString& folder, const QString& key)
    {
        // The flow format prints one "uid=17" line per match; the loop drops those four leading
        // characters and skips lines of any other form.
        const QByteArray out = server().doveadm({QStringLiteral("-f"), QStringLiteral("flow"), QStringLiteral("fetch"),
                                                 QStringLiteral("-u"), alice(), QStringLiteral("uid"),
                                                 QStringLiteral("mailbox"), folder, key});
        QList<quint32> uids;
        for (const QByteArray& line : out.split('\n'))
            if (line.startsWith("uid="))
                uids.append(line.mid(4).trimmed().toUInt());
        return uids;
    }
    void expunge(const QString& folder, quint32 uid)
    {
        server().doveadm({QStringLiteral("expunge"), QStringLiteral("-u"), alice(), QStringLiteral("mailbox"), folder,
                          QStringLiteral("uid"), QString::number(uid)});
    }
    // Deleted and made again: the folder gets a new UIDVALIDITY.
    void recreate(const QString& folder)
    {
        server().doveadm({QStringLiteral("mailbox"), QStringLiteral("delete"), QStringLiteral("-u"), alice(), folder});
        server().createFolder(alice(), folder);
    }

    // The server's size of each message of a folder, in UID order.
    QList<qint64> sizes(const QString& folder)
    {
        // size.virtual counts line ends as CRLF however the message is stored, so it is comparable
        // with messageOfSize().
        const QByteArray out = server().doveadm({QStringLiteral("-f"), QStringLiteral("flow"), QStringLiteral("fetch"),
                                                 QStringLiteral("-u"), alice(), QStringLiteral("size.virtual"),
                                                 QStringLiteral("mailbox"), folder, QStringLiteral("all")});
        QList<qint64> result;
        for (const QByteArray& line : out.split('\n'))
            if (line.startsWith("size.virtual="))
                result.append(line.mid(13).trimmed().toLongLong());
        return result;
    }

    // A message of exactly `bytes` bytes (CRLF line ends): the given head, a
    // blank line, then filler text lines.
    static QByteArray messageOfSize(qint64 bytes, QByteArray head)
    {
        // The head must end in CRLF, and `bytes` must be at least head.size() + 2, or the result
        // is longer than asked. With a 98-byte head and bytes = 2150, the message starts at 100,
        // two full lines bring it to 2100, and the remaining 50 become 48 fillers plus CRLF.
        QByteArray message = head + "\r\n";
        // 998 characters plus CRLF is the longest line the Internet message format allows.
        const QByteArray line = QByteArray(998, 'f') + "\r\n";
        while (message.size() + line.size() <= bytes)
            message += line;
        const qint64 left = bytes - message.size();
        if (left >= 2)
            message += QByteArray(left - 2, 'f') + "\r\n";
        else if (left == 1)
            message += "f";
        return message;
    }

    static QString textOf(std::exception_ptr failure) { return describeError(failure).text; }

    const CpanelMailService service;
    static inline TestMailServers servers;
};

// What a deletion reported.
struct DeletionLog {
    QStringList deleted;  // identities, in order
    std::vector<std::pair<int, int>> progress;

    MailDeletedCallback onDeleted()
    {
        // Captures this, so the log must stay in place and outlive the deletion that reports to
        // it.
        return [this](const MailItem& item) { deleted.append(item.identity()); };
    }
    MailDeletionProgress onProgress()
    {
        return [this](int done, int total) { progress.emplace_back(done, total); };
    }
};
