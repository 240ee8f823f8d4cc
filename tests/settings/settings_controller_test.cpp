// The settings screen's controller with the scripted interaction port and a
// real secure store: the one path of appearance changes, the hub's cards, the
// backup schedule, the latest-backup export, the app lock and diagnostics.

#include "core/async.h"
#include "data/backup/local_auto_backup.h"
#include "tests/settings/settings_test_support.h"
#include "tests/support/scripted_ui_port.h"

#include <QDir>
#include <QFile>

using settingstest::SettingsFixture;
using Kind = ScriptedUiPort::Kind;

namespace {

// Nineteen characters, so it meets the minimum of ten that the schedule dialog asks for.
const QString kStoredPassphrase = QStringLiteral("stored passphrase 1");

// Adds a scripted port to the settings fixture. The port is a member, so it outlives the
// controllers that tests keep in local variables and that hold a plain pointer to it.
class SettingsController : public SettingsFixture {
protected:
    // For tests that alter the arguments first, such as a callback or the starting appearance. The
    // overload without parameters takes the fixture's arguments as they are.
    std::unique_ptr<MailSettingsPageController> make(MailSettingsPageArguments args)
    {
        return std::make_unique<MailSettingsPageController>(std::move(args), services(), &ui);
    }
    std::unique_ptr<MailSettingsPageController> make() { return make(arguments()); }

    ScriptedUiPort ui;
};

// Sets two colours and leaves the other fields at their defaults, which is enough to tell this
// style from no custom style and to compare it after a copy.
MailCustomStyle someStyle()
{
    MailCustomStyle style;
    style.background = 0xFF202020;
    style.accent = 0xFFE0A030;
    return style;
}

}  // namespace

TEST_F(SettingsController, AppearanceChangesLeaveOnlyWhenTheirJsonDiffers)
{
    MailSettingsPageArguments args = arguments();
    // Ghost Mode and a custom style are both on at the start, so the checks can tell what a preset
    // replaces from what it leaves alone.
    args.appearance.ghostMode = true;
    args.appearance.custom = someStyle();
    auto controller = make(std::move(args));
    int revisions = 0;
    // Counts how often the open section is asked to draw again, next to the recorded appearances
    // that leave the controller.
    QObject::connect(controller.get(), &MailSettingsPageController::sectionRevisionChanged, [&](int) { ++revisions; });

    // The same appearance again: nothing leaves, nothing is drawn.
    controller->_change(controller->state().selected);
    // _change compares the new appearance with the selected one and stops when they are equal, so
    // neither the callback nor the redraw signal fires.
    EXPECT_TRUE(calls.appearances.isEmpty());
    EXPECT_EQ(revisions, 0);

    // The selected palette's preset drops the custom style and keeps Ghost Mode.
    EXPECT_TRUE(controller->isPresetSelected(MailThemePreset::everyday));
    // This preset already counts as selected, because a custom style on top does not change that
    // answer. Choosing it still makes a difference, since the custom style goes away.
    controller->choosePreset(MailThemePreset::everyday);
    // Stops the test if the call is missing, because the next lines index into the list.
    ASSERT_EQ(calls.appearances.size(), 1);
    EXPECT_EQ(calls.appearances[0].palette, MailPalette::pearl);
    EXPECT_FALSE(calls.appearances[0].custom.has_value());
    EXPECT_TRUE(calls.appearances[0].ghostMode);
    EXPECT_EQ(revisions, 1);
    // Tapped a second time it is the same appearance.
    controller->choosePreset(MailThemePreset::everyday);
    // With the custom style gone, the preset gives exactly the current appearance, so the count
    // stays at 1.
    EXPECT_EQ(calls.appearances.size(), 1);

    // Another preset takes its palette, font and layout; Ghost Mode stays.
    controller->choosePreset(MailThemePreset::arcadeDark);
    ASSERT_EQ(calls.appearances.size(), 2);
    // Palette, font and layout are checked one by one, since a preset sets all three and not just
    // the colours.
    EXPECT_EQ(calls.appearances[1].palette, MailPalette::arcadeDark);
    EXPECT_EQ(calls.appearances[1].font, MailFont::bold);
    EXPECT_EQ(calls.appearances[1].layout, MailLayout::compact);
    EXPECT_TRUE(calls.appearances[1].ghostMode);
    EXPECT_TRUE(controller->isPresetSelected(MailThemePreset::arcadeDark));
    EXPECT_FALSE(controller->isPresetSelected(MailThemePreset::everyday));

    // The Ghost Mode switch changes only Ghost Mode.
    controller->_change(MailAppearance::fromPreset(MailThemePreset::ocean).copyWith({.custom = someStyle()}));
    controller->setGhostMode(true);
    // Four calls by now: the everyday preset, arcade dark, the ocean appearance given to _change,
    // and the switch. Index 3 is therefore the switch.
    ASSERT_EQ(calls.appearances.size(), 4);
    EXPECT_TRUE(calls.appearances[3].ghostMode);
    EXPECT_EQ(calls.appearances[3].palette, MailPalette::ocean);
    EXPECT_EQ(calls.appearances[3].custom, someStyle());
    // What was reported and what the controller holds must be the same value, or the next
    // comparison would start from the wrong appearance.
    EXPECT_EQ(controller->state().selected, calls.appearances[3]);
}

