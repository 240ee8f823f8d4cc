// The theme editor's view offscreen: which layout each width gets, that every
// control can be scrolled into the window, and what the controls show; and
// its pictures for people under Xvfb (QP_SCREENS_DIR).

#include "core/app_assets.h"
#include "core/async.h"
#include "data/appearance/mail_theme_document.h"
#include "platform/file_secure_store.h"
#include "tests/support/kit_view_test.h"
#include "tests/support/kit_page_window.h"
#include "tests/support/coro.h"
#include "tests/support/faulty_secure_store.h"
#include "tests/support/file_dialog_keys.h"
#include "tests/support/focus_walk.h"
#include "tests/support/qstring_printer.h"
#include "tests/support/wheel_notch.h"
#include "ui/kit_focus.h"
#include "ui/kit_modal.h"
#include "ui/kit_motion.h"
#include "ui/kit_theme.h"
#include "ui/kit_ui_port.h"
#include "ui/page_stack.h"
#include "ui/snack_bar_host.h"
#include "ui/window_layers.h"
#include "widgets/mail_custom_theme_page.h"
#include "widgets/mail_theme_color_dialog.h"
#include "widgets/mail_theme_preview.h"

#include <QAbstractSlider>
#include <QAccessible>
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using Controller = MailCustomThemePageController;
using Op = FaultySecureStore::Operation;

// Object names that EveryControlCanBeScrolledIntoTheWindow looks up with findChild, so each entry
// must match a widget's objectName exactly. A control renamed in the page fails that lookup by
// name.
const char* const kControls[] = {
    "theme-name",          "theme-saved-themes",   "theme-app-font",        "theme-reading-font",
    "theme-inbox-layout",  "theme-reader-layout",  "theme-card-style",      "theme-color-background",
    "theme-color-reader-text", "theme-readability-note", "theme-slider-text-scale", "theme-slider-reader-width",
    "theme-apply",         "theme-save",           "theme-import",          "theme-export",
};

// Runs a fixed number of passes over the pending events, because handling one batch can post the
// next (layout, then paint, then a resumed task). It waits for no particular result, so anything
// that takes an unknown time goes through testutil::waitUntil instead.
void settle(int rounds = 10)
{
    for (int i = 0; i < rounds; ++i)
        QApplication::processEvents();
}

// A shown window with the editor registered.
struct EditorWindow : KitPageWindow {
    // The page has to be registered on the port before a test asks openPage for it by name. The
    // store is handed over here, so every page this window opens reads and writes the same one.
    EditorWindow(QSize size, SecureStorePtr store) : KitPageWindow(size)
    {
        registerMailCustomThemePage(port, std::move(store));
        window.show();
    }
    // Opens the editor and returns it once the controller has read the saved themes. It returns a
    // value, so it can only use EXPECT; on failure it still returns, possibly null, and callers
    // check with ASSERT_TRUE. Tests where the saved themes cannot be read open the page by hand,
    // since the wait here is for savedThemesRead.
    MailCustomThemePage* open(MailAppearance appearance, std::function<void(MailAppearance)> onApply = {})
    {
        // The task is spawned rather than run to its end, because the test goes on working with
        // the page while it is open.
        spawn(port.openPage({mailCustomThemePageName, MailCustomThemePageArguments{appearance, std::move(onApply)}}));
        settle();
        auto* page = qobject_cast<MailCustomThemePage*>(layers->pages()->top());
        EXPECT_TRUE(testutil::waitUntil([&] { return page && page->controller()->state().savedThemesRead; }));
        settle();
        return page;
    }
    // Finishes the modals a test left open, such as the colour dialog at the end of the Tab walk,
    // and lets the tasks waiting on them run on. This happens while the inherited window, port and
    // layers still exist, as the base part is destroyed only after this body.
    ~EditorWindow()
    {
        for (KitOverlay* overlay : layers->overlays())
            if (auto* modal = qobject_cast<KitModal*>(overlay))
                modal->finish();
        settle();
    }
};

// Where a widget is in the window's own coordinates.
QRect inWindow(QWidget* widget, QWidget* window) { return QRect(widget->mapTo(window, QPoint(0, 0)), widget->size()); }

// A custom look whose values the tests can tell from the defaults: corners of 10 where the default
// slider shows 18.00, elevated cards where the default is outlined.
// TheControlsShowAndChangeTheDraft checks the font, card style and accent from here, so a change
// to those must be made there too.
MailAppearance customAppearance()
{
    MailAppearance appearance;
    appearance.palette = MailPalette::ocean;
    appearance.font = MailFont::nunito;
    appearance.layout = MailLayout::cards;
    // Colours are 0xAARRGGBB with full alpha. The page shows them without the alpha: the accent
    // 0xFFF2B84B reads "#F2B84B". The font family is the bundled name, which the reading font list
    // shows as "Lora".
    appearance.custom = MailCustomStyle{}.copyWith({
        .background = 0xFF0F2A2E,
        .surface = 0xFF183C42,
        .accent = 0xFFF2B84B,
        .text = 0xFFE8F4F2,
        .readerBackground = 0xFFFFF8EC,
        .readerText = 0xFF2B2118,
        .bodyFontFamily = QStringLiteral("Quilletlora"),
        .bodySize = 17.0,
        .radius = 10.0,
        .cardStyle = MailCardStyle::elevated,
    });
    return appearance;
}

