// Flags, moves and deletion.

#include "data/mail/service/cpanel_mail_service.h"
#include "data/mail/service/cpanel_mail_service_session.h"

#include "core/errors.h"
#include "data/mail/records/mail_folder_roles.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <limits>

namespace {

// Changes messages already on the mail server: read and starred flags, moves, deletion and
// emptying the Trash. Accounts on the Graph transport are handed to Graph helpers, the rest go
// through an IMAP session. A single-message action runs inside _withUid, which proves that the
// stored UID still names the same message before the action sees it. Bulk deletion groups items by
// folder, matches stale records again and works through the groups in _imapDeleteGroups, with one
// DeletionRun carrying count and callbacks across both passes. Emptying the Trash reuses that
// deletion path without the move.
const QString kRefreshBeforeAction = QStringLiteral("Refresh this message before applying an action.");
const QString kChangedOnServer =
    QStringLiteral("This message changed on the server. Refresh the folder before modifying or moving it.");
const QString kNoMove = QStringLiteral(
    "This mail server cannot move messages safely (it offers neither IMAP MOVE nor UIDPLUS). Nothing was changed.");
const QString kNoUidPlus = QStringLiteral(
    "This mail server cannot remove single messages safely (it does not offer IMAP UIDPLUS). Nothing was changed.");
const QString kNotVerifiedTrash = QStringLiteral("Empty Trash can only operate on a verified Trash folder.");
const QString kTrashNotFound = QStringLiteral("Trash folder not found on the server.");

// Stale records are matched again against this many newest messages.
constexpr int kReconcileCount = 150;

// A UID the protocol can carry (1 .. 2^32 - 1); anything else names no message.
std::optional<quint32> wireUid(const MailItem& item)
{
    // A missing UID becomes 0 and is refused by the same range test as a negative one. 4294967295
    // passes, while 4294967296 would wrap to 0 in the cast below and is refused.
    const qint64 uid = item.uid().value_or(0);
    if (uid <= 0 || uid > std::numeric_limits<quint32>::max())
        return std::nullopt;
    return static_cast<quint32>(uid);
}


// Capabilities announced before login may be a partial list: asked again
// once when one that is wanted is missing.
QCoro::Task<void> refreshCapabilitiesFor(ImapClient& client, QList<QByteArray> names)
{
    // The fresh answer is not judged here, so callers test hasCapability again afterwards.
    if (!std::all_of(names.begin(), names.end(), [&](const QByteArray& name) { return client.hasCapability(name); }))
        co_await client.capability();
}

QCoro::Task<void> requireCapability(ImapClient& client, QByteArray name, QString sentence)
{
    // The session must be open already, and the throw has to come before the first command that
    // changes a message.
    co_await refreshCapabilitiesFor(client, {name});
    if (!client.hasCapability(name))
        throw MailConnectionException(sentence);
}

// A move needs MOVE, or UIDPLUS to do what MOVE does without touching other
// messages marked \Deleted.
QCoro::Task<void> requireMoveSupport(ImapClient& client)
{
    // Only MOVE is asked for here, so a server that has not announced it is queried again even
    // when UIDPLUS is already known. The test below then accepts either one.
    co_await refreshCapabilitiesFor(client, {"MOVE"});
    if (!client.hasCapability("MOVE") && !client.hasCapability("UIDPLUS"))
        throw MailConnectionException(kNoMove);
}

// UID MOVE, or where the server lacks it: copy, mark the originals \Deleted
// and expunge exactly those UIDs.
QCoro::Task<void> moveUids(ImapClient& client, ImapSequenceSet uids, QString target)
{
    if (client.hasCapability("MOVE")) {
        co_await client.uidMove(uids, target);
        co_return;
    }
    if (!client.hasCapability("UIDPLUS"))
        throw MailConnectionException(kNoMove);
    // The order protects the message: if the copy throws, the originals are neither marked nor
    // expunged. Marking must come before the expunge, because UID EXPUNGE removes only messages
    // that carry \Deleted.
    co_await client.uidCopy(uids, target);
    co_await client.uidStore(uids, ImapStoreAction::add, {"\\Deleted"}, true);
    co_await client.uidExpunge(uids);
}

bool isStale(const MailItem& item)
{
    // A UID means something only together with its UIDVALIDITY. An item with UID 812 but no
    // UIDVALIDITY is therefore stale, just like one with no UID.
    return !wireUid(item) || item.uidValidity().value_or(0) <= 0;
}

// The record without its UID, to be matched by Message-ID or contents.
MailItem withoutUid(const MailItem& item)
{
    MailItem::Fields fields = item.fields();
    // Both fields go together, since after renumbering the old number may belong to a different
    // message.
    fields.uid.reset();
    fields.uidValidity.reset();
    return MailItem(std::move(fields));
}

}  // namespace

