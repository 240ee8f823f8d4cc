#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <QtGlobal>

#include <optional>
#include <utility>

// The account's notification number: 32-bit FNV-1a over the code points of the
// trimmed, lower-cased address, masked to 31 bits, modulo 10^9, plus 20,000.
// The platform's notification id and the account key of the payload; two
// addresses may share one.
int mailNotificationIdForAccount(const QString& address);

// Where a notification tap leads: an account, and possibly one of its messages.
// Made only by the payload parser.
struct MailNotificationTarget {
    qint64 accountNumber = 0;
    std::optional<QString> mailboxPath{};
    std::optional<QString> remoteId{};
    std::optional<qint64> uidValidity{};
    std::optional<qint64> uid{};

    // A mailbox path plus a non-empty remote id, or plus UID validity and UID above 0.
    bool hasMessage() const;

    friend bool operator==(const MailNotificationTarget&, const MailNotificationTarget&) = default;
};

// The newest message a notification announces; everything may be absent or
// empty. Sender and subject go into the body, the rest into the payload.
struct MailNotificationMessage {
    std::optional<QString> mailboxPath{};
    std::optional<QString> remoteId{};
    QString sender{};
    QString subject{};
    std::optional<qint64> uid{};
    std::optional<qint64> uidValidity{};
    std::optional<QString> code{};
};

// "mail:<number>", then "|v2:g:<B(path)>:<B(remote id)>" or
// "|v2:i:<B(path)>:<uid validity>:<uid>" when the message can be named, then
// "|otp:<code>" for a code of 4 to 8 ASCII letters and digits holding a digit.
// B is unpadded base64url of the trimmed text's UTF-8. Over 4,000 characters
// the target is left out.
QString mailNotificationPayload(const QString& address, const MailNotificationMessage& message);
// "otp:<code>", or none when the code fails the code rule.
std::optional<QString> mailOtpNotificationPayload(const std::optional<QString>& code);

// The account number of a well-formed payload (at least 20,000), else none.
std::optional<qint64> mailNotificationAccountKey(const QString& payload);
// None for an unreadable payload or one whose message target does not decode.
std::optional<MailNotificationTarget> mailNotificationTargetFromPayload(const std::optional<QString>& payload);
// The code a payload carries, or none.
std::optional<QString> mailNotificationOtpFromPayload(const std::optional<QString>& payload);

// Whether a message is the one a target names: same mailbox path, then the
// same remote id when the target has one, else the same UID validity and UID.
bool mailNotificationTargetMatches(const QString& mailboxPath, const std::optional<QString>& remoteId,
                                   const MailNotificationTarget& target, std::optional<qint64> uid,
                                   std::optional<qint64> uidValidity);

// Account id -> new-message count, in the order the counts were found.
using MailNewMailCounts = QList<std::pair<QString, int>>;
// The entries of connected accounts with a count above 0, in the given order.
MailNewMailCounts newMailAlertsForConnectedAccounts(const MailNewMailCounts& counts, const QSet<QString>& connected);

// "<count> new email[s] · <address, at most 54 characters>".
QString newMailNotificationTitle(const QString& address, int count);
// From the sender (at most 60 characters) and subject (at most 90), each on
// one line; "In <address>" when both are empty.
QString newMailNotificationBody(const QString& address, int count, const QString& sender, const QString& subject);
