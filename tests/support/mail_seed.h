#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

class DovecotServer;

struct SeedAttachment {
    QString fileName;
    QString mimeType = QStringLiteral("application/octet-stream");
    QByteArray data;
    // Inline part with a Content-ID (an image an HTML body refers to as cid:).
    QString contentId;
};

// One message for seeding. Headers with non-ASCII text are written as
// RFC 2047 encoded words; bodies as UTF-8, 8bit; attachments base64.
struct SeedMessage {
    QString from = QStringLiteral("Sam Sender <sam@sender.test>");
    QString to = QStringLiteral("alice@example.test");
    QString cc;
    QString subject = QStringLiteral("Test message");
    QString textBody = QStringLiteral("Hello from the test.");
    // When set, the text and HTML bodies form a multipart/alternative.
    QString htmlBody;
    QList<SeedAttachment> attachments;
    // Date header and the server's internal date; invalid: 2024-03-01 09:00 UTC.
    QDateTime date;
    // Empty: a unique one is made.
    QString messageId;
    QString inReplyTo;
    QString references;
    // Complete header lines, e.g. "List-Unsubscribe: <mailto:u@list.test>".
    QStringList extraHeaders;
    // IMAP flags and keywords the message is stored with ("\\Seen", "$Forwarded").
    QStringList flags;
    // When set, stored byte for byte instead of a message built from the fields
    // above (flags and date still apply).
    QByteArray raw;
};

namespace mailseed {

// The RFC 5322 message (CRLF line ends).
QByteArray buildMessage(const SeedMessage& message);

// `count` plain messages "<prefix> 1" ... "<prefix> count", dated one minute
// apart from `first` (invalid: 2024-03-01 09:00 UTC) upwards.
QList<SeedMessage> numberedMessages(int count, const QString& subjectPrefix = QStringLiteral("Message"),
                                    QDateTime first = {});

// Stores the messages in the user's folder (made when missing) in the given
// order, fast: maildir files written directly with the mail owner, then one
// index update by Dovecot. Returns their UIDs in the same order.
// Nothing else may deliver into that folder at the same time.
QList<quint32> appendMessages(const DovecotServer& server, const QString& user, const QString& folder,
                              const QList<SeedMessage>& messages);
quint32 appendMessage(const DovecotServer& server, const QString& user, const QString& folder,
                      const SeedMessage& message);

// Delivers a message into the recipient's INBOX through Dovecot's LMTP
// socket, the way the MTA does; throws std::runtime_error when refused.
void deliverLmtp(const DovecotServer& server, const QString& recipient, const QByteArray& message,
                 const QString& sender = QStringLiteral("sam@sender.test"));

}  // namespace mailseed
