// Accounts from the home screen against Dovecot: switching, adding up to the
// limit, editing (also when the page comes back with another address),
// signing out while a cache write is in flight, and the ways out of the list:
// new folders, compose, subscriptions, settings.

#include "tests/home/home_fixture.h"

#include "data/accounts/secure_storage_failure.h"
#include "data/mail/records/mail_compose_template.h"
#include "main/mail_home_pages.h"
#include "widgets/add_account_page_controller.h"

namespace {

// Drives the home controller through its account flows, with scripted answers in place of a user,
// and compares three views of the outcome: the controller's state, the vault's stored list and the
// mail server. Accounts have to be stored before started(), because that is where they are read.
// Answers to pages, dialogs, choices and text prompts are queued before the call that asks for
// them, and the requests are read back from the recorded calls afterwards. Loading goes on in the
// background, so the tests wait for it to settle before they read messages. Logs and notices build
// up during a test, so exact counts are taken against a cleared log or an earlier count.
const QString inbox = QStringLiteral("INBOX");
const QString sent = QStringLiteral("Sent");
const QString drafts = QStringLiteral("Drafts");

using Call = FaultySecureStore::Call;

// Gives the tests two parallel views of the account list, the controller's and the vault's. They
// have to be compared separately, because they may rightly differ: an account added again moves to
// the end of one and keeps its place in the other.
class AccountsTest : public HomeDovecotTest {
protected:
    static QString carol() { return TestMailUsers::carol().address; }
    // Keeps the list's order, so comparing the result with a QStringList checks positions as well
    // as membership.
    QStringList listedIds() const
    {
        QStringList ids;
        for (const MailAccount& listed : state().accounts)
            ids.append(listed.id());
        return ids;
    }
    // Reads the vault anew on each call and does not look at the controller, so a write that
    // failed or never happened shows up here even when the screen already lists the account.
    QStringList storedIds() const
    {
        QStringList ids;
        for (const MailAccount& stored : runTask(vault->readAll()))
            ids.append(stored.id());
        return ids;
    }
    // Settling inside the condition lets timed work move on at each look. Both halves are needed,
    // since folders can be listed while a sync still runs. An ASSERT in a helper returns from the
    // helper alone: on a time-out the test is marked failed, but the caller runs on.
    void waitForFolders()
    {
        ASSERT_TRUE(testutil::waitUntil([&] {
            time.settle();
            return !state().folders.isEmpty() && !state().syncing;
        }));
    }
    MailFolder folderNamed(const QString& path) const
    {
        for (const MailFolder& folder : state().folders) {
            if (folder.path == path)
                return folder;
        }
        ADD_FAILURE() << "no folder " << str(path);
        return MailFolder{.displayName = path, .path = path};
    }
    // Counts over all recorded page calls, so the expected numbers are totals up to that point and
    // not the effect of the last step alone.
    qsizetype pagesNamed(const QString& name) const
    {
        qsizetype n = 0;
        for (const auto& call : ui.callsOf(ScriptedUiPort::Kind::page))
            n += call.view.name == name ? 1 : 0;
        return n;
    }
    // What the last page opened was opened with (none when of another type).
    template <class T>
    std::optional<T> lastPageArguments() const
    {
        // The any is copied first because any_cast on a pointer returns a pointer into it, which
        // must stay valid until the value is copied out. At least one page must have been opened
        // before, as last() on an empty list is not allowed.
        const std::any arguments = ui.callsOf(ScriptedUiPort::Kind::page).last().view.arguments;
        if (const T* typed = std::any_cast<T>(&arguments))
            return *typed;
        return std::nullopt;
    }
    // Numbers the addresses from user0, so a count of 24 gives user0 to user23. They have to
    // differ, since adding an address that is already listed moves that account instead of making
    // the list longer.
    static QList<MailAccount> offlineAccounts(int count)
    {
        QList<MailAccount> accounts;
        for (int i = 0; i < count; ++i)
            accounts.append(offlineAccount(QStringLiteral("user%1@offline.test").arg(i)));
        return accounts;
    }
};

// One sheet serves several purposes: the answer is a verb, a colon and the account's id, and the
// verb decides between showing that account and signing it out.
TEST_F(AccountsTest, TheAccountsSheetSwitchesEditsSignsOutAndAdds)
{
    // The two mailboxes differ in size and subject prefix, so the message list alone tells whose
    // Inbox is on screen.
    seed(alice(), inbox, 2, QStringLiteral("Alice"));
    seed(bob(), inbox, 3, QStringLiteral("Bob"));
    storeCountedAccounts({account(TestMailUsers::alice()), account(TestMailUsers::bob())});
    started();
    waitForFolders();

    ui.answerChoice(QStringLiteral("show:") + bob());
    runTask(home->_accountPicker());
    // This is the request as it was when the sheet opened. Alice is therefore still the selected
    // entry in it, although the controller has moved on to Bob by now.
    const UiChoiceRequest sheet = ui.callsOf(ScriptedUiPort::Kind::choice).last().choice;
    EXPECT_EQ(sheet.heading, QStringLiteral("Your accounts"));
    // Two account rows and the row for adding one. The checks below index up to entries[2], so a
    // wrong size has to end the test here.
    ASSERT_EQ(sheet.entries.size(), 3);
    EXPECT_EQ(sheet.entries[0].label, alice());
    EXPECT_TRUE(sheet.entries[0].selected);
    EXPECT_FALSE(sheet.entries[1].selected);
    // A row's trailing buttons have a fixed order: editing at index 0, signing out at index 1.
    EXPECT_EQ(sheet.entries[1].trailing[1].objectName, QStringLiteral("profile-sign-out-") + bob());
    EXPECT_EQ(sheet.entries[1].trailing[1].label, QStringLiteral("Sign out of ") + bob());
    EXPECT_EQ(sheet.entries[1].trailing[0].label, QStringLiteral("Edit IMAP and SMTP server settings"));
    EXPECT_EQ(sheet.entries[2].objectName, QStringLiteral("profile-add-new-account"));
    EXPECT_EQ(sheet.entries[2].subtitle, QStringLiteral("Connect another email address"));

    // The tap shows Bob's Inbox from nothing, then loads it.
    EXPECT_EQ(home->activeAccount()->id(), bob());
    ASSERT_TRUE(settled());
    waitForFolders();
    // Newest first: the three seeded messages come back as 3, 2, 1.
    EXPECT_EQ(subjects(state().messages),
              (QStringList{QStringLiteral("Bob 3"), QStringLiteral("Bob 2"), QStringLiteral("Bob 1")}));
    // The switch is also written to the vault and is not just held in the controller's state.
    EXPECT_EQ(runTask(vault->readSelectedAccountId()), bob());

    // The sign-out button of a row asks first; "Cancel" keeps everything.
    ui.answerChoice(QStringLiteral("sign-out:") + alice());
    ui.answerDialog(QStringLiteral("no"));
    runTask(home->_accountPicker());
    EXPECT_EQ(listedIds(), (QStringList{alice(), bob()}));
    EXPECT_EQ(ui.callsOf(ScriptedUiPort::Kind::dialog).last().dialog.text,
              QStringLiteral("Sign out of alice@example.test on this device? Its saved login and locally cached mail "
                             "will be removed. Messages on your email server will not be deleted."));
}

// With 24 accounts stored, the one added here is the 25th and still fits; the attempt after it is
// the first over the limit.
TEST_F(AccountsTest, TheTwentyFifthAccountIsAddedAndShownAndTheNextIsRefused)
{
    // Alice's mail is put on the server before her account is known to the controller, so that
    // adding her has something to load.
    seed(alice(), inbox, 2);
    storeCountedAccounts(offlineAccounts(24));
    started();
    ASSERT_TRUE(settled());

    // The page's result is the account itself, as if the user had filled in the form and it had
    // been accepted.
    ui.answerPage(addAccountPageName, account());
    runTask(home->_addAccount());
    const auto page = ui.callsOf(ScriptedUiPort::Kind::page).last();
    const auto* arguments = std::any_cast<AddAccountPageArguments>(&page.view.arguments);
    ASSERT_NE(arguments, nullptr);
    // An empty account in the arguments is what tells the page to add; editing passes the account
    // to be changed.
    EXPECT_FALSE(arguments->account.has_value()) << "add mode";
    EXPECT_EQ(arguments->service, home->service());
    ASSERT_EQ(state().accounts.size(), 25);
    // A new account goes to the end of the list and becomes the active one at once, which the
    // stored selection has to follow.
    EXPECT_EQ(state().accounts.last().id(), alice());
    EXPECT_EQ(home->activeAccount()->id(), alice());
    EXPECT_FALSE(state().addingAccount);
    ASSERT_TRUE(settled());
    EXPECT_EQ(state().messages.size(), 2) << "its Inbox is loaded";
    EXPECT_EQ(storedIds().size(), 25);
    EXPECT_EQ(runTask(vault->readSelectedAccountId()), alice());

    // Counting the pages before and after shows that the limit is checked first: nobody gets to
    // fill in a form for an account that cannot be kept.
    const qsizetype pages = ui.count(ScriptedUiPort::Kind::page);
    runTask(home->_addAccount());
    EXPECT_EQ(ui.snackBarTexts().last(), QStringLiteral("You can add up to 25 accounts."));
    EXPECT_EQ(ui.count(ScriptedUiPort::Kind::page), pages) << "the add-account screen does not open";
}

// The add-account screen hands the verified account to the home screen's keep
// while it is still open: a store that fails leaves the screen open with a
// sentence about the secure storage (never the connection) and stores nothing,
// and so does a list that another copy filled to 25 meanwhile, with the limit's
// own sentence; once kept, the account is listed and stored once.
TEST_F(AccountsTest, TheAddAccountScreenKeepsTheAccountBeforeItCloses)
{
    storeCountedAccounts({account(TestMailUsers::alice())});
    started();
    ASSERT_TRUE(settled());
    // The page stays open until the test closes it.
    const auto opening = [&] {
        // Holding the page leaves _addAccount suspended while its screen is open, which is the
        // moment at which the keep callback has to work.
        ui.holdNext(ScriptedUiPort::Kind::page);
        QCoro::Task<void> adding = home->_addAccount();
        // A QCoro task runs at once up to its first real suspension, so the page call is already
        // recorded when _addAccount returns, and it is the last one. The index is needed later to
        // release that very page.
        const qsizetype page = ui.calls().size() - 1;
        EXPECT_TRUE(ui.isWaiting(page));
        const std::any opened = ui.calls()[page].view.arguments;
        const auto* arguments = std::any_cast<AddAccountPageArguments>(&opened);
        EXPECT_TRUE(arguments && arguments->keep);
        // The task is moved out because it must stay alive until the page is released. If the
        // arguments had the wrong type, an empty keep is returned, so the lambda does not
        // dereference null after the failed check.
        return std::tuple{std::move(adding), page, arguments ? arguments->keep : AddAccountKeep()};
    };
    // Counts writes under the accounts key alone, so snapshots and other entries written meanwhile
    // do not disturb the comparison made with it.
    const auto accountWrites = [&] {
        int writes = 0;
        for (const Call& call : store->calls(Op::write))
            writes += call.key == SecureAccountVault::accountsKey ? 1 : 0;
        return writes;
    };

    auto [adding, page, keep] = opening();
    // Another copy of the program filled the list meanwhile: the vault's own refusal.
    QList<MailAccount> full{account(TestMailUsers::alice())};
    // Alice is already in the list, so the loop adds other1 to other24 and stops at 25.
    for (int i = 1; full.size() < 25; ++i)
        full.append(offlineAccount(QStringLiteral("other%1@example.test").arg(i)));
    // Each case makes the keep fail in one of two ways: by an exception thrown from the store, or
    // by a list that is already full while the store works.
    struct Case {
        const char* what;
        std::exception_ptr failure;  // none: the store works
        QString sentence;
        QList<MailAccount> storedMeanwhile{};
    };
    const QList<Case> cases{
        {"a locked keyring",
         std::make_exception_ptr(StoreKeyError(StoreKeyError::Reason::keyringLocked, QStringLiteral("locked"))),
         secureStorageSaveFailureText(SecureStorageProblem::keyringLocked)},
        {"no keyring",
         std::make_exception_ptr(StoreKeyError(StoreKeyError::Reason::noKeyring, QStringLiteral("none"))),
         secureStorageSaveFailureText(SecureStorageProblem::noKeyring)},
        {"a full disk",
         std::make_exception_ptr(StoreFileError(StoreFileError::Reason::diskFull, QStringLiteral("full"))),
         secureStorageSaveFailureText(SecureStorageProblem::diskFull)},
        {"a store that cannot write", FaultySecureStore::defaultError(),
         secureStorageSaveFailureText(SecureStorageProblem::other)},
        {"25 accounts stored by another copy", nullptr, QStringLiteral("You can add up to 25 accounts."), full},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The rule looks at the key and not at the operation, so reads of the account list fail as
        // well as writes while it is in force.
        if (c.failure)
            store->failWhen([](const Call& call) { return call.key == SecureAccountVault::accountsKey; }, c.failure);
        // Goes to the vault past the controller, which still lists Alice alone. The limit is
        // therefore met in the vault and not in the controller's own count.
        if (!c.storedMeanwhile.isEmpty())
            storeAccounts(c.storedMeanwhile);
        try {
            // The keep has to report its failure by throwing, since that is how the open screen
            // learns the sentence to show. Returning normally counts as a failure of the test.
            runTask(keep(account(TestMailUsers::bob())));
            ADD_FAILURE() << "kept";
        } catch (const MailConnectionException& error) {
            EXPECT_EQ(error.message(), c.sentence);
            EXPECT_FALSE(error.message().contains(QStringLiteral("connection")));
        }
        // The rules have to go before storedIds() below, because its read of the account list
        // would run into them too.
        store->clearRules();
        if (!c.storedMeanwhile.isEmpty()) {
            EXPECT_EQ(storedIds().size(), 25);
            EXPECT_FALSE(storedIds().contains(bob()));
            // Puts the short list back, so that the checks shared by all cases hold and the keep
            // that follows the loop finds room.
            storeAccounts({account(TestMailUsers::alice())});
        }
        EXPECT_EQ(storedIds(), QStringList{alice()});
        EXPECT_EQ(listedIds(), QStringList{alice()});
        // The add is still under way after a refusal: the screen is open and the user can try
        // again with the same keep.
        EXPECT_TRUE(state().addingAccount);
    }
    // Counted after the loop, because the attempts in it may have reached the store as well.
    const int before = accountWrites();
    // The order is that of real use: the keep stores the account while the page is open, then the
    // page closes with the same account as its result, then the waiting add finishes. The result
    // must not lead to a second write.
    runTask(keep(account(TestMailUsers::bob())));
    ui.release(page, std::any(account(TestMailUsers::bob())));
    runTask(std::move(adding));
    EXPECT_EQ(listedIds(), (QStringList{alice(), bob()}));
    EXPECT_EQ(storedIds(), (QStringList{alice(), bob()}));
    EXPECT_EQ(accountWrites(), before + 1) << "stored once, by the keep";
    EXPECT_EQ(home->activeAccount()->id(), bob());
    ASSERT_TRUE(settled());

    // Kept, and the page gone before it said so: the account is shown all the same.
    auto [late, latePage, lateKeep] = opening();
    runTask(lateKeep(account(TestMailUsers::carol())));
    // Released without a value, the page closes with no result. That the account was kept a moment
    // earlier is then all the waiting add has to go by.
    ui.release(latePage);
    runTask(std::move(late));
    EXPECT_EQ(listedIds(), (QStringList{alice(), bob(), carol()}));
    // Neither the failures nor the successful adds leave a notice: the errors went to the open
    // screen through the exception.
    EXPECT_TRUE(ui.snackBarTexts().isEmpty()) << ui.snackBarTexts().join(u'|').toStdString();
    ASSERT_TRUE(settled());
}

// After adding a known address again the two lists differ in order: the controller shows Bob,
// Alice while the vault still holds Alice, Bob.
TEST_F(AccountsTest, AnAccountAddedAgainMovesToTheEndAndAnAbandonedAddChangesNothing)
{
    storeCountedAccounts({account(TestMailUsers::alice()), account(TestMailUsers::bob())});
    started();
    ASSERT_TRUE(settled());
    // No answer was queued for the page, so it closes without a result. The list has to stay as it
    // is and the adding flag has to be cleared again.
    runTask(home->_addAccount());  // the user leaves the page
    EXPECT_EQ(listedIds(), (QStringList{alice(), bob()}));
    EXPECT_FALSE(state().addingAccount);

    ui.answerPage(addAccountPageName, account(TestMailUsers::alice()));
    runTask(home->_addAccount());
    EXPECT_EQ(listedIds(), (QStringList{bob(), alice()}));
    EXPECT_EQ(storedIds(), (QStringList{alice(), bob()})) << "the vault keeps its place";
    EXPECT_EQ(home->activeAccount()->id(), alice());
    ASSERT_TRUE(settled());
}

// What editing does depends on the account that comes back and on which one is shown: the same
// address is replaced in place, another address is added as a new account, and the shown account
// is loaded again.
TEST_F(AccountsTest, EditingReplacesInPlaceAndAnotherAddressIsAddedAsANewAccount)
{
    seed(alice(), inbox, 1, QStringLiteral("Alice"));
    seed(carol(), inbox, 2, QStringLiteral("Carol"));
    storeCountedAccounts({account(TestMailUsers::alice()), account(TestMailUsers::bob())});
    started();
    ASSERT_TRUE(settled());
    waitForFolders();

    // Bob is not shown: he is replaced where he stands and nothing reloads.
    MailAccount::Fields renamed = account(TestMailUsers::bob()).fields();
    // Changes the display name and nothing else, so the address still matches Bob's and the result
    // counts as an edit.
    renamed.displayName = QStringLiteral("Bob at work");
    ui.answerPage(addAccountPageName, MailAccount(renamed));
    // Cleared just before the edit, so that an empty log afterwards proves no mail request was
    // made for an account that is not on screen.
    mail.log.clear();
    runTask(home->_editAccount(account(TestMailUsers::bob())));
    const std::optional<AddAccountPageArguments> editing = lastPageArguments<AddAccountPageArguments>();
    ASSERT_TRUE(editing.has_value());
    EXPECT_EQ(editing->account->id(), bob());
    EXPECT_EQ(state().accounts[1].displayName(), QStringLiteral("Bob at work"));
    // The replacement has to keep its index in the vault too: Bob is at 1 in both lists.
    EXPECT_EQ(runTask(vault->readAll())[1].displayName(), QStringLiteral("Bob at work"));
    EXPECT_TRUE(mail.log.isEmpty());
    EXPECT_EQ(ui.snackBarTexts().last(), QStringLiteral("Secure server settings updated."));

    // Alice's page comes back with Carol's address: Carol is added and shown;
    // Alice stays as she was.
    ui.answerPage(addAccountPageName, account(TestMailUsers::carol()));
    // The address decides: Carol matches no listed account, so Alice, for whom the page was
    // opened, must be neither replaced nor removed.
    runTask(home->_editAccount(account(TestMailUsers::alice())));
    EXPECT_EQ(listedIds(), (QStringList{alice(), bob(), carol()}));
    EXPECT_EQ(storedIds(), (QStringList{alice(), bob(), carol()}));
    EXPECT_EQ(home->activeAccount()->id(), carol());
    EXPECT_FALSE(state().addingAccount);
    ASSERT_TRUE(settled());
    EXPECT_EQ(subjects(state().messages), (QStringList{QStringLiteral("Carol 2"), QStringLiteral("Carol 1")}));
    EXPECT_TRUE(testutil::waitUntil([&] {
        time.settle();
        return state().unreadCounts.contains(carol());
    })) << "its unread count is seeded";
    // The single notice is the one from Bob's edit above; Carol's arrival must not raise the count
    // to 2.
    EXPECT_EQ(ui.snackBarTexts().count(QStringLiteral("Secure server settings updated.")), 1) << "an add says nothing";

    // Editing the shown account reloads it; during a refresh editing is refused.
    ui.answerPage(addAccountPageName, account(TestMailUsers::carol()));
    mail.log.clear();
    runTask(home->_editAccount(account(TestMailUsers::carol())));
    // One folder listing and one fetch: the shown account is reloaded once, not once for the edit
    // and again for a switch.
    EXPECT_EQ(mail.count(QStringLiteral("folders ") + carol()), 1);
    EXPECT_EQ(mail.count(QStringLiteral("fetch ") + carol()), 1);
    auto fetch = mail.hold(Kind::fetch);
    spawn(home->_refresh());
    // Waiting until the fetch is reached makes sure the refresh is really under way. Without it
    // the edit might come first and be allowed.
    ASSERT_TRUE(testutil::waitUntil([&] { return fetch->reached; }));
    const qsizetype pages = ui.count(ScriptedUiPort::Kind::page);
    runTask(home->_editAccount(account(TestMailUsers::carol())));
    EXPECT_EQ(ui.snackBarTexts().last(), QStringLiteral("Complete the current mail action before changing servers."));
    // The refusal comes before the page opens, so the number of pages stays the same.
    EXPECT_EQ(ui.count(ScriptedUiPort::Kind::page), pages);
    // The held refresh has to be let go, or the controller would never settle.
    fetch->release();
    ASSERT_TRUE(settled());
}

// The sign-out's own steps: the question, the progress bar, the result; a
// snapshot written for the account while it leaves leaves nothing behind.
TEST_F(AccountsTest, SigningOutWhileACacheWriteIsInFlightLeavesNothingOfTheAccount)
{
    seed(alice(), inbox, 2);
    seed(bob(), inbox, 1);
    storeCountedAccounts({account(TestMailUsers::alice()), account(TestMailUsers::bob())});
    started();
    ASSERT_TRUE(settled());
    waitForFolders();

    // Starring writes the shown list; that write is held while the account leaves.
    auto write = store->holdWhen([](const Call& call) {
        // Matches Alice's Inbox snapshot alone, so the rest of the store's work, the sign-out's
        // own included, is not held up.
        return call.operation == Op::write && call.key == SecureAccountVault::_cacheKey(alice(), inbox);
    });
    // The flag lives in the test's frame and the spawned coroutine writes to it, so the test has
    // to wait for it before it ends.
    bool starred = false;
    spawn([&]() -> QCoro::Task<void> {
        co_await home->_actOnMail(state().messages.first(), QStringLiteral("star"));
        starred = true;
    });
    // The write has to be in flight before the sign-out starts, or there would be no overlap to
    // test.
    ASSERT_TRUE(testutil::waitUntil([&] { return write->reached() > 0; }));

    ui.answerDialog(QStringLiteral("yes"));
    const qsizetype callsBefore = ui.calls().size();
    bool removed = false;
    // The index refers to the shown list, where Alice is at 0.
    spawn([&]() -> QCoro::Task<void> { removed = co_await home->_removeAccount(0); });
    // The sign-out completes while the write is still held, so it does not wait for it.
    ASSERT_TRUE(testutil::waitUntil([&] { return removed; }));
    EXPECT_FALSE(home->hasAccount(alice()));
    // Let go now, the late write meets an account that has already left. Whatever it puts into the
    // store must not remain there.
    write->release();
    ASSERT_TRUE(testutil::waitUntil([&] {
        time.settle();
        return removed && starred;
    }));
    ASSERT_TRUE(settled());
    // Looks at all stored keys that belong to Alice and not just at the Inbox snapshot, so any
    // leftover would show, with its name in the failure text.
    EXPECT_TRUE(keysOf(alice()).isEmpty()) << str(keysOf(alice()).join(u','));
    EXPECT_FALSE(home->hasAccount(alice()));
    EXPECT_EQ(home->activeAccount()->id(), bob());
    EXPECT_FALSE(state().signingOut);

    QList<ScriptedUiPort::Kind> kinds;
    const QList<ScriptedUiPort::Call> calls = ui.calls().mid(callsBefore);
    for (const ScriptedUiPort::Call& call : calls)
        kinds.append(call.kind);
    // Guards the indexed checks below, which read the first three calls. Their order matters: the
    // question, then the old notices cleared away, then the progress bar.
    ASSERT_GE(kinds.size(), 5);
    EXPECT_EQ(kinds[0], ScriptedUiPort::Kind::dialog);
    EXPECT_EQ(kinds[1], ScriptedUiPort::Kind::clearSnackBars);
    EXPECT_EQ(calls[2].snackBar.text, QStringLiteral("Signing out of alice@example.test…"));
    EXPECT_TRUE(calls[2].snackBar.progress);
    // The bar is given two minutes, far longer than the work should take. It goes away because it
    // is removed at the end and not because its time runs out.
    EXPECT_EQ(calls[2].snackBar.duration, std::chrono::milliseconds(120s));
    EXPECT_TRUE(ui.snackBarTexts().contains(QStringLiteral("Signed out of alice@example.test on this device.")));
    EXPECT_TRUE(kinds.contains(ScriptedUiPort::Kind::removeCurrentSnackBar));
}

// From the settings screen a sign-out that went through closes it; a cancelled one leaves it open.
TEST_F(AccountsTest, TheSettingsScreenSignsOutAndAddsThroughTheHomeScreen)
{
    storeCountedAccounts({account(TestMailUsers::alice()), account(TestMailUsers::bob())});
    started();
    ASSERT_TRUE(settled());
    runTask(home->_openSettings());
    // The arguments are a copy, so their callbacks can be called after the page call has returned,
    // as an open settings screen would do.
    const std::optional<MailSettingsPageArguments> settings = lastPageArguments<MailSettingsPageArguments>();
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->accountEmails, (QStringList{alice(), bob()}));
    EXPECT_TRUE(settings->onExportBackup && settings->onImportBackup);

