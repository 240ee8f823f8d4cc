// The automation screen's controller: the record it shows, every edit written
// at once to a real temporary secure store, the limits, and a store that
// refuses writes.

#include "core/async.h"
#include "data/automation/mail_smart_store.h"
#include "platform/file_secure_store.h"
#include "tests/support/coro.h"
#include "tests/support/faulty_secure_store.h"
#include "tests/support/qstring_printer.h"
#include "tests/support/scripted_ui_port.h"
#include "widgets/mail_automation_page_controller.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

using Op = FaultySecureStore::Operation;
using Fields = MailSmartPreferences::Fields;
using Kind = ScriptedUiPort::Kind;

const QString alice = QStringLiteral("alice@x.test");
const QString bob = QStringLiteral("bob@y.test");

MailSmartRule rule(const QString& id, const QString& account, const QString& contains = QStringLiteral("shop"))
{
    return MailSmartRule{.id = id, .accountId = account, .field = "sender", .contains = contains, .category = "cleanup"};
}

// Ids count up from firstId, so lists for two accounts can be joined without a clash: 49 rules
// from 1 end at id 49, and one rule from 100 has id 100.
QList<MailSmartRule> rulesOf(const QString& account, int count, int firstId = 1)
{
    QList<MailSmartRule> rules;
    for (int i = 0; i < count; ++i)
        rules.append(rule(QString::number(firstId + i), account));
    return rules;
}

// The controller writes through the wrapper, while the fixture's own smart store sits on the inner
// store. Seeding and checking therefore add nothing to the counts the tests compare, and stored()
// still works while the wrapper refuses writes.
class AutomationController : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::shared_ptr<FaultySecureStore> store = std::make_shared<FaultySecureStore>(std::make_shared<FileSecureStore>(
        dir.filePath(QStringLiteral("store")), dir.filePath(QStringLiteral("store.key"))));
    MailSmartStore smart{store->inner()};
    ScriptedUiPort ui;

    void seed(const MailSmartPreferences& record) { runTask(smart.save(record)); }
    MailSmartPreferences stored() { return runTask(smart.load()); }

    // Gives back a controller whose record is already loaded. It is held by a unique_ptr so that a
    // test can destroy it at a chosen moment, as closing the screen would.
    std::unique_ptr<MailAutomationPageController> open(QStringList ids = {alice, bob})
    {
        auto controller = std::make_unique<MailAutomationPageController>(MailAutomationPageArguments{std::move(ids)},
                                                                         store, &ui);
        // New rules take their ids from this clock, so a fixed time makes the ids in the tests
        // predictable.
        controller->setClock([] { return qint64(1765800000000000); });
        runTask(controller->load());
        return controller;
    }
    // The rule dialog answered with a draft, then the rule added.
    void addRule(MailAutomationPageController& controller, MailAutomationRuleDraft draft)
    {
        // The answer has to be in place before addRule starts, because runTask returns only when
        // the whole exchange with the dialog is over.
        ui.answerViewDialog(mailAutomationRuleDialog, draft);
        runTask(controller.addRule());
    }
};

