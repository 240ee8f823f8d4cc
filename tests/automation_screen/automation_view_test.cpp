// The automation screen's view offscreen, driven through its controls' keys,
// and its pictures for people under Xvfb (QP_SCREENS_DIR).

#include "core/app_assets.h"
#include "core/async.h"
#include "data/automation/mail_smart_store.h"
#include "platform/file_secure_store.h"
#include "tests/support/kit_view_test.h"
#include "tests/support/kit_page_window.h"
#include "tests/support/coro.h"
#include "tests/support/faulty_secure_store.h"
#include "tests/support/focus_walk.h"
#include "tests/support/qstring_printer.h"
#include "ui/kit_modal.h"
#include "ui/kit_motion.h"
#include "ui/kit_switch.h"
#include "ui/kit_theme.h"
#include "ui/kit_ui_port.h"
#include "ui/page_stack.h"
#include "ui/window_layers.h"
#include "widgets/mail_automation_page.h"
#include "widgets/mail_elided_label.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using Op = FaultySecureStore::Operation;
using Fields = MailSmartPreferences::Fields;

const QString alice = QStringLiteral("alice@example.com");
const QString bob = QStringLiteral("bob.builder@workshop.example.org");

// The two accounts differ in senders, signature, rules and mute, so a switch between them shows on
// the page. One rule has a long term to try the shortened titles, and the quiet times are left at
// their defaults of 22:00 and 07:00.
MailSmartPreferences sampleRecord()
{
    return MailSmartPreferences(Fields{
        .vipByAccount = {{alice, {"boss@example.com", "cfo@example.com", "mum@example.net"}}},
        .rules = {MailSmartRule{.id = "1", .accountId = alice, .field = "sender", .contains = "shop.example.com",
                                .category = "cleanup"},
                  MailSmartRule{.id = "2", .accountId = alice, .field = "subject", .contains = "invoice",
                                .category = "receipts"},
                  MailSmartRule{.id = "3", .accountId = alice, .field = "subject",
                                .contains = "Your weekly summary of project activity and pending reviews",
                                .category = "updates"},
                  MailSmartRule{.id = "4", .accountId = bob, .field = "sender", .contains = "github.com",
                                .category = "priority"}},
        .signatures = {{alice, "Alice"}},
        .mutedAccounts = {bob},
        .quietHoursEnabled = true,
    });
}

// A window with the automation screen registered.
struct KitWindow : KitPageWindow {
    KitWindow(QSize size, SecureStorePtr store) : KitPageWindow(size)
    {
        // The page is opened by name through the port, so it has to be registered before open() is
        // called.
        registerMailAutomationPage(port, std::move(store));
    }
    MailAutomationPage* open(QStringList ids)
    {
        // The port and the accounts are passed as parameters and not captured: a coroutine keeps
        // copies of its parameters, while captures would be gone with the temporary lambda at the
        // end of this statement.
        spawn([](UiPort* ui, QStringList accounts) -> QCoro::Task<void> {
            co_await ui->openPage(UiViewRequest{mailAutomationPageName, MailAutomationPageArguments{accounts}});
        }(&port, std::move(ids)));
        window.show();
        QApplication::processEvents();
        // The cast gives null if the page on top is of another type. The record may still be
        // loading at this point, so the tests wait for the controller before they look at its
        // values.
        return qobject_cast<MailAutomationPage*>(layers->pages()->currentWidget());
    }
    // Modals that have finished are passed over even if the layer still lists them. A test can
    // therefore wait for a dialog to go, or open the next one, without being handed the old one.
    KitModal* dialog() const
    {
        for (KitOverlay* overlay : layers->overlays())
            if (auto* modal = qobject_cast<KitModal*>(overlay); modal && !modal->isFinished())
                return modal;
        return nullptr;
    }
    void closeDialogs()
    {
        for (KitOverlay* overlay : layers->overlays())
            if (auto* modal = qobject_cast<KitModal*>(overlay))
                modal->finish();
        // Several rounds of events let the code that waited for the dialogs run on before the test
        // continues.
        for (int i = 0; i < 10; ++i)
            QApplication::processEvents();
    }
};