TEST_F(SettingsController, HubCardsAndTheirColumns)
{
    // Reduces the cards to their ids, so that one comparison covers which cards there are and
    // their order.
    auto ids = [](const QList<MailSettingsCategory>& cards) {
        QStringList list;
        for (const MailSettingsCategory& card : cards)
            list.append(card.id);
        return list;
    };
    // The arguments are the number of accounts, whether the app lock is on, and the platform.
    const QList<MailSettingsCategory> desktop = MailSettingsPageController::categories(0, true, MailPlatform::windows);
    // There is no app-lock card on Windows, although the lock is passed as on. The platform
    // decides whether the card is there; the flag only chooses its subtitle.
    EXPECT_EQ(ids(desktop), (QStringList{"appearance", "accounts", "backups", "privacy"}));
    EXPECT_EQ(desktop[1].subtitle, QStringLiteral("0 connected · Add or remove accounts"));
    EXPECT_EQ(desktop[1].title, QStringLiteral("Mail Accounts"));
    const QList<MailSettingsCategory> phone = MailSettingsPageController::categories(3, true, MailPlatform::android);
    // On the phone the app-lock card comes before privacy, which puts it at index 3 for the
    // subtitle checks below.
    EXPECT_EQ(ids(phone), (QStringList{"appearance", "accounts", "backups", "app-lock", "privacy"}));
    EXPECT_EQ(phone[3].subtitle, QStringLiteral("Fingerprint or face unlock enabled"));
    EXPECT_EQ(MailSettingsPageController::categories(3, false, MailPlatform::iOS)[3].subtitle,
              QStringLiteral("Optional fingerprint or face unlock"));

    // Each step is checked on both sides: 719 still gives one column and 720 gives two, then 1039
    // and 1040, then 1419 and 1420. Width 0 and a very wide 2400 cover the ends.
    const struct {
        double width;
        int columns;
    } widths[] = {{0, 1}, {719, 1}, {720, 2}, {1039, 2}, {1040, 3}, {1419, 3}, {1420, 4}, {2400, 4}};
    for (const auto& entry : widths) {
        EXPECT_EQ(MailSettingsPageController::gridColumns(entry.width, MailPlatform::windows), entry.columns)
            << entry.width;
        EXPECT_EQ(MailSettingsPageController::gridColumns(entry.width, MailPlatform::linux), entry.columns)
            << entry.width;
    }
    // A width of 1500 would give four columns on the desktop; on Android the width does not count.
    EXPECT_EQ(MailSettingsPageController::gridColumns(1500, MailPlatform::android), 1);
}

TEST_F(SettingsController, EmptyAccountListStillOffersAdding)
{
    // An empty list of accounts, so that index 0 below is already out of range.
    auto controller = make(arguments({}));
    EXPECT_EQ(controller->categories(MailPlatform::windows)[1].subtitle,
              QStringLiteral("0 connected · Add or remove accounts"));
    // An index outside the list reaches no one.
    controller->signOut(0);
    controller->addAccount();
    // addAccount() hands back nothing to wait on, so the test polls for the recorded call. The
    // sign-out was asked for earlier, which gives a wrong one time to show up before the check
    // that follows.
    ASSERT_TRUE(testutil::waitUntil([&] { return calls.adds == 1; }));
    EXPECT_TRUE(calls.signOuts.isEmpty());
}

