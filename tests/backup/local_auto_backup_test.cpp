/*
 * Checks the scheduled backup: when one is due, which files it writes and prunes, which settings
 * it stores, and which file is handed out for export. The fixture puts store, vault and backup
 * folder into one temporary directory and drives time with a virtual clock. A test sets the
 * schedule, moves the clock and asks for a backup, then reads the outcome from the store and the
 * folder listing. File names carry the clock's time, so the clock must move between two backups or
 * the second finds its name taken.
 */
#include "data/backup/local_auto_backup.h"

#include "core/errors.h"
#include "core/virtual_time.h"
#include "data/accounts/secure_account_vault.h"
#include "data/backup/encrypted_mail_backup.h"
#include "data/backup/validated_backup_restore.h"
#include "data/backup/verified_backup_file.h"
#include "platform/file_secure_store.h"
#include "tests/support/coro.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testutil::failureOf;
using testutil::isA;

namespace {

const QString kPassphrase = QStringLiteral("scheduled passphrase");

MailAccount account(const QString& email) { return MailAccount({.email = email, .password = QStringLiteral("pw")}); }

QString messageOf(std::exception_ptr error) { return describeError(error).text; }

QString folderOf(qint64 count)
{
    Json list = Json::array();
    // Uids count up from 1 and the date is the same throughout, so a folder of 2 holds uids 1 and
    // 2; a count of 0 gives an empty array.
    for (qint64 i = 0; i < count; ++i)
        list.push_back(Json::object({{"uid", i + 1}, {"sentAt", "2024-06-01T00:00:00.000Z"}}));
    return jsonText(list);
}

void writeFile(const QString& path, const QByteArray& content)
{
    // The file is closed when the helper returns, so its content can be read from then on.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened reads as empty, so comparing it with real content fails without
    // a separate check.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class LocalAutoBackupTest : public ::testing::Test {
protected:
    QString support() const { return dir.filePath(QStringLiteral("support")); }
    QString folder() const { return support() + QStringLiteral("/quillet-pro/auto-backups"); }
    // Every entry of the backup folder, sorted.
    QStringList entries() const
    {
        // Hidden and system entries are included so that no stray file goes unnoticed. A folder
        // that does not exist lists as empty, so the tests can ask before anything has created it.
        return QDir(folder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                        QDir::Name);
    }
    QString fileNameAt(const Instant& at) const
    {
        return QStringLiteral("quillet-pro-%1.vrmail").arg(at.time_since_epoch().count());
    }
    std::optional<QString> stored(const QString& key) { return runTask(store->read(key)); }
    bool run() { return runTask(backup.maybeCreateBackup()); }
    // A backup needs an interval, a passphrase and at least one account; this sets up all three.
    void schedule(int days = 7)
    {
        runTask(backup.configure(days, kPassphrase));
        runTask(vault.add(account(QStringLiteral("ana@example.org"))));
    }

    // Members are built in this order and destroyed in reverse. The store needs the directory's
    // path, the vault and the backup need the store, and the backup needs the clock, so the
    // directory must come first and the backup last.
    QTemporaryDir dir;
    SecureStorePtr store = std::make_shared<FileSecureStore>(dir.filePath(QStringLiteral("store")),
                                                             dir.filePath(QStringLiteral("store.key")));
    SecureAccountVault vault{store};
    VirtualTime clock{DateTime::utc(2024, 7, 1, 12, 0, 0).instant};
    LocalAutoBackup backup{store, support(), clock};
};

}  // namespace

TEST_F(LocalAutoBackupTest, NothingIsWrittenWhileOffWithoutPassphraseOrWithoutAccounts)
{
    EXPECT_FALSE(run());  // off
    runTask(backup.configure(7, kPassphrase));
    EXPECT_FALSE(run());  // no accounts
    runTask(vault.add(account(QStringLiteral("ana@example.org"))));
    // configure refuses an interval when no passphrase is known, so this state can only be made by
    // removing the key from the store directly.
    runTask(store->remove(LocalAutoBackup::passphraseKey));
    EXPECT_FALSE(run());  // no passphrase
    // An ask that makes no backup must not record a time either, or it would push back the first
    // real one.
    EXPECT_FALSE(stored(LocalAutoBackup::lastBackupKey));
    EXPECT_TRUE(entries().isEmpty());
    EXPECT_FALSE(runTask(backup.latestBackupBytes()));
}

