// What the window shows of the home screen while its mail views do not exist.

#include "tests/home/home_fixture.h"

#include "data/appearance/mail_appearance_store.h"
#include "main/mail_home_page.h"
#include "main/mail_home_pages.h"
#include "main/vorn_mail_app.h"
#include "main/vorn_mail_app_controller.h"
#include "ui/kit_motion.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QTest>

#include <map>

namespace {

// Runs the home screen against a scripted mail service and a secure store whose reads can be held,
// and checks which body, panes or dialogs come up at each stage. The holds act as gates: a test
// takes one, starts the controller, looks at the state in between and then releases it. Two event
// filters on the application record what is true at the list's first paint with rows, a moment
// that polling afterwards could not recover. Where a whole window is built, it takes ownership of
// the controller and the test keeps a plain pointer to it.
TEST_F(HomeTest, ThePageShowsProgressThenTheWelcomeOrTheAccountsBody)
{
    KitMotion::setScale(0);
    // The hold has to be in place before start(), or the accounts could be read before the
    // restoring body is looked at.
    auto accountsRead = store->holdWhen([](const FaultySecureStore::Call& call) {
        return call.operation == FaultySecureStore::Operation::read && call.key == SecureAccountVault::accountsKey;
    });
    make();
    MailHomePage page(home.get(), &ui, MailReadingServices{});
    home->start();
    EXPECT_EQ(page.body()->objectName(), QStringLiteral("home-restoring"));
    accountsRead->release();
    runTask(home->started());
    EXPECT_EQ(page.body()->objectName(), QStringLiteral("home-welcome"));

    store->clearRules();
    // started() must complete below although this fetch stays held: start-up does not wait for the
    // first refresh.
    auto fetch = mail.hold(Kind::fetch);
    storeAccounts({offlineAccount(QStringLiteral("ann@example.test"))});
    MailHomePage second(&make(), &ui, MailReadingServices{});
    home->start();
    runTask(home->started());
    second.resize(800, 600);
    second.show();
    // The body follows the page's width once the events are handled: 800 gives the narrow one,
    // 1280 the desktop.
    QApplication::processEvents();
    EXPECT_EQ(second.body()->objectName(), QStringLiteral("home-narrow"));
    second.resize(1280, 720);
    QApplication::processEvents();
    EXPECT_EQ(second.body()->objectName(), QStringLiteral("home-desktop"));
    auto* compose = second.findChild<QAbstractButton*>(QStringLiteral("compose-email"));
    ASSERT_NE(compose, nullptr);
    EXPECT_EQ(compose->toolTip(), QStringLiteral("Compose email"));
}

// The message list, when `event` paints its rows.
const QAbstractItemView* listPaintWithRows(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::Paint)
        return nullptr;
    // An item view paints on its viewport, so the event arrives at that child and the view is its
    // parent. Asking for at least one row leaves out frames drawn while the list is still empty.
    auto* surface = qobject_cast<QWidget*>(watched);
    auto* view = surface ? qobject_cast<QAbstractItemView*>(surface->parentWidget()) : nullptr;
    if (view && view->viewport() == surface && view->objectName() == QLatin1String("mail-tile-list") && view->model()
        && view->model()->rowCount() > 0)
        return view;
    return nullptr;
}

// Notes whether the server was asked anything when the list first painted rows.
class FirstListPaint : public QObject {
public:
    // A filter on the application sees events before their receivers do, so it can be installed
    // before the list even exists.
    explicit FirstListPaint(std::function<bool()> asked) : _asked(std::move(asked)) { qApp->installEventFilter(this); }
    ~FirstListPaint() override { qApp->removeEventFilter(this); }
    std::optional<bool> askedBefore;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Only the first matching paint counts; once the optional holds a value, later paints
        // cannot overwrite it.
        if (!askedBefore && listPaintWithRows(watched, event))
            askedBefore = _asked();
        // False passes the event on, so watching does not stop the list from painting.
        return false;
    }

private:
    std::function<bool()> _asked;
};