// The count and callbacks of one deletion call.
struct CpanelMailService::DeletionRun {
    // Set to the number of items passed in, including duplicates and items that can no longer be
    // found. With 5 items of which one is dropped, the count ends at 4 while the total stays 5.
    int total = 0;
    int count = 0;
    MailDeletedCallback onDeleted;
    MailDeletionProgress onProgress;

    void progress() const
    {
        if (onProgress)
            onProgress(count, total);
    }
    // Called once an item is settled, after its server commands have returned, so onDeleted does
    // not fire for a message whose move or expunge threw.
    void confirmed(const MailItem& item) const
    {
        if (onDeleted)
            onDeleted(item);
        progress();
    }
};

// The items of one folder, in the given order.
struct CpanelMailService::DeletionGroup {
    QString path;
    QList<MailItem> items;
};

namespace {

template <class Group>
QList<Group> groupedByMailbox(const QList<MailItem>& items)
{
    // Groups keep the order in which their folders first appear: items from A, B, A give A with
    // two items, then B with one.
    QList<Group> groups;
    // Holds indexes into the list rather than pointers, because appending a group may reallocate
    // the list.
    QHash<QString, qsizetype> positions;
    for (const MailItem& item : items) {
        const auto found = positions.constFind(item.mailboxPath());
        if (found != positions.cend()) {
            groups[*found].items.append(item);
            continue;
        }
        positions.insert(item.mailboxPath(), groups.size());
        groups.append(Group{item.mailboxPath(), {item}});
    }
    return groups;
}

}  // namespace

// ---- the guarded action ----

QCoro::Task<bool> CpanelMailService::_uidExists(ImapClient& client, quint32 uid)
{
    // IMAP accepts a UID command that names no existing message and does nothing, so without this
    // search a change to a vanished message would look successful.
    const ImapSearchResult found = co_await client.uidSearch(ImapSearch().uid(ImapSequenceSet::single(uid)));
    co_return found.ids.contains(uid);
}

// Runs one action on one message. It refuses an item without a usable UID before connecting, then
// selects the folder, compares UIDVALIDITY and searches for the UID, and only then calls the
// action with that single UID. The action can rely on the right folder being selected.
QCoro::Task<void> CpanelMailService::_withUid(MailAccount account, MailItem item, UidAction action) const
{
    const std::optional<quint32> uid = wireUid(item);
    if (!uid)
        throw MailConnectionException(kRefreshBeforeAction);
    const QString mailbox = mail_session::mailboxToSelect(item.mailboxPath());
    const std::optional<qint64> expected = item.uidValidity();
    co_await _withImapSession(std::move(account), [=](ImapClient& client) -> QCoro::Task<void> {
        const ImapMailboxInfo info = co_await client.select(mailbox);
        // Both sides must be known and equal. A stored 1700 against a server value of 1701 means
        // the folder was renumbered, and a missing value on either side proves nothing, so both
        // cases are refused.
        const bool unchanged = expected && info.uidValidity && *expected == qint64(*info.uidValidity);
        if (!unchanged)
            throw MailConnectionException(kChangedOnServer);
        if (!co_await _uidExists(client, *uid))
            throw MailConnectionException(kChangedOnServer);
        co_await action(client, ImapSequenceSet::single(*uid));
    });
}

