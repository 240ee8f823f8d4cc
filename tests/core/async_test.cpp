/*
 * Exercises the coroutine helpers (timers, spawn, shared results, keyed and chained queues,
 * timeouts, races, cancellation), mainly on VirtualTime, whose clock moves only when a test calls
 * advance(). The usual path is to start tasks, wrap them in observe(), advance the clock and read
 * the Seen records, so nothing blocks and expected times are exact. AsyncTest also collects
 * failures that escape spawned tasks, which lets tests prove that a failure was delivered or
 * dropped on purpose. Recorder supplies operations whose log shows when a queue really ran them.
 * The SystemClock tests use real time and the real event loop instead.
 */
#include "core/async.h"
#include "core/errors.h"
#include "core/virtual_time.h"
#include "tests/support/coro.h"

#include <QCoreApplication>
#include <QStringList>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

using namespace std::chrono_literals;

namespace {

// An arbitrary fixed start. Assertions use only the distance from it, so its value doesn't matter
// as long as every clock here starts from the same one.
const Instant testStart = Instant{std::chrono::seconds{1'700'000'000}};

// Failures are compared by their described text, which checks the exception's type and message in
// one string and spares each test a rethrow.
QString errorText(std::exception_ptr error) { return describeError(error).text; }

// What became of a task, seen without blocking on it.
template <class T>
struct Seen {
    // Set last, after value or error has been filled, so once it is true exactly one of those two
    // holds the outcome.
    bool done = false;
    // Stored<T> rather than T, so that a void task also has something to emplace and success looks
    // the same for both kinds.
    std::optional<async_detail::Stored<T>> value;
    std::exception_ptr error;
};

// Both parameters are taken by value so that they live in the coroutine frame: observe() returns
// while this is still suspended, and a reference to its locals would then dangle. Every exception
// is caught and stored, so the discarded wrapper task never fails itself.
template <class T>
QCoro::Task<void> observeInto(std::shared_ptr<Seen<T>> seen, QCoro::Task<T> task)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            seen->value.emplace();
        } else {
            seen->value.emplace(co_await task);
        }
    } catch (...) {
        seen->error = std::current_exception();
    }
    seen->done = true;
}

// Starts the wrapper and drops its task. That works because a QCoro task runs eagerly up to its
// first suspension and goes on after its Task object is destroyed. A task that is already finished
// therefore shows done as soon as this returns.
template <class T>
std::shared_ptr<Seen<T>> observe(QCoro::Task<T> task)
{
    auto seen = std::make_shared<Seen<T>>();
    observeInto(seen, std::move(task));
    return seen;
}

// Timers are only used before the first suspension, so the reference is safe.
QCoro::Task<int> valueAfter(ITimerSource& timers, std::chrono::milliseconds delay, int value)
{
    // The timer is started during the call itself, since the coroutine runs eagerly up to here. A
    // delay therefore counts from the moment the task is created, not from when someone awaits it.
    co_await sleep(delay, timers);
    co_return value;
}

// The message is a by-value parameter because it is read only after the suspension, when the
// caller's string may be gone.
QCoro::Task<int> failAfter(ITimerSource& timers, std::chrono::milliseconds delay, QString message)
{
    co_await sleep(delay, timers);
    throw StateError(message);
}

QCoro::Task<void> doneAfter(ITimerSource& timers, std::chrono::milliseconds delay)
{
    co_await sleep(delay, timers);
}

// A fixture on virtual time with a hook that collects escaping failures.
class AsyncTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The hook captures this and is global to the process, so it must not stay installed
        // beyond the fixture's life; TearDown replaces it.
        setUncaughtAsyncErrorHook([this](std::exception_ptr error) { uncaught << errorText(error); });
    }
    // An empty function brings back the default hook, the one that logs a warning.
    void TearDown() override { setUncaughtAsyncErrorHook({}); }

    long long elapsedMs() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(time.now() - testStart).count();
    }

    VirtualTime time{testStart};
    QStringList uncaught;
};

// An operation that logs its start and end with the virtual time.
struct Recorder {
    // Not owned. The clock has to outlive every operation made from this recorder, including those
    // still queued.
    VirtualTime* time;
    // Shared, so the copies that op() and step() make all append to the one list that the test
    // reads through its own recorder.
    std::shared_ptr<QStringList> log = std::make_shared<QStringList>();

    QString at() const
    {
        return QString::number(
            std::chrono::duration_cast<std::chrono::milliseconds>(time->now() - testStart).count());
    }