    // Tells the scripted UI how many pages are open above the home screen, which determines how
    // many have to be closed.
    ui.setOpenPages(1);
    ui.answerDialog(QStringLiteral("no"));
    // Index 1 is Bob. The cancelled attempt leaves the list alone, so the same index still means
    // him in the second call.
    EXPECT_FALSE(runTask(settings->onSignOut(1)));
    EXPECT_EQ(ui.count(ScriptedUiPort::Kind::pop), 0);
    ui.answerDialog(QStringLiteral("yes"));
    EXPECT_TRUE(runTask(settings->onSignOut(1)));
    EXPECT_EQ(ui.count(ScriptedUiPort::Kind::pop), 1);
    EXPECT_EQ(listedIds(), (QStringList{alice()}));
    // The open settings screen shows the accounts as they are now.
    ASSERT_TRUE(settings->currentAccountEmails);
    // A function and not a list: accountEmails keeps what was true when the page opened, while
    // this one answers with the present list.
    EXPECT_EQ(settings->currentAccountEmails(), QStringList{alice()});
    ASSERT_TRUE(settled());

    ui.setOpenPages(2);
    runTask(settings->onAddAccount());
    // A running total: one pop from the sign-out earlier and two for the pages open now.
    EXPECT_EQ(ui.count(ScriptedUiPort::Kind::pop), 3) << "the settings screen and the one above it close";
    EXPECT_EQ(pagesNamed(addAccountPageName), 1);

