#pragma once

#include "core/async.h"
#include "platform/secure_store.h"

#include <QCoroTask>
#include <QString>

#include <utility>

// The compose screen's drafts, one secure-store value per account. Stores keep
// no copy: every call reads or writes the secure store.
//
// Every operation on one account's drafts runs in that account's queue, which
// is shared by all draft stores of the process: a store made for a single call
// (account removal) still waits for the compose screen's own store.
class MailDraftStore {
public:
    explicit MailDraftStore(SecureStorePtr store);

    // The address trimmed and lower-cased; ArgumentError "Missing draft account"
    // when nothing is left.
    static QString accountIdFor(const QString& address);
    // "quillet_pro.compose_drafts.v1." + the URI-component-encoded account id.
    static QString storageKey(const QString& address);

    // Deletes the account's whole draft list once every draft operation of the
    // account queued before has ended. A bad address fails at once, without
    // queuing; a store failure reaches the caller and leaves the drafts stored.
    QCoro::Task<void> deleteAllForAccount(QString address);

private:
    // Runs `operation` alone for the account, after everything queued before it.
    template <async_detail::TaskFactory F>
    static auto _inAccountQueue(const QString& accountId, F operation) -> decltype(operation())
    {
        return _accountQueue().run(accountId, std::move(operation));
    }
    static KeyedGate& _accountQueue();

    SecureStorePtr _store;
};