// Gives each test its own store in a temporary directory. The store outlives the windows, so a
// test can open several editors in turn over the same saved themes.
class ThemeEditorView : public KitViewTest {
protected:
    // KitTheme is one instance for the whole process, so a look applied by an earlier test would
    // still be in force here without this reset to the default.
    void SetUp() override
    {
        KitViewTest::SetUp();
        KitTheme::instance().apply(MailAppearance{});
    }
    // Replaces the whole saved list with one entry for each name. The entries carry the same
    // appearance and differ only in their names.
    void storeThemes(const QStringList& themeNames)
    {
        QList<MailSavedTheme> themes;
        for (const QString& name : themeNames)
            themes.append({name, MailThemeDocument::encode(name, customAppearance())});
        // Written through inner(), past the faulty wrapper, so this setup neither uses up a
        // failure set with failOn nor counts among the operations a test expects the editor to
        // make.
        runTask(store->inner()->write(Controller::storageKey, Controller::encodeSavedThemes(themes)));
    }

    // Declared before the store, so it is destroyed after it: the directory is removed only once
    // the fixture has let go of the files in it.
    QTemporaryDir dir;
    std::shared_ptr<FaultySecureStore> store = std::make_shared<FaultySecureStore>(std::make_shared<FileSecureStore>(
        dir.filePath(QStringLiteral("store")), dir.filePath(QStringLiteral("store.key"))));
};

TEST_F(ThemeEditorView, EveryControlCanBeScrolledIntoTheWindow)
{
    storeThemes({QStringLiteral("Evening reading")});
    // 900 and 899 pin the switch between the layouts: 900 wide still has two columns, 899 has one.
    // The other sizes lie well to either side.
    const struct {
        QSize size;
        bool twoColumns;
    } cases[] = {
        {{1280, 720}, true}, {{960, 640}, true}, {{900, 640}, true}, {{899, 640}, false}, {{420, 800}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size.width() << "x" << c.size.height());
        EditorWindow editor(c.size, store);
        MailCustomThemePage* page = editor.open(MailAppearance{});
        ASSERT_TRUE(page);
        EXPECT_EQ(page->width(), c.size.width());
        EXPECT_EQ(page->isTwoColumns(), c.twoColumns);
        // The two layouts use different scroll areas, told apart by object name below, so the test
        // asks the page for the current one instead of looking one up itself.
        QScrollArea* scroll = page->controlsScrollArea();
        ASSERT_TRUE(scroll->isVisible());
        EXPECT_EQ(scroll->objectName(),
                  c.twoColumns ? QStringLiteral("theme-editor-controls") : QStringLiteral("theme-editor-scroll"));
        // Taken once for all the controls: scrolling moves the content under the viewport, while
        // the viewport stays where it is in the window.
        const QRect viewport = inWindow(scroll->viewport(), &editor.window);
        EXPECT_TRUE(editor.window.rect().contains(viewport)) << viewport.height();
        for (const char* key : kControls) {
            SCOPED_TRACE(key);
            auto* control = page->findChild<QWidget*>(QString::fromLatin1(key));
            ASSERT_TRUE(control);
            EXPECT_TRUE(control->isVisible());
            EXPECT_TRUE(scroll->widget()->isAncestorOf(control));
            EXPECT_GT(control->width(), 0);
            // The whole control, as a person scrolls to it (a field's own
            // ensureWidgetVisible only shows its cursor).
            const QRect placed(control->mapTo(scroll->widget(), QPoint(0, 0)), control->size());
            // Half the height as margin around the centre takes in the whole control, and the
            // extra pixel covers rounding. A control at y 100 and 40 high has its centre at 119
            // and a margin of 21, so 98 to 140 is brought into view and its own 100 to 139 lies
            // within that.
            scroll->ensureVisible(placed.center().x(), placed.center().y(), 0, placed.height() / 2 + 1);
            settle(2);
            EXPECT_TRUE(viewport.contains(inWindow(control, &editor.window)))
                << inWindow(control, &editor.window).y() << " in " << viewport.y() << "+" << viewport.height()
                << " content " << scroll->widget()->height() << " max " << scroll->verticalScrollBar()->maximum()
                << " at " << scroll->verticalScrollBar()->value();
        }
        // The last button is reachable: the scroll range goes at least that far.
        auto* exportButton = page->findChild<QWidget*>(QStringLiteral("theme-export"));
        // The furthest content line that can be shown is the bar's maximum plus one viewport
        // height, so the button's bottom edge must not lie below it.
        EXPECT_LE(exportButton->mapTo(scroll->widget(), QPoint(0, exportButton->height())).y(),
                  scroll->verticalScrollBar()->maximum() + scroll->viewport()->height());
        auto* preview = page->findChild<QWidget*>(QStringLiteral("floating-live-theme-preview"));
        EXPECT_EQ(preview->isVisible(), c.twoColumns);
        if (c.twoColumns)
            EXPECT_TRUE(editor.window.rect().contains(inWindow(preview, &editor.window)));
        // A preview is visible in both layouts. In one column it cannot be inside the floating
        // one, which was just found hidden.
        EXPECT_TRUE(page->findChild<MailThemePreview*>()->isVisible());
    }
}