// The home screen's list is what the hub counts and the section lists; a
// row signs out the account it names, wherever that account is now.
TEST_F(SettingsController, AccountsAreShownAsTheyAreNowAndARowSignsOutOnlyItsAccount)
{
    // Stands for the home screen's own list. The controller keeps a copy for its rows, and the
    // test changes this list behind its back.
    QStringList home{QStringLiteral("ana@example.org"), QStringLiteral("bob@example.org"),
                     QStringLiteral("cy@example.org")};
    MailSettingsPageArguments args = arguments(home);
    // Returns the list as it is at the moment of the call, not as it was when the arguments were
    // made.
    args.currentAccountEmails = [&home] { return home; };
    QList<int> signedOut;
    // Acts like the home screen: it notes the index it was given and removes that account before
    // it reports success. The index therefore refers to the home list, which need not match the
    // row's position.
    args.onSignOut = [&home, &signedOut](int index) -> QCoro::Task<bool> {
        signedOut.append(index);
        home.removeAt(index);
        co_return true;
    };
    auto controller = make(std::move(args));
    int revisions = 0;
    QObject::connect(controller.get(), &MailSettingsPageController::sectionRevisionChanged,
                     [&revisions](int) { ++revisions; });

    controller->signOut(0);
    // Waits for the controller's own list to shrink, which happens after the callback has returned
    // and the accounts have been read again.
    ASSERT_TRUE(testutil::waitUntil([&] { return controller->state().accountEmails.size() == 2; }));
    EXPECT_EQ(signedOut, QList<int>{0});
    EXPECT_EQ(controller->state().accountEmails,
              (QStringList{QStringLiteral("bob@example.org"), QStringLiteral("cy@example.org")}));
    EXPECT_EQ(controller->categories(MailPlatform::windows)[1].subtitle,
              QStringLiteral("2 connected · Add or remove accounts"));
    // At least one redraw and not an exact number, since only the fact that the section is drawn
    // again matters here.
    EXPECT_GE(revisions, 1) << "the open section is drawn again";

    // Bob leaves by another way while the rows still show him first.
    home.removeFirst();
    // Row 0 is still Bob in the controller, but the home list now holds only Cy. Passing the index
    // on unchanged would sign out Cy, so the address is looked up first, and when it is not found
    // only the rows are refreshed.
    controller->signOut(0);
    ASSERT_TRUE(testutil::waitUntil([&] { return controller->state().accountEmails.size() == 1; }));
    EXPECT_EQ(signedOut, QList<int>{0}) << "the row for Bob signs out no one else";
    EXPECT_EQ(controller->state().accountEmails, QStringList{QStringLiteral("cy@example.org")});

    // A row drawn before a change still finds its account.
    home.prepend(QStringLiteral("dee@example.org"));
    controller->signOut(0);  // Cy, drawn at 0, is at 1 now
    ASSERT_TRUE(testutil::waitUntil([&] { return signedOut.size() == 2; }));
    // The row drawn at 0 was Cy. With Dee put in front, Cy sits at 1 in the home list, and that is
    // the index the callback must get.
    EXPECT_EQ(signedOut.last(), 1);
    EXPECT_EQ(home, QStringList{QStringLiteral("dee@example.org")});
    EXPECT_EQ(controller->state().accountEmails, home);
}

