// The mail service against a second real IMAP server, GNU Mailutils imap4d:
// a password that only a quoted login carries, a server without MOVE and
// UIDPLUS that must refuse moves and deletions before anything changes.

#include "tests/support/imap4d_server.h"

#include "core/errors.h"
#include "core/installation_settings.h"
#include "data/mail/service/cpanel_mail_service.h"
#include "tests/support/coro.h"
#include "tests/support/dovecot_server.h"
#include "tests/support/test_ca.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using testutil::failureOf;

// Drives CpanelMailService over a live imap4d process. SetUp installs settings that trust the test
// CA and then starts a server, and account() points the service at that server's port. Mail goes
// in through server->deliver. Calls meant to succeed are run with runTask, while calls meant to be
// refused go through failureOf and textOf, so that the exact wording shown to the user is
// compared.
class Imap4dServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QP_REQUIRE_AVAILABLE(Imap4dServer::unavailableReason());
        InstallationSettings settings = InstallationSettings::defaults();
        settings.extraTrustedCertificates = {TestCa::shared().caCertificate()};
        InstallationSettings::setCurrent(settings);
        server = std::make_unique<Imap4dServer>();
    }

    // Reads the port from the running server, so call it only after SetUp has created one. No SMTP
    // port is given, as nothing here sends mail.
    MailAccount account() const
    {
        return MailAccount({.email = Imap4dServer::address(),
                            .password = Imap4dServer::password(),
                            .imapHost = QStringLiteral("127.0.0.1"),
                            .smtpHost = QStringLiteral("127.0.0.1"),
                            .useCustomServer = true,
                            .customImapPort = server->port()});
    }

    static QString textOf(std::exception_ptr failure) { return describeError(failure).text; }

    std::unique_ptr<Imap4dServer> server;
    const CpanelMailService service;
};

// A single arg() call fills every %1, so subject, Message-ID, minute and body agree. Keep n to one
// digit: 3 gives the time 10:03:00, but 12 would give 10:012:00, which is no valid date.
QByteArray message(int n)
{
    return QStringLiteral("From: Ann <ann@example.test>\r\nTo: gina@example.test\r\nSubject: Note %1\r\n"
                          "Message-ID: <note-%1@example.test>\r\nDate: Tue, 5 Mar 2024 10:0%1:00 +0000\r\n\r\n"
                          "Body %1\r\n")
        .arg(n)
        .toUtf8();
}

TEST_F(Imap4dServiceTest, ReadsThePageAndRefusesWhatItCannotDoSafely)
{
    // Delivered in the order 1, 2, 3 and listed newest first, so items[0] is Note 3 and items[2]
    // is Note 1 below.
    for (int n = 1; n <= 3; ++n)
        server->deliver(message(n));

    const MailFetchPage page = runTask(service.fetchFolderPage(account(), QStringLiteral("INBOX"), 50));
    EXPECT_EQ(page.totalCount, 3);
    ASSERT_EQ(page.items.size(), 3);
    EXPECT_EQ(page.items[0].subject(), QStringLiteral("Note 3"));
    EXPECT_EQ(page.items[2].body(), QStringLiteral("Body 1"));
    EXPECT_TRUE(page.items[0].unread());

    const InboxSnapshot snapshot = runTask(service.readInboxSnapshot(account()));
    EXPECT_EQ(snapshot.totalCount, 3);
    EXPECT_EQ(snapshot.unreadCount, 3);
    EXPECT_TRUE(snapshot.uidNext.has_value());
    // A UID means something only together with its UIDVALIDITY, so the snapshot and the listed
    // records have to agree on it.
    EXPECT_EQ(snapshot.uidValidity, page.items[0].uidValidity());

    runTask(service.setRead(account(), page.items[0], true));
    EXPECT_EQ(runTask(service.readInboxSnapshot(account())).unreadCount, 2);

    // Neither MOVE nor UIDPLUS: a plain EXPUNGE could take other messages
    // marked \Deleted with it, so nothing is tried.
    EXPECT_EQ(textOf(failureOf(service.moveMessage(account(), page.items[1], QStringLiteral("INBOX")))),
              QStringLiteral("This mail server cannot move messages safely (it offers neither IMAP MOVE nor UIDPLUS). "
                             "Nothing was changed."));
    // Counts confirmed deletions; a refusal must leave it at 0, since the callback stands for a
    // message that is really gone.
    int reported = 0;
    EXPECT_EQ(textOf(failureOf(service.deleteMessages(account(), {page.items[1]},
                                                      [&](const MailItem&) { ++reported; }))),
              QStringLiteral("This mail server cannot remove single messages safely (it does not offer IMAP "
                             "UIDPLUS). Nothing was changed."));
    EXPECT_EQ(reported, 0);
    EXPECT_EQ(server->inboxCount(), 3);
    EXPECT_EQ(runTask(service.fetchFolderPage(account(), QStringLiteral("INBOX"), 50)).items.size(), 3);
}

}  // namespace