// One draft is carried through the whole test: a saved theme is loaded, then renamed, then changed
// by list, slider and colour dialog, and applied at the end. Later checks rest on earlier steps,
// such as the dialog starting from the loaded accent.
TEST_F(ThemeEditorView, TheControlsShowAndChangeTheDraft)
{
    storeThemes({QStringLiteral("Evening reading"), QStringLiteral("Work")});
    EditorWindow editor({1280, 720}, store);
    QList<MailAppearance> applied;
    MailCustomThemePage* page = editor.open(MailAppearance{}, [&](MailAppearance a) { applied.append(a); });
    ASSERT_TRUE(page);
    Controller* controller = page->controller();

    auto* saved = page->findChild<QComboBox*>(QStringLiteral("theme-saved-themes"));
    ASSERT_EQ(saved->count(), 2);
    EXPECT_EQ(saved->currentIndex(), -1);
    saved->setCurrentIndex(0);
    // QComboBox emits activated only for a choice made by the user, not for setCurrentIndex, so
    // the test emits it to stand for the click.
    Q_EMIT saved->activated(0);
    settle(2);
    EXPECT_EQ(page->findChild<QLineEdit*>(QStringLiteral("theme-name"))->text(), QStringLiteral("Evening reading"));
    // The list works as a menu: loading a theme puts it back to no selection rather than leaving
    // the loaded name standing in it.
    EXPECT_EQ(saved->currentIndex(), -1);
    EXPECT_EQ(page->findChild<QComboBox*>(QStringLiteral("theme-app-font"))->currentText(), QStringLiteral("Nunito"));
    EXPECT_EQ(page->findChild<QComboBox*>(QStringLiteral("theme-reading-font"))->currentText(), QStringLiteral("Lora"));
    EXPECT_EQ(page->findChild<QComboBox*>(QStringLiteral("theme-card-style"))->currentText(), QStringLiteral("elevated"));
    EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("theme-color-accent-hex"))->text(), QStringLiteral("#F2B84B"));
    // Delete goes by the name in the field. "Evening reading" is a saved theme, so it is on; once
    // the name is "Mine", which is not saved, it goes off below.
    EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("theme-delete-saved"))->isEnabled());
    EXPECT_EQ(page->findChild<MailThemePreview*>()->appearance(), controller->state().draft);

    auto* name = page->findChild<QLineEdit*>(QStringLiteral("theme-name"));
    name->setText(QStringLiteral("Mine"));
    // setText does not emit textEdited, which QLineEdit keeps for typing, so the signal is sent by
    // hand for the controller to hear the new name.
    Q_EMIT name->textEdited(name->text());
    EXPECT_EQ(controller->state().themeName, QStringLiteral("Mine"));
    EXPECT_FALSE(page->findChild<QWidget*>(QStringLiteral("theme-delete-saved"))->isEnabled());

    auto* layout = page->findChild<QComboBox*>(QStringLiteral("theme-inbox-layout"));
    ASSERT_EQ(layout->count(), 4);
    EXPECT_EQ(layout->itemText(3), QStringLiteral("ZizeVava chat"));
    // Only the signal is sent and the box's own index is left alone, so this also shows that the
    // draft follows the index the signal carries: entry 1 is compact.
    Q_EMIT layout->activated(1);
    EXPECT_EQ(controller->state().draft.layout, MailLayout::compact);
    EXPECT_EQ(page->findChild<QComboBox*>(QStringLiteral("theme-app-font"))->count(), 36);

    auto* slider = page->findChild<QAbstractSlider*>(QStringLiteral("theme-slider-radius"));
    // setValue emits valueChanged, so unlike the lists and the text field the slider needs no
    // signal sent by hand. Its far end is a radius of 28, printed with two decimals in the
    // caption.
    slider->setValue(slider->maximum());
    EXPECT_EQ(controller->custom().radius, 28.0);
    EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("theme-slider-radius-label"))->text(),
              QStringLiteral("Card corners \u00b7 28.00"));

    // The colour dialog keeps a bad text and takes a good one.
    page->findChild<QAbstractButton*>(QStringLiteral("theme-color-accent"))->click();
    MailThemeColorDialog* dialog = nullptr;
    // The dialog may not be there yet when click() returns. The lambda both looks it up and stores
    // it, so the pointer is set as soon as the wait succeeds.
    ASSERT_TRUE(testutil::waitUntil([&] { return (dialog = editor.window.findChild<MailThemeColorDialog*>()); }));
    auto* input = dialog->findChild<QLineEdit*>(QStringLiteral("theme-color-input"));
    EXPECT_EQ(input->text(), QStringLiteral("#F2B84B"));
    // Seven characters are the "#" and six hex digits.
    EXPECT_EQ(input->maxLength(), 7);
    // Five digits after the "#", one too few: the dialog shows its error and stays open, so the
    // same input is used again below.
    input->setText(QStringLiteral("#a1b2c"));
    dialog->findChild<QPushButton*>(QStringLiteral("theme-color-choose"))->click();
    EXPECT_EQ(dialog->errorText(), QStringLiteral("Use a six-digit hex color."));
    // A swatch only fills in the text field; it does not choose the colour or close the dialog, so
    // the text can still be changed before Choose.
    dialog->findChild<QAbstractButton*>(QStringLiteral("theme-swatch-6D46AF"))->click();
    EXPECT_EQ(input->text(), QStringLiteral("#6D46AF"));
    input->setText(QStringLiteral("#a1b2c3"));
    dialog->findChild<QPushButton*>(QStringLiteral("theme-color-choose"))->click();
    // Lower-case digits are accepted and full alpha is added: "#a1b2c3" becomes 0xFFA1B2C3, and
    // the row then prints it in capitals.
    ASSERT_TRUE(testutil::waitUntil([&] { return controller->custom().accent == 0xFFA1B2C3u; }));
    settle(2);
    EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("theme-color-accent-hex"))->text(), QStringLiteral("#A1B2C3"));

    page->findChild<QPushButton*>(QStringLiteral("theme-apply"))->click();
    // Exactly one call in all, so none of the changes above reached the callback before Apply was
    // clicked.
    ASSERT_EQ(applied.size(), 1);
    EXPECT_EQ(applied[0].custom->accent, 0xFFA1B2C3u);
}