TEST_F(SettingsController, ScheduleDialogStartsFromTheStoredInterval)
{
    // No stored interval means the schedule is off, and the dialog then offers every day and asks
    // for a new passphrase.
    const MailBackupScheduleRequest off = MailSettingsPageController::scheduleRequest(std::nullopt);
    EXPECT_EQ(off.intervalText, QStringLiteral("1"));
    EXPECT_EQ(off.frequency, std::optional<int>(1));
    EXPECT_EQ(off.passphraseLabel, QStringLiteral("Create backup passphrase (10+ characters)"));
    const MailBackupScheduleRequest fortnight = MailSettingsPageController::scheduleRequest(14);
    EXPECT_EQ(fortnight.intervalText, QStringLiteral("14"));
    // 14 is not one of the preset frequencies, so none is selected and the number is carried by
    // the text field alone. 30 is one of them, as the last of these checks shows.
    EXPECT_EQ(fortnight.frequency, std::nullopt);
    EXPECT_EQ(fortnight.passphraseLabel, QStringLiteral("Change passphrase (optional)"));
    EXPECT_EQ(MailSettingsPageController::scheduleRequest(30).frequency, std::optional<int>(30));

    // The dialog the controller opens carries them.
    LocalAutoBackup backup(store, supportFolder());
    // Written through the same store the controller reads, so the interval and the passphrase are
    // found as the app itself would leave them.
    runTask(backup.configure(14, kStoredPassphrase));
    auto controller = make();
    // Loaded before the dialog is opened, because the dialog's request is built from the interval
    // in the controller's state.
    runTask(controller->_loadBackupSchedule());
    EXPECT_EQ(controller->state().backupDays, std::optional<int>(14));
    EXPECT_EQ(controller->scheduleSubtitle(), QStringLiteral("Every 14 day(s) · when app is next opened"));
    runTask(controller->_configureBackup());
    ASSERT_EQ(ui.count(Kind::viewDialog), 1);
    // The dialog's arguments travel as std::any. The cast throws if the controller ever sends
    // another type, which fails the test.
    const auto request = std::any_cast<MailBackupScheduleRequest>(ui.callsOf(Kind::viewDialog)[0].view.arguments);
    EXPECT_EQ(request.intervalText, QStringLiteral("14"));
    EXPECT_EQ(request.frequency, std::nullopt);
}

TEST_F(SettingsController, ScheduleDialogOutcomes)
{
    // Each case gives what is stored before, what the dialog answers, and what must be shown and
    // stored afterwards. passphraseEdited tells an untouched field from one that was typed in and
    // cleared: the first keeps the stored passphrase, the second is refused. The interval is
    // trimmed, so " 30 " is stored as "30", while the passphrase keeps its spaces. "123456789" has
    // nine characters, one too few.
    const struct Case {
        const char* name;
        std::optional<int> storedDays;  // with kStoredPassphrase
        std::optional<MailBackupScheduleAnswer> answer;  // none: dismissed
        QStringList notices;
        std::optional<QString> days;        // stored afterwards
        std::optional<QString> passphrase;  // stored afterwards
    } cases[] = {
        {"saved without touching the passphrase keeps it", 14, MailBackupScheduleAnswer{.intervalText = "14"},
         {"Automatic local backup enabled."}, "14", kStoredPassphrase},
        {"a passphrase typed and cleared again is refused", 14,
         MailBackupScheduleAnswer{.intervalText = "7", .passphrase = "", .passphraseEdited = true},
         {"Cannot enable backup. Check storage and passphrase."}, "14", kStoredPassphrase},
        {"no passphrase while none is stored is refused", std::nullopt, MailBackupScheduleAnswer{.intervalText = "7"},
         {"Cannot enable backup. Check storage and passphrase."}, std::nullopt, std::nullopt},
        {"a short passphrase is refused", std::nullopt,
         MailBackupScheduleAnswer{.intervalText = "7", .passphrase = "123456789", .passphraseEdited = true},
         {"Cannot enable backup. Check storage and passphrase."}, std::nullopt, std::nullopt},
        {"spaces around 30 are accepted, the passphrase is kept as typed", std::nullopt,
         MailBackupScheduleAnswer{.intervalText = " 30 ", .passphrase = " new secret 1 ", .passphraseEdited = true},
         {"Automatic local backup enabled."}, "30", " new secret 1 "},
        {"0 days", 14, MailBackupScheduleAnswer{.intervalText = "0"}, {"Choose 1–365 days."}, "14", kStoredPassphrase},
        {"366 days", 14, MailBackupScheduleAnswer{.intervalText = "366"}, {"Choose 1–365 days."}, "14",
         kStoredPassphrase},
        {"7.5 days", 14, MailBackupScheduleAnswer{.intervalText = "7.5"}, {"Choose 1–365 days."}, "14",
         kStoredPassphrase},
        {"an empty field", std::nullopt,
         MailBackupScheduleAnswer{.intervalText = "", .passphrase = "long enough 1", .passphraseEdited = true},
         {"Choose 1–365 days."}, std::nullopt, std::nullopt},
        {"dismissed", 14, std::nullopt, {}, "14", kStoredPassphrase},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The store is shared by all the cases, so the keys of the previous one are removed first.
        // Otherwise a case that expects nothing stored would find an old schedule.
        runTask(store->remove(LocalAutoBackup::intervalKey));
        runTask(store->remove(LocalAutoBackup::passphraseKey));
        if (c.storedDays) {
            LocalAutoBackup backup(store, supportFolder());
            runTask(backup.configure(c.storedDays, kStoredPassphrase));
        }
        // A new port for each case, so its notices are those of this case alone. With no answer
        // prepared, the dialog counts as dismissed.
        ScriptedUiPort port;
        if (c.answer)
            port.answerViewDialog(mailBackupScheduleDialogName, *c.answer);
        MailSettingsPageController controller(arguments(), services(), &port);
        // The controller has to know the stored interval before the dialog opens, and this is also
        // what it must still hold when the answer is refused.
        runTask(controller._loadBackupSchedule());
        runTask(controller._configureBackup());
        EXPECT_EQ(port.snackBarTexts(), c.notices);
        // A refused answer leaves both keys as they were, so a running schedule is never half
        // replaced by a new interval or passphrase.
        EXPECT_EQ(stored(LocalAutoBackup::intervalKey), c.days);
        EXPECT_EQ(stored(LocalAutoBackup::passphraseKey), c.passphrase);
        // The state must follow the store: the stored text "30" gives 30, and no stored text gives
        // no interval.
        EXPECT_EQ(controller.state().backupDays, c.days ? std::optional<int>(c.days->toInt()) : std::nullopt);
    }
}

