#pragma once

#include <QString>
#include <QStringList>

// Every failure below is a FormatException whose message is the sentence to show.

// The addresses of one field as typed: pieces between "," and ";", each trimmed
// and checked with isValidMailAddress (a blank piece is an invalid address, so
// a trailing comma fails), repeats dropped without regard to case. A blank
// field gives an empty list. Fails on a control character anywhere, on the
// first invalid piece, or past 100 addresses.
QStringList parseMailRecipients(const QString& text);

// The To, Cc and Bcc lists of one message. No address occurs twice across the
// three (compared without regard to case; the first spelling is kept, To before
// Cc before Bcc), To is never empty and all three hold at most 100 together.
class MailRecipientGroups {
public:
    explicit MailRecipientGroups(const QString& to, const QString& cc = {}, const QString& bcc = {});

    const QStringList& to() const { return _to; }
    const QStringList& cc() const { return _cc; }
    const QStringList& bcc() const { return _bcc; }
    // To, then Cc, then Bcc: the envelope of a submission.
    QStringList all() const { return _to + _cc + _bcc; }

    friend bool operator==(const MailRecipientGroups&, const MailRecipientGroups&) = default;

private:
    QStringList _to;
    QStringList _cc;
    QStringList _bcc;
};

// The message a reply to all answers.
struct ReplyAllSource {
    QString senderAddress{};
    QString replyToAddress{};
    QStringList to{};
    QStringList cc{};
};

// To: the Reply-To address when valid (else the sender), then the message's
// To addresses; Cc: its Cc addresses. Invalid addresses and the user's own are
// left out; when only Cc is left, its first address moves to To. The result is
// checked like any typed fields ("Enter at least one To recipient." when no one
// but the user was addressed).
MailRecipientGroups replyAllRecipients(const QString& ownAddress, const ReplyAllSource& message);