    runTask(home->_openSmartAutomation());
    const std::optional<MailAutomationPageArguments> automation = lastPageArguments<MailAutomationPageArguments>();
    ASSERT_TRUE(automation.has_value());
    // No account came back from the add page, so Alice is still the only one handed to the
    // automation page.
    EXPECT_EQ(automation->accountIds, (QStringList{alice()}));
}

// The name has to survive the way to the server and back, so it is looked for in the controller's
// folders and in a listing made by a separate service.
TEST_F(AccountsTest, FoldersAreCreatedWithTheNameAsTyped)
{
    storeCountedAccounts({account()});
    started();
    waitForFolders();

    // The umlaut, the middle dot and the omega are outside ASCII, which plain IMAP mailbox names
    // cannot carry without encoding. A lossy conversion would show in the display name.
    ui.answerText(QStringLiteral("Entwürfe 2026 · Ω"));
    runTask(home->_createFolder());
    const UiTextRequest asked = ui.callsOf(ScriptedUiPort::Kind::text).last().text;
    EXPECT_EQ(asked.title, QStringLiteral("Create folder"));
    EXPECT_EQ(asked.label, QStringLiteral("Folder name"));
    EXPECT_EQ(asked.confirmLabel, QStringLiteral("Create"));
    bool listed = false;
    for (const MailFolder& folder : state().folders)
        listed = listed || folder.displayName == QStringLiteral("Entwürfe 2026 · Ω");
    EXPECT_TRUE(listed);
    bool onServer = false;
    // A service object of its own asks the server, so a folder added merely to the controller's
    // list would not pass.
    for (const MailFolder& folder : runTask(CpanelMailService().listFolders(account())))
        onServer = onServer || folder.displayName == QStringLiteral("Entwürfe 2026 · Ω");
    EXPECT_TRUE(onServer);
    const qsizetype notices = ui.snackBarTexts().size();

    // Spaces only, or cancelled: nothing happens. A slash is refused in the system's words.
    mail.log.clear();
    ui.answerText(QStringLiteral("   "));
    runTask(home->_createFolder());
    // The spaces were used up by the first call. This one finds no queued text and stands for a
    // cancelled prompt.
    runTask(home->_createFolder());
    EXPECT_EQ(ui.snackBarTexts().size(), notices);
    EXPECT_TRUE(mail.log.isEmpty());
    ui.answerText(QStringLiteral("Clients/Acme"));
    runTask(home->_createFolder());
    EXPECT_EQ(ui.snackBarTexts().last(), QStringLiteral("Enter a valid folder name."));
}

