// The home screen and the screens it opens by keyboard alone: Tab goes round
// every control of the screen once and back with Shift+Tab, each stop shows
// the focus ring and has a name (tests/support/focus_walk.h).

#include "tests/home/home_views_fixture.h"

#include "core/errors.h"
#include "core/virtual_time.h"
#include "main/mail_home_pages.h"
#include "main/mail_home_views.h"
#include "tests/support/focus_walk.h"
#include "ui/kit_focus.h"
#include "ui/kit_modal.h"
#include "ui/snack_bar_host.h"
#include "widgets/add_account_page_controller.h"
#include "widgets/compose_page.h"
#include "widgets/mail_detail_page.h"

#include <QAbstractButton>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

class HomeFocus : public HomeViewsTest {
protected:
    MailReadingServices reading() override
    {
        return MailReadingServices{.ui = kitUi.get(), .dataDir = QStringLiteral(QP_BUILT_DATA_DIR)};
    }
    void SetUp() override
    {
        HomeViewsTest::SetUp();
        AppAssets::setDataDir(QStringLiteral(QP_BUILT_DATA_DIR));
    }
    void withMail()
    {
        storedAccount();
        folders = {
            {.displayName = QStringLiteral("INBOX"), .path = QStringLiteral("INBOX"), .unreadCount = 2},
            {.displayName = QStringLiteral("Sent"), .path = QStringLiteral("Sent"), .isSent = true},
            {.displayName = QStringLiteral("Trash"), .path = QStringLiteral("Trash")},
            {.displayName = QStringLiteral("Work/Projects"), .path = QStringLiteral("Work/Projects"), .unreadCount = 4},
        };
        pageItems = {mail(QStringLiteral("Quarterly report"), 3), mail(QStringLiteral("Lunch?"), 2),
                     mail(QStringLiteral("Photos from the hike"), 1)};
        // One formatted message, so the reader shows both kinds of body.
        MailItem::Fields formatted = pageItems[1].fields();
        formatted.htmlBody = QStringLiteral("<p>Lunch at <b>noon</b>?</p>");
        pageItems[1] = MailItem(formatted);
    }
    void openWith(QSize size)
    {
        open(size);
        registerMailDetailPage(*kitUi, reading());
        registerComposePage(*kitUi, ComposeServices{.store = store, .clock = &time, .timers = &time});
    }
    // Where a person starts: the first control Tab reaches in the window.
    void enter()
    {
        QApplication::setActiveWindow(window);
        if (!focuswalk::focused())
            window->setFocus();
        focuswalk::tab();
        ASSERT_TRUE(focuswalk::focused());
    }
    KitPage* top() const { return layers->pages()->top(); }
    // `body` on a window opened afresh at each size.
    void atEachSize(std::initializer_list<QSize> sizes, const std::function<void()>& body)
    {
        for (const QSize size : sizes) {
            SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height());
            openWith(size);
            body();
            delete window;
            window = nullptr;
            home.reset();
        }
    }
};

const QSize kNarrow(700, 900);
const QSize kMiddle(960, 700);
const QSize kWide(1400, 900);

// The welcome's one control, and Enter or keypad Enter on it opens the
// add-account screen as a click does.
TEST_F(HomeFocus, TheWelcomeInBothLayouts)
{
    atEachSize({kNarrow, kWide}, [this] {
        int opened = 0;
        kitUi->registerPage(addAccountPageName, [&opened](const std::any&) -> KitPage* {
            ++opened;
            return new KitPage;
        });
        enter();
        const QList<QWidget*> round = focuswalk::walkRound(window);
        QWidget* add = find(QStringLiteral("welcome-add-account"));
        ASSERT_TRUE(round.contains(add));
        for (const auto& [key, modifiers] : {std::pair{Qt::Key_Return, Qt::NoModifier}, {Qt::Key_Enter, Qt::KeypadModifier}}) {
            while (focuswalk::focused() != add)
                focuswalk::tab();
            const int before = opened;
            focuswalk::press(key, modifiers);
            EXPECT_EQ(opened, before + 1);
            top()->finish();
            settle();
        }
    });
}

