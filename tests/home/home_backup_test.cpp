// Backup export and import through the home screen: real encryption, the
// vault over a store the test can fail, the test Dovecot for the refresh
// after importing into an empty program.

#include "tests/home/home_fixture.h"

#include "data/backup/backup_crypto.h"
#include "data/backup/encrypted_mail_backup.h"
#include "data/backup/mail_cache_snapshot.h"
#include "main/backup_server_approval_dialog.h"
#include "main/mail_home_pages.h"
#include "main/mail_home_view_state.h"
#include "tests/support/small_disk.h"
#include "widgets/add_account_page_controller.h"
#include "widgets/backup_passphrase_request.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

using K = ScriptedUiPort::Kind;
using Call = FaultySecureStore::Call;

const QString inbox = QStringLiteral("INBOX");
// The blanks at both ends belong to the passphrase. backupFile() encrypts with this string as it
// stands and the import is handed the same one, so a way that trimmed it on one side only would no
// longer open the file.
const QString passphrase = QStringLiteral("  correct horse battery ");

// The three sentences sort failures by what the user can do about them. A failed import shows
// restorePrefix followed by one of them; a failed export shows the general one alone.
const QString passphraseSentence =
    QStringLiteral("The backup passphrase is incorrect or the file is damaged. Use the passphrase created for this "
                   "backup, not your email password.");
const QString formatSentence = QStringLiteral(
    "The backup is unsupported, incomplete, damaged or too large. Select a valid .vrmail backup (up to 64 MB).");
const QString generalSentence = QStringLiteral(
    "Backup could not finish. Check file access and free storage. If restoring, check saved accounts before trying "
    "again.");
// Ends in a blank because a sentence is joined straight on.
const QString restorePrefix = QStringLiteral("Restore could not finish. ");

// Sets the address and password only and leaves the other fields at their defaults. The password
// contains the address, so two accounts can't be mixed up unnoticed when whole accounts are
// compared.
MailAccount plainAccount(const QString& address)
{
    return MailAccount({.email = address, .password = QStringLiteral("secret-") + address});
}

// Tests queue the user's answers on `ui` first, run an export or import to its end, then read back
// what the port was asked and what the store holds. An answer has to be queued before the run,
// since runTask() returns only when the operation is over.
class BackupTest : public HomeDovecotTest {
protected:
    // Holds the backup files apart from the store, so they outlast freshStore() and can carry data
    // from one program to the next.
    QTemporaryDir files;

    // A fresh, empty program: a new store, vault and scheduled backups.
    void freshStore()
    {
        // The home goes first, before the objects it worked over are replaced. The vault, the
        // scheduled backups and the smart store are then all built over the one new faulty store,
        // so a rule set on `store` reaches whichever of them uses it.
        home.reset();
        // The plain store beneath the faulty one. Tests that touch memory->values directly go past
        // the failure rules and past the vault.
        memory = std::make_shared<MemorySecureStore>();
        store = std::make_shared<FaultySecureStore>(memory);
        vault = std::make_shared<SecureAccountVault>(store);
        autoBackup = std::make_shared<LocalAutoBackup>(store, supportFolder.path(), time);
        smartStore = std::make_shared<MailSmartStore>(store);
    }

    // A backup file of the accounts with their folders, encrypted with `key`.
    QString backupFile(const QList<MailAccount>& accounts, const QMap<QString, QMap<QString, QList<MailItem>>>& caches,
                       const QString& key = passphrase)
    {
        // Gets one snapshot for each account, in the order of the accounts. The two lists are
        // handed on side by side, so an account without cached folders still needs its empty
        // snapshot here.
        QList<MailCacheSnapshot> snapshots;
        for (const MailAccount& entry : accounts) {
            QMap<QString, QString> stored;
            // Kept in a local because value() returns a copy: both iterators of the loop must come
            // from the same map. An account missing from `caches` yields an empty map.
            const auto folders = caches.value(entry.id());
            for (auto it = folders.cbegin(); it != folders.cend(); ++it)
                stored.insert(it.key(), MailHomeController::mailCacheText(it.value()));
            snapshots.append(safeMailCacheSnapshot(stored));
        }
        // Built and encrypted directly rather than through the home's export, so the import tests
        // don't depend on the export working. The creation time is the virtual clock's.
        const BackupPayload built = buildBackupPayload(accounts, snapshots, DateTime(time.now()));
        return writeFile(EncryptedMailBackup::_encrypt(built.payload, key));
    }
    // Writes the bytes under a new name and returns the path. The file is closed when `file` goes
    // out of scope, so its contents and size can be relied on once the path is returned.
    QString writeFile(const QByteArray& bytes)
    {
        // Counts up before use: the first file of a test is backup-1.vrmail, the next
        // backup-2.vrmail, so a file made earlier in the test is not overwritten.
        const QString path = files.filePath(QStringLiteral("backup-%1.vrmail").arg(++_files));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }
    // Reads the size from disk at the moment of the call, so the file must have its final length
    // by then.
    static UiPickedFile picked(const QString& path)
    {
        const QFileInfo info(path);
        return UiPickedFile{.path = path, .name = info.fileName(), .size = info.size()};
    }

