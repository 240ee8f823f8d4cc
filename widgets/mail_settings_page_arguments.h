#pragma once

// What the home screen opens the settings screen with. No result.

#include "data/appearance/mail_appearance.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>

inline const QString mailSettingsPageName = QStringLiteral("settings");

struct MailSettingsPageArguments {
    MailAppearance appearance;
    std::function<void(MailAppearance)> onAppearanceChanged;
    // Empty where this build has no such flow.
    std::function<QCoro::Task<void>()> onExportBackup;
    std::function<QCoro::Task<void>()> onImportBackup;
    std::function<QCoro::Task<void>()> onAddAccount;
    QStringList accountEmails;  // as stored, in list order, when the screen opens
    // The addresses as they are now (empty: accountEmails stays what is shown).
    std::function<QStringList()> currentAccountEmails;
    // Takes an index into the current addresses; true when the account was signed out.
    std::function<QCoro::Task<bool>(int index)> onSignOut;
    bool appLockEnabled = false;
    std::function<QCoro::Task<bool>(bool enabled)> onAppLockChanged;  // may be empty
};
