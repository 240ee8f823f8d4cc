#pragma once

#include "data/mail/records/mail_item.h"
#include "data/mail/records/mail_records.h"

#include <QList>
#include <QString>

// What the reader decides from a message and its account's folders alone.

// A Sent folder by its last piece: the trimmed path cut at "/", "\" and ".",
// the last piece lower-cased (not trimmed again) being "sent", "sent items"
// or "sent messages". A path ending in a separator has an empty last piece.
bool isSentMailboxPath(const QString& path);

// In spam: the message's path is a spam path, or a listed folder of that path
// has a display name that is one.
bool mailMessageIsInSpam(const MailItem& message, const QList<MailFolder>& folders);

struct MailDetailMenuEntry {
    QString value;
    QString label;
    friend bool operator==(const MailDetailMenuEntry&, const MailDetailMenuEntry&) = default;
};

// The "More" menu of an open message, in order: reply all, read or unread,
// star or remove star, archive, spam or "Move to Inbox", move, unsubscribe
// (only with a List-Unsubscribe destination), attachments, print, save as PDF.
// The labels fit the record as it was opened.
QList<MailDetailMenuEntry> mailDetailMenuEntries(const MailItem& message, const QList<MailFolder>& folders);

// The folders a message can be moved to: every folder but its own, in order.
QList<MailFolder> mailMoveTargets(const MailItem& message, const QList<MailFolder>& folders);
