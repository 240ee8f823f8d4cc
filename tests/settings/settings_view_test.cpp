// The settings screen's views offscreen, driven through their control keys:
// the hub's cards and their columns, the section pages and their rows, the
// preset tiles and the schedule dialog.

#include "data/backup/local_auto_backup.h"
#include "tests/settings/settings_window.h"
#include "ui/kit_focus.h"
#include "ui/kit_motion.h"
#include "ui/kit_theme.h"
#include "ui/kit_switch.h"
#include "widgets/mail_backup_schedule_dialog.h"
#include "widgets/mail_theme_preset_tile.h"
#include "ui/kit_drop_down.h"
#include "widgets/add_account_fields.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>

using settingstest::click;
using settingstest::settle;
using settingstest::SettingsFixture;
using settingstest::SettingsWindow;

namespace {

// Runs without kit motion: settle() gives the event loop only six rounds and waits for no time to
// pass, so the tests can look at a page straight after a click.
class SettingsViews : public SettingsFixture {
protected:
    void SetUp() override
    {
        SettingsFixture::SetUp();
        KitMotion::setScale(0);
    }
    // Opens the section of the card `id` and gives its page.
    MailSettingsSectionPage* openSection(SettingsWindow& window, const QString& id)
    {
        // find() searches only the page on top, so the hub must be on top here; a test closes one
        // section with finish() before it opens the next. The result is null when the card is
        // missing or another kind of page opened, and callers assert on it.
        QWidget* card = window.find(QStringLiteral("settings-section-") + id);
        EXPECT_TRUE(card) << id.toStdString();
        if (!card)
            return nullptr;
        click(card);
        return qobject_cast<MailSettingsSectionPage*>(window.top());
    }
};

// Gives a marker text for an absent label, so that the comparison fails with a readable message
// instead of a null pointer being followed, and an absent label differs from an empty one.
QString labelText(QWidget* root, const QString& name)
{
    auto* label = root->findChild<QLabel*>(name);
    return label ? label->text() : QStringLiteral("<missing>");
}

}  // namespace

TEST_F(SettingsViews, HubCardsStandInColumnsByWidth)
{
    SettingsWindow window(QSize(1280, 720), services());
    MailSettingsPage* page = window.open(arguments());
    ASSERT_TRUE(page);
    EXPECT_FALSE(window.find(QStringLiteral("settings-section-app-lock")));
    EXPECT_EQ(labelText(page, QStringLiteral("settings-section-accounts-subtitle")),
              QStringLiteral("2 connected · Add or remove accounts"));

    // The list runs up and then back down, so columns must be taken away as well as added. The
    // last two widths stand close on either side of a change: 760 still gives two columns, 740
    // gives one.
    const struct {
        int width;
        int columns;
    } sizes[] = {{420, 1}, {960, 2}, {1280, 3}, {1600, 4}, {760, 2}, {740, 1}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(size.width);
        window.resize(QSize(size.width, 900));
        EXPECT_EQ(page->cardColumns(), size.columns);
        // Cards in the same column share a left edge, so the number of distinct edges is the
        // number of columns in use. At 1280 the fourth card falls into a column already used, and
        // four cards give three edges.
        QSet<int> lefts;
        for (const QString id : {"appearance", "accounts", "backups", "privacy"}) {
            QWidget* card = window.find(QStringLiteral("settings-section-") + id);
            ASSERT_TRUE(card);
            lefts.insert(card->x());
            // The title and the subtitle stand together, whatever the cell's height.
            QWidget* title = window.find(QStringLiteral("settings-section-%1-title").arg(id));
            QWidget* subtitle = window.find(QStringLiteral("settings-section-%1-subtitle").arg(id));
            // The subtitle's top may lie at most 4 pixels below the title's bottom edge: a title
            // at y 10 with height 20 allows a subtitle at y 34 at the latest.
            EXPECT_LE(subtitle->y() - (title->y() + title->height()), 4);
            EXPECT_LE(card->geometry().right(), page->width());
        }
        EXPECT_EQ(lefts.size(), std::min(size.columns, 4));
    }
}

