// Pictures of the settings hub, its sections and the schedule dialog, light
// and dark, at the window sizes people use; offscreen in the ordinary run,
// saved under Xvfb through scripts/screens.sh (QP_SCREENS_DIR).

#include "core/app_assets.h"
#include "data/backup/local_auto_backup.h"
#include "tests/settings/settings_window.h"
#include "tests/support/focus_walk.h"
#include "ui/kit_motion.h"
#include "ui/kit_switch.h"
#include "ui/kit_theme.h"

#include <QDir>
#include <QKeyEvent>
#include <QScrollArea>
#include <QScrollBar>

#include <span>

using settingstest::click;
using settingstest::settle;
using settingstest::SettingsFixture;
using settingstest::SettingsWindow;

namespace {

// A window size to take pictures at. The name goes into the picture's file name and the test
// trace, so two sizes in one list must not share a name, or the later picture overwrites the
// earlier.
struct Size {
    const char* name;
    int width;
    int height;
};
// The sizes of the plain pictures: shoot() uses them when it gets no focus key, and the sign-out
// test uses them directly.
const Size kSizes[] = {{"1280x720", 1280, 720}, {"960x640", 960, 640}, {"420x800", 420, 800}};
// The sizes shoot() switches to when a control is to be shown holding the keyboard focus.
const Size kFocusSizes[] = {{"1400x900", 1400, 900}, {"960x700", 960, 700}, {"700x900", 700, 900}};

// Holds the steps the tests here share. The theme is one object for the whole process, so each
// picture applies its look before its window is built, and TearDown puts the default back.
class SettingsScreens : public SettingsFixture {
protected:
    void SetUp() override
    {
        SettingsFixture::SetUp();
        AppAssets::setDataDir(QStringLiteral(QP_BUILT_DATA_DIR));
        // Motion scaled to zero, so that a picture is not taken halfway through a transition.
        KitMotion::setScale(0);
    }
    void TearDown() override
    {
        // Back to the default look while the base fixture still stands; otherwise the next test in
        // this process would start with the last theme applied here.
        KitTheme::instance().apply(MailAppearance{});
        SettingsFixture::TearDown();
    }

    using Looks = QList<std::pair<QString, MailAppearance>>;
    // The default appearance serves as the light look. The strings end up in the file names.
    static Looks lightAndDark()
    {
        return {{QStringLiteral("light"), MailAppearance{}},
                {QStringLiteral("dark"), MailAppearance::fromPreset(MailThemePreset::midnight)}};
    }

