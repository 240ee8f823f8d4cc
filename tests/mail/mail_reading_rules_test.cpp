/*
 * Checks the rules that decide what a reader can do with a message, judged by its folder and its
 * own fields: which paths count as sent mail, which menu entries appear, when a message is in spam
 * and where it can be moved. The folder list is passed in beside the message, and some answers
 * depend on both.
 */
#include "data/mail/records/mail_reading_rules.h"

#include "tests/support/qstring_printer.h"

#include <gtest/gtest.h>

namespace {

TEST(IsSentMailboxPath, LastPieceDecides)
{
    struct Case {
        const char* path;
        bool sent;
    };
    // The piece after the last ".", "/" or "\" is compared as a whole, in any letter case. Blanks
    // around the full path are ignored, but those inside it count, so "INBOX. Sent" fails. A
    // trailing separator leaves an empty last piece.
    const Case cases[] = {
        {"Sent", true},          {"INBOX.Sent", true},     {"  INBOX/Sent  ", true},   {"Sent Items", true},
        {"SENT MESSAGES", true}, {"Archive\\sent", true},  {"Sent Mail", false},       {"INBOX. Sent", false},
        {"Sent/", false},        {"INBOX.Sent.", false},   {"Sent.Old", false},        {"", false},
        {"[Gmail]/Sent Mail", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(isSentMailboxPath(QString::fromUtf8(c.path)), c.sent);
    }
}

// Joins value and label into one string per entry, so a single list comparison covers both texts
// and their order.
QStringList valuesOf(const QList<MailDetailMenuEntry>& entries)
{
    QStringList values;
    for (const MailDetailMenuEntry& entry : entries)
        values << entry.value + u'=' + entry.label;
    return values;
}

TEST(MailDetailMenuEntries, FollowTheRecordAsOpened)
{
    const QList<MailFolder> folders{
        {.displayName = QStringLiteral("Inbox"), .path = QStringLiteral("INBOX")},
        {.displayName = QStringLiteral("Junk E-mail"), .path = QStringLiteral("Folder-7"), .isSpam = true},
        {.displayName = QStringLiteral("Spam"), .path = QStringLiteral("Projects/Spam")},
    };
    struct Case {
        const char* name;
        MailItem::Fields fields;
        QStringList expected;
    };
    // Entries offer the opposite of the current state: an unread message gets "read", a starred
    // one "Remove star". The star entry keeps its value and changes only its label, while the read
    // and spam entries change both. "INBOX.Junk" is not in the folder list, so its path alone
    // marks it as spam.
    const Case cases[] = {
        {"unread, not starred, in the inbox", {.unread = true, .mailboxPath = QStringLiteral("INBOX")},
         {QStringLiteral("reply_all=Reply all"), QStringLiteral("read=Mark as read"), QStringLiteral("star=Add star"),
          QStringLiteral("archive=Archive"), QStringLiteral("spam=Mark as spam"), QStringLiteral("move=Move to folder"),
          QStringLiteral("attachments=Attachments"), QStringLiteral("print=Print"),
          QStringLiteral("save_pdf=Download / Save as PDF")}},
        {"read, starred, in a spam path, a list message",
         {.mailboxPath = QStringLiteral("INBOX.Junk"), .starred = true,
          .listUnsubscribe = QStringLiteral("<https://list.example.com/u?id=1>")},
         {QStringLiteral("reply_all=Reply all"), QStringLiteral("unread=Mark as unread"),
          QStringLiteral("star=Remove star"), QStringLiteral("archive=Archive"), QStringLiteral("not_spam=Move to Inbox"),
          QStringLiteral("move=Move to folder"), QStringLiteral("unsubscribe=Unsubscribe"),
          QStringLiteral("attachments=Attachments"), QStringLiteral("print=Print"),
          QStringLiteral("save_pdf=Download / Save as PDF")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(valuesOf(mailDetailMenuEntries(MailItem(c.fields), folders)), c.expected);
    }
    // A Graph folder id tells nothing; the listing marks the folder as spam.
    const MailItem graph(MailItem::Fields{.mailboxPath = QStringLiteral("Folder-7")});
    EXPECT_TRUE(mailMessageIsInSpam(graph, folders));
    EXPECT_FALSE(mailMessageIsInSpam(graph, {}));
    // A user's folder that only shows as Spam is none.
    EXPECT_FALSE(mailMessageIsInSpam(MailItem(MailItem::Fields{.mailboxPath = QStringLiteral("Projects/Spam")}), folders));
    // An unsubscribe header without a usable destination gives no entry.
    const MailItem broken(MailItem::Fields{.listUnsubscribe = QStringLiteral("<http://list.example.com/u>")});
    // The header here has an http link, while the https one in the table above does give the
    // entry.
    EXPECT_FALSE(valuesOf(mailDetailMenuEntries(broken, folders)).contains(QStringLiteral("unsubscribe=Unsubscribe")));
}

TEST(MailMoveTargets, NeverTheMessagesOwnFolder)
{
    // "INBOX" is also the start of the message's path "INBOX.Work" but must remain a target, so
    // comparing by prefix would fail here.
    const QList<MailFolder> folders{{.displayName = QStringLiteral("Inbox"), .path = QStringLiteral("INBOX")},
                                    {.displayName = QStringLiteral("Work"), .path = QStringLiteral("INBOX.Work")},
                                    {.displayName = QStringLiteral("Trash"), .path = QStringLiteral("INBOX.Trash")}};
    const QList<MailFolder> targets =
        mailMoveTargets(MailItem(MailItem::Fields{.mailboxPath = QStringLiteral("INBOX.Work")}), folders);
    // The size check is fatal because the lines below index the list, which needs both elements to
    // exist.
    ASSERT_EQ(targets.size(), 2);
    EXPECT_EQ(targets[0].path, QStringLiteral("INBOX"));
    EXPECT_EQ(targets[1].path, QStringLiteral("INBOX.Trash"));
}

}  // namespace