    // Static, with the recorder passed by value, so that the frame owns its copy. A member
    // coroutine would keep only this, which points into a lambda that may be destroyed while the
    // sleep is pending.
    static QCoro::Task<int> step(Recorder self, QString name, std::chrono::milliseconds delay, bool fails,
                                 int value)
    {
        // Logged before the first suspension, so the time shown is the moment the queue called the
        // operation. A queue that starts work too early shows up here.
        self.log->append(name + QStringLiteral(" start ") + self.at());
        co_await sleep(delay, *self.time);
        self.log->append(name + QStringLiteral(" end ") + self.at());
        if (fails)
            throw StateError(name + QStringLiteral(" failed"));
        co_return value;
    }

    // Returns a callable instead of a task. Calling step() right away would start the operation at
    // once, and the gate or chain under test could no longer decide when it runs.
    auto op(QString name, std::chrono::milliseconds delay, int value = 0, bool fails = false) const
    {
        return [self = *this, name, delay, fails, value] { return step(self, name, delay, fails, value); };
    }
};

}  // namespace

// --- VirtualTime and the system clock

TEST(VirtualTime, FiresDueTimersInDueOrderAndReadsEachDueTime)
{
    VirtualTime time(testStart);
    QStringList fired;
    // Builds a callback that notes its name with the clock reading at the time it runs, for
    // example "first@10". The reading shows that now() stands at each timer's own due time during
    // advance(), not already at the end of the window.
    auto record = [&](QString name) {
        return [&fired, &time, name] {
            fired << name + QStringLiteral("@")
                         + QString::number(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               time.now() - testStart)
                                               .count());
        };
    };
    auto late = time.start(30ms, record(QStringLiteral("late")));
    auto first = time.start(10ms, record(QStringLiteral("first")));
    // Same due time as first, so only the order of starting can separate the two.
    auto second = time.start(10ms, record(QStringLiteral("second")));
    auto never = time.start(50ms, record(QStringLiteral("never")));
    // Declared outside the callback because a timer is cancelled when its handle is destroyed; a
    // handle local to the callback would drop the nested timer before it could fire.
    std::unique_ptr<TimerHandle> nested;
    auto starter = time.start(12ms, [&] {
        nested = time.start(5ms, record(QStringLiteral("nested")));  // due at 17, inside the window
    });

    // nextDue() is a distance from now, not an instant. Here it is 10 ms; after the advance to 30,
    // the timer due at 50 is 20 ms away.
    EXPECT_EQ(time.nextDue(), std::chrono::microseconds(10ms));
    time.advance(30ms);

    EXPECT_EQ(fired, (QStringList{"first@10", "second@10", "nested@17", "late@30"}));
    EXPECT_EQ(time.now(), testStart + 30ms);
    EXPECT_EQ(time.pendingTimers(), 1u);
    EXPECT_EQ(time.nextDue(), std::chrono::microseconds(20ms));
}

// A timer stops counting as pending once it is cancelled, dropped or fired. Cancelling twice is
// allowed, and so is a callback destroying the handle of the timer that is running it.
TEST(VirtualTime, CancelledAndDestroyedTimersNeverFire)
{
    VirtualTime time(testStart);
    int fired = 0;
    auto cancelled = time.start(5ms, [&] { ++fired; });
    auto dropped = time.start(5ms, [&] { ++fired; });
    std::unique_ptr<TimerHandle> self;
    self = time.start(5ms, [&] {
        ++fired;
        self.reset();  // destroying its own handle from inside the callback
    });
    auto zero = time.start(0ms, [&] { ++fired; });
    auto negative = time.start(-3ms, [&] { ++fired; });
    cancelled->cancel();
    cancelled->cancel();
    dropped.reset();
    // Five timers were started and two are gone, by cancel() and by reset(), which leaves self,
    // zero and negative.
    EXPECT_EQ(time.pendingTimers(), 3u);

    time.advance(0us);
    EXPECT_EQ(fired, 2);  // zero and negative delays fire without moving time
    time.advance(10ms);
    EXPECT_EQ(fired, 3);
    EXPECT_EQ(time.pendingTimers(), 0u);
    EXPECT_FALSE(time.nextDue().has_value());
}

// Handles may be destroyed after their source, for instance when an object holding one is torn
// down late. Neither cancel() nor the destructor may then reach into the dead VirtualTime.
TEST(VirtualTime, HandleMayOutliveTheTimeSource)
{
    std::unique_ptr<TimerHandle> handle;
    {
        VirtualTime time(testStart);
        handle = time.start(1s, [] {});
    }
    handle->cancel();
    handle.reset();
}

