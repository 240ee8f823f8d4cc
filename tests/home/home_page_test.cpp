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

namespace {

TEST_F(HomeTest, ThePageShowsProgressThenTheWelcomeOrTheAccountsBody)
{
    KitMotion::setScale(0);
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
    auto fetch = mail.hold(Kind::fetch);
    storeAccounts({offlineAccount(QStringLiteral("ann@example.test"))});
    MailHomePage second(&make(), &ui, MailReadingServices{});
    home->start();
    runTask(home->started());
    second.resize(800, 600);
    second.show();
    QApplication::processEvents();
    EXPECT_EQ(second.body()->objectName(), QStringLiteral("home-narrow"));
    second.resize(1280, 720);
    QApplication::processEvents();
    EXPECT_EQ(second.body()->objectName(), QStringLiteral("home-desktop"));
    auto* compose = second.findChild<QAbstractButton*>(QStringLiteral("compose-email"));
    ASSERT_NE(compose, nullptr);
    EXPECT_EQ(compose->toolTip(), QStringLiteral("Compose email"));
}

// Notes whether the server was asked anything when the list first painted rows.
class FirstListPaint : public QObject {
public:
    explicit FirstListPaint(std::function<bool()> asked) : _asked(std::move(asked)) { qApp->installEventFilter(this); }
    ~FirstListPaint() override { qApp->removeEventFilter(this); }
    std::optional<bool> askedBefore;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !askedBefore) {
            auto* surface = qobject_cast<QWidget*>(watched);
            auto* view = surface ? qobject_cast<QAbstractItemView*>(surface->parentWidget()) : nullptr;
            if (view && view->viewport() == surface && view->objectName() == QLatin1String("mail-tile-list")
                && view->model() && view->model()->rowCount() > 0)
                askedBefore = _asked();
        }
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
    FirstListPaint paint([this] { return !mail.log.isEmpty(); });
    {
        VornMailApp app(&root);
        MailHomeController* controller = &make();
        app.showHome(home.release());  // the view owns it
        app.resize(1280, 720);
        app.show();
        controller->start();
        ASSERT_TRUE(testutil::waitUntil([&] {
            return paint.askedBefore && mail.log.contains(QStringLiteral("fetch ann@example.test INBOX 50 0"));
        }));
        EXPECT_FALSE(*paint.askedBefore) << "the server is asked only once the list is on screen";
        EXPECT_TRUE(controller->state().syncing);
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
    ui.answerPage(mailSettingsPageName, std::any());
    runTask(home->_openSettings());
    const auto arguments =
        std::any_cast<MailSettingsPageArguments>(ui.callsOf(ScriptedUiPort::Kind::page).last().view.arguments);
    ASSERT_TRUE(arguments.onExportBackup && arguments.onImportBackup);
    spawn(arguments.onImportBackup());
    EXPECT_TRUE(testutil::waitUntil([&] { return ui.count(ScriptedUiPort::Kind::openFile) == 1; }));
    spawn(arguments.onExportBackup());
    EXPECT_TRUE(testutil::waitUntil([&] { return ui.count(ScriptedUiPort::Kind::viewDialog) == 1; }));
}

}  // namespace