TEST_F(SettingsViews, RowsReachTheHomeScreenFlows)
{
    SettingsWindow window(QSize(960, 640), services());
    MailSettingsPage* page = window.open(arguments());
    ASSERT_TRUE(page);

    MailSettingsSectionPage* backups = openSection(window, QStringLiteral("backups"));
    ASSERT_TRUE(backups);
    EXPECT_EQ(backups->title(), QStringLiteral("Backup & Restore"));
    click(window.find(QStringLiteral("settings-export-backup")));
    click(window.find(QStringLiteral("settings-import-backup")));
    // The callbacks are coroutines started from the clicks, so the counts are awaited; a flow
    // started twice by one click would miss the equality and fail the wait.
    ASSERT_TRUE(testutil::waitUntil([&] { return calls.exports == 1 && calls.imports == 1; }));

    backups->finish();
    settle();
    MailSettingsSectionPage* accounts = openSection(window, QStringLiteral("accounts"));
    ASSERT_TRUE(accounts);
    EXPECT_EQ(labelText(accounts, QStringLiteral("settings-account-email-1")), QStringLiteral("ben@gmail.com"));
    auto* signOut = window.find<QPushButton>(QStringLiteral("settings-sign-out-1"));
    ASSERT_TRUE(signOut);
    EXPECT_EQ(signOut->text(), QStringLiteral("Sign out"));
    signOut->click();
    click(window.find(QStringLiteral("settings-add-new-account")));
    // Rows are numbered from 0, so the button ending in 1 must pass index 1, the account whose
    // address was checked above.
    ASSERT_TRUE(testutil::waitUntil([&] { return calls.adds == 1 && calls.signOuts == QList<int>{1}; }));
}

// After a sign-out the section and the hub show the accounts that are left.
TEST_F(SettingsViews, AfterASignOutTheSectionAndTheHubShowTheAccountsLeft)
{
    // Stands in for the home screen's own list. The callbacks hold it by reference, so it is
    // declared before the window, which is then destroyed first.
    QStringList home{QStringLiteral("ana@example.org"), QStringLiteral("bob@example.org")};
    MailSettingsPageArguments args = arguments(home);
    args.currentAccountEmails = [&home] { return home; };
    args.onSignOut = [&home](int index) -> QCoro::Task<bool> {
        home.removeAt(index);
        co_return true;
    };
    SettingsWindow window(QSize(960, 640), services());
    MailSettingsPage* hub = window.open(args);
    ASSERT_TRUE(hub);
    MailSettingsSectionPage* accounts = openSection(window, QStringLiteral("accounts"));
    ASSERT_TRUE(accounts);
    click(window.find(QStringLiteral("settings-sign-out-0")));
    // Signing out index 0 moves the second account up to row 0, so the row that disappears is
    // number 1; its absence shows that the section has been drawn again.
    ASSERT_TRUE(testutil::waitUntil([&] {
        settle();
        return !window.find(QStringLiteral("settings-sign-out-1"));
    }));
    EXPECT_EQ(labelText(accounts, QStringLiteral("settings-account-email-0")), QStringLiteral("bob@example.org"));
    // The hub lies under the section while this is read, so its subtitle must be refreshed without
    // the hub being opened again.
    EXPECT_EQ(labelText(hub, QStringLiteral("settings-section-accounts-subtitle")),
              QStringLiteral("1 connected · Add or remove accounts"));
}

TEST_F(SettingsViews, AccountsSectionWithoutAccounts)
{
    SettingsWindow window(QSize(960, 640), services());
    // The braces make an empty list; leaving the argument out would give the two default accounts.
    ASSERT_TRUE(window.open(arguments({})));
    MailSettingsSectionPage* accounts = openSection(window, QStringLiteral("accounts"));
    ASSERT_TRUE(accounts);
    EXPECT_FALSE(window.find(QStringLiteral("settings-sign-out-0")));
    EXPECT_TRUE(window.find(QStringLiteral("settings-add-new-account")));
    EXPECT_TRUE(window.find(QStringLiteral("settings-accounts-note")));
}