TEST_F(AutomationController, ShowsTheSelectedAccountsListsAndSwitchesWithoutLoading)
{
    const MailSmartPreferences record(Fields{
        .vipByAccount = {{alice, {"boss@x.test", "cfo@x.test"}}, {bob, {"mum@y.test"}}},
        .rules = {rule("1", alice), rule("2", bob, "invoice"), rule("3", alice, "news")},
        .signatures = {{bob, "Bob"}},
        .mutedAccounts = {bob},
        .quietStartMinute = 450,
    });
    seed(record);
    // Built by hand instead of with open(), because open() returns after loading and the loading
    // state could no longer be seen. The first id has spaces and capitals to show that the
    // controller tidies the ids it is given.
    auto controller = std::make_unique<MailAutomationPageController>(
        MailAutomationPageArguments{{QStringLiteral("  Alice@X.test "), bob}}, store, &ui);
    EXPECT_TRUE(controller->state().loading);
    EXPECT_EQ(controller->state().selectedAccount, alice);
    runTask(controller->load());
    EXPECT_FALSE(controller->state().loading);
    EXPECT_EQ(controller->state().shown, record);
    EXPECT_EQ(controller->accountIds(), QStringList({alice, bob}));

    EXPECT_EQ(controller->prioritySendersSubtitle(), QStringLiteral("2 VIP addresses"));
    EXPECT_EQ(controller->rulesSubtitle(), QStringLiteral("2 rule(s)"));
    ASSERT_EQ(controller->rules().size(), 2);
    // Index 1 is the record's third rule, since the second one belongs to bob and is left out of
    // alice's list.
    EXPECT_EQ(MailAutomationPageController::ruleTitle(controller->rules()[1]), QStringLiteral("sender contains \"news\""));
    EXPECT_EQ(MailAutomationPageController::ruleSubtitle(controller->rules()[1]), QStringLiteral("Smart view: cleanup"));
    EXPECT_FALSE(controller->muted());
    // 450 minutes are 7 hours and 30 minutes. The end was not set in the record, so its label
    // comes from the default of 420, which is 07:00.
    EXPECT_EQ(controller->quietStartLabel(), QStringLiteral("From 07:30"));
    EXPECT_EQ(controller->quietEndLabel(), QStringLiteral("Until 07:00"));

    // The count is compared after the switch: the record holds the lists of both accounts, so
    // choosing another one needs no read.
    const int reads = store->count(Op::read);
    controller->selectAccount(QStringLiteral("BOB@y.test"));
    EXPECT_EQ(controller->state().selectedAccount, bob);
    EXPECT_EQ(controller->prioritySendersSubtitle(), QStringLiteral("1 VIP addresses"));
    EXPECT_EQ(controller->rulesSubtitle(), QStringLiteral("1 rule(s)"));
    EXPECT_TRUE(controller->muted());
    EXPECT_EQ(store->count(Op::read), reads);

    // An account the screen was not opened with keeps the selection.
    controller->selectAccount(QStringLiteral("carol@z.test"));
    EXPECT_EQ(controller->state().selectedAccount, bob);
}

TEST_F(AutomationController, WithoutAccountsOnlyQuietHoursCanChange)
{
    auto controller = open({});
    EXPECT_EQ(controller->state().selectedAccount, QString());
    runTask(controller->editPrioritySenders());
    runTask(controller->editSignature());
    runTask(controller->addRule());
    runTask(controller->setMuted(true));
    // The three edits stop before their dialogs open, so nobody is asked for something that has no
    // account to go to.
    EXPECT_EQ(ui.count(Kind::viewDialog), 0);
    EXPECT_EQ(store->count(Op::write), 0);
    // Quiet hours belong to the record as a whole and not to an account, so this write goes
    // through.
    runTask(controller->setQuietHours(true));
    EXPECT_TRUE(stored().quietHoursEnabled());
}

