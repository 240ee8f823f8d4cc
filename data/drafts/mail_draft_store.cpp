#include "data/drafts/mail_draft_store.h"

#include "core/errors.h"
#include "core/uri.h"

namespace {

const QString kKeyPrefix = QStringLiteral("quillet_pro.compose_drafts.v1.");

}  // namespace

MailDraftStore::MailDraftStore(SecureStorePtr store) : _store(std::move(store)) {}

QString MailDraftStore::accountIdFor(const QString& address)
{
    // The same white space as MailAccount::id trims, a byte-order mark included
    // (QString::trimmed keeps it): the vault deletes drafts by that id.
    const auto isTrimmed = [](QChar c) { return c.isSpace() || c.unicode() == 0xFEFF; };
    qsizetype begin = 0;
    qsizetype end = address.size();
    while (begin < end && isTrimmed(address.at(begin)))
        ++begin;
    while (end > begin && isTrimmed(address.at(end - 1)))
        --end;
    QString id = address.mid(begin, end - begin).toLower();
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
