#pragma once

#include "data/mail/records/mail_item.h"

#include <QHash>
#include <QList>
#include <QString>

#include <list>
#include <optional>

// One cached folder list; immutable once built.
struct MailFolderMemoryEntry {
    QList<MailItem> items;  // newest first; a copy taken when the entry is built
    int totalCount = 0;
    int loadedCount = 0;
    bool hasMore = false;
};

// "<encoded account id>::<encoded folder path>".
QString mailFolderMemoryKey(const QString& accountId, const QString& folderPath);

// The last shown lists of at most 32 folders across all accounts, least recently
// used evicted first. Never stored.
class MailFolderMemoryCache {
public:
    static constexpr int capacity = 32;

    void write(const QString& key, MailFolderMemoryEntry entry);
    std::optional<MailFolderMemoryEntry> read(const QString& key);
    std::optional<MailFolderMemoryEntry> remove(const QString& key);
    void removeAccount(const QString& accountId);

    int size() const { return static_cast<int>(_order.size()); }
    // Keys from least to most recently used.
    QStringList keys() const;

private:
    using Node = std::pair<QString, MailFolderMemoryEntry>;
    std::list<Node> _order;  // least recently used first
    QHash<QString, std::list<Node>::iterator> _index;
};