    // The answers of an import that goes all the way.
    void answerImport(const QString& path, const QString& key = passphrase, bool approve = true)
    {
        // Queued in the order the import asks: file, passphrase, confirmation, server approval. An
        // import with no new server to approve doesn't ask the last question, and its answer goes
        // unused.
        ui.answerOpenFile(picked(path));
        ui.answerViewDialog(backupPassphraseDialogName, key);
        ui.answerDialog(QStringLiteral("restore"));
        ui.answerViewDialog(backupServerApprovalDialogName, approve);
    }
    // Runs an import to its end and checks that the busy flag is down again, whether it succeeded,
    // failed or was cancelled. A flag left up would have later exports and imports refused.
    void runImport()
    {
        runTask(home->_importBackup());
        EXPECT_FALSE(state().importingBackup);
    }
    // The headings of the blocking views in the order they were shown, which tells how far an
    // import got.
    QStringList blockingTitles() const
    {
        QStringList titles;
        for (const auto& call : ui.callsOf(K::blocking))
            titles.append(call.heading);
        return titles;
    }
    // Looks at the raw store for keys with the vault's cache prefix, so it also finds cached
    // folders of accounts that are not in the account list.
    QStringList cacheKeys() const
    {
        QStringList keys;
        for (auto it = memory->values.cbegin(); it != memory->values.cend(); ++it) {
            if (it.key().startsWith(SecureAccountVault::cacheKeyPrefix))
                keys.append(it.key());
        }
        return keys;
    }
    // Reads through the vault and so through the faulty store: a failure rule still in force
    // applies here too. The offline accounts of these tests have their address as id, which is why
    // the results are compared with addresses.
    QStringList storedIds()
    {
        QStringList ids;
        for (const MailAccount& stored : runTask(vault->readAll()))
            ids.append(stored.id());
        return ids;
    }

private:
    int _files = 0;
};

