#pragma once

#include <QCoroTask>

// Runs a coroutine to its end on a local event loop (tests only: product code
// never nests event loops) and returns its value or rethrows its failure.
template <class T>
T runTask(QCoro::Task<T>&& task)
{
    return QCoro::waitFor(std::move(task));
}

inline void runTask(QCoro::Task<void>&& task) { QCoro::waitFor(std::move(task)); }
