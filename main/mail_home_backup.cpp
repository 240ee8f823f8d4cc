// The manual backup export and import of the home screen.

#include "main/mail_home_controller.h"

#include "core/errors.h"
#include "core/secret_text.h"
#include "core/worker.h"
#include "data/backup/backup_crypto.h"
#include "data/backup/encrypted_mail_backup.h"
#include "data/backup/local_auto_backup.h"
#include "data/backup/mail_cache_snapshot.h"
#include "data/backup/validated_backup_restore.h"
#include "data/diagnostics/mail_diagnostics.h"
#include "main/backup_server_approval_dialog.h"
#include "ui/ui_port.h"
#include "widgets/backup_passphrase_request.h"

#include <QFile>

#include <algorithm>

namespace {

// The folder a first import opens on, when the app had no accounts before.
const QString inboxPath = QStringLiteral("INBOX");
const QString backupFilter = QStringLiteral("Quillet Pro backup (*.vrmail)");

// Covers a wrong passphrase and a damaged file in one sentence, because failed authentication
// cannot tell the two apart.
const QString passphraseSentence =
    QStringLiteral("The backup passphrase is incorrect or the file is damaged. Use the passphrase created for this "
                   "backup, not your email password.");
const QString formatSentence = QStringLiteral(
    "The backup is unsupported, incomplete, damaged or too large. Select a valid .vrmail backup (up to 64 MB).");
const QString generalSentence = QStringLiteral(
    "Backup could not finish. Check file access and free storage. If restoring, check saved accounts before trying "
    "again.");
const QString emptyOrTooLarge = QStringLiteral("Backup file is empty or too large.");

// The failures worth telling apart for the user; each value maps to one of the sentences above.
enum class BackupFailure { authentication, format, other };

// Rethrows the stored exception so that the catch clauses can sort it by type. The pointer must
// not be null; both callers' callers pass std::current_exception() from inside a catch block.
BackupFailure classify(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const BackupAuthenticationException&) {
        return BackupFailure::authentication;
    } catch (const FormatException&) {
        return BackupFailure::format;
    } catch (...) {
        // A value of the wrong type (a type error of the readers) included.
        return BackupFailure::other;
    }
}

// An export reads no file, so a failure is never blamed on the file chosen.
QString exportFailureText(std::exception_ptr error)
{
    return classify(error) == BackupFailure::authentication ? passphraseSentence : generalSentence;
}

// Serves every stage of an import, so the prefix also appears when only the check failed and
// nothing had been written yet.
QString importFailureText(std::exception_ptr error)
{
    QString sentence;
    switch (classify(error)) {
    case BackupFailure::authentication:
        sentence = passphraseSentence;
        break;
    case BackupFailure::format:
        sentence = formatSentence;
        break;
    case BackupFailure::other:
        sentence = generalSentence;
        break;
    }
    return QStringLiteral("Restore could not finish. ") + sentence;
}

// What the blocking export operation hands back to the screen: the encrypted file content and the
// number of folders to mention in the final notice.
struct ExportedBackup {
    QByteArray bytes;
    int skippedFolders = 0;
};

// Reads all accounts and their cached mail from the vault, builds one payload, checks it, encrypts
// it and opens the result again. The parameters are taken by value because this is a coroutine: a
// reference to a caller's temporary could dangle after the first suspension.
QCoro::Task<ExportedBackup> collectBackup(std::shared_ptr<SecureAccountVault> vault, QString passphrase,
                                          DateTime createdAt, UiProgressReport report)
{
    const QList<MailAccount> accounts = co_await vault->readAll();
    QList<MailCacheSnapshot> snapshots;
    for (qsizetype i = 0; i < accounts.size(); ++i) {
        // The index starts at 0, so with 3 accounts the first report reads "account 1 of 3".
        report(QStringLiteral("Collecting cached mail: account %1 of %2").arg(i + 1).arg(accounts.size()));
        snapshots.append(co_await LocalAutoBackup::prepareCacheSnapshot(co_await vault->readMailCaches(accounts[i].id())));
    }
    report(QStringLiteral("Encrypting and verifying backup\u2026"));
    // Folders beyond what one backup holds are left out and counted; the accounts always go in.
    BackupPayload built = co_await prepareBackupPayload(accounts, std::move(snapshots), createdAt);
    // Runs the payload through the same validation an import uses, against an empty list of
    // existing accounts. The result is dropped; only an exception matters. It has to come before
    // the encryption, which moves the payload away.
    co_await ValidatedBackupRestore::prepare(built.payload, {});
    ExportedBackup exported{.bytes = co_await EncryptedMailBackup::encrypt(std::move(built.payload), passphrase),
                            .skippedFolders = built.leftOutFolders};
    // A backup that does not open again is never offered for saving.
    co_await EncryptedMailBackup::decrypt(exported.bytes, passphrase);
    wipeSecretText(passphrase);
    co_return exported;
}