// Export from one program, restore into a fresh one: the accounts, their
// cached folders (the damaged ones left out and counted), the new custom
// servers approved, the first account selected and refreshed from Dovecot.
TEST_F(BackupTest, ExportThenRestoreIntoAFreshProgram)
{
    seed(alice(), inbox, 3, QStringLiteral("Hello"));
    const QList<MailAccount> accounts{account(TestMailUsers::alice()), account(TestMailUsers::bob())};
    storeCountedAccounts(accounts);
    storeCache(alice(), QStringLiteral("Archive"), {message(QStringLiteral("Kept"), 7, QStringLiteral("Archive"))});
    // Damaged in two ways: this text is not JSON at all, while the next is a valid JSON list whose
    // entries are not messages. Both are written through the vault as raw text, since
    // mailCacheText() would produce readable lists. Together they make the 2 skipped folders in
    // the export's notice.
    runTask(vault->writeMailCache(alice(), QStringLiteral("Broken"), QStringLiteral("{not a list")));
    runTask(vault->writeMailCache(bob(), QStringLiteral("Odd"), QStringLiteral("[1, 2]")));
    started();
    // Waits for the refresh after the start, so that what the program caches by itself is in the
    // store before the export collects it.
    ASSERT_TRUE(settled());

    ui.answerViewDialog(backupPassphraseDialogName, passphrase);
    const QString target = files.filePath(QStringLiteral("saved.vrmail"));
    ui.answerSaveFile(target);
    runTask(home->_exportBackup());
    EXPECT_FALSE(state().exportingBackup);

    ASSERT_EQ(ui.count(K::viewDialog), 1);
    EXPECT_EQ(ui.callsOf(K::viewDialog)[0].view.name, backupPassphraseDialogName);
    // One dialog serves both directions. `create` is true when a passphrase is being chosen for an
    // export and false when an import asks for an existing one.
    EXPECT_TRUE(std::any_cast<BackupPassphraseRequest>(ui.callsOf(K::viewDialog)[0].view.arguments).create);
    ASSERT_EQ(ui.count(K::blocking), 1);
    const auto collecting = ui.callsOf(K::blocking)[0];
    EXPECT_EQ(collecting.heading, QStringLiteral("Creating encrypted backup"));
    // One report for each account and one for the encrypting, so two accounts give three.
    EXPECT_EQ(collecting.reports, (QStringList{QStringLiteral("Collecting cached mail: account 1 of 2"),
                                               QStringLiteral("Collecting cached mail: account 2 of 2"),
                                               QStringLiteral("Encrypting and verifying backup\u2026")}));
    EXPECT_TRUE(collecting.blockingClosed);
    ASSERT_EQ(ui.count(K::saveFile), 1);
    const UiSaveFileRequest save = ui.callsOf(K::saveFile)[0].saveFile;
    // The name carries the virtual clock's milliseconds. The comparison holds because that clock
    // did not move between the export and this line.
    EXPECT_EQ(save.suggestedName,
              QStringLiteral("Quillet-Pro-Backup-%1.vrmail").arg(DateTime(time.now()).millisecondsSinceEpoch()));
    EXPECT_EQ(ui.snackBarTexts().last(),
              QStringLiteral("Verified encrypted backup saved. Keep the passphrase safe. 2 damaged cached folder(s) "
                             "were skipped; accounts were included."));
    // The port writes what the user saved; here the test does.
    const QString file = writeFile(save.bytes);

    // From here on it is a second program with nothing of the first but the backup file and the
    // mail server. The port and the mail log are emptied as well, so the counts below belong to
    // the second program alone.
    freshStore();
    ui = ScriptedUiPort();
    mail.log.clear();
    started();
    ASSERT_TRUE(settled());
    ASSERT_TRUE(state().accounts.isEmpty());

    answerImport(file);
    runImport();

    // Checking and restoring are separate views because the confirmation and the server approval
    // come between them. An import cancelled at the approval shows the first one only.
    EXPECT_EQ(blockingTitles(), (QStringList{QStringLiteral("Checking backup"), QStringLiteral("Restoring backup")}));
    EXPECT_EQ(ui.callsOf(K::blocking)[0].reports,
              (QStringList{QStringLiteral("Decrypting and checking backup integrity\u2026"),
                           QStringLiteral("Validating accounts and cached messages\u2026")}));
    EXPECT_EQ(ui.callsOf(K::blocking)[1].reports, QStringList{QStringLiteral("Saving accounts and cached mail\u2026")});
    ASSERT_EQ(ui.count(K::dialog), 1);
    const UiDialogRequest confirm = ui.callsOf(K::dialog)[0].dialog;
    EXPECT_EQ(confirm.title, QStringLiteral("Restore this backup?"));
    // The test stored one readable folder, Archive; the second of the 2 is one the first program
    // cached while it ran. The damaged Broken and Odd were left out of the file and are not
    // counted.
    EXPECT_EQ(confirm.text, QStringLiteral("Add 2 new account(s) and 2 cached folder(s). Existing accounts and their "
                                           "messages will be kept. Only cached mail is restored; attachments are not "
                                           "included. Google and Microsoft accounts may need secure sign-in again."));
    const auto views = ui.callsOf(K::viewDialog);
    ASSERT_EQ(views.size(), 2);
    EXPECT_FALSE(std::any_cast<BackupPassphraseRequest>(views[0].view.arguments).create);
    EXPECT_EQ(views[1].view.name, backupServerApprovalDialogName);
    // Both accounts are new here, so both are put before the user, in the order of the backup.
    EXPECT_EQ(std::any_cast<BackupServerApprovalRequest>(views[1].view.arguments).accounts, accounts);

    EXPECT_EQ(runTask(vault->readAll()), accounts);
    const auto archive = stored(SecureAccountVault::_cacheKey(alice(), QStringLiteral("Archive")));
    ASSERT_TRUE(archive);
    EXPECT_EQ(subjects(MailHomeController::mailCacheItems(*archive).value_or(QList<MailItem>())),
              QStringList{QStringLiteral("Kept")});
    // A damaged folder is left out altogether: no key is written for it, not even an empty list.
    EXPECT_FALSE(stored(SecureAccountVault::_cacheKey(alice(), QStringLiteral("Broken"))));
    ASSERT_TRUE(settled());
    EXPECT_EQ(state().accounts, accounts);
    // Nothing was selected before the import, so the first restored account becomes the active
    // one, and its id is stored as the selection for the next start.
    EXPECT_EQ(home->active(), 0);
    EXPECT_EQ(state().folderPath, inbox);
    EXPECT_EQ(runTask(vault->readSelectedAccountId()), alice());
    EXPECT_FALSE(state().loading);
    EXPECT_EQ(subjects(state().messages),
              (QStringList{QStringLiteral("Hello 3"), QStringLiteral("Hello 2"), QStringLiteral("Hello 1")}));
    EXPECT_FALSE(state().folders.isEmpty());
    // Unread counts are there for both accounts, although only Alice's Inbox is open.
    EXPECT_TRUE(state().unreadCounts.contains(alice()));
    EXPECT_TRUE(state().unreadCounts.contains(bob()));
    // The log was cleared before the second program started, and that program had no account until
    // the import. The single folder listing is therefore the refresh that follows the restore.
    EXPECT_EQ(mail.count(QStringLiteral("folders ") + alice()), 1);
    EXPECT_EQ(ui.snackBarTexts().last(), QStringLiteral("Imported 2 new account(s). Existing accounts were kept."));
}

// The program started without accounts, so nothing started the minute check:
// the restore that brings the first accounts starts it.
TEST_F(BackupTest, ARestoreIntoAnEmptyProgramStartsTheInboxCheck)
{
    seed(alice(), inbox, 1, QStringLiteral("Before"));
    // The backup holds no cached folder, so the message shown after the import can only have come
    // from the server.
    const QString file = backupFile({account(TestMailUsers::alice())}, {});
    started();
    ASSERT_TRUE(state().accounts.isEmpty());
    EXPECT_FALSE(home->foregroundCheckRunning());

    answerImport(file);
    runImport();
    ASSERT_TRUE(settled());
    ASSERT_EQ(subjects(state().messages), QStringList{QStringLiteral("Before 1")});
    EXPECT_TRUE(home->foregroundCheckRunning());

    // Arrives while the program is running and is not asked for by the test: only the minute check
    // can bring it into the list.
    seed(alice(), inbox, 1, QStringLiteral("After"));
    // Exactly one interval of the check, on virtual time. The new message then stands above the
    // older one.
    time.advance(60s);
    ASSERT_TRUE(settled());
    EXPECT_EQ(subjects(state().messages), (QStringList{QStringLiteral("After 1"), QStringLiteral("Before 1")}));
}

