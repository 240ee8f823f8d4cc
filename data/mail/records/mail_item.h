#pragma once

#include "core/json.h"
#include "core/time.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <iosfwd>
#include <memory>
#include <optional>

// One message as the program shows and caches it. An immutable value: build it
// from Fields; copyWith is the one way its flags change. Two items stand for the
// same message when their identity() texts are equal (no operator== on purpose).
// Copies share one set of fields: lists, caches and conversations hold many
// copies of every message, and a copy costs a pointer, not 22 fields.
class MailItem {
public:
    // In record order; the defaults are what a stored record lacking the key reads as.
    struct Fields {
        QString sender{};          // display name, chosen by displaySenderName
        QString senderAddress{};   // trimmed; empty when none
        QString subject = QStringLiteral("(no subject)");
        QString body{};            // plain text, trimmed
        QString htmlBody{};        // as received; empty when none or too long
        QString time{};            // display text made at fetch time
        std::optional<DateTime> sentAt{};
        bool unread = false;
        std::optional<qint64> uid{};          // IMAP UID (32-bit unsigned); none for Graph
        std::optional<qint64> uidValidity{};  // folder UIDVALIDITY at fetch; none for Graph
        std::optional<QString> remoteId{};    // Graph message id; none for IMAP
        QString mailboxPath = QStringLiteral("INBOX");  // IMAP path, or Graph folder id
        bool starred = false;
        QString messageId{};
        QString inReplyTo{};
        QString references{};
        QString replyToAddress{};
        QStringList toAddresses{};
        QStringList ccAddresses{};
        QString listUnsubscribe{};
        QString listId{};
        bool readReceiptRequested = false;

        // For tests and reconciliation of whole records; not message identity.
        friend bool operator==(const Fields&, const Fields&) = default;
    };

    MailItem();
    MailItem(const MailItem&) = default;
    MailItem& operator=(const MailItem&) = default;
    // A moved-from item still reads as the same message.
    MailItem(MailItem&& other) noexcept : _f(other._f) {}
    MailItem& operator=(MailItem&& other) noexcept
    {
        _f = other._f;
        return *this;
    }
    explicit MailItem(Fields fields) : _f(std::make_shared<const Fields>(std::move(fields))) {}

    const Fields& fields() const { return *_f; }
    const QString& sender() const { return _f->sender; }
    const QString& senderAddress() const { return _f->senderAddress; }
    const QString& subject() const { return _f->subject; }
    const QString& body() const { return _f->body; }
    const QString& htmlBody() const { return _f->htmlBody; }
    const QString& time() const { return _f->time; }
    const std::optional<DateTime>& sentAt() const { return _f->sentAt; }
    bool unread() const { return _f->unread; }
    std::optional<qint64> uid() const { return _f->uid; }
    std::optional<qint64> uidValidity() const { return _f->uidValidity; }
    const std::optional<QString>& remoteId() const { return _f->remoteId; }
    const QString& mailboxPath() const { return _f->mailboxPath; }
    bool starred() const { return _f->starred; }
    const QString& messageId() const { return _f->messageId; }
    const QString& inReplyTo() const { return _f->inReplyTo; }
    const QString& references() const { return _f->references; }
    const QString& replyToAddress() const { return _f->replyToAddress; }
    const QStringList& toAddresses() const { return _f->toAddresses; }
    const QStringList& ccAddresses() const { return _f->ccAddresses; }
    const QString& listUnsubscribe() const { return _f->listUnsubscribe; }
    // The List-Unsubscribe header names at least one usable destination.
    bool isSubscription() const;
    const QString& listId() const { return _f->listId; }
    bool readReceiptRequested() const { return _f->readReceiptRequested; }

    // The 22 keys in field order; sentAt as ISO-8601 text in UTC ("Z") or null, absent
    // uid/uidValidity/remoteId as null, address lists as arrays of text.
    Json toJson() const;
    // Missing or null keys take the Fields defaults. A present value of the wrong
    // type throws TypeError (naming the key only): text holding a number or a list,
    // a flag holding text, uid/uidValidity holding a real or text. sentAt that is
    // not a date reads as none (as does a non-text sentAt), any other as UTC; address lists keep
    // only the text elements of an array.
    static MailItem fromJson(const Json& record);

    // "<path>|graph|<remoteId>", else "<path>|<uidValidity or legacy>|<uid>", else
    // "<path>|<senderAddress>|<subject>|<sentAt ms, floored, or time>".
    QString identity() const;

    MailItem copyWith(std::optional<bool> starred = std::nullopt,
                      std::optional<bool> unread = std::nullopt) const;

private:
    std::shared_ptr<const Fields> _f;  // never null
};

// The items with each identity once, the first of each kept: a server may
// list one message twice. The list itself when nothing repeats.
QList<MailItem> withoutRepeatedIdentities(QList<MailItem> items);

// Test output: identity and flags only, never subject or body text beyond the identity.
void PrintTo(const MailItem& item, std::ostream* out);
