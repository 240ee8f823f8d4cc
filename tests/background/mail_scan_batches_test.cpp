/*
 * Pins how mail accounts are scanned two at a time and how state kept per account is cut down to
 * the accounts still connected. The scan tests use plain integers as items: a fake scan takes the
 * integer as its number of event loop turns and logs its start and end, so one expected list of
 * strings describes the whole interleaving. Failures come back as exception pointers and are
 * compared by their text.
 */
#include "data/background/mail_scan_batches.h"

#include "core/async.h"
#include "core/errors.h"
#include "data/background/mail_background_sync.h"
#include "tests/support/coro.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using testutil::failureOf;

// Each scan takes as many turns of the event loop as its item says and may
// fail at its end; the log shows when scans start and end.
struct Scans {
    QStringList log;
    QList<int> failing;

    std::function<QCoro::Task<void>(int)> scan()
    {
        // The callable keeps a pointer to this object, so a Scans must stay in scope until the
        // tasks made from it have ended.
        return [this](int turns) -> QCoro::Task<void> {
            log.append(QStringLiteral("+%1").arg(turns));
            for (int i = 0; i < turns; ++i)
                co_await sleep(0ms);
            log.append(QStringLiteral("-%1").arg(turns));
            if (failing.contains(turns))
                throw StateError(QStringLiteral("scan %1 failed").arg(turns));
        };
    }
};

QString messageOf(std::exception_ptr failure)
{
    return describeError(failure).text;
}

TEST(ScanMailAccountsInBatchesTest, TwoAtATimeEachBatchWaitingForBoth)
{
    Scans scans;
    runTask(scanMailAccountsInBatches<int>({3, 1, 2, 5, 4}, scans.scan()));
    // Items 3 and 1 start together and 1 ends first, yet +2 comes only after -3. The fifth item is
    // left without a partner and runs alone.
    EXPECT_EQ(scans.log, (QStringList{"+3", "+1", "-1", "-3", "+2", "+5", "-2", "-5", "+4", "-4"}));

    Scans none;
    runTask(scanMailAccountsInBatches<int>({}, none.scan()));
    EXPECT_TRUE(none.log.isEmpty());
}

TEST(ScanMailAccountsInBatchesTest, AFailureIsRaisedOnceItsBatchHasEnded)
{
    struct Case {
        const char* what;
        QList<int> failing;
        QStringList log;
        QString error;
    };
    const Case cases[] = {
        {"the quicker of the two fails", {1}, {"+3", "+1", "-1", "-3"}, "Bad state: scan 1 failed"},
        {"the second batch's last fails", {5}, {"+3", "+1", "-1", "-3", "+2", "+5", "-2", "-5"}, "Bad state: scan 5 failed"},
        {"both fail: the first of the two", {3, 1}, {"+3", "+1", "-1", "-3"}, "Bad state: scan 3 failed"},
        {"the lone last fails", {4}, {"+3", "+1", "-1", "-3", "+2", "+5", "-2", "-5", "+4", "-4"}, "Bad state: scan 4 failed"},
    };
    for (const Case& c : cases) {
        Scans scans;
        scans.failing = c.failing;
        const std::exception_ptr failure = failureOf(scanMailAccountsInBatches<int>({3, 1, 2, 5, 4}, scans.scan()));
        EXPECT_EQ(messageOf(failure), c.error) << c.what;
        // With 1 failing the log still holds -3 but no +2: the partner runs to its end, and no
        // later batch starts.
        EXPECT_EQ(scans.log, c.log) << c.what;
    }
    // A scan that throws before it returns a task still lets its partner run.
    QStringList started;
    // Without a co_await in its body this is an ordinary function, so the throw for item 1 leaves
    // the call itself instead of being stored in a task.
    const auto throwing = [&](int item) -> QCoro::Task<void> {
        started.append(QString::number(item));
        if (item == 1)
            throw StateError(QStringLiteral("at once"));
        return sleep(0ms);
    };
    EXPECT_EQ(messageOf(failureOf(scanMailAccountsInBatches<int>({1, 2, 3}, throwing))), "Bad state: at once");
    EXPECT_EQ(started, (QStringList{"1", "2"}));
}

TEST(RetainConnectedMailStateTest, KeepsOnlyConnectedAccounts)
{
    const QMap<QString, int> counts = {{"a@x.test", 1}, {"b@x.test", 0}, {"gone@x.test", 7}};
    // A count of zero is kept, and a connected account without an entry gets none.
    EXPECT_EQ(retainConnectedMailState(counts, {"a@x.test", "b@x.test", "new@x.test"}),
              (QMap<QString, int>{{"a@x.test", 1}, {"b@x.test", 0}}));
    EXPECT_TRUE(retainConnectedMailState(counts, {}).isEmpty());
}

}  // namespace