TEST_F(ThemeEditorView, SaveStaysOffWhileTheSavedThemesAreUnread)
{
    storeThemes({QStringLiteral("Work")});
    // The editor's first read of the store fails. The stored theme itself is sound, so what the
    // page shows comes from the failed read and not from a bad value.
    store->failOn(Op::read, 1);
    EditorWindow editor({960, 640}, store);
    // EditorWindow::open would wait here for savedThemesRead, so the page is opened directly.
    spawn(editor.port.openPage({mailCustomThemePageName, MailCustomThemePageArguments{MailAppearance{}, {}}}));
    settle();
    auto* page = qobject_cast<MailCustomThemePage*>(editor.layers->pages()->top());
    ASSERT_TRUE(page);
    // The count says that the read has been tried, not that the page has dealt with its failure;
    // the settle after it gives the page time for that.
    ASSERT_TRUE(testutil::waitUntil([&] { return store->count(Op::read) == 1; }));
    settle();
    EXPECT_FALSE(page->findChild<QPushButton*>(QStringLiteral("theme-save"))->isEnabled());
    EXPECT_TRUE(page->findChild<QPushButton*>(QStringLiteral("theme-apply"))->isEnabled());
    EXPECT_TRUE(page->findChild<QPushButton*>(QStringLiteral("theme-export"))->isEnabled());
    // findChild also finds hidden widgets, so these lines check visibility: the widgets exist in
    // every state and are shown or hidden.
    EXPECT_FALSE(page->findChild<QWidget*>(QStringLiteral("theme-saved-themes"))->isVisible());
    EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("theme-saved-themes-unreadable"))->isVisible());
    EXPECT_FALSE(page->findChild<QWidget*>(QStringLiteral("theme-saved-themes-replace-hint"))->isVisible())
        << "nothing is offered over a store that cannot be read";
}

// A stored value that is not saved themes: the screen says why nothing is
// listed, and Save stays a working button (it asks before replacing).
TEST_F(ThemeEditorView, AnUnreadableValueIsToldAndSaveStaysOn)
{
    // Valid JSON, but not the form that encodeSavedThemes writes. The read itself succeeds here,
    // which is why Save and the hint about replacing are on, unlike after a failed read.
    runTask(store->inner()->write(Controller::storageKey, QStringLiteral("[]")));
    EditorWindow editor({960, 640}, store);
    spawn(editor.port.openPage({mailCustomThemePageName, MailCustomThemePageArguments{MailAppearance{}, {}}}));
    settle();
    auto* page = qobject_cast<MailCustomThemePage*>(editor.layers->pages()->top());
    ASSERT_TRUE(page);
    ASSERT_TRUE(testutil::waitUntil([&] { return page->controller()->state().savedThemesFailed; }));
    settle();
    auto* told = page->findChild<QLabel*>(QStringLiteral("theme-saved-themes-unreadable"));
    ASSERT_TRUE(told);
    EXPECT_TRUE(told->isVisible());
    EXPECT_EQ(told->text(), QStringLiteral("Saved themes could not be read."));
    EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("theme-saved-themes-replace-hint"))->isVisible());
    EXPECT_FALSE(page->findChild<QWidget*>(QStringLiteral("theme-saved-themes"))->isVisible());
    EXPECT_TRUE(page->findChild<QPushButton*>(QStringLiteral("theme-save"))->isEnabled());
}