// Searches the whole tree below root and gives null if no widget of type T has that name. The
// tests use many results unchecked, so an object name changed in the page has to be changed here
// too.
template <class T = QWidget>
T* find(QWidget* root, const char* name)
{
    return root->findChild<T*>(QString::fromLatin1(name));
}

QStringList ruleTitles(QWidget* page)
{
    QStringList titles;
    // The full text is read and not the visible one, which may be cut short, so the result does
    // not depend on the width of the window.
    for (QWidget* row : page->findChildren<QWidget*>(QStringLiteral("smart-rule")))
        titles.append(row->findChild<MailElidedLabel*>(QStringLiteral("smart-rule-title"))->fullText());
    return titles;
}

class AutomationViewBase : public KitViewTest {
protected:
    void SetUp() override
    {
        KitViewTest::SetUp();
        // The theme is shared by the whole process, so it is set back to the default look before
        // each test, whatever the last one applied.
        KitTheme::instance().apply(MailAppearance{});
    }

    // The store object made here is a temporary that lives to the end of the statement, and
    // runTask has finished by then. The inner store is used, so seeding is not counted as a write
    // of the page.
    void seed(const MailSmartPreferences& record) { runTask(MailSmartStore(store->inner()).save(record)); }
    MailSmartPreferences stored() { return runTask(MailSmartStore(store->inner()).load()); }

    QTemporaryDir dir;
    std::shared_ptr<FaultySecureStore> store = std::make_shared<FaultySecureStore>(std::make_shared<FileSecureStore>(
        dir.filePath(QStringLiteral("store")), dir.filePath(QStringLiteral("store.key"))));
};

// Adds nothing but a suite name of its own, which lets a filter choose between these tests and the
// pictures.
class AutomationView : public AutomationViewBase {};

TEST_F(AutomationView, EveryControlFitsTheWindowAtEachWidth)
{
    seed(sampleRecord());
    for (const QSize size : {QSize(1280, 720), QSize(960, 640), QSize(420, 800)}) {
        // A new window for each size, over the same store, so each round loads the seeded record
        // again.
        KitWindow window(size, store);
        MailAutomationPage* page = window.open({alice, bob});
        ASSERT_TRUE(page);
        ASSERT_TRUE(testutil::waitUntil([&] { return !page->controller()->state().loading; }));
        QApplication::processEvents();
        EXPECT_EQ(find<QLabel>(page, "smart-title")->text(), QStringLiteral("Smart Mail Automation"));
        for (const char* key : {"smart-intro", "smart-account-picker", "smart-vip-edit", "smart-signature-edit",
                                "smart-rule-add", "smart-mute-account", "smart-quiet-hours", "smart-quiet-start",
                                "smart-quiet-end", "smart-note"}) {
            QWidget* control = find(page, key);
            ASSERT_TRUE(control) << key;
            EXPECT_TRUE(control->isVisible()) << key << " at " << size.width();
            // The box is worked out in the window's coordinates. Only its left and right edges are
            // checked, because the page can scroll up and down but must not need to scroll
            // sideways.
            const QRect box(control->mapTo(&window.window, QPoint(0, 0)), control->size());
            EXPECT_GE(box.left(), 0) << key << " at " << size.width();
            EXPECT_LE(box.right(), size.width()) << key << " at " << size.width();
        }
        for (QWidget* row : page->findChildren<QWidget*>(QStringLiteral("smart-rule"))) {
            QWidget* remove = row->findChild<QWidget*>(QStringLiteral("smart-rule-delete"));
            // The point just past the button's right edge is mapped, so a button that ends flush
            // with the window gives exactly the window's width and passes.
            EXPECT_LE(remove->mapTo(&window.window, QPoint(remove->width(), 0)).x(), size.width()) << size.width();
        }
        // The page is finished while the window and its port still exist, and the events that
        // follow from it are handled before both go.
        page->finish();
        QApplication::processEvents();
    }
}

