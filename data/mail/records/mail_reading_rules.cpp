/*
 * Works out what the reader can offer for one message from its mailbox path, its flags, its
 * unsubscribe header and the folder list. The menu builder leans on the spam test and on the
 * unsubscribe parser; the Sent test and the move targets stand alone. Nothing is cached, so a
 * changed message needs a new call.
 */
#include "data/mail/records/mail_reading_rules.h"

#include "data/mail/records/mail_folder_roles.h"
#include "data/mail/records/mail_unsubscribe.h"

#include <QRegularExpression>

bool isSentMailboxPath(const QString& path)
{
    static const QRegularExpression separators(QStringLiteral("[/\\\\.]"));
    const QStringList pieces = path.trimmed().split(separators);
    // Splitting keeps empty pieces, so there is a last one even for an empty path. "INBOX.Sent"
    // gives "sent".
    const QString last = pieces.last().toLower();
    return last == u"sent" || last == u"sent items" || last == u"sent messages";
}

bool mailMessageIsInSpam(const MailItem& message, const QList<MailFolder>& folders)
{
    return isSpamMailboxIn(message.mailboxPath(), folders);
}

QList<MailDetailMenuEntry> mailDetailMenuEntries(const MailItem& message, const QList<MailFolder>& folders)
{
    QList<MailDetailMenuEntry> entries{{QStringLiteral("reply_all"), QStringLiteral("Reply all")}};
    entries.append(message.unread() ? MailDetailMenuEntry{QStringLiteral("read"), QStringLiteral("Mark as read")}
                                    : MailDetailMenuEntry{QStringLiteral("unread"), QStringLiteral("Mark as unread")});
    // The value stays "star" in both directions, unlike read/unread and spam/not_spam, so the
    // value alone does not tell whether to add or remove.
    entries.append({QStringLiteral("star"), message.starred() ? QStringLiteral("Remove star") : QStringLiteral("Add star")});
    entries.append({QStringLiteral("archive"), QStringLiteral("Archive")});
    entries.append(mailMessageIsInSpam(message, folders)
                       ? MailDetailMenuEntry{QStringLiteral("not_spam"), QStringLiteral("Move to Inbox")}
                       : MailDetailMenuEntry{QStringLiteral("spam"), QStringLiteral("Mark as spam")});
    entries.append({QStringLiteral("move"), QStringLiteral("Move to folder")});
    // An https destination is enough here, even when no mail request could be built from the
    // header.
    if (!extractUnsubscribeDestinations(message.listUnsubscribe()).isEmpty())
        entries.append({QStringLiteral("unsubscribe"), QStringLiteral("Unsubscribe")});
    entries.append({QStringLiteral("attachments"), QStringLiteral("Attachments")});
    entries.append({QStringLiteral("print"), QStringLiteral("Print")});
    entries.append({QStringLiteral("save_pdf"), QStringLiteral("Download / Save as PDF")});
    return entries;
}

QList<MailFolder> mailMoveTargets(const MailItem& message, const QList<MailFolder>& folders)
{
    QList<MailFolder> targets;
    // Paths are compared exactly, case included.
    for (const MailFolder& folder : folders)
        if (folder.path != message.mailboxPath())
            targets.append(folder);
    return targets;
}
