/*
 * Runs the scheduled backup from end to end: tests whether one is due, gathers accounts and cached
 * mail, builds and checks the payload, encrypts it, writes a new file and deletes surplus old
 * ones. The interval, passphrase and last run time are strings in the secure store, and each
 * coroutine reads them afresh. The coroutines take a shared Context rather than the instance, and
 * a process-wide marker lets overlapping callers await one run. The last time is stored only after
 * the file is written, and pruning follows, so an earlier failure leaves the backup due and the
 * old files in place.
 */
#include "data/backup/local_auto_backup.h"

#include "core/async.h"
#include "core/errors.h"
#include "core/saved_file.h"
#include "core/worker.h"
#include "data/accounts/secure_account_vault.h"
#include "data/backup/encrypted_mail_backup.h"
#include "data/backup/validated_backup_restore.h"
#include "data/backup/verified_backup_file.h"
#include "platform/app_support.h"

#include <QDir>
#include <QFile>

#include <algorithm>

using namespace std::chrono_literals;

const QString LocalAutoBackup::intervalKey = QStringLiteral("quillet_pro.auto_backup_days.v1");
const QString LocalAutoBackup::passphraseKey = QStringLiteral("quillet_pro.auto_backup_passphrase.v1");
const QString LocalAutoBackup::lastBackupKey = QStringLiteral("quillet_pro.auto_backup_last.v1");
const char LocalAutoBackup::folderName[] = "quillet-pro/auto-backups";
const char LocalAutoBackup::fileExtension[] = ".vrmail";

// Everything a run needs, held by the run itself so that it outlives the
// instance that started it.
struct LocalAutoBackup::Context {
    SecureStorePtr store;
    std::shared_ptr<SecureAccountVault> vault;
    QString supportFolder;
    // Borrowed, while the store and vault above are shared; the clock must live until the last run
    // that uses this context ends.
    const IClock* clock;
};

namespace {

using Context = LocalAutoBackup::Context;
using ContextPtr = std::shared_ptr<Context>;

// The run in progress in this process, shared by every instance.
struct RunMarker {
    // Number of the newest run started, by which an ended run tells whether the marker is still
    // its own.
    quint64 id = 0;
    // Empty while there is no run to join.
    SharedResult<bool> run;
};

// maybeCreateBackup reads and changes the marker without a lock, so its callers need to share one
// thread.
RunMarker& runInProgress()
{
    static RunMarker marker;
    return marker;
}

// Text such as " 7 " gives 7, while "0", "366" and "abc" give none, so a damaged setting reads the
// same as a schedule that is off.
std::optional<int> parseDays(const std::optional<QString>& text)
{
    if (!text)
        return std::nullopt;
    bool ok = false;
    const int days = text->trimmed().toInt(&ok);
    if (!ok || days < LocalAutoBackup::minIntervalDays || days > LocalAutoBackup::maxIntervalDays)
        return std::nullopt;
    return days;
}

QCoro::Task<std::optional<int>> readInterval(ContextPtr context)
{
    co_return parseDays(co_await context->store->read(LocalAutoBackup::intervalKey));
}

QCoro::Task<std::optional<DateTime>> readLast(ContextPtr context)
{
    const std::optional<QString> text = co_await context->store->read(LocalAutoBackup::lastBackupKey);
    if (!text)
        co_return std::nullopt;
    co_return DateTime::parseIso8601(*text);
}

QCoro::Task<QString> backupFolder(ContextPtr context)
{
    const QString path = context->supportFolder + QLatin1Char('/') + QLatin1String(LocalAutoBackup::folderName);
    // The path is captured by value because the worker uses it on another thread, away from this
    // coroutine's frame.
    co_return co_await runOnWorker([path] {
        if (!makeFolders(path))
            throw FileSystemException(QStringLiteral("Could not create the backup folder"));
        return path;
    });
}

QString backupFileName(const DateTime& made)
{
    // The count has 16 digits for times from late 2001 until 2286, so sorting the names as text
    // also sorts them by time.
    return QStringLiteral("quillet-pro-") + QString::number(made.microsecondsSinceEpoch())
           + QLatin1String(LocalAutoBackup::fileExtension);
}

// The folder's backup files, newest first: names differ only in the time. The
// file of the last run leads whatever its name says: a file made while the
// clock ran ahead would otherwise stay "newest" after the clock was set right.
QStringList backupFiles(const QString& folder, const std::optional<DateTime>& lastRun)
{
    QStringList files;
    const QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::NoSort);
    for (const QString& name : names) {
        // Files with another extension are not listed, so prune cannot delete them.
        if (name.endsWith(QLatin1String(LocalAutoBackup::fileExtension)))
            files.append(folder + QLatin1Char('/') + name);
    }
    std::sort(files.begin(), files.end(), std::greater<QString>());
    if (lastRun) {
        const qsizetype last = files.indexOf(folder + QLatin1Char('/') + backupFileName(*lastRun));
        // A missing file gives -1 and a file already in front gives 0, and neither needs a move.
        // With the last run at index 2, the order a, b, c becomes c, a, b.
        if (last > 0)
            files.move(last, 0);
    }
    return files;
}

