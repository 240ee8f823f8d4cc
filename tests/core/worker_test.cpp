#include "core/worker.h"
#include "core/errors.h"
#include "tests/support/coro.h"

#include <QThread>

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(RunOnWorker, CarriesResultsFailuresAndReleasesTheWorkFirst)
{
    // A result that cannot be copied is moved out, made off the calling thread.
    QThread* const caller = QThread::currentThread();
    const std::unique_ptr<int> made = runTask(runOnWorker([caller] {
        return std::make_unique<int>(QThread::currentThread() != caller ? 7 : -1);
    }));
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, 7);

    // A failure keeps its own type, with or without a value.
    EXPECT_THROW(runTask(runOnWorker([]() -> int { throw StateError(QStringLiteral("no")); })), StateError);
    EXPECT_THROW(runTask(runOnWorker([] { throw ArgumentError(QStringLiteral("bad")); })), ArgumentError);

    // The work's captures are gone by the time the caller resumes, also after a failure.
    const auto held = std::make_shared<int>(1);
    runTask(runOnWorker([held] { return *held; }));
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_THROW(runTask(runOnWorker([held]() -> int { throw StateError(QStringLiteral("no")); })), StateError);
    EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
