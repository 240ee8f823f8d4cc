#pragma once

#include "core/json.h"
#include "core/time.h"

#include <QString>

#include <iosfwd>
#include <optional>

// One saved draft of the compose screen. An immutable value: build it from
// Fields. Attachments and the read-receipt switch are never part of a draft.
class MailComposeDraft {
public:
    // In record order.
    struct Fields {
        QString id{};         // unique within the account's list
        QString accountId{};  // the owner's id, trimmed and lower-cased
        DateTime updatedAt{};
        QString to{};  // the five fields exactly as typed
        QString cc{};
        QString bcc{};
        QString subject{};
        QString body{};
        std::optional<QString> inReplyTo{};
        std::optional<QString> references{};
        std::optional<QString> replyToRemoteId{};
        std::optional<QString> forwardOfRemoteId{};

        friend bool operator==(const Fields&, const Fields&) = default;
    };

    MailComposeDraft() = default;
    explicit MailComposeDraft(Fields fields) : _f(std::move(fields)) {}

    const Fields& fields() const { return _f; }
    const QString& id() const { return _f.id; }
    const QString& accountId() const { return _f.accountId; }
    const DateTime& updatedAt() const { return _f.updatedAt; }
    const QString& to() const { return _f.to; }
    const QString& cc() const { return _f.cc; }
    const QString& bcc() const { return _f.bcc; }
    const QString& subject() const { return _f.subject; }
    const QString& body() const { return _f.body; }
    const std::optional<QString>& inReplyTo() const { return _f.inReplyTo; }
    const std::optional<QString>& references() const { return _f.references; }
    const std::optional<QString>& replyToRemoteId() const { return _f.replyToRemoteId; }
    const std::optional<QString>& forwardOfRemoteId() const { return _f.forwardOfRemoteId; }

    // One of To, CC, BCC, subject and body holds more than white space; the
    // thread fields do not count.
    bool hasContent() const;

    // The twelve keys in field order; "updatedAt" as UTC ISO-8601 with
    // milliseconds (microseconds when there are any) and "Z"; absent thread
    // fields as null.
    Json toJson() const;
    // FormatException "Invalid saved draft record." for a time that does not
    // parse or an id or account id that is not a non-empty string, "Invalid
    // saved draft content." for a text field of another type, "Invalid saved
    // draft thread data." for a thread field of another type; a time that is
    // present and not text is a TypeError. Missing or null texts read as empty.
    static MailComposeDraft fromJson(const Json& record);

    friend bool operator==(const MailComposeDraft&, const MailComposeDraft&) = default;

private:
    Fields _f;
};

// Test output: the id and the account, never the texts.
void PrintTo(const MailComposeDraft& draft, std::ostream* out);