// By keyboard alone: Tab goes round the page in reading order, and Enter on
// each control that opens a dialog opens it with its first field focused;
// Tab goes round the dialog too. Every stop is named and ringed.
TEST_F(AutomationView, ThePageAndItsDialogsGoRoundByTab)
{
    seed(sampleRecord());
    // Pairs the control that opens a dialog with the field that must have the focus once it is
    // open.
    const struct {
        const char* opener;
        const char* first;
    } dialogs[] = {
        {"smart-vip-edit", "smart-vip-input"},
        {"smart-signature-edit", "smart-signature-input"},
        {"smart-rule-add", "smart-rule-term"},
        {"smart-quiet-start", "smart-time-hour"},
    };
    focuswalk::atEachSizeAndLook({QSize(1400, 900), QSize(700, 900)}, [&](QSize size, const MailAppearance& look) {
        KitWindow window(size, store);
        MailAutomationPage* page = window.open({alice, bob});
        ASSERT_TRUE(testutil::waitUntil([&] { return !page->controller()->state().loading; }));
        focuswalk::enter(page);
        focuswalk::walkRound(page, {.readingOrder = true});
        // The reason given is Tab, so the button takes the focus as it would from the keyboard,
        // which matters for the ring in the picture.
        find(page, "smart-rule-delete")->setFocus(Qt::TabFocusReason);
        focuswalk::settle();
        focuswalk::picture(page, QStringLiteral("smart-mail-focus"), look.isDark());
        for (const auto& dialog : dialogs) {
            SCOPED_TRACE(dialog.opener);
            find(page, dialog.opener)->setFocus(Qt::TabFocusReason);
            focuswalk::press(Qt::Key_Return);
            ASSERT_TRUE(testutil::waitUntil([&] { return window.dialog(); }));
            // The dialog can be found before its events have been handled, so one more round is
            // run before the focus is checked.
            QApplication::processEvents();
            KitModal* modal = window.dialog();
            // Stops here if nothing has the focus, since the next line uses the pointer.
            ASSERT_TRUE(focuswalk::focused());
            EXPECT_EQ(focuswalk::focused()->objectName(), QString::fromLatin1(dialog.first));
            focuswalk::picture(modal, QStringLiteral("%1-focus").arg(QLatin1String(dialog.opener)), look.isDark());
            focuswalk::walkRound(modal, {.readingOrder = true});
            // Must be done before the next opener is pressed: dialog() returns the first open
            // modal, and one left over would be taken for the new one.
            window.closeDialogs();
        }
        page->finish();
        QApplication::processEvents();
    });
}

TEST_F(AutomationView, ShowsTheRecordAndFollowsTheAccountPicker)
{
    seed(sampleRecord());
    KitWindow window(QSize(960, 640), store);
    MailAutomationPage* page = window.open({alice, bob});
    // The stack is reached as the grandparent of the loading widget, so another layer of nesting
    // in the page would make this cast null. It has to be read before the wait below, while the
    // load is still running and page 0 is shown.
    EXPECT_EQ(qobject_cast<QStackedWidget*>(find(page, "smart-loading")->parentWidget()->parentWidget())->currentIndex(),
              0);
    ASSERT_TRUE(testutil::waitUntil([&] { return !page->controller()->state().loading; }));
    EXPECT_FALSE(find(page, "smart-loading")->isVisible());

    auto* picker = find<QComboBox>(page, "smart-account-picker");
    ASSERT_EQ(picker->count(), 2);
    EXPECT_EQ(picker->currentText(), alice);
    EXPECT_EQ(find<QLabel>(page, "smart-vip-edit-subtitle")->text(), QStringLiteral("3 VIP addresses"));
    EXPECT_EQ(find<QLabel>(page, "smart-rules-subtitle")->text(), QStringLiteral("3 rule(s)"));
    // The rules come in the order of the record, without bob's.
    EXPECT_EQ(ruleTitles(page), QStringList({"sender contains \"shop.example.com\"", "subject contains \"invoice\"",
                                             "subject contains \"Your weekly summary of project activity and pending "
                                             "reviews\""}));
    EXPECT_FALSE(find<KitSwitchTile>(page, "smart-mute-account")->isChecked());
    EXPECT_TRUE(find<KitSwitchTile>(page, "smart-quiet-hours")->isChecked());
    EXPECT_EQ(find<QAbstractButton>(page, "smart-quiet-start")->text(), QStringLiteral("From 22:00"));
    EXPECT_EQ(find<QAbstractButton>(page, "smart-quiet-end")->text(), QStringLiteral("Until 07:00"));
    EXPECT_FALSE(find(page, "smart-error")->isVisible());
    EXPECT_FALSE(find(page, "smart-saving")->isVisible());

    picker->setCurrentIndex(1);
    // Qt sends activated only when a person picks an entry, not when code sets the index, so the
    // test sends it after setCurrentIndex.
    Q_EMIT picker->activated(1);
    QApplication::processEvents();
    EXPECT_EQ(find<QLabel>(page, "smart-vip-edit-subtitle")->text(), QStringLiteral("0 VIP addresses"));
    EXPECT_EQ(ruleTitles(page), QStringList({"sender contains \"github.com\""}));
    EXPECT_TRUE(find<KitSwitchTile>(page, "smart-mute-account")->isChecked());

    // Quiet hours off hides the two times.
    find<KitSwitchTile>(page, "smart-quiet-hours")->switchButton()->click();
    // The store holds the new value before the controller has finished its save, so the second
    // wait is needed before the page is looked at.
    ASSERT_TRUE(testutil::waitUntil([&] { return !stored().quietHoursEnabled(); }));
    ASSERT_TRUE(testutil::waitUntil([&] { return !page->controller()->state().saving; }));
    EXPECT_FALSE(find(page, "smart-quiet-times")->isVisible());
}