TEST_F(AccountsTest, AfterASendTheSentFolderIsFetchedAgainAndOffered)
{
    // Without an account, compose adds one instead.
    started();
    runTask(home->_compose());
    EXPECT_EQ(pagesNamed(addAccountPageName), 1);
    EXPECT_EQ(pagesNamed(mailComposePageName), 0);
    // The first controller goes away before the accounts are stored, so the next start reads them
    // afresh.
    home.reset();

    seed(alice(), sent, 1, QStringLiteral("Sent before"));
    storeCountedAccounts({account(), account(TestMailUsers::bob())});
    started();
    waitForFolders();
    // Visiting Sent and coming back leaves a copy of it both in memory and in the store. Without
    // this the later checks that both are gone would pass for no reason, hence the two asserts
    // below.
    runTask(home->_selectFolder(folderNamed(sent)));
    runTask(home->_selectFolder(folderNamed(inbox)));
    const QString sentKey = MailHomeController::_folderMemoryKey(alice(), sent);
    ASSERT_TRUE(home->folderMemory().read(sentKey).has_value());
    ASSERT_TRUE(stored(SecureAccountVault::_cacheKey(alice(), sent)).has_value());

    // Left without sending: nothing changes.
    ui.answerPage(mailComposePageName, false);
    // The page answers false for leaving without sending. The copies of Sent are then still right
    // and are kept.
    runTask(home->_compose());
    EXPECT_TRUE(home->folderMemory().read(sentKey).has_value());

    ui.answerPage(mailComposePageName, true);
    mail.log.clear();
    runTask(home->_compose());
    const std::optional<MailComposeRequest> request = lastPageArguments<MailComposeRequest>();
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->account.id(), alice());
    EXPECT_EQ(request->draft, MailComposeTemplate{});
    // The sent message is missing from both copies, so both have to go; dropping one would let the
    // other bring back the old list.
    EXPECT_FALSE(home->folderMemory().read(sentKey).has_value());
    EXPECT_FALSE(stored(SecureAccountVault::_cacheKey(alice(), sent)).has_value());
    // The folder on screen, here the Inbox, is fetched once. Sent is not fetched until it is
    // opened.
    EXPECT_EQ(mail.count(QStringLiteral("fetch ") + alice() + QStringLiteral(" INBOX")), 1);
    EXPECT_EQ(ui.snackBarTexts().last(), QStringLiteral("Message sent."));
    const auto shortcut = ui.callsOf(ScriptedUiPort::Kind::snackBar).last().snackBar;
    EXPECT_EQ(shortcut.actionLabel, QStringLiteral("View Sent"));
    EXPECT_EQ(shortcut.duration, std::chrono::milliseconds(0));
    // Notices are addressed by index, so size minus one is the one just shown.
    ui.triggerSnackBarAction(ui.snackBarTexts().size() - 1);
    ASSERT_TRUE(testutil::waitUntil([&] { return state().folderPath == sent; }));
    ASSERT_TRUE(settled());
    EXPECT_EQ(subjects(state().messages), (QStringList{QStringLiteral("Sent before 1")}));

    // Switched to Bob while composing: no refresh and no shortcut for him.
    ui.holdNext(ScriptedUiPort::Kind::page);
    auto composing = home->_compose();
    // The held page is the last recorded call. Its index has to be taken before the switch of
    // account, which may record further calls.
    const qsizetype held = ui.calls().size() - 1;
    home->_showAccount(1);
    ASSERT_TRUE(settled());
    // Taken after the switch, so that notices from the switch itself are not counted against the
    // send.
    const qsizetype notices = ui.snackBarTexts().size();
    ui.release(held, true);
    runTask(std::move(composing));
    EXPECT_EQ(ui.snackBarTexts().size(), notices);
}

