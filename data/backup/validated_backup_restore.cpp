/*
 * Checks a backup payload as a whole and merges it with the accounts already present, without
 * storing anything itself. The first failed check throws, so callers get either a complete result
 * or none. An existing account wins over the backup's entry with the same id, and cached folders
 * are handed on only for accounts the backup adds. A separate function picks out the backup
 * accounts whose custom servers differ from the existing ones, for callers that ask for approval.
 */
#include "data/backup/validated_backup_restore.h"

#include "core/errors.h"
#include "core/worker.h"
#include "data/accounts/secure_account_vault.h"
#include "data/backup/mail_cache_snapshot.h"
#include "data/mail/records/mail_item.h"

#include <QSet>

namespace {

[[noreturn]] void refuse(const char* sentence) { throw FormatException(QString::fromUtf8(sentence)); }

// Id -> account in first-seen order; a later entry with a present id replaces
// the value in place.
class AccountMap {
public:
    bool contains(const QString& id) const { return _index.contains(id); }
    void put(const QString& id, MailAccount account)
    {
        // fromPayload tests contains() before it puts a backup account, so there only a repeated
        // id among the existing accounts gets here.
        if (const auto it = _index.constFind(id); it != _index.cend()) {
            _accounts[*it] = std::move(account);
            return;
        }
        _index.insert(id, _accounts.size());
        _accounts.append(std::move(account));
    }
    qsizetype size() const { return _accounts.size(); }
    const QList<MailAccount>& values() const { return _accounts; }

private:
    // Id to position in _accounts; positions stay valid because entries are never removed or
    // reordered.
    QHash<QString, qsizetype> _index;
    QList<MailAccount> _accounts;
};

// Checks one folder and returns its records as JSON text rewritten through MailItem. The caller
// passes the same total for every folder, so the message limit holds across the whole payload.
QString folderText(const QString& path, const Json& messages, qint64& total)
{
    if (path.isEmpty() || path.size() > backup_limits::maxFolderPathLength || !messages.is_array())
        refuse("Backup has a damaged mail folder.");
    // Counted before any record is read: after 30,000 messages elsewhere, a folder of 20,001 is
    // refused at once.
    total += qint64(messages.size());
    if (total > backup_limits::maxCachedMessages)
        refuse("Backup has too many cached messages.");
    Json kept = Json::array();
    for (const Json& record : messages) {
        if (!record.is_object())
            refuse("Backup contains invalid email data.");
        // An exception from here is not caught, so a bad record refuses the whole backup, whereas
        // snapshotFolder would only leave out the folder.
        const MailItem item = MailItem::fromJson(record);
        if (item.body().size() > backup_limits::maxPlainBodyLength
            || item.htmlBody().size() > backup_limits::maxHtmlBodyLength)
            refuse("Backup contains an oversized email.");
        kept.push_back(item.toJson());
    }
    return jsonText(kept);
}

}  // namespace

// An id without an entry gives an empty list, the same as an account with no folders; existing
// accounts have no entry.
ValidatedBackupRestore::Folders ValidatedBackupRestore::folders(const QString& accountId) const
{
    for (const auto& [id, folders] : _mailCache)
        if (id == accountId)
            return folders;
    return {};
}

ValidatedBackupRestore ValidatedBackupRestore::fromPayload(const Json& payload, const QList<MailAccount>& existing)
{
    const Json* list = json::member(payload, "accounts");
    if (!list || !list->is_array())
        refuse("Backup has no valid account list.");

    // Kept apart from merged, which also takes in the backup's accounts and so cannot tell later
    // which ones were there before.
    QSet<QString> existingIds;
    AccountMap merged;
    for (const MailAccount& account : existing) {
        existingIds.insert(account.id());
        merged.put(account.id(), account);
    }

    // Finds repeats within the backup's own list. merged cannot serve for this, since an id that
    // is already among the existing accounts is allowed.
    QSet<QString> seen;
    for (const Json& record : *list) {
        if (!record.is_object())
            refuse("Backup contains an invalid account.");
        MailAccount account = MailAccount::fromJson(record);
        // Server settings are checked before the id is looked up, so a bad entry is refused even
        // when the existing account would have replaced it.
        if (!isValidMailAddress(account.email()))
            refuse("Backup has invalid email server settings.");
        if (account.useCustomServer()
            && (!isValidMailServerHost(account.imapHost()) || !isValidMailServerHost(account.smtpHost())))
            refuse("Backup has invalid email server settings.");
        const QString id = account.id();
        if (seen.contains(id))
            refuse("Backup includes duplicate accounts.");
        seen.insert(id);
        // For an id already present the backup's entry is dropped, and the existing settings stay.
        if (!merged.contains(id))
            merged.put(id, std::move(account));
        // The limit covers existing and added accounts together. It has an exception type of its
        // own, so callers can tell it from a damaged backup.
        if (merged.size() > SecureAccountVault::maxAccounts)
            throw AccountLimitReachedException();
    }

    // A missing or null cache means no cached mail and is accepted; any other value that is not an
    // object is refused.
    const Json* cache = json::member(payload, "mailCache");
    if (cache && !cache->is_null() && !cache->is_object())
        refuse("Backup mail cache has invalid structure.");

    MailCache restored;
    if (cache && cache->is_object()) {
        qint64 total = 0;
        for (auto entry = cache->begin(); entry != cache->end(); ++entry) {
            const QString id = qstr(entry.key());
            // Mail of an account in neither list is skipped unread and does not count towards the
            // message limit.
            if (!merged.contains(id))
                continue;
            if (!entry.value().is_object())
                refuse("Backup has a damaged mail folder list.");
            // Folders of existing accounts are checked and counted as well, although the result is
            // then dropped, so a damaged folder refuses the backup whoever it belongs to.
            Folders folders;
            for (auto folder = entry.value().begin(); folder != entry.value().end(); ++folder)
                folders.append({qstr(folder.key()), folderText(qstr(folder.key()), folder.value(), total)});
            if (!existingIds.contains(id))
                restored.append({id, std::move(folders)});
        }
    }
    return ValidatedBackupRestore(merged.values(), std::move(restored));
}

QCoro::Task<ValidatedBackupRestore> ValidatedBackupRestore::prepare(Json payload, QList<MailAccount> existing)
{
    // The lambda owns the payload and the accounts, so the worker does not depend on the caller's
    // objects.
    co_return co_await runOnWorker([payload = std::move(payload), existing = std::move(existing)] {
        return fromPayload(payload, existing);
    });
}

QList<MailAccount> backupServersRequiringApproval(const QList<MailAccount>& backup,
                                                  const QList<MailAccount>& existing)
{
    QHash<QString, MailAccount> byId;
    for (const MailAccount& account : existing)
        byId.insert(account.id(), account);
    QList<MailAccount> approval;
    for (const MailAccount& account : backup) {
        if (!account.useCustomServer())
            continue;
        const auto it = byId.constFind(account.id());
        // An unknown id, or an existing account without custom servers, counts as different.
        // Spaces around a host are ignored but letter case is not, and a change of one port or of
        // StartTLS alone is enough to need approval.
        const bool same = it != byId.cend() && it->useCustomServer()
                          && it->imapHost().trimmed() == account.imapHost().trimmed()
                          && it->customImapPort() == account.customImapPort()
                          && it->smtpHost().trimmed() == account.smtpHost().trimmed()
                          && it->customSmtpPort() == account.customSmtpPort()
                          && it->smtpStartTls() == account.smtpStartTls();
        if (!same)
            approval.append(account);
    }
    return approval;
}
