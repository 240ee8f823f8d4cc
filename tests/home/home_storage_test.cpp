// The home screen over the real secure store when its disk is full (a small
// tmpfs of its own) or its data folder moves while the program runs: the
// storage card and the add-account screen say which, never a connection
// problem, and nothing is lost once the disk has room or the folder is back.

#include "tests/home/home_fixture.h"

#include "data/accounts/secure_storage_failure.h"
#include "main/mail_home_view_state.h"
#include "platform/file_secure_store.h"
#include "tests/support/small_disk.h"
#include "widgets/add_account_page_controller.h"

#include <QDir>
#include <QFileInfo>

namespace {

const QString ann = QStringLiteral("ann@example.test");
const QString ben = QStringLiteral("ben@example.test");

class HomeStorageTest : public HomeTest {
protected:
    // The store as the program opens it at each start; its key lies off the small disk.
    std::shared_ptr<SecureAccountVault> vaultIn(const QString& folder)
    {
        return std::make_shared<SecureAccountVault>(
            std::make_shared<FileSecureStore>(folder, config.filePath(QStringLiteral("secure_store.key"))));
    }
    QStringList listedIds() const
    {
        QStringList ids;
        for (const MailAccount& listed : state().accounts)
            ids.append(listed.id());
        return ids;
    }
    // The add-account screen opened and held open; its keep.
    std::tuple<QCoro::Task<void>, qsizetype, AddAccountKeep> openAddAccount()
    {
        ui.holdNext(ScriptedUiPort::Kind::page);
        QCoro::Task<void> adding = home->_addAccount();
        const qsizetype page = ui.calls().size() - 1;
        const std::any opened = ui.calls()[page].view.arguments;
        const auto* arguments = std::any_cast<AddAccountPageArguments>(&opened);
        EXPECT_TRUE(arguments && arguments->keep);
        return {std::move(adding), page, arguments ? arguments->keep : AddAccountKeep()};
    }

    QTemporaryDir config;
};

class HomeFullDiskTest : public HomeStorageTest {
protected:
    void SetUp() override { QP_REQUIRE_SMALL_DISK(); }
};

TEST_F(HomeFullDiskTest, AStartOnAFullDiskSaysTheDiskIsFullAndRetryReadsEverythingOnceThereIsRoom)
{
    SmallDisk disk(1024 * 1024);
    const QString folder = disk.filePath(QStringLiteral("data"));
    runTask(vaultIn(folder)->replaceAll({offlineAccount(ann), offlineAccount(ben)}));
    disk.fill();

    vault = vaultIn(folder);
    started();
    EXPECT_TRUE(state().accounts.isEmpty());
    EXPECT_EQ(state().restoreFailure, SecureStorageProblem::diskFull);
    const std::optional<MailRestoreProblemModel> shown = MailHomeViewState::restoreProblem(*home);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->title, QStringLiteral("The disk is full"));
    EXPECT_TRUE(shown->text.contains(QStringLiteral("Free some disk space, then choose Retry.")))
        << shown->text.toStdString();

    disk.makeRoom();
    auto fetch = mail.hold(Kind::fetch);
    runTask(home->_retrySecureConnection());
    EXPECT_FALSE(state().restoreFailure.has_value());
    EXPECT_EQ(listedIds(), (QStringList{ann, ben}));
    stopHome();
}