TEST_F(AutomationController, TypedPrioritySendersAreCleanedUp)
{
    QString many;
    // A hundred copies of one address use up the limit of 100 before repeats are removed. The
    // address added after them is number 101 and is lost, although a single address remains in the
    // end.
    for (int i = 0; i < 100; ++i)
        many += QStringLiteral("same@x.test,");
    const struct {
        const char* what;
        QString typed;
        QStringList expected;
    } cases[] = {
        {"repeat in capitals and a word, by semicolon and comma", "Boss@X.test; boss@x.test, boss",
         {"boss@x.test"}},
        {"line breaks separate, pieces are trimmed", " a@x.test \n\r\nb@y.test\r\n", {"a@x.test", "b@y.test"}},
        {"no dot after the at sign, two at signs, inner space", "a@localhost, a@@x.test, a b@x.test, @x.test", {}},
        {"the first 100 valid ones are taken before repeats go", many + "late@x.test", {"same@x.test"}},
        {"nothing typed", "", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MailAutomationPageController::parsePrioritySenders(c.typed), c.expected) << c.what;
}

TEST_F(AutomationController, PrioritySendersReplaceTheSelectedAccountsList)
{
    seed(MailSmartPreferences(Fields{.vipByAccount = {{alice, {"old@x.test", "boss@x.test"}}, {bob, {"mum@y.test"}}}}));
    auto controller = open();
    ui.answerViewDialog(mailAutomationVipDialog, QStringLiteral("Boss@X.test; boss@x.test, word\nnew@x.test"));
    runTask(controller->editPrioritySenders());
    ASSERT_EQ(ui.count(Kind::viewDialog), 1);
    EXPECT_EQ(std::any_cast<QString>(ui.callsOf(Kind::viewDialog)[0].view.arguments),
              QStringLiteral("old@x.test, boss@x.test"));
    const MailSmartPreferences after = stored();
    EXPECT_EQ(after.vipByAccount().value(alice), QStringList({"boss@x.test", "new@x.test"}));
    EXPECT_EQ(after.vipByAccount().value(bob), QStringList({"mum@y.test"}));
    EXPECT_EQ(controller->state().shown, after);

    // Cancelled: nothing written. Emptied: stored as an empty list.
    const int writes = store->count(Op::write);
    // No answer is waiting this time, which the scripted port treats as a cancelled dialog.
    runTask(controller->editPrioritySenders());
    EXPECT_EQ(store->count(Op::write), writes);
    ui.answerViewDialog(mailAutomationVipDialog, QStringLiteral("  "));
    runTask(controller->editPrioritySenders());
    // value() also gives an empty list for a missing key, so only contains() can tell an emptied
    // list from one that was dropped.
    ASSERT_TRUE(stored().vipByAccount().contains(alice));
    EXPECT_EQ(stored().vipByAccount().value(alice), QStringList());
    EXPECT_EQ(controller->prioritySendersSubtitle(), QStringLiteral("0 VIP addresses"));
}

TEST_F(AutomationController, SignaturesAreTrimmedAndKeptPerAccount)
{
    seed(MailSmartPreferences(Fields{.signatures = {{alice, "Old"}}}));
    auto controller = open();
    // Space is cut at both ends but the line break inside stays. A blank text is saved as an empty
    // signature, and 1200 characters are cut to the first 1000.
    const struct {
        QString typed;
        QString expected;
    } cases[] = {
        {"  Best,\nAlice \n", "Best,\nAlice"},
        {"   \n ", ""},
        {QString(1200, QLatin1Char('s')), QString(1000, QLatin1Char('s'))},
    };
    for (const auto& c : cases) {
        ui.answerViewDialog(mailAutomationSignatureDialog, c.typed);
        runTask(controller->editSignature());
        ASSERT_TRUE(stored().signatures().contains(alice));
        EXPECT_EQ(stored().signatures().value(alice), c.expected);
    }
    // The first of the three dialogs opened before anything was saved, so it shows the seeded
    // signature.
    EXPECT_EQ(std::any_cast<QString>(ui.callsOf(Kind::viewDialog)[0].view.arguments), QStringLiteral("Old"));
    EXPECT_FALSE(stored().signatures().contains(bob));
}

TEST_F(AutomationController, RulesAreAddedToTheSelectedAccountAndDeletedById)
{
    auto controller = open();
    controller->selectAccount(bob);
    addRule(*controller, {.field = "subject", .contains = "  Invoice ", .category = "receipts"});
    addRule(*controller, {.field = "sender", .contains = "shop", .category = "cleanup"});
    // The clock stands still, so the second id is the first plus one. The term is stored without
    // the spaces typed around it.
    const QList<MailSmartRule> expected = {
        MailSmartRule{.id = "1765800000000000", .accountId = bob, .field = "subject", .contains = "Invoice",
                      .category = "receipts"},
        // The same microsecond twice still gives two ids.
        MailSmartRule{.id = "1765800000000001", .accountId = bob, .field = "sender", .contains = "shop",
                      .category = "cleanup"},
    };
    EXPECT_EQ(stored().rules(), expected);
    EXPECT_EQ(controller->rulesSubtitle(), QStringLiteral("2 rule(s)"));

    // Drafts the dialog would not let through are dropped.
    const int writes = store->count(Op::write);
    // Each draft breaks one condition: a blank term, a term of 101 characters where 100 are
    // allowed, a field name with a capital, and a category that is not known.
    const MailAutomationRuleDraft refused[] = {
        {.field = "sender", .contains = "   ", .category = "priority"},
        {.field = "sender", .contains = QString(101, QLatin1Char('x')), .category = "priority"},
        {.field = "Sender", .contains = "x", .category = "priority"},
        {.field = "sender", .contains = "x", .category = "people"},
    };
    for (const MailAutomationRuleDraft& draft : refused)
        addRule(*controller, draft);
    runTask(controller->addRule());  // cancelled
    EXPECT_EQ(store->count(Op::write), writes);

    runTask(controller->deleteRule(expected[0].id));
    EXPECT_EQ(stored().rules(), QList<MailSmartRule>({expected[1]}));
    EXPECT_EQ(controller->state().shown.rules(), QList<MailSmartRule>({expected[1]}));
}

TEST_F(AutomationController, TheRuleLimitCountsConfiguredAccountsOnly)
{
    // 50 rules of the other account: no new rule, even for an account without any.
    seed(MailSmartPreferences(Fields{.rules = rulesOf(bob, 50)}));
    auto full = open();
    EXPECT_EQ(full->rulesSubtitle(), QStringLiteral("0 rule(s)"));
    EXPECT_FALSE(full->canAddRule());
    runTask(full->addRule());
    EXPECT_EQ(ui.count(Kind::viewDialog), 0);
    EXPECT_EQ(store->count(Op::write), 0);
    full.reset();

    // Rules left by a removed account do not count; the new rule is kept on
    // reading because their entries make way for it.
    seed(MailSmartPreferences(Fields{.vipByAccount = {{"gone@x.test", {"v@x.test"}}},
                                     .rules = rulesOf("gone@x.test", 49) + rulesOf(bob, 1, 100)}));
    auto controller = open();
    EXPECT_TRUE(controller->canAddRule());
    addRule(*controller, {.contains = "fresh"});
    const MailSmartPreferences after = stored();
    ASSERT_EQ(after.rules().size(), 2);
    EXPECT_EQ(after.rules()[0].id, QStringLiteral("100"));
    EXPECT_EQ(after.rules()[1].contains, QStringLiteral("fresh"));
    // Making room removes what else was kept for that account too, not just its rules.
    EXPECT_FALSE(after.vipByAccount().contains("gone@x.test"));

    // Below the limit nothing of another account is touched.
    seed(MailSmartPreferences(Fields{.rules = rulesOf("gone@x.test", 3)}));
    controller = open();
    addRule(*controller, {.contains = "fresh"});
    // 3 + 1 = 4: there is room for the new rule, so the three old ones stay.
    EXPECT_EQ(stored().rules().size(), 4);
}

TEST_F(AutomationController, MuteAndQuietHours)
{
    // bob is listed twice on purpose: the list read back after the next change names him once,
    // with alice behind him.
    seed(MailSmartPreferences(Fields{.mutedAccounts = {bob, bob}}));
    auto controller = open();
    runTask(controller->setMuted(true));
    EXPECT_EQ(stored().mutedAccounts(), QStringList({bob, alice}));
    EXPECT_TRUE(controller->muted());
    controller->selectAccount(bob);
    runTask(controller->setMuted(false));
    EXPECT_EQ(stored().mutedAccounts(), QStringList({alice}));

    runTask(controller->setQuietHours(true));
    EXPECT_TRUE(stored().quietHoursEnabled());

    ui.answerViewDialog(mailAutomationTimeDialog, 7 * 60 + 30);
    // The flag picks the end that is edited: true for the start of the quiet hours, false for
    // their end.
    runTask(controller->chooseQuietTime(true));
    ui.answerViewDialog(mailAutomationTimeDialog, 7 * 60 + 30);
    runTask(controller->chooseQuietTime(false));
    const auto requests = ui.callsOf(Kind::viewDialog);
    ASSERT_EQ(requests.size(), 2);
    // Each picker opens on the value in force, here the defaults: 1320 is 22:00 and 420 is 07:00.
    EXPECT_EQ(std::any_cast<MailAutomationTimeRequest>(requests[0].view.arguments).minute, 1320);
    EXPECT_EQ(std::any_cast<MailAutomationTimeRequest>(requests[1].view.arguments).minute, 420);
    // Both ends are now 7 * 60 + 30 = 450. An equal start and end is accepted and stored.
    EXPECT_EQ(stored().quietStartMinute(), 450);
    EXPECT_EQ(stored().quietEndMinute(), 450);
    EXPECT_EQ(controller->quietStartLabel(), QStringLiteral("From 07:30"));

    // A cancelled picker or a minute outside the day changes nothing.
    const int writes = store->count(Op::write);
    runTask(controller->chooseQuietTime(true));
    // A day has 24 * 60 = 1440 minutes counted from 0, so 1439 is the last valid one and 1440 the
    // first that is refused.
    ui.answerViewDialog(mailAutomationTimeDialog, 1440);
    runTask(controller->chooseQuietTime(true));
    EXPECT_EQ(store->count(Op::write), writes);
    EXPECT_EQ(MailAutomationPageController::timeText(0), QStringLiteral("00:00"));
    EXPECT_EQ(MailAutomationPageController::timeText(1439), QStringLiteral("23:59"));
}

TEST_F(AutomationController, ARefusedWriteKeepsTheShownRecordAndSaysSo)
{
    auto controller = open();
    store->failAll(Op::write);
    runTask(controller->setMuted(true));
    // The shown record changes only after a write has succeeded, so a refused one needs no
    // undoing.
    EXPECT_FALSE(controller->muted());
    EXPECT_FALSE(controller->state().saving);
    EXPECT_EQ(controller->state().error, QStringLiteral("Could not save settings on device. Retry."));
    ui.answerViewDialog(mailAutomationRuleDialog, MailAutomationRuleDraft{.contains = "x"});
    runTask(controller->addRule());
    EXPECT_TRUE(controller->rules().isEmpty());
    EXPECT_EQ(stored(), MailSmartPreferences::defaults());

    // The next save clears the text as it starts.
    store->clearRules();
    // The number names a write counted from the store's beginning, so the count so far plus one is
    // the next write.
    auto hold = store->holdOn(Op::write, store->count(Op::write) + 1);
    // Started with spawn because runTask would wait for a write that stays held until release()
    // further down.
    spawn(controller->setQuietHours(true));
    ASSERT_TRUE(testutil::waitUntil([&] { return hold->reached() == 1; }));
    EXPECT_TRUE(controller->state().saving);
    EXPECT_FALSE(controller->state().error);
    EXPECT_FALSE(controller->state().shown.quietHoursEnabled());

    // While it runs, another change is dropped.
    runTask(controller->setMuted(true));
    runTask(controller->save(MailSmartPreferences(Fields{.quietStartMinute = 5})));
    EXPECT_FALSE(controller->canAddRule());
    hold->release();
    ASSERT_TRUE(testutil::waitUntil([&] { return !controller->state().saving; }));
    EXPECT_TRUE(controller->state().shown.quietHoursEnabled());
    EXPECT_FALSE(controller->muted());
    // Comparing the whole record shows that neither the mute nor the start minute of 5 slipped in.
    EXPECT_EQ(stored(), MailSmartPreferences(Fields{.quietHoursEnabled = true}));
}

TEST_F(AutomationController, AWriteThatEndsAfterTheScreenClosedStillLands)
{
    auto controller = open();
    auto hold = store->holdOn(Op::write, 1);
    spawn(controller->setMuted(true));
    ASSERT_TRUE(testutil::waitUntil([&] { return hold->reached() == 1; }));
    // The save goes on after its controller is gone, so what it does once the write returns must
    // not touch the controller's members.
    controller.reset();
    hold->release();
    // There is no controller left whose state could be watched, so the test polls the inner store.
    ASSERT_TRUE(testutil::waitUntil([&] { return stored().mutedAccounts() == QStringList({alice}); }));
}

}  // namespace