TEST_F(HomeFocus, TheHomeScreenInBothLayoutsAndTheDrawer)
{
    withMail();
    atEachSize({kNarrow, kMiddle, kWide}, [this] {
        enter();
        focuswalk::walkRound(window, {.readingOrder = true});
        if (page->body()->objectName() == u"home-narrow") {
            find<QAbstractButton>(QStringLiteral("home-drawer-button"))->click();
            settle();
            ASSERT_TRUE(page->drawer());
            focuswalk::tab();
            focuswalk::walkRound(page->drawer(), {.readingOrder = true});
        }
    });
}

// Every part the layouts add as they change, each where it stands: the
// search's Clear filter in the header, the error card above the list.
TEST_F(HomeFocus, TheHomeScreenWithAFilterAndAFailedSync)
{
    withMail();
    atEachSize({kNarrow, kWide}, [this] {
        home->setSearchText(QStringLiteral("o"));
        fetchFailure = std::make_exception_ptr(FormatException(QStringLiteral("damaged")));
        spawn(home->_refresh());
        settle();
        ASSERT_TRUE(find(QStringLiteral("retry-secure-connection")));
        enter();
        const QList<QWidget*> round = focuswalk::walkRound(window, {.readingOrder = true});
        for (const char* key : {"retry-secure-connection", "edit-server-settings", "clear-filter"}) {
            const bool reached = std::any_of(round.begin(), round.end(), [key](QWidget* stop) {
                return stop->objectName().endsWith(QLatin1String(key));
            });
            EXPECT_TRUE(reached) << key;
        }
    });
}

// Retry on the card of a locked keyring, pressed at the keyboard: once the
// accounts are read the focus is where the person reads, the message list,
// or while the list is still on its way the first way to the folders (the
// sidebar's Inbox, the drawer's button), with its ring.
TEST_F(HomeFocus, RetryOnALockedKeyringLeavesTheFocusWhereThePersonReads)
{
    withMail();
    const MailAccount account = offlineAccount(QStringLiteral("ann@example.test"));
    struct Case {
        QSize size;
        bool cached;
        const char* focus;
    };
    for (const Case& c : {Case{kWide, true, "mail-tile-list"}, Case{kNarrow, true, "mail-tile-list"},
                          Case{kWide, false, "desktop-nav-inbox"}, Case{kNarrow, false, "home-drawer-button"}}) {
        SCOPED_TRACE(testing::Message() << c.size.width() << "x" << c.size.height() << (c.cached ? " cached" : " fetching"));
        if (c.cached)
            runTask(vault->writeMailCache(account.id(), QStringLiteral("INBOX"), MailHomeController::mailCacheText(pageItems)));
        else
            fetchHeld = std::make_shared<KitCompletion>();
        store->failWhen(
            [](const FaultySecureStore::Call& call) {
                return call.operation == FaultySecureStore::Operation::read && call.key == SecureAccountVault::accountsKey;
            },
            std::make_exception_ptr(StoreKeyError(StoreKeyError::Reason::keyringLocked, QStringLiteral("locked"))));
        openWith(c.size);
        auto* retry = find<QAbstractButton>(QStringLiteral("secure-storage-problem-retry"));
        ASSERT_TRUE(retry);
        QApplication::setActiveWindow(window);
        retry->setFocus(Qt::TabFocusReason);
        store->clearRules();
        focuswalk::press(Qt::Key_Return);
        ASSERT_TRUE(testutil::waitUntil([&] {
            settle();
            return !state().restoring && home->activeAccount() && !shown(QStringLiteral("home-restoring"));
        }));
        settle();
        QWidget* focus = focuswalk::focused();
        ASSERT_TRUE(focus);
        EXPECT_EQ(focus->objectName(), QString::fromLatin1(c.focus)) << focuswalk::describe(focus);
        EXPECT_TRUE(focus->isVisibleTo(window));
        EXPECT_TRUE(KitKeyboardFocus::shows(focus)) << "the keys pressed Retry: the ring shows where the focus went";
        if (fetchHeld)
            std::exchange(fetchHeld, nullptr)->complete();
        settle();
        runTask(vault->deleteMailCache(account.id(), QStringLiteral("INBOX")));
        delete std::exchange(window, nullptr);
        home.reset();
    }
}

