/*
 * Runs the behaviour of the settings screen: it holds one State, starts the loads and changes the
 * views ask for, and reports results through two signals. Work that touches the state after a wait
 * takes a QPointer to the controller first and tests it afterwards, since the controller can be
 * destroyed while the call is out. A change is written to the state first, then announced with
 * update() and _redrawSection(). Schedule calls go to one LocalAutoBackup shared with the running
 * coroutines, while account, backup file and app lock changes go out through callbacks in the
 * arguments.
 */
#include "widgets/mail_settings_page_controller.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/secret_text.h"
#include "data/backup/local_auto_backup.h"
#include "data/diagnostics/mail_diagnostics.h"
#include "ui/ui_port.h"
#include "widgets/mail_custom_theme_page_arguments.h"

#include <QDateTime>

const QString MailSettingsPageController::appearanceTitle = QStringLiteral("Appearance");
const QString MailSettingsPageController::accountsTitle = QStringLiteral("Mail Accounts");
const QString MailSettingsPageController::backupsTitle = QStringLiteral("Backup & Restore");
const QString MailSettingsPageController::appLockTitle = QStringLiteral("App Lock");
const QString MailSettingsPageController::privacyTitle = QStringLiteral("Privacy & Diagnostics");

namespace {

// For the save dialog of _exportLastAutoBackup(); the pattern has to fit the extension of the file
// name suggested there.
const QString backupFilter = QStringLiteral("Quillet Pro backup (*.vrmail)");

}  // namespace

const QList<MailSettingsPageController::Frequency>& MailSettingsPageController::frequencies()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for callers that hold on to it.
    static const QList<Frequency> entries{{1, "Daily"}, {7, "Weekly"}, {30, "Every 30 days"}};
    return entries;
}

// _services is declared before _autoBackup in the class, so it is already filled when the backup
// service is built from it. The parameter `services` has been moved from by then and must not be
// read here. Changing the order of the members would break this.
MailSettingsPageController::MailSettingsPageController(MailSettingsPageArguments arguments,
                                                       MailSettingsServices services, UiPort* ui, QObject* parent)
    : QObject(parent), _arguments(std::move(arguments)), _services(std::move(services)), _ui(ui),
      _autoBackup(std::make_shared<LocalAutoBackup>(_services.store, _services.supportFolder,
                                                    _services.clock ? *_services.clock : systemClock()))
{
    // These three values come with the arguments, so the hub can be drawn before start() has
    // loaded the rest.
    _state.selected = _arguments.appearance;
    _state.appLockEnabled = _arguments.appLockEnabled;
    _state.accountEmails = _arguments.accountEmails;
}

MailSettingsPageController::~MailSettingsPageController() = default;

// The two loads are independent: a slow or unreadable schedule does not hold back the consent
// value, and each announces its own result.
void MailSettingsPageController::start()
{
    spawn(_loadDiagnostics());
    spawn(_loadBackupSchedule());
}

bool MailSettingsPageController::isDesktop(MailPlatform platform)
{
    return platform == MailPlatform::windows || platform == MailPlatform::macOS || platform == MailPlatform::linux;
}

// App Lock goes in before the closing privacy card, so Android and iOS get five cards and the
// other platforms four. The count and the lock value are parameters, so the list can be built
// without a controller.
QList<MailSettingsCategory> MailSettingsPageController::categories(int accountCount, bool appLockEnabled,
                                                                   MailPlatform platform)
{
    QList<MailSettingsCategory> cards{
        {QStringLiteral("appearance"), appearanceTitle, QStringLiteral("Presets, custom themes and 30 bundled fonts"),
         QStringLiteral("palette")},
        {QStringLiteral("accounts"), accountsTitle,
         QStringLiteral("%1 connected · Add or remove accounts").arg(accountCount), QStringLiteral("person")},
        {QStringLiteral("backups"), backupsTitle, QStringLiteral("Encrypted export, import and automatic schedules"),
         QStringLiteral("backup")},
    };
    if (platform == MailPlatform::android || platform == MailPlatform::iOS)
        cards.append({QStringLiteral("app-lock"), appLockTitle,
                      appLockEnabled ? QStringLiteral("Fingerprint or face unlock enabled")
                                     : QStringLiteral("Optional fingerprint or face unlock"),
                      QStringLiteral("fingerprint")});
    cards.append({QStringLiteral("privacy"), privacyTitle, QStringLiteral("Optional diagnostics and privacy controls"),
                  QStringLiteral("shield")});
    return cards;
}