// Calling advance() from a timer callback would run the timer loop inside itself, so it throws
// StateError. The callback catches it here, so the outer advance still finishes normally.
TEST(VirtualTime, RefusesNestedAndBackwardAdvances)
{
    VirtualTime time(testStart);
    bool refused = false;
    auto timer = time.start(1ms, [&] {
        try {
            time.advance(1ms);
        } catch (const StateError&) {
            refused = true;
        }
    });
    time.advance(1ms);
    EXPECT_TRUE(refused);
    EXPECT_THROW(time.advance(-1us), ArgumentError);
    time.advance(1ms);  // still usable
    // Only the two outer advances count, 1 ms each. The refused nested call and the negative one
    // left the clock where it was.
    EXPECT_EQ(time.now(), testStart + 2ms);
}

TEST(VirtualTime, DeliversEventsPostedByTimerCallbacks)
{
    VirtualTime time(testStart);
    QStringList seen;
    auto timer = time.start(1ms, [&] {
        // Queued on the application object, so the lambda runs only when Qt delivers posted
        // events. advance() has to do that itself, as this test never enters an event loop.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [&] {
                seen << QStringLiteral("posted");
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [&] { seen << QStringLiteral("posted again"); },
                    Qt::QueuedConnection);
            },
            Qt::QueuedConnection);
    });
    // Delivery has to go on until no posted event is left: "posted again" is queued only while
    // "posted" is being delivered, so a single pass could miss it.
    time.advance(1ms);
    EXPECT_EQ(seen, (QStringList{"posted", "posted again"}));
}