TEST_F(LocalAutoBackupTest, BackupIsDueAfterWholeHoursOfTheInterval)
{
    schedule(7);
    const Instant first = clock.now();
    EXPECT_TRUE(run());
    EXPECT_EQ(*stored(LocalAutoBackup::lastBackupKey), DateTime(first).toIso8601());
    EXPECT_EQ(runTask(backup.lastBackup()), DateTime(first));
    EXPECT_EQ(entries(), QStringList{fileNameAt(first)});

    // Seven days are 168 hours: after 167 hours and 59 minutes nothing is due, and the next minute
    // makes it so.
    clock.advance(167h + 59min);
    EXPECT_FALSE(run());
    clock.advance(1min);
    EXPECT_TRUE(run());
    EXPECT_EQ(entries().size(), 2);

    // A last time in the future was taken on a clock since set back: due.
    runTask(backup.configure(1));
    // Moves past the time of the backup just made, whose file name the next one would otherwise
    // repeat.
    clock.advance(1min);
    runTask(store->write(LocalAutoBackup::lastBackupKey, DateTime(clock.now() + 10h).toIso8601()));
    EXPECT_TRUE(run());
    // The run put the present time in place of the future one, so a second ask finds nothing due.
    EXPECT_FALSE(run());
}

// The clock set a day ahead for a backup and then right again, or an hour
// back after one: the next ask makes a backup, the schedule goes on from it,
// and the export hands out the backup made last, not the one dated ahead.
TEST_F(LocalAutoBackupTest, AClockSetRightAgainNeitherHoldsTheScheduleNorTheExport)
{
    schedule(1);
    struct Case {
        const char* what;
        std::chrono::hours before;  // the wall clock's step before the first backup
        std::chrono::hours after;   // and after it
    };
    for (const Case& c : {Case{"a day ahead, then set right", 24h, -24h}, Case{"an hour back", 0h, -1h}}) {
        SCOPED_TRACE(c.what);
        // Two days are more than the one-day interval, so the first backup of either case is due
        // whatever the case before left behind.
        clock.advance(48h);
        clock.stepWallClock(c.before);
        const Instant ahead = clock.now();
        ASSERT_TRUE(run());
        clock.stepWallClock(c.after);
        // Both cases now stand before the stored time: by 23 hours and 59 minutes in the first, by
        // 59 minutes in the second.
        clock.advance(1min);
        const Instant made = clock.now();
        EXPECT_TRUE(run());
        EXPECT_TRUE(entries().contains(fileNameAt(ahead)));
        EXPECT_TRUE(entries().contains(fileNameAt(made)));
        EXPECT_EQ(runTask(backup.lastBackup()), DateTime(made));

        const std::optional<QByteArray> latest = runTask(backup.latestBackupBytes());
        ASSERT_TRUE(latest);
        // The file dated ahead has the later name and is still in the folder, so picking the
        // newest name would return the wrong one.
        EXPECT_EQ(*latest, readFile(folder() + u'/' + fileNameAt(made)));
        EXPECT_EQ(runTask(EncryptedMailBackup::decrypt(*latest, kPassphrase))["createdAt"],
                  DateTime(made).toIso8601().toStdString());

        // The interval counts from the backup made last.
        clock.advance(23h + 59min);
        EXPECT_FALSE(run());
        clock.advance(1min);
        EXPECT_TRUE(run());
        // Takes back the net step of the case: nothing for the first, one hour forward for the
        // second.
        clock.stepWallClock(-c.before - c.after);
    }

    // Pruning keeps the backup made last among files dated ahead of it.
    for (int i = 0; i < 8; ++i) {
        // The steps reach 10, 11 and so on up to 17 days ahead. Each lies 24 hours after the one
        // before, which is just enough for the one-day interval.
        clock.stepWallClock(24h * (10 + i));
        ASSERT_TRUE(run());
        clock.stepWallClock(-24h * (10 + i));
    }
    clock.advance(1min);
    ASSERT_TRUE(run());
    const Instant last = clock.now();
    // By the date in its name the last backup is older than the eight before it, so pruning by
    // name alone would delete the very file just written.
    EXPECT_EQ(entries().size(), LocalAutoBackup::keptBackups);
    EXPECT_TRUE(entries().contains(fileNameAt(last)));
    EXPECT_EQ(runTask(backup.latestBackupBytes()), readFile(folder() + u'/' + fileNameAt(last)));
}