TEST_F(AutomationView, WithoutAccountsThereIsNoAccountSection)
{
    KitWindow window(QSize(420, 800), store);
    MailAutomationPage* page = window.open({});
    ASSERT_TRUE(testutil::waitUntil([&] { return !page->controller()->state().loading; }));
    EXPECT_TRUE(find(page, "smart-intro")->isVisible());
    EXPECT_TRUE(find(page, "smart-quiet-hours")->isVisible());
    EXPECT_TRUE(find(page, "smart-note")->isVisible());
    // The account controls exist and are merely hidden. If the page stopped creating them, find
    // would return null here.
    EXPECT_FALSE(find(page, "smart-account-picker")->isVisible());
    EXPECT_FALSE(find(page, "smart-account-section")->isVisible());
    // Nothing was seeded, and quiet hours are off by default, so their two times are hidden as
    // well.
    EXPECT_FALSE(find(page, "smart-quiet-times")->isVisible());
}

TEST_F(AutomationView, ARuleIsCreatedThroughItsDialogAndDeletedFromItsRow)
{
    KitWindow window(QSize(960, 640), store);
    MailAutomationPage* page = window.open({alice});
    ASSERT_TRUE(testutil::waitUntil([&] { return !page->controller()->state().loading; }));
    find<QAbstractButton>(page, "smart-rule-add")->click();
    ASSERT_TRUE(testutil::waitUntil([&] { return window.dialog(); }));
    KitModal* dialog = window.dialog();
    auto* create = find<QAbstractButton>(dialog, "smart-rule-create");
    auto* term = find<QLineEdit>(dialog, "smart-rule-term");
    ASSERT_TRUE(create && term);
    EXPECT_FALSE(create->isEnabled());
    // Spaces alone do not count as a term, so the button stays off.
    term->setText(QStringLiteral("   "));
    EXPECT_FALSE(create->isEnabled());
    EXPECT_EQ(term->maxLength(), 100);
    term->setText(QStringLiteral(" Receipt "));
    EXPECT_TRUE(create->isEnabled());
    // The counter counts what was typed, with the spaces: 1 + 7 + 1 = 9. They are cut off later,
    // as the title of the saved rule shows.
    EXPECT_EQ(find<QLabel>(dialog, "smart-rule-term-counter")->text(), QStringLiteral("9/100"));
    auto* field = find<QComboBox>(dialog, "smart-rule-field");
    auto* category = find<QComboBox>(dialog, "smart-rule-category");
    EXPECT_EQ(field->currentData().toString(), QStringLiteral("sender"));
    EXPECT_EQ(category->currentData().toString(), QStringLiteral("priority"));
    field->setCurrentIndex(1);
    // The list shows one wording and stores another: the entry \"Clean up\" is saved as cleanup,
    // which the rule's row shows below.
    category->setCurrentIndex(4);
    EXPECT_EQ(category->currentText(), QStringLiteral("Clean up"));
    create->click();
    ASSERT_TRUE(testutil::waitUntil([&] { return stored().rules().size() == 1; }));
    // The write lands before the page is told, so the row needs a wait of its own.
    ASSERT_TRUE(testutil::waitUntil([&] { return ruleTitles(page).size() == 1; }));
    EXPECT_EQ(ruleTitles(page), QStringList({"subject contains \"Receipt\""}));
    EXPECT_EQ(find<QLabel>(page, "smart-rule-category")->text(), QStringLiteral("Smart view: cleanup"));
    EXPECT_EQ(find<QLabel>(page, "smart-rules-subtitle")->text(), QStringLiteral("1 rule(s)"));

    auto* remove = find<QAbstractButton>(page, "smart-rule-delete");
    EXPECT_EQ(remove->toolTip(), QStringLiteral("Delete local rule"));
    remove->click();
    ASSERT_TRUE(testutil::waitUntil([&] { return ruleTitles(page).isEmpty(); }));
    // No wait is needed here: the row goes only after the write has succeeded, so the store is
    // already up to date.
    EXPECT_TRUE(stored().rules().isEmpty());
}