TEST(SystemClock, ReadsTheWallClock)
{
    // Both bounds are cut to whole microseconds. With a finer reading, a clock that reports
    // microseconds could seem to lie slightly before the lower bound.
    const auto before = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    const auto now = systemClock().now();
    const auto after = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

// Covers what VirtualTime can't: real timers that fire from Qt's loop, and handles destroyed while
// their own callback is still on the stack.
TEST(SystemClock, TimersFireOnTheEventLoopAndCancel)
{
    QStringList fired;
    auto cancelled = systemTimers().start(0ms, [&] { fired << QStringLiteral("cancelled"); });
    auto dropped = systemTimers().start(0ms, [&] { fired << QStringLiteral("dropped"); });
    std::unique_ptr<TimerHandle> self;
    self = systemTimers().start(0ms, [&] {
        fired << QStringLiteral("self");
        self.reset();
    });
    // Dropped from inside another timer's callback that runs a nested event loop.
    std::unique_ptr<TimerHandle> outer, inner;
    // The outer callback enters a nested event loop below. The inner timer fires in that loop and
    // destroys the outer handle while the outer callback is still suspended on the stack, so the
    // callable has to survive its handle.
    outer = systemTimers().start(0ms, [&] {
        fired << QStringLiteral("outer");
        inner = systemTimers().start(0ms, [&] {
            fired << QStringLiteral("inner");
            outer.reset();
        });
        QCoro::waitFor(sleep(2ms));
    });
    // No event loop has run since these were started, so cancelling still comes in time even with
    // a zero delay.
    cancelled->cancel();
    dropped.reset();
    QCoro::waitFor(sleep(2ms));  // a later timer: the earlier ones have had their turn
    QCoro::waitFor(sleep(2ms));
    EXPECT_EQ(fired, (QStringList{"self", "outer", "inner"}));
    // The null handles prove that the resets inside the callbacks were reached, so the
    // self-destruction cases did take place.
    EXPECT_EQ(self, nullptr);
    EXPECT_EQ(outer, nullptr);
}

// --- spawn

TEST_F(AsyncTest, SpawnHandsAnEscapingFailureToTheHook)
{
    spawn(failAfter(time, 5ms, QStringLiteral("late failure")));
    // The unreachable co_return makes this lambda a coroutine. Without it the throw would leave
    // the lambda as an ordinary exception instead of being stored in the task.
    spawn([]() -> QCoro::Task<int> {
        throw TimeoutException(QStringLiteral("at once"), 25s);
        co_return 0;
    });
    spawn(doneAfter(time, 5ms));
    // The hook has already run by the time spawn() returns, because the task failed without
    // suspending. That task isn't counted as running either; the two that sleep 5 ms are.
    EXPECT_EQ(uncaught, QStringList{"TimeoutException after 0:00:25.000000: at once"});
    EXPECT_EQ(runningSpawnedTasks(), 2u);

    time.advance(5ms);
    EXPECT_EQ(uncaught, (QStringList{"TimeoutException after 0:00:25.000000: at once", "Bad state: late failure"}));
    EXPECT_EQ(runningSpawnedTasks(), 0u);
}

// A coroutine lambda reads its captures through the lambda object, not from the coroutine frame.
// spawn() must therefore hold the callable until its task ends, since the temporary passed to it
// dies at the end of the statement.
TEST_F(AsyncTest, SpawnKeepsACallableAndItsCapturesAlive)
{
    auto result = std::make_shared<QString>();
    {
        QString captured = QStringLiteral("captured text");
        // A pointer in a local, so that the lambda can capture just the clock and not the whole
        // fixture.
        VirtualTime* timers = &time;
        spawn([captured, timers, result]() -> QCoro::Task<void> {
            co_await sleep(10ms, *timers);
            *result = captured;  // the lambda object must still exist here
        });
    }
    time.advance(10ms);
    EXPECT_EQ(*result, QStringLiteral("captured text"));
    EXPECT_TRUE(uncaught.isEmpty());
}

namespace {
// At namespace scope because qInstallMessageHandler takes a plain function pointer, which can't
// carry captures.
QStringList warnings;
void collectWarnings(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (type == QtWarningMsg)
        warnings << text;
}
}  // namespace

TEST_F(AsyncTest, DefaultHookWarnsAndAThrowingHookIsContained)
{
    // Replaces the collecting hook from SetUp with the default one, which reports through Qt's
    // warnings.
    setUncaughtAsyncErrorHook({});
    warnings.clear();
    auto previous = qInstallMessageHandler(collectWarnings);
    spawn([]() -> QCoro::Task<void> {
        throw SocketException(QStringLiteral("Connection reset"));
        co_return;
    });
    // What the hook throws must not come out of spawn(). It turns into a warning instead, one that
    // doesn't carry the text of the original failure.
    setUncaughtAsyncErrorHook([](std::exception_ptr) { throw StateError(QStringLiteral("hook")); });
    spawn([]() -> QCoro::Task<void> {
        throw SocketException(QStringLiteral("second"));
        co_return;
    });
    // Put back before the assertions, because ASSERT_EQ returns from the test on failure and would
    // leave the collecting handler installed.
    qInstallMessageHandler(previous);

    ASSERT_EQ(warnings.size(), 2);
    EXPECT_TRUE(warnings[0].contains(QStringLiteral("SocketException: Connection reset"))) << warnings[0].toStdString();
    EXPECT_FALSE(warnings[1].contains(QStringLiteral("second")));
}

// --- SharedResult

namespace {
QCoro::Task<QString> countedFetch(std::shared_ptr<int> runs, ITimerSource& timers, bool fails)
{
    // Counted at the start of the body, so the number shows how often the work was launched,
    // however many callers wait for it.
    ++*runs;
    co_await sleep(20ms, timers);
    if (fails)
        throw SocketException(QStringLiteral("Failed host lookup"));
    co_return QStringLiteral("token-1");
}
}  // namespace

TEST_F(AsyncTest, SharedResultGivesEveryAwaiterTheValueOrTheFailure)
{
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failing" : "succeeding");
        auto runs = std::make_shared<int>(0);
        SharedResult shared(countedFetch(runs, time, fails));
        // A copy refers to the same running work. Waiting through either object gives the same
        // outcome, and isDone() agrees on both.
        const SharedResult copy = shared;
        auto first = observe(shared.wait());
        auto second = observe(copy.wait());
        time.advance(10ms);
        auto third = observe(shared.wait());  // joins while running
        EXPECT_FALSE(shared.isDone());
        EXPECT_FALSE(first->done);

        time.advance(10ms);
        EXPECT_TRUE(copy.isDone());
        auto late = observe(shared.wait());  // after the end: at once
        // Four waits, two at 0 ms, one at 10 and one after the end at 20, share a single fetch.
        EXPECT_EQ(*runs, 1);
        for (const auto& seen : {first, second, third, late}) {
            ASSERT_TRUE(seen->done);
            if (fails) {
                EXPECT_EQ(errorText(seen->error), QStringLiteral("SocketException: Failed host lookup"));
            } else {
                ASSERT_FALSE(seen->error);
                EXPECT_EQ(*seen->value, QStringLiteral("token-1"));
            }
        }
    }
    EXPECT_TRUE(uncaught.isEmpty());
}

