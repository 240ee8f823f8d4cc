#pragma once

#include "core/errors.h"  // MailConnectionException, MailDeliveryUncertainException
#include "core/json.h"
#include "data/mail/records/mail_item.h"

#include <QList>
#include <QString>
#include <QtGlobal>

#include <optional>

// One mailbox of an account. Never stored.
struct MailFolder {
    QString displayName{};
    QString path{};  // IMAP mailbox path as listed, or the Graph folder id
    int unreadCount = 0;
    bool isSent = false;
    bool isTrash = false;  // the server marks it \Trash (special use)
    bool isSpam = false;   // the server marks it \Junk, or the top-level Graph folder named Junk Email

    friend bool operator==(const MailFolder&, const MailFolder&) = default;
};

// One page of a folder, newest first.
struct MailFetchPage {
    QList<MailItem> items{};
    int totalCount = 0;  // messages in the folder when the page was fetched
};

// The status of an account's inbox; Graph snapshots have no UID values.
struct InboxSnapshot {
    int unreadCount = 0;
    std::optional<qint64> uidNext{};
    std::optional<qint64> uidValidity{};
    int totalCount = 0;

    // {"uidNext": n, "uidValidity": v} with only the values present and > 0,
    // in that order; a new object at each call ({} for Graph).
    Json watermark() const;

    friend bool operator==(const InboxSnapshot&, const InboxSnapshot&) = default;
};
