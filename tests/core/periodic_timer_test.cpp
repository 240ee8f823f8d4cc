/*
 * Runs a repeating timer on virtual time that moves only through advance, so each expected tick
 * count is exact.
 */
#include "core/periodic_timer.h"

#include "core/virtual_time.h"

#include <gtest/gtest.h>

#include <memory>

using namespace std::chrono_literals;

namespace {

TEST(PeriodicTimerTest, TicksEveryIntervalUntilCancelledOrDestroyedEvenFromItsOwnTick)
{
    VirtualTime time;
    int ticks = 0;
    PeriodicTimer timer(time, 60s, [&] { ++ticks; });
    time.advance(59s);
    EXPECT_EQ(ticks, 0);
    time.advance(1s);
    EXPECT_EQ(ticks, 1);
    // One advance may span several intervals: 180 s at 60 s adds three ticks to the first.
    time.advance(180s);
    EXPECT_EQ(ticks, 4);
    timer.cancel();
    EXPECT_FALSE(timer.isActive());
    time.advance(600s);
    EXPECT_EQ(ticks, 4);
    EXPECT_EQ(time.pendingTimers(), 0u);

    // A tick that destroys its own timer ends it cleanly.
    std::unique_ptr<PeriodicTimer> owned;
    // Ten intervals pass in the advance below, yet the count goes only from 4 to 5.
    owned = std::make_unique<PeriodicTimer>(time, 10s, [&] {
        ++ticks;
        owned.reset();
    });
    time.advance(100s);
    EXPECT_EQ(ticks, 5);
    EXPECT_EQ(time.pendingTimers(), 0u);
}

}  // namespace
