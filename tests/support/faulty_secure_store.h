#pragma once

#include "platform/secure_store.h"

#include <QFuture>
#include <QList>
#include <QPromise>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

// Wraps a real store for tests: records every call and, by rule, fails or holds
// chosen calls. Rules are matched when a call is made; a call matching several
// failure rules takes the first one added.
class FaultySecureStore : public SecureStore {
public:
    enum class Operation { read, write, remove, readAll };
    // A failure "before" never reaches the wrapped store; one "after" lets the call
    // finish there and then reports failure (the change happened, the caller is told
    // otherwise).
    enum class When { before, after };

    struct Call {
        Operation operation = Operation::read;
        QString key;                   // empty for readAll
        std::optional<QString> value;  // set for writes
        int ordinal = 0;               // 1-based among the calls of this operation
        int sequence = 0;              // 1-based among all calls
    };
    using Predicate = std::function<bool(const Call&)>;

    // Parks the matching calls before they reach the wrapped store until release().
    class Hold {
    public:
        Hold();
        // How many calls are parked or were parked here.
        int reached() const { return _reached; }
        // Finishes once the first matching call is parked.
        QFuture<void> whenReached() const { return _reachedPromise->future(); }
        QCoro::Task<void> waitUntilReached() const;
        void release();
        bool released() const { return _released; }

    private:
        friend class FaultySecureStore;
        QCoro::Task<void> park();

        int _reached = 0;
        bool _released = false;
        std::shared_ptr<QPromise<void>> _reachedPromise;
        std::shared_ptr<QPromise<void>> _releasePromise;
    };
    using HoldPtr = std::shared_ptr<Hold>;

    explicit FaultySecureStore(SecureStorePtr inner);
    ~FaultySecureStore() override;

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;
    QCoro::Task<QMap<QString, QString>> readAll() override;
    void askAgainOnNextCall() override { _inner->askAgainOnNextCall(); }

    // Fails the ordinal-th (1-based) call of `operation`.
    void failOn(Operation operation, int ordinal, When when = When::before);
    void failOn(Operation operation, int ordinal, std::exception_ptr error, When when = When::before);
    // Fails every call of `operation` from now on.
    void failAll(Operation operation, When when = When::before);
    // Fails every call the predicate accepts; a null error means defaultError().
    void failWhen(Predicate predicate, std::exception_ptr error = {}, When when = When::before);

    HoldPtr holdOn(Operation operation, int ordinal);
    HoldPtr holdWhen(Predicate predicate);

    // Drops every rule; calls already parked stay parked until their hold is released.
    void clearRules();
    void releaseAll();

    QList<Call> calls() const { return _calls; }
    QList<Call> calls(Operation operation) const;
    int count(Operation operation) const;
    SecureStorePtr inner() const { return _inner; }

    // StateError("Injected secure store failure").
    static std::exception_ptr defaultError();
    static QString operationName(Operation operation);

private:
    struct FailRule {
        Predicate matches;
        std::exception_ptr error;
        When when;
    };
    struct HoldRule {
        Predicate matches;
        HoldPtr hold;
    };
    struct Plan {
        HoldPtr hold;
        std::exception_ptr error;
        When when = When::before;
    };

    Plan begin(Operation operation, QString key, std::optional<QString> value);
    static QCoro::Task<void> beforeInner(Plan plan);
    static void afterInner(const Plan& plan);

    SecureStorePtr _inner;
    QList<Call> _calls;
    QList<FailRule> _failRules;
    QList<HoldRule> _holdRules;
};
