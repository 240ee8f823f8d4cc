#pragma once

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QEventLoop>

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <optional>
#include <utility>

namespace coro_detail {

// QCoro::waitFor never returns when the task fails (its helper coroutine skips
// the loop's quit), so the failure is caught here and carried out.
template <class T>
QCoro::Task<void> runInto(QCoro::Task<T> task, std::optional<T>* value, std::exception_ptr* failure, bool* finished,
                          QEventLoop* loop)
{
    try {
        value->emplace(co_await std::move(task));
    } catch (...) {
        *failure = std::current_exception();
    }
    *finished = true;
    loop->quit();
}

inline QCoro::Task<void> runInto(QCoro::Task<void> task, std::exception_ptr* failure, bool* finished, QEventLoop* loop)
{
    try {
        co_await std::move(task);
    } catch (...) {
        *failure = std::current_exception();
    }
    *finished = true;
    loop->quit();
}

}  // namespace coro_detail

// Runs a coroutine to its end on a local event loop (tests only: product code
// never nests event loops) and returns its value or rethrows its failure.
template <class T>
T runTask(QCoro::Task<T>&& task)
{
    QEventLoop loop;
    std::optional<T> value;
    std::exception_ptr failure;
    bool finished = false;
    auto runner = coro_detail::runInto<T>(std::move(task), &value, &failure, &finished, &loop);
    if (!finished)
        loop.exec();
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*value);
}

inline void runTask(QCoro::Task<void>&& task)
{
    QEventLoop loop;
    std::exception_ptr failure;
    bool finished = false;
    auto runner = coro_detail::runInto(std::move(task), &failure, &finished, &loop);
    if (!finished)
        loop.exec();
    if (failure)
        std::rethrow_exception(failure);
}

namespace testutil {

// Runs the event loop until `condition` holds; false after a minute. The
// limit only ends a hang: a loaded machine may take seconds over what is
// quick on a quiet one, and no test measures the wait.
inline bool waitUntil(const std::function<bool()>& condition)
{
    QElapsedTimer elapsed;
    elapsed.start();
    while (!condition()) {
        if (elapsed.hasExpired(60000))
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// The failure a task ends with, or null when it succeeds.
template <class T>
std::exception_ptr failureOf(QCoro::Task<T>&& task)
{
    try {
        runTask(std::move(task));
    } catch (...) {
        return std::current_exception();
    }
    return {};
}

// The failure of type E a task must end with; a test failure (and none) when it
// succeeds or fails otherwise.
template <class E, class T>
std::optional<E> expectedFailure(QCoro::Task<T>&& task)
{
    try {
        runTask(std::move(task));
    } catch (const E& error) {
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "other failure: " << other.what();
        return std::nullopt;
    }
    ADD_FAILURE() << "no failure";
    return std::nullopt;
}

// Whether a caught failure is of type E (or derives from it).
template <class E>
bool isA(std::exception_ptr error)
{
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const E&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace testutil
