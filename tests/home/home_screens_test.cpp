// Pictures of the home screen against a seeded Dovecot account, for people to
// look at. They run when QP_SCREENS_DIR names a folder (scripts/screens.sh,
// under Xvfb); otherwise they are skipped.

#include "tests/home/home_views_fixture.h"

#include "core/app_assets.h"
#include "main/mail_home_pages.h"
#include "main/mail_home_views.h"
#include "ui/tile_delegate.h"
#include "widgets/mail_detail_page.h"
#include "ui/choice_sheet.h"
#include "ui/kit_modal.h"
#include "ui/kit_widgets.h"
#include "ui/resize_bar.h"
#include "ui/snack_bar_host.h"
#include "ui/ui_port.h"

#include <QDir>
#include <QListView>
#include <QScrollBar>
#include <QTest>

namespace {

// Builds ten messages, oldest first, with fixed senders and texts. Later code leans on three
// things here: the number ten, the order of the entries, and which of them are unread.
QList<SeedMessage> realLookingMail()
{
    // Fixed and in UTC, so the message dates do not move with the day or place the pictures are
    // taken.
    const QDateTime base(QDate(2026, 3, 2), QTime(7, 5), Qt::UTC);
    QList<SeedMessage> mail;
    // minutes counts from base, which is how the dates rise down the list: 130 gives 09:15. A
    // message is seen unless told otherwise, and html is empty unless given.
    const auto add = [&](QString from, QString subject, QString text, int minutes, bool seen = true,
                         QString html = {}) {
        SeedMessage message;
        message.from = std::move(from);
        message.subject = std::move(subject);
        message.textBody = std::move(text);
        message.htmlBody = std::move(html);
        message.date = base.addSecs(minutes * 60);
        if (seen)
            message.flags = {QStringLiteral("\\Seen")};
        mail.append(message);
    };
    add(QStringLiteral("Northwind Travel <trips@northwind.example>"), QStringLiteral("Your trip to Lisbon is confirmed"),
        QStringLiteral("Hi Alice,\n\nYour flight NW 482 from Berlin to Lisbon on 14 March is confirmed. Seat 12A, one "
                       "checked bag.\n\nBooking reference: K7QX2P\n\nHave a good trip,\nNorthwind Travel"),
        0);
    add(QStringLiteral("Priya Raman <priya@studio.example>"), QStringLiteral("Design review notes"),
        QStringLiteral("Thanks everyone for today's review. The new onboarding flow tested well; two changes before "
                       "we ship: shorter copy on step two and a clearer skip button.\n\nI'll share the updated "
                       "mock-ups on Thursday."),
        45);
    add(QStringLiteral("GitHub <noreply@github.example>"), QStringLiteral("[quillet] Pull request #214 merged"),
        QStringLiteral("Merged #214 into main: Faster folder switching.\n\n3 files changed, 120 insertions, 41 "
                       "deletions."),
        80);
    // Left unread, and with a six-digit code in its text, from which the list makes the chip
    // pictured further down.
    add(QStringLiteral("Acme Bank <alerts@acmebank.example>"), QStringLiteral("Your sign-in code"),
        QStringLiteral("Your one-time sign-in code is 482913. It expires in 10 minutes. Never share it."), 130, false);
    add(QStringLiteral("Marco Bianchi <marco@bianchi.example>"), QStringLiteral("Dinner on Saturday?"),
        QStringLiteral("Hey! We're thinking of trying the new place on Rua Augusta around 8. Are you in? Bring "
                       "Tom if he's around."),
        190, false);
    add(QStringLiteral("The Weekly Byte <news@weeklybyte.example>"), QStringLiteral("This week: the quiet return of RSS"),
        QStringLiteral("Five stories worth your time this week, from feed readers to the economics of open source."),
        260, true,
        QStringLiteral("<h2 style=\"color:#1d4ed8\">The Weekly Byte</h2><p>Five stories worth your time this week, "
                       "from <b>feed readers</b> to the economics of open source.</p><ul><li>The quiet return of "
                       "RSS</li><li>Why your laptop fan is loud</li><li>A field guide to terminal fonts</li></ul>"));
    add(QStringLiteral("Jonas Weber <jonas@weber.example>"), QStringLiteral("Invoice 2026-031 for February"),
        QStringLiteral("Hello Alice,\n\nplease find the February invoice attached. Payment within 14 days would be "
                       "great.\n\nBest,\nJonas"),
        330);
    add(QStringLiteral("Lena Fischer <lena@fischer.example>"), QStringLiteral("Photos from the hike"),
        QStringLiteral("Finally sorted the photos from Sunday. The one at the ridge came out really well - I'll "
                       "print a copy for you."),
        400, false);
    add(QStringLiteral("Calendar <calendar@example.test>"), QStringLiteral("Reminder: Quarterly planning, 10:00"),
        QStringLiteral("Quarterly planning starts at 10:00 in room 4.12. Agenda: roadmap, hiring, budget."), 470);
    add(QStringLiteral("Priya Raman <priya@studio.example>"), QStringLiteral("Re: Design review notes"),
        QStringLiteral("Updated mock-ups are in the shared folder. Let me know what you think!\n\n> Thanks everyone "
                       "for today's review."),
        520, false);
    // Ties the last message to the second one, so the list has a conversation of two. The id must
    // be the same in all three places, and mail[1] counts on the first review mail being the
    // second one added.
    mail.last().inReplyTo = QStringLiteral("<review@studio.example>");
    mail[1].messageId = QStringLiteral("<review@studio.example>");
    mail.last().references = QStringLiteral("<review@studio.example>");
    return mail;
}

// The servers are shared by the suite through a static member, while the target folder and the
// seeding mark belong to one test. A test typically calls openAlicesInbox, which seeds and stores
// the account, and then goes through rounds of resize, settle and save.
class HomeScreens : public HomeViewsTest {
protected:
    static void SetUpTestSuite()
    {
        // Without a target folder the tests are skipped, so no time is spent on starting servers.
        if (qEnvironmentVariable("QP_SCREENS_DIR").isEmpty())
            return;
        trustTestCaForMail();
        servers.start({}, false);
    }
    static void TearDownTestSuite() { servers.stop(); }
    void SetUp() override
    {
        dir = qEnvironmentVariable("QP_SCREENS_DIR");
        if (dir.isEmpty())
            GTEST_SKIP() << "QP_SCREENS_DIR not set";
        QP_REQUIRE_REAL_MAIL_SERVERS();
        // The helpers below dereference servers.dovecot, so a server that did not start has to end
        // the test here.
        ASSERT_TRUE(servers.dovecot) << servers.error;
        trustTestCaForMail();
        QDir().mkpath(dir);
        realMail = true;
    }
    // Alice's mailbox with real-looking mail, seeded once a test: each test
    // finds the suite's servers fresh.
    MailAccount alice()
    {
        const TestMailUser user = TestMailUsers::alice();
        // A test may ask for the account several times, as saveInBothThemes does by opening the
        // inbox once for each theme. Without the mark the second call would append the ten
        // messages again.
        if (!aliceSeeded) {
            aliceSeeded = true;
            mailseed::appendMessages(*servers.dovecot, user.address, QStringLiteral("INBOX"), realLookingMail());
            // One note a folder gives the sidebar something to list. The tests look up Trash and
            // Projects by name, so those two have to stay.
            for (const char* folder : {"Sent", "Trash", "Archive", "Projects", "Receipts"}) {
                SeedMessage note;
                note.subject = QStringLiteral("Filed in %1").arg(QLatin1String(folder));
                mailseed::appendMessages(*servers.dovecot, user.address, QString::fromLatin1(folder), {note});
            }
        }
        return testMailAccount(*servers.dovecot, user);
    }
    void save(const QString& name) { saveWindow(dir, name); }
    // For light and then dark: `show` sets the screen up, which is saved as
    // "<base>-<theme>-<size>" at both desktop sizes and a narrow one, then closed.
    void saveInBothThemes(const QString& base, const std::function<void()>& show)
    {
        // The function passed as show has to open the window at 1280 x 720, because the first
        // picture carries that size in its name and no resize comes before it.
        for (const auto& [theme, appearance] :
             {std::pair{"light", MailAppearance{}}, std::pair{"dark", MailAppearance::fromPreset(MailThemePreset::midnight)}}) {
            // Set before show, so the window is built in the theme it is pictured in.
            KitTheme::instance().apply(appearance);
            show();
            const QString name = base + QLatin1Char('-') + QLatin1String(theme);
            save(name + QStringLiteral("-1280x720"));
            resize(QSize(960, 640));
            save(name + QStringLiteral("-960x640"));
            resize(QSize(420, 760));
            save(name + QStringLiteral("-narrow"));
            // A store failure set up by show must not reach the next theme's start.
            store->clearRules();
            // The window goes before the controller whose state it draws, and the pointer is
            // cleared so that nothing deletes it again.
            delete std::exchange(window, nullptr);
            home.reset();
        }
        // The theme is one shared object that outlives the test, so the default is put back for
        // whatever runs next.
        KitTheme::instance().apply(MailAppearance{});
    }
    // The screen at 1280 x 720 on Alice's inbox, with her mail and folders loaded.
    bool openAlicesInbox()
    {
        storeCountedAccounts({alice()});
        open(QSize(1280, 720));
        // Mail and folders arrive by separate requests, so both are awaited. Ten is the size of
        // the seeded mail; a shorter list there would let this wait run out. The result is
        // returned for the caller to assert.
        return testutil::waitUntil([this] {
            settle();
            return state().messages.size() >= 10 && !state().folders.isEmpty();
        });
    }