// The file just written leads the list, so it survives even when its name sorts last. With 9
// files, those at index 7 and 8 are deleted.
QCoro::Task<void> prune(QString folder, DateTime lastRun)
{
    co_await runOnWorker([folder, lastRun] {
        const QStringList files = backupFiles(folder, lastRun);
        for (qsizetype i = LocalAutoBackup::keptBackups; i < files.size(); ++i) {
            QFile file(files[i]);
            // The first failure ends the loop and reaches the caller of the run, although by then
            // the new backup exists and its time is stored.
            if (!file.remove())
                throw FileSystemException(QStringLiteral("Could not delete an old backup: %1").arg(file.errorString()));
        }
    });
}

// The tests that end in false come before any write, so a run that is not due leaves the store and
// the folder as they were.
QCoro::Task<bool> createBackup(ContextPtr context)
{
    const std::optional<int> days = co_await readInterval(context);
    if (!days)
        co_return false;
    // One reading serves the due test, the payload, the file name and the stored last time.
    // latestBackupBytes rebuilds the file name from the stored time, so these must not come from
    // separate readings.
    const DateTime now(context->clock->now());
    if (const std::optional<DateTime> last = co_await readLast(context)) {
        // The cast drops part hours: with an interval of 1 day, 23 h 59 min counts as 23 and is
        // not yet due, while 24 h is.
        const auto hours = std::chrono::duration_cast<std::chrono::hours>(now.difference(*last)).count();
        // A last time in the future was taken on a clock since set back: due,
        // or a clock a day ahead once would hold the schedule for that day.
        if (!now.isBefore(*last) && hours < 24LL * *days)
            co_return false;
    }
    const std::optional<QString> passphrase = co_await context->store->read(LocalAutoBackup::passphraseKey);
    if (!passphrase)
        co_return false;
    const QList<MailAccount> accounts = co_await context->vault->readAll();
    if (accounts.isEmpty())
        co_return false;

    // One snapshot per account in the same order, even for an account without cached mail, since
    // buildBackupPayload pairs them by index and throws when the counts differ.
    QList<MailCacheSnapshot> snapshots;
    for (const MailAccount& account : accounts)
        snapshots.append(co_await LocalAutoBackup::prepareCacheSnapshot(
            co_await context->vault->readMailCaches(account.id())));
    BackupPayload built = co_await prepareBackupPayload(accounts, std::move(snapshots), now);
    // A trial restore onto an empty account list. Its result is dropped and only its exceptions
    // matter: a payload that a restore would refuse ends the run before a file is written. It gets
    // a copy because the next step moves the payload away.
    co_await ValidatedBackupRestore::prepare(built.payload, {});
    QByteArray bytes = co_await EncryptedMailBackup::encrypt(std::move(built.payload), *passphrase);

    const QString folder = co_await backupFolder(context);
    const QString target = folder + QLatin1Char('/') + backupFileName(now);
    co_await writeVerifiedBackupFile(target, std::move(bytes), *passphrase);
    co_await context->store->write(LocalAutoBackup::lastBackupKey, now.toUtc().toIso8601());
    co_await prune(folder, now);
    co_return true;
}

}  // namespace

