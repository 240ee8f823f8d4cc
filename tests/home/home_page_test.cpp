// What the window shows of the home screen while its mail views do not exist.

#include "tests/home/home_fixture.h"

#include "main/mail_home_page.h"
#include "ui/kit_motion.h"

#include <QPushButton>

namespace {

TEST_F(HomeTest, ThePageShowsProgressThenTheWelcomeOrTheAccountsBody)
{
    KitMotion::setScale(0);
    auto accountsRead = store->holdWhen([](const FaultySecureStore::Call& call) {
        return call.operation == FaultySecureStore::Operation::read && call.key == SecureAccountVault::accountsKey;
    });
    make();
    MailHomePage page(home.get(), &ui);
    home->start();
    EXPECT_EQ(page.body()->objectName(), QStringLiteral("home-restoring"));
    accountsRead->release();
    runTask(home->started());
    EXPECT_EQ(page.body()->objectName(), QStringLiteral("home-welcome"));

    store->clearRules();
    auto fetch = mail.hold(Kind::fetch);
    storeAccounts({offlineAccount(QStringLiteral("ann@example.test"))});
    MailHomePage second(&make(), &ui);
    home->start();
    runTask(home->started());
    EXPECT_EQ(second.body()->objectName(), QStringLiteral("home-accounts"));
}

// Until the settings screen offers them, the page's two buttons run the backup flows.
TEST_F(HomeTest, ThePageRunsTheBackupExportAndImport)
{
    KitMotion::setScale(0);
    make();
    MailHomePage page(home.get(), &ui);
    home->start();
    runTask(home->started());
    auto* exportButton = page.findChild<QPushButton*>(QStringLiteral("home-backup-export"));
    auto* importButton = page.findChild<QPushButton*>(QStringLiteral("home-backup-import"));
    ASSERT_TRUE(exportButton && importButton);
    EXPECT_TRUE(exportButton->isHidden()) << "nothing to export without accounts";
    importButton->click();
    EXPECT_TRUE(testutil::waitUntil([&] { return ui.count(ScriptedUiPort::Kind::openFile) == 1; }));

    auto fetch = mail.hold(Kind::fetch);
    storeAccounts({offlineAccount(QStringLiteral("ann@example.test"))});
    MailHomePage second(&make(), &ui);
    home->start();
    runTask(home->started());
    exportButton = second.findChild<QPushButton*>(QStringLiteral("home-backup-export"));
    EXPECT_FALSE(exportButton->isHidden());
    exportButton->click();
    EXPECT_TRUE(testutil::waitUntil([&] { return ui.count(ScriptedUiPort::Kind::viewDialog) == 1; }));
}

}  // namespace
