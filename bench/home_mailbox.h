#pragma once

// A mailbox of ordinary messages for the home screen's benchmarks: about 700
// characters of text and 2 KB of HTML each, a few dozen senders, replies that
// thread, now and then a one-time code; the same content on every run.

#include "data/accounts/mail_account.h"
#include "data/mail/records/mail_item.h"

#include <QList>
#include <QRandomGenerator>
#include <QString>

#include <iterator>

namespace benchmailbox {

inline QString prose(QRandomGenerator& random, int size)
{
    static const char* const words[] = {"quarterly", "invoice", "meeting", "Grüße", "delivery", "schedule", "naïve",
                                        "report",    "budget",  "tomorrow", "über", "colleagues", "the", "a", "and",
                                        "we",        "will",    "send",     "review", "project", "team", "thanks"};
    QString text;
    text.reserve(size + 16);
    while (text.size() < size) {
        text += QString::fromUtf8(words[random.bounded(int(std::size(words)))]);
        text += random.bounded(14) == 0 ? QStringLiteral(".\n") : QStringLiteral(" ");
    }
    return text;
}

// Message `index` of a folder, newest first: index 0 is the newest. With
// `threaded`, every seventh is a reply that joins an older message's conversation.
inline MailItem message(int index, int count, bool threaded = true)
{
    const QString account = QStringLiteral("bench@example.test");
    QRandomGenerator random(quint32(7000 + index));
    static const char* const people[] = {"Priya Raman", "Marco Bianchi", "Lena Fischer", "Jonas Weber", "Acme Bank",
                                         "Northwind Travel", "The Weekly Byte", "GitHub", "Calendar", "Renée Dubois",
                                         "Sam Okafor", "Mia Chen", "Olu Adeyemi", "Ana Souza", "Kenji Sato"};
    const int sender = random.bounded(int(std::size(people)));
    const int age = count - index;  // minutes after the oldest
    MailItem::Fields f;
    f.sender = QString::fromUtf8(people[sender]);
    f.senderAddress = QStringLiteral("person%1@example.org").arg(sender);
    const bool reply = threaded && index + 7 < count && index % 7 == 3;
    const int topic = reply ? index + 7 : index;
    f.subject = (reply ? QStringLiteral("Re: ") : QString()) + QStringLiteral("Topic %1: ").arg(topic) + prose(random, 30).trimmed();
    if (index % 25 == 11)
        f.subject = QStringLiteral("Your sign-in code");
    f.body = prose(random, 700).trimmed();
    if (index % 25 == 11)
        f.body = QStringLiteral("Your one-time sign-in code is %1. ").arg(100000 + index) + f.body;
    f.htmlBody = QStringLiteral("<html><body><div style=\"font-family:sans-serif\"><p>") + prose(random, 900).toHtmlEscaped()
                 + QStringLiteral("</p><p>") + prose(random, 800).toHtmlEscaped()
                 + QStringLiteral("</p><p><a href=\"https://example.org/x\">Read more</a></p></div></body></html>");
    f.sentAt = DateTime::utc(2025, 1, 1).add(std::chrono::minutes(age * 17));
    f.time = QStringLiteral("Jan %1, 09:%2").arg(1 + age % 28).arg(age % 60, 2, 10, QLatin1Char('0'));
    f.unread = index % 3 == 0;
    f.starred = index % 11 == 0;
    f.uid = age;
    f.uidValidity = 1;
    f.mailboxPath = QStringLiteral("INBOX");
    f.messageId = QStringLiteral("<m%1@example.org>").arg(index);
    if (reply)
        f.inReplyTo = QStringLiteral("<m%1@example.org>").arg(topic);
    f.references = f.inReplyTo;
    f.toAddresses = {account};
    return MailItem(std::move(f));
}

// The newest `count` messages of a folder of `total`, starting `offset` from the newest.
inline QList<MailItem> messages(int count, int total, int offset = 0, bool threaded = true)
{
    QList<MailItem> items;
    items.reserve(count);
    for (int i = offset; i < offset + count && i < total; ++i)
        items.append(message(i, total, threaded));
    return items;
}

// An account on a loopback port nothing listens on: the program starts offline.
inline MailAccount account(int index)
{
    return MailAccount({.email = QStringLiteral("reader%1@example.test").arg(index),
                        .password = QStringLiteral("secret"),
                        .imapHost = QStringLiteral("127.0.0.1"),
                        .smtpHost = QStringLiteral("127.0.0.1"),
                        .useCustomServer = true,
                        .customImapPort = 9,
                        .customSmtpPort = 9});
}

}  // namespace benchmailbox