// Exports and imports shut each other out through the two busy flags. A refused call returns at
// once with a notice, which is why runTask() can run it to its end while the first operation still
// waits in its dialog.
TEST_F(BackupTest, ExportIsRefusedWithoutAccountsOrWhileAnotherBackupRuns)
{
    started();
    runTask(home->_exportBackup());
    EXPECT_EQ(ui.snackBarTexts(), QStringList{QStringLiteral("Connect an account before creating a backup.")});
    EXPECT_EQ(ui.count(K::viewDialog), 0);

    // The running home has already read an empty store. The account shows only in the new home
    // that started() makes below, and the new port starts the list of notices from nothing.
    storeCountedAccounts({offlineAccount(QStringLiteral("ann@example.com"))});
    ui = ScriptedUiPort();
    started();
    // The export waits in its passphrase dialog; nothing else may start.
    ui.holdNext(K::viewDialog);
    // The number of calls so far is the index the next call will get. It is taken before the
    // export starts and later names the held dialog to release.
    const qsizetype passphraseCall = ui.calls().size();
    bool exported = false;
    // Spawned rather than run with runTask(), which would wait for an end that can't come while
    // the dialog is held. The coroutine refers to locals of the test, so the test must wait for
    // `exported` before it leaves.
    spawn([&]() -> QCoro::Task<void> {
        co_await home->_exportBackup();
        exported = true;
    });
    // Already true when spawn() returns: the flag goes up before the export first waits, leaving
    // no gap in which a second operation could slip in.
    ASSERT_TRUE(state().exportingBackup);
    runTask(home->_exportBackup());
    runTask(home->_importBackup());
    EXPECT_EQ(ui.snackBarTexts(), (QStringList{QStringLiteral("Finish the current account or backup operation first."),
                                               QStringLiteral("Finish the current account change or backup import first.")}));
    EXPECT_EQ(ui.count(K::openFile), 0);
    // Cancelling the passphrase ends the export quietly.
    ui.release(passphraseCall);
    // Released without a queued answer, the dialog counts as cancelled. The coroutine may resume
    // only from the event loop, hence the wait.
    ASSERT_TRUE(testutil::waitUntil([&] { return exported; }));
    EXPECT_FALSE(state().exportingBackup);
    EXPECT_EQ(ui.count(K::blocking), 0);
    // Still the two refusals from above; the cancelled export added no notice of its own.
    EXPECT_EQ(ui.snackBarTexts().size(), 2);

    // An import waiting for its file keeps the export out as well.
    ui.holdNext(K::openFile);
    // The same pattern as for the export: note the index, spawn, check the refusal, release, wait.
    const qsizetype fileCall = ui.calls().size();
    bool imported = false;
    spawn([&]() -> QCoro::Task<void> {
        co_await home->_importBackup();
        imported = true;
    });
    ASSERT_TRUE(state().importingBackup);
    runTask(home->_exportBackup());
    EXPECT_EQ(ui.snackBarTexts().last(), QStringLiteral("Finish the current account or backup operation first."));
    ui.release(fileCall);
    ASSERT_TRUE(testutil::waitUntil([&] { return imported; }));
    EXPECT_FALSE(state().importingBackup);
}

// No answer from the save picker means the user closed it. By then the backup is made and
// encrypted, yet nothing was saved, so neither the saved notice nor a failure may appear.
TEST_F(BackupTest, CancellingTheSaveShowsNothing)
{
    storeCountedAccounts({offlineAccount(QStringLiteral("ann@example.com"))});
    started();
    ui.answerViewDialog(backupPassphraseDialogName, passphrase);
    ui.answerSaveFile(std::nullopt);
    runTask(home->_exportBackup());
    EXPECT_EQ(ui.count(K::saveFile), 1);
    EXPECT_TRUE(ui.snackBarTexts().isEmpty());
    EXPECT_FALSE(state().exportingBackup);
}

