#pragma once

#include <QCoroFuture>
#include <QCoroTask>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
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
template <class F>
QCoro::Task<std::invoke_result_t<F&>> runOnWorker(F work)
{
    using T = std::invoke_result_t<F&>;
    worker_detail::Carried<T> carried = co_await QtConcurrent::run([work = std::move(work)]() mutable {
        worker_detail::Carried<T> result;
        try {
            if constexpr (std::is_void_v<T>)
                work();
            else
                result.value.emplace(work());
        } catch (...) {
            result.error = std::current_exception();
        }
        return result;
    });
    if (carried.error)
        std::rethrow_exception(carried.error);
    if constexpr (!std::is_void_v<T>)
        co_return std::move(*carried.value);
}
