#include "data/accounts/secure_account_vault.h"

#include "core/uri.h"
#include "data/accounts/oauth_mail_auth.h"
#include "data/drafts/mail_draft_store.h"

#include <QSet>

#include <limits>

namespace {

QString normalizedId(const QString& accountId)
{
    return MailAccount(MailAccount::Fields{.email = accountId}).id();
}

// A whole number from text: optional sign and decimal digits, white space around allowed.
std::optional<qint64> parseWholeNumber(const QString& text)
{
    bool ok = false;
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    for (qsizetype i = 0; i < trimmed.size(); ++i) {
        const QChar c = trimmed.at(i);
        if (!(c.isDigit() && c.unicode() < 0x80) && !(i == 0 && (c == QLatin1Char('+') || c == QLatin1Char('-'))))
            return std::nullopt;
    }
    const qint64 value = trimmed.toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return value;
}

int unreadCountOf(const Json& value)
{
    std::optional<qint64> number;
    if (value.is_number_integer()) {
        number = value.is_number_unsigned() ? qint64(std::min<std::uint64_t>(value.get<std::uint64_t>(),
                                                                          std::uint64_t(std::numeric_limits<qint64>::max())))
                                            : value.get<qint64>();
    } else {
        // Other values count only when their text form is a whole number ("7").
        number = parseWholeNumber(value.is_string() ? qstr(value.get<std::string>()) : qstr(value.dump()));
    }
    if (!number || *number < 0)
        return 0;
    return int(std::min<qint64>(*number, std::numeric_limits<int>::max()));
}

std::optional<qint64> positiveInteger(const Json& object, std::string_view key)
{
    const Json* value = json::member(object, key);
    if (!value || !value->is_number_integer())
        return std::nullopt;
    if (value->is_number_unsigned()) {
        const auto unsignedValue = value->get<std::uint64_t>();
        if (unsignedValue == 0 || unsignedValue > std::uint64_t(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return qint64(unsignedValue);
    }
    const auto signedValue = value->get<qint64>();
    if (signedValue <= 0)
        return std::nullopt;
    return signedValue;
}

}  // namespace

AccountLimitReachedException::AccountLimitReachedException()
    : AppException(QStringLiteral("A maximum of 25 accounts is allowed."))
{
}

Json InboxUidWatermark::toJson() const
{
    Json mark = Json::object();
    mark["uidNext"] = uidNext;
    mark["uidValidity"] = uidValidity;
    return mark;
}

std::optional<InboxUidWatermark> InboxUidWatermark::fromJson(const Json& value)
{
    if (!value.is_object())
        return std::nullopt;
    const auto uidNext = positiveInteger(value, "uidNext");
    const auto uidValidity = positiveInteger(value, "uidValidity");
    if (!uidNext || !uidValidity)
        return std::nullopt;
    return InboxUidWatermark{*uidNext, *uidValidity};
}

const QString SecureAccountVault::accountsKey = QStringLiteral("vorn_mail.accounts.v1");
const QString SecureAccountVault::unreadCountsKey = QStringLiteral("vorn_mail.unread_counts.v1");
const QString SecureAccountVault::watermarksKey = QStringLiteral("vorn_mail.uid_watermarks.v1");
const QString SecureAccountVault::selectedAccountKey = QStringLiteral("vorn_mail.selected_account.v1");
const QString SecureAccountVault::cacheKeyPrefix = QStringLiteral("vorn_mail.cache.");

SecureAccountVault::SecureAccountVault(SecureStorePtr store) : _store(std::move(store)) {}

// --- accounts

QList<MailAccount> SecureAccountVault::_accountsOf(const std::optional<QString>& text)
{
    QList<MailAccount> accounts;
    if (!text || text->isEmpty())
        return accounts;
    const Json list = parseJson(*text);
    if (!list.is_array())
        throw TypeError(QStringLiteral("Stored accounts: expected a JSON array, found ") + jsonTypeName(list));
    for (const Json& record : list) {
        if (!record.is_object())
            throw TypeError(QStringLiteral("Stored accounts: expected records, found ") + jsonTypeName(record));
        accounts.append(MailAccount::fromJson(record));
    }
    return accounts;
}

QString SecureAccountVault::_accountsText(const QList<MailAccount>& accounts)
{
    Json list = Json::array();
    for (const MailAccount& account : accounts)
        list.push_back(account.toJson());
    return jsonText(list);
}

QCoro::Task<QList<MailAccount>> SecureAccountVault::_readAll(SecureStorePtr store)
{
    const std::optional<QString> text = co_await store->read(accountsKey);
    co_return _accountsOf(text);
}

QCoro::Task<void> SecureAccountVault::_write(SecureStorePtr store, QList<MailAccount> accounts)
{
    co_await store->write(accountsKey, _accountsText(accounts));
}

QCoro::Task<QList<MailAccount>> SecureAccountVault::readAll()
{
    return _readAll(_store);
}

// The list is read and written in one step of the store, so an account another
// copy of the program adds meanwhile is not written over.
QCoro::Task<void> SecureAccountVault::add(MailAccount account)
{
    co_await _store->update(accountsKey, [account](std::optional<QString> text) -> std::optional<QString> {
        QList<MailAccount> accounts = _accountsOf(text);
        const QString id = account.id();
        bool replaced = false;
        for (MailAccount& stored : accounts) {
            if (stored.id() == id) {
                stored = account;
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            if (accounts.size() >= maxAccounts)
                throw AccountLimitReachedException();
            accounts.append(account);
        }
        return _accountsText(accounts);
    });
}

QCoro::Task<void> SecureAccountVault::replaceAll(QList<MailAccount> accounts)
{
    SecureStorePtr store = _store;
    if (accounts.size() > maxAccounts)
        throw AccountLimitReachedException();
    QSet<QString> ids;
    for (const MailAccount& account : accounts) {
        const QString id = account.id();
        if (ids.contains(id))
            throw AccountLimitReachedException();
        ids.insert(id);
    }
    co_await _write(store, std::move(accounts));
}

QCoro::Task<void> SecureAccountVault::remove(QString accountId)
{
    SecureStorePtr store = _store;
    const QString id = normalizedId(accountId);

    const QList<MailAccount> accounts = co_await _readAll(store);

    // Ownership is decided while the account is still listed.
    co_await _deleteMailCaches(store, id, accounts);
    co_await MailDraftStore(store).deleteAllForAccount(id);
    // Whatever the stored record says now: an account edited from OAuth to a
    // password may still have a session stored.
    co_await OAuthMailAuth::forget(store, id);
    // The list as stored now, without the id: what another copy of the program
    // added meanwhile stays.
    co_await store->update(accountsKey, [id](std::optional<QString> text) -> std::optional<QString> {
        QList<MailAccount> stored = _accountsOf(text);
        stored.removeIf([&id](const MailAccount& account) { return account.id() == id; });
        return _accountsText(stored);
    });

    try {
        UnreadCounts counts = co_await _readUnreadCounts(store);
        counts.remove(id);
        co_await _writeUnreadCounts(store, std::move(counts));
    } catch (...) {
        // Not reported: the account itself is gone.
    }

    try {
        // A failed read must not write {} back: that would drop every other
        // account's watermark and with it their new-mail notices.
        InboxUidWatermarks watermarks = co_await _readWatermarksOrThrow(store);
        watermarks.remove(id);
        co_await _writeWatermarks(store, std::move(watermarks));
    } catch (...) {
    }
}

// --- unread counts

QCoro::Task<UnreadCounts> SecureAccountVault::_readUnreadCounts(SecureStorePtr store)
{
    co_return _unreadCountsOf(co_await store->read(unreadCountsKey));
}

UnreadCounts SecureAccountVault::_unreadCountsOf(const std::optional<QString>& text)
{
    UnreadCounts counts;
    if (!text || text->isEmpty())
        return counts;
    Json object;
    try {
        object = parseJson(*text);
    } catch (const FormatException&) {
        return counts;
    }
    if (!object.is_object())
        return counts;
    for (auto it = object.begin(); it != object.end(); ++it)
        counts.insert(qstr(it.key()), unreadCountOf(it.value()));
    return counts;
}

QCoro::Task<void> SecureAccountVault::_writeUnreadCounts(SecureStorePtr store, UnreadCounts counts)
{
    Json object = Json::object();
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        object[toStdString(it.key())] = it.value();
    co_await store->write(unreadCountsKey, jsonText(object));
}

QCoro::Task<UnreadCounts> SecureAccountVault::readUnreadCounts()
{
    return _readUnreadCounts(_store);
}

QCoro::Task<void> SecureAccountVault::writeUnreadCounts(UnreadCounts counts)
{
    return _writeUnreadCounts(_store, std::move(counts));
}

// --- watermarks

QCoro::Task<InboxUidWatermarks> SecureAccountVault::_readWatermarksOrThrow(SecureStorePtr store)
{
    co_return _watermarksOf(co_await store->read(watermarksKey));
}

InboxUidWatermarks SecureAccountVault::_watermarksOf(const std::optional<QString>& text)
{
    InboxUidWatermarks watermarks;
    if (!text || text->isEmpty())
        return watermarks;
    Json object;
    try {
        object = parseJson(*text);
    } catch (const FormatException&) {
        return watermarks;
    }
    if (!object.is_object())
        return watermarks;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (const auto mark = InboxUidWatermark::fromJson(it.value()))
            watermarks.insert(qstr(it.key()), *mark);
    }
    return watermarks;
}

QCoro::Task<void> SecureAccountVault::_writeWatermarks(SecureStorePtr store, InboxUidWatermarks watermarks)
{
    Json object = Json::object();
    for (auto it = watermarks.cbegin(); it != watermarks.cend(); ++it)
        object[toStdString(it.key())] = it.value().toJson();
    co_await store->write(watermarksKey, jsonText(object));
}

QCoro::Task<InboxUidWatermarks> SecureAccountVault::readInboxUidWatermarks()
{
    SecureStorePtr store = _store;
    try {
        co_return co_await _readWatermarksOrThrow(store);
    } catch (...) {
        co_return InboxUidWatermarks{};
    }
}

QCoro::Task<void> SecureAccountVault::writeInboxUidWatermarks(InboxUidWatermarks watermarks)
{
    return _writeWatermarks(_store, std::move(watermarks));
}

// --- selected account

QCoro::Task<void> SecureAccountVault::writeSelectedAccountId(std::optional<QString> accountId)
{
    SecureStorePtr store = _store;
    return _selectedAccountWrites.enqueue([store, accountId]() -> QCoro::Task<void> {
        if (accountId)
            return store->write(selectedAccountKey, *accountId);
        return store->remove(selectedAccountKey);
    });
}

QCoro::Task<std::optional<QString>> SecureAccountVault::readSelectedAccountId()
{
    return _store->read(selectedAccountKey);
}

// --- caches

QString SecureAccountVault::_accountCachePrefix(const QString& accountId)
{
    return cacheKeyPrefix + encodeUriComponent(accountId) + QLatin1Char('.');
}

QString SecureAccountVault::_cacheKey(const QString& accountId, const QString& cacheName)
{
    return _accountCachePrefix(accountId) + encodeUriComponent(cacheName);
}

QStringList SecureAccountVault::_ownedCacheKeys(const QString& accountId, const QStringList& keys,
                                                const QList<MailAccount>& accounts)
{
    const QString prefix = _accountCachePrefix(accountId);
    QStringList longer;
    for (const MailAccount& account : accounts) {
        if (account.id() == accountId)
            continue;
        const QString other = _accountCachePrefix(account.id());
        if (other.size() > prefix.size())
            longer.append(other);
    }
    QStringList owned;
    for (const QString& key : keys) {
        if (!key.startsWith(prefix))
            continue;
        bool claimed = false;
        for (const QString& other : longer) {
            if (key.startsWith(other)) {
                claimed = true;
                break;
            }
        }
        if (!claimed)
            owned.append(key);
    }
    return owned;
}

QCoro::Task<void> SecureAccountVault::_deleteMailCaches(SecureStorePtr store, QString accountId,
                                                        QList<MailAccount> accounts)
{
    const QMap<QString, QString> all = co_await store->readAll();
    for (const QString& key : _ownedCacheKeys(accountId, all.keys(), accounts))
        co_await store->remove(key);
}

// Coroutines, so a name the encoder refuses fails the task rather than the call.
QCoro::Task<void> SecureAccountVault::writeMailCache(QString accountId, QString cacheName, QString value)
{
    SecureStorePtr store = _store;
    co_await store->write(_cacheKey(accountId, cacheName), std::move(value));
}

QCoro::Task<std::optional<QString>> SecureAccountVault::readMailCache(QString accountId, QString cacheName)
{
    SecureStorePtr store = _store;
    co_return co_await store->read(_cacheKey(accountId, cacheName));
}

namespace {

QString selectedOrFirst(const QList<MailAccount>& accounts, const std::optional<QString>& selected)
{
    for (const MailAccount& account : accounts) {
        if (selected && account.id() == *selected)
            return account.id();
    }
    return accounts.first().id();
}

}  // namespace

QCoro::Task<SecureAccountVault::StartRead> SecureAccountVault::readStart(QString cacheName)
{
    SecureStorePtr store = _store;
    // The cache to read is named on the store's thread from the accounts and
    // the selection just read there, so it comes in the same turn.
    const SecureStore::ReadNext cacheOfSelected = [cacheName](const QMap<QString, std::optional<QString>>& read) {
        try {
            const QList<MailAccount> accounts = _accountsOf(read.value(accountsKey));
            if (accounts.isEmpty())
                return QStringList();
            return QStringList{_cacheKey(selectedOrFirst(accounts, read.value(selectedAccountKey)), cacheName)};
        } catch (...) {
            return QStringList();
        }
    };
    const QMap<QString, SecureStore::Read> read =
        co_await store->readInTurn({accountsKey, selectedAccountKey, unreadCountsKey, watermarksKey}, cacheOfSelected);
    for (const QString& key : {accountsKey, selectedAccountKey, unreadCountsKey}) {
        if (read.value(key).failure)
            std::rethrow_exception(read.value(key).failure);
    }
    StartRead start;
    start.accounts = _accountsOf(read.value(accountsKey).value);
    start.selectedAccountId = read.value(selectedAccountKey).value;
    start.unreadCounts = _unreadCountsOf(read.value(unreadCountsKey).value);
    if (!read.value(watermarksKey).failure)
        start.watermarks = _watermarksOf(read.value(watermarksKey).value);
    if (!start.accounts.isEmpty()) {
        start.cacheAccountId = selectedOrFirst(start.accounts, start.selectedAccountId);
        const SecureStore::Read cache = read.value(_cacheKey(start.cacheAccountId, cacheName));
        start.cache = cache.value;
        start.cacheFailure = cache.failure;
    }
    co_return start;
}

QCoro::Task<void> SecureAccountVault::deleteMailCache(QString accountId, QString cacheName)
{
    SecureStorePtr store = _store;
    co_await store->remove(_cacheKey(accountId, cacheName));
}

QCoro::Task<QMap<QString, QString>> SecureAccountVault::readMailCaches(QString accountId)
{
    SecureStorePtr store = _store;
    const QMap<QString, QString> all = co_await store->readAll();
    const QList<MailAccount> accounts = co_await _readAll(store);
    const QString prefix = _accountCachePrefix(accountId);
    QMap<QString, QString> caches;
    for (const QString& key : _ownedCacheKeys(accountId, all.keys(), accounts)) {
        try {
            caches.insert(decodeUriComponent(key.mid(prefix.size())), all.value(key));
        } catch (const AppException&) {
            // Not a name this vault wrote (every name goes through the encoder).
        }
    }
    co_return caches;
}