// An export onto a full disk, under a new name or over an earlier file, from
// the smallest backup to one of about 100 KB: never "Verified ... saved", but
// the general sentence, and an earlier file as it was; with room the same
// export is saved, exactly the verified bytes.
TEST_F(BackupTest, AnExportOntoAFullDiskIsNeverSaidSavedAndKeepsTheEarlierFile)
{
    QP_REQUIRE_SMALL_DISK();
    const QString ann = QStringLiteral("ann@example.com");
    storeCountedAccounts({offlineAccount(ann)});
    // With fetches held, no refresh can finish and change the cached Inbox, whose length sets the
    // size of each backup.
    auto fetch = mail.hold(Kind::fetch);
    started();
    // From here the port itself writes the offered bytes to the chosen path, so the save meets the
    // full disk for real.
    ui.writeSaves();
    // At 1 MiB the disk has ample room for the largest backup of about 100 KB, so a save fails
    // only because of fill().
    SmallDisk disk(1024 * 1024);
    const QString target = disk.filePath(QStringLiteral("saved.vrmail"));
    const QByteArray earlier = QByteArrayLiteral("an earlier backup");
    QList<qsizetype> sizes;  // of the backups offered for saving
    // Body lengths in characters. 0 stores no cached mail and gives the smallest backup. The
    // others grow by about a third or more on the way to the file: 76000 characters become about
    // 102400 bytes.
    for (const int body : {0, 2200, 11400, 76000}) {
        if (body > 0) {
            MailItem::Fields fields = message(QStringLiteral("Long"), 1).fields();
            fields.body = QString(body, QLatin1Char('b'));
            // Goes to the same account and folder each time, so it replaces the message of the
            // round before instead of adding to it.
            storeCache(ann, inbox, {MailItem(fields)});
        }
        for (const bool replacing : {false, true}) {
            SCOPED_TRACE(testing::Message() << body << " body characters" << (replacing ? ", over a file" : ""));
            // The order matters: the earlier file has to be written while there is room, and the
            // disk filled after it.
            disk.clear();
            if (replacing)
                SmallDisk::putFile(target, earlier);
            disk.fill();
            ui.answerViewDialog(backupPassphraseDialogName, passphrase);
            ui.answerSaveFile(target);
            runTask(home->_exportBackup());
            EXPECT_EQ(ui.snackBarTexts().last(), generalSentence);
            EXPECT_FALSE(state().exportingBackup);
            // Under a new name not even a partial file may remain; over an earlier file its bytes
            // must be unchanged.
            EXPECT_EQ(SmallDisk::fileBytes(target), replacing ? std::optional(earlier) : std::nullopt);
        }
        // The request holds the whole backup even though writing it failed, so its size can be
        // taken from the last call.
        sizes.append(ui.callsOf(K::saveFile).last().saveFile.bytes.size());
    }
    // The smallest backup there is, then about 4 KB, 16 KB and 100 KB.
    ASSERT_EQ(sizes.size(), 4);
    EXPECT_LT(sizes[0], 1024);
    // Guards the test itself: if the backup format changed its overhead, the body lengths above
    // might no longer reach the intended sizes. Each may be off by a tenth, so 4096 allows about
    // 3686 to 4506.
    for (const auto& [size, about] :
         {std::pair{sizes[1], 4096}, std::pair{sizes[2], 16384}, std::pair{sizes[3], 102400}})
        EXPECT_NEAR(double(size), about, about / 10.0);
    // The last round was the one over a file, and the disk is not cleared here. The export that
    // succeeds therefore replaces the earlier backup.
    disk.makeRoom();
    ui.answerViewDialog(backupPassphraseDialogName, passphrase);
    ui.answerSaveFile(target);
    runTask(home->_exportBackup());
    EXPECT_EQ(ui.snackBarTexts().last(), QStringLiteral("Verified encrypted backup saved. Keep the passphrase safe."));
    EXPECT_EQ(SmallDisk::fileBytes(target), ui.callsOf(K::saveFile).last().saveFile.bytes);
}

// An export that fails never blames a file: only the general sentence.
TEST_F(BackupTest, AFailingExportShowsTheGeneralSentence)
{
    storeCountedAccounts({offlineAccount(QStringLiteral("ann@example.com"))});
    started();
    // Set after the start, so that the start itself is not disturbed. The failure strikes while
    // the export's blocking view is up, so that view must be closed again and the save picker
    // never reached.
    store->failWhen([](const Call& call) { return call.operation == Op::readAll; });
    ui.answerViewDialog(backupPassphraseDialogName, passphrase);
    runTask(home->_exportBackup());
    EXPECT_EQ(ui.snackBarTexts(), QStringList{generalSentence});
    EXPECT_EQ(ui.count(K::saveFile), 0);
    EXPECT_TRUE(ui.callsOf(K::blocking)[0].blockingClosed);
    EXPECT_FALSE(state().exportingBackup);
}

