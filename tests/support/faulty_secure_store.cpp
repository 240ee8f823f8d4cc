/*
 * Takes each read, write, remove and readAll through the same stages: record it and match it
 * against the rules, park it if a hold matched, throw an early error, forward it to the wrapped
 * store, then throw a late error. begin() decides all of this once, when the call is made, and
 * returns a Plan, so rules added or cleared later do not affect a call already under way. Holds
 * are shared by the test, the rule and the plan, which lets the test release a parked call from
 * outside.
 */
#include "tests/support/faulty_secure_store.h"

#include "core/errors.h"

#include <QCoroFuture>

FaultySecureStore::Hold::Hold()
    : _reachedPromise(std::make_shared<QPromise<void>>()), _releasePromise(std::make_shared<QPromise<void>>())
{
    _reachedPromise->start();
    _releasePromise->start();
}

QCoro::Task<void> FaultySecureStore::Hold::waitUntilReached() const
{
    co_await whenReached();
}

void FaultySecureStore::Hold::release()
{
    if (_released)
        return;
    _released = true;
    _releasePromise->finish();
}

QCoro::Task<void> FaultySecureStore::Hold::park()
{
    // Both promises are shared so the hold may go away while a call is parked.
    auto releasePromise = _releasePromise;
    // Only the first arrival finishes the promise; later ones just raise the count. On a hold that
    // is already released the await below does not wait, as its future has finished.
    if (++_reached == 1)
        _reachedPromise->finish();
    co_await releasePromise->future();
}

FaultySecureStore::FaultySecureStore(SecureStorePtr inner) : _inner(std::move(inner)) {}

FaultySecureStore::~FaultySecureStore() = default;

std::exception_ptr FaultySecureStore::defaultError()
{
    return std::make_exception_ptr(StateError(QStringLiteral("Injected secure store failure")));
}

QString FaultySecureStore::operationName(Operation operation)
{
    switch (operation) {
    case Operation::read: return QStringLiteral("read");
    case Operation::write: return QStringLiteral("write");
    case Operation::remove: return QStringLiteral("remove");
    case Operation::readAll: return QStringLiteral("readAll");
    }
    return {};
}

void FaultySecureStore::failOn(Operation operation, int ordinal, When when)
{
    failOn(operation, ordinal, defaultError(), when);
}

void FaultySecureStore::failOn(Operation operation, int ordinal, std::exception_ptr error, When when)
{
    // The ordinal counts from the store's first call, not from when the rule is added: after one
    // read, a rule for read 1 matches nothing, and the next read is number 2.
    failWhen([=](const Call& call) { return call.operation == operation && call.ordinal == ordinal; },
             std::move(error), when);
}

void FaultySecureStore::failAll(Operation operation, When when)
{
    failWhen([=](const Call& call) { return call.operation == operation; }, {}, when);
}

void FaultySecureStore::failWhen(Predicate predicate, std::exception_ptr error, When when)
{
    _failRules.append({std::move(predicate), error ? error : defaultError(), when});
}

FaultySecureStore::HoldPtr FaultySecureStore::holdOn(Operation operation, int ordinal)
{
    return holdWhen([=](const Call& call) { return call.operation == operation && call.ordinal == ordinal; });
}

FaultySecureStore::HoldPtr FaultySecureStore::holdWhen(Predicate predicate)
{
    auto hold = std::make_shared<Hold>();
    _holdRules.append({std::move(predicate), hold});
    return hold;
}

void FaultySecureStore::clearRules()
{
    _failRules.clear();
    _holdRules.clear();
}

void FaultySecureStore::releaseAll()
{
    // Reaches only holds whose rule is still listed; after clearRules() a parked call needs
    // release() on its own HoldPtr.
    for (const HoldRule& rule : _holdRules)
        rule.hold->release();
}

QList<FaultySecureStore::Call> FaultySecureStore::calls(Operation operation) const
{
    QList<Call> result;
    for (const Call& call : _calls) {
        if (call.operation == operation)
            result.append(call);
    }
    return result;
}

int FaultySecureStore::count(Operation operation) const
{
    return int(calls(operation).size());
}

FaultySecureStore::Plan FaultySecureStore::begin(Operation operation, QString key, std::optional<QString> value)
{
    Call call;
    call.operation = operation;
    call.key = std::move(key);
    call.value = std::move(value);
    // Counted before the append, hence the + 1: after a read and a write, the next read gets
    // ordinal 2 and sequence 3.
    call.ordinal = count(operation) + 1;
    call.sequence = int(_calls.size()) + 1;
    _calls.append(call);

    Plan plan;
    for (const HoldRule& rule : _holdRules) {
        if (rule.matches(call)) {
            plan.hold = rule.hold;
            break;
        }
    }
    for (const FailRule& rule : _failRules) {
        if (rule.matches(call)) {
            plan.error = rule.error;
            plan.when = rule.when;
            break;
        }
    }
    return plan;
}

QCoro::Task<void> FaultySecureStore::beforeInner(Plan plan)
{
    // The hold comes before the failure: a call that matches both kinds of rule parks first and
    // throws once released.
    if (plan.hold)
        co_await plan.hold->park();
    if (plan.error && plan.when == When::before)
        std::rethrow_exception(plan.error);
}

void FaultySecureStore::afterInner(const Plan& plan)
{
    if (plan.error && plan.when == When::after)
        std::rethrow_exception(plan.error);
}

QCoro::Task<std::optional<QString>> FaultySecureStore::read(QString key)
{
    const Plan plan = begin(Operation::read, key, std::nullopt);
    // Nothing after the first suspension uses a member, so this object may go away while the call
    // is parked; the copy keeps the wrapped store alive.
    auto inner = _inner;
    co_await beforeInner(plan);
    std::optional<QString> value = co_await inner->read(key);
    afterInner(plan);
    co_return value;
}

QCoro::Task<void> FaultySecureStore::write(QString key, QString value)
{
    const Plan plan = begin(Operation::write, key, value);
    auto inner = _inner;
    co_await beforeInner(plan);
    co_await inner->write(key, value);
    afterInner(plan);
}

QCoro::Task<void> FaultySecureStore::remove(QString key)
{
    const Plan plan = begin(Operation::remove, key, std::nullopt);
    auto inner = _inner;
    co_await beforeInner(plan);
    co_await inner->remove(key);
    afterInner(plan);
}

QCoro::Task<QMap<QString, QString>> FaultySecureStore::readAll()
{
    const Plan plan = begin(Operation::readAll, {}, std::nullopt);
    auto inner = _inner;
    co_await beforeInner(plan);
    // If the wrapped store itself throws, that error reaches the caller and afterInner() does not
    // run; a late injected failure discards the values read here.
    QMap<QString, QString> values = co_await inner->readAll();
    afterInner(plan);
    co_return values;
}
