/*
 * Checks how the smart mail preferences are kept as one JSON text under a single key of a secure
 * store. The store under test works through a wrapper that can refuse reads and writes and counts
 * them, around a real file store in a temporary directory. Loading answers bad text or a failed
 * read with defaults, while saving and removing an account report a failure and leave the stored
 * text as it was.
 */
#include "data/automation/mail_smart_store.h"

#include "core/json.h"
#include "platform/file_secure_store.h"
#include "tests/support/coro.h"
#include "tests/support/faulty_secure_store.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using Op = FaultySecureStore::Operation;
using Fields = MailSmartPreferences::Fields;
using testutil::failureOf;

MailSmartRule rule(QString id, QString account)
{
    return MailSmartRule{.id = id, .accountId = account, .field = "sender", .contains = "x", .category = "cleanup"};
}

class MailSmartStoreTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // The order of the members matters: the paths come from dir, and smart is built on store.
    std::shared_ptr<FaultySecureStore> store = std::make_shared<FaultySecureStore>(std::make_shared<FileSecureStore>(
        dir.filePath(QStringLiteral("store")), dir.filePath(QStringLiteral("store.key"))));
    MailSmartStore smart{store};

    // put and stored work on the inner store, so they succeed while the wrapper refuses and leave
    // its counts alone.
    void put(const QString& text) { runTask(store->inner()->write(MailSmartStore::storageKey, text)); }
    std::optional<QString> stored() { return runTask(store->inner()->read(MailSmartStore::storageKey)); }
};

TEST_F(MailSmartStoreTest, LoadFallsBackToTheDefaultsAndNeverFails)
{
    EXPECT_EQ(runTask(smart.load()), MailSmartPreferences::defaults());
    for (const QString& text : {QString(), QStringLiteral("{not json"), QStringLiteral("[1]"), QStringLiteral("\"x\"")}) {
        put(text);
        EXPECT_EQ(runTask(smart.load()), MailSmartPreferences::defaults()) << text.toStdString();
    }
    // A partly bad record keeps its good fields.
    put(QStringLiteral(R"({"mutedAccounts":["A@x.test"],"quietStartMinute":"late"})"));
    // The text where a minute belongs falls back to the default, and the address comes back in
    // small letters.
    EXPECT_EQ(runTask(smart.load()), MailSmartPreferences(Fields{.mutedAccounts = {"a@x.test"}}));
    store->failAll(Op::read);
    EXPECT_EQ(runTask(smart.load()), MailSmartPreferences::defaults());
}

TEST_F(MailSmartStoreTest, SaveReplacesTheWholeValueAndReportsStoreFailures)
{
    const MailSmartPreferences record(Fields{.signatures = {{"a@x.test", "Best"}}, .quietHoursEnabled = true});
    runTask(smart.save(record));
    EXPECT_EQ(stored(), jsonText(record.toJson()));
    EXPECT_EQ(runTask(smart.load()), record);

    store->failAll(Op::write);
    EXPECT_TRUE(failureOf(smart.save(MailSmartPreferences::defaults())));
    EXPECT_EQ(runTask(smart.load()), record);
}

TEST_F(MailSmartStoreTest, RemovingAnAccountPrunesOnlyItsEntries)
{
    const MailSmartPreferences record(Fields{
        .vipByAccount = {{"gone@x.test", {"v@x.test"}}, {"kept@x.test", {"w@x.test"}}},
        .rules = {rule("1", "gone@x.test"), rule("2", "kept@x.test")},
        .signatures = {{"gone@x.test", "G"}},
        .mutedAccounts = {"gone@x.test"},
        .quietStartMinute = 60,
    });
    runTask(smart.save(record));
    runTask(smart.removeAccount(QStringLiteral("  Gone@X.test ")));
    EXPECT_EQ(runTask(smart.load()), record.withoutAccount("gone@x.test"));

    // Nothing kept for the account, nothing stored, or nothing readable: no write.
    const int writes = store->count(Op::write);
    runTask(smart.removeAccount(QStringLiteral("gone@x.test")));
    runTask(smart.removeAccount(QStringLiteral("other@x.test")));
    put(QStringLiteral("{broken"));
    // With unreadable text there is nothing to prune, and a write here would replace the text with
    // a record made from defaults.
    runTask(smart.removeAccount(QStringLiteral("kept@x.test")));
    EXPECT_EQ(stored(), QStringLiteral("{broken"));
    runTask(store->inner()->remove(MailSmartStore::storageKey));
    runTask(smart.removeAccount(QStringLiteral("kept@x.test")));
    EXPECT_EQ(store->count(Op::write), writes);
    EXPECT_FALSE(stored());
}

TEST_F(MailSmartStoreTest, RemovingAnAccountNeverWipesTheRecordOnAFailedRead)
{
    const MailSmartPreferences record(Fields{.mutedAccounts = {"gone@x.test", "kept@x.test"}});
    runTask(smart.save(record));
    const QString before = *stored();

    // stored reads the inner store and is not counted, so the first read the wrapper sees is the
    // one inside removeAccount.
    store->failOn(Op::read, 1);
    EXPECT_TRUE(failureOf(smart.removeAccount(QStringLiteral("gone@x.test"))));
    EXPECT_EQ(stored(), before);

    // Reads work again from here, so this time the failure comes from the write that follows the
    // pruning.
    store->clearRules();
    store->failAll(Op::write);
    EXPECT_TRUE(failureOf(smart.removeAccount(QStringLiteral("gone@x.test"))));
    EXPECT_EQ(stored(), before);
}

}  // namespace