TEST_F(AutomationView, TheDialogsFillInAndHandBackTheirTexts)
{
    seed(sampleRecord());
    KitWindow window(QSize(1280, 720), store);
    MailAutomationPage* page = window.open({alice, bob});
    ASSERT_TRUE(testutil::waitUntil([&] { return !page->controller()->state().loading; }));

    find<QAbstractButton>(page, "smart-vip-edit")->click();
    ASSERT_TRUE(testutil::waitUntil([&] { return window.dialog(); }));
    auto* vips = find<QPlainTextEdit>(window.dialog(), "smart-vip-input");
    EXPECT_EQ(vips->toPlainText(), QStringLiteral("boss@example.com, cfo@example.com, mum@example.net"));
    // Mixes a semicolon, a line break and a comma as separators. The last word has no at sign and
    // is dropped, which leaves two addresses, the second in small letters.
    vips->setPlainText(QStringLiteral("boss@example.com;\nNEW@example.com, nope"));
    find<QAbstractButton>(window.dialog(), "smart-vip-save")->click();
    ASSERT_TRUE(testutil::waitUntil([&] {
        return find<QLabel>(page, "smart-vip-edit-subtitle")->text() == QStringLiteral("2 VIP addresses");
    }));
    EXPECT_EQ(stored().vipByAccount().value(alice), QStringList({"boss@example.com", "new@example.com"}));

    find<QAbstractButton>(page, "smart-signature-edit")->click();
    ASSERT_TRUE(testutil::waitUntil([&] { return window.dialog(); }));
    auto* signature = find<QPlainTextEdit>(window.dialog(), "smart-signature-input");
    EXPECT_EQ(signature->toPlainText(), QStringLiteral("Alice"));
    signature->setPlainText(QString(1005, QLatin1Char('a')));
    // The box itself cuts the text to 1000 characters, so the counter cannot pass its limit.
    EXPECT_EQ(signature->toPlainText().size(), 1000);
    EXPECT_EQ(find<QLabel>(window.dialog(), "smart-signature-counter")->text(), QStringLiteral("1000/1000"));
    find<QAbstractButton>(window.dialog(), "smart-signature-cancel")->click();
    ASSERT_TRUE(testutil::waitUntil([&] { return !window.dialog(); }));
    // Cancelling throws the typed text away, so the signature seeded at the start is still stored.
    EXPECT_EQ(stored().signatures().value(alice), QStringLiteral("Alice"));

    find<QAbstractButton>(page, "smart-quiet-start")->click();
    ASSERT_TRUE(testutil::waitUntil([&] { return window.dialog(); }));
    auto* hour = find<QComboBox>(window.dialog(), "smart-time-hour");
    auto* minute = find<QComboBox>(window.dialog(), "smart-time-minute");
    EXPECT_EQ(hour->currentText(), QStringLiteral("22"));
    EXPECT_EQ(minute->currentText(), QStringLiteral("00"));
    // Hours and minutes start at 0 and go up by one, so an index equals its value: 7 and 30 give 7
    // * 60 + 30 = 450.
    hour->setCurrentIndex(7);
    minute->setCurrentIndex(30);
    find<QAbstractButton>(window.dialog(), "smart-time-ok")->click();
    ASSERT_TRUE(testutil::waitUntil(
        [&] { return find<QAbstractButton>(page, "smart-quiet-start")->text() == QStringLiteral("From 07:30"); }));
    EXPECT_EQ(stored().quietStartMinute(), 450);
}