// Reads on a worker, and the size limit is applied to the bytes really read rather than to a size
// reported earlier.
QCoro::Task<QByteArray> readBackupFile(QString path)
{
    co_return co_await runOnWorker([path] {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw FileSystemException(QStringLiteral("Could not open the backup file"));
        // One byte over the limit is enough to refuse it, whatever the file grew to.
        QByteArray bytes = file.read(EncryptedMailBackup::maxFileBytes + 1);
        // Checked before the size, because a failed read can also return no bytes and would
        // otherwise be reported as a bad backup instead of a file access problem.
        if (file.error() != QFileDevice::NoError)
            throw FileSystemException(QStringLiteral("Could not read the backup file"));
        // A file of exactly maxFileBytes is accepted; the extra byte requested above is what
        // reveals a larger one.
        if (bytes.isEmpty() || bytes.size() > EncryptedMailBackup::maxFileBytes)
            throw FormatException(emptyOrTooLarge);
        return bytes;
    });
}

// The validated backup together with the account list it was merged against. That same list later
// gives the count of new accounts, decides which servers need approval and serves as the rollback
// state.
struct CheckedBackup {
    ValidatedBackupRestore restore;
    QList<MailAccount> existing;
};

// The reading half of an import: it decrypts and validates but writes nothing to the vault, so the
// user can still cancel afterwards.
QCoro::Task<CheckedBackup> checkBackup(std::shared_ptr<SecureAccountVault> vault, QString path, QString passphrase,
                                       UiProgressReport report)
{
    report(QStringLiteral("Decrypting and checking backup integrity\u2026"));
    const QByteArray bytes = co_await readBackupFile(std::move(path));
    Json payload = co_await EncryptedMailBackup::decrypt(bytes, passphrase);
    wipeSecretText(passphrase);
    report(QStringLiteral("Validating accounts and cached messages\u2026"));
    // Taken from the vault, not from the screen's list, so the merge and a later rollback start
    // from what is really stored.
    QList<MailAccount> existing = co_await vault->readAll();
    ValidatedBackupRestore restore = co_await ValidatedBackupRestore::prepare(std::move(payload), existing);
    co_return CheckedBackup{std::move(restore), std::move(existing)};
}

