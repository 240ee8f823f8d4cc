#pragma once

#include "data/mail/records/mail_item.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringView>

#include <optional>

// The stored form of a folder's message list: a JSON array of MailItem
// records, newest first. Written and read directly, without a JSON tree in
// between: a folder of thousands of messages is megabytes of text, and the
// tree costs more than the text. The text is exactly what jsonText gives for
// the array of MailItem::toJson records, and reading accepts exactly what
// parseJson and MailItem::fromJson accept, with the same result.
QString encodeMailCache(const QList<MailItem>& items);
// None when the text is not such an array (bad JSON, another shape, a bad record).
std::optional<QList<MailItem>> decodeMailCache(QStringView text);

// The same on a worker thread, for the UI thread to await.
QCoro::Task<QString> encodeMailCacheOnWorker(QList<MailItem> items);
QCoro::Task<std::optional<QList<MailItem>>> decodeMailCacheOnWorker(QString text);
