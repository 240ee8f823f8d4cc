// What the window shows of the home screen while its mail views do not exist.

#include "tests/home/home_fixture.h"

#include "main/mail_home_page.h"
#include "main/mail_home_pages.h"
#include "ui/kit_motion.h"

#include <QAbstractButton>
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