QCoro::Task<void> CpanelMailService::setRead(MailAccount account, MailItem item, bool read) const
{
    if (account.usesGraphTransport()) {
        co_await _graphPatchMessage(std::move(account), std::move(item), Json{{"isRead", read}});
        co_return;
    }
    co_await _withUid(std::move(account), std::move(item), [read](ImapClient& client, ImapSequenceSet uid) -> QCoro::Task<void> {
        // Adding or removing this one flag leaves the message's other flags as they are.
        co_await client.uidStore(uid, read ? ImapStoreAction::add : ImapStoreAction::remove, {"\\Seen"});
    });
}

QCoro::Task<void> CpanelMailService::setStarred(MailAccount account, MailItem item, bool starred) const
{
    if (account.usesGraphTransport()) {
        // Graph keeps the flag state in a nested object, so the patch sent is {"flag":
        // {"flagStatus": "flagged"}} rather than a plain boolean as for isRead.
        const Json flag{{"flagStatus", starred ? "flagged" : "notFlagged"}};
        co_await _graphPatchMessage(std::move(account), std::move(item), Json{{"flag", flag}});
        co_return;
    }
    co_await _withUid(std::move(account), std::move(item),
                      [starred](ImapClient& client, ImapSequenceSet uid) -> QCoro::Task<void> {
                          co_await client.uidStore(uid, starred ? ImapStoreAction::add : ImapStoreAction::remove,
                                                   {"\\Flagged"});
                      });
}

QCoro::Task<void> CpanelMailService::moveMessage(MailAccount account, MailItem item, QString targetFolderPath) const
{
    if (account.usesGraphTransport()) {
        co_await _graphMoveMessage(std::move(account), std::move(item), std::move(targetFolderPath));
        co_return;
    }
    co_await _withUid(std::move(account), std::move(item),
                      [targetFolderPath](ImapClient& client, ImapSequenceSet uid) -> QCoro::Task<void> {
                          // Checked inside the session because capabilities belong to the
                          // connected client, and before moveUids so that a refusal leaves the
                          // message untouched.
                          co_await requireMoveSupport(client);
                          co_await moveUids(client, uid, targetFolderPath);
                      });
}

// ---- deletion ----

QCoro::Task<int> CpanelMailService::deleteMessages(MailAccount account, QList<MailItem> items,
                                                   MailDeletedCallback onDeleted, MailDeletionProgress onProgress) const
{
    if (items.isEmpty())
        co_return 0;
    if (account.usesGraphTransport())
        co_return co_await _graphDeleteMessages(std::move(account), std::move(items), std::move(onDeleted),
                                                std::move(onProgress));
    co_return co_await _imapDeleteMessages(std::move(account), std::move(items), true, std::move(onDeleted),
                                           std::move(onProgress));
}