TEST_F(LocalAutoBackupTest, StoredIntervalOutsideTheRangeSwitchesTheScheduleOff)
{
    schedule(7);
    struct Case {
        const char* stored;
        std::optional<int> days;
    };
    // Only whole numbers from 1 to 365 count as an interval; other text reads as no interval at
    // all and raises no error.
    const Case cases[] = {{"0", std::nullopt},   {"366", std::nullopt}, {"weekly", std::nullopt},
                          {"7.5", std::nullopt}, {"", std::nullopt},    {"1", 1},
                          {"365", 365}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        // Written straight to the store, because configure would refuse most of these values.
        runTask(store->write(LocalAutoBackup::intervalKey, QString::fromUtf8(c.stored)));
        EXPECT_EQ(runTask(backup.intervalDays()), c.days);
    }
    runTask(store->write(LocalAutoBackup::intervalKey, QStringLiteral("0")));
    // Passphrase and account are both in place here, so the interval alone holds the backup back.
    EXPECT_FALSE(run());
    EXPECT_TRUE(entries().isEmpty());
    // A last time that cannot be parsed counts as none.
    runTask(store->write(LocalAutoBackup::lastBackupKey, QStringLiteral("yesterday")));
    EXPECT_FALSE(runTask(backup.lastBackup()));
}

TEST_F(LocalAutoBackupTest, ConfigureChecksBeforeItStores)
{
    struct Case {
        const char* name;
        std::optional<int> days;
        std::optional<QString> passphrase;
        QString error;
    };
    const QString frequency = QStringLiteral("Invalid argument(s): Backup frequency must be 1–365 days");
    const Case cases[] = {
        {"no passphrase anywhere", 7, std::nullopt, QStringLiteral("FormatException: Set a backup passphrase first.")},
        {"9 characters", 7, QStringLiteral("123456789"),
         QStringLiteral("FormatException: Backup passphrase needs at least 10 characters.")},
        {"0 days", 0, kPassphrase, frequency},
        {"366 days", 366, kPassphrase, frequency},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(messageOf(failureOf(backup.configure(c.days, c.passphrase))), c.error);
        // Neither key may be left behind by a refused call. The cases share one store, so a
        // passphrase stored too early would also show up in the rows after it.
        EXPECT_FALSE(stored(LocalAutoBackup::intervalKey));
        EXPECT_FALSE(stored(LocalAutoBackup::passphraseKey));
    }

    // Kept exactly as typed; a later change of days keeps it.
    runTask(backup.configure(7, QStringLiteral("  spaced out  ")));
    // No passphrase is given this time: the stored one satisfies the check that fails in the first
    // row above.
    runTask(backup.configure(3));
    EXPECT_EQ(*stored(LocalAutoBackup::passphraseKey), QStringLiteral("  spaced out  "));
    EXPECT_EQ(*stored(LocalAutoBackup::intervalKey), QStringLiteral("3"));
    EXPECT_EQ(runTask(backup.intervalDays()), 3);
}

TEST_F(LocalAutoBackupTest, SwitchingOffForgetsThePassphraseButKeepsFilesAndLastTime)
{
    schedule(7);
    ASSERT_TRUE(run());
    // No number of days means off, and a passphrase passed along with it is not stored.
    runTask(backup.configure(std::nullopt, QStringLiteral("ignored passphrase")));
    EXPECT_FALSE(stored(LocalAutoBackup::intervalKey));
    EXPECT_FALSE(stored(LocalAutoBackup::passphraseKey));
    EXPECT_TRUE(stored(LocalAutoBackup::lastBackupKey));
    EXPECT_EQ(entries().size(), 1);
    // Export still works without a stored passphrase, since it hands out the file's encrypted
    // bytes as they are.
    EXPECT_TRUE(runTask(backup.latestBackupBytes()));
}