// Each case starts a new home over the same store, which holds one account, and fails before the
// confirmation is asked. It must end in exactly one notice and leave that one account as it was.
TEST_F(BackupTest, ImportFailuresEndInOneNotice)
{
    const QList<MailAccount> many = [] {
        QList<MailAccount> list;
        for (int i = 1; i <= 25; ++i)
            list.append(plainAccount(QStringLiteral("user%1@example.com").arg(i)));
        return list;
    }();
    const QString good = backupFile({plainAccount(QStringLiteral("new@example.com"))}, {});
    // `file` is a function so that the file is made when its case runs, not when the table is
    // built.
    struct Case {
        const char* what;
        std::function<UiPickedFile()> file;
        QString key;
        QString sentence;
    };
    const QList<Case> cases{
        {"an empty file", [&] { return picked(writeFile({})); }, passphrase, formatSentence},
        {"64 MiB and one byte",
         [&] {
             const QString path = writeFile({});
             // Sets the length without writing any content. One byte past the limit is enough for
             // the file to be refused as too large.
             QFile(path).resize(EncryptedMailBackup::maxFileBytes + 1);
             return picked(path);
         },
         passphrase, formatSentence},
        {"no size known",
         [&] {
             // The file itself is good; the missing size alone has it refused.
             UiPickedFile file = picked(good);
             file.size.reset();
             return file;
         },
         passphrase, formatSentence},
        {"not a backup", [&] { return picked(writeFile("{\"format\": 1}")); }, passphrase, formatSentence},
        // Values of the wrong type are type errors of the readers: the general sentence.
        {"a salt given as a number",
         [&] {
             // The format name is the right one, so the file is not turned away like the case
             // before it. The number standing where text is needed ends in the general sentence
             // instead.
             return picked(writeFile(R"({"format":"rudodizo-mail-backup-v1","iterations":210000,"salt":16,)"
                                     R"("nonce":"AAAAAAAAAAAAAAAA","cipherText":"","mac":"AAAAAAAAAAAAAAAAAAAAAA=="})"));
         },
         passphrase, generalSentence},
        {"a file holding an array", [&] { return picked(writeFile("[{\"format\": \"rudodizo-mail-backup-v1\"}]")); },
         passphrase, generalSentence},
        {"an account address of the wrong type",
         [&] {
             // Encrypted properly and with the right passphrase, so decryption succeeds and the
             // failure comes only when the accounts are read from the payload.
             const Json payload = Json::object({{"accounts", Json::array({Json::object({{"email", 5}, {"password", "pw"}})})},
                                                {"mailCache", Json::object()},
                                                {"createdAt", "2026-03-02T09:00:00.000000Z"}});
             return picked(writeFile(EncryptedMailBackup::_encrypt(payload, passphrase)));
         },
         passphrase, generalSentence},
        {"a wrong passphrase", [&] { return picked(good); }, QStringLiteral("not the passphrase"), passphraseSentence},
        {"a 26th account", [&] { return picked(backupFile(many, {})); }, passphrase, generalSentence},
        {"a file gone since it was picked",
         [&] {
             // Keeps the name and size of the good file and changes the path only, so nothing
             // looks wrong until the import tries to read it.
             UiPickedFile file = picked(good);
             file.path = files.filePath(QStringLiteral("gone.vrmail"));
             return file;
         },
         passphrase, generalSentence},
    };
    storeCountedAccounts({offlineAccount(QStringLiteral("old@example.com"))});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new port for each case, because the notices are compared as a whole list and not just
        // by the last one.
        ui = ScriptedUiPort();
        started();
        ui.answerOpenFile(c.file());
        ui.answerViewDialog(backupPassphraseDialogName, c.key);
        runImport();
        EXPECT_EQ(ui.snackBarTexts(), QStringList{restorePrefix + c.sentence});
        EXPECT_EQ(ui.count(K::dialog), 0);
        EXPECT_EQ(storedIds(), QStringList{QStringLiteral("old@example.com")});
    }
}

// The limit is 64 MiB: a backup of exactly that size (spaces after its JSON
// are allowed) is restored, whether the picker tells its size or the file does.
TEST_F(BackupTest, ABackupOfExactly64MiBIsRestored)
{
    storeCountedAccounts({offlineAccount(QStringLiteral("old@example.com"))});
    started();
    const QString path = backupFile({offlineAccount(QStringLiteral("new@example.com"))}, {});
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::Append));
        // The number of blanks to add: a backup of 1000 bytes would get 67108864 - 1000 = 67107864
        // of them.
        const qint64 missing = EncryptedMailBackup::maxFileBytes - file.size();
        ASSERT_GT(missing, 0);
        file.write(QByteArray(missing, ' '));
    }
    // Checked after the block above has closed the file, since bytes still in the write buffer
    // would be missing from the size.
    ASSERT_EQ(QFileInfo(path).size(), EncryptedMailBackup::maxFileBytes);
    answerImport(path);
    runImport();
    EXPECT_EQ(ui.snackBarTexts().last(), QStringLiteral("Imported 1 new account(s). Existing accounts were kept."));
    EXPECT_EQ(storedIds(), (QStringList{QStringLiteral("old@example.com"), QStringLiteral("new@example.com")}));
}

// Each cancelled step ends the import quietly and writes nothing.
TEST_F(BackupTest, ACancelledImportChangesNothing)
{
    QList<MailAccount> custom;
    for (int i = 1; i <= 15; ++i)
        custom.append(offlineAccount(QStringLiteral("custom%1@example.com").arg(i)));
    // The first account brings a cached folder along, so that the check for no cache keys below
    // has something it could catch.
    const QString file = backupFile(custom, {{custom[0].id(), {{inbox, {message(QStringLiteral("Hi"), 1)}}}}});
    enum class Step { file, passphrase, confirm, dismissConfirm, approval };
    // The answers before the cancelled step are the normal ones, so each round gets one step
    // further than the last. The confirmation is tried twice: with its cancel button and by being
    // dismissed. The store is not renewed between rounds, so anything written in one would also
    // show in the next.
    for (Step step : {Step::file, Step::passphrase, Step::confirm, Step::dismissConfirm, Step::approval}) {
        SCOPED_TRACE(int(step));
        ui = ScriptedUiPort();
        started();
        ui.answerOpenFile(step == Step::file ? std::nullopt : std::optional<UiPickedFile>(picked(file)));
        // An empty std::any is the passphrase dialog closed without an answer.
        if (step != Step::file)
            ui.answerViewDialog(backupPassphraseDialogName, step == Step::passphrase ? std::any() : std::any(passphrase));
        ui.answerDialog(step == Step::confirm          ? std::optional<QString>(QStringLiteral("cancel"))
                        : step == Step::dismissConfirm ? std::nullopt
                                                       : std::optional<QString>(QStringLiteral("restore")));
        // Refused in each round, but asked only in the last one, where the confirmation was given.
        ui.answerViewDialog(backupServerApprovalDialogName, false);
        runImport();
        EXPECT_TRUE(ui.snackBarTexts().isEmpty());
        EXPECT_TRUE(storedIds().isEmpty());
        EXPECT_TRUE(cacheKeys().isEmpty());
        EXPECT_TRUE(state().accounts.isEmpty());
        if (step == Step::approval) {
            // Every one of the fifteen destinations is put before the user.
            const auto views = ui.callsOf(K::viewDialog);
            ASSERT_EQ(views.size(), 2);
            EXPECT_EQ(std::any_cast<BackupServerApprovalRequest>(views[1].view.arguments).accounts, custom);
            EXPECT_EQ(blockingTitles(), QStringList{QStringLiteral("Checking backup")});
        }
    }
}

