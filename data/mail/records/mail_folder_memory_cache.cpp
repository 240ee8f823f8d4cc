#include "data/mail/records/mail_folder_memory_cache.h"

#include "core/uri.h"

QString mailFolderMemoryKey(const QString& accountId, const QString& folderPath)
{
    return encodeUriComponent(accountId.trimmed().toLower()) + QStringLiteral("::") + encodeUriComponent(folderPath);
}

void MailFolderMemoryCache::write(const QString& key, MailFolderMemoryEntry entry)
{
    remove(key);
    _order.emplace_back(key, std::move(entry));
    _index.insert(key, std::prev(_order.end()));
    while (_order.size() > static_cast<size_t>(capacity)) {
        _index.remove(_order.front().first);
        _order.pop_front();
    }
}

std::optional<MailFolderMemoryEntry> MailFolderMemoryCache::read(const QString& key)
{
    auto it = _index.find(key);
    if (it == _index.end())
        return std::nullopt;
    _order.splice(_order.end(), _order, it.value());
    return _order.back().second;
}

std::optional<MailFolderMemoryEntry> MailFolderMemoryCache::remove(const QString& key)
{
    auto it = _index.find(key);
    if (it == _index.end())
        return std::nullopt;
    MailFolderMemoryEntry entry = std::move(it.value()->second);
    _order.erase(it.value());
    _index.erase(it);
    return entry;
}

void MailFolderMemoryCache::removeAccount(const QString& accountId)
{
    const QString prefix = encodeUriComponent(accountId.trimmed().toLower()) + QStringLiteral("::");
    for (auto it = _order.begin(); it != _order.end();) {
        if (it->first.startsWith(prefix)) {
            _index.remove(it->first);
            it = _order.erase(it);
        } else {
            ++it;
        }
    }
}

QStringList MailFolderMemoryCache::keys() const
{
    QStringList out;
    for (const Node& node : _order)
        out.append(node.first);
    return out;
}