QList<MailSettingsCategory> MailSettingsPageController::categories(MailPlatform platform) const
{
    return categories(int(_state.accountEmails.size()), _state.appLockEnabled, platform);
}

// The widths are tested from the widest down, so the first match wins. A desktop window of 1100
// fails 1420, passes 1040 and gets 3 columns; a phone gets 1 at the same width.
int MailSettingsPageController::gridColumns(double width, MailPlatform platform)
{
    if (!isDesktop(platform) || width < 720)
        return 1;
    if (width >= 1420)
        return 4;
    if (width >= 1040)
        return 3;
    return 2;
}

// Appearances are compared by their JSON text, so applying the same one twice neither signals nor
// calls back. The state is written before update(), so a listener reads the new value. It receives
// a copy because the callback then takes the parameter by move; nothing may read `appearance`
// after that.
void MailSettingsPageController::_change(MailAppearance appearance)
{
    if (jsonText(_state.selected.toJson()) == jsonText(appearance.toJson()))
        return;
    _state.selected = appearance;
    update();
    if (_arguments.onAppearanceChanged)
        _arguments.onAppearanceChanged(std::move(appearance));
    _redrawSection();
}

// The raised number signals a redraw even when no other value in the state differs, which
// _changeReporting() relies on to put a refused switch back.
void MailSettingsPageController::_redrawSection()
{
    if (!_open)
        return;
    ++_state.sectionRevision;
    Q_EMIT sectionRevisionChanged(_state.sectionRevision);
}

// fromPreset() gives a whole new appearance, so Ghost Mode is carried over by hand; otherwise
// picking a preset would replace the user's choice.
void MailSettingsPageController::choosePreset(MailThemePreset preset)
{
    MailAppearance chosen = MailAppearance::fromPreset(preset);
    chosen.ghostMode = _state.selected.ghostMode;
    _change(std::move(chosen));
}

// Compares the palette alone, so a preset stays marked when another part of the appearance, such
// as Ghost Mode, differs.
bool MailSettingsPageController::isPresetSelected(MailThemePreset preset) const
{
    return mailThemePresetInfo(preset).palette == _state.selected.palette;
}

void MailSettingsPageController::setGhostMode(bool on)
{
    // Works on a copy: with _state.selected edited in place, _change() would find equal JSON and
    // drop the change.
    MailAppearance changed = _state.selected;
    changed.ghostMode = on;
    _change(std::move(changed));
}

// The accounts are read again before the page opens, so the section starts from the current list
// instead of the one the hub was last drawn with.
QCoro::Task<void> MailSettingsPageController::_openSettingsSection(QString title)
{
    refreshAccounts();
    co_await _ui->openPage(UiViewRequest{mailSettingsSectionPageName, MailSettingsSectionArguments{this, title}});
}

QCoro::Task<void> MailSettingsPageController::openCustomTheme()
{
    if (!_ui->hasPage(mailCustomThemePageName))
        co_return;
    QPointer<MailSettingsPageController> self(this);
    // The editor starts from a copy and hands its result back through onApply, which joins the
    // same path as presets and Ghost Mode. The callback holds a QPointer because it is stored in
    // the page's arguments and could be called after the controller is gone.
    MailCustomThemePageArguments arguments{
        .appearance = _state.selected,
        .onApply =
            [self](MailAppearance appearance) {
                if (self)
                    self->_change(std::move(appearance));
            },
    };
    co_await _ui->openPage(UiViewRequest{mailCustomThemePageName, std::move(arguments)});
}

// An unset callback makes its button do nothing.
void MailSettingsPageController::run(const std::function<QCoro::Task<void>()>& flow)
{
    if (flow)
        spawn(flow());
}

