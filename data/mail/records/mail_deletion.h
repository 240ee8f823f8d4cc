#pragma once

#include "data/mail/records/mail_item.h"

#include <QList>

#include <QCoroTask>

#include <functional>

// One batch for Empty Trash: the batch's messages and the folder's message
// count when the batch was fetched.
template <class Item>
struct MailDeletionPage {
    QList<Item> items{};
    int totalCount = 0;
};

// Called once for every message a deletion confirms: deleted, moved to Trash,
// or already gone from the server.
using MailDeletedCallback = std::function<void(const MailItem& item)>;
// (done, total) as a deletion goes on.
using MailDeletionProgress = std::function<void(int done, int total)>;

// The fresh records that stand for the targets, in the targets' order. A
// candidate stands for a target of the same folder when it has the target's
// uidValidity and uid (and Message-ID, when the target has one); for a target
// without them, the same Message-ID and sender; else the same date, sender,
// subject and a non-empty body. Only a target with exactly one candidate is
// kept, and no candidate is taken twice; the others are dropped silently.
QList<MailItem> reconcileDeletionTargets(const QList<MailItem>& targets, const QList<MailItem>& fresh);

// Deletes a list of messages, reporting its own progress (i of its list) and
// confirmations; gives how many it processed.
using MailDeletePage =
    std::function<QCoro::Task<int>(QList<MailItem> items, MailDeletionProgress onProgress, MailDeletedCallback onDeleted)>;
// The first page of the folder's messages, of the given size.
using MailFetchDeletionPage = std::function<QCoro::Task<MailDeletionPage<MailItem>>(int pageSize)>;

// Empties a folder in pages of 50 until a page comes back empty and the folder
// reports no message left; gives how many were removed. Progress runs against
// the folder's count before the first deletion. MailConnectionException:
// - "Some Trash messages could not be removed from the server. No further
//   deletion was attempted." when a page removes nothing, or a message
//   confirmed removed comes back in a later page (the server kept it);
// - "The mail server returned an invalid deletion count. Reload and retry."
//   when a page reports more than it held;
// - "Trash still contains server messages. Reload and retry." when the last,
//   empty page still counts messages.
QCoro::Task<int> emptyTrashInBatches(MailDeletePage deletePage, MailFetchDeletionPage fetchPage,
                                     MailDeletedCallback onDeleted, MailDeletionProgress onProgress);
