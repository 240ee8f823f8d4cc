#pragma once

#include <QCoroFuture>
#include <QCoroTask>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace worker_detail {

template <class T>
struct Carried {
    std::optional<T> value;
    std::exception_ptr error;
};
template <>
struct Carried<void> {
    std::exception_ptr error;
};

}  // namespace worker_detail

// Runs `work` on a worker thread of the global pool and awaits it on the
// calling thread. `work` must own everything it touches (copy inputs into its
// captures); its result is moved out. A failure comes back with its own type:
// QtConcurrent alone would wrap it in QUnhandledException.
//
// The result travels beside the future, not in it: awaiting a future copies
// its result and the future keeps its own copy until its watcher is deleted
// later, from the event loop. The captures are released on the worker before
// the caller resumes, so that their memory is never freed while the caller
// allocates.
template <class F>
QCoro::Task<std::invoke_result_t<F&>> runOnWorker(F work)
{
    using T = std::invoke_result_t<F&>;
    auto carried = std::make_shared<worker_detail::Carried<T>>();
    co_await QtConcurrent::run([work = std::optional<F>(std::move(work)), carried]() mutable {
        try {
            if constexpr (std::is_void_v<T>)
                (*work)();
            else
                carried->value.emplace((*work)());
        } catch (...) {
            carried->error = std::current_exception();
        }
        work.reset();
    });
    if (carried->error)
        std::rethrow_exception(carried->error);
    if constexpr (!std::is_void_v<T>)
        co_return std::move(*carried->value);
}