// In the window a restored list is drawn before the start's network work
// begins; the first refresh follows it.
TEST_F(HomeTest, InTheWindowTheRestoredListIsDrawnBeforeTheFirstRefreshStarts)
{
    KitMotion::setScale(0);
    storeAccounts({offlineAccount(QStringLiteral("ann@example.test"))});
    storeCache(QStringLiteral("ann@example.test"), QStringLiteral("INBOX"), {message(QStringLiteral("Cached"), 1)});
    auto fetch = mail.hold(Kind::fetch);
    VornMailAppController root(std::make_shared<MailAppearanceStore>(store), std::make_shared<MailAppLock>(store),
                               &lifecycle);
    root.start();
    runTask(root.restored());
    // Made ahead of the window so that no paint is missed. An empty mail log at the first paint
    // means nothing had been asked of the server.
    FirstListPaint paint([this] { return !mail.log.isEmpty(); });
    {
        VornMailApp app(&root);
        // The pointer is taken before home.release() hands the controller to the window, and is
        // good only while `app` lives.
        MailHomeController* controller = &make();
        app.showHome(home.release());  // the view owns it
        app.resize(1280, 720);
        app.show();
        controller->start();
        // Waits for both events, in whichever order they come; the order itself is judged
        // afterwards from askedBefore. The fetch is logged even though it is held, which is why
        // syncing is still true below.
        ASSERT_TRUE(testutil::waitUntil([&] {
            return paint.askedBefore && mail.log.contains(QStringLiteral("fetch ann@example.test INBOX 50 0"));
        }));
        EXPECT_FALSE(*paint.askedBefore) << "the server is asked only once the list is on screen";
        EXPECT_TRUE(controller->state().syncing);
        // The refresh is let go and waited for inside the block, so it has ended before the window
        // and its controller are destroyed.
        fetch->release();
        ASSERT_TRUE(testutil::waitUntil([&] { return !controller->state().syncing; }));
    }
}

// Where the desktop's panes stand, in the window, when the list first paints rows.
class PanesAtFirstListPaint : public QObject {
public:
    PanesAtFirstListPaint() { qApp->installEventFilter(this); }
    ~PanesAtFirstListPaint() override { qApp->removeEventFilter(this); }
    std::optional<std::map<QString, QRect>> panes;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (const QAbstractItemView* view = panes ? nullptr : listPaintWithRows(watched, event)) {
            // Set even if no pane is found, so the test's wait ends at the first paint; a missing
            // pane simply has no entry in the map.
            panes.emplace();
            for (const char* name : {"desktop-sidebar-box", "desktop-list-pane", "desktop-reading-pane"}) {
                if (const auto* pane = view->window()->findChild<QWidget*>(QLatin1String(name)))
                    (*panes)[QLatin1String(name)] = QRect(pane->mapTo(view->window(), QPoint(0, 0)), pane->size());
            }
        }
        return false;
    }
};