TEST_F(AccountsTest, SubscriptionsOpenOnTheInboxAndReloadOnlyWhileItIsShown)
{
    seed(alice(), inbox, 2);
    storeCountedAccounts({account(), account(TestMailUsers::bob())});
    started();
    waitForFolders();
    // Starts from another folder, so that ending up in the Inbox is the work of the subscriptions
    // entry.
    runTask(home->_selectFolder(folderNamed(drafts)));

    ui.answerPage(mailSubscriptionsPageName, std::any());
    runTask(home->_showSubscriptions());
    EXPECT_EQ(state().folderPath, inbox);
    // Copied out, because onRefresh is called below, after the page has closed. Casting to a value
    // throws if the page was opened with another type.
    const auto arguments = std::any_cast<MailSubscriptionsPageArguments>(
        ui.callsOf(ScriptedUiPort::Kind::page).last().view.arguments);
    EXPECT_EQ(arguments.items.size(), 2);
    EXPECT_EQ(arguments.account.id(), alice());

    seed(alice(), inbox, 1, QStringLiteral("Newer"));
    mail.log.clear();
    const std::optional<QList<MailItem>> reloaded = runTask(arguments.onRefresh());
    ASSERT_TRUE(reloaded.has_value());
    EXPECT_EQ(reloaded->first().subject(), QStringLiteral("Newer 1")) << str(mail.log.join(u'|'));
    // The page gets the same list that the controller now shows, so the two cannot drift apart
    // after a reload.
    EXPECT_EQ(subjects(*reloaded), subjects(state().messages));

    home->_showAccount(1);
    ASSERT_TRUE(settled());
    const std::optional<QList<MailItem>> afterSwitch = runTask(arguments.onRefresh());
    // An engaged but empty result: with Bob on screen the callback must not hand his mail to a
    // page opened for Alice.
    ASSERT_TRUE(afterSwitch.has_value());
    EXPECT_TRUE(afterSwitch->isEmpty());
}