// A part of the home screen made anew over the control that has the focus:
// the same control of the new part takes it, else a click's focus is let go
// and the keys' focus goes on to the next control; only the keys' is ringed.
TEST(HomeParts, APartMadeAnewKeepsTheFocusOrLetsAClickGo)
{
    KitKeyboardFocus::watch();
    const struct {
        const char* name;
        bool byKeys;
        bool sameInNew;
        const char* focusAfter;  // null: nothing
    } cases[] = {
        {"clicked, and in the new part", false, true, "picked"},
        {"by the keys, and in the new part", true, true, "picked"},
        {"clicked, and gone", false, false, nullptr},
        {"by the keys, and gone", true, false, "after"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget window;
        auto* column = new QVBoxLayout(&window);
        const auto part = [](bool withPicked) {
            auto* box = new QWidget;
            auto* line = new QVBoxLayout(box);
            auto* picked = new QPushButton(QStringLiteral("Picked"));
            picked->setObjectName(withPicked ? QStringLiteral("picked") : QStringLiteral("other"));
            line->addWidget(picked);
            return box;
        };
        QWidget* slot = part(true);
        column->addWidget(slot);
        auto* after = new QPushButton(QStringLiteral("After"));
        after->setObjectName(QStringLiteral("after"));
        column->addWidget(after);
        window.show();
        QApplication::setActiveWindow(&window);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        auto* picked = slot->findChild<QPushButton*>(QStringLiteral("picked"));
        // The window gave it the focus as it opened; it is taken anew.
        after->setFocus(Qt::OtherFocusReason);
        if (c.byKeys)
            picked->setFocus(Qt::TabFocusReason);
        else
            QTest::mouseClick(picked, Qt::LeftButton);
        ASSERT_EQ(focuswalk::focused(), picked);
        ASSERT_EQ(KitKeyboardFocus::shows(picked), c.byKeys);

        MailHomeParts::replace(column, slot, part(c.sameInNew), 0);
        focuswalk::settle();
        QWidget* focus = focuswalk::focused();
        if (!c.focusAfter) {
            EXPECT_FALSE(focus) << focuswalk::describe(focus);
            continue;
        }
        ASSERT_TRUE(focus);
        EXPECT_EQ(focus->objectName(), QString::fromLatin1(c.focusAfter));
        EXPECT_NE(focus, picked);
        EXPECT_EQ(KitKeyboardFocus::shows(focus), c.byKeys);
    }
}

// A folder or an account picked in the sidebar, which is made anew for it,
// keeps the focus: by the mouse without a ring, by the keys with it.
TEST_F(HomeFocus, PickingAFolderOrAnAccountInTheSidebarKeepsTheFocusOnIt)
{
    withMail();
    const MailAccount first = offlineAccount(QStringLiteral("ann@example.test"));
    const MailAccount other = offlineAccount(QStringLiteral("bo@example.test"));
    storeCountedAccounts({first, other});
    openWith(kWide);
    QApplication::setActiveWindow(window);
    const struct {
        const char* name;
        QString tile;
        bool byKeys;
    } picks[] = {
        {"a folder by the mouse", QStringLiteral("desktop-nav-folder-Sent"), false},
        {"the Inbox by the keys", QStringLiteral("desktop-nav-inbox"), true},
        {"another account by the mouse", QStringLiteral("desktop-nav-account-") + other.id(), false},
        {"the first account by the keys", QStringLiteral("desktop-nav-account-") + first.id(), true},
    };
    for (const auto& pick : picks) {
        SCOPED_TRACE(pick.name);
        QWidget* before = nullptr;
        for (QWidget* tile : window->findChildren<QWidget*>(pick.tile))
            if (tile->isVisibleTo(window))
                before = tile;
        ASSERT_TRUE(before) << pick.tile.toStdString();
        if (pick.byKeys) {
            before->setFocus(Qt::TabFocusReason);
            focuswalk::press(Qt::Key_Space);
        } else {
            QTest::mouseClick(before, Qt::LeftButton, {}, before->rect().center());
        }
        settle();
        QWidget* focus = focuswalk::focused();
        ASSERT_TRUE(focus);
        EXPECT_EQ(focus->objectName(), pick.tile) << focuswalk::describe(focus);
        EXPECT_EQ(KitKeyboardFocus::shows(focus), pick.byKeys) << focuswalk::describe(focus);
    }
}

// A conversation's older message opened in the reader: its text and
// controls come where the card stands, above the floating bar, which Tab
// reaches after all the column shows.
TEST_F(HomeFocus, TheReaderWithAnOlderMessageOpenedInItsConversation)
{
    withMail();
    atEachSize({kNarrow, kMiddle, kWide}, [this] {
        const QList<MailItem> messages = state().messages;
        spawn(home->_open(messages[0], {messages[2], messages[1], messages[0]}));
        settle();
        ASSERT_TRUE(qobject_cast<MailDetailPage*>(top()));
        layers->snackBars()->clearAll();
        const QList<QAbstractButton*> cards = top()->findChildren<QAbstractButton*>(QStringLiteral("conversation-card-toggle"));
        ASSERT_EQ(cards.size(), 2);
        // The formatted one, with its own controls.
        cards[1]->click();
        settle();
        cards[1]->setFocus(Qt::TabFocusReason);
        const QList<QWidget*> round = focuswalk::walkRound(top(), {.readingOrder = true});
        // ... Reply, Forward, Delete, More, Back, the first card, this card.
        ASSERT_GE(round.size(), 7);
        EXPECT_EQ(round[round.size() - 7]->objectName(), QStringLiteral("message-floating-reply"));
        EXPECT_EQ(round[round.size() - 3]->objectName(), QStringLiteral("message-detail-back"));
        top()->finish();
        settle();
    });
}

// The reader with a plain and with a formatted message; compose opened from
// it as a reply and a forward, and from the home screen as a new message,
// where Tab also goes in reading order.
TEST_F(HomeFocus, TheReaderAndComposeInNewReplyAndForward)
{
    withMail();
    const auto walkCompose = [this](bool openCopies) {
        auto* compose = qobject_cast<ComposePage*>(top());
        ASSERT_TRUE(compose);
        layers->snackBars()->clearAll();
        if (openCopies) {
            // The column is taller than the window then, so Tab scrolls it.
            find<QAbstractButton>(QStringLiteral("compose-cc-bcc"))->click();
            settle();
        }
        focuswalk::walkRound(compose, {.readingOrder = true});
        compose->finish(false);
        settle();
    };
    atEachSize({kNarrow, kMiddle, kWide}, [&] {
        for (const MailItem& message : {state().messages[1], state().messages[0]}) {
            SCOPED_TRACE(message.subject().toStdString());
            spawn(home->_open(message));
            settle();
            ASSERT_TRUE(qobject_cast<MailDetailPage*>(top()));
            // Its mark as read finds no server here; the notice would lie over the quick reply.
            layers->snackBars()->clearAll();
            // The page takes the focus as it opens; the first Tab goes to its first control.
            focuswalk::tab();
            focuswalk::walkRound(top(), {.readingOrder = true});
            if (message.identity() != state().messages[0].identity()) {
                top()->finish();
                settle();
            }
        }
        auto* reader = qobject_cast<MailDetailPage*>(top());
        ASSERT_TRUE(reader);
        for (const char* key : {"message-floating-reply", "message-floating-forward"}) {
            SCOPED_TRACE(key);
            find<QAbstractButton>(QString::fromLatin1(key))->click();
            settle();
            walkCompose(false);
        }
        reader->finish();
        settle();
        spawn(home->_compose());
        settle();
        walkCompose(true);
    });
}

}  // namespace