TEST_F(AsyncTest, SharedResultFromACallableAndEmpty)
{
    VirtualTime* timers = &time;
    QString prefix = QStringLiteral("value ");
    // The callable's prefix is read after the sleep, so SharedResult has to keep the lambda alive
    // while the task runs, as spawn() does.
    SharedResult<QString> shared([prefix, timers]() -> QCoro::Task<QString> {
        co_await sleep(5ms, *timers);
        co_return prefix + QStringLiteral("1");
    });
    SharedResult<void> done([timers]() -> QCoro::Task<void> { co_await sleep(1ms, *timers); });
    auto seen = observe(shared.wait());
    auto seenDone = observe(done.wait());
    time.advance(5ms);
    ASSERT_TRUE(seen->done);
    EXPECT_EQ(*seen->value, QStringLiteral("value 1"));
    EXPECT_TRUE(seenDone->done && !seenDone->error);

    SharedResult<int> empty;
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_FALSE(empty.isDone());
    // Waiting on an empty result gives back a task that holds a StateError. The call itself
    // doesn't throw, so callers handle this like any other failed wait.
    auto fromEmpty = observe(empty.wait());
    EXPECT_EQ(errorText(fromEmpty->error), QStringLiteral("Bad state: Waited on an empty shared result"));
}

// --- KeyedGate

TEST_F(AsyncTest, KeyedGateRunsOneKeyInCallOrderAndKeysIndependently)
{
    KeyedGate gate;
    Recorder rec{&time};
    // The tasks are made back to back at time 0. a1 and b1 start at once, each being first for its
    // key, while the rest are queued.
    auto a1 = observe(gate.run(QStringLiteral("a"), rec.op(QStringLiteral("a1"), 30ms, 1)));
    auto a2 = observe(gate.run(QStringLiteral("a"), rec.op(QStringLiteral("a2"), 10ms, 2, true)));
    auto a3 = observe(gate.run(QStringLiteral("a"), rec.op(QStringLiteral("a3"), 0ms, 3)));
    auto b1 = observe(gate.run(QStringLiteral("b"), rec.op(QStringLiteral("b1"), 10ms, 4)));
    // Fails before handing back a task; the queue must still move on.
    auto b2 = observe(gate.run(QStringLiteral("b"), []() -> QCoro::Task<int> {
        throw RangeError(QStringLiteral("before the task"));
    }));
    auto b3 = observe(gate.run(QStringLiteral("b"), rec.op(QStringLiteral("b3"), 5ms, 6)));

    // Busy counts keys, waiting counts queued operations without the running one: for "a" that is
    // a2 and a3. A key never used reads as idle.
    EXPECT_EQ(gate.busyKeys(), 2u);
    EXPECT_EQ(gate.waiting(QStringLiteral("a")), 2u);
    EXPECT_EQ(gate.waiting(QStringLiteral("c")), 0u);
    EXPECT_FALSE(gate.isBusy(QStringLiteral("c")));

    time.advance(100ms);
    // Key "a" runs 0 to 30, 30 to 40 and 40 to 40, and the failure of a2 doesn't hold up a3. Key
    // "b" overlaps it: b1 ends at 10, b2 throws on the spot, so b3 also starts at 10.
    EXPECT_EQ(*rec.log, (QStringList{"a1 start 0", "b1 start 0", "b1 end 10", "b3 start 10", "b3 end 15",
                                     "a1 end 30", "a2 start 30", "a2 end 40", "a3 start 40", "a3 end 40"}));
    EXPECT_EQ(*a1->value, 1);
    EXPECT_EQ(errorText(a2->error), QStringLiteral("Bad state: a2 failed"));
    EXPECT_EQ(*a3->value, 3);
    EXPECT_EQ(*b1->value, 4);
    EXPECT_EQ(errorText(b2->error), QStringLiteral("RangeError: before the task"));
    EXPECT_EQ(*b3->value, 6);
    // Idle keys are forgotten.
    EXPECT_EQ(gate.busyKeys(), 0u);
    EXPECT_FALSE(gate.isBusy(QStringLiteral("a")));
}