// A page this build does not have opens nothing and does nothing.
TEST_F(AccountsTest, AnEntryWhosePageIsMissingOpensNothing)
{
    storeCountedAccounts({account()});
    started();
    ASSERT_TRUE(settled());
    ui.setMissingPages({mailComposePageName, mailSettingsPageName, mailSubscriptionsPageName});
    runTask(home->_compose());
    runTask(home->_openSettings());
    runTask(home->_showSubscriptions());
    // Nothing is recorded as opened, and the absence is not reported to the user either.
    EXPECT_EQ(ui.count(ScriptedUiPort::Kind::page), 0);
    EXPECT_TRUE(ui.snackBarTexts().isEmpty());
}

TEST_F(AccountsTest, RetryingAfterAFailedStartReadsTheAccountsAgain)
{
    storeCountedAccounts({account()});
    // Fails reads of the account list alone, so the start gets far enough to report an error in
    // its state instead of showing accounts.
    store->failWhen([](const Call& call) {
        return call.operation == Op::read && call.key == SecureAccountVault::accountsKey;
    });
    started();
    ASSERT_TRUE(state().error.has_value());
    EXPECT_TRUE(state().accounts.isEmpty());

    store->clearRules();
    // The rule has to be cleared first, as the retry reads the same key again. A good read must
    // also take the error and the restoring state away.
    runTask(home->_retrySecureConnection());
    EXPECT_FALSE(state().error.has_value());
    EXPECT_FALSE(state().restoring);
    EXPECT_EQ(home->activeAccount()->id(), alice());
    ASSERT_TRUE(settled());
}

}  // namespace