// By keyboard alone, in both layouts, light and dark: Tab goes round the
// editor in reading order, and Enter on a colour row opens its dialog with
// the hex field focused; Tab goes round the dialog too.
TEST_F(ThemeEditorView, TheEditorAndItsColourDialogGoRoundByTab)
{
    storeThemes({QStringLiteral("Evening reading")});
    // The two widths lie on either side of the 900 at which the layout changes. An ASSERT inside
    // the lambda leaves only that one run, not the whole test.
    focuswalk::atEachSizeAndLook({QSize(1400, 900), QSize(700, 900)}, [&](QSize size, const MailAppearance& look) {
        EditorWindow editor(size, store);
        MailCustomThemePage* page = editor.open(look);
        ASSERT_TRUE(page);
        focuswalk::enter(page);
        // The walk returns the widgets that Tab reached, so controls from the top to the end of
        // the editor can be checked as being part of the round.
        const QList<QWidget*> round = focuswalk::walkRound(page, {.readingOrder = true});
        for (const char* key :
             {"theme-name", "theme-saved-themes", "theme-color-background", "theme-apply", "theme-export"})
            EXPECT_TRUE(round.contains(page->findChild<QWidget*>(QString::fromLatin1(key)))) << key;

        // Focus is given with the Tab reason, as if the user had tabbed there, so that the row
        // shows its keyboard ring in the picture.
        page->findChild<QWidget*>(QStringLiteral("theme-color-accent"))->setFocus(Qt::TabFocusReason);
        focuswalk::settle();
        focuswalk::picture(page, QStringLiteral("theme-editor-focus"), look.isDark());
        focuswalk::press(Qt::Key_Return);
        MailThemeColorDialog* dialog = nullptr;
        ASSERT_TRUE(testutil::waitUntil([&] { return (dialog = editor.window.findChild<MailThemeColorDialog*>()); }));
        settle();
        ASSERT_TRUE(focuswalk::focused());
        EXPECT_EQ(focuswalk::focused()->objectName(), QStringLiteral("theme-color-input"));
        focuswalk::picture(dialog, QStringLiteral("theme-color-dialog-focus"), look.isDark());
        focuswalk::walkRound(dialog, {.readingOrder = true});
    });
}

// Export and Import at the keyboard open the window's own file dialog; chosen
// or cancelled, the keyboard is back on the button that opened it once the
// dialog has closed (the editor disabled its buttons meanwhile), and Tab
// goes round the editor from there.
TEST_F(ThemeEditorView, ExportAndImportHaveTheKeyboardAgainOnceTheFileDialogCloses)
{
    // No themes are stored here: export and import work on the draft and a file, not on the saved
    // list.
    EditorWindow editor({960, 640}, store);
    MailCustomThemePage* page = editor.open(MailAppearance{});
    ASSERT_TRUE(page);
    // A widget has keyboard focus only while its window is the active one, so the window is made
    // active before the buttons are focused.
    QApplication::setActiveWindow(&editor.window);
    // All cases share this path, and their order matters: the first export writes the file that
    // the chosen import later reads.
    const QString file = dir.filePath(QStringLiteral("Evening.quillet-theme.json"));
    const struct {
        const char* button;
        bool choosing;
        // The text expected in the snack bar afterwards. A cancelled dialog gives no notice, so
        // those cases expect none.
        QString notice;
    } cases[] = {
        {"theme-export", true, Controller::exportedText},
        {"theme-export", false, {}},
        {"theme-import", true, Controller::importedText},
        {"theme-import", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.button << (c.choosing ? " chosen" : " cancelled"));
        auto* button = page->findChild<QPushButton*>(QString::fromLatin1(c.button));
        ASSERT_TRUE(button);
        button->setFocus(Qt::TabFocusReason);
        focuswalk::settle();
        ASSERT_EQ(focuswalk::focused(), button);
        focuswalk::press(Qt::Key_Return);
        QFileDialog* dialog = filedialogkeys::opened();
        ASSERT_TRUE(dialog);
        // choose or cancel drives the dialog by keyboard; both report whether it worked, and the
        // case stops there if not.
        ASSERT_TRUE(c.choosing ? filedialogkeys::choose(dialog, file) : filedialogkeys::cancel(dialog));
        // The buttons are disabled while the controller is busy and a disabled widget cannot hold
        // focus, so focus is checked only after busy has ended.
        ASSERT_TRUE(testutil::waitUntil([&] { return !page->controller()->state().busy; }));
        focuswalk::settle();
        EXPECT_EQ(editor.layers->snackBars()->currentText(), c.notice);
        EXPECT_EQ(focuswalk::focused(), button) << focuswalk::describe(focuswalk::focused());
        // The walk once the notice has gone (for its 4 s it lies over the row's bottom edge).
        editor.layers->snackBars()->clearAll();
        focuswalk::walkRound(page, {.readingOrder = true});
    }
    EXPECT_TRUE(QFileInfo::exists(file));
}

