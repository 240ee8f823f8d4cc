// A bulk archive chosen in the home page's own menu, against a scripted
// server that moves each message and cuts the connection before its OK: the
// page's notice counts both as done. Under Xvfb (QP_SCREENS_DIR set) the
// window is saved for a person to look at.

#include "tests/home/home_views_fixture.h"

#include "tests/support/scripted_imap_server.h"
#include "tests/support/test_ca.h"

#include <QDir>
#include <QMenu>
#include <QToolButton>

namespace {

// A move of `uid` (the Inbox's message uid - 10) to Archive that the server
// does, the connection then cut before its tagged answer.
QString archivedWithoutAnswer(int uid)
{
    return QStringLiteral("S: * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN MOVE UIDPLUS] ready\n"
                          "C: a1 LOGIN \"me@example.com\" \"secret\"\nS: a1 OK Logged in\n"
                          "C: a2 SELECT \"INBOX\"\nS: * 2 EXISTS\nS: * OK [UIDVALIDITY 7] ok\nS: a2 OK done\n"
                          "C: a3 UID SEARCH UID %1\nS: * SEARCH %1\nS: a3 OK done\n"
                          "C: a4 UID MOVE %1 \"Archive\"\nS: * OK [COPYUID 4 %1 1] moved\nS: * %2 EXPUNGE\nX\n")
        .arg(uid)
        .arg(uid - 10);
}

TEST_F(HomeViewsTest, ABulkArchiveWhoseAnswersWereLostIsToldAsDone)
{
    trustTestCaForMail();
    ScriptedImapServer server(archivedWithoutAnswer(12) + archivedWithoutAnswer(11));
    const MailAccount account({.email = QStringLiteral("me@example.com"),
                               .password = QStringLiteral("secret"),
                               .imapHost = QStringLiteral("127.0.0.1"),
                               .smtpHost = QStringLiteral("127.0.0.1"),
                               .useCustomServer = true,
                               .customImapPort = server.port()});
    storeCountedAccounts({account});
    folders = {MailFolder{.displayName = QStringLiteral("Inbox"), .path = QStringLiteral("INBOX")},
               MailFolder{.displayName = QStringLiteral("Archive"), .path = QStringLiteral("Archive")}};
    pageItems = {mail(QStringLiteral("Quarterly report"), 12), mail(QStringLiteral("Team lunch"), 11),
                 mail(QStringLiteral("Older note"), 10)};
    open(QSize(1280, 720));
    ASSERT_EQ(state().messages.size(), 3);

    home->_startSelection(state().messages[0]);
    home->_toggleSelected(state().messages[1]);
    settle();
    // What the refresh after the moves finds: only the older message.
    pageItems = {mail(QStringLiteral("Older note"), 10)};
    auto* more = find<QToolButton>(QStringLiteral("bulk-actions-menu"));
    ASSERT_TRUE(more && more->isVisibleTo(window));
    more->click();
    auto* menu = window->findChild<QMenu*>(QStringLiteral("bulk-actions-menu-items"));
    ASSERT_TRUE(menu);
    QAction* archive = nullptr;
    for (QAction* action : menu->actions()) {
        if (action->text().startsWith(QLatin1String("Archive")))
            archive = action;
    }
    ASSERT_TRUE(archive);
    archive->trigger();
    menu->close();
    ASSERT_TRUE(testutil::waitUntil([&] {
        time.settle();
        return !state().deleting;
    }));
    settle();
    runTask(server.waitForDisconnect());
    EXPECT_EQ(server.verify(), QString()) << QString::fromUtf8(server.received()).toStdString();

    EXPECT_EQ(text(QStringLiteral("kit-snack-bar-text")), QStringLiteral("2 emails updated successfully."));
    ASSERT_EQ(state().messages.size(), 1);
    EXPECT_EQ(state().messages.first().subject(), QStringLiteral("Older note"));
    EXPECT_FALSE(state().selectionMode);
    if (const QString dir = qEnvironmentVariable("QP_SCREENS_DIR"); !dir.isEmpty()) {
        QDir().mkpath(dir);
        saveWindow(dir, QStringLiteral("home-bulk-archive-lost-answers-light-1280x720"));
    }
}

}  // namespace
