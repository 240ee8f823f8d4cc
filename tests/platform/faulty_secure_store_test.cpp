/*
 * Checks the wrapper that makes chosen calls to a secure store fail or wait. Calls go through the
 * wrapper while the wrapped store is also read directly, which shows whether a call got through.
 * Rules pick calls by operation and number or by a predicate, and failed calls are recorded too.
 */
#include "tests/support/faulty_secure_store.h"

#include "core/errors.h"
#include "platform/file_secure_store.h"
#include "tests/support/coro.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using Op = FaultySecureStore::Operation;
using When = FaultySecureStore::When;

class FaultySecureStoreTest : public ::testing::Test {
protected:
    QTemporaryDir root;
    // Declared between root, whose paths it uses, and store, which wraps it: members are built in
    // this order.
    SecureStorePtr real = std::make_shared<FileSecureStore>(root.filePath(QStringLiteral("store")),
                                                            root.filePath(QStringLiteral("key/k")));
    FaultySecureStore store{real};
};

TEST_F(FaultySecureStoreTest, FailsChosenCallsBeforeOrAfterTheRealStore)
{
    store.failOn(Op::write, 2);
    store.failOn(Op::write, 3, When::after);
    store.failWhen([](const auto& call) { return call.operation == Op::read && call.key == QLatin1String("b"); },
                   std::make_exception_ptr(FormatException(QStringLiteral("bad"))));

    runTask(store.write(QStringLiteral("a"), QStringLiteral("1")));
    EXPECT_THROW(runTask(store.write(QStringLiteral("b"), QStringLiteral("2"))), StateError);
    EXPECT_THROW(runTask(store.write(QStringLiteral("b"), QStringLiteral("3"))), StateError);
    // The failure "after" still reached the real store; the one "before" did not.
    EXPECT_EQ(runTask(real->read(QStringLiteral("b"))), QStringLiteral("3"));
    EXPECT_THROW(runTask(store.read(QStringLiteral("b"))), FormatException);
    EXPECT_EQ(runTask(store.read(QStringLiteral("a"))), QStringLiteral("1"));

    // Three writes and two reads; the direct read of real does not pass through the wrapper.
    ASSERT_EQ(store.calls().size(), 5);
    EXPECT_EQ(store.count(Op::write), 3);
    const auto writes = store.calls(Op::write);
    EXPECT_EQ(writes[1].key, QStringLiteral("b"));
    EXPECT_EQ(writes[1].value, QStringLiteral("2"));
    EXPECT_EQ(writes[2].ordinal, 3);
    // The ordinal counts within one operation, the sequence across all of them, both from 1.
    EXPECT_EQ(store.calls()[4].sequence, 5);

    store.clearRules();
    runTask(store.write(QStringLiteral("b"), QStringLiteral("4")));
    store.failAll(Op::readAll);
    EXPECT_THROW(runTask(store.readAll()), StateError);
}

TEST_F(FaultySecureStoreTest, HoldsACallUntilReleased)
{
    auto hold = store.holdOn(Op::write, 1);
    bool done = false;
    // Pointers are passed as parameters because a coroutine copies those into its frame; captures
    // would die with this temporary lambda.
    auto held = [](FaultySecureStore* s, bool* flag) -> QCoro::Task<void> {
        co_await s->write(QStringLiteral("a"), QStringLiteral("1"));
        *flag = true;
    }(&store, &done);
    runTask(hold->waitUntilReached());
    EXPECT_EQ(hold->reached(), 1);
    // Later calls overtake the held one.
    runTask(store.write(QStringLiteral("b"), QStringLiteral("2")));
    EXPECT_FALSE(done);
    // The call is held before it reaches the real store, so nothing is written yet.
    EXPECT_EQ(runTask(real->read(QStringLiteral("a"))), std::nullopt);

    hold->release();
    runTask(std::move(held));
    EXPECT_TRUE(done);
    EXPECT_EQ(runTask(real->read(QStringLiteral("a"))), QStringLiteral("1"));
}

}  // namespace