TEST_F(AsyncTest, KeyedGateWorkOutlivesTheGateAndUnawaitedCalls)
{
    Recorder rec{&time};
    auto gate = std::make_unique<KeyedGate>();
    gate->run(QStringLiteral("k"), rec.op(QStringLiteral("dropped"), 10ms));  // nobody awaits this one
    auto kept = observe(gate->run(QStringLiteral("k"), rec.op(QStringLiteral("kept"), 10ms, 7)));
    // At this point one operation is running and one is queued. Both must still complete, so the
    // queue's state can't belong to the gate object alone.
    gate.reset();
    time.advance(20ms);
    EXPECT_EQ(*rec.log, (QStringList{"dropped start 0", "dropped end 10", "kept start 10", "kept end 20"}));
    EXPECT_EQ(*kept->value, 7);
}

TEST_F(AsyncTest, KeyedGateDrainsALongQueueOfInstantOperations)
{
    KeyedGate gate;
    auto count = std::make_shared<int>(0);
    // Holds the key for 1 ms, so the 20,000 operations below pile up behind it instead of each
    // running as it is added.
    auto slow = observe(gate.run(QStringLiteral("k"), [this] { return doneAfter(time, 1ms); }));
    std::vector<std::shared_ptr<Seen<int>>> seen;
    for (int i = 0; i < 20000; ++i) {
        seen.push_back(observe(gate.run(QStringLiteral("k"), [count, i]() -> QCoro::Task<int> {
            EXPECT_EQ(*count, i);  // in call order
            ++*count;
            co_return i;
        })));
    }
    // The whole queue drains inside this one call. None of the operations suspends, so a gate that
    // started each from the end of the previous one would nest 20,000 deep and could exhaust the
    // stack.
    time.advance(1ms);
    EXPECT_EQ(*count, 20000);
    EXPECT_TRUE(seen.back()->done);
    EXPECT_EQ(gate.busyKeys(), 0u);
}

// --- WriteChain

TEST_F(AsyncTest, WriteChainRunsWritesInOrderPastAFailure)
{
    WriteChain chain;
    Recorder rec{&time};
    auto a = observe(chain.enqueue(rec.op(QStringLiteral("A"), 10ms, 1)));
    auto failing = observe(chain.enqueue(rec.op(QStringLiteral("F"), 10ms, 2, true)));
    // Waits for the writes queued so far, A and F, and not for B, which is added afterwards.
    auto idle = observe(chain.idle());
    auto b = observe(chain.enqueue(rec.op(QStringLiteral("B"), 10ms, 3)));
    EXPECT_TRUE(chain.isBusy());

    // A ran from 0 to 10 and F from 10 to 20, so idle ends here while B has only just started.
    time.advance(20ms);
    EXPECT_TRUE(idle->done);  // the writes before it ended; their failure is ignored
    EXPECT_FALSE(idle->error);
    EXPECT_FALSE(b->done);

    time.advance(10ms);
    EXPECT_EQ(*rec.log, (QStringList{"A start 0", "A end 10", "F start 10", "F end 20", "B start 20", "B end 30"}));
    EXPECT_EQ(*a->value, 1);
    EXPECT_EQ(errorText(failing->error), QStringLiteral("Bad state: F failed"));
    EXPECT_EQ(*b->value, 3);
    EXPECT_FALSE(chain.isBusy());
    EXPECT_TRUE(uncaught.isEmpty());
}

// --- withTimeout

namespace {
// One row of the timeout table. The limit is 25 s in all rows, so taskTime alone decides whether
// the task or the limit comes first.
struct TimeoutCase {
    const char* name;
    std::chrono::milliseconds taskTime;  // negative: already finished
    bool taskFails;
    QString expected;  // the value as text, or the failure's text
};
}  // namespace