void MailSettingsPageController::exportBackup() { run(_arguments.onExportBackup); }
void MailSettingsPageController::importBackup() { run(_arguments.onImportBackup); }
void MailSettingsPageController::addAccount() { run(_arguments.onAddAccount); }

void MailSettingsPageController::signOut(int index) { spawn(_signOut(index)); }

QCoro::Task<void> MailSettingsPageController::_signOut(int index)
{
    // The index counts in the list the rows were drawn from, so it is checked before that list is
    // refreshed.
    if (!_arguments.onSignOut || index < 0 || index >= _state.accountEmails.size())
        co_return;
    const QPointer<MailSettingsPageController> self(this);
    // Copied out because refreshAccounts() may replace the list. With rows a, b, c, a press on
    // index 2 gives c; if a has gone meanwhile, the list becomes b, c and indexOf() gives 1, the
    // position onSignOut receives.
    const QString email = _state.accountEmails[index];
    // The list may have changed since the row was drawn: the row's account is
    // found where it is now, so a row never signs out another account.
    refreshAccounts();
    const int now = int(_state.accountEmails.indexOf(email));
    if (now < 0)
        co_return;
    co_await _arguments.onSignOut(now);
    // Signing out may have changed the list, so it is read once more when the callback is done.
    if (self)
        refreshAccounts();
}

// The comparison covers order as well as content, so a mere reordering is announced too. Without a
// source callback, the list from the arguments stays in use.
void MailSettingsPageController::refreshAccounts()
{
    if (!_arguments.currentAccountEmails)
        return;
    QStringList emails = _arguments.currentAccountEmails();
    if (emails == _state.accountEmails)
        return;
    _state.accountEmails = std::move(emails);
    update();
    _redrawSection();
}

// Stays silent once close() was called, so callers need to check just that the controller still
// exists.
void MailSettingsPageController::notice(const QString& text)
{
    if (_open && _ui)
        _ui->notice(text);
}

QCoro::Task<void> MailSettingsPageController::_loadDiagnostics()
{
    QPointer<MailSettingsPageController> self(this);
    const bool consent = co_await MailDiagnostics::remoteConsent();
    // Two different ends are tested: the controller may be destroyed, or still exist with its
    // screen closed. The pointer comes first, as _open is read through it.
    if (!self || !_open)
        co_return;
    _state.remoteConsent = consent;
    update();
    _redrawSection();
}

QCoro::Task<void> MailSettingsPageController::_loadBackupSchedule()
{
    QPointer<MailSettingsPageController> self(this);
    // Copied into the coroutine, because reading _autoBackup after a wait would go through a
    // controller that may be gone.
    std::shared_ptr<LocalAutoBackup> autoBackup = _autoBackup;
    try {
        // Both values are read before either is stored, so a failure of the second leaves the
        // state as it was instead of half filled.
        const std::optional<int> days = co_await autoBackup->intervalDays();
        const std::optional<DateTime> last = co_await autoBackup->lastBackup();
        if (!self || !_open)
            co_return;
        _state.backupDays = days;
        _state.lastAutoBackup = last;
        update();
        _redrawSection();
    } catch (...) {
        // An unreadable schedule is shown as off.
    }
}

// With no stored interval the dialog starts at "1" with the Daily entry. A stored 7 gives "7" and
// Weekly; a stored 14 gives "14" and no entry, as no frequency matches. A stored interval also
// makes the passphrase label optional.
MailBackupScheduleRequest MailSettingsPageController::scheduleRequest(std::optional<int> days)
{
    const int start = days.value_or(1);
    MailBackupScheduleRequest request{.intervalText = QString::number(start)};
    for (const Frequency& entry : frequencies()) {
        if (entry.days == start)
            request.frequency = entry.days;
    }
    request.passphraseLabel = days ? QStringLiteral("Change passphrase (optional)")
                                   : QStringLiteral("Create backup passphrase (10+ characters)");
    return request;
}

// " 30 " gives 30, while "0", "366", "7.5" and an empty text give none. A number too large for int
// clears `ok` and is refused the same way.
std::optional<int> MailSettingsPageController::parseIntervalDays(const QString& text)
{
    bool ok = false;
    const int days = text.trimmed().toInt(&ok, 10);
    if (!ok || days < 1 || days > 365)
        return std::nullopt;
    return days;
}

