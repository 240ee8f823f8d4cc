/*
 * Keeps each account's drafts as one JSON text in the secure store and edits that text by reading,
 * changing and rewriting all of it. A public call normalises the account id, then hands a private
 * step to the account's queue, which keeps two such read-and-write rounds from overlapping and
 * losing a change. Reading always goes through decodeList, so a damaged list stops a save or
 * delete before anything is written.
 */
#include "data/drafts/mail_draft_store.h"

#include "core/errors.h"
#include "core/uri.h"

#include <QRandomGenerator>
#include <QSet>

#include <algorithm>

namespace {

const QString kKeyPrefix = QStringLiteral("quillet_pro.compose_drafts.v1.");

QList<MailComposeDraft> decodeList(const QString& text, const QString& accountId)
{
    // An absent key arrives here as empty text too, so both mean an account without drafts.
    if (text.isEmpty())
        return {};
    const QByteArray bytes = text.toUtf8();
    // Counted in UTF-8 bytes, not QString units: "é" is one unit but 2 bytes. The test comes
    // before parsing, so an oversized text is never parsed.
    if (bytes.size() > MailDraftStore::maxStoredBytes)
        throw FormatException(QStringLiteral("Saved drafts exceed the storage limit."));
    const Json list = parseJson(bytes);
    if (!list.is_array() || list.size() > std::size_t(MailDraftStore::maxDrafts))
        throw FormatException(QStringLiteral("Saved drafts have an invalid structure."));
    QList<MailComposeDraft> drafts;
    QSet<QString> seen;
    for (const Json& element : list) {
        if (!element.is_object())
            throw FormatException(QStringLiteral("Saved draft is invalid."));
        MailComposeDraft draft = MailComposeDraft::fromJson(element);
        // The expected id is already normalised, so only the record's side is lower-cased. It is
        // not trimmed: a record whose account id carries surrounding white space counts as foreign
        // and fails the whole list.
        if (draft.accountId().toLower() != accountId || seen.contains(draft.id()))
            throw FormatException(QStringLiteral("Saved drafts have invalid ownership."));
        seen.insert(draft.id());
        drafts.append(std::move(draft));
    }
    return drafts;
}

QString encodeList(const QList<MailComposeDraft>& drafts)
{
    Json list = Json::array();
    for (const MailComposeDraft& draft : drafts)
        list.push_back(draft.toJson());
    return jsonText(list);
}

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
    // Normalising an id a second time changes nothing, so this takes a raw address as well as an
    // id from accountIdFor.
    return kKeyPrefix + encodeUriComponent(accountIdFor(address));
}

KeyedGate& MailDraftStore::_accountQueue()
{
    // Process-wide on purpose: see the class comment.
    static KeyedGate queue;
    return queue;
}

// The clock reading comes first in decimal, the random part keeps ids made in the same microsecond
// apart: 1700000000000000 and 255 give "1700000000000000-ff". The system generator needs no
// seeding.
QString MailDraftStore::generateDraftId(const IClock& clock)
{
    const qint64 micros = clock.now().time_since_epoch().count();
    const quint32 random = QRandomGenerator::system()->bounded(quint32(0x7FFFFFFF));
    return QString::number(micros) + QLatin1Char('-') + QString::number(random, 16);
}

QCoro::Task<QList<MailComposeDraft>> MailDraftStore::_read(SecureStorePtr store, QString accountId)
{
    const std::optional<QString> text = co_await store->read(storageKey(accountId));
    co_return decodeList(text.value_or(QString()), accountId);
}

QCoro::Task<void> MailDraftStore::_saveNow(SecureStorePtr store, QString accountId, MailComposeDraft draft)
{
    QList<MailComposeDraft> drafts = co_await _read(store, accountId);
    // Replacing in place keeps the insertion order, and it works for a full list too: with 20
    // records a known id is still saved, only a new one is refused.
    const auto same = std::find_if(drafts.begin(), drafts.end(),
                                   [&draft](const MailComposeDraft& stored) { return stored.id() == draft.id(); });
    if (same != drafts.end()) {
        *same = draft;
    } else {
        if (drafts.size() >= maxDrafts)
            throw StateError(QStringLiteral("This account has reached the draft limit."));
        drafts.append(draft);
    }
    const QString text = encodeList(drafts);
    // Measured on the final text, since JSON escapes and the other drafts count as well. Exactly
    // 262144 bytes still passes, which matches the limit decodeList applies on the next read.
    if (text.toUtf8().size() > maxStoredBytes)
        throw StateError(QStringLiteral("This draft is too large to save securely."));
    co_await store->write(storageKey(accountId), text);
}

QCoro::Task<void> MailDraftStore::_deleteNow(SecureStorePtr store, QString accountId, QString draftId)
{
    QList<MailComposeDraft> drafts = co_await _read(store, accountId);
    drafts.removeIf([&draftId](const MailComposeDraft& stored) { return stored.id() == draftId; });
    // Removing the key rather than writing "[]" leaves no entry behind for an account without
    // drafts.
    if (drafts.isEmpty())
        co_await store->remove(storageKey(accountId));
    else
        co_await store->write(storageKey(accountId), encodeList(drafts));
}

QCoro::Task<QList<MailComposeDraft>> MailDraftStore::_listNow(SecureStorePtr store, QString accountId)
{
    QList<MailComposeDraft> drafts = co_await _read(store, accountId);
    // Sorts only the list handed to the caller; the stored order stays as it was.
    std::stable_sort(drafts.begin(), drafts.end(), [](const MailComposeDraft& a, const MailComposeDraft& b) {
        return a.updatedAt().instant > b.updatedAt().instant;
    });
    co_return drafts;
}

// Each public operation normalises the id before its first suspension, so a
// bad id fails without queuing and the queue is entered in call order.

QCoro::Task<void> MailDraftStore::save(MailComposeDraft draft)
{
    const QString id = accountIdFor(draft.accountId());
    SecureStorePtr store = _store;
    // The lambda copies the store pointer, id and draft and does not capture this, so the queued
    // step reads nothing from this object. _saveNow takes its arguments by value, which keeps them
    // in its own coroutine frame once the lambda has returned.
    co_await _inAccountQueue(id, [store, id, draft] { return _saveNow(store, id, draft); });
}

QCoro::Task<void> MailDraftStore::deleteDraft(QString accountId, QString draftId)
{
    const QString id = accountIdFor(accountId);
    SecureStorePtr store = _store;
    co_await _inAccountQueue(id, [store, id, draftId] { return _deleteNow(store, id, draftId); });
}

QCoro::Task<QList<MailComposeDraft>> MailDraftStore::listForAccount(QString accountId)
{
    const QString id = accountIdFor(accountId);
    SecureStorePtr store = _store;
    co_return co_await _inAccountQueue(id, [store, id] { return _listNow(store, id); });
}

QCoro::Task<void> MailDraftStore::deleteAllForAccount(QString address)
{
    const QString id = accountIdFor(address);
    const QString key = storageKey(id);
    SecureStorePtr store = _store;
    // Passes the store's own task to the queue, so a failed removal reaches the caller as it is.
    co_await _inAccountQueue(id, [store, key]() { return store->remove(key); });
}

QCoro::Task<void> MailDraftStore::whenIdle(QString accountId)
{
    const QString id = accountIdFor(accountId);
    // An empty operation: its turn comes only after those queued before it, and that is all the
    // caller waits for.
    co_await _inAccountQueue(id, []() -> QCoro::Task<void> { co_return; });
}
