#pragma once

#include "core/async.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/time.h"

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

// The sequence-number range of one IMAP page: start is the oldest message (at
// least 1), end the newest.
struct ImapPageWindow {
    int start = 1;
    int end = 0;

    friend bool operator==(const ImapPageWindow&, const ImapPageWindow&) = default;
};

// The newest `pageCount` messages after skipping the `offset` newest of a folder
// holding `exists`; none when nothing is left. Throws ArgumentError "Invalid IMAP
// page bounds" for a negative exists or offset or a pageCount below 1.
std::optional<ImapPageWindow> imapPageWindow(int pageCount, int offset, int exists);

// True when the failure says the sequence numbers no longer exist (messages were
// expunged between SELECT and FETCH): "invalid messageset" / "invalid message set".
bool isInvalidMessageSetFailure(std::exception_ptr failure);

namespace fetch_guard_detail {

template <class T>
struct TaskValue {};
template <class T>
struct TaskValue<QCoro::Task<T>> {
    using type = T;
};
template <class T>
concept IsTask = requires { typename TaskValue<std::remove_cvref_t<T>>::type; };

template <class F>
using FactoryValue = typename TaskValue<std::invoke_result_t<F&>>::type;

// Keeps the callable (and so a coroutine lambda's captures) alive for as long
// as the task it made runs, also after a time-out stopped waiting for it.
template <class F>
QCoro::Task<FactoryValue<F>> runKeepingAlive(std::shared_ptr<F> factory)
{
    co_return co_await (*factory)();
}

}  // namespace fetch_guard_detail

// SELECT, then FETCH, with one retry when the FETCH fails on an invalid message
// set (the folder changed in between; a new SELECT reads it again).
//   selectPage: () -> Task<int>, how many messages the page can hold;
//   fetchPage:  () -> Task<T>, the messages;
//   emptyPage:  () -> T or Task<T>, the result when selectPage gives 0 or less
//               (no FETCH is sent then).
// Any other failure, or the same one on the second attempt, is raised unchanged.
template <class Select, class Fetch, class Empty>
QCoro::Task<fetch_guard_detail::FactoryValue<Fetch>> guardedImapFetch(Select selectPage, Fetch fetchPage,
                                                                    Empty emptyPage)
{
    for (int attempt = 1;; ++attempt) {
        const auto available = co_await selectPage();
        if (available <= 0) {
            if constexpr (fetch_guard_detail::IsTask<std::invoke_result_t<Empty&>>)
                co_return co_await emptyPage();
            else
                co_return emptyPage();
        }
        std::exception_ptr failure;
        try {
            co_return co_await fetchPage();
        } catch (...) {
            failure = std::current_exception();
        }
        if (attempt >= 2 || !isInvalidMessageSetFailure(failure))
            std::rethrow_exception(failure);
    }
}

// Inputs of the refetch decision after an inbox status read.
struct InboxStatusComparison {
    // From the new status.
    int currentTotal = 0;
    int currentUnread = 0;
    Json currentWatermark = Json::object();
    // Of the shown inbox.
    bool listShowsMessages = false;
    std::optional<DateTime> lastFetchAt{};
    DateTime now{};
    // Known before this status read.
    int knownTotal = 0;
    std::optional<int> knownUnread{};
    std::optional<Json> knownWatermark{};
};

// True when the shown inbox must be fetched again: false only when it shows
// messages, was fetched less than 10 minutes ago (clock not gone back), and
// total, unread count, uidNext and uidValidity are all known and unchanged.
bool shouldFetchInboxBodiesAfterStatus(const InboxStatusComparison& status);
bool shouldFetchInboxBodiesAfterStatus(int currentTotal, int currentUnread, const Json& currentWatermark,
                                       bool listShowsMessages, const std::optional<DateTime>& lastFetchAt,
                                       const DateTime& now, int knownTotal, std::optional<int> knownUnread,
                                       const std::optional<Json>& knownWatermark);

inline constexpr std::chrono::milliseconds kOptionalMetadataLimit{8'000};

// Awaits `load` (() -> Task<T>) for at most 8 seconds. Its value when it comes in
// time; otherwise `onError` (std::exception_ptr) gets the failure, or a
// TimeoutException after 8 seconds, and the result is none. A late load runs
// on (closing its own connection) and its result is dropped.
template <class Load, class OnError>
QCoro::Task<std::optional<fetch_guard_detail::FactoryValue<Load>>> fetchOptionalMailMetadata(
    Load load, OnError onError, ITimerSource& timers = systemTimers())
{
    using T = fetch_guard_detail::FactoryValue<Load>;
    std::exception_ptr failure;
    try {
        auto keep = std::make_shared<Load>(std::move(load));
        co_return std::optional<T>(co_await withTimeout(fetch_guard_detail::runKeepingAlive(std::move(keep)),
                                                        kOptionalMetadataLimit,
                                                        QStringLiteral("Mail metadata load"), timers));
    } catch (...) {
        failure = std::current_exception();
    }
    onError(failure);
    co_return std::nullopt;
}