TEST_F(LocalAutoBackupTest, EighthBackupPrunesTheOldestAndNothingElse)
{
    schedule(1);
    QDir().mkpath(folder());
    // What a killed run leaves behind, named newer than any real backup.
    const QString leftover = fileNameAt(clock.now() + 1000h) + QLatin1String(kPartialBackupSuffix);
    writeFile(folder() + u'/' + leftover, "half a file");
    writeFile(folder() + QStringLiteral("/notes.txt"), "mine");
    // A directory with the backup suffix must be neither counted nor pruned as a backup.
    QDir().mkpath(folder() + QStringLiteral("/nested.vrmail"));

    QList<Instant> times;
    for (int i = 0; i < 8; ++i) {
        // Virtual time stands still during a run, so this is the instant that ends up in the file
        // name.
        times.append(clock.now());
        ASSERT_TRUE(run()) << i;
        clock.advance(24h);
    }
    QStringList expected{leftover, QStringLiteral("nested.vrmail"), QStringLiteral("notes.txt")};
    // Starts at 1 because the first of the eight is the one pruned. Seven backups and the three
    // foreign entries remain.
    for (int i = 1; i < 8; ++i)
        expected.append(fileNameAt(times[i]));
    expected.sort();
    EXPECT_EQ(entries(), expected);

    // The newest real backup, never the leftover.
    const std::optional<QByteArray> latest = runTask(backup.latestBackupBytes());
    ASSERT_TRUE(latest);
    EXPECT_EQ(*latest, readFile(folder() + u'/' + fileNameAt(times.last())));
    const Json payload = runTask(EncryptedMailBackup::decrypt(*latest, kPassphrase));
    EXPECT_EQ(payload["createdAt"], DateTime(times.last()).toIso8601().toStdString());
}

TEST_F(LocalAutoBackupTest, ConcurrentAsksShareOneRun)
{
    schedule(7);
    // A second object on the same store and folder, to show that sharing a run is not limited to
    // one instance.
    LocalAutoBackup other{store, support(), clock};
    QCoro::Task<bool> first = backup.maybeCreateBackup();
    // Asked for before the first task is run to its end; otherwise there would be no running
    // backup left to join.
    QCoro::Task<bool> second = other.maybeCreateBackup();
    EXPECT_TRUE(runTask(std::move(first)));
    // The asker that joined gets true as well, although only one file was written.
    EXPECT_TRUE(runTask(std::move(second)));
    EXPECT_EQ(entries().size(), 1);
    // The finished run is forgotten: the next ask decides for itself.
    EXPECT_FALSE(run());

    // A failing run's error reaches every asker.
    clock.advance(200h);
    // 200 hours are past the 168 of the interval, so the run gets beyond the due check and fails
    // on the account list, which is cut off in the middle.
    runTask(store->write(SecureAccountVault::accountsKey, QStringLiteral("[{")));
    QCoro::Task<bool> failing = backup.maybeCreateBackup();
    QCoro::Task<bool> joined = other.maybeCreateBackup();
    EXPECT_TRUE(failureOf(std::move(failing)));
    EXPECT_TRUE(failureOf(std::move(joined)));
    EXPECT_EQ(entries().size(), 1);
}

TEST_F(LocalAutoBackupTest, AnExistingTargetFailsTheRunAndTheNextAskTriesAgain)
{
    schedule(7);
    QDir().mkpath(folder());
    const QString taken = folder() + u'/' + fileNameAt(clock.now());
    // Takes the exact name the next run will choose, as the clock does not move in between.
    writeFile(taken, "someone else's");

    const std::exception_ptr error = failureOf(backup.maybeCreateBackup());
    ASSERT_TRUE(isA<FileSystemException>(error));
    EXPECT_EQ(messageOf(error), QStringLiteral("FileSystemException: Backup destination already exists."));
    EXPECT_EQ(readFile(taken), QByteArray("someone else's"));
    EXPECT_EQ(entries(), QStringList{fileNameAt(clock.now())});
    // With no time recorded the backup stays due, so the next ask tries again at once and does not
    // wait out another interval.
    EXPECT_FALSE(stored(LocalAutoBackup::lastBackupKey));

    // A microsecond is enough to change the file name and get clear of the taken one.
    clock.advance(1us);
    EXPECT_TRUE(run());
    EXPECT_EQ(entries().size(), 2);
}

