#pragma once

#include "data/accounts/mail_account.h"
#include "data/background/mail_background_sync.h"  // MailVerificationCodeFinder
#include "data/mail/records/mail_records.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

class AppLifecycle;
class CpanelMailService;
class IClock;
class ITimerSource;
class LocalAutoBackup;
class MailNotifications;
class MailSmartStore;
class MainWindowPort;
class SecureAccountVault;
class TrayPort;
class UiPort;

// The mail operations the home screen waits on, each a call of the shared
// mail service unless a test puts its own in (to order completions).
struct MailHomeMail {
    std::function<QCoro::Task<MailFetchPage>(MailAccount account, QString folderPath, int pageCount, int offset)>
        fetchFolderPage;
    std::function<QCoro::Task<InboxSnapshot>(MailAccount account)> readInboxSnapshot;
    std::function<QCoro::Task<QList<MailFolder>>(MailAccount account)> listFolders;

    // Every operation on `service`, which each call keeps alive until it ends.
    static MailHomeMail over(std::shared_ptr<const CpanelMailService> service);
};

// What the home screen owns for the life of the window.
struct MailHomeServices {
    std::shared_ptr<SecureAccountVault> vault;
    // Handed to the screens the home screen opens.
    std::shared_ptr<const CpanelMailService> service;
    // Empty members: the operations of `service`.
    MailHomeMail mail;
    std::shared_ptr<MailNotifications> notifications;
    std::shared_ptr<LocalAutoBackup> autoBackup;
    std::shared_ptr<MailSmartStore> smartStore;
    // Empty: notifications carry no verification code.
    MailVerificationCodeFinder findVerificationCode;
};

// How the home screen reaches the user and the platform. Every pointer must
// outlive the controller; a null tray means the platform offers none.
struct MailHomePorts {
    UiPort* ui = nullptr;
    AppLifecycle* lifecycle = nullptr;
    MainWindowPort* window = nullptr;
    TrayPort* tray = nullptr;
    const IClock* clock = nullptr;   // null: the system clock
    ITimerSource* timers = nullptr;  // null: the system timers
    // The tray icon's image file.
    QString trayImagePath;
};