TEST_F(SettingsViews, PresetTilesAndGhostModeChangeTheAppearance)
{
    SettingsWindow window(QSize(960, 640), services());
    MailSettingsPage* page = window.open(arguments());
    ASSERT_TRUE(page);
    MailSettingsSectionPage* appearance = openSection(window, QStringLiteral("appearance"));
    ASSERT_TRUE(appearance);
    const QList<MailThemePresetTile*> tiles = appearance->findChildren<MailThemePresetTile*>();
    ASSERT_EQ(tiles.size(), 22);
    // Light presets first, then the dark ones, each in declared order.
    EXPECT_EQ(tiles.first()->objectName(), QStringLiteral("theme-preset-everyday"));
    EXPECT_EQ(tiles[3]->objectName(), QStringLiteral("theme-preset-lavender"));
    EXPECT_EQ(tiles.last()->objectName(), QStringLiteral("theme-preset-gamerDark"));
    EXPECT_TRUE(window.find<MailThemePresetTile>(QStringLiteral("theme-preset-everyday"))->isSelected());
    EXPECT_EQ(window.find<MailThemePresetTile>(QStringLiteral("theme-preset-midnight"))->accessibleName(),
              QStringLiteral("Midnight Focus theme"));

    click(window.find(QStringLiteral("theme-preset-midnight")));
    ASSERT_EQ(calls.appearances.size(), 1);
    EXPECT_EQ(calls.appearances[0].palette, MailPalette::midnight);
    // The section is drawn again with the new choice.
    auto* midnight = window.find<MailThemePresetTile>(QStringLiteral("theme-preset-midnight"));
    ASSERT_TRUE(midnight);
    EXPECT_TRUE(midnight->isSelected());
    EXPECT_FALSE(window.find<MailThemePresetTile>(QStringLiteral("theme-preset-everyday"))->isSelected());

    appearance->finish();
    settle();
    ASSERT_TRUE(openSection(window, QStringLiteral("privacy")));
    auto* ghost = window.find<KitSwitchTile>(QStringLiteral("settings-ghost-mode"));
    ASSERT_TRUE(ghost);
    EXPECT_FALSE(ghost->isChecked());
    click(ghost);
    ASSERT_EQ(calls.appearances.size(), 2);
    EXPECT_TRUE(calls.appearances[1].ghostMode);
    // The page opened with another palette, so midnight here shows that the ghost mode switch
    // changes the latest appearance, not the one the page was opened with.
    EXPECT_EQ(calls.appearances[1].palette, MailPalette::midnight);
    // Looked up again, since a change draws the section anew and the earlier pointer may belong to
    // a tile that is gone.
    ghost = window.find<KitSwitchTile>(QStringLiteral("settings-ghost-mode"));
    EXPECT_TRUE(ghost->isChecked());

    // Without an endpoint the consent switch is off and cannot be used.
    auto* share = window.find<KitSwitchTile>(QStringLiteral("settings-share-diagnostics"));
    ASSERT_TRUE(share);
    EXPECT_FALSE(share->isEnabled());
    EXPECT_FALSE(share->isChecked());
    EXPECT_TRUE(share->subtitle().startsWith(QStringLiteral("Unavailable until")));
}