    QString dir;
    bool aliceSeeded = false;
    static inline TestMailServers servers;
};

TEST_F(HomeScreens, DesktopNarrowAndCollapsed)
{
    ASSERT_TRUE(openAlicesInbox());
    settle();
    save(QStringLiteral("home-desktop-1280x720"));
    resize(QSize(960, 640));
    save(QStringLiteral("home-desktop-960x640"));
    resize(QSize(800, 640));
    save(QStringLiteral("home-narrow-800x640"));
    page->openDrawer();
    save(QStringLiteral("home-narrow-drawer-800x640"));
    page->drawer()->finish();
    settle();

    resize(QSize(1280, 720));
    // Emitting the bar's signal has the effect of a click on it, without the need to aim a mouse
    // at a thin strip.
    Q_EMIT page->desktop()->sidebarBar()->toggled();
    settle();
    save(QStringLiteral("home-desktop-sidebar-collapsed-1280x720"));
    Q_EMIT page->desktop()->listBar()->toggled();
    settle();
    save(QStringLiteral("home-desktop-both-collapsed-1280x720"));
    Q_EMIT page->desktop()->sidebarBar()->toggled();
    Q_EMIT page->desktop()->listBar()->toggled();

    KitTheme::instance().apply(MailAppearance::fromPreset(MailThemePreset::midnight));
    settle();
    save(QStringLiteral("home-desktop-dark-1280x720"));
    resize(QSize(800, 640));
    save(QStringLiteral("home-narrow-dark-800x640"));
    // An appearance replaces the former one as a whole: the palette is not named here, so the
    // cards are drawn in the default light colours again.
    KitTheme::instance().apply(MailAppearance{.layout = MailLayout::cards});
    resize(QSize(1280, 720));
    save(QStringLiteral("home-desktop-cards-1280x720"));
    KitTheme::instance().apply(MailAppearance{.layout = MailLayout::compact});
    resize(QSize(800, 640));
    save(QStringLiteral("home-narrow-compact-800x640"));
    KitTheme::instance().apply(MailAppearance{});

    // The blocking progress dialog of deletions.
    auto gate = std::make_shared<KitCompletion>();
    bool done = false;
    // The outer lambda is a temporary that is gone when this statement ends, while its coroutine
    // is still waiting at the gate. Its inputs are therefore parameters, which the coroutine keeps
    // copies of, and not captures, which would be read from a dead object.
    spawn([](UiPort* ui, std::shared_ptr<KitCompletion> wait, bool* finished) -> QCoro::Task<void> {
        // This lambda may capture, because it lives inside the co_await expression and so lasts
        // until the dialog's work is over.
        co_await ui->runBlocking(QStringLiteral("Updating mailbox"), [wait](UiProgressReport report) -> QCoro::Task<void> {
            report(QStringLiteral("Deleting emails: 3 / 12"));
            co_await wait->wait();
        });
        *finished = true;
    }(kitUi.get(), gate, &done));
    resize(QSize(1280, 720));
    save(QStringLiteral("home-updating-mailbox-1280x720"));
    gate->complete();
    // The coroutine writes through a pointer to done, so it has to finish before the test's locals
    // go away.
    ASSERT_TRUE(testutil::waitUntil([&] { return done; }));
}

// The narrow drawer over Alice's inbox at 700 x 900, light and dark, with the
// inbox's rows under its scrim; and the column after a closed search that
// still filters, with its Clear filter.
TEST_F(HomeScreens, TheNarrowDrawerAndAFilterLeftByTheSearch)
{
    ASSERT_TRUE(openAlicesInbox());
    resize(QSize(700, 900));
    for (const auto& [look, appearance] :
         {std::pair{"light", MailAppearance{}}, std::pair{"dark", MailAppearance::fromPreset(MailThemePreset::midnight)}}) {
        KitTheme::instance().apply(appearance);
        settle();
        page->openDrawer();
        save(QStringLiteral("home-narrow-drawer-%1-700x900").arg(QLatin1String(look)));
        page->drawer()->finish();
        settle();
        // Sets the text without opening the search field, which is the state left by a search that
        // was closed but still filters.
        home->setSearchText(QStringLiteral("Design"));
        settle();
        save(QStringLiteral("home-narrow-filtered-%1-700x900").arg(QLatin1String(look)));
        // The filter lives in the controller and would carry over to the dark turn's drawer
        // picture.
        home->setSearchText(QString());
        settle();
    }
    KitTheme::instance().apply(MailAppearance{});
}

// The Trash open in three panes, with its Empty Trash beside the folder
// name, and the "Message sent." bar, which stays until it is dismissed, over
// the reading pane above its actions; light and dark, at both desktop sizes.
TEST_F(HomeScreens, TrashAndTheSentBar)
{
    ASSERT_TRUE(openAlicesInbox());
    std::optional<MailFolder> trash;
    for (const MailFolder& folder : state().folders)
        trash = folder.path == u"Trash" ? std::optional<MailFolder>(folder) : trash;
    ASSERT_TRUE(trash.has_value());
    const MailFolder inbox{.displayName = QStringLiteral("INBOX"), .path = QStringLiteral("INBOX")};
    for (const auto& [look, appearance] :
         {std::pair{"light", MailAppearance{}}, std::pair{"dark", MailAppearance::fromPreset(MailThemePreset::midnight)}}) {
        KitTheme::instance().apply(appearance);
        for (const QSize size : {QSize(1280, 720), QSize(960, 640)}) {
            const QString suffix = QStringLiteral("%1-%2x%3").arg(QLatin1String(look)).arg(size.width()).arg(size.height());
            resize(size);
            runTask(home->_selectFolder(*trash));
            settle();
            save(QStringLiteral("home-trash-") + suffix);
            runTask(home->_selectFolder(inbox));
            settle();
            home->_showSentShortcut();
            settle();
            save(QStringLiteral("home-sent-bar-") + suffix);
            // The bar does not leave by itself, so it would still cover the next size's Trash
            // picture.
            layers->snackBars()->removeCurrent();
            settle();
        }
        // Narrower, the compose button stands above the bar.
        resize(QSize(800, 640));
        home->_showSentShortcut();
        settle();
        save(QStringLiteral("home-sent-bar-narrow-%1-800x640").arg(QLatin1String(look)));
        layers->snackBars()->removeCurrent();
        settle();
    }
    KitTheme::instance().apply(MailAppearance{});
}

// The full-screen reader with a notice above its bar ("Marked as read." on
// opening, then "Message sent." with its shortcut), and a selection started
// by a long press, before and after; light and dark at the three sizes.
TEST_F(HomeScreens, TheReaderWithANoticeAndASelectionByLongPress)
{
    ASSERT_TRUE(openAlicesInbox());
    // Makes the reader page known to the port before _open needs it.
    registerMailDetailPage(*kitUi, MailReadingServices{.ui = kitUi.get(), .dataDir = QStringLiteral(QP_BUILT_DATA_DIR)});
    KitSnackBarHost* bars = layers->snackBars();
    for (const auto& [look, appearance] :
         {std::pair{"light", MailAppearance{}}, std::pair{"dark", MailAppearance::fromPreset(MailThemePreset::midnight)}}) {
        KitTheme::instance().apply(appearance);
        for (const QSize size : {QSize(1280, 720), QSize(960, 640), QSize(800, 640)}) {
            const QString suffix = QStringLiteral("%1-%2x%3").arg(QLatin1String(look)).arg(size.width()).arg(size.height());
            resize(size);
            // A copy taken before the change. In the list, newest first, index 1 is the calendar
            // reminder, which is seeded as read; opening it also marks it read, so the step below
            // is needed again at the next size.
            const MailItem message = state().messages[1];
            if (!message.unread()) {
                runTask(home->_actOnMail(message, QStringLiteral("unread")));
                settle();
            }
            // Removes the notice of the step above, so the wait below cannot be met by an old
            // text.
            bars->clearAll();
            // Reads the entry from the state again, since the copy above may still carry the old
            // read mark. The call is spawned because the reader is to be pictured while open.
            spawn(home->_open(state().messages[1]));
            ASSERT_TRUE(testutil::waitUntil([&] {
                settle();
                return bars->currentText() == u"Marked as read.";
            }));
            save(QStringLiteral("home-reader-marked-read-") + suffix);
            bars->clearAll();
            home->_showSentShortcut();
            settle();
            save(QStringLiteral("home-reader-sent-bar-") + suffix);
            bars->clearAll();
            layers->pages()->top()->finish();
            settle();

            // Both layouts have a list of their own, and the press must go to the one on screen.
            MailTileList* list = page->body()->objectName() == u"home-narrow" ? page->narrow()->list()
                                                                                : page->desktop()->list();
            save(QStringLiteral("home-selection-before-") + suffix);
            // The press, the virtual wait and the release have to come in this order: the gesture
            // counts as a long press once the time has passed with the button still down.
            press(list, 2);
            time.advance(std::chrono::milliseconds(KitTileGestures::longPressMs));
            release(list, 2);
            settle();
            save(QStringLiteral("home-selection-after-") + suffix);
            home->_exitSelection();
            settle();
        }
    }
    KitTheme::instance().apply(MailAppearance{});
}

TEST_F(HomeScreens, WelcomeAndTheErrorCard)
{
    open(QSize(1280, 720));
    save(QStringLiteral("home-welcome-1280x720"));
    resize(QSize(800, 640));
    save(QStringLiteral("home-welcome-800x640"));
    // Its one control, reached by Tab.
    for (const QSize size : {QSize(1400, 900), QSize(700, 900)}) {
        resize(size);
        // The focus reason tells Qt that the keyboard brought the focus, which the widget can take
        // as its cue to draw the ring.
        find<QWidget>(QStringLiteral("welcome-add-account"))->setFocus(Qt::TabFocusReason);
        save(QStringLiteral("home-welcome-focus-%1x%2").arg(size.width()).arg(size.height()));
    }
}

// The accounts cannot be read at start: why stands in place of the welcome,
// light and dark, at both desktop sizes and a narrow one.
TEST_F(HomeScreens, WhyTheAccountsCannotBeRead)
{
    struct Case {
        const char* name;
        std::exception_ptr failure;
    };
    const Case cases[] = {
        {"keyring-locked",
         std::make_exception_ptr(StoreKeyError(StoreKeyError::Reason::keyringLocked, QStringLiteral("keyring")))},
        {"keyring-no-keyring",
         std::make_exception_ptr(StoreKeyError(StoreKeyError::Reason::noKeyring, QStringLiteral("keyring")))},
        {"key-file-missing",
         std::make_exception_ptr(StoreKeyError(StoreKeyError::Reason::keyFileMissing, QStringLiteral("key file")))},
        {"disk-full",
         std::make_exception_ptr(StoreFileError(StoreFileError::Reason::diskFull, QStringLiteral("full")))},
    };
    for (const Case& c : cases) {
        // The rule is set inside the function because saveInBothThemes clears the rules after each
        // theme, and before open, since the accounts are read at the start.
        saveInBothThemes(QStringLiteral("home-") + QLatin1String(c.name), [&] {
            store->failWhen(
                [](const FaultySecureStore::Call& call) {
                    // Narrowed to one key and to reads, so the rest of the store works and the
                    // card is known to come from the account list.
                    return call.operation == FaultySecureStore::Operation::read
                           && call.key == SecureAccountVault::accountsKey;
                },
                c.failure);
            open(QSize(1280, 720));
            EXPECT_TRUE(shown(QStringLiteral("secure-storage-problem")));
        });
    }
}

// The secure storage fails under the shown inbox (its disk full, its folder
// moved): the card says so over the list, with Retry alone; light and dark, at
// both desktop sizes and a narrow one.
TEST_F(HomeScreens, TheStorageCardOverTheInbox)
{
    struct Case {
        const char* name;
        StoreFileError::Reason reason;
    };
    for (const Case c : {Case{"disk-full", StoreFileError::Reason::diskFull},
                         Case{"store-moved", StoreFileError::Reason::gone}}) {
        saveInBothThemes(QStringLiteral("home-storage-") + QLatin1String(c.name), [&] {
            // The inbox has to load before the rule is set; the failure is meant to strike a list
            // that is already shown.
            ASSERT_TRUE(openAlicesInbox());
            store->failWhen(
                [](const FaultySecureStore::Call& call) {
                    // Fails the writing of a cached list and leaves reads and other keys alone.
                    return call.operation == FaultySecureStore::Operation::write
                           && call.key.startsWith(SecureAccountVault::cacheKeyPrefix);
                },
                std::make_exception_ptr(StoreFileError(c.reason, QStringLiteral("storage"))));
            runTask(home->_refresh());
            settle();
            EXPECT_TRUE(shown(QStringLiteral("sync-error-card")));
            // The server answered and the disk did not, so a way into the server settings would
            // send the user to the wrong place.
            EXPECT_FALSE(shown(QStringLiteral("edit-server-settings")));
        });
    }
}

// A new message arrives while the disk is full: the minute check cannot keep
// it, and the card says so over the list; with room again, the next check
// shows the message and the card goes. Light and dark, both desktop sizes and
// a narrow one.
TEST_F(HomeScreens, TheMinuteCheckOnAFullDiskAndOnceThereIsRoom)
{
    // Counts on across both themes and both runs, because the mailbox keeps what was added: the
    // disk-full run uses 1 and 2, the other 3 to 6. Every subject is thus different.
    int arrived = 0;
    const auto newMessage = [&] {
        SeedMessage message;
        message.subject = QStringLiteral("Arrived during the minute check %1").arg(++arrived);
        message.date = QDateTime::currentDateTimeUtc();
        mailseed::appendMessage(*servers.dovecot, TestMailUsers::alice().address, QStringLiteral("INBOX"), message);
    };
    for (const bool room : {false, true}) {
        saveInBothThemes(room ? QStringLiteral("home-check-room-again") : QStringLiteral("home-check-disk-full"), [&] {
            ASSERT_TRUE(openAlicesInbox());
            store->failWhen(
                [](const FaultySecureStore::Call& call) {
                    return call.operation == FaultySecureStore::Operation::write
                           && call.key.startsWith(SecureAccountVault::cacheKeyPrefix);
                },
                std::make_exception_ptr(StoreFileError(StoreFileError::Reason::diskFull, QStringLiteral("full"))));
            newMessage();
            runTask(home->_autoCheckInboxes());
            settle();
            EXPECT_TRUE(shown(QStringLiteral("sync-error-card")));
            // Ends this run with the card still up, which is the picture it is for.
            if (!room)
                return;
            // Clearing the rule gives the disk room again. A second message follows, so the next
            // check has something new to fetch and store.
            store->clearRules();
            newMessage();
            runTask(home->_autoCheckInboxes());
            settle();
            EXPECT_FALSE(shown(QStringLiteral("sync-error-card")));
            ASSERT_FALSE(state().messages.isEmpty());
            EXPECT_EQ(state().messages.first().subject(), QStringLiteral("Arrived during the minute check %1").arg(arrived));
        });
    }
}

TEST_F(HomeScreens, TheErrorCardWithTheServerStopped)
{
    // An account whose server is not there, with its inbox kept from before.
    MailAccount gone = offlineAccount(QStringLiteral("alice@example.test"));
    storeCountedAccounts({gone});
    QList<MailItem> cached;
    // The ten messages get the UIDs 20 down to 11, so no two of them share one.
    int uid = 20;
    for (const SeedMessage& seed : realLookingMail()) {
        MailItem::Fields fields;
        // Splits the sender at the opening bracket: "Acme Bank" comes out trimmed from the part
        // before it, and the address from the part after it, where chopped(1) takes off the
        // closing bracket.
        fields.sender = seed.from.section(QLatin1Char('<'), 0, 0).trimmed();
        fields.senderAddress = seed.from.section(QLatin1Char('<'), 1).chopped(1);
        fields.subject = seed.subject;
        fields.body = seed.textBody;
        fields.sentAt = DateTime::fromQDateTime(seed.date);
        fields.time = seed.date.toString(QStringLiteral("ddd, MMM d · h:mm AP"));
        // The seen flag is the one flag these messages can have, so an empty list means unread.
        fields.unread = seed.flags.isEmpty();
        fields.uid = uid--;
        fields.uidValidity = 1;
        // The mail comes oldest first and the inbox is kept newest first, so putting each in front
        // turns the order round.
        cached.prepend(MailItem(fields));
    }
    storeCache(gone.id(), QStringLiteral("INBOX"), cached);
    open(QSize(1280, 720));
    save(QStringLiteral("home-error-reconnecting-1280x720"));
    // The retries fall due after 15, 30 and 60 s, so a step of 61 s is long enough for the
    // longest. Settling after each step lets the failed fetch arm the next one. Four steps cover
    // the three retries with one to spare, and the card reaches its final form.
    for (int i = 0; i < 4; ++i) {
        time.advance(std::chrono::seconds(61));
        settle();
    }
    save(QStringLiteral("home-error-1280x720"));
    resize(QSize(800, 640));
    save(QStringLiteral("home-error-800x640"));
}

// Every list layout, light and dark, at the desktop sizes and the narrow one,
// and the narrow inline search in the cards layout.
// The row the arrow keys moved to, in each list layout, light and dark.
TEST_F(HomeScreens, TheKeyboardsCurrentRow)
{
    ASSERT_TRUE(openAlicesInbox());
    const struct {
        const char* name;
        MailLayout layout;
    } layouts[] = {{"comfortable", MailLayout::comfortable}, {"compact", MailLayout::compact}, {"cards", MailLayout::cards}};
    for (const auto& look : layouts) {
        for (const bool dark : {false, true}) {
            MailAppearance appearance{.layout = look.layout};
            // Changes the palette alone, so the layout chosen above stays.
            if (dark)
                appearance.palette = MailPalette::midnight;
            KitTheme::instance().apply(appearance);
            for (const QSize size : {QSize(1280, 720), QSize(960, 640), QSize(800, 640)}) {
                resize(size);
                MailTileList* list = page->desktop()->isVisible() ? page->desktop()->list() : page->narrow()->list();
                list->view()->setFocus(Qt::TabFocusReason);
                // Home goes to the first row wherever the last turn left the current one, and Down
                // then makes it the second.
                QTest::keyClick(list->view(), Qt::Key_Home);
                QTest::keyClick(list->view(), Qt::Key_Down);
                settle();
                save(QStringLiteral("home-focus-%1-%2-%3x%4")
                         .arg(QLatin1String(look.name), dark ? QStringLiteral("dark") : QStringLiteral("light"))
                         .arg(size.width())
                         .arg(size.height()));
            }
        }
    }
    KitTheme::instance().apply(MailAppearance{});
}

// A choice sheet (a row's actions, asked for with the menu key) with its
// first button and then its second row reached by Tab, light and dark.
TEST_F(HomeScreens, AChoiceSheetsFocusedRow)
{
    ASSERT_TRUE(openAlicesInbox());
    for (const bool dark : {false, true}) {
        KitTheme::instance().apply(dark ? MailAppearance{.palette = MailPalette::midnight} : MailAppearance{});
        for (const QSize size : {QSize(1280, 720), QSize(800, 640)}) {
            resize(size);
            MailTileList* list = page->desktop()->isVisible() ? page->desktop()->list() : page->narrow()->list();
            list->view()->setFocus(Qt::TabFocusReason);
            QTest::keyClick(list->view(), Qt::Key_Home);
            // Asks for the actions of the current row, the first one after Home.
            QTest::keyClick(list->view(), Qt::Key_Menu);
            settle();
            KitOverlay* sheet = layers->topOverlay();
            ASSERT_TRUE(sheet);
            // arg() fills the lowest number first, so the three calls take %1 to %3 and leave %4
            // open. The two saves below fill it with "button" and "row".
            const QString name = QStringLiteral("home-focus-choice-sheet-%4-%1-%2x%3")
                                     .arg(dark ? QStringLiteral("dark") : QStringLiteral("light"))
                                     .arg(size.width())
                                     .arg(size.height());
            // Its first button, then its second row.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            settle();
            ASSERT_TRUE(qobject_cast<KitButton*>(QApplication::focusWidget()));
            save(name.arg(QStringLiteral("button")));
            // Walks on until the first choice row has the focus; one more Tab reaches the second.
            // The limit of ten ends the loop when no row turns up, and the assertion below then
            // reports it.
            for (int tabs = 0; tabs < 10 && !qobject_cast<KitChoiceRow*>(QApplication::focusWidget()); ++tabs)
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            settle();
            ASSERT_TRUE(qobject_cast<KitChoiceRow*>(QApplication::focusWidget()));
            save(name.arg(QStringLiteral("row")));
            // The sheet would otherwise lie over the list when the next size is set up.
            sheet->requestDismiss();
            settle();
        }
    }
    KitTheme::instance().apply(MailAppearance{});
}

// The desktop layout's pane divider that Tab reached, light and dark.
TEST_F(HomeScreens, AResizeBarReachedByTab)
{
    ASSERT_TRUE(openAlicesInbox());
    for (const bool dark : {false, true}) {
        KitTheme::instance().apply(dark ? MailAppearance{.palette = MailPalette::midnight} : MailAppearance{});
        auto* bar = find<KitResizeBar>(QStringLiteral("desktop-resize-conversations"));
        ASSERT_TRUE(bar);
        bar->setFocus(Qt::TabFocusReason);
        settle();
        save(QStringLiteral("home-focus-resize-bar-%1-1280x720").arg(dark ? QStringLiteral("dark") : QStringLiteral("light")));
    }
    KitTheme::instance().apply(MailAppearance{});
}

// The sidebar's entries reached by Tab in three panes, and the drawer's in
// the narrow layout, each with the focus ring; the welcome's button too.
TEST_F(HomeScreens, TheSidebarAndTheDrawerReachedByTab)
{
    ASSERT_TRUE(openAlicesInbox());
    // Presses Tab until the control has the focus, as a user would, so a control left out of the
    // tab order fails here. The limit of 80 stops a walk that goes in circles. With no focus at
    // all the first key goes to the control itself.
    const auto tabTo = [](QWidget* control) {
        ASSERT_TRUE(control);
        for (int tabs = 0; tabs < 80 && QApplication::focusWidget() != control; ++tabs)
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : control, Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), control);
    };
    for (const bool dark : {false, true}) {
        KitTheme::instance().apply(dark ? MailAppearance{.palette = MailPalette::midnight} : MailAppearance{});
        const QString look = dark ? QStringLiteral("dark") : QStringLiteral("light");
        for (const QSize size : {QSize(1400, 900), QSize(960, 700)}) {
            resize(size);
            // A fixed starting point, so the walk does not depend on where the earlier turn ended.
            find<QWidget>(QStringLiteral("desktop-new-message"))->setFocus(Qt::TabFocusReason);
            for (const char* key : {"desktop-nav-folder-Projects", "desktop-nav-settings"}) {
                tabTo(find<QWidget>(QString::fromLatin1(key)));
                settle();
                // section(u'-', 2) drops the first two parts: "desktop-nav-folder-Projects"
                // becomes "folder-Projects" in the file name. The drawer's names further down are
                // used whole.
                save(QStringLiteral("home-focus-%1-%2-%3x%4")
                         .arg(QString::fromLatin1(key).section(u'-', 2), look)
                         .arg(size.width())
                         .arg(size.height()));
            }
        }
        resize(QSize(700, 900));
        page->openDrawer();
        settle();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        for (const char* key : {"drawer-folder-Projects", "drawer-settings"}) {
            tabTo(find<QWidget>(QString::fromLatin1(key)));
            settle();
            save(QStringLiteral("home-focus-%1-%2-700x900").arg(QString::fromLatin1(key), look));
        }
        page->drawer()->finish();
        settle();
    }
    KitTheme::instance().apply(MailAppearance{});
}