// A notice that comes while Import or Export has the keyboard keeps clear of
// its ring, at every width: the controls scroll the button above the bar.
TEST_F(ThemeEditorView, ANoticeKeepsClearOfTheRingedButton)
{
    // Two wide sizes with two columns and a narrow one with a single column, so both scroll areas
    // have to make room for the bar.
    for (const QSize size : {QSize(1280, 720), QSize(960, 640), QSize(420, 800)}) {
        SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height());
        EditorWindow editor(size, store);
        MailCustomThemePage* page = editor.open(MailAppearance{});
        ASSERT_TRUE(page);
        QApplication::setActiveWindow(&editor.window);
        for (const char* key : {"theme-import", "theme-export"}) {
            SCOPED_TRACE(key);
            auto* button = page->findChild<QPushButton*>(QString::fromLatin1(key));
            ASSERT_TRUE(button);
            button->setFocus(Qt::TabFocusReason);
            focuswalk::settle();
            // Makes sure the ring is really shown; without it the distance checked below would
            // mean nothing.
            ASSERT_TRUE(KitKeyboardFocus::shows(button));
            // The notice is sent straight through the port, so no file dialog takes the focus away
            // from the button before the bar appears.
            editor.port.notice(Controller::exportedText);
            focuswalk::settle();
            QWidget* bar = editor.layers->snackBars();
            ASSERT_TRUE(bar->isVisible());
            // The ring is drawn outside the button, so the button's rectangle is widened by 4
            // pixels on each side. A button at y 500 and 40 high has to stay clear from 496 to
            // 543.
            const QRect ring = inWindow(button, &editor.window).adjusted(-4, -4, 4, 4);
            EXPECT_FALSE(ring.intersects(inWindow(bar, &editor.window)))
                << "ring " << ring.y() << "-" << ring.bottom() << ", bar from " << inWindow(bar, &editor.window).y();
            // Being clear of the bar is not enough: a button scrolled out of the window would pass
            // that check as well.
            EXPECT_TRUE(QRect(QPoint(0, 0), editor.window.size()).contains(ring));
            editor.layers->snackBars()->clearAll();
        }
    }
}

// A screen reader hears each list by its label, with its choice as the
// value, and each slider's value as its caption prints it; a value it sets
// moves the slider there.
TEST_F(ThemeEditorView, AScreenReaderHearsEachControlByItsLabelAndItsShownValue)
{
    storeThemes({QStringLiteral("Evening reading")});
    EditorWindow editor({1280, 720}, store);
    MailCustomThemePage* page = editor.open(MailAppearance{});
    ASSERT_TRUE(page);
    // Looks up a control's accessible interface by object name, or gives null after a failed
    // EXPECT, since a lambda that returns a value cannot use ASSERT. Qt keeps and owns the
    // interfaces, so they are not deleted here.
    const auto node = [page](const char* key) {
        QWidget* widget = page->findChild<QWidget*>(QString::fromLatin1(key));
        EXPECT_TRUE(widget) << key;
        return widget ? QAccessible::queryAccessibleInterface(widget) : nullptr;
    };

    const struct {
        const char* key;
        QString name;
    } lists[] = {
        {"theme-saved-themes", QStringLiteral("Load a saved theme")},
        {"theme-app-font", QStringLiteral("App font \u00b7 30 bundled fonts + 6 system choices")},
        {"theme-reading-font", QStringLiteral("Email reading font")},
        {"theme-inbox-layout", QStringLiteral("Inbox layout")},
        {"theme-reader-layout", QStringLiteral("Email body layout")},
        {"theme-card-style", QStringLiteral("Card style")},
    };
    for (const auto& list : lists) {
        SCOPED_TRACE(list.key);
        QAccessibleInterface* box = node(list.key);
        ASSERT_TRUE(box);
        EXPECT_EQ(box->role(), QAccessible::ComboBox);
        EXPECT_EQ(box->text(QAccessible::Name), list.name);
        // The expected value is read from the box itself. For the saved themes nothing is selected
        // after opening, so a screen reader must hear no value there either.
        const QString entry = page->findChild<QComboBox*>(QString::fromLatin1(list.key))->currentText();
        EXPECT_EQ(box->text(QAccessible::Value), entry);
        // Where a Linux screen reader reads a drop-down's value.
        QAccessibleTextInterface* shown = box->textInterface();
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->text(0, shown->characterCount()), entry);
        ASSERT_EQ(box->childCount(), 1) << "the open list";
        ASSERT_TRUE(box->child(0));
        EXPECT_EQ(box->indexOfChild(box->child(0)), 0);
    }
    EXPECT_EQ(node("theme-card-style")->text(QAccessible::Value), QStringLiteral("outlined"));

    // Name, printed value and range for each slider in a default draft. The ranges are in the
    // units of the caption, not in the slider's own integer positions.
    const struct {
        const char* key;
        QString name;
        QString value;
        double minimum;
        double maximum;
    } sliders[] = {
        {"theme-slider-text-scale", QStringLiteral("Interface size"), QStringLiteral("1.00"), 0.85, 1.3},
        {"theme-slider-body-size", QStringLiteral("Email font size"), QStringLiteral("16.00"), 13, 24},
        {"theme-slider-line-height", QStringLiteral("Email line spacing"), QStringLiteral("1.65"), 1.25, 2},
        {"theme-slider-radius", QStringLiteral("Card corners"), QStringLiteral("18.00"), 0, 28},
        {"theme-slider-reader-width", QStringLiteral("Reading width"), QStringLiteral("780.00"), 560, 1100},
    };
    for (const auto& slider : sliders) {
        SCOPED_TRACE(slider.key);
        QAccessibleInterface* control = node(slider.key);
        ASSERT_TRUE(control);
        EXPECT_EQ(control->role(), QAccessible::Slider);
        EXPECT_EQ(control->text(QAccessible::Name), slider.name);
        EXPECT_EQ(control->text(QAccessible::Value), slider.value);
        QAccessibleValueInterface* value = control->valueInterface();
        ASSERT_TRUE(value);
        EXPECT_DOUBLE_EQ(value->currentValue().toDouble(), slider.value.toDouble());
        EXPECT_DOUBLE_EQ(value->minimumValue().toDouble(), slider.minimum);
        EXPECT_DOUBLE_EQ(value->maximumValue().toDouble(), slider.maximum);
        EXPECT_GT(value->minimumStepSize().toDouble(), 0.0);
        // The step has to be finer than a fiftieth of the range. For the interface size that is
        // (1.3 - 0.85) / 50 = 0.009, so a step of 0.01 would already be too coarse.
        EXPECT_LT(value->minimumStepSize().toDouble(), (slider.maximum - slider.minimum) / 50);
    }

    // Moved by the keyboard and by the screen reader: what it hears is the caption's value.
    auto* scale = page->findChild<QAbstractSlider*>(QStringLiteral("theme-slider-text-scale"));
    scale->setValue(scale->maximum());
    QAccessibleInterface* control = node("theme-slider-text-scale");
    EXPECT_EQ(control->text(QAccessible::Value), QStringLiteral("1.30"));
    EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("theme-slider-text-scale-label"))->text(),
              QStringLiteral("Interface size \u00b7 1.30"));
    // The value is set in caption units, so 1.1 has to be turned into a slider position and back.
    // The checks below follow it through the caption, the spoken value and the draft.
    control->valueInterface()->setCurrentValue(1.1);
    settle(2);
    EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("theme-slider-text-scale-label"))->text(),
              QStringLiteral("Interface size \u00b7 1.10"));
    EXPECT_EQ(control->text(QAccessible::Value), QStringLiteral("1.10"));
    // The slider holds whole positions, so the draft gets the value of the nearest one, and a
    // small tolerance takes the rounding.
    EXPECT_NEAR(page->controller()->custom().textScale, 1.1, 0.0001);
    control = node("theme-slider-reader-width");
    // The top of the range, which must be reached exactly and not stop a step short.
    control->valueInterface()->setCurrentValue(1100.0);
    settle(2);
    EXPECT_EQ(control->text(QAccessible::Value), QStringLiteral("1100.00"));
    EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("theme-slider-reader-width-label"))->text(),
              QStringLiteral("Reading width \u00b7 1100.00"));
}

