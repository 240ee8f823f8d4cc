#pragma once

#include "core/time.h"
#include "data/appearance/mail_appearance.h"
#include "data/notifications/clipboard_port.h"
#include "platform/secure_store.h"
#include "widgets/mail_settings_page_arguments.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

class IClock;
class LocalAutoBackup;
class UiPort;

// What the settings screen needs besides its arguments: the store and the
// application-support folder of its own scheduled-backup service (the same
// ones the home screen's uses), and the clipboard of the diagnostics report.
struct MailSettingsServices {
    SecureStorePtr store;
    QString supportFolder;
    const IClock* clock = nullptr;  // null: the wall clock
    ClipboardPortPtr clipboard;
};

// One card of the hub.
struct MailSettingsCategory {
    QString id;     // the card's key is "settings-section-<id>"
    QString title;  // also the title of the section it opens
    QString subtitle;
    QString icon;   // a kit icon name
};

// The section page of one title, pushed above the hub.
inline const QString mailSettingsSectionPageName = QStringLiteral("settings-section");
class MailSettingsPageController;
struct MailSettingsSectionArguments {
    QPointer<MailSettingsPageController> controller;
    QString title;
};

// The schedule dialog: what it starts with, and what "Save" closes it with.
// Cancel and a dismissal close it with no value.
inline const QString mailBackupScheduleDialogName = QStringLiteral("settings-backup-schedule");
struct MailBackupScheduleRequest {
    QString intervalText;               // the interval field's text
    std::optional<int> frequency;       // the drop-down's entry (1, 7 or 30), or none chosen
    QString passphraseLabel;
};
struct MailBackupScheduleAnswer {
    QString intervalText;
    QString passphrase;                 // as typed
    bool passphraseEdited = false;
};

// The settings screen's behaviour: the chosen appearance and the one path of
// its changes, the hub's cards, the backup schedule, the app lock and the
// diagnostics controls. Everything the screen changes belongs to someone
// else (the root view, the home screen, the scheduled backups, the
// diagnostics log); results that arrive after the screen closed are dropped.
class MailSettingsPageController : public QObject {
    Q_OBJECT
public:
    struct State {
        MailAppearance selected;
        bool remoteConsent = false;
        bool appLockEnabled = false;
        bool changingAppLock = false;
        std::optional<int> backupDays;  // none: the schedule is off
        std::optional<DateTime> lastAutoBackup;
        int sectionRevision = 0;
        QStringList accountEmails;  // the accounts as the hub and the section show them
    };

    static const QString appearanceTitle;  // "Appearance"
    static const QString accountsTitle;    // "Mail Accounts"
    static const QString backupsTitle;     // "Backup & Restore"
    static const QString appLockTitle;     // "App Lock"
    static const QString privacyTitle;     // "Privacy & Diagnostics"

    // The frequency entries of the schedule dialog, in order.
    struct Frequency {
        int days;
        const char* label;
    };
    static const QList<Frequency>& frequencies();

    MailSettingsPageController(MailSettingsPageArguments arguments, MailSettingsServices services, UiPort* ui,
                               QObject* parent = nullptr);
    ~MailSettingsPageController() override;

    const State& state() const { return _state; }
    const MailSettingsPageArguments& arguments() const { return _arguments; }

    // Starts the two loads without waiting for them.
    void start();
    // The screen is gone: later results change nothing and show nothing.
    void close() { _open = false; }
    bool isOpen() const { return _open; }

    // The cards of the hub, in order; "App Lock" only on a phone.
    static QList<MailSettingsCategory> categories(int accountCount, bool appLockEnabled, MailPlatform platform);
    QList<MailSettingsCategory> categories(MailPlatform platform) const;
    // How many columns the cards take at `width`: 1, or on a desktop 2 from
    // 720, 3 from 1040 and 4 from 1420.
    static int gridColumns(double width, MailPlatform platform);
    static bool isDesktop(MailPlatform platform);

    // The one path every appearance change takes out of the screen; an
    // appearance whose JSON equals the selected one changes nothing.
    void _change(MailAppearance appearance);
    // Raises the section revision while the screen is open.
    void _redrawSection();
    // A preset's palette, font and layout, keeping Ghost Mode, without a custom style.
    void choosePreset(MailThemePreset preset);
    bool isPresetSelected(MailThemePreset preset) const;
    void setGhostMode(bool on);

    // Pushes the section page of `title`; completes when it closes.
    QCoro::Task<void> _openSettingsSection(QString title);
    // The custom theme editor, starting from the selected appearance.
    QCoro::Task<void> openCustomTheme();

    // The home screen's flows; each runs on its own after it closed these pages.
    void exportBackup();
    void importBackup();
    void addAccount();
    // Signs out the account the row at `index` names: it is looked up in the
    // home screen's list as it is now, and nothing happens when it has gone.
    void signOut(int index);
    QCoro::Task<void> _signOut(int index);
    // Takes the home screen's accounts as they are now; the hub and the
    // section are drawn again when they changed.
    void refreshAccounts();

    QCoro::Task<void> _loadDiagnostics();
    QCoro::Task<void> _loadBackupSchedule();
    // The schedule switch: on asks for the schedule, off deletes it at once.
    void setScheduleEnabled(bool on);
    QCoro::Task<void> _configureBackup();
    QCoro::Task<void> _disableBackup();
    QCoro::Task<void> _exportLastAutoBackup();
    QCoro::Task<void> _changeAppLock(bool enabled);
    QCoro::Task<void> _changeReporting(bool enabled);
    QCoro::Task<void> _copyDiagnostics();
    QCoro::Task<void> _clearDiagnostics();

    // For the view.
    bool canUploadDiagnostics() const;
    bool canChangeAppLock() const { return !_state.changingAppLock && bool(_arguments.onAppLockChanged); }
    QString scheduleSubtitle() const;
    QString lastBackupSubtitle() const;
    QString diagnosticsSubtitle() const;

    // The dialog's starting values for a stored interval (none: off).
    static MailBackupScheduleRequest scheduleRequest(std::optional<int> days);
    // The trimmed text as whole days in 1..365, else none.
    static std::optional<int> parseIntervalDays(const QString& text);

Q_SIGNALS:
    void changed();
    void sectionRevisionChanged(int revision);

private:
    void update() { Q_EMIT changed(); }
    void notice(const QString& text);
    // A home-screen flow, spawned so that it outlives these pages.
    static void run(const std::function<QCoro::Task<void>()>& flow);

    MailSettingsPageArguments _arguments;
    MailSettingsServices _services;
    UiPort* _ui;
    // Shared with the calls still running when the screen goes.
    std::shared_ptr<LocalAutoBackup> _autoBackup;
    State _state;
    bool _open = true;
};