// The first account, at free sizes from none (the lock of the store's making
// cannot be written) to nearly enough for a store: not kept, the screen is
// told the disk is full, nothing is left at the store's path, and once there
// is room the same screen keeps it.
TEST_F(HomeFullDiskTest, TheFirstAccountOnAFullDiskIsRefusedInWordsAboutTheDisk)
{
    SmallDisk disk(256 * 1024);
    for (const qint64 free : {qint64(0), qint64(16 * 1024), qint64(64 * 1024)}) {
        SCOPED_TRACE(free);
        disk.clear();
        disk.leaveFree(free);
        const QString folder = disk.filePath(QStringLiteral("data-%1").arg(free));
        vault = vaultIn(folder);
        started();
        EXPECT_FALSE(state().restoreFailure.has_value()) << "no store yet is no failure";

        auto [adding, page, keep] = openAddAccount();
        try {
            runTask(keep(offlineAccount(ann)));
            ADD_FAILURE() << "kept";
        } catch (const MailConnectionException& error) {
            EXPECT_EQ(error.message(), secureStorageSaveFailureText(SecureStorageProblem::diskFull));
        }
        EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/secure_store.db")));
        EXPECT_TRUE(state().accounts.isEmpty());

        disk.makeRoom();
        runTask(keep(offlineAccount(ann)));
        ui.release(page, std::any(offlineAccount(ann)));
        runTask(std::move(adding));
        EXPECT_EQ(listedIds(), QStringList{ann});
        stopHome();
        EXPECT_EQ(runTask(vaultIn(folder)->readAll()).size(), 1);
    }
}

// An inbox of `count` messages, newest first, each with a body worth storing.
QList<MailItem> inboxOf(int count)
{
    QList<MailItem> items;
    for (int uid = count; uid >= 1; --uid) {
        MailItem::Fields fields;
        fields.subject = QStringLiteral("Message %1").arg(uid);
        fields.sender = QStringLiteral("Sam");
        fields.senderAddress = QStringLiteral("sam@sender.test");
        fields.body = QStringLiteral("Lorem ipsum dolor sit amet. ").repeated(40);
        fields.uid = uid;
        fields.uidValidity = 1;
        items.append(MailItem(fields));
    }
    return items;
}

InboxSnapshot inboxStatus(int count) { return {.unreadCount = 0, .uidNext = count + 1, .uidValidity = 1, .totalCount = count}; }

class HomeFullDiskCheckTest : public HomeFullDiskTest {
protected:
    // Ann's inbox of `count` shown, over a store on a disk of its own.
    void startWithInbox(SmallDisk& disk, int count)
    {
        vault = vaultIn(disk.filePath(QStringLiteral("data")));
        storeCountedAccounts({offlineAccount(ann)});
        mail.statusFor.insert(ann, inboxStatus(count));
        mail.nextPages = {MailFetchPage{.items = inboxOf(count), .totalCount = count}};
        started();
        ASSERT_TRUE(settled());
        ASSERT_EQ(state().messages.size(), count);
    }
    // A new message arrives, and the minute check runs.
    void minuteCheckWith(int count)
    {
        mail.statusFor.insert(ann, inboxStatus(count));
        mail.nextPages = {MailFetchPage{.items = inboxOf(count), .totalCount = count}};
        // The unread counts written at its end may find the disk full too; that reaches the global hook.
        testutil::failureOf(home->_autoCheckInboxes());
    }
};

// The refresh ran into the full disk; space is freed and the minute check
// stores and shows the new mail: the card that said the disk is full goes.
TEST_F(HomeFullDiskCheckTest, AMinuteCheckThatStoresWhatItFetchedClearsTheFullDiskCard)
{
    SmallDisk disk(1024 * 1024);
    startWithInbox(disk, 3);
    disk.fill();
    mail.nextPages = {MailFetchPage{.items = inboxOf(4), .totalCount = 4}};
    runTask(home->_refresh());
    ASSERT_EQ(state().storageFailure, SecureStorageProblem::diskFull);
    std::optional<MailErrorCardModel> card = MailHomeViewState::errorCard(*home);
    ASSERT_TRUE(card && card->storage);

    disk.makeRoom();
    minuteCheckWith(4);
    EXPECT_EQ(state().messages.size(), 4);
    EXPECT_FALSE(state().error.has_value());
    EXPECT_FALSE(state().storageFailure.has_value());
    EXPECT_FALSE(MailHomeViewState::errorCard(*home));
    stopHome();
    EXPECT_EQ(runTask(vaultIn(disk.filePath(QStringLiteral("data")))->readMailCache(ann, QStringLiteral("INBOX")))
                  .value_or(QString()),
              MailHomeController::mailCacheText(inboxOf(4)));
}