void MailSettingsPageController::setScheduleEnabled(bool on)
{
    if (on)
        spawn(_configureBackup());
    else
        spawn(_disableBackup());
}

// Asks for the schedule, checks the interval, stores it and only then shows it as on. Each early
// return leaves backupDays alone, so a cancelled or failed attempt keeps showing the previous
// schedule.
QCoro::Task<void> MailSettingsPageController::_configureBackup()
{
    QPointer<MailSettingsPageController> self(this);
    std::shared_ptr<LocalAutoBackup> autoBackup = _autoBackup;
    std::any result =
        co_await _ui->openDialog(UiViewRequest{mailBackupScheduleDialogName, scheduleRequest(_state.backupDays)});
    // The pointer form of any_cast gives null for an empty result, so a cancelled dialog ends here
    // without an exception.
    auto* typed = std::any_cast<MailBackupScheduleAnswer>(&result);
    if (!typed || !self)
        co_return;
    MailBackupScheduleAnswer answer = std::move(*typed);
    wipeSecretText(typed->passphrase);
    // Stands before the interval check, so the early returns below are within the guard's scope as
    // well.
    SecretTextGuard forget(answer.passphrase);
    const std::optional<int> days = parseIntervalDays(answer.intervalText);
    if (!days) {
        notice(QStringLiteral("Choose 1–365 days."));
        co_return;
    }
    // None means the field was not touched, which differs from a passphrase edited to an empty
    // text.
    std::optional<QString> passphrase;
    if (answer.passphraseEdited)
        passphrase = answer.passphrase;
    // The outcome is kept in a flag so that `self` is tested once, before either result touches
    // the controller.
    bool saved = false;
    try {
        co_await autoBackup->configure(days, std::move(passphrase));
        saved = true;
    } catch (...) {
    }
    if (!self)
        co_return;
    if (!saved) {
        notice(QStringLiteral("Cannot enable backup. Check storage and passphrase."));
        co_return;
    }
    if (_open) {
        _state.backupDays = days;
        update();
        _redrawSection();
    }
    notice(QStringLiteral("Automatic local backup enabled."));
}

QCoro::Task<void> MailSettingsPageController::_disableBackup()
{
    QPointer<MailSettingsPageController> self(this);
    std::shared_ptr<LocalAutoBackup> autoBackup = _autoBackup;
    // A failure goes on to the handler of uncaught errors; the schedule stays shown.
    co_await autoBackup->configure(std::nullopt);
    if (!self || !_open)
        co_return;
    // Clears the interval alone; lastAutoBackup stays, so its line goes on showing the last
    // backup's time.
    _state.backupDays.reset();
    update();
    _redrawSection();
}

// `outcome` collects the one message to show at the end. It stays empty when the user cancels the
// save dialog, so a cancel gives no notice, while a missing backup and an error each have their
// own text.
QCoro::Task<void> MailSettingsPageController::_exportLastAutoBackup()
{
    QPointer<MailSettingsPageController> self(this);
    UiPort* ui = _ui;
    std::shared_ptr<LocalAutoBackup> autoBackup = _autoBackup;
    std::optional<QString> outcome;
    try {
        const std::optional<QByteArray> bytes = co_await autoBackup->latestBackupBytes();
        if (!self)
            co_return;
        if (!bytes) {
            outcome = QStringLiteral("No scheduled backup created yet.");
        } else {
            const std::optional<QString> path = co_await ui->saveFile(UiSaveFileRequest{
                .title = QStringLiteral("Save automatic backup"),
                .suggestedName = QStringLiteral("Quillet-Pro-AutoBackup.vrmail"),
                .bytes = *bytes,
                .nameFilters = {backupFilter},
            });
            if (path)
                outcome = QStringLiteral("Encrypted backup exported.");
        }
    } catch (...) {
        outcome = QStringLiteral("Could not export backup. Check file access.");
    }
    if (self && outcome)
        notice(*outcome);
}