// The desktop body is made while the start-up spinner shows, at the sizes it
// has then; its first frame already has the panes side by side, where the
// settled window has them.
TEST_F(HomeTest, TheRestoredDesktopsFirstFrameHasItsPanesWhereTheyStay)
{
    KitMotion::setScale(0);
    QList<MailAccount> accounts;
    for (int i = 0; i < 25; ++i)
        accounts.append(offlineAccount(QStringLiteral("user%1@example.test").arg(i)));
    storeAccounts(accounts);
    QList<MailItem> cached;
    for (int i = 1; i <= 300; ++i)
        cached.append(message(QStringLiteral("Cached %1").arg(i), i));
    // Only the first of the 25 accounts has a cache, and the fetch below is held, so the rows of
    // the first paint come from these 300 messages.
    storeCache(QStringLiteral("user0@example.test"), QStringLiteral("INBOX"), cached);
    auto fetch = mail.hold(Kind::fetch);
    VornMailAppController root(std::make_shared<MailAppearanceStore>(store), std::make_shared<MailAppLock>(store),
                               &lifecycle);
    root.start();
    runTask(root.restored());
    PanesAtFirstListPaint first;
    {
        VornMailApp app(&root);
        MailHomeController* controller = &make();
        app.showHome(home.release());  // the view owns it
        app.resize(1280, 720);
        app.show();
        // The stored accounts come once the spinner drew and the desktop was made behind it.
        auto accountsRead = store->holdWhen([](const FaultySecureStore::Call& call) {
            // Only the read of the accounts is held back; other store calls go through.
            return call.operation == FaultySecureStore::Operation::read && call.key == SecureAccountVault::accountsKey;
        });
        controller->start();
        // The desktop body has to appear while the accounts are still held, which shows it was
        // made before they were known. Releasing earlier would lose the case under test.
        ASSERT_TRUE(testutil::waitUntil([&] { return app.findChild<QWidget*>(QStringLiteral("home-desktop")); }));
        accountsRead->release();
        ASSERT_TRUE(testutil::waitUntil([&] { return first.panes.has_value(); }));
        // Eight rounds of at least 10 ms give late layout passes time to move the panes, so the
        // comparison is with the settled window.
        for (int i = 0; i < 8; ++i) {
            QApplication::processEvents();
            QTest::qWait(10);
        }
        const std::map<QString, QRect> atFirst = *first.panes;
        // The at() calls further down need these two entries. The sidebar is not required here,
        // but is compared if it was recorded.
        ASSERT_EQ(atFirst.count(QStringLiteral("desktop-list-pane")), 1U);
        ASSERT_EQ(atFirst.count(QStringLiteral("desktop-reading-pane")), 1U);
        // Across: the refresh's progress line, shown since, lowers them a little.
        for (const auto& [name, rect] : atFirst) {
            const auto* pane = app.findChild<QWidget*>(name);
            ASSERT_NE(pane, nullptr);
            EXPECT_EQ(rect.left(), pane->mapTo(pane->window(), QPoint(0, 0)).x()) << name.toStdString();
            EXPECT_EQ(rect.width(), pane->width()) << name.toStdString();
        }
        // QRect::right() is left + width - 1: a list pane at x 300 and 400 wide ends at 699, so a
        // reading pane starting at 700 passes.
        EXPECT_LE(atFirst.at(QStringLiteral("desktop-list-pane")).right(),
                  atFirst.at(QStringLiteral("desktop-reading-pane")).left());
        fetch->release();
        ASSERT_TRUE(testutil::waitUntil([&] { return !controller->state().syncing; }));
    }
}

// The settings screen's backup rows run the home screen's export and import.
TEST_F(HomeTest, TheSettingsBackupRowsRunTheExportAndImport)
{
    KitMotion::setScale(0);
    auto fetch = mail.hold(Kind::fetch);
    storeAccounts({offlineAccount(QStringLiteral("ann@example.test"))});
    make();
    home->start();
    runTask(home->started());
    // The answer is scripted before the settings are opened, so that runTask() can come back from
    // the page instead of waiting for a person to close it.
    ui.answerPage(mailSettingsPageName, std::any());
    runTask(home->_openSettings());
    // The cast throws if the page was opened with arguments of another type. The arguments are
    // copied out, so the callbacks can be run after the page has been answered.
    const auto arguments =
        std::any_cast<MailSettingsPageArguments>(ui.callsOf(ScriptedUiPort::Kind::page).last().view.arguments);
    ASSERT_TRUE(arguments.onExportBackup && arguments.onImportBackup);
    // Spawned rather than run to the end, because no file or dialog answer is scripted; the test
    // checks just that import asks for a file and export shows a dialog, once each.
    spawn(arguments.onImportBackup());
    EXPECT_TRUE(testutil::waitUntil([&] { return ui.count(ScriptedUiPort::Kind::openFile) == 1; }));
    spawn(arguments.onExportBackup());
    EXPECT_TRUE(testutil::waitUntil([&] { return ui.count(ScriptedUiPort::Kind::viewDialog) == 1; }));
}

}  // namespace