// Deletes in up to two passes. Stale groups are first matched against a fresh listing, then
// everything is deleted folder by folder. Items whose folder turns out to be renumbered come back
// from that pass and are matched and tried once more. The result counts settled items, which can
// be fewer than were passed in.
QCoro::Task<int> CpanelMailService::_imapDeleteMessages(MailAccount account, QList<MailItem> items, bool moveToTrash,
                                                        MailDeletedCallback onDeleted,
                                                        MailDeletionProgress onProgress) const
{
    // A copy: every later step runs after a wait, when the caller's object may be gone.
    const CpanelMailService self = *this;
    // Shared with the session callback of both passes, so the count carries on: 3 settled in the
    // first pass and 2 in the second return 5.
    auto run = std::make_shared<DeletionRun>();
    run->total = static_cast<int>(items.size());
    run->onDeleted = std::move(onDeleted);
    run->onProgress = std::move(onProgress);
    // Reports 0 of the total before any network work starts.
    run->progress();

    QList<DeletionGroup> groups = groupedByMailbox<DeletionGroup>(items);
    for (DeletionGroup& group : groups) {
        // One stale item sends the whole group through matching, at the cost of one folder fetch.
        // Groups with complete records skip the fetch.
        if (std::any_of(group.items.begin(), group.items.end(), isStale))
            group.items = reconcileDeletionTargets(group.items, co_await self.fetchFolder(account, group.path,
                                                                                         kReconcileCount));
    }
    // Nothing was matched, so the folder listing and the deletion session are spared.
    if (std::all_of(groups.begin(), groups.end(), [](const DeletionGroup& group) { return group.items.isEmpty(); }))
        co_return 0;

    // Stays empty when moveToTrash is false or no Trash is found. _imapDeleteGroups then expunges
    // in place instead of moving.
    std::optional<QString> trashPath;
    if (moveToTrash) {
        if (const auto trash = findTrashMailFolder(co_await self.listFolders(account)))
            trashPath = trash->path;
    }
    const QList<MailItem> renumbered = co_await self._imapDeleteGroups(account, groups, trashPath, run);
    if (renumbered.isEmpty())
        co_return run->count;

    // Their folder was renumbered: what they stand for now is found by
    // Message-ID or contents. Renumbered once more, they are left out.
    QList<MailItem> targets;
    // The old UID has to go first, otherwise it could be taken for a valid one in the new
    // numbering.
    for (const MailItem& item : renumbered)
        targets.append(withoutUid(item));
    QList<DeletionGroup> again = groupedByMailbox<DeletionGroup>(targets);
    for (DeletionGroup& group : again)
        group.items = reconcileDeletionTargets(group.items,
                                               co_await self.fetchFolder(account, group.path, kReconcileCount));
    // The list returned by this second pass is dropped on purpose, which limits the retry to one
    // round.
    if (std::any_of(again.begin(), again.end(), [](const DeletionGroup& group) { return !group.items.isEmpty(); }))
        co_await self._imapDeleteGroups(account, again, trashPath, run);
    co_return run->count;
}

// Works through the groups in one session and returns the items whose UIDVALIDITY no longer
// matches, untouched, for the caller to match again.
QCoro::Task<QList<MailItem>> CpanelMailService::_imapDeleteGroups(MailAccount account, QList<DeletionGroup> groups,
                                                                  std::optional<QString> trashPath,
                                                                  std::shared_ptr<DeletionRun> run) const
{
    co_return co_await _withImapSession(
        std::move(account), [groups, trashPath, run](ImapClient& client) -> QCoro::Task<QList<MailItem>> {
            // Messages already in the Trash are expunged there, since moving them into their own
            // folder would not delete them.
            auto movesToTrash = [&trashPath](const DeletionGroup& group) {
                return trashPath && *trashPath != group.path;
            };
            // Before anything changes: a command the server lacks would fail
            // halfway, after \Deleted was set.
            bool needsMove = false;
            bool needsExpunge = false;
            for (const DeletionGroup& group : groups) {
                // An empty group needs no command, so it must not make the run fail over a
                // capability it would never use.
                if (group.items.isEmpty())
                    continue;
                (movesToTrash(group) ? needsMove : needsExpunge) = true;
            }
            if (needsMove)
                co_await requireMoveSupport(client);
            if (needsExpunge)
                co_await requireCapability(client, "UIDPLUS", kNoUidPlus);

            QList<MailItem> renumbered;
            for (const DeletionGroup& group : groups) {
                if (group.items.isEmpty())
                    continue;
                // UIDs and UIDVALIDITY belong to the selected folder, so each search, move and
                // expunge below must happen before the next group is selected.
                const ImapMailboxInfo info = co_await client.select(mail_session::mailboxToSelect(group.path));
                QList<quint32> valid;
                for (const MailItem& item : group.items) {
                    // With a server value of 7, items (7, 40) and (7, 41) are searched for, while
                    // (6, 52) is left out and ends up in the renumbered list.
                    if (info.uidValidity && item.uidValidity() == qint64(*info.uidValidity) && wireUid(item))
                        valid.append(*wireUid(item));
                }
                // Which of them still exist, in one search.
                QSet<quint32> present;
                // A UID set cannot be empty in IMAP, so the search is skipped when there is
                // nothing to ask. The present set then stays empty and matching items count as
                // already gone.
                if (info.exists > 0 && !valid.isEmpty()) {
                    const ImapSearchResult found =
                        co_await client.uidSearch(ImapSearch().uid(ImapSequenceSet::of(valid)));
                    present = QSet<quint32>(found.ids.begin(), found.ids.end());
                }
                // An item listed twice is acted on and counted once.
                QSet<quint32> handled;
                for (const MailItem& item : group.items) {
                    const std::optional<quint32> uid = wireUid(item);
                    if (!uid || handled.contains(*uid))
                        continue;
                    handled.insert(*uid);
                    if (!info.uidValidity)
                        continue;  // nothing proves which message a UID names
                    // An item without a UIDVALIDITY also compares unequal and is returned for
                    // matching.
                    if (item.uidValidity() != qint64(*info.uidValidity)) {
                        renumbered.append(item);
                        continue;
                    }
                    // A message missing from the search result is counted and confirmed too,
                    // without a command: it is already gone from the folder.
                    ++run->count;
                    if (present.contains(*uid)) {
                        const ImapSequenceSet set = ImapSequenceSet::single(*uid);
                        if (movesToTrash(group)) {
                            co_await moveUids(client, set, *trashPath);
                        } else {
                            // Flag and expunge are sent per message, so progress moves on with
                            // each one and a later failure leaves the earlier removals complete.
                            co_await client.uidStore(set, ImapStoreAction::add, {"\\Deleted"});
                            co_await client.uidExpunge(set);
                        }
                    }
                    run->confirmed(item);
                }
            }
            co_return renumbered;
        });
}