// Scrolling the page with the wheel over a drop-down or a slider scrolls the
// page and changes nothing of the draft.
TEST_F(ThemeEditorView, TheWheelScrollsThePageOverEveryPicker)
{
    storeThemes({QStringLiteral("Evening reading")});
    EditorWindow editor({960, 640}, store);
    MailCustomThemePage* page = editor.open(MailAppearance{});
    ASSERT_TRUE(page);
    // Kept as a copy, so that it stays as it was if a wheel turn did change the controller's
    // draft.
    const MailAppearance before = page->controller()->state().draft;
    QScrollArea* scroll = page->controlsScrollArea();
    QScrollBar* bar = scroll->verticalScrollBar();
    QList<QWidget*> pickers;
    for (QComboBox* menu : page->findChildren<QComboBox*>())
        pickers.append(menu);
    for (QAbstractSlider* slider : page->findChildren<QAbstractSlider*>()) {
        // QScrollBar is a QAbstractSlider too, so the page's scroll bars turn up in this search
        // and have to be left out.
        if (!qobject_cast<QScrollBar*>(slider))
            pickers.append(slider);
    }
    // Six lists and five sliders, the same ones the screen reader test names. A picker added to
    // the page fails here until the count is raised.
    ASSERT_EQ(pickers.size(), 6 + 5);
    for (QWidget* picker : pickers) {
        SCOPED_TRACE(picker->objectName().toStdString());
        // In the middle of the view, with room to scroll on.
        const QRect placed(picker->mapTo(scroll->widget(), QPoint(0, 0)), picker->size());
        // Puts the picker's centre in the middle of the view, but at least 60 short of the end so
        // the notch has somewhere to go. With a viewport 600 high and a centre at 1000 the bar
        // goes to 700. A negative result is clamped by the bar to its minimum.
        bar->setValue(std::min(placed.center().y() - scroll->viewport()->height() / 2, bar->maximum() - 60));
        settle(2);
        ASSERT_TRUE(QRect(QPoint(0, 0), scroll->viewport()->size())
                        .contains(QRect(picker->mapTo(scroll->viewport(), QPoint(0, 0)), picker->size())));
        const int scrolled = bar->value();
        ASSERT_TRUE(testutil::wheelNotch(picker));
        settle(2);
        EXPECT_GT(bar->value(), scrolled) << "the page scrolls";
        EXPECT_EQ(page->controller()->state().draft, before);
        // The wheel must not give the picker focus either, or the keys pressed next would change
        // its value.
        EXPECT_FALSE(picker->hasFocus());
    }
}

