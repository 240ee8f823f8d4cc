#include "data/mail/records/mail_item.h"

#include "core/errors.h"
#include "data/mail/records/mail_unsubscribe.h"

#include <QSet>

#include <ostream>

namespace {

Json textOrNull(const std::optional<QString>& text)
{
    return text ? Json(toStdString(*text)) : Json(nullptr);
}

Json intOrNull(const std::optional<qint64>& value)
{
    return value ? Json(*value) : Json(nullptr);
}

Json textArray(const QStringList& list)
{
    Json array = Json::array();
    for (const QString& text : list)
        array.push_back(toStdString(text));
    return array;
}

}  // namespace

MailItem::MailItem()
{
    static const std::shared_ptr<const Fields> empty = std::make_shared<const Fields>();
    _f = empty;
}

Json MailItem::toJson() const
{
    Json record = Json::object();
    record["sender"] = toStdString(_f->sender);
    record["senderAddress"] = toStdString(_f->senderAddress);
    record["subject"] = toStdString(_f->subject);
    record["body"] = toStdString(_f->body);
    record["htmlBody"] = toStdString(_f->htmlBody);
    record["time"] = toStdString(_f->time);
    // In UTC with "Z": local wall time would be read back in whatever zone the
    // reader is in, and a repeated hour of a daylight-saving change is ambiguous.
    record["sentAt"] = _f->sentAt ? Json(toStdString(_f->sentAt->toUtc().toIso8601())) : Json(nullptr);
    record["unread"] = _f->unread;
    record["uid"] = intOrNull(_f->uid);
    record["uidValidity"] = intOrNull(_f->uidValidity);
    record["remoteId"] = textOrNull(_f->remoteId);
    record["mailboxPath"] = toStdString(_f->mailboxPath);
    record["starred"] = _f->starred;
    record["messageId"] = toStdString(_f->messageId);
    record["inReplyTo"] = toStdString(_f->inReplyTo);
    record["references"] = toStdString(_f->references);
    record["replyToAddress"] = toStdString(_f->replyToAddress);
    record["toAddresses"] = textArray(_f->toAddresses);
    record["ccAddresses"] = textArray(_f->ccAddresses);
    record["listUnsubscribe"] = toStdString(_f->listUnsubscribe);
    record["listId"] = toStdString(_f->listId);
    record["readReceiptRequested"] = _f->readReceiptRequested;
    return record;
}

MailItem MailItem::fromJson(const Json& record)
{
    try {
        json::requireObject(record, QStringLiteral("the record"));
        const Fields defaults;
        Fields f;
        f.sender = json::optionalString(record, "sender");
        f.senderAddress = json::optionalString(record, "senderAddress");
        f.subject = json::optionalString(record, "subject", defaults.subject);
        f.body = json::optionalString(record, "body");
        f.htmlBody = json::optionalString(record, "htmlBody");
        f.time = json::optionalString(record, "time");
        if (const Json* sentAt = json::member(record, "sentAt"); sentAt && sentAt->is_string())
            if (const auto parsed = DateTime::parseIso8601(qstr(sentAt->get_ref<const std::string&>())))
                f.sentAt = parsed->toUtc();
        f.unread = json::optionalBool(record, "unread");
        f.uid = json::optionalInt(record, "uid");
        f.uidValidity = json::optionalInt(record, "uidValidity");
        f.remoteId = json::optionalNullableString(record, "remoteId");
        f.mailboxPath = json::optionalString(record, "mailboxPath", defaults.mailboxPath);
        f.starred = json::optionalBool(record, "starred");
        f.messageId = json::optionalString(record, "messageId");
        f.inReplyTo = json::optionalString(record, "inReplyTo");
        f.references = json::optionalString(record, "references");
        f.replyToAddress = json::optionalString(record, "replyToAddress");
        f.toAddresses = json::stringElements(record, "toAddresses");
        f.ccAddresses = json::stringElements(record, "ccAddresses");
        f.listUnsubscribe = json::optionalString(record, "listUnsubscribe");
        f.listId = json::optionalString(record, "listId");
        f.readReceiptRequested = json::optionalBool(record, "readReceiptRequested");
        return MailItem(std::move(f));
    } catch (const TypeError& error) {
        throw TypeError(QStringLiteral("Mail item record: ") + error.message());
    }
}

QString MailItem::identity() const
{
    const QChar bar = QLatin1Char('|');
    if (_f->remoteId)
        return _f->mailboxPath + QStringLiteral("|graph|") + *_f->remoteId;
    if (_f->uid) {
        const QString validity = _f->uidValidity ? QString::number(*_f->uidValidity) : QStringLiteral("legacy");
        return _f->mailboxPath + bar + validity + bar + QString::number(*_f->uid);
    }
    const QString when = _f->sentAt ? QString::number(_f->sentAt->millisecondsSinceEpoch()) : _f->time;
    return _f->mailboxPath + bar + _f->senderAddress + bar + _f->subject + bar + when;
}

QList<MailItem> withoutRepeatedIdentities(QList<MailItem> items)
{
    QSet<QString> seen;
    seen.reserve(items.size());
    std::optional<QList<MailItem>> unique;  // made at the first repeat
    for (qsizetype i = 0; i < items.size(); ++i) {
        const MailItem& item = items.at(i);
        QString identity = item.identity();
        if (seen.contains(identity)) {
            if (!unique)
                unique = items.first(i);
            continue;
        }
        seen.insert(std::move(identity));
        if (unique)
            unique->append(item);
    }
    return unique ? std::move(*unique) : items;
}

bool MailItem::isSubscription() const { return !extractUnsubscribeDestinations(_f->listUnsubscribe).isEmpty(); }

MailItem MailItem::copyWith(std::optional<bool> starred, std::optional<bool> unread) const
{
    Fields f = *_f;
    if (starred)
        f.starred = *starred;
    if (unread)
        f.unread = *unread;
    return MailItem(std::move(f));
}

void PrintTo(const MailItem& item, std::ostream* out)
{
    *out << "MailItem(" << item.identity().toStdString() << ", unread: " << item.unread()
         << ", starred: " << item.starred() << ")";
}