TEST_F(AsyncTest, WithTimeoutOutcomes)
{
    const TimeoutCase cases[] = {
        {"finishes first", 10s, false, QStringLiteral("42")},
        {"fails first", 10s, true, QStringLiteral("Bad state: broken")},
        {"already finished", -1ms, false, QStringLiteral("42")},
        {"times out", 30s, false, QStringLiteral("TimeoutException after 0:00:25.000000: IMAP command")},
        {"times out, fails later", 30s, true,
         QStringLiteral("TimeoutException after 0:00:25.000000: IMAP command")},
        {"never finishes", 24h, false, QStringLiteral("TimeoutException after 0:00:25.000000: IMAP command")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh clock for each row, so a timer left by a losing task can't disturb the pending
        // counts of the next row.
        VirtualTime clock(testStart);
        QCoro::Task<int> task = c.taskTime < 0ms ? valueAfter(clock, 0ms, 42)
                                : c.taskFails    ? failAfter(clock, c.taskTime, QStringLiteral("broken"))
                                                 : valueAfter(clock, c.taskTime, 42);
        // Lets the zero-delay sleep fire, so the task is complete before withTimeout() ever sees
        // it.
        if (c.taskTime < 0ms)
            clock.advance(0us);
        auto seen = observe(withTimeout(std::move(task), 25s, QStringLiteral("IMAP command"), clock));
        // Moves exactly to the limit, which shows that the timeout fires at 25 s and not a moment
        // later.
        clock.advance(25s);
        ASSERT_TRUE(seen->done);
        EXPECT_EQ(seen->error ? errorText(seen->error) : QString::number(*seen->value), c.expected);
        if (seen->error) {
            // Rethrown to get at the typed fields. Other exception types are ignored here because
            // their text has been compared already.
            try {
                std::rethrow_exception(seen->error);
            } catch (const TimeoutException& timeout) {
                EXPECT_EQ(timeout.limit(), 25s);
                EXPECT_EQ(timeout.kind(), ErrorKind::timeout);
            } catch (...) {
            }
        }
        // The winner's timer is gone; only a still-running loser keeps one.
        EXPECT_EQ(clock.pendingTimers(), c.taskTime > 25s ? 1u : 0u);
        clock.advance(24h);  // the loser ends now; its value or failure is dropped
        EXPECT_EQ(clock.pendingTimers(), 0u);
    }
    EXPECT_TRUE(uncaught.isEmpty());
}

TEST_F(AsyncTest, WithTimeoutOnAVoidTask)
{
    // Both limits are 10 ms: the first task ends at 5 and wins, the second would end at 50 and
    // loses. The last advance lets that loser finish while the fixture is still alive.
    auto ok = observe(withTimeout(doneAfter(time, 5ms), 10ms, QStringLiteral("close"), time));
    auto late = observe(withTimeout(doneAfter(time, 50ms), 10ms, QStringLiteral("close"), time));
    time.advance(10ms);
    EXPECT_TRUE(ok->done && !ok->error);
    EXPECT_EQ(errorText(late->error), QStringLiteral("TimeoutException after 0:00:00.010000: close"));
    time.advance(50ms);
}

// --- sleep

TEST_F(AsyncTest, SleepEndsExactlyWhenItsDelayHasPassed)
{
    auto hundred = observe(sleep(100ms, time));
    auto zero = observe(sleep(0ms, time));
    EXPECT_FALSE(zero->done);  // even a zero delay waits for its timer
    time.advance(0us);
    EXPECT_TRUE(zero->done);
    // At 99 ms the 100 ms sleep must still be pending; the next millisecond completes it. This
    // rules out rounding in either direction.
    time.advance(99ms);
    EXPECT_FALSE(hundred->done);
    time.advance(1ms);
    EXPECT_TRUE(hundred->done);
    EXPECT_EQ(elapsedMs(), 100);
}

// --- firstOf

namespace {
// The winner is the position of the argument in firstOf(), which is also the index of the
// resulting variant: 0 for the task, 1 for the token, 2 for the delay.
struct RaceCase {
    const char* name;
    std::chrono::milliseconds valueAt;
    std::chrono::milliseconds cancelAt;
    std::chrono::milliseconds timerAt;
    std::size_t winner;
};
}  // namespace

TEST_F(AsyncTest, FirstOfValueCancelOrTimer)
{
    const RaceCase cases[] = {
        {"value first", 10ms, 20ms, 30ms, 0},
        {"cancel first", 30ms, 10ms, 20ms, 1},
        {"timer first", 30ms, 20ms, 10ms, 2},
        {"value and timer due together: the earlier started wins", 10ms, 20ms, 10ms, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualTime clock(testStart);
        CancellationSource cancel;
        auto canceller = clock.start(c.cancelAt, [&] { cancel.cancel(); });
        // The task's sleep starts when valueAfter() is called, while firstOf() starts the delay's
        // timer itself, later. With both due at 10 ms the task's timer is therefore the older one
        // and wins the tie.
        auto seen = observe(firstOf(valueAfter(clock, c.valueAt, 5), cancel.token(), afterDelay(c.timerAt, clock)));
        // In each row the winner is due at 10 ms, so the race must be decided here.
        clock.advance(10ms);
        ASSERT_TRUE(seen->done);
        ASSERT_FALSE(seen->error);
        EXPECT_EQ(seen->value->index(), c.winner);
        if (c.winner == 0) {
            EXPECT_EQ(std::get<0>(*seen->value), 5);
        }
        clock.advance(30ms);  // losers end; nothing happens to the decided race
    }
    EXPECT_TRUE(uncaught.isEmpty());
}

TEST_F(AsyncTest, FirstOfDecidesAtOnceAndReportsAWinningFailure)
{
    CancellationSource cancelled;
    cancelled.cancel();
    auto ready = observe(firstOf(valueAfter(time, 5ms, 1), cancelled.token(), afterDelay(1s, time)));
    ASSERT_TRUE(ready->done);
    EXPECT_EQ(ready->value->index(), 1u);
    EXPECT_EQ(time.pendingTimers(), 1u);  // only the losing task's own sleep: no race timer was started

    // The first to end decides even if it failed, and its failure becomes that of the race. The
    // loser's failure at 3 ms is dropped and must not reach the hook.
    auto failing = observe(firstOf(failAfter(time, 1ms, QStringLiteral("first")), valueAfter(time, 2ms, 2),
                                   failAfter(time, 3ms, QStringLiteral("loser"))));
    time.advance(5ms);
    EXPECT_EQ(errorText(failing->error), QStringLiteral("Bad state: first"));
    EXPECT_TRUE(uncaught.isEmpty());
}

TEST_F(AsyncTest, FirstOfDropsItsSubscriptionsOnceDecided)
{
    CancellationSource source;
    auto raced = observe(firstOf(valueAfter(time, 1ms, 1), source.token()));
    time.advance(1ms);
    EXPECT_EQ(raced->value->index(), 0u);
    int calls = 0;
    // The returned handle is the subscription. It has to be kept, since dropping it removes the
    // callback.
    auto kept = source.token().onCancelled([&] { ++calls; });
    source.cancel();  // the race's callback is gone; only this one runs
    EXPECT_EQ(calls, 1);
}

// --- cancellation

TEST_F(AsyncTest, CancellationCallbacksAndWaiting)
{
    CancellationSource source;
    auto token = source.token();
    QStringList calls;
    // Declared before the first callback so that this callback can capture it and drop it while
    // cancel() is going through the subscribers.
    std::shared_ptr<void> second;
    auto first = token.onCancelled([&] {
        calls << QStringLiteral("first");
        second.reset();  // dropped before its turn: never called
    });
    second = token.onCancelled([&] { calls << QStringLiteral("second"); });
    auto dropped = token.onCancelled([&] { calls << QStringLiteral("dropped"); });
    dropped.reset();
    auto waiting = observe(token.whenCancelled());
    EXPECT_FALSE(token.isCancelled());

    source.cancel();
    // The second call has no effect: "first" appears only once in the list.
    source.cancel();
    EXPECT_TRUE(token.isCancelled() && source.isCancelled());
    EXPECT_EQ(calls, QStringList{"first"});
    EXPECT_TRUE(waiting->done);

    auto late = token.onCancelled([&] { calls << QStringLiteral("late"); });  // runs at once
    EXPECT_EQ(calls, (QStringList{"first", "late"}));
    EXPECT_TRUE(observe(token.whenCancelled())->done);

    // A token made without a source is valid to ask and reads as not cancelled.
    CancellationToken never;
    EXPECT_FALSE(never.isCancelled());
}

// --- the compiler's coroutine code
//
// Callers write `co_await gate.run(key, [captures] { ... })` everywhere; the
// lambda is a temporary of the co_await expression and must be destroyed
// exactly once. GCC 12 destroys such temporaries (lambdas, aggregates) twice.

namespace {
// Keeps the number of live copies. The declared copy constructor suppresses the implicit move, so
// moves are counted as copies too. After a balanced run alive is 0; a copy destroyed twice takes
// it below 0 and a leaked one leaves it above.
struct Counted {
    static inline int alive = 0;
    Counted() { ++alive; }
    Counted(const Counted&) { ++alive; }
    ~Counted() { --alive; }
};

QCoro::Task<void> runThroughGate(KeyedGate* gate)
{
    Counted counted;
    co_await gate->run(QStringLiteral("k"), [counted]() -> QCoro::Task<void> { co_return; });
}
}  // namespace

// Guards a property of the toolchain that the gate's callers depend on. The lambda temporary holds
// a Counted copy, so a second destruction of that temporary shows in the count once the task has
// ended.
TEST(AsyncToolchain, TemporariesInACoAwaitExpressionAreDestroyedOnce)
{
    KeyedGate gate;
    Counted::alive = 0;
    runTask(runThroughGate(&gate));
    EXPECT_EQ(Counted::alive, 0) << "the compiler destroys co_await temporaries more than once";
}