TEST_F(SettingsController, SwitchingTheScheduleOffDeletesItAtOnce)
{
    LocalAutoBackup backup(store, supportFolder());
    runTask(backup.configure(7, kStoredPassphrase));
    // The time of the last backup is written by hand, because configuring a schedule does not run
    // a backup here.
    runTask(store->write(LocalAutoBackup::lastBackupKey, QStringLiteral("2026-12-01T08:30:00.000000Z")));
    auto controller = make();
    runTask(controller->_loadBackupSchedule());
    ASSERT_EQ(controller->state().backupDays, std::optional<int>(7));
    ASSERT_TRUE(controller->state().lastAutoBackup.has_value());
    // Only the start and the length of the text are compared, which leaves the day and the time of
    // day open while still fixing the format.
    EXPECT_TRUE(controller->lastBackupSubtitle().startsWith(QStringLiteral("Last automatic backup: 2026-12-")));
    EXPECT_EQ(controller->lastBackupSubtitle().size(), QStringLiteral("Last automatic backup: 2026-12-01 08:30:00").size());

    runTask(controller->_disableBackup());
    // Neither a dialog nor a snack bar may appear, so the list of calls to the port has to be
    // empty, not just the list of notices.
    EXPECT_TRUE(ui.calls().isEmpty());  // no question, no notice
    EXPECT_FALSE(stored(LocalAutoBackup::intervalKey));
    EXPECT_FALSE(stored(LocalAutoBackup::passphraseKey));
    // The time of the last backup stays in the store; switching off removes the interval and the
    // passphrase only.
    EXPECT_TRUE(stored(LocalAutoBackup::lastBackupKey));
    EXPECT_FALSE(controller->state().backupDays);
    EXPECT_EQ(controller->scheduleSubtitle(), QStringLiteral("Off"));
}