TEST_F(AutomationView, ARefusedWriteLeavesTheSwitchAndShowsTheError)
{
    KitWindow window(QSize(960, 640), store);
    MailAutomationPage* page = window.open({alice});
    ASSERT_TRUE(testutil::waitUntil([&] { return !page->controller()->state().loading; }));
    store->failAll(Op::write);
    auto* mute = find<KitSwitchTile>(page, "smart-mute-account");
    mute->switchButton()->click();
    // The switch does not turn by itself when clicked. It follows the controller's record, which
    // changes only after a successful write.
    EXPECT_FALSE(mute->isChecked());
    ASSERT_TRUE(testutil::waitUntil([&] { return find(page, "smart-error")->isVisible(); }));
    EXPECT_EQ(find<QLabel>(page, "smart-error")->text(), QStringLiteral("Could not save settings on device. Retry."));
    EXPECT_FALSE(mute->isChecked());
    // The switch must be usable again after the failure, or the user could not retry as the
    // message says.
    EXPECT_TRUE(mute->isEnabled());

    // While a write runs, the controls that could ask for another are disabled.
    store->clearRules();
    auto hold = store->holdOn(Op::write, store->count(Op::write) + 1);
    mute->switchButton()->click();
    ASSERT_TRUE(testutil::waitUntil([&] { return hold->reached() == 1; }));
    // Lets the page take over the saving state before its controls are checked. The write is still
    // held, so that state cannot pass in the meantime.
    QApplication::processEvents();
    EXPECT_FALSE(find(page, "smart-error")->isVisible());
    EXPECT_TRUE(find(page, "smart-saving")->isVisible());
    for (const char* key : {"smart-vip-edit", "smart-signature-edit", "smart-rule-add", "smart-mute-account",
                            "smart-quiet-hours"})
        EXPECT_FALSE(find(page, key)->isEnabled()) << key;
    // Choosing an account writes nothing, so the picker stays usable during a save.
    EXPECT_TRUE(find(page, "smart-account-picker")->isEnabled());
    hold->release();
    ASSERT_TRUE(testutil::waitUntil([&] { return mute->isChecked(); }));
    EXPECT_FALSE(find(page, "smart-saving")->isVisible());
}

// Pictures of the screen for people to look at, light and dark, at three
// window sizes:
//   scripts/screens.sh build/tests/automation_screen_tests 'AutomationScreens.*'
class AutomationScreens : public AutomationViewBase {
protected:
    void SetUp() override
    {
        shots = qEnvironmentVariable("QP_SCREENS_DIR");
        // GTEST_SKIP returns from SetUp, and the test body is then not run, so an ordinary test
        // run writes no pictures.
        if (shots.isEmpty())
            GTEST_SKIP() << "QP_SCREENS_DIR not set";
        AutomationViewBase::SetUp();
        QDir().mkpath(shots);
    }