// Writes the merged account list and the new accounts' cached folders. A
// failure part-way puts back the account list and every cache key touched as
// they were; when that cannot finish either, the event is recorded and the
// restore fails with a state error.
QCoro::Task<void> restoreBackup(std::shared_ptr<SecureAccountVault> vault, ValidatedBackupRestore restore,
                                QList<MailAccount> existing, UiProgressReport report)
{
    report(QStringLiteral("Saving accounts and cached mail\u2026"));
    // The raw store is used next to the vault so that the rollback can put back the stored text of
    // each key exactly as it was read.
    const SecureStorePtr store = vault->store();
    struct Remembered {
        QString key;
        // Empty when the key had no value before; the rollback then removes the key instead of
        // writing an empty text.
        std::optional<QString> value;
    };
    // Filled completely before the first write. If one of these reads throws, the exception leaves
    // the function with nothing changed and no rollback needed.
    QList<Remembered> remembered;
    for (const auto& [accountId, folders] : restore.mailCache()) {
        for (const auto& folder : folders) {
            const QString key = SecureAccountVault::_cacheKey(accountId, folder.first);
            remembered.append(Remembered{key, co_await store->read(key)});
        }
    }

    // Holds the failure until after the catch block, because C++ does not allow co_await inside a
    // handler and the rollback has to await.
    std::exception_ptr failure;
    try {
        co_await vault->replaceAll(restore.accounts());
        for (const auto& [accountId, folders] : restore.mailCache()) {
            for (const auto& [folderPath, text] : folders)
                co_await vault->writeMailCache(accountId, folderPath, text);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;

    // Every step of the rollback is tried, so one failing key does not keep the others from going back.
    std::exception_ptr rollbackFailure;
    try {
        co_await vault->replaceAll(existing);
    } catch (...) {
        rollbackFailure = std::current_exception();
    }
    // Includes keys the interrupted loop never reached; those are simply given the value
    // remembered for them. Suppose 5 folders were due and the third write failed: all 5 keys are
    // still put back.
    for (const Remembered& entry : remembered) {
        try {
            if (entry.value)
                co_await store->write(entry.key, *entry.value);
            else
                co_await store->remove(entry.key);
        } catch (...) {
            // Keeps the first rollback failure, which is the one recorded below; later ones are
            // dropped.
            if (!rollbackFailure)
                rollbackFailure = std::current_exception();
        }
    }
    // An incomplete rollback takes precedence over the failure that started it, since the stored
    // accounts may now be a mixture of old and new.
    if (rollbackFailure) {
        MailDiagnostics::recordLater(QStringLiteral("restore_rollback"), rollbackFailure);
        throw StateError(QStringLiteral(
            "Backup restore interrupted and rollback could not finish. Check saved accounts before retrying."));
    }
    // After a complete rollback the original exception goes on, so importFailureText can still
    // choose its sentence by type.
    std::rethrow_exception(failure);
}

}  // namespace

// The shared gate for export and import. Each sets its own flag before its first co_await, so a
// second request made while a dialog is open is refused.
bool MailHomeController::accountOrBackupBusy() const
{
    return _state.exportingBackup || _state.importingBackup || _state.addingAccount || _state.signingOut;
}

// Returns no value when there is no UI port or when the dialog's result is not a QString. Callers
// treat that as a quiet cancel, not as an error.
QCoro::Task<std::optional<QString>> MailHomeController::_askBackupPassphrase(bool create)
{
    if (!_ports.ui)
        co_return std::nullopt;
    const std::any value =
        co_await _ports.ui->openDialog(UiViewRequest{backupPassphraseDialogName, BackupPassphraseRequest{create}});
    // The pointer form of any_cast gives null on an empty or differently typed result, where the
    // reference form would throw.
    if (const QString* passphrase = std::any_cast<QString>(&value))
        co_return *passphrase;
    co_return std::nullopt;
}

QCoro::Task<void> MailHomeController::_exportBackup()
{
    if (accountOrBackupBusy()) {
        _notice(QStringLiteral("Finish the current account or backup operation first."));
        co_return;
    }
    if (_state.accounts.isEmpty()) {
        _notice(QStringLiteral("Connect an account before creating a backup."));
        co_return;
    }
    // The controller can be destroyed while a co_await is pending, and QPointer then becomes null.
    // The port and the vault are copied to locals so that the steps after a suspension need not
    // reach through this.
    QPointer<MailHomeController> self(this);
    UiPort* ui = _ports.ui;
    const std::shared_ptr<SecureAccountVault> vault = _services.vault;
    _state.exportingBackup = true;
    update();

    QString passphrase;
    // Declared after the string it refers to, so it is destroyed first, while the string still
    // exists, also when an exception leaves the function.
    const SecretTextGuard wipePassphrase(passphrase);
    std::optional<QString> notice;
    try {
        std::optional<QString> asked = co_await _askBackupPassphrase(true);
        if (asked && self) {
            passphrase = *asked;
            wipeSecretText(*asked);
            // Taken once, so the payload and the suggested file name carry the same time.
            const DateTime createdAt = now().toUtc();
            const ExportedBackup exported = co_await ui->runBlockingMailOperation<ExportedBackup>(
                QStringLiteral("Creating encrypted backup"),
                [vault, passphrase, createdAt](UiProgressReport report) {
                    return collectBackup(vault, passphrase, createdAt, std::move(report));
                });
            // Done before the save dialog opens, since the passphrase is no longer needed and that
            // dialog may stay open for long.
            wipeSecretText(passphrase);
            if (self) {
                const QString name = QStringLiteral("Quillet-Pro-Backup-%1.vrmail").arg(createdAt.millisecondsSinceEpoch());
                const std::optional<QString> saved = co_await ui->saveFile(UiSaveFileRequest{
                    .title = QStringLiteral("Save encrypted backup"),
                    .suggestedName = name,
                    .bytes = exported.bytes,
                    .nameFilters = {backupFilter},
                });
                // Without a saved file the notice stays empty, so cancelling the save ends the
                // export without a message.
                if (saved) {
                    QString text = QStringLiteral("Verified encrypted backup saved. Keep the passphrase safe.");
                    if (exported.skippedFolders > 0)
                        text += QStringLiteral(" %1 damaged cached folder(s) were skipped; accounts were included.")
                                    .arg(exported.skippedFolders);
                    notice = text;
                }
            }
        }
    } catch (...) {
        // Only stored here; it is shown below, once it is known that the controller still exists.
        notice = exportFailureText(std::current_exception());
    }
    wipeSecretText(passphrase);
    // From here on members are used, so this check must come first. If the controller is gone, its
    // busy flag went with it.
    if (!self)
        co_return;
    if (notice)
        _notice(*notice);
    _state.exportingBackup = false;
    update();
}

// Owns the busy flag and the final notice around _importBackupSteps. The steps can stop at many
// points or throw, and all of these come back here, so the flag is cleared in one place.
QCoro::Task<void> MailHomeController::_importBackup()
{
    if (accountOrBackupBusy()) {
        _notice(QStringLiteral("Finish the current account change or backup import first."));
        co_return;
    }
    QPointer<MailHomeController> self(this);
    _state.importingBackup = true;
    update();

    std::optional<QString> notice;
    try {
        notice = co_await _importBackupSteps();
    } catch (...) {
        notice = importFailureText(std::current_exception());
    }
    if (!self)
        co_return;
    if (notice)
        _notice(*notice);
    _state.importingBackup = false;
    update();
}

// Runs the import in order: pick, passphrase, check, confirm, approve servers, restore, refresh
// the screen. No value means a quiet stop, a text is the success notice, and failures are thrown
// to _importBackup. After each suspension self is tested before a member is touched.
QCoro::Task<std::optional<QString>> MailHomeController::_importBackupSteps()
{
    QPointer<MailHomeController> self(this);
    UiPort* ui = _ports.ui;
    const std::shared_ptr<SecureAccountVault> vault = _services.vault;
    QString passphrase;
    const SecretTextGuard wipePassphrase(passphrase);

    const std::optional<UiPickedFile> picked = co_await ui->pickFileToOpen(
        UiOpenFileRequest{.title = QStringLiteral("Import backup"), .nameFilters = {backupFilter}});
    if (!self || !picked)
        co_return std::nullopt;
    std::optional<QString> asked = co_await _askBackupPassphrase(false);
    if (!self || !asked)
        co_return std::nullopt;
    passphrase = *asked;
    wipeSecretText(*asked);
    // Refuses early on the size the picker reported, an unknown size included. readBackupFile
    // tests again, because the file can change in between.
    if (!picked->size || *picked->size <= 0 || *picked->size > EncryptedMailBackup::maxFileBytes)
        throw FormatException(emptyOrTooLarge);

    const QString path = picked->path;
    const CheckedBackup checked = co_await ui->runBlockingMailOperation<CheckedBackup>(
        QStringLiteral("Checking backup"), [vault, path, passphrase](UiProgressReport report) {
            return checkBackup(vault, path, passphrase, std::move(report));
        });
    wipeSecretText(passphrase);
    if (!self)
        co_return std::nullopt;

    // A reference into checked, which stays in this coroutine's frame to the end, so it remains
    // valid across the later suspensions.
    const QList<MailAccount>& merged = checked.restore.accounts();
    // The difference in length: 2 stored accounts and a merged list of 5 give 3 new ones.
    const qsizetype newAccounts = merged.size() - checked.existing.size();
    // Adds up the folders of every account: two accounts with 4 and 3 cached folders give 7.
    qsizetype cachedFolders = 0;
    for (const auto& entry : checked.restore.mailCache())
        cachedFolders += entry.second.size();
    const std::optional<QString> confirmed = co_await ui->showMailDialog(UiDialogRequest{
        .title = QStringLiteral("Restore this backup?"),
        .text = QStringLiteral("Add %1 new account(s) and %2 cached folder(s). Existing accounts and their messages "
                               "will be kept. Only cached mail is restored; attachments are not included. Google and "
                               "Microsoft accounts may need secure sign-in again.")
                    .arg(newAccounts)
                    .arg(cachedFolders),
        .actions = {UiAction{.value = QStringLiteral("cancel"), .label = QStringLiteral("Cancel"),
                             .objectName = QStringLiteral("backup-restore-cancel")},
                    UiAction{.value = QStringLiteral("restore"), .label = QStringLiteral("Restore backup"),
                             .emphasis = UiAction::Emphasis::filled,
                             .objectName = QStringLiteral("backup-restore-confirm")}},
        .objectName = QStringLiteral("backup-restore-dialog"),
    });
    // A dialog closed without a choice gives an empty optional, which compares unequal to the text
    // and so counts as a cancel.
    if (!self || confirmed != QStringLiteral("restore"))
        co_return std::nullopt;

    // Every destination is listed: approving sends credentials to each of them.
    const QList<MailAccount> destinations = backupServersRequiringApproval(merged, checked.existing);
    if (!destinations.isEmpty()) {
        const std::any approved = co_await ui->openDialog(
            UiViewRequest{backupServerApprovalDialogName, BackupServerApprovalRequest{destinations}});
        // Anything but an explicit true ends the import, a closed dialog included. Nothing has
        // been written to the vault up to this point.
        const bool* yes = std::any_cast<bool>(&approved);
        if (!self || !yes || !*yes)
            co_return std::nullopt;
    }

    // The lambda captures its own copies of both values, and restoreBackup takes them by value, so
    // the write does not depend on this function's locals.
    const ValidatedBackupRestore restore = checked.restore;
    const QList<MailAccount> existing = checked.existing;
    co_await ui->runBlocking(QStringLiteral("Restoring backup"), [vault, restore, existing](UiProgressReport report) {
        return restoreBackup(vault, restore, existing, std::move(report));
    });
    // The restore has already been written by now; a missing controller only means that there is
    // no screen to bring up to date.
    if (!self)
        co_return std::nullopt;

    // This and the shown account have to be read before _listAccounts takes over the merged list,
    // or the old state could no longer be told.
    const bool hadNoAccounts = _state.accounts.isEmpty();
    const std::optional<MailAccount> shown = activeAccount();
    _listAccounts(merged);
    // The merged list is the vault's order, which need not be this list's (an
    // account added again moved to the end here, not there): the shown
    // account keeps its place by id, and the stored selection follows it.
    if (shown) {
        // Suppose the shown account was at index 2 here and is at index 0 in the merged list: the
        // search finds it by id and index 0 is selected.
        const auto kept = std::find_if(merged.begin(), merged.end(),
                                       [&](const MailAccount& entry) { return entry.id() == shown->id(); });
        if (kept != merged.end()) {
            _selectAccount(int(kept - merged.begin()));
        } else {
            // Gone from the vault behind this screen's back: the first account is shown from its Inbox.
            _showAccount(0);
        }
    }
    // With no accounts before, nothing on screen is worth keeping, so the view starts over at the
    // first account's Inbox with empty lists and the loading state on.
    if (hadNoAccounts) {
        _selectAccount(0);
        _state.folderPath = inboxPath;
        _state.loadedCount = pageSize;
        _state.totalCount = 0;
        _state.hasMore = false;
        _state.messages.clear();
        _state.folders.clear();
        _state.preview.reset();
        _state.selectedIds.clear();
        _state.selectionMode = false;
        _state.loading = true;
    }
    update();
    // The first accounts of a program that had none.
    _resumeForegroundSync();

    // Fetching is needed only for added accounts. The folder list and messages are loaded just for
    // a screen that was empty; otherwise the view the user had stays as it is.
    if (newAccounts > 0) {
        co_await _seedUnreadCounts();
        if (!self)
            co_return std::nullopt;
        if (hadNoAccounts) {
            co_await _loadFolders();
            if (!self)
                co_return std::nullopt;
            co_await _refresh();
            if (!self)
                co_return std::nullopt;
        }
    }
    // Zero is a normal result, for instance when every account in the backup was already stored,
    // and it gets a notice of its own.
    if (newAccounts > 0)
        co_return QStringLiteral("Imported %1 new account(s). Existing accounts were kept.").arg(newAccounts);
    co_return QStringLiteral("Backup checked. Existing accounts and messages were kept.");
}