LocalAutoBackup::LocalAutoBackup()
    : LocalAutoBackup(defaultSecureStore(), applicationSupportFolder(), systemClock())
{
}

LocalAutoBackup::LocalAutoBackup(SecureStorePtr store, QString supportFolder, const IClock& clock)
    : _context(std::make_shared<Context>(
          Context{store, std::make_shared<SecureAccountVault>(store), std::move(supportFolder), &clock}))
{
}

LocalAutoBackup::~LocalAutoBackup() = default;

QCoro::Task<bool> LocalAutoBackup::maybeCreateBackup()
{
    RunMarker& marker = runInProgress();
    if (!marker.run.isEmpty()) {
        // A copy of its own, because the run's starter clears the marker while this caller may
        // still be waiting.
        const SharedResult<bool> joined = marker.run;
        co_return co_await joined.wait();
    }
    const quint64 id = ++marker.id;
    // The task starts at once and may finish without suspending; such a run is already done here
    // and is not put in the marker.
    const SharedResult<bool> run(createBackup(_context));
    if (!run.isDone())
        marker.run = run;
    // The outcome is held until the marker is cleared. An exception leaving at this point would
    // skip the reset, and later calls would join the ended run.
    async_detail::Outcome<bool> outcome = co_await async_detail::captureOutcome(run.wait());
    // A run that ended is forgotten only if no later one has taken its place.
    if (marker.id == id)
        marker.run = {};
    co_return outcome.take();
}

QCoro::Task<void> LocalAutoBackup::configure(std::optional<int> days, std::optional<QString> passphrase)
{
    // Keeps the context alive across the awaits below, independent of the instance.
    const ContextPtr context = _context;
    if (days && (*days < minIntervalDays || *days > maxIntervalDays))
        throw ArgumentError(QStringLiteral("Backup frequency must be 1–365 days"));
    if (!days) {
        // The interval goes first, so the schedule is already off if removing the passphrase
        // fails.
        co_await context->store->remove(intervalKey);
        co_await context->store->remove(passphraseKey);
        co_return;
    }
    if (passphrase) {
        if (passphrase->size() < EncryptedMailBackup::minPassphraseLength)
            throw FormatException(QStringLiteral("Backup passphrase needs at least 10 characters."));
        // Stored before the interval, so a failure between the two writes cannot switch on a
        // schedule that has no passphrase.
        co_await context->store->write(passphraseKey, *passphrase);
    } else if (!co_await context->store->read(passphraseKey)) {
        throw FormatException(QStringLiteral("Set a backup passphrase first."));
    }
    co_await context->store->write(intervalKey, QString::number(*days));
}

QCoro::Task<std::optional<int>> LocalAutoBackup::intervalDays() { return readInterval(_context); }

QCoro::Task<std::optional<DateTime>> LocalAutoBackup::lastBackup() { return readLast(_context); }

QCoro::Task<std::optional<QByteArray>> LocalAutoBackup::latestBackupBytes()
{
    const QString folder = co_await backupFolder(_context);
    const std::optional<DateTime> lastRun = co_await readLast(_context);
    co_return co_await runOnWorker([folder, lastRun]() -> std::optional<QByteArray> {
        const QStringList files = backupFiles(folder, lastRun);
        // No file gives none, while a file that cannot be opened throws, so callers can tell the
        // two apart.
        if (files.isEmpty())
            return std::nullopt;
        QFile file(files.first());
        if (!file.open(QIODevice::ReadOnly))
            throw FileSystemException(QStringLiteral("Could not read the newest backup: %1").arg(file.errorString()));
        return file.readAll();
    });
}

MailCacheSnapshot LocalAutoBackup::safeCacheSnapshot(const QMap<QString, QString>& caches)
{
    return safeMailCacheSnapshot(caches);
}

QCoro::Task<MailCacheSnapshot> LocalAutoBackup::prepareCacheSnapshot(QMap<QString, QString> caches)
{
    co_return co_await runOnWorker([caches = std::move(caches)] { return safeMailCacheSnapshot(caches); });
}

QCoro::Task<QString> LocalAutoBackup::_directory() { return backupFolder(_context); }
