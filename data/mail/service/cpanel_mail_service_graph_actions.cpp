// Microsoft Graph message actions: flags, moves, deletion and Empty Trash.

#include "data/mail/service/cpanel_mail_service.h"

#include "core/errors.h"

#include <QSet>

namespace {

// Changes, moves and deletes messages through Graph, one request per message. Each method takes
// the item's remote id, since that alone addresses a message. Deletion first looks up the id of
// Deleted Items, then moves messages there or, if they are in it already, removes them for good.
// Emptying the trash checks its folder against the same id and repeats page reads and deletions
// through emptyTrashInBatches.
Json moveBody(const QString& destinationId)
{
    return Json{{"destinationId", toStdString(destinationId)}};
}

}  // namespace

// The caller supplies the JSON with the fields to change; an item without a remote id is refused
// before any request.
QCoro::Task<void> CpanelMailService::_graphPatchMessage(MailAccount account, MailItem item, Json body) const
{
    const QString remoteId = item.remoteId().value_or(QString());
    if (remoteId.isEmpty())
        throw MailConnectionException(QStringLiteral("Refresh this message before changing it."));
    const MicrosoftGraphClient client = _graph(account);
    co_await client.sendJson("PATCH", _graphMessagePath(remoteId), std::move(body));
}

QCoro::Task<void> CpanelMailService::_graphMoveMessage(MailAccount account, MailItem item,
                                                       QString targetFolderPath) const
{
    const QString remoteId = item.remoteId().value_or(QString());
    if (remoteId.isEmpty())
        throw MailConnectionException(QStringLiteral("Refresh this message before moving it."));
    const MicrosoftGraphClient client = _graph(account);
    // The target goes through _graphFolderId, so the IMAP name INBOX works as well as a Graph id.
    co_await client.sendJson("POST", _graphMessagePath(remoteId) + QStringLiteral("/move"),
                             moveBody(_graphFolderId(targetFolderPath)));
}

QCoro::Task<QString> CpanelMailService::_graphDeletedItemsId(MicrosoftGraphClient client)
{
    const Json folder = co_await client.getJson(QStringLiteral("/me/mailFolders/deleteditems?$select=id"));
    const Json* id = json::member(folder, "id");
    // Deletion depends on this id to choose between moving and removing, so a reply without one
    // stops everything before a message is touched.
    if (!id || !id->is_string() || id->get<std::string>().empty())
        throw MicrosoftGraphException(QStringLiteral("trash_unavailable"));
    co_return qstr(id->get<std::string>());
}

QCoro::Task<int> CpanelMailService::_graphDeleteMessages(MailAccount account, QList<MailItem> items,
                                                         MailDeletedCallback onDeleted,
                                                         MailDeletionProgress onProgress) const
{
    const MicrosoftGraphClient client = _graph(account);
    const int total = int(items.size());
    if (onProgress)
        onProgress(0, total);
    const QString deletedItemsId = co_await _graphDeletedItemsId(client);
    QSet<QString> handled;
    int count = 0;
    for (const MailItem& item : items) {
        const QString remoteId = item.remoteId().value_or(QString());
        // A repeated id is handled once. After a move, a second request for the same item could
        // fail or act on it again.
        if (remoteId.isEmpty() || handled.contains(remoteId))
            continue;
        handled.insert(remoteId);
        // Already in Deleted Items: removed for good; elsewhere: moved there.
        if (item.mailboxPath() == deletedItemsId)
            co_await client.sendJson("DELETE", _graphMessagePath(remoteId), std::nullopt);
        else
            co_await client.sendJson("POST", _graphMessagePath(remoteId) + QStringLiteral("/move"),
                                     moveBody(deletedItemsId));
        // Runs only after the request succeeded. A failure throws out of the loop, leaving earlier
        // messages deleted and already reported.
        if (onDeleted)
            onDeleted(item);
        ++count;
        if (onProgress)
            onProgress(count, total);
    }
    co_return count;
}

QCoro::Task<int> CpanelMailService::_graphEmptyTrash(MailAccount account, QString trashPath,
                                                     MailDeletedCallback onDeleted,
                                                     MailDeletionProgress onProgress) const
{
    // A copy: the batches run long after the caller's object may be gone.
    const CpanelMailService self = *this;
    const QString deletedItemsId = co_await _graphDeletedItemsId(self._graph(account));
    // Messages inside Deleted Items are removed for good, so any other folder is refused before
    // the first batch.
    if (trashPath != deletedItemsId)
        throw MailConnectionException(QStringLiteral("Empty Trash can only operate on a verified Trash folder."));
    co_return co_await emptyTrashInBatches(
        [self, account](QList<MailItem> items, MailDeletionProgress progress, MailDeletedCallback deleted) {
            // The two callbacks arrive here as progress, deleted but are passed on as deleted,
            // progress.
            return self.deleteMessages(account, std::move(items), std::move(deleted), std::move(progress));
        },
        [self, account, trashPath](int pageSize) -> QCoro::Task<MailDeletionPage<MailItem>> {
            const MailFetchPage page = co_await self.fetchFolderPage(account, trashPath, pageSize);
            co_return MailDeletionPage<MailItem>{page.items, page.totalCount};
        },
        std::move(onDeleted), std::move(onProgress));
}