TEST_F(LocalAutoBackupTest, VerifiedWriteKeepsOnlyFilesThatDecrypt)
{
    QDir().mkpath(folder());
    const QByteArray bytes = runTask(EncryptedMailBackup::encrypt(Json::object({{"a", 1}}), kPassphrase));
    const QString target = folder() + QStringLiteral("/manual.vrmail");

    // Stale content of an earlier ".partial" is replaced, then the file removed.
    writeFile(target + QLatin1String(kPartialBackupSuffix), QByteArray(100000, 'x'));
    EXPECT_EQ(runTask(writeVerifiedBackupFile(target, bytes, kPassphrase)), target);
    EXPECT_EQ(readFile(target), bytes);
    EXPECT_EQ(entries(), QStringList{QStringLiteral("manual.vrmail")});

    // The content offered is no backup at all, yet the error names the destination: an existing
    // target is reported ahead of any fault in the bytes.
    const std::exception_ptr exists = failureOf(writeVerifiedBackupFile(target, "other", kPassphrase));
    EXPECT_EQ(messageOf(exists), QStringLiteral("FileSystemException: Backup destination already exists."));
    EXPECT_EQ(readFile(target), bytes);

    const QString second = folder() + QStringLiteral("/second.vrmail");
    // The bytes are a good backup, but the passphrase given for the check does not open them.
    const std::exception_ptr wrong = failureOf(writeVerifiedBackupFile(second, bytes, QStringLiteral("not the passphrase")));
    EXPECT_TRUE(isA<BackupAuthenticationException>(wrong));
    // Dropping two bytes takes the closing quote and brace off the envelope, so it no longer
    // parses.
    const std::exception_ptr damaged = failureOf(writeVerifiedBackupFile(second, bytes.left(bytes.size() - 2), kPassphrase));
    EXPECT_TRUE(isA<FormatException>(damaged));
    // Neither failure leaves the target or its partial file behind.
    EXPECT_EQ(entries(), QStringList{QStringLiteral("manual.vrmail")});

    // A missing parent folder is an error; it is not created on the way.
    const std::exception_ptr noFolder =
        failureOf(writeVerifiedBackupFile(folder() + QStringLiteral("/missing/x.vrmail"), bytes, kPassphrase));
    EXPECT_TRUE(isA<FileSystemException>(noFolder));
}

TEST_F(LocalAutoBackupTest, CachesOverTheRestoreLimitsStillGiveARestorableBackup)
{
    schedule(7);
    runTask(vault.add(account(QStringLiteral("bo@example.org"))));
    runTask(vault.writeMailCache(QStringLiteral("ana@example.org"), QStringLiteral("INBOX"), folderOf(30000)));
    // 30000 and 20001 messages make 50001, one more than the total allowed below, so not
    // everything can go into the backup.
    runTask(vault.writeMailCache(QStringLiteral("bo@example.org"), QStringLiteral("INBOX"), folderOf(20001)));
    runTask(vault.writeMailCache(QStringLiteral("bo@example.org"), QStringLiteral("Sent"), folderOf(2)));
    // Besides the message count, one folder has a path of 513 characters and the next holds JSON
    // that does not parse. Neither may make the run fail.
    runTask(vault.writeMailCache(QStringLiteral("bo@example.org"), QString(513, u'p'), folderOf(1)));
    runTask(vault.writeMailCache(QStringLiteral("bo@example.org"), QStringLiteral("Broken"), QStringLiteral("[{")));

    ASSERT_TRUE(run());
    const std::optional<QByteArray> file = runTask(backup.latestBackupBytes());
    ASSERT_TRUE(file);
    const Json payload = runTask(EncryptedMailBackup::decrypt(*file, kPassphrase));
    const ValidatedBackupRestore restore = ValidatedBackupRestore::fromPayload(payload, {});
    EXPECT_EQ(restore.accounts().size(), 2);
    // Adds up the messages of every folder of every account, since the limit applies to the whole
    // backup and not to a single folder.
    qint64 total = 0;
    for (const auto& [id, folders] : restore.mailCache())
        for (const auto& [path, text] : folders)
            total += qint64(parseJson(text).size());
    EXPECT_LE(total, 50000);
    // Ana's one folder survives; what had to be left out came from the other account.
    EXPECT_EQ(restore.folders(QStringLiteral("ana@example.org")).size(), 1);
}

TEST_F(LocalAutoBackupTest, AnInvalidAccountEndsTheRunBeforeAnythingIsWritten)
{
    runTask(backup.configure(7, kPassphrase));
    // The vault takes the address as it is; the refusal comes from the backup run.
    runTask(vault.add(account(QStringLiteral("not an address"))));
    const std::exception_ptr error = failureOf(backup.maybeCreateBackup());
    EXPECT_EQ(messageOf(error), QStringLiteral("FormatException: Backup has invalid email server settings."));
    EXPECT_TRUE(entries().isEmpty());
    // As with other failed runs no time is recorded, so the backup remains due once the account is
    // corrected.
    EXPECT_FALSE(stored(LocalAutoBackup::lastBackupKey));
}