    // Takes `scene` at every size in every look after `open` set it up; with
    // `focus`, the control of that key holds the focus Tab gave it.
    void shoot(const QString& scene, const std::function<void(SettingsWindow&)>& open, const Looks& looks = lightAndDark(),
               const QString& focus = {})
    {
        // With the two default looks and three sizes, one call goes through six windows. A failed
        // ASSERT in this function ends the whole call, so the combinations after it are not taken.
        for (const auto& [look, appearance] : looks) {
            KitTheme::instance().apply(appearance);
            // Spans give both branches one type, so the two lists may grow to different lengths.
            for (const Size& size : focus.isEmpty() ? std::span<const Size>(kSizes) : std::span<const Size>(kFocusSizes)) {
                SCOPED_TRACE(scene.toStdString() + " " + size.name + " " + look.toStdString());
                // A new window for every combination, so no scroll position, focus or open dialog
                // carries over from the one before.
                SettingsWindow window(QSize(size.width, size.height), services());
                MailSettingsPageArguments args = arguments();
                // The page is told the same look that the theme was just given, so what it shows
                // as chosen agrees with how it is drawn.
                args.appearance = appearance;
                ASSERT_TRUE(window.open(args));
                // A failed ASSERT inside `open` returns only from that callback: the test counts
                // as failed, but the steps below still run.
                open(window);
                settle();
                if (!focus.isEmpty()) {
                    // A widget reports hasFocus() only while its window is the active one, so this
                    // comes before the focus is set.
                    QApplication::setActiveWindow(&window.window);
                    QWidget* control = window.find(focus);
                    ASSERT_TRUE(control) << focus.toStdString();
                    // The Tab reason tells the control that the focus came from the keyboard.
                    // setFocus() does not scroll, so the loop below goes up through the parents
                    // and scrolls every area around the control, nested ones too.
                    control->setFocus(Qt::TabFocusReason);
                    // Where Tab would have scrolled it.
                    for (QWidget* at = control->parentWidget(); at; at = at->parentWidget())
                        if (auto* scroll = qobject_cast<QScrollArea*>(at))
                            scroll->ensureWidgetVisible(control);
                    // After this the earlier pointer may belong to a control that was replaced, so
                    // the control is looked up again by name before it is used.
                    settle();
                    // A section drawn again meanwhile hands the focus to its new control of that name.
                    control = window.find(focus);
                    ASSERT_TRUE(control && control->hasFocus()) << focus.toStdString();
                }
                // Nothing stands out of the window sideways.
                for (QScrollArea* scroll : window.top()->findChildren<QScrollArea*>())
                    EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible()) << scroll->objectName().toStdString();
                // Comes after the checks, which therefore also run when no pictures are saved.
                savePicture(window, scene, size, look);
            }
        }
    }
    // Into QP_SCREENS_DIR when it is set (scripts/screens.sh).
    static void savePicture(SettingsWindow& window, const QString& scene, const Size& size, const QString& look)
    {
        // Unset and empty both mean an ordinary run: nothing is written and the test goes on.
        const QString dir = qEnvironmentVariable("QP_SCREENS_DIR");
        if (dir.isEmpty())
            return;
        QDir().mkpath(dir);
        // The hub at the first size in the light look becomes settings-hub-1280x720-light.png. All
        // four values go into one arg() call, so a percent sign in the directory is not taken for
        // a placeholder.
        const QString path =
            QStringLiteral("%1/settings-%2-%3-%4.png").arg(dir, scene, QString::fromLatin1(size.name), look);
        ASSERT_TRUE(window.window.grab().save(path)) << path.toStdString();
    }
    // Where a person starts on a page just opened: the first stop after the page.
    static void enterPage(SettingsWindow& window)
    {
        // Focus can move only in an active window. The page itself takes the focus first, so that
        // one Tab lands on its first control wherever the focus was before.
        QApplication::setActiveWindow(&window.window);
        window.top()->setFocus();
        focuswalk::tab();
    }
    // Returns the step that opens a section from the hub, to be handed to shoot() or called at
    // once. The id is captured by value because the returned function outlives this call.
    // "accounts" clicks the card settings-section-accounts; the cast at the end fails if the hub
    // is still on top.
    static std::function<void(SettingsWindow&)> section(const QString& id)
    {
        return [id](SettingsWindow& window) {
            QWidget* card = window.find(QStringLiteral("settings-section-") + id);
            ASSERT_TRUE(card);
            click(card);
            ASSERT_TRUE(qobject_cast<MailSettingsSectionPage*>(window.top()));
        };
    }
};

}  // namespace

TEST_F(SettingsScreens, Hub)
{
    shoot(QStringLiteral("hub"), [](SettingsWindow&) {});
}

TEST_F(SettingsScreens, HubWithACustomTheme)
{
    MailCustomStyle style;
    style.background = 0xFF1E2A24;
    style.surface = 0xFF2A3A32;
    style.accent = 0xFFE8B04A;
    style.text = 0xFFF2EEDC;
    style.radius = 8;
    style.textScale = 1.15;
    MailAppearance custom = MailAppearance::fromPreset(MailThemePreset::forest);
    custom.custom = style;
    // The scene is "hub" again; only the look "custom" keeps these files apart from those of the
    // Hub test.
    shoot(QStringLiteral("hub"), [](SettingsWindow&) {}, {{QStringLiteral("custom"), custom}});
}

TEST_F(SettingsScreens, Sections)
{
    shoot(QStringLiteral("appearance"), section(QStringLiteral("appearance")));
    shoot(QStringLiteral("appearance-dark-presets"), [](SettingsWindow& window) {
        section(QStringLiteral("appearance"))(window);
        auto* scroll = window.find<QScrollArea>(QStringLiteral("settings-section-scroll"));
        QWidget* tile = window.find(QStringLiteral("theme-preset-midnight"));
        ASSERT_TRUE(scroll && tile);
        // The layout has to be finished before the tile's position is read.
        settle();
        // The position is taken within the scrolled content, so it does not depend on the current
        // scroll value. A tile at 900 gives 780, which leaves 120 pixels above it; one at 80 gives
        // -40, which the scroll bar limits to 0.
        scroll->verticalScrollBar()->setValue(tile->mapTo(scroll->widget(), QPoint(0, 0)).y() - 120);
    });
    shoot(QStringLiteral("accounts"), section(QStringLiteral("accounts")));
    shoot(QStringLiteral("privacy"), section(QStringLiteral("privacy")));
}

