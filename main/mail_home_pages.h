#pragma once

// The pages the home screen opens by name through the interaction port, and
// what each is opened with. A page this build does not register opens nothing.

#include "data/accounts/mail_account.h"
#include "data/appearance/mail_appearance.h"
#include "data/mail/mail_compose_template.h"
#include "data/mail/mail_item.h"
#include "widgets/mail_subscriptions_controller.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class CpanelMailService;

// The message detail screen, opened with MailDetailPageArguments. No result.
inline const QString mailDetailPageName = QStringLiteral("detail");

// "compose" (mailComposePageName) gives a bool: true after a successful send.
// Opened with MailComposeRequest.

// The mailing lists of the loaded Inbox. No result.
inline const QString mailSubscriptionsPageName = QStringLiteral("subscriptions");

// The settings screen. No result.
inline const QString mailSettingsPageName = QStringLiteral("settings");
struct MailSettingsPageArguments {
    MailAppearance appearance;
    std::function<void(MailAppearance)> onAppearanceChanged;
    // Empty where this build has no such flow.
    std::function<QCoro::Task<void>()> onExportBackup;
    std::function<QCoro::Task<void>()> onImportBackup;
    std::function<QCoro::Task<void>()> onAddAccount;
    QStringList accountEmails;  // as stored, in list order
    // Takes an index into accountEmails; true when the account was signed out.
    std::function<QCoro::Task<bool>(int index)> onSignOut;
    bool appLockEnabled = false;
    std::function<QCoro::Task<bool>(bool enabled)> onAppLockChanged;  // may be empty
};

// The smart-automation screen; it stores its preferences itself. No result.
inline const QString mailAutomationPageName = QStringLiteral("automation");
struct MailAutomationPageArguments {
    QStringList accountIds;  // in list order
};

// The About page, opened without arguments. No result.
inline const QString mailAboutPageName = QStringLiteral("about");