// Pictures for people:
//   scripts/screens.sh build/tests/theme_editor_tests 'ThemeEditorScreens.*'
class ThemeEditorScreens : public ThemeEditorView {
protected:
    // Without the directory the test is skipped before the base SetUp runs, since GTEST_SKIP
    // returns from here; ordinary runs build no store and no windows for it.
    void SetUp() override
    {
        out = qEnvironmentVariable("QP_SCREENS_DIR");
        if (out.isEmpty())
            GTEST_SKIP() << "QP_SCREENS_DIR not set";
        ThemeEditorView::SetUp();
        QDir().mkpath(out);
    }
    // Settles for longer than the tests do, so that pending layout and painting are done before
    // the window is grabbed. The names must differ between calls, as a later picture with the same
    // name replaces the earlier one.
    void save(QWidget* window, const QString& name)
    {
        settle(30);
        const QString file = out + QLatin1Char('/') + name + QStringLiteral(".png");
        EXPECT_TRUE(window->grab().save(file)) << file.toStdString();
    }
    QString out;
};

TEST_F(ThemeEditorScreens, Render)
{
    // The second name is long, to show in the pictures how the controls cope with it.
    storeThemes({QStringLiteral("Evening reading"), QStringLiteral("Harbour office \u00b7 a longer saved theme name")});
    MailAppearance dark;
    dark.palette = MailPalette::midnight;
    const struct {
        const char* look;
        MailAppearance appearance;
    } looks[] = {{"light", MailAppearance{}}, {"dark", dark}, {"custom", customAppearance()}};
    for (const QSize size : {QSize(1280, 720), QSize(960, 640), QSize(420, 800)}) {
        for (const auto& look : looks) {
            // Applied before the window is built, so that the window around the editor has the
            // same look as the draft in it.
            KitTheme::instance().apply(look.appearance);
            EditorWindow editor(size, store);
            MailCustomThemePage* page = editor.open(look.appearance);
            ASSERT_TRUE(page);
            const QString name =
                QStringLiteral("theme-editor-%1x%2-%3").arg(size.width()).arg(size.height()).arg(look.look);
            save(&editor.window, name);
            // The end of the controls, where the buttons are.
            QScrollBar* bar = page->controlsScrollArea()->verticalScrollBar();
            bar->setValue(bar->maximum());
            save(&editor.window, name + QStringLiteral("-end"));
            // The dialog is pictured at one size only, once for each look. It is still open when
            // the round ends, and the EditorWindow destructor finishes it.
            if (size == QSize(960, 640)) {
                page->findChild<QAbstractButton*>(QStringLiteral("theme-color-accent"))->click();
                ASSERT_TRUE(testutil::waitUntil([&] { return editor.window.findChild<MailThemeColorDialog*>(); }));
                save(&editor.window, name + QStringLiteral("-color"));
            }
        }
    }
}

// The editor opened over a saved-themes value it cannot read.
TEST_F(ThemeEditorScreens, UnreadableSavedThemes)
{
    runTask(store->inner()->write(Controller::storageKey, QStringLiteral("not json")));
    MailAppearance dark;
    dark.palette = MailPalette::midnight;
    for (const auto& [look, appearance] : {std::pair{"light", MailAppearance{}}, std::pair{"dark", dark}}) {
        KitTheme::instance().apply(appearance);
        for (const QSize size : {QSize(1280, 720), QSize(960, 640)}) {
            EditorWindow editor(size, store);
            spawn(editor.port.openPage({mailCustomThemePageName, MailCustomThemePageArguments{appearance, {}}}));
            settle();
            auto* page = qobject_cast<MailCustomThemePage*>(editor.layers->pages()->top());
            ASSERT_TRUE(page);
            ASSERT_TRUE(testutil::waitUntil([&] { return page->controller()->state().savedThemesFailed; }));
            save(&editor.window, QStringLiteral("theme-editor-unreadable-%1x%2-%3")
                                     .arg(size.width())
                                     .arg(size.height())
                                     .arg(QLatin1String(look)));
            // Saving over an unreadable value first asks whether to replace it, so the task is
            // spawned: nobody answers here, and running it to its end would wait for good. The
            // question is what the second picture shows, and the destructor closes it.
            spawn(page->controller()->save());
            settle();
            save(&editor.window, QStringLiteral("theme-editor-unreadable-replace-%1x%2-%3")
                                     .arg(size.width())
                                     .arg(size.height())
                                     .arg(QLatin1String(look)));
        }
    }
}

}  // namespace
