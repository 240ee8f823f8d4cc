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
    // The pool's task holds only this state: moving a closure copies its const
    // captures, so a copy left in the task would live on until the pool
    // deletes it, after the caller resumed.
    struct State {
        std::optional<F> work;
        worker_detail::Carried<T> carried;
    };
    auto state = std::make_shared<State>();
    state->work.emplace(std::move(work));
    co_await QtConcurrent::run([state] {
        try {
            if constexpr (std::is_void_v<T>)
                (*state->work)();
            else
                state->carried.value.emplace((*state->work)());
        } catch (...) {
            state->carried.error = std::current_exception();
        }
        state->work.reset();
    });
    if (state->carried.error)
        std::rethrow_exception(state->carried.error);
    if constexpr (!std::is_void_v<T>)
        co_return std::move(*state->carried.value);
}
