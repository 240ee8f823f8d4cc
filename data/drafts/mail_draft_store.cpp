#include "data/drafts/mail_draft_store.h"

#include "core/errors.h"
#include "core/uri.h"

namespace {

const QString kKeyPrefix = QStringLiteral("quillet_pro.compose_drafts.v1.");

}  // namespace

MailDraftStore::MailDraftStore(SecureStorePtr store) : _store(std::move(store)) {}

QString MailDraftStore::accountIdFor(const QString& address)
{
    QString id = address.trimmed().toLower();
    if (id.isEmpty())
        throw ArgumentError(QStringLiteral("Missing draft account"));
    return id;
}

QString MailDraftStore::storageKey(const QString& address)
{
    return kKeyPrefix + encodeUriComponent(accountIdFor(address));
}

KeyedGate& MailDraftStore::_accountQueue()
{
    // Process-wide on purpose: see the class comment.
    static KeyedGate queue;
    return queue;
}

QCoro::Task<void> MailDraftStore::deleteAllForAccount(QString address)
{
    // Both run before the first suspension, so a bad address fails without queuing.
    const QString id = accountIdFor(address);
    const QString key = storageKey(id);
    SecureStorePtr store = _store;
    co_await _inAccountQueue(id, [store, key]() { return store->remove(key); });
}