// A preset chosen by keyboard far down the Appearance page, with the theme
// applied as the root applies it: the page is drawn again where it was, with
// the focus (and its ring) on the chosen tile, not at the top on Back. (The
// page starts in the preset's type and layout, so only the colours change
// and no height above the tile.)
TEST_F(SettingsViews, ChoosingAThemeByKeyboardKeepsThePlaceAndTheFocus)
{
    const struct {
        QSize size;
        const char* preset;
    } cases[] = {{QSize(1400, 900), "midnight"}, {QSize(960, 700), "gamerDark"}, {QSize(700, 900), "gamerDark"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size.width() << "x" << c.size.height() << " " << c.preset);
        const QString name = QStringLiteral("theme-preset-") + QString::fromLatin1(c.preset);
        MailAppearance start = MailAppearance::defaults();
        // Takes over only the preset's font and layout; the palette stays the default one, so the
        // choice below is still a change of colours.
        for (const MailThemePresetInfo& info : mailThemePresets()) {
            if (mailThemePresetName(info.value) == QString::fromLatin1(c.preset)) {
                start.font = info.font;
                start.layout = info.layout;
            }
        }
        KitTheme::instance().apply(start);
        SettingsWindow window(c.size, services());
        MailSettingsPageArguments args = arguments();
        args.appearance = start;
        // Records the call as the default callback does and also applies the theme, since it is
        // the theme change together with the redraw that could move the page or drop the focus.
        args.onAppearanceChanged = [this](MailAppearance appearance) {
            calls.appearances.append(appearance);
            KitTheme::instance().apply(appearance);
        };
        ASSERT_TRUE(window.open(args));
        MailSettingsSectionPage* appearance = openSection(window, QStringLiteral("appearance"));
        ASSERT_TRUE(appearance);
        auto* scroll = appearance->findChild<QScrollArea*>(QStringLiteral("settings-section-scroll"));
        ASSERT_TRUE(scroll);
        auto* tile = window.find<MailThemePresetTile>(name);
        ASSERT_TRUE(tile);
        // The reason is Tab so that the focus counts as coming from the keyboard, which the ring
        // check at the end relies on.
        tile->setFocus(Qt::TabFocusReason);
        scroll->ensureWidgetVisible(tile);
        settle();
        const int scrolled = scroll->verticalScrollBar()->value();
        ASSERT_GT(scrolled, 0) << "the tile lies below the first screen";
        // Where it stands in the view (a new theme may change the app bar above the view).
        const auto inView = [scroll](const QWidget* widget) { return widget->mapTo(scroll->viewport(), QPoint(0, 0)).y(); };
        const int before = inView(tile);

        // A key stroke is a press and a release; a Qt button acts on Space at the release, so both
        // are sent.
        for (const QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
            QKeyEvent key(type, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
            QApplication::sendEvent(tile, &key);
        }
        settle();
        ASSERT_EQ(calls.appearances.size(), 1);
        tile = window.find<MailThemePresetTile>(name);
        ASSERT_TRUE(tile);
        EXPECT_TRUE(tile->isSelected());
        EXPECT_GT(scroll->verticalScrollBar()->value(), 0);
        EXPECT_EQ(inView(tile), before);
        EXPECT_EQ(QApplication::focusWidget(), tile);
        EXPECT_TRUE(KitKeyboardFocus::shows(tile)) << "the ring stays";
        calls.appearances.clear();
    }
    // The theme is one object for the whole process, so the default goes back for the tests that
    // follow.
    KitTheme::instance().apply(MailAppearance{});
}

// Uses the switch three times, to cancel, to save and to turn off. The order matters: each part
// starts from the state the one before it left, and turning off needs the schedule saved before
// it.
TEST_F(SettingsViews, ScheduleSwitchAsksAndShowsTheSchedule)
{
    SettingsWindow window(QSize(960, 640), services());
    ASSERT_TRUE(window.open(arguments()));
    ASSERT_TRUE(openSection(window, QStringLiteral("backups")));
    auto* schedule = window.find<KitSwitchTile>(QStringLiteral("settings-scheduled-backups"));
    ASSERT_TRUE(schedule);
    EXPECT_EQ(schedule->subtitle(), QStringLiteral("Off"));

    // Cancelled: the switch shows off again and nothing is stored.
    click(schedule);
    KitModal* dialog = window.dialog();
    ASSERT_TRUE(dialog);
    auto* content = dialog->findChild<MailBackupScheduleDialog*>();
    ASSERT_TRUE(content);
    EXPECT_EQ(content->frequency()->currentText(), QStringLiteral("Daily"));
    EXPECT_EQ(content->interval()->input()->text(), QStringLiteral("1"));
    EXPECT_EQ(content->passphrase()->label(), QStringLiteral("Create backup passphrase (10+ characters)"));
    dialog->findChild<QPushButton*>(QStringLiteral("backup-schedule-cancel"))->click();
    settle();
    EXPECT_FALSE(window.dialog());
    schedule = window.find<KitSwitchTile>(QStringLiteral("settings-scheduled-backups"));
    EXPECT_FALSE(schedule->isChecked());
    EXPECT_FALSE(stored(LocalAutoBackup::intervalKey));

    // Weekly with a passphrase.
    click(schedule);
    dialog = window.dialog();
    ASSERT_TRUE(dialog);
    content = dialog->findChild<MailBackupScheduleDialog*>();
    content->frequency()->setCurrentIndex(1);
    // Setting the index in code is not a user's choice, so the signal that a choice sends is sent
    // by hand; afterwards the interval field must hold the 7 days of a week.
    Q_EMIT content->frequency()->activated(1);
    EXPECT_EQ(content->interval()->input()->text(), QStringLiteral("7"));
    QLineEdit* secret = content->passphrase()->input();
    secret->setText(QStringLiteral("a long passphrase"));
    // QLineEdit sends textEdited only for typing, not for setText, so it is sent by hand too. The
    // text has 17 characters, above the 10 that the label asks for.
    Q_EMIT secret->textEdited(secret->text());
    dialog->findChild<QPushButton*>(QStringLiteral("backup-schedule-save"))->click();
    // Saving may run on after the click, so the interval is awaited. The passphrase is then read
    // without another wait, so this test needs it to be stored by the time the interval is.
    ASSERT_TRUE(testutil::waitUntil([&] { return stored(LocalAutoBackup::intervalKey).has_value(); }));
    EXPECT_EQ(stored(LocalAutoBackup::intervalKey), QStringLiteral("7"));
    EXPECT_EQ(stored(LocalAutoBackup::passphraseKey), QStringLiteral("a long passphrase"));
    // The tile is looked up in every round because it can be replaced while the section is
    // redrawn; a missing tile counts as not ready yet.
    ASSERT_TRUE(testutil::waitUntil([&] {
        auto* tile = window.find<KitSwitchTile>(QStringLiteral("settings-scheduled-backups"));
        return tile && tile->isChecked();
    }));
    EXPECT_EQ(window.find<KitSwitchTile>(QStringLiteral("settings-scheduled-backups"))->subtitle(),
              QStringLiteral("Every 7 day(s) · when app is next opened"));

    // Off again at once.
    click(window.find(QStringLiteral("settings-scheduled-backups")));
    // Turning off removes the interval key without asking anything, and the passphrase must be
    // gone with it, so no secret stays behind without a schedule.
    ASSERT_TRUE(testutil::waitUntil([&] { return !stored(LocalAutoBackup::intervalKey).has_value(); }));
    EXPECT_FALSE(window.dialog());
    EXPECT_FALSE(stored(LocalAutoBackup::passphraseKey));
}

TEST_F(SettingsViews, SectionsOnlyByTheirTitles)
{
    SettingsWindow window(QSize(960, 640), services());
    MailSettingsPage* page = window.open(arguments());
    ASSERT_TRUE(page);
    // Calls the controller directly instead of clicking a card; a title that names no section must
    // still open a page, one that says the section is unavailable.
    spawn(page->controller()->_openSettingsSection(QStringLiteral("Sync")));
    settle();
    EXPECT_EQ(labelText(window.top(), QStringLiteral("settings-section-unavailable")),
              QStringLiteral("Section unavailable"));
    window.top()->finish();
    settle();

    // The lock's section has no card here; without the root's callback its switch cannot be used.
    spawn(page->controller()->_openSettingsSection(QStringLiteral("App Lock")));
    settle();
    auto* lock = window.find<KitSwitchTile>(QStringLiteral("settings-biometric-app-lock"));
    ASSERT_TRUE(lock);
    EXPECT_FALSE(lock->isEnabled());
    EXPECT_FALSE(window.find(QStringLiteral("settings-app-lock-progress")));
}
