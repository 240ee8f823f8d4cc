// Signing out: what goes, what is shown next, and cache writes that land
// while the account is being removed.

#include "tests/home/home_fixture.h"

namespace {

const QString inbox = QStringLiteral("INBOX");

using Call = FaultySecureStore::Call;

class SignOutTest : public HomeDovecotTest {
protected:
    static FaultySecureStore::Predicate writeOf(const QString& key)
    {
        return [key](const Call& call) { return call.operation == Op::write && call.key == key; };
    }
    // Nothing of the account is left in the store or in memory.
    void expectNothingLeftOf(const QString& accountId)
    {
        EXPECT_TRUE(keysOf(accountId).isEmpty()) << str(keysOf(accountId).join(QLatin1Char(',')));
        for (const QString& key : home->folderMemory().keys())
            EXPECT_FALSE(key.startsWith(MailHomeController::_folderMemoryKey(accountId, {}))) << str(key);
        EXPECT_FALSE(runTask(vault->readUnreadCounts()).contains(accountId));
        EXPECT_FALSE(runTask(vault->readInboxUidWatermarks()).contains(accountId));
        EXPECT_FALSE(state().unreadCounts.contains(accountId));
        EXPECT_FALSE(state().uidWatermarks.contains(accountId));
        EXPECT_FALSE(home->hasAccount(accountId));
    }
};

// A refresh or the minute check writes Alice's inbox while she is signed out.
// Whether the write lands while the removal runs or after it, it is undone.
TEST_F(SignOutTest, ACacheWriteThatLandsDuringSignOutLeavesNothingBehind)
{
    enum class Writer { refresh, check };
    enum class Lands { duringRemoval, afterRemoval };
    struct Case {
        const char* what;
        Writer writer;
        Lands lands;
    };
    const QList<Case> cases{
        {"refresh, during the removal", Writer::refresh, Lands::duringRemoval},
        {"refresh, after the removal", Writer::refresh, Lands::afterRemoval},
        {"minute check, during the removal", Writer::check, Lands::duringRemoval},
    };
    seed(alice(), inbox, 3);
    seed(bob(), inbox, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        storeCountedAccounts({account(TestMailUsers::alice()), account(TestMailUsers::bob())});
        started();
        ASSERT_TRUE(settled());
        ASSERT_FALSE(keysOf(alice()).isEmpty());

        auto cacheWrite = store->holdWhen(writeOf(SecureAccountVault::_cacheKey(alice(), inbox)));
        if (c.writer == Writer::refresh) {
            spawn(home->_refresh());
        } else {
            seed(alice(), inbox, 1, QStringLiteral("Late"));  // the check refetches a changed inbox
            time.advance(60s);
        }
        ASSERT_TRUE(testutil::waitUntil([&] { return cacheWrite->reached() > 0; }));

        // The removal stops before it writes the account list: the caches are gone by then.
        auto listWrite = c.lands == Lands::duringRemoval ? store->holdWhen(writeOf(SecureAccountVault::accountsKey))
                                                         : nullptr;
        bool signedOut = false;
        spawn([&]() -> QCoro::Task<void> {
            co_await home->_signOut(alice());
            signedOut = true;
        });
        if (listWrite) {
            ASSERT_TRUE(testutil::waitUntil([&] { return listWrite->reached() > 0; }));
            EXPECT_TRUE(home->hasAccount(alice())) << "still listed while the removal runs";
            cacheWrite->release();
            ASSERT_TRUE(testutil::waitUntil([&] { return keysOf(alice()).isEmpty(); }))
                << "the writer undoes its write";
            listWrite->release();
        }
        ASSERT_TRUE(testutil::waitUntil([&] { return signedOut; }));
        cacheWrite->release();
        ASSERT_TRUE(testutil::waitUntil([&] {
            time.settle();
            return keysOf(alice()).isEmpty() && !state().syncing;
        }));
        ASSERT_TRUE(settled());
        expectNothingLeftOf(alice());
        EXPECT_EQ(home->activeAccount()->id(), bob());

        store->clearRules();
        home.reset();
        memory->values.clear();
        mail.log.clear();
    }
}

TEST_F(SignOutTest, TheNextAccountIsShownAndTheLastOneStopsTheCheck)
{
    const QString carol = TestMailUsers::carol().address;
    storeCountedAccounts({account(TestMailUsers::alice()), account(TestMailUsers::bob()), account(TestMailUsers::carol())});
    runTask(vault->writeSelectedAccountId(carol));
    runTask(smartStore->save(MailSmartPreferences::defaults().copyWith({.mutedAccounts = QStringList{alice()}})));
    started();
    ASSERT_TRUE(settled());
    const QList<MailItem> carolsList = state().messages;

    // Another account than the shown one: Carol stays, one place up, untouched.
    mail.log.clear();
    runTask(home->_signOut(alice()));
    EXPECT_EQ(state().activeIndex, 1);
    EXPECT_EQ(home->activeAccount()->id(), carol);
    EXPECT_EQ(subjects(state().messages), subjects(carolsList));
    EXPECT_TRUE(mail.log.isEmpty());
    EXPECT_FALSE(runTask(smartStore->load()).mutedAccounts().contains(alice()));
    EXPECT_EQ(runTask(vault->readSelectedAccountId()), carol);

    // The shown and last one: Bob, now last, is shown and loaded.
    runTask(home->_signOut(carol));
    EXPECT_EQ(home->activeAccount()->id(), bob());
    EXPECT_TRUE(state().messages.isEmpty());
    EXPECT_TRUE(state().loading);
    ASSERT_TRUE(testutil::waitUntil([&] { return mail.count(QStringLiteral("fetch ") + bob()) == 1; }));
    ASSERT_TRUE(settled());
    EXPECT_TRUE(home->foregroundCheckRunning());

    // The only one: no account, nothing loading, no check.
    runTask(home->_signOut(bob()));
    EXPECT_TRUE(state().accounts.isEmpty());
    EXPECT_FALSE(state().loading);
    EXPECT_FALSE(home->foregroundCheckRunning());
    EXPECT_TRUE(runTask(vault->readAll()).isEmpty());
}

TEST_F(SignOutTest, AFailedRemovalChangesNothingInMemory)
{
    storeCountedAccounts({account(TestMailUsers::alice()), account(TestMailUsers::bob())});
    started();
    ASSERT_TRUE(settled());
    const MailHomeController::State before = state();
    store->failWhen(writeOf(SecureAccountVault::accountsKey));
    EXPECT_TRUE(testutil::isA<StateError>(testutil::failureOf(home->_signOut(alice()))));
    EXPECT_EQ(state().accounts.size(), 2);
    EXPECT_EQ(state().unreadCounts, before.unreadCounts);
    EXPECT_TRUE(home->folderMemory().read(MailHomeController::_folderMemoryKey(alice(), inbox)).has_value());
    EXPECT_FALSE(home->isLeavingOrGone(alice())) << "no longer leaving once the removal failed";
}

}  // namespace