// The Appearance page right after a preset was chosen by keyboard (the theme
// applied as the root applies it): in its place, the chosen tile focused.
TEST_F(SettingsScreens, AppearanceAfterAChange)
{
    const Size sizes[] = {{"1400x900", 1400, 900}, {"960x700", 960, 700}, {"700x900", 700, 900}};
    // Each look starts from one preset and chooses another, so the key press makes a real change.
    const struct {
        const char* look;
        MailThemePreset from;
        const char* chosen;
    } looks[] = {{"light", MailThemePreset::everyday, "gamerLight"}, {"dark", MailThemePreset::midnight, "gamerDark"}};
    for (const auto& look : looks) {
        for (const Size& size : sizes) {
            SCOPED_TRACE(std::string(size.name) + " " + look.look);
            const MailAppearance start = MailAppearance::fromPreset(look.from);
            KitTheme::instance().apply(start);
            SettingsWindow window(QSize(size.width, size.height), services());
            MailSettingsPageArguments args = arguments();
            args.appearance = start;
            args.onAppearanceChanged = [](MailAppearance appearance) { KitTheme::instance().apply(appearance); };
            ASSERT_TRUE(window.open(args));
            section(QStringLiteral("appearance"))(window);
            QApplication::setActiveWindow(&window.window);
            const QString name = QStringLiteral("theme-preset-") + QString::fromLatin1(look.chosen);
            QWidget* tile = window.find(name);
            ASSERT_TRUE(tile);
            tile->setFocus(Qt::TabFocusReason);
            window.find<QScrollArea>(QStringLiteral("settings-section-scroll"))->ensureWidgetVisible(tile);
            settle();
            // A whole key stroke, since Qt's buttons click on the release of Space. sendEvent()
            // delivers at once, so the event can live on the stack.
            for (const QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
                QKeyEvent key(type, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
                QApplication::sendEvent(tile, &key);
            }
            settle();
            // Looked up by name again, because the change may have replaced the tile that was
            // pressed.
            ASSERT_TRUE(window.find(name)->hasFocus());
            savePicture(window, QStringLiteral("appearance-after-change"), size, QString::fromLatin1(look.look));
        }
    }
}

// "Mail Accounts" right after a sign-out made there, and the hub behind it:
// both show the accounts that are left.
TEST_F(SettingsScreens, AccountsAfterASignOut)
{
    for (const auto& [look, appearance] : lightAndDark()) {
        KitTheme::instance().apply(appearance);
        for (const Size& size : kSizes) {
            SCOPED_TRACE(std::string(size.name) + " " + look.toStdString());
            // The callbacks below hold this list by reference, so it is declared before the
            // arguments and the window and outlives both.
            QStringList home{QStringLiteral("ana@example.org"), QStringLiteral("ben@gmail.com")};
            MailSettingsPageArguments args = arguments(home);
            args.appearance = appearance;
            args.currentAccountEmails = [&home] { return home; };
            // Nothing is awaited here, so the account is gone from the list before the page learns
            // of the success. Index 0 removes the first address and leaves the second.
            args.onSignOut = [&home](int index) -> QCoro::Task<bool> {
                home.removeAt(index);
                co_return true;
            };
            SettingsWindow window(QSize(size.width, size.height), services());
            MailSettingsPage* hub = window.open(args);
            ASSERT_TRUE(hub);
            section(QStringLiteral("accounts"))(window);
            click(window.find(QStringLiteral("settings-sign-out-0")));
            // Two accounts have the rows 0 and 1. The one left moves up to row 0, so only the
            // disappearance of row 1 shows that the list was drawn again.
            ASSERT_TRUE(testutil::waitUntil([&] {
                settle();
                return !window.find(QStringLiteral("settings-sign-out-1"));
            }));
            savePicture(window, QStringLiteral("accounts-signed-out"), size, look);
            window.top()->finish();
            settle();
            // The same hub object as before the sign-out, so the next picture shows whether it
            // took up the change by itself.
            ASSERT_EQ(window.top(), hub);
            savePicture(window, QStringLiteral("hub-signed-out"), size, look);
        }
    }
}

// The controls that Tab reached, marked as the kit marks keyboard focus.
TEST_F(SettingsScreens, KeyboardFocus)
{
    // The key both finds the control and names the scene, as in focus-settings-sign-out-0.
    const struct {
        const char* section;
        const char* key;
    } shots[] = {{"accounts", "settings-sign-out-0"},
                 {"accounts", "kit-app-bar-back"},
                 {"accounts", "settings-add-new-account"},
                 {"appearance", "theme-preset-ocean"},
                 {"appearance", "theme-preset-everyday"},
                 {"privacy", "settings-ghost-mode-switch"}};
    for (const auto& shot : shots)
        shoot(QStringLiteral("focus-") + QLatin1String(shot.key), section(QLatin1String(shot.section)), lightAndDark(),
              QLatin1String(shot.key));
    // The hub's cards.
    for (const char* card : {"settings-section-appearance", "settings-section-privacy"})
        shoot(QStringLiteral("focus-") + QLatin1String(card), [](SettingsWindow&) {}, lightAndDark(),
              QLatin1String(card));
}

TEST_F(SettingsScreens, BackupsAndScheduleDialog)
{
    shoot(QStringLiteral("backups"), section(QStringLiteral("backups")));
    shoot(QStringLiteral("schedule-dialog"), [](SettingsWindow& window) {
        section(QStringLiteral("backups"))(window);
        click(window.find(QStringLiteral("settings-backup-frequency")));
        KitModal* dialog = window.dialog();
        ASSERT_TRUE(dialog);
        // The geometry is relative to the card's parent, so the comparison relies on that parent
        // starting at the window's top left corner.
        const QRect card = dialog->card()->geometry();
        EXPECT_TRUE(QRect(QPoint(0, 0), window.window.size()).contains(card));
    });
}

TEST_F(SettingsScreens, ScheduleDialogOfAStoredSchedule)
{
    LocalAutoBackup backup(store, supportFolder());
    // Stored before any window opens, so every window shoot() builds finds the schedule in place.
    runTask(backup.configure(14, QStringLiteral("stored passphrase 1")));
    shoot(QStringLiteral("schedule-dialog-14-days"), [](SettingsWindow& window) {
        section(QStringLiteral("backups"))(window);
        // The switch turns on once the stored schedule has reached the page; the dialog is opened
        // only then. The tile is looked up on every try, as the section may be drawn again
        // meanwhile.
        ASSERT_TRUE(testutil::waitUntil([&] {
            auto* tile = window.find<KitSwitchTile>(QStringLiteral("settings-scheduled-backups"));
            return tile && tile->isChecked();
        }));
        click(window.find(QStringLiteral("settings-backup-frequency")));
        ASSERT_TRUE(window.dialog());
    });
}

// The hub and each of its sections by keyboard alone: Tab goes round every
// control once and back with Shift+Tab, each stop shows the focus ring and
// has a name; Enter opens a focused card and runs a focused row as Space does.
TEST_F(SettingsScreens, TheHubAndEverySectionGoRoundByTab)
{
    for (const QSize size : {QSize(1400, 900), QSize(960, 700), QSize(700, 900)}) {
        for (const MailAppearance& look : {MailAppearance{}, MailAppearance::fromPreset(MailThemePreset::midnight)}) {
            SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height() << (look.isDark() ? " dark" : " light"));
            KitTheme::instance().apply(look);
            SettingsWindow window(size, services());
            MailSettingsPageArguments args = arguments();
            args.appearance = look;
            MailSettingsPage* hub = window.open(args);
            ASSERT_TRUE(hub);
            enterPage(window);
            // Walked once per window and compared with each card below by pointer, so the hub must
            // keep its card widgets while sections open and close.
            const QList<QWidget*> round = focuswalk::walkRound(hub);
            for (const char* id : {"appearance", "accounts", "backups", "privacy"}) {
                SCOPED_TRACE(id);
                QWidget* card = window.find(QStringLiteral("settings-section-") + QLatin1String(id));
                ASSERT_TRUE(card);
                EXPECT_TRUE(round.contains(card));
                card->setFocus(Qt::TabFocusReason);
                // The keypad's Enter is a different key in Qt from the main Return, which is
                // pressed further down; between them both are covered.
                focuswalk::press(Qt::Key_Enter, Qt::KeypadModifier);
                ASSERT_NE(window.top(), hub) << "keypad Enter opens the section";
                enterPage(window);
                focuswalk::walkRound(window.top());
                if (QLatin1String(id) == QLatin1String("accounts")) {
                    // A row as a button: Enter on "Add new account" runs it.
                    const int before = calls.adds;
                    window.find(QStringLiteral("settings-add-new-account"))->setFocus(Qt::TabFocusReason);
                    focuswalk::press(Qt::Key_Return);
                    // The counter belongs to the fixture and keeps its value across windows, so
                    // the difference is checked, not the total.
                    EXPECT_EQ(calls.adds, before + 1);
                    ASSERT_NE(window.top(), nullptr);
                    // The row may already have closed the section. Then finish() below would close
                    // the hub itself, so the loop goes straight to the next card.
                    if (window.top() == hub)
                        continue;
                }
                window.top()->finish();
                settingstest::settle();
                // The next card is looked up and focused on the hub, so the section must be closed
                // by now.
                ASSERT_EQ(window.top(), hub);
            }
        }
    }
}