// changingAppLock works as a latch: it is set before the wait, so a second press returns at once
// and canChangeAppLock() is false meanwhile. An exception counts as a refusal. The latch is
// released on both outcomes while the screen is open, and appLockEnabled moves only after a
// confirmed change.
QCoro::Task<void> MailSettingsPageController::_changeAppLock(bool enabled)
{
    if (_state.changingAppLock || !_arguments.onAppLockChanged)
        co_return;
    QPointer<MailSettingsPageController> self(this);
    _state.changingAppLock = true;
    update();
    _redrawSection();
    bool changed = false;
    try {
        changed = co_await _arguments.onAppLockChanged(enabled);
    } catch (...) {
        changed = false;
    }
    if (!self || !_open)
        co_return;
    _state.changingAppLock = false;
    if (changed)
        _state.appLockEnabled = enabled;
    update();
    _redrawSection();
    if (!changed)
        notice(QStringLiteral("Could not change App Lock. Set up fingerprint or face unlock on your device, then try "
                              "again."));
    else
        notice(enabled ? QStringLiteral("Biometric App Lock enabled.") : QStringLiteral("Biometric App Lock disabled."));
}

// The consent is stored first and shown afterwards, so the switch never claims a value that
// setRemoteConsent() rejected with an exception.
QCoro::Task<void> MailSettingsPageController::_changeReporting(bool enabled)
{
    QPointer<MailSettingsPageController> self(this);
    bool stored = false;
    try {
        co_await MailDiagnostics::setRemoteConsent(enabled);
        stored = true;
    } catch (...) {
    }
    if (!self)
        co_return;
    if (!stored) {
        notice(QStringLiteral("An HTTPS error collector must be configured first."));
        // The switch shows the old value again.
        _redrawSection();
        co_return;
    }
    if (!_open)
        co_return;
    _state.remoteConsent = enabled;
    update();
    _redrawSection();
    notice(enabled ? QStringLiteral("Anonymous error reporting enabled.")
                   : QStringLiteral("Automatic error reporting disabled."));
}

QCoro::Task<void> MailSettingsPageController::_copyDiagnostics()
{
    QPointer<MailSettingsPageController> self(this);
    // Taken before the wait, so the report is still copied when the controller goes meanwhile;
    // only the notice depends on `self`.
    const ClipboardPortPtr clipboard = _services.clipboard;
    const QString report = co_await MailDiagnostics::exportLocal();
    if (clipboard)
        co_await clipboard->setText(report);
    if (self)
        notice(QStringLiteral("Sanitized diagnostics copied to clipboard."));
}

// An exception from clear() leaves this coroutine before the notice, so the message appears only
// after the call has completed.
QCoro::Task<void> MailSettingsPageController::_clearDiagnostics()
{
    QPointer<MailSettingsPageController> self(this);
    co_await MailDiagnostics::clear();
    if (self)
        notice(QStringLiteral("Local diagnostic events cleared."));
}

bool MailSettingsPageController::canUploadDiagnostics() const { return MailDiagnostics::canUpload(); }

// A stored 7 reads "Every 7 day(s)", followed by the hint that the backup waits for the app to be
// opened.
QString MailSettingsPageController::scheduleSubtitle() const
{
    if (!_state.backupDays)
        return QStringLiteral("Off");
    return QStringLiteral("Every %1 day(s) · when app is next opened").arg(*_state.backupDays);
}

// The stored time is turned into the device's time zone: 22:30 UTC reads as 00:30 of the next day
// at UTC+2.
QString MailSettingsPageController::lastBackupSubtitle() const
{
    if (!_state.lastAutoBackup)
        return QStringLiteral("Save a copy outside the app before uninstall");
    const QDateTime local = _state.lastAutoBackup->toQDateTime().toLocalTime();
    return QStringLiteral("Last automatic backup: ") + local.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// The wording follows canUploadDiagnostics(), so the text about sending appears only when an
// upload is possible.
QString MailSettingsPageController::diagnosticsSubtitle() const
{
    if (canUploadDiagnostics())
        return QStringLiteral("Optional · sends only error category, component, platform, build and timestamp to "
                              "the RudoDizo server.");
    return QStringLiteral("Unavailable until an HTTPS diagnostic server is configured by RudoDizo. Reports remain on "
                          "this device.");
}