TEST_F(HomeScreens, EveryListLayout)
{
    storeCountedAccounts({alice()});
    open(QSize(1280, 720));
    ASSERT_TRUE(testutil::waitUntil([this] {
        settle();
        return state().messages.size() >= 10 && !state().folders.isEmpty();
    }));
    MailCustomStyle elevated;
    elevated.cardStyle = MailCardStyle::elevated;
    elevated.radius = 8;
    MailCustomStyle flatDark;
    flatDark.background = 0xFF141821;
    flatDark.surface = 0xFF1E2430;
    flatDark.text = 0xFFE8ECF4;
    flatDark.accent = 0xFF7FB2FF;
    flatDark.cardStyle = MailCardStyle::flat;
    // Light and dark are whole appearances and not one look with a switch, because the custom pair
    // differs in more than its palette: elevated cards on one side, flat ones with colours of
    // their own on the other.
    const struct {
        const char* name;
        MailAppearance light;
        MailAppearance dark;
    } looks[] = {
        {"comfortable", MailAppearance{}, MailAppearance{.palette = MailPalette::midnight}},
        {"compact", MailAppearance{.layout = MailLayout::compact},
         MailAppearance{.palette = MailPalette::midnight, .layout = MailLayout::compact}},
        {"cards", MailAppearance{.layout = MailLayout::cards},
         MailAppearance{.palette = MailPalette::midnight, .layout = MailLayout::cards}},
        {"custom", MailAppearance{.custom = elevated}, MailAppearance{.palette = MailPalette::midnight, .custom = flatDark}},
    };
    for (const auto& look : looks) {
        for (const bool dark : {false, true}) {
            KitTheme::instance().apply(dark ? look.dark : look.light);
            for (const QSize size : {QSize(1280, 720), QSize(960, 640), QSize(800, 640)}) {
                resize(size);
                save(QStringLiteral("home-list-%1-%2-%3x%4")
                         .arg(QLatin1String(look.name), dark ? QStringLiteral("dark") : QStringLiteral("light"))
                         .arg(size.width())
                         .arg(size.height()));
            }
        }
    }
    KitTheme::instance().apply(MailAppearance{.layout = MailLayout::cards});
    resize(QSize(800, 640));
    MailHomeViewState::setSearchOpen(*home, true);
    settle();
    save(QStringLiteral("home-list-cards-search-800x640"));
    MailHomeViewState::setSearchOpen(*home, false);
    KitTheme::instance().apply(MailAppearance{});
    settle();

    // Further down: the one-time code's chip; then a selection with its checks.
    QScrollBar* bar = page->narrow()->list()->view()->verticalScrollBar();
    bar->setValue(bar->maximum());
    save(QStringLiteral("home-list-scrolled-800x640"));
    resize(QSize(1280, 720));
    // Starts the selection with one message and adds another, so the picture has checked and
    // unchecked rows side by side.
    home->_startSelection(state().messages[1]);
    home->_toggleSelected(state().messages[3]);
    settle();
    save(QStringLiteral("home-list-selection-1280x720"));
    home->_exitSelection();
}