TEST_F(SettingsController, ExportingTheLatestScheduledBackup)
{
    auto controller = make();
    // None yet: a notice and no picker.
    runTask(controller->_exportLastAutoBackup());
    EXPECT_EQ(ui.snackBarTexts(), QStringList{QStringLiteral("No scheduled backup created yet.")});
    // The picker must not open when there is nothing to save.
    EXPECT_EQ(ui.count(Kind::saveFile), 0);

    ASSERT_TRUE(QDir().mkpath(backupFolder()));
    // The two files differ in content, so the bytes handed to the picker show which one was taken.
    for (const auto& [name, content] : {std::pair{"quillet-pro-100.vrmail", "older"}, std::pair{"quillet-pro-200.vrmail", "newest"}}) {
        QFile file(backupFolder() + QLatin1Char('/') + QLatin1String(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    // One answer for one picker. The next export finds none left, which the port treats as a
    // cancelled picker.
    ui.answerSaveFile(QStringLiteral("/home/me/Quillet-Pro-AutoBackup.vrmail"));
    runTask(controller->_exportLastAutoBackup());
    ASSERT_EQ(ui.count(Kind::saveFile), 1);
    const UiSaveFileRequest request = ui.callsOf(Kind::saveFile)[0].saveFile;
    // The suggested name is a fixed one and not the name of the stored file, which carries a
    // number.
    EXPECT_EQ(request.suggestedName, QStringLiteral("Quillet-Pro-AutoBackup.vrmail"));
    EXPECT_EQ(request.bytes, QByteArrayLiteral("newest"));
    EXPECT_EQ(ui.snackBarTexts().last(), QStringLiteral("Encrypted backup exported."));

    // A cancelled picker says nothing.
    runTask(controller->_exportLastAutoBackup());
    EXPECT_EQ(ui.count(Kind::saveFile), 2);
    // Still the two notices from before, the missing backup and the successful export.
    EXPECT_EQ(ui.snackBarTexts().size(), 2);

    // A folder that cannot be made or read.
    QDir(backupFolder()).removeRecursively();
    // The folder has to be gone before a file can be created under the same path. With a plain
    // file in its place, no folder can be made or read below it.
    QDir(supportFolder()).removeRecursively();
    QFile blocker(supportFolder());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    runTask(controller->_exportLastAutoBackup());
    EXPECT_EQ(ui.snackBarTexts().last(), QStringLiteral("Could not export backup. Check file access."));
}

TEST_F(SettingsController, DiagnosticsWithoutAnEndpoint)
{
    // Consent was given at some earlier time. Without an endpoint it must not show as on, even
    // though the store says so.
    runTask(store->write(MailDiagnostics::consentKey, QStringLiteral("true")));
    auto controller = make();
    EXPECT_FALSE(controller->canUploadDiagnostics());
    EXPECT_EQ(controller->diagnosticsSubtitle(),
              QStringLiteral("Unavailable until an HTTPS diagnostic server is configured by RudoDizo. Reports remain "
                             "on this device."));
    runTask(controller->_loadDiagnostics());
    EXPECT_FALSE(controller->state().remoteConsent);
    runTask(controller->_changeReporting(true));
    // The request to switch reporting on is answered with a notice, and the state stays off.
    EXPECT_FALSE(controller->state().remoteConsent);
    EXPECT_EQ(ui.snackBarTexts(), QStringList{QStringLiteral("An HTTPS error collector must be configured first.")});

    // Copying and clearing the local log.
    runTask(MailDiagnostics::record(QStringLiteral("settings_test"), std::make_exception_ptr(std::runtime_error("x"))));
    runTask(controller->_copyDiagnostics());
    ASSERT_EQ(clipboard->texts.size(), 1);
    EXPECT_TRUE(clipboard->texts[0].contains(QStringLiteral("\"RudoDizo Mail anonymized diagnostics v1\"")));
    // The name passed to record() has to turn up in the copied text, which shows that the event
    // really came from the local log.
    EXPECT_TRUE(clipboard->texts[0].contains(QStringLiteral("settings_test")));
    runTask(controller->_clearDiagnostics());
    EXPECT_FALSE(stored(MailDiagnostics::eventsKey));
    // Skips the first notice, which came from the attempt to switch reporting on.
    EXPECT_EQ(ui.snackBarTexts().mid(1), (QStringList{QStringLiteral("Sanitized diagnostics copied to clipboard."),
                                                      QStringLiteral("Local diagnostic events cleared.")}));
}

TEST_F(SettingsController, DiagnosticsConsentWithAnEndpoint)
{
    InstallationSettings settings;
    settings.diagnosticsEndpoint = QStringLiteral("https://diagnostics.example.org/report");
    // The current settings are shared by the whole process, so they are set before the controller
    // is made.
    InstallationSettings::setCurrent(settings);
    auto controller = make();
    EXPECT_TRUE(controller->canUploadDiagnostics());
    runTask(controller->_changeReporting(true));
    EXPECT_TRUE(controller->state().remoteConsent);
    // Consent is written to the store as well as to the state, so it lasts beyond this controller.
    EXPECT_EQ(stored(MailDiagnostics::consentKey), QStringLiteral("true"));
    runTask(controller->_changeReporting(false));
    EXPECT_FALSE(controller->state().remoteConsent);
    EXPECT_EQ(ui.snackBarTexts(), (QStringList{QStringLiteral("Anonymous error reporting enabled."),
                                               QStringLiteral("Automatic error reporting disabled.")}));
    // Puts the defaults back, or later tests in this process would run with an endpoint. The
    // checks above are EXPECTs, so a failed one does not leave the test before this line.
    InstallationSettings::setCurrent(InstallationSettings{});
}

TEST_F(SettingsController, AppLockChangesThroughTheRootCallback)
{
    const struct {
        const char* name;
        // Three outcomes in one field: true and false are what the callback returns, and no value
        // makes it throw.
        std::optional<bool> answer;  // none: the callback fails
        bool enabled;
        QString notice;
    } cases[] = {
        {"accepted", true, true, QStringLiteral("Biometric App Lock enabled.")},
        {"refused", false, false,
         QStringLiteral("Could not change App Lock. Set up fingerprint or face unlock on your device, then try again.")},
        {"failed", std::nullopt, false,
         QStringLiteral("Could not change App Lock. Set up fingerprint or face unlock on your device, then try again.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedUiPort port;
        MailSettingsPageArguments args = arguments();
        const std::optional<bool> answer = c.answer;
        // The answer is captured by value, so the callback does not depend on the loop's own
        // variables. An exception thrown in the coroutine is kept in its task and comes out where
        // the controller awaits it.
        args.onAppLockChanged = [answer](bool) -> QCoro::Task<bool> {
            if (!answer)
                throw std::runtime_error("no device unlock");
            co_return *answer;
        };
        MailSettingsPageController controller(std::move(args), services(), &port);
        runTask(controller._changeAppLock(true));
        EXPECT_EQ(controller.state().appLockEnabled, c.enabled);
        // The busy flag must be cleared on each of the three ways out, the exception included, or
        // the switch would stay blocked.
        EXPECT_FALSE(controller.state().changingAppLock);
        EXPECT_EQ(port.snackBarTexts(), QStringList{c.notice});
    }
    // Without the callback (this platform) nothing happens.
    auto controller = make();
    // The fixture's arguments carry no callback, and that alone makes the change unavailable.
    EXPECT_FALSE(controller->canChangeAppLock());
    runTask(controller->_changeAppLock(true));
    EXPECT_TRUE(ui.calls().isEmpty());
    EXPECT_FALSE(controller->state().appLockEnabled);
}

TEST_F(SettingsController, ResultsAfterTheScreenClosedChangeNothing)
{
    auto controller = make();
    // Keeps the next dialog open until release() is called, which leaves room to close the screen
    // in between.
    ui.holdNext(Kind::viewDialog);
    bool done = false;
    // Runs the change without waiting for it. The lambda refers to local variables, so the test
    // has to see done before it returns.
    spawn([&]() -> QCoro::Task<void> {
        co_await controller->_configureBackup();
        done = true;
    });
    // Makes sure that the dialog is really open; closing the screen any earlier would test
    // something else.
    ASSERT_TRUE(ui.isWaiting(0));
    controller->close();
    // The answer itself is valid, with 7 days and thirteen characters. If nothing is shown or
    // changed, that is due to the closed screen and not to a refused input.
    ui.release(0, MailBackupScheduleAnswer{.intervalText = "7", .passphrase = "long enough 1", .passphraseEdited = true});
    ASSERT_TRUE(testutil::waitUntil([&] { return done; }));
    EXPECT_TRUE(ui.snackBarTexts().isEmpty());
    EXPECT_FALSE(controller->state().backupDays);
}
