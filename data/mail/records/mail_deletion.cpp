/*
 * Matches messages chosen for deletion to freshly fetched records, and separately empties a folder
 * batch by batch through the caller's fetch and delete callbacks. The matching prefers to drop a
 * target rather than pick a wrong record. The emptying loop fetches the first page again after
 * each deletion, and stops with an exception when the reported results contradict each other.
 */
#include "data/mail/records/mail_deletion.h"

#include "core/errors.h"

#include <QSet>

namespace {

constexpr int kTrashPageSize = 50;

bool sameSender(const MailItem& a, const MailItem& b)
{
    return a.senderAddress().compare(b.senderAddress(), Qt::CaseInsensitive) == 0;
}

bool standsFor(const MailItem& candidate, const MailItem& target)
{
    if (candidate.mailboxPath() != target.mailboxPath())
        return false;
    // A uid identifies a message only together with its uidValidity, so both must agree. A target
    // that has both never falls back to the weaker comparisons below.
    if (target.uid().value_or(0) > 0 && target.uidValidity()) {
        return candidate.uidValidity() == target.uidValidity() && candidate.uid() == target.uid()
               && (target.messageId().isEmpty() || candidate.messageId() == target.messageId());
    }
    if (!target.messageId().isEmpty())
        return candidate.messageId() == target.messageId() && sameSender(candidate, target);
    // Without a date, sender and body there is too little to tell messages apart, so nothing
    // matches.
    if (!target.sentAt() || target.senderAddress().isEmpty() || target.body().isEmpty())
        return false;
    return candidate.sentAt() && candidate.sentAt()->isAtSameMomentAs(*target.sentAt()) && sameSender(candidate, target)
           && candidate.subject() == target.subject() && candidate.body() == target.body();
}

}  // namespace

QList<MailItem> reconcileDeletionTargets(const QList<MailItem>& targets, const QList<MailItem>& fresh)
{
    QList<MailItem> candidates;
    for (const MailItem& item : fresh)
        if (item.uid().value_or(0) >= 1)
            candidates.append(item);

    QList<MailItem> taken;
    QSet<QString> takenIdentities;
    for (const MailItem& target : targets) {
        const MailItem* match = nullptr;
        int matches = 0;
        for (const MailItem& candidate : candidates) {
            if (standsFor(candidate, target)) {
                match = &candidate;
                ++matches;
            }
        }
        // No match and several matches are treated alike: the target is skipped.
        if (matches != 1)
            continue;
        const QString identity = match->identity();
        // Two targets can lead to the same record, such as one listed twice; the first keeps it.
        if (takenIdentities.contains(identity))
            continue;
        takenIdentities.insert(identity);
        taken.append(*match);
    }
    return taken;
}

QCoro::Task<int> emptyTrashInBatches(MailDeletePage deletePage, MailFetchDeletionPage fetchPage,
                                     MailDeletedCallback onDeleted, MailDeletionProgress onProgress)
{
    const MailConnectionException notRemoved(QStringLiteral(
        "Some Trash messages could not be removed from the server. No further deletion was attempted."));
    auto progress = [&onProgress](int done, int total) {
        if (onProgress)
            onProgress(done, total);
    };
    int done = 0;
    int total = 0;
    // A message confirmed removed that shows up again was not removed: without
    // this a server that ignores the expunge would be emptied forever.
    QSet<QString> removed;
    MailDeletionPage<MailItem> page;
    while (true) {
        page = co_await fetchPage(kTrashPageSize);
        // Taken from the first fetch only, since each completed pass adds at least 1 to done.
        if (done == 0)
            total = page.totalCount;
        if (page.items.isEmpty())
            break;
        // Runs before the deletion, so one returning message stops the whole page from being sent.
        for (const MailItem& item : page.items)
            if (removed.contains(item.identity()))
                throw notRemoved;
        const int base = done;
        // The callback counts within its page: after a first page of 50, its 3 is reported as 53.
        const int removedHere = co_await deletePage(
            page.items, [&progress, base, &total](int i, int) { progress(base + i, total); },
            [&removed, &onDeleted](const MailItem& item) {
                removed.insert(item.identity());
                if (onDeleted)
                    onDeleted(item);
            });
        // Guarantees that every further pass has moved done forward.
        if (removedHere < 1)
            throw notRemoved;
        if (removedHere > page.items.size())
            throw MailConnectionException(
                QStringLiteral("The mail server returned an invalid deletion count. Reload and retry."));
        done += removedHere;
        progress(done, total);
    }
    // The page is declared outside the loop so that the last, empty one can be checked here.
    if (page.totalCount != 0)
        throw MailConnectionException(QStringLiteral("Trash still contains server messages. Reload and retry."));
    progress(done, total);
    co_return done;
}
