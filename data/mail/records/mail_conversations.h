#pragma once

#include "data/mail/records/mail_item.h"

#include <QList>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

// A message list with an identity: whoever changes the shown list makes a new
// one, so the derived index can tell "the same list" from "a list with the
// same content".
using SharedMailList = std::shared_ptr<const QList<MailItem>>;

inline SharedMailList makeSharedMailList(QList<MailItem> items)
{
    return std::make_shared<const QList<MailItem>>(std::move(items));
}

// One thread: its messages oldest first, never empty.
struct MailConversation {
    QList<MailItem> messages;

    const MailItem& latest() const { return messages.last(); }
    int count() const { return static_cast<int>(messages.size()); }
};

// Groups by threading headers, and replies without usable headers by subject
// and sender within 30 days. Newest conversation first.
QList<MailConversation> groupMailConversations(const QList<MailItem>& items);

// The latest message of the conversation that groupMailConversations puts
// first, when that needs no grouping: the one message dated later than all
// others (undated ones count as the epoch) ends the newest conversation,
// whatever it threads with. None when two or more share the latest time, or
// there are no items. A pass without allocations, for the UI thread.
std::optional<MailItem> newestConversationLatest(const QList<MailItem>& items);

// What the home list derives from its messages, recomputed only when the list
// object or the search text changes.
class MailListDerivedIndex {
public:
    void update(SharedMailList items, const QString& query);
    int totalConversations() const { return static_cast<int>(allConversations.size()); }
    void clear();

    SharedMailList source;
    std::optional<QString> query;
    QList<MailItem> filteredItems;
    QList<MailConversation> filteredConversations;
    QList<MailConversation> allConversations;

private:
    // Threading keys and search texts of `source`, made once per list object.
    struct SourceKeys;
    std::shared_ptr<SourceKeys> _keys;
    std::vector<int> _filteredRows;  // positions in `source` of filteredItems
};