TEST_F(BackupTest, ABackupOfAccountsAlreadyHereAddsNothing)
{
    const QList<MailAccount> accounts{offlineAccount(QStringLiteral("ann@example.com")),
                                      offlineAccount(QStringLiteral("ben@example.com"))};
    storeCountedAccounts(accounts);
    storeCache(accounts[0].id(), inbox, {message(QStringLiteral("Mine"), 2)});
    // The raw text, for an exact comparison afterwards. The backup has another message in the same
    // folder, so overwriting or merging would show.
    const std::optional<QString> before = stored(SecureAccountVault::_cacheKey(accounts[0].id(), inbox));
    const QString file = backupFile(accounts, {{accounts[0].id(), {{inbox, {message(QStringLiteral("Theirs"), 1)}}}}});
    started();
    answerImport(file);
    runImport();
    // The confirmation is asked even when there is nothing to add, and says so with zeros.
    EXPECT_TRUE(ui.callsOf(K::dialog)[0].dialog.text.startsWith(
        QStringLiteral("Add 0 new account(s) and 0 cached folder(s). ")));
    EXPECT_EQ(ui.count(K::viewDialog), 1) << "no server needs approval";
    EXPECT_EQ(ui.snackBarTexts().last(), QStringLiteral("Backup checked. Existing accounts and messages were kept."));
    EXPECT_EQ(runTask(vault->readAll()), accounts);
    EXPECT_EQ(stored(SecureAccountVault::_cacheKey(accounts[0].id(), inbox)), before);
}

