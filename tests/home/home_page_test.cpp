// What the window shows of the home screen while its mail views do not exist.

#include "tests/home/home_fixture.h"

#include "main/mail_home_page.h"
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
