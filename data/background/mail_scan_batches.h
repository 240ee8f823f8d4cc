#pragma once

#include <QCoroTask>
#include <QList>

#include <exception>
#include <functional>

namespace mail_scan_detail {

// How a scan ended (a task cannot hold an exception_ptr itself).
struct ScanEnd {
    std::exception_ptr failure;  // null when it succeeded
};

// Runs the scan to its end; a failure thrown before it returned a task counts too.
QCoro::Task<ScanEnd> finished(std::function<QCoro::Task<void>()> start);

}  // namespace mail_scan_detail

// Scans the items two at a time: both scans of a batch start together and
// the next batch waits until both have ended. A failing scan is rethrown once
// its batch has ended (the first of the two when both fail), and the later
// batches are not started. The list is copied first.
template <class T>
QCoro::Task<void> scanMailAccountsInBatches(QList<T> items, std::function<QCoro::Task<void>(T)> scan)
{
    for (qsizetype i = 0; i < items.size(); i += 2) {
        auto first = mail_scan_detail::finished([&scan, item = items[i]] { return scan(item); });
        mail_scan_detail::ScanEnd secondEnd;
        if (i + 1 < items.size()) {
            auto second = mail_scan_detail::finished([&scan, item = items[i + 1]] { return scan(item); });
            const mail_scan_detail::ScanEnd firstEnd = co_await std::move(first);
            secondEnd = co_await std::move(second);
            if (firstEnd.failure)
                std::rethrow_exception(firstEnd.failure);
        } else if (const mail_scan_detail::ScanEnd end = co_await std::move(first); end.failure) {
            std::rethrow_exception(end.failure);
        }
        if (secondEnd.failure)
            std::rethrow_exception(secondEnd.failure);
    }
}
