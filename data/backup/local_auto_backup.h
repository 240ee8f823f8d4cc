#pragma once

#include "core/clock.h"
#include "core/time.h"
#include "data/backup/mail_cache_snapshot.h"
#include "platform/secure_store.h"

#include <QByteArray>
#include <QCoroTask>
#include <QMap>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class SecureAccountVault;

// Scheduled encrypted backups of every account and its cached mail, kept in
// <application-support>/quillet-pro/auto-backups, the newest 7 of them. The
// interval and the passphrase live in the secure store only. Runs only when
// asked (start-up, resume, the hourly tick); one run at a time per process,
// shared by every instance.
class LocalAutoBackup {
public:
    static const QString intervalKey;    // "quillet_pro.auto_backup_days.v1"
    static const QString passphraseKey;  // "quillet_pro.auto_backup_passphrase.v1"
    static const QString lastBackupKey;  // "quillet_pro.auto_backup_last.v1"
    static constexpr int keptBackups = 7;
    static constexpr int minIntervalDays = 1;
    static constexpr int maxIntervalDays = 365;
    static const char folderName[];      // "quillet-pro/auto-backups"
    static const char fileExtension[];   // ".vrmail"

    // This user's secure store and application-support folder, the wall clock.
    LocalAutoBackup();
    // `supportFolder` stands for the application-support folder; `clock` must
    // outlive every call.
    LocalAutoBackup(SecureStorePtr store, QString supportFolder, const IClock& clock = systemClock());
    ~LocalAutoBackup();
    LocalAutoBackup(const LocalAutoBackup&) = delete;
    LocalAutoBackup& operator=(const LocalAutoBackup&) = delete;

    // True when a backup file was written; false when the schedule is off, it is
    // not due, no passphrase is stored or there are no accounts. Joins the run
    // in progress in this process, if any, and gives its outcome.
    QCoro::Task<bool> maybeCreateBackup();
    // Days none switches the schedule off (the passphrase goes, the files and the
    // last time stay); days 1-365 switch it on, with a new passphrase or the stored one.
    QCoro::Task<void> configure(std::optional<int> days, std::optional<QString> passphrase = std::nullopt);
    // None while the schedule is off (missing, unreadable or out of range).
    QCoro::Task<std::optional<int>> intervalDays();
    QCoro::Task<std::optional<DateTime>> lastBackup();
    // The newest backup file's content, or none without one.
    QCoro::Task<std::optional<QByteArray>> latestBackupBytes();

    // An account's cached folders as a backup may carry them (see safeMailCacheSnapshot).
    static MailCacheSnapshot safeCacheSnapshot(const QMap<QString, QString>& caches);
    // The same on a worker thread.
    static QCoro::Task<MailCacheSnapshot> prepareCacheSnapshot(QMap<QString, QString> caches);

    // The backup folder, created with its parents when missing.
    QCoro::Task<QString> _directory();

    struct Context;

private:
    std::shared_ptr<Context> _context;
};
