/*
 * Checks the logic around fetching a page of an IMAP folder and deciding whether a fetch is
 * needed. It covers the arithmetic that turns a page into sequence numbers, and the guard that
 * runs SELECT, then FETCH, and repeats both once when the server calls the message set invalid. A
 * scripted fake folder stands in for the server and counts the calls. Further tests cover the
 * counting of new and unread mail, the comparison of two inbox states, and a metadata read that
 * gives up after a time limit on a virtual clock.
 */
#include "data/mail/service/mail_fetch_guard.h"

#include "core/async.h"
#include "core/errors.h"
#include "core/virtual_time.h"
#include "data/mail/imap/imap_errors.h"
#include "data/mail/imap/imap_types.h"
#include "data/mail/records/mail_inbox_status.h"
#include "tests/support/coro.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <memory>
#include <ostream>

using namespace std::chrono_literals;

// Lets a failed comparison show a window as 71:120. It stands outside the unnamed namespace so
// that gtest can find it by argument-dependent lookup on the type.
void PrintTo(const ImapPageWindow& w, std::ostream* out)
{
    *out << w.start << ":" << w.end;
}

namespace {

TEST(ImapPageWindowTest, Windows)
{
    struct Case {
        int pageCount, offset, exists;
        // Empty when the page lies past the oldest message, so there is nothing to ask the server
        // for.
        std::optional<ImapPageWindow> expected;
    };
    // Sequence numbers run from 1 to exists with the newest last, and the offset counts back from
    // the newest. For 50, 50, 120 the end is 120 - 50 = 70 and the start 70 - 50 + 1 = 21; at
    // offset 100 the start would be negative and is held at 1. The INT_MAX rows need arithmetic
    // that does not overflow: in the last one, offset + pageCount would.
    const Case cases[] = {
        {50, 0, 120, ImapPageWindow{71, 120}},
        {50, 50, 120, ImapPageWindow{21, 70}},
        {50, 100, 120, ImapPageWindow{1, 20}},
        {50, 119, 120, ImapPageWindow{1, 1}},
        {50, 120, 120, std::nullopt},
        {50, 200, 120, std::nullopt},
        {50, 0, 0, std::nullopt},
        {50, 0, 30, ImapPageWindow{1, 30}},
        {1, 0, 1, ImapPageWindow{1, 1}},
        {150, 0, 150, ImapPageWindow{1, 150}},
        {INT_MAX, 0, INT_MAX, ImapPageWindow{1, INT_MAX}},
        {1, INT_MAX, INT_MAX, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(imapPageWindow(c.pageCount, c.offset, c.exists), c.expected)
            << c.pageCount << " " << c.offset << " " << c.exists;
}

TEST(ImapPageWindowTest, BadBounds)
{
    struct Case {
        int pageCount, offset, exists;
    };
    // A page needs at least one message, and neither offset nor exists may be negative. The last
    // case shows that the bounds are checked before the empty folder is considered, since exists
    // is 0 there and it must still throw.
    for (const Case& c : {Case{0, 0, 10}, Case{-1, 0, 10}, Case{50, -1, 10}, Case{50, 0, -1}, Case{INT_MIN, 0, 0}}) {
        try {
            imapPageWindow(c.pageCount, c.offset, c.exists);
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "accepted " << c.pageCount << " " << c.offset << " " << c.exists;
        } catch (const ArgumentError& error) {
            EXPECT_EQ(error.message(), QStringLiteral("Invalid IMAP page bounds"));
            EXPECT_EQ(error.typeName(), QStringLiteral("ArgumentError"));
        }
    }
}

// A folder that a fake server serves: each SELECT reads `exists` (which a test
// may change between attempts) and each FETCH either fails with the next queued
// error or answers with the window's sequence numbers.
struct FakeFolder {
    // Indexed by the number of SELECTs so far. When the list runs out its last value repeats, and
    // an empty list means an empty folder.
    QList<int> existsPerSelect;
    // Used up from the front, one per FETCH; once the list is empty, FETCH succeeds.
    QList<std::exception_ptr> fetchFailures;
    int pageCount = 50;
    int offset = 0;
    int selects = 0;
    // Counts attempts, including those that fail.
    int fetches = 0;
    int empties = 0;
    // Windows of the FETCHes that were answered; a failing one throws before it is recorded.
    QStringList fetchedWindows;

    // The folder must outlive the returned task, because the callbacks work on it through this.
    QCoro::Task<QList<int>> run()
    {
        // Shared by the callbacks: SELECT writes it and FETCH reads it, so a repeated SELECT also
        // moves the window of the FETCH after it. It lives in this coroutine's frame, which stays
        // alive while the guard is awaited.
        int exists = 0;
        co_return co_await guardedImapFetch(
            [this, &exists]() -> QCoro::Task<int> {
                co_await sleep(0ms);  // really asynchronous, like a server reply
                // The check for an empty list is needed because back() on one is undefined, and
                // the default argument is evaluated even when the index is in range.
                exists = existsPerSelect.value(selects, existsPerSelect.isEmpty() ? 0 : existsPerSelect.back());
                ++selects;
                // Returns how many messages are left past the offset, not the folder's size. For
                // offset 130 in a folder of 120 this is 0 rather than -10, and the guard then
                // skips FETCH.
                co_return std::max(0, exists - offset);
            },
            [this, &exists]() -> QCoro::Task<QList<int>> {
                co_await sleep(0ms);
                ++fetches;
                // The attempt is already counted here, and the error is taken off the queue as it
                // is thrown, so the next FETCH meets the next error or succeeds.
                if (!fetchFailures.isEmpty())
                    std::rethrow_exception(fetchFailures.takeFirst());
                const auto window = imapPageWindow(pageCount, offset, exists);
                if (!window)
                    co_return QList<int>{};
                fetchedWindows.append(QStringLiteral("%1:%2").arg(window->start).arg(window->end));
                QList<int> sequence;
                for (int n = window->start; n <= window->end; ++n)
                    sequence.append(n);
                co_return sequence;
            },
            [this]() {
                // A plain function and not a coroutine; the guard accepts both forms.
                ++empties;
                return QList<int>{};
            });
    }
};

std::exception_ptr imapNo(const QString& text)
{
    // Shaped like a server's NO reply to FETCH, and wrapped in an exception_ptr so that it can be
    // queued without being thrown.
    return std::make_exception_ptr(ImapException("FETCH", ImapStatus::no, ImapResponseCode{}, text));
}

TEST(GuardedImapFetchTest, PagesOfAFolderOf120)
{
    struct Case {
        int pageCount, offset;
        QStringList windows;
        int items;
    };
    const Case cases[] = {
        {50, 0, {QStringLiteral("71:120")}, 50},
        {50, 100, {QStringLiteral("1:20")}, 20},
        {50, 120, {}, 0},
        {50, 130, {}, 0},
    };
    for (const Case& c : cases) {
        // One value is enough, since an undisturbed page takes a single SELECT.
        FakeFolder folder{.existsPerSelect = {120}, .pageCount = c.pageCount, .offset = c.offset};
        const QList<int> items = runTask(folder.run());
        EXPECT_EQ(items.size(), c.items) << c.offset;
        EXPECT_EQ(folder.fetchedWindows, c.windows) << c.offset;
        // An empty page must end in the empty callback and never in a FETCH, so exactly one of the
        // two counters is 1.
        EXPECT_EQ(folder.fetches, c.windows.isEmpty() ? 0 : 1) << "no FETCH for an empty page";
        EXPECT_EQ(folder.empties, c.windows.isEmpty() ? 1 : 0);
        // The newest message of the page comes last: at offset 100 that is number 20. The check is
        // skipped for empty pages, where back() would be undefined.
        if (!items.isEmpty())
            EXPECT_EQ(items.back(), 120 - c.offset);
    }
    FakeFolder empty{.existsPerSelect = {0}};
    EXPECT_TRUE(runTask(empty.run()).isEmpty());
    EXPECT_EQ(empty.fetches, 0);
    EXPECT_EQ(empty.empties, 1);
}

TEST(GuardedImapFetchTest, RetriesOnceOnAnInvalidMessageSet)
{
    // Servers word this differently, so the match must ignore case, accept "message set" in two
    // words and find the phrase inside a longer text.
    for (const QString& text : {QStringLiteral("Invalid Messageset"), QStringLiteral("[EXPUNGEISSUED] INVALID MESSAGESET"),
                                QStringLiteral("Error in IMAP command FETCH: Invalid message set")}) {
        // Ten messages were expunged between the first SELECT and its FETCH.
        FakeFolder folder{.existsPerSelect = {120, 110}, .fetchFailures = {imapNo(text)}};
        const QList<int> items = runTask(folder.run());
        EXPECT_EQ(folder.selects, 2) << text.toStdString();
        EXPECT_EQ(folder.fetches, 2);
        // Computed from the second count: the end is 110 and the start 110 - 50 + 1 = 61. Had the
        // retry kept the old count, it would have asked for 71:120 again, past the end of the
        // folder.
        EXPECT_EQ(folder.fetchedWindows, QStringList{QStringLiteral("61:110")});
        EXPECT_EQ(items.size(), 50);
    }
}

TEST(GuardedImapFetchTest, RetryThatFindsTheFolderEmptySendsNoFetch)
{
    // The first SELECT sees three messages and its FETCH is refused; the second sees none. The
    // retry has to go through the same empty check as the first attempt.
    FakeFolder folder{.existsPerSelect = {3, 0}, .fetchFailures = {imapNo(QStringLiteral("Invalid messageset"))}};
    EXPECT_TRUE(runTask(folder.run()).isEmpty());
    EXPECT_EQ(folder.selects, 2);
    EXPECT_EQ(folder.fetches, 1);
    EXPECT_EQ(folder.empties, 1);
}

TEST(GuardedImapFetchTest, RaisesOtherFailuresAndASecondInvalidMessageSet)
{
    struct Case {
        const char* what;
        QList<std::exception_ptr> failures;
        int fetches;
        QString text;
    };
    // The two texts of the first case differ so that the test can tell which error comes out: it
    // must be the second. The other two failures say nothing about the message set and must
    // surface after one attempt.
    const Case cases[] = {
        {"twice", {imapNo(QStringLiteral("Invalid Messageset")), imapNo(QStringLiteral("Invalid Messageset again"))}, 2,
         QStringLiteral("Invalid Messageset again")},
        {"another server refusal", {imapNo(QStringLiteral("Mailbox is locked"))}, 1, QStringLiteral("Mailbox is locked")},
        {"a lost connection", {std::make_exception_ptr(ImapConnectionLost(QStringLiteral("Connection reset")))}, 1,
         QStringLiteral("Connection reset")},
    };
    for (const Case& c : cases) {
        FakeFolder folder{.existsPerSelect = {120}, .fetchFailures = c.failures};
        try {
            runTask(folder.run());
            ADD_FAILURE() << c.what << ": no failure";
        } catch (const AppException& error) {
            EXPECT_TRUE(error.toString().contains(c.text)) << c.what << ": " << error.toString().toStdString();
        }
        EXPECT_EQ(folder.fetches, c.fetches) << c.what;
        // Each FETCH has its own SELECT before it, so the two counts agree.
        EXPECT_EQ(folder.selects, c.fetches) << c.what;
    }
}

TEST(GuardedImapFetchTest, SelectFailureIsRaisedAndAnEmptyPageMayBeATask)
{
    int fetches = 0;
    auto failingSelect = []() -> QCoro::Task<int> {
        co_await sleep(0ms);
        throw SocketException(QStringLiteral("Failed host lookup"));
    };
    auto fetch = [&fetches]() -> QCoro::Task<int> {
        ++fetches;
        co_return 1;
    };
    // The error of SELECT reaches the caller unchanged, and neither a FETCH nor a retry may
    // follow.
    EXPECT_THROW(runTask(guardedImapFetch(failingSelect, fetch, [] { return 0; })), SocketException);
    EXPECT_EQ(fetches, 0);

    // A negative count is treated like 0.
    auto emptySelect = []() -> QCoro::Task<int> { co_return -5; };
    // Here the empty callback is a coroutine that really suspends. Getting 99 proves that the
    // guard awaited its task.
    auto emptyTask = []() -> QCoro::Task<int> {
        co_await sleep(0ms);
        co_return 99;
    };
    EXPECT_EQ(runTask(guardedImapFetch(emptySelect, fetch, emptyTask)), 99);
    EXPECT_EQ(fetches, 0);
}

TEST(InvalidMessageSetTest, Classifies)
{
    // The text decides and not the exception type, so a plain runtime_error counts too. "Invalid
    // sequence" is close but no match, and a null pointer gives false; it must be tested first,
    // since rethrowing it is undefined.
    EXPECT_TRUE(isInvalidMessageSetFailure(imapNo(QStringLiteral("invalid MESSAGESET"))));
    EXPECT_TRUE(isInvalidMessageSetFailure(std::make_exception_ptr(std::runtime_error("Invalid message set"))));
    EXPECT_FALSE(isInvalidMessageSetFailure(imapNo(QStringLiteral("Invalid sequence"))));
    EXPECT_FALSE(isInvalidMessageSetFailure(nullptr));
}

// ---- inbox status

Json watermark(std::optional<qint64> next, std::optional<qint64> validity)
{
    // A missing value leaves its key out instead of storing null, which is how an incomplete
    // watermark looks to the code under test.
    Json mark = Json::object();
    if (next)
        mark["uidNext"] = *next;
    if (validity)
        mark["uidValidity"] = *validity;
    return mark;
}

TEST(InboxStatusTest, NewMailByUid)
{
    struct Case {
        const char* what;
        std::optional<qint64> currentNext, currentValidity;
        std::optional<Json> stored;
        int expected;
        // Caps the expected count. The default of 10 lies above the small differences, so it
        // matters just in the rows about the cap.
        int total = 10;
    };
    // The count is the difference of the two uidNext values, 104 - 100 = 4, and holds only while
    // uidValidity is equal, because after renumbering the UIDs cannot be compared. Missing, zero,
    // textual or backward values give 0 instead of a guess. The large values do not fit a signed
    // 32-bit integer, so the subtraction, 95 here, must be done in 64 bits. A leap from 100 to 200
    // in an inbox of 3 gives 3.
    const Case cases[] = {
        {"four arrived", 104, 7, watermark(100, 7), 4},
        {"renumbered inbox", 104, 8, watermark(100, 7), 0},
        {"nothing new", 100, 7, watermark(100, 7), 0},
        {"current lower", 90, 7, watermark(100, 7), 0},
        {"stored uidNext 0", 104, 7, watermark(0, 7), 0},
        {"no stored watermark", 104, 7, std::nullopt, 0},
        {"stored without uidNext", 104, 7, watermark(std::nullopt, 7), 0},
        {"stored without uidValidity", 104, 7, watermark(100, std::nullopt), 0},
        {"stored uidNext as text", 104, 7, Json{{"uidNext", "100"}, {"uidValidity", 7}}, 0},
        {"current without uidNext (Graph)", std::nullopt, std::nullopt, watermark(100, 7), 0},
        {"current without uidValidity", 104, std::nullopt, watermark(100, 7), 0},
        {"large UIDs", 4'294'967'295LL, 7, watermark(4'294'967'200LL, 7), 95, 100},
        // Never more than the inbox holds, whatever the UIDs leap to.
        {"UIDNEXT at the top", 4'294'967'295LL, 7, watermark(100, 7), 10},
        {"more arrived than are held", 200, 7, watermark(100, 7), 3, 3},
        {"an empty inbox", 200, 7, watermark(100, 7), 0, 0},
        {"exactly as many as are held", 110, 7, watermark(100, 7), 10},
    };
    for (const Case& c : cases) {
        const InboxSnapshot current{.unreadCount = 3, .uidNext = c.currentNext, .uidValidity = c.currentValidity,
                                    .totalCount = c.total};
        EXPECT_EQ(countNewMailByUid(current, c.stored), c.expected) << c.what;
    }
}

TEST(InboxStatusTest, UnreadSearchMatches)
{
    EXPECT_EQ(countUnreadSearchMatches(ImapSearchResult{}), 0);
    EXPECT_EQ(countUnreadSearchMatches(ImapSearchResult{.ids = {3, 5, 8}}), 3);
    // An explicit count takes precedence over the list of ids, even when it is 0 and the list is
    // not empty, as in the next line. Without a count the ids are counted.
    EXPECT_EQ(countUnreadSearchMatches(ImapSearchResult{.ids = {}, .highestModSeq = {}, .count = 12}), 12);
    EXPECT_EQ(countUnreadSearchMatches(ImapSearchResult{.ids = {1}, .highestModSeq = {}, .count = 0}), 0);
}

TEST(InboxStatusTest, RefetchDecision)
{
    const DateTime now = DateTime::utc(2024, 5, 1, 12, 0);
    // The baseline for which no fetch is needed: both states agree, messages are on screen, and
    // the last fetch is one second short of ten minutes ago.
    const InboxStatusComparison unchanged{
        .currentTotal = 40,
        .currentUnread = 3,
        .currentWatermark = watermark(500, 7),
        .listShowsMessages = true,
        .lastFetchAt = now.add(-(9min + 59s)),
        .now = now,
        .knownTotal = 40,
        .knownUnread = 3,
        .knownWatermark = watermark(500, 7),
    };
    EXPECT_FALSE(shouldFetchInboxBodiesAfterStatus(unchanged));

    struct Case {
        const char* what;
        std::function<void(InboxStatusComparison&)> change;
    };
    // Each change alone must be enough to cause a fetch. The age limit is inclusive, so exactly
    // ten minutes counts as old, and a last fetch in the future is not trusted either. A value
    // missing on either side means the states cannot be compared, which leads to a fetch and not
    // to "unchanged".
    const Case cases[] = {
        {"ten minutes to the microsecond", [&](auto& s) { s.lastFetchAt = now.add(-10min); }},
        {"clock went back", [&](auto& s) { s.lastFetchAt = now.add(1us); }},
        {"never fetched", [](auto& s) { s.lastFetchAt.reset(); }},
        {"empty list", [](auto& s) { s.listShowsMessages = false; }},
        {"unread changed", [](auto& s) { s.currentUnread = 4; }},
        {"total changed", [](auto& s) { s.currentTotal = 39; }},
        {"unread unknown", [](auto& s) { s.knownUnread.reset(); }},
        {"watermark unknown", [](auto& s) { s.knownWatermark.reset(); }},
        {"known misses uidNext", [](auto& s) { s.knownWatermark = watermark(std::nullopt, 7); }},
        {"current misses uidValidity", [](auto& s) { s.currentWatermark = watermark(500, std::nullopt); }},
        {"current is Graph's empty map", [](auto& s) { s.currentWatermark = Json::object(); }},
        {"uidNext moved", [](auto& s) { s.currentWatermark = watermark(501, 7); }},
        {"uidValidity changed", [](auto& s) { s.currentWatermark = watermark(500, 8); }},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so that changes do not add up and hide one that has no
        // effect.
        InboxStatusComparison changed = unchanged;
        c.change(changed);
        EXPECT_TRUE(shouldFetchInboxBodiesAfterStatus(changed)) << c.what;
    }
    // The positional form reads the same inputs in the documented order.
    EXPECT_FALSE(shouldFetchInboxBodiesAfterStatus(40, 3, watermark(500, 7), true, now.add(-1min), now, 40, 3,
                                                   watermark(500, 7)));
    // Differs from the call above in the known total alone, 41 against the current 40, which shows
    // that this argument is compared with the first one.
    EXPECT_TRUE(shouldFetchInboxBodiesAfterStatus(40, 3, watermark(500, 7), true, now.add(-1min), now, 41, 3,
                                                  watermark(500, 7)));
}

// ---- time-limited metadata read

TEST(OptionalMetadataTest, ValueInTimeFailureAndTimeout)
{
    // Time moves when the test advances it, so the limit is tested without waiting. The clock and
    // the error list are declared first because the callbacks refer to them.
    VirtualTime time;
    QList<std::exception_ptr> errors;
    auto onError = [&errors](std::exception_ptr error) { errors.append(error); };

    // In time: the value and no report.
    auto quick = fetchOptionalMailMetadata(
        [&time]() -> QCoro::Task<int> {
            co_await sleep(7s, time);
            co_return 5;
        },
        onError, time);
    // The call above has already started the read, so the clock can move before the result is
    // collected. Seven seconds is still within the limit; the slow case below shows that eight is
    // not.
    time.advance(7s);
    EXPECT_EQ(runTask(std::move(quick)), 5);
    EXPECT_TRUE(errors.isEmpty());

    // Fails at once: reported, nothing given.
    auto failing = fetchOptionalMailMetadata(
        []() -> QCoro::Task<int> { throw SocketException(QStringLiteral("Failed host lookup")); co_return 0; }, onError,
        time);
    // The failure does not depend on the clock, so no time has to pass. The co_return after the
    // throw is never reached, but it makes the lambda a coroutine, so the exception travels in the
    // task instead of escaping from the call.
    time.settle();
    EXPECT_FALSE(runTask(std::move(failing)).has_value());
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(describeError(errors[0]).typeName, QStringLiteral("SocketException"));
    // Emptied so that the next case can count its own reports from zero.
    errors.clear();

    // Answers after 9 seconds: one time-out report, and the late answer is dropped
    // without harm (its captures are still alive when it ends).
    auto finished = std::make_shared<bool>(false);
    // The flag is shared by the test and the read, so it stays valid however long the abandoned
    // read goes on.
    auto slow = fetchOptionalMailMetadata(
        [&time, finished]() -> QCoro::Task<int> {
            co_await sleep(9s, time);
            *finished = true;
            co_return 6;
        },
        onError, time);
    time.advance(8s);
    EXPECT_FALSE(runTask(std::move(slow)).has_value());
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(describeError(errors[0]).typeName, QStringLiteral("TimeoutException"));
    // The result was given up while the read was still pending, a second before its answer.
    EXPECT_FALSE(*finished);
    // Brings the total to nine seconds, when the abandoned read ends. It runs to completion, since
    // giving up does not cancel it, and its answer must not cause a second report.
    time.advance(1s);
    EXPECT_TRUE(*finished);
    EXPECT_EQ(errors.size(), 1);
}

}  // namespace