// ---- Empty Trash ----

QCoro::Task<int> CpanelMailService::emptyTrash(MailAccount account, QString trashPath, MailDeletedCallback onDeleted,
                                               MailDeletionProgress onProgress) const
{
    if (account.usesGraphTransport())
        co_return co_await _graphEmptyTrash(std::move(account), std::move(trashPath), std::move(onDeleted),
                                            std::move(onProgress));
    // Refused before any connection unless the name says Trash; the listing
    // then proves the folder is the server's Trash.
    if (trashPath.trimmed().isEmpty() || !hasTrashMailFolderName(trashPath))
        throw MailConnectionException(kNotVerifiedTrash);
    const CpanelMailService self = *this;
    // The server's special-use flag can make any listed folder the Trash, so
    // the folder is verified against the listing.
    const QList<MailFolder> folders = co_await self.listFolders(account);
    // The path must equal a listed one exactly. A name that merely looks like Trash is not enough.
    const auto listed = std::find_if(folders.begin(), folders.end(),
                                     [&](const MailFolder& folder) { return folder.path == trashPath; });
    if (listed == folders.end())
        throw MailConnectionException(isTrashMailFolder(trashPath) ? kTrashNotFound : kNotVerifiedTrash);
    // Judges the listed folder record rather than the path text, so what the server reported about
    // the folder takes part in the decision.
    if (!isTrashMailFolder(*listed))
        throw MailConnectionException(kNotVerifiedTrash);

    // The deleting callback receives progress before deleted, the reverse of the order
    // _imapDeleteMessages takes, so the two are swapped in the call. Both callbacks hold their own
    // copies of the service and account because they run across later waits.
    co_return co_await emptyTrashInBatches(
        [self, account](QList<MailItem> items, MailDeletionProgress progress, MailDeletedCallback deleted) {
            // In place: a Trash is emptied inside itself, never into another folder.
            return self._imapDeleteMessages(account, std::move(items), false, std::move(deleted), std::move(progress));
        },
        [self, account, trashPath](int pageSize) -> QCoro::Task<MailDeletionPage<MailItem>> {
            // Each call fetches from the server again, so a page reflects what earlier batches
            // have already removed.
            const MailFetchPage page = co_await self.fetchFolderPage(account, trashPath, pageSize);
            co_return MailDeletionPage<MailItem>{page.items, page.totalCount};
        },
        std::move(onDeleted), std::move(onProgress));
}