// A first load where the server's order is not the list's: older notes
// before Alice's mail, and last a message moved in from an old server (the
// newest UID, an old date). The reading pane shows the list's first
// conversation; narrow, a search of the loaded mail ends in the load-more
// row. Light and dark, each from a fresh start.
TEST_F(HomeScreens, TheFirstReadingPaneAndTheSearchLoadMoreRow)
{
    mailseed::appendMessages(*servers.dovecot, TestMailUsers::alice().address, QStringLiteral("INBOX"),
                             mailseed::numberedMessages(55, QStringLiteral("Status note"),
                                                        QDateTime(QDate(2026, 2, 2), QTime(8, 0), Qt::UTC)));
    // alice() seeds the ten messages when first called, so it has to stand between the notes and
    // the moved message: the order of appending sets the UIDs.
    const MailAccount account = alice();
    SeedMessage moved;
    moved.from = QStringLiteral("Old Host <admin@oldhost.example>");
    moved.subject = QStringLiteral("Moved from the old server");
    moved.textBody = QStringLiteral("Copied over with the rest of the mailbox.");
    // Older than the rest by date but newest by UID. A list sorted by date puts it last, while the
    // server hands it out first.
    moved.date = QDateTime(QDate(2025, 6, 1), QTime(12, 0), Qt::UTC);
    mailseed::appendMessages(*servers.dovecot, TestMailUsers::alice().address, QStringLiteral("INBOX"), {moved});
    storeCountedAccounts({account});
    for (const auto& [look, appearance] :
         {std::pair{"light", MailAppearance{}}, std::pair{"dark", MailAppearance::fromPreset(MailThemePreset::midnight)}}) {
        KitTheme::instance().apply(appearance);
        // Both themes need a first load, so the window and then the controller are thrown away and
        // opened anew.
        delete window;
        window = nullptr;
        home.reset();
        open(QSize(1280, 720));
        ASSERT_TRUE(testutil::waitUntil([this] {
            settle();
            // The inbox holds 55 + 10 + 1 = 66 messages, so a first page of 50 leaves 16 to load,
            // and those are why the load-more row appears. By UID the page is the moved message,
            // the ten and 39 notes.
            return state().messages.size() == 50 && !state().folders.isEmpty();
        }));
        save(QStringLiteral("home-first-pane-%1-1280x720").arg(QLatin1String(look)));
        resize(QSize(960, 640));
        save(QStringLiteral("home-first-pane-%1-960x640").arg(QLatin1String(look)));
        resize(QSize(800, 640));
        MailHomeViewState::setSearchOpen(*home, true);
        home->setSearchText(QStringLiteral("invoice"));
        settle();
        save(QStringLiteral("home-search-load-more-%1-800x640").arg(QLatin1String(look)));
        // The text is emptied before the field is closed, since a closed search keeps filtering.
        home->setSearchText(QString());
        MailHomeViewState::setSearchOpen(*home, false);
        settle();
    }
    KitTheme::instance().apply(MailAppearance{});
}

}  // namespace