// Alice is shown after she was added again, which put her last in this list
// but left her in her place in the vault. An import takes the vault's order;
// the shown account, its list and the stored selection stay Alice's, whether
// the import adds an account or not.
TEST_F(BackupTest, AnImportKeepsTheShownAccountByIdAfterAnAccountWasAddedAgain)
{
    seed(alice(), inbox, 2, QStringLiteral("Alice"));
    seed(bob(), inbox, 2, QStringLiteral("Bob"));
    const MailAccount carol = account(TestMailUsers::carol());
    storeCountedAccounts({account(TestMailUsers::alice()), account(TestMailUsers::bob())});
    started();
    ASSERT_TRUE(settled());
    // The order of the cases counts: the second adds Carol to the vault for good, the first leaves
    // it at Alice and Bob.
    const struct {
        const char* what;
        QList<MailAccount> backup;
        QString notice;
    } cases[] = {
        {"nothing new", {account(TestMailUsers::bob())},
         QStringLiteral("Backup checked. Existing accounts and messages were kept.")},
        {"a new account", {carol}, QStringLiteral("Imported 1 new account(s). Existing accounts were kept.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Traced for the first case: the vault holds Alice, Bob; adding Alice again turns this
        // list into Bob, Alice with index 1 active. The import then takes the vault's order, in
        // which index 1 is Bob. Keeping the index instead of the id would switch the user to Bob's
        // mail.
        ui.answerPage(addAccountPageName, account(TestMailUsers::alice()));
        runTask(home->_addAccount());
        ASSERT_TRUE(settled());
        ASSERT_EQ(home->activeAccount()->id(), alice());
        ASSERT_NE(home->active(), 0) << "this list and the vault differ in order";
        // Taken before the import, to compare with the list after it.
        const QList<MailItem> shown = state().messages;
        ASSERT_EQ(subjects(shown), (QStringList{QStringLiteral("Alice 2"), QStringLiteral("Alice 1")}));

        answerImport(backupFile(c.backup, {}));
        runImport();
        EXPECT_EQ(ui.snackBarTexts().last(), c.notice);
        EXPECT_EQ(home->activeAccount()->id(), alice());
        EXPECT_EQ(runTask(vault->readSelectedAccountId()), alice());
        EXPECT_EQ(subjects(state().messages), subjects(shown));
        EXPECT_TRUE(home->stillCurrent(alice(), inbox)) << "what the list does lands on Alice's mail";
        ASSERT_TRUE(settled());
    }
    EXPECT_EQ(storedIds(), (QStringList{alice(), bob(), carol.id()}));
}

// A store that fails part-way through the restore: the account list and every
// touched cache key go back to what they were. A rollback that fails too is
// recorded and told in the general sentence.
TEST_F(BackupTest, AFailedRestoreIsRolledBack)
{
    const MailAccount old = offlineAccount(QStringLiteral("old@example.com"));
    const MailAccount first = plainAccount(QStringLiteral("first@example.com"));
    const MailAccount second = plainAccount(QStringLiteral("second@example.com"));
    // The old account is in the backup too and is already here, so only the first and second
    // accounts bring folders to write.
    const QString file = backupFile(
        {old, first, second},
        {{first.id(), {{inbox, {message(QStringLiteral("A"), 1)}}, {QStringLiteral("Sent"), {message(QStringLiteral("B"), 2)}}}},
         {second.id(), {{inbox, {message(QStringLiteral("C"), 3)}}}}});
    const QString secondInbox = SecureAccountVault::_cacheKey(second.id(), inbox);
    struct Case {
        const char* what;
        // The folders go in the order of their names within an account, so the writes are: 1 the
        // account list, 2 the first account's INBOX, 3 its Sent, 4 the second account's INBOX.
        int failingWrite;  // among the restore's writes: 1 the account list, then the folders in order
        bool rollbackFails;
    };
    const QList<Case> cases{
        {"the account list", 1, false},
        {"the second folder", 3, false},
        {"the last folder", 4, false},
        {"the last folder, and the rollback", 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        freshStore();
        ui = ScriptedUiPort();
        storeCountedAccounts({old});
        // Left from an earlier life of the second address: it must come back as it was.
        memory->values.insert(secondInbox, QStringLiteral("[]"));
        // Taken after the leftover key was put in, so that key has to be there after the rollback
        // as well.
        const QStringList keysBefore = cacheKeys();
        started();
        // The start must be finished before the counter is set up: a late write of its own would
        // shift the numbers.
        ASSERT_TRUE(settled());

        // Shared and captured by value, because the rule is kept by the store and called long
        // after this line.
        auto writes = std::make_shared<int>(0);
        store->failWhen([writes, c, secondInbox](const Call& call) {
            if (call.operation != Op::write)
                return false;
            // Counts writes alone; reads in between don't shift the number. Since a rule strikes
            // one exact number, the rollback's writes get through unless rollbackFails asks for
            // the next one to fail too: with 4, write 5.
            ++*writes;
            const bool restoring = *writes == c.failingWrite;
            // The rollback's first write is the old account list.
            const bool rollingBack = c.rollbackFails && *writes == c.failingWrite + 1;
            return restoring || rollingBack;
        });
        answerImport(file);
        runImport();
        // Lifted before the checks, which read through the same store.
        store->clearRules();

        EXPECT_EQ(ui.snackBarTexts(), QStringList{restorePrefix + generalSentence});
        EXPECT_EQ(state().accounts, QList<MailAccount>{old});
        if (c.rollbackFails) {
            // After a failed rollback the store's contents are left unchecked; what counts is the
            // recorded event, which may arrive a little later.
            EXPECT_TRUE(testutil::waitUntil([&] { return events().contains(QStringLiteral("restore_rollback")); }));
        } else {
            EXPECT_EQ(runTask(vault->readAll()), QList<MailAccount>{old});
            EXPECT_EQ(cacheKeys(), keysBefore);
            // The key existed before the restore, so rolling back means giving it its old text,
            // not removing it.
            EXPECT_EQ(stored(secondInbox), QStringLiteral("[]"));
            EXPECT_FALSE(events().contains(QStringLiteral("restore_rollback")));
        }
    }
}

// The accounts could not be read at start (the keyring locked), then a backup
// filled the empty list: the list now stands for the store, so an account added
// next is listed last and shown, and signing out of every account shows the
// welcome, not why the start could not read the accounts.
TEST_F(BackupTest, AnImportAfterAFailedStartListsWhatIsAddedNext)
{
    // `after` runs once the import has filled the list, on a program whose start had failed. Each
    // case gets a program prepared anew.
    struct Case {
        const char* what;
        std::function<void()> after;
    };
    const QList<Case> cases{
        {"an account added",
         [this] {
             ui.answerPage(addAccountPageName, account(TestMailUsers::bob()));
             runTask(home->_addAccount());
             QStringList listed;
             for (const MailAccount& entry : state().accounts)
                 listed.append(entry.id());
             EXPECT_EQ(listed, (QStringList{alice(), bob()}));
             // The added account becomes the shown one, although Alice was active from the import.
             EXPECT_EQ(home->activeAccount()->id(), bob());
             EXPECT_EQ(storedIds(), (QStringList{alice(), bob()}));
         }},
        {"every account signed out",
         [this] {
             ui.answerDialog(QStringLiteral("yes"));
             // Alice is the only account at this point, so removing index 0 empties the list, and
             // the failure of the start must not come back into view.
             EXPECT_TRUE(runTask(home->_removeAccount(0)));
             EXPECT_TRUE(state().accounts.isEmpty());
             EXPECT_FALSE(MailHomeViewState::restoreProblem(*home));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        freshStore();
        ui = ScriptedUiPort();
        const QString file = backupFile({account(TestMailUsers::alice())}, {});
        // Hits the reading of the account list only, with the error of a locked keyring. The start
        // then records why it has no accounts, instead of taking the store for an empty one.
        store->failWhen(
            [](const Call& call) { return call.operation == Op::read && call.key == SecureAccountVault::accountsKey; },
            std::make_exception_ptr(StoreKeyError(StoreKeyError::Reason::keyringLocked, QStringLiteral("locked"))));
        started();
        ASSERT_EQ(state().restoreFailure, SecureStorageProblem::keyringLocked);

        // Unlocked since, without Retry: the import reads and fills the list.
        store->clearRules();
        answerImport(file);
        runImport();
        ASSERT_EQ(state().accounts.size(), 1);
        // Lets the refresh after the import finish first, so that `after` doesn't run into it.
        ASSERT_TRUE(settled());
        c.after();
        ASSERT_TRUE(settled());
    }
}

}  // namespace