    // Opens the page in a window of its own, lets before bring it into the wanted state, and saves
    // what the window shows. before runs after the record has loaded, so it can use the controls
    // at once.
    void shoot(const QString& name, QSize size, bool dark, const std::function<void(KitWindow&, MailAutomationPage&)>& before = {})
    {
        MailAppearance appearance;
        appearance.palette = dark ? MailPalette::midnight : MailPalette::pearl;
        // Applied before the window is made, so its widgets are built with this palette from the
        // start.
        KitTheme::instance().apply(appearance);
        KitWindow window(size, store);
        MailAutomationPage* page = window.open({alice, bob});
        // A failed assertion leaves only this function, so Render goes on with the next picture.
        ASSERT_TRUE(testutil::waitUntil([&] { return !page->controller()->state().loading; }));
        if (before)
            before(window, *page);
        for (int i = 0; i < 30; ++i)
            QApplication::processEvents();
        // The first arg call fills two places and the later ones fill the rest in order, giving
        // names such as automation-420x800-light.png.
        const QString file = QStringLiteral("%1/%2-%3x%4-%5.png")
                                 .arg(shots, name)
                                 .arg(size.width())
                                 .arg(size.height())
                                 .arg(dark ? QStringLiteral("dark") : QStringLiteral("light"));
        EXPECT_TRUE(window.window.grab().save(file)) << file.toStdString();
        // The dialogs go first and the page that opened them after, so that nothing is left
        // waiting on a page that has ended.
        window.closeDialogs();
        page->finish();
        QApplication::processEvents();
    }

    QString shots;
};

TEST_F(AutomationScreens, Render)
{
    seed(sampleRecord());
    for (const QSize size : {QSize(1280, 720), QSize(960, 640), QSize(420, 800)}) {
        for (bool dark : {false, true}) {
            shoot(QStringLiteral("automation"), size, dark);
            shoot(QStringLiteral("automation-end"), size, dark, [](KitWindow&, MailAutomationPage& page) {
                // The length of the scroll bar is known only once the page is laid out, so events
                // are handled before its maximum is read.
                for (int i = 0; i < 10; ++i)
                    QApplication::processEvents();
                QScrollBar* bar = find<QScrollArea>(&page, "smart-scroll")->verticalScrollBar();
                bar->setValue(bar->maximum());
            });
            shoot(QStringLiteral("automation-rule-dialog"), size, dark, [](KitWindow& window, MailAutomationPage& page) {
                find<QAbstractButton>(&page, "smart-rule-add")->click();
                // If no dialog appears, the assertion leaves the lambda before the next line can
                // use a null pointer.
                ASSERT_TRUE(testutil::waitUntil([&] { return window.dialog(); }));
                find<QLineEdit>(window.dialog(), "smart-rule-term")->setText(QStringLiteral("newsletter@shop.example"));
            });
        }
    }
    shoot(QStringLiteral("automation-error"), QSize(420, 800), false, [this](KitWindow&, MailAutomationPage& page) {
        store->failAll(Op::write);
        find<KitSwitchTile>(&page, "smart-quiet-hours")->switchButton()->click();
        ASSERT_TRUE(testutil::waitUntil([&] { return page.controller()->state().error.has_value(); }));
        // The rules are lifted only once the error is there, since the write has to fail first.
        // The message stays for the picture because it is cleared by the next save, and the
        // pictures that follow share this store.
        store->clearRules();
    });
    for (bool dark : {false, true}) {
        shoot(QStringLiteral("automation-time-dialog"), QSize(960, 640), dark, [](KitWindow& window, MailAutomationPage& page) {
            find<QAbstractButton>(&page, "smart-quiet-start")->click();
            ASSERT_TRUE(testutil::waitUntil([&] { return window.dialog(); }));
        });
        for (const char* opener : {"smart-vip-edit", "smart-signature-edit"}) {
            // mid(6) cuts off \"smart-\" and the ending is swapped, so smart-vip-edit gives
            // automation-vip-dialog.
            shoot(QStringLiteral("automation-") + QString::fromLatin1(opener).mid(6).replace(QStringLiteral("-edit"), QStringLiteral("-dialog")), QSize(420, 800),
                  dark, [opener](KitWindow& window, MailAutomationPage& page) {
                      find<QAbstractButton>(&page, opener)->click();
                      ASSERT_TRUE(testutil::waitUntil([&] { return window.dialog(); }));
                  });
        }
    }
}

}  // namespace
