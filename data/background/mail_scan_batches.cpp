/*
 * Runs one scan and hands its exception back as a value instead of throwing it.
 */
#include "data/background/mail_scan_batches.h"

namespace mail_scan_detail {

QCoro::Task<ScanEnd> finished(std::function<QCoro::Task<void>()> start)
{
    try {
        co_await start();
    } catch (...) {
        co_return ScanEnd{std::current_exception()};
    }
    co_return ScanEnd{};
}

}  // namespace mail_scan_detail
