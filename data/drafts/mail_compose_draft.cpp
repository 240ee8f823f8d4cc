/*
 * Converts one draft between its in-memory value and a JSON record, and tests whether it holds any
 * typed text. Writing goes through nullable and reading through optionalText; both take null for
 * an absent thread field, so absent and empty stay distinct over a round trip. Reading checks the
 * time, id and account id first, then the typed texts, then the thread fields, and the first
 * failure decides the exception.
 */
#include "data/drafts/mail_compose_draft.h"

#include "core/errors.h"

#include <ostream>

namespace {

Json nullable(const std::optional<QString>& text) { return text ? Json(toStdString(*text)) : Json(nullptr); }

// Missing or null: none; text: the text; anything else: `failure`.
std::optional<QString> optionalText(const Json& record, std::string_view key, const QString& failure)
{
    const Json* value = json::member(record, key);
    if (value == nullptr || value->is_null())
        return std::nullopt;
    // Checked before get_ref, which throws the JSON library's own error on another type instead of
    // the message the caller chose.
    if (!value->is_string())
        throw FormatException(failure);
    return qstr(value->get_ref<const std::string&>());
}

bool isNonEmptyString(const Json* value) { return value && value->is_string() && !value->get_ref<const std::string&>().empty(); }

}  // namespace

bool MailComposeDraft::hasContent() const
{
    // Pointers spare copies of the five texts. A body of two spaces and a line break trims to
    // nothing and does not count.
    for (const QString* text : {&_f.to, &_f.cc, &_f.bcc, &_f.subject, &_f.body}) {
        if (!text->trimmed().isEmpty())
            return true;
    }
    return false;
}

Json MailComposeDraft::toJson() const
{
    Json record = Json::object();
    record["id"] = toStdString(_f.id);
    record["accountId"] = toStdString(_f.accountId);
    record["updatedAt"] = toStdString(_f.updatedAt.toUtc().toIso8601());
    record["to"] = toStdString(_f.to);
    record["cc"] = toStdString(_f.cc);
    record["bcc"] = toStdString(_f.bcc);
    record["subject"] = toStdString(_f.subject);
    record["body"] = toStdString(_f.body);
    // An absent value is written as null, a present but empty one as "", so fromJson can tell them
    // apart.
    record["inReplyTo"] = nullable(_f.inReplyTo);
    record["references"] = nullable(_f.references);
    record["replyToRemoteId"] = nullable(_f.replyToRemoteId);
    record["forwardOfRemoteId"] = nullable(_f.forwardOfRemoteId);
    return record;
}

MailComposeDraft MailComposeDraft::fromJson(const Json& record)
{
    // A time of another type fails as a type error, before anything else is looked at.
    const QString updatedText = json::optionalString(record, "updatedAt");
    const std::optional<DateTime> updatedAt = DateTime::parseIso8601(updatedText);
    const Json* id = json::member(record, "id");
    const Json* accountId = json::member(record, "accountId");
    // Both pointers may be null here. isNonEmptyString tests for that, so the dereferences below
    // run only on non-empty strings.
    if (!updatedAt || !isNonEmptyString(id) || !isNonEmptyString(accountId))
        throw FormatException(QStringLiteral("Invalid saved draft record."));

    Fields fields;
    fields.id = qstr(id->get_ref<const std::string&>());
    fields.accountId = qstr(accountId->get_ref<const std::string&>());
    fields.updatedAt = *updatedAt;
    const QString content = QStringLiteral("Invalid saved draft content.");
    // value_or folds missing, null and "" into one empty text; the thread fields below keep the
    // difference.
    fields.to = optionalText(record, "to", content).value_or(QString());
    fields.cc = optionalText(record, "cc", content).value_or(QString());
    fields.bcc = optionalText(record, "bcc", content).value_or(QString());
    fields.subject = optionalText(record, "subject", content).value_or(QString());
    fields.body = optionalText(record, "body", content).value_or(QString());
    const QString thread = QStringLiteral("Invalid saved draft thread data.");
    fields.inReplyTo = optionalText(record, "inReplyTo", thread);
    fields.references = optionalText(record, "references", thread);
    fields.replyToRemoteId = optionalText(record, "replyToRemoteId", thread);
    fields.forwardOfRemoteId = optionalText(record, "forwardOfRemoteId", thread);
    return MailComposeDraft(std::move(fields));
}

void PrintTo(const MailComposeDraft& draft, std::ostream* out)
{
    *out << "MailComposeDraft(" << draft.id().toStdString() << " of " << draft.accountId().toStdString() << ")";
}