// A nearly full disk: the minute check fetches the new message but cannot
// keep it. The list stays as stored and the card says why, check after check,
// instead of nothing; the first check with room shows the mail and no card.
TEST_F(HomeFullDiskCheckTest, AMinuteCheckThatCannotStoreTheNewMailSaysTheDiskIsFull)
{
    SmallDisk disk(1024 * 1024);
    startWithInbox(disk, 20);
    disk.leaveFree(8 * 1024);
    for (const int arrived : {21, 22}) {
        SCOPED_TRACE(arrived);
        minuteCheckWith(arrived);
        EXPECT_EQ(state().messages.size(), 20);
        EXPECT_EQ(state().storageFailure, SecureStorageProblem::diskFull);
        const std::optional<MailErrorCardModel> card = MailHomeViewState::errorCard(*home);
        ASSERT_TRUE(card && card->storage);
        EXPECT_EQ(card->subtitle, QStringLiteral("The disk is full. Saved emails remain available. Free some disk "
                                                 "space, then retry."));
        EXPECT_TRUE(card->retryEnabled);
    }
    EXPECT_EQ(events().count(QStringLiteral("foreground_sync")), 2);

    disk.makeRoom();
    minuteCheckWith(23);
    EXPECT_EQ(state().messages.size(), 23);
    EXPECT_FALSE(MailHomeViewState::errorCard(*home));
    stopHome();
}

// The data folder moved while the program runs, then an account is clicked:
// its refresh cannot keep what it fetched, and the card says the storage moved
// instead of asking to check the connection, with no server settings to open.
TEST_F(HomeStorageTest, ADataFolderMovedWhileRunningShowsTheStorageCard)
{
    QTemporaryDir data;
    const QString folder = data.filePath(QStringLiteral("Quillet/vorn_mail"));
    vault = vaultIn(folder);
    storeCountedAccounts({offlineAccount(ann), offlineAccount(ben)});
    for (const QString& id : {ann, ben})
        mail.statusFor.insert(id, InboxSnapshot{.unreadCount = 0, .uidNext = 2, .uidValidity = 1, .totalCount = 1});
    mail.nextPages = {MailFetchPage{.items = {message(QStringLiteral("For Ann"), 1)}, .totalCount = 1}};
    started();
    ASSERT_TRUE(settled());
    ASSERT_FALSE(state().error.has_value());

    const QString away = data.filePath(QStringLiteral("moved"));
    ASSERT_TRUE(QDir().rename(data.filePath(QStringLiteral("Quillet")), away));
    mail.nextPages = {MailFetchPage{.items = {message(QStringLiteral("For Ben"), 1)}, .totalCount = 1}};
    home->_showAccount(1);
    ASSERT_TRUE(testutil::waitUntil([&] {
        time.settle();
        return state().error.has_value() && !state().syncing;
    }));
    std::optional<MailErrorCardModel> card = MailHomeViewState::errorCard(*home);
    ASSERT_TRUE(card);
    EXPECT_TRUE(card->storage);
    EXPECT_EQ(card->title, QStringLiteral("Secure account storage is unavailable"));
    EXPECT_EQ(card->subtitle, QStringLiteral("Its folder was moved or removed while Quillet Pro was running. Saved "
                                             "emails remain available. Reopen Quillet Pro."));
    EXPECT_FALSE(card->subtitle.contains(QStringLiteral("connection")));
    EXPECT_TRUE(card->buttons);
    EXPECT_FALSE(card->editEnabled);
    EXPECT_FALSE(QFileInfo::exists(folder)) << "nothing made afresh at the old place";

    // The folder back, Retry finds it, and the card goes.
    ASSERT_TRUE(QDir().rename(away, data.filePath(QStringLiteral("Quillet"))));
    mail.nextPages = {MailFetchPage{.items = {message(QStringLiteral("For Ben"), 1)}, .totalCount = 1}};
    runTask(home->_retrySecureConnection());
    EXPECT_FALSE(state().error.has_value());
    EXPECT_FALSE(MailHomeViewState::errorCard(*home));
    EXPECT_EQ(listedIds(), (QStringList{ann, ben}));
    stopHome();
}

}  // namespace
