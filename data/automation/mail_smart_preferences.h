#pragma once

#include "core/json.h"
#include "core/time.h"
#include "data/mail/records/mail_item.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <initializer_list>
#include <optional>
#include <utility>

// The smart views of the inbox, in the order the home screen shows them.
enum class MailSmartView { all, priority, people, receipts, updates, newsletters, cleanup };

// All seven, in display order.
const QList<MailSmartView>& mailSmartViews();
// "All", "Priority", "People", "Receipts", "Updates", "Newsletters", "Clean up".
QString mailSmartViewLabel(MailSmartView view);
// The category name a message's set holds for the view ("priority", ...); "all" for all.
QString mailSmartViewName(MailSmartView view);

// Account id -> value, in insertion order (the stored object's order). Setting
// an existing key replaces its value in place.
template <class V>
class MailSmartAccountMap {
public:
    using Entry = std::pair<QString, V>;

    MailSmartAccountMap() = default;
    MailSmartAccountMap(std::initializer_list<Entry> entries)
    {
        for (const Entry& entry : entries)
            insert(entry.first, entry.second);
    }

    const V* find(const QString& key) const
    {
        for (const Entry& entry : _entries) {
            if (entry.first == key)
                return &entry.second;
        }
        return nullptr;
    }
    V value(const QString& key) const
    {
        const V* found = find(key);
        return found ? *found : V{};
    }
    bool contains(const QString& key) const { return find(key) != nullptr; }
    void insert(const QString& key, V value)
    {
        for (Entry& entry : _entries) {
            if (entry.first == key) {
                entry.second = std::move(value);
                return;
            }
        }
        _entries.append(Entry(key, std::move(value)));
    }
    bool remove(const QString& key)
    {
        return _entries.removeIf([&](const Entry& entry) { return entry.first == key; }) > 0;
    }
    QStringList keys() const
    {
        QStringList out;
        for (const Entry& entry : _entries)
            out.append(entry.first);
        return out;
    }
    qsizetype size() const { return _entries.size(); }
    bool isEmpty() const { return _entries.isEmpty(); }
    auto begin() const { return _entries.begin(); }
    auto end() const { return _entries.end(); }

    friend bool operator==(const MailSmartAccountMap&, const MailSmartAccountMap&) = default;

private:
    QList<Entry> _entries;
};

// One local sorting rule: messages of one account whose sender or subject
// contains a text are added to a smart view.
struct MailSmartRule {
    static constexpr int maxContainsLength = 100;

    QString id{};
    QString accountId{};  // lower-case
    QString field{};      // "sender" or "subject"
    QString contains{};   // 1 to 100 characters as stored, not blank
    QString category{};   // "priority", "receipts", "updates", "newsletters" or "cleanup"

    // A stored rule, or none when any of its five members is missing, of the
    // wrong type or out of range. Keeps the members as stored except the
    // account id, which is lower-cased.
    static std::optional<MailSmartRule> parse(const Json& value);
    // {"id", "accountId", "field", "contains", "category"}, in that order.
    Json toJson() const;
    // The rule is this account's and its trimmed, lower-cased text occurs in
    // the lower-cased subject or sender address.
    bool matches(const MailItem& message, const QString& account) const;

    friend bool operator==(const MailSmartRule&, const MailSmartRule&) = default;
};

// The smart-automation record: priority senders, rules, signatures, muted
// accounts and quiet hours, for every account at once. Immutable; copyWith is
// the one way to change it. Account ids are trimmed, lower-cased addresses.
class MailSmartPreferences {
public:
    static constexpr int maxVipAccounts = 25;
    static constexpr int maxVipAddresses = 100;
    static constexpr int maxRules = 50;
    static constexpr int maxSignatureAccounts = 25;
    static constexpr int maxSignatureLength = 1000;
    static constexpr int maxMutedAccounts = 25;
    static constexpr int defaultQuietStartMinute = 1320;  // 22:00
    static constexpr int defaultQuietEndMinute = 420;     // 07:00

    struct Fields {
        MailSmartAccountMap<QStringList> vipByAccount{};
        QList<MailSmartRule> rules{};
        MailSmartAccountMap<QString> signatures{};
        QStringList mutedAccounts{};
        bool quietHoursEnabled = false;
        int quietStartMinute = defaultQuietStartMinute;
        int quietEndMinute = defaultQuietEndMinute;

        friend bool operator==(const Fields&, const Fields&) = default;
    };

    // Every argument left out keeps the current value.
    struct Changes {
        std::optional<MailSmartAccountMap<QStringList>> vipByAccount{};
        std::optional<QList<MailSmartRule>> rules{};
        std::optional<MailSmartAccountMap<QString>> signatures{};
        std::optional<QStringList> mutedAccounts{};
        std::optional<bool> quietHoursEnabled{};
        std::optional<int> quietStartMinute{};
        std::optional<int> quietEndMinute{};
    };

    MailSmartPreferences() = default;
    explicit MailSmartPreferences(Fields fields) : _f(std::move(fields)) {}

    // The record of all defaults, which reading falls back to.
    static const MailSmartPreferences& defaults();

    const Fields& fields() const { return _f; }
    const MailSmartAccountMap<QStringList>& vipByAccount() const { return _f.vipByAccount; }
    const QList<MailSmartRule>& rules() const { return _f.rules; }
    const MailSmartAccountMap<QString>& signatures() const { return _f.signatures; }
    const QStringList& mutedAccounts() const { return _f.mutedAccounts; }
    bool quietHoursEnabled() const { return _f.quietHoursEnabled; }
    int quietStartMinute() const { return _f.quietStartMinute; }
    int quietEndMinute() const { return _f.quietEndMinute; }

    MailSmartPreferences copyWith(Changes changes) const;

    // Never fails: whatever is unusable falls back field by field, and a value
    // that is not an object gives the defaults. The limits are applied here.
    static MailSmartPreferences fromJson(const Json& value);
    // The stored object, written as the record is.
    Json toJson() const;

    // Whether a new-mail notification for the account may be shown at `now`,
    // read as local wall time: never for a muted account, else not inside the
    // quiet window [start, end), which wraps past midnight when start > end.
    bool allowsNotification(const QString& account, const DateTime& now) const;
    // The sender address, trimmed and lower-cased, is among the account's priority senders.
    bool isVip(const QString& account, const MailItem& message) const;
    // The smart categories of the message, in the order they are found; the
    // built-in ones first, then those the account's matching rules add.
    QStringList categories(const QString& account, const MailItem& message) const;
    // For `all` the very list given; otherwise the messages in the view, in order.
    QList<MailItem> filter(const QString& account, const QList<MailItem>& messages, MailSmartView view) const;

    // The record without anything kept for the account (its priority senders,
    // rules, signature and mute), for signing out of it.
    MailSmartPreferences withoutAccount(const QString& accountId) const;
    // The record with only what belongs to the given accounts: entries of
    // accounts no longer configured cannot be seen or edited, yet would count
    // against the limits and push current entries out of what reading keeps.
    MailSmartPreferences retainingAccounts(const QStringList& accountIds) const;
    // Rules of the given accounts; only these count against the rule limit.
    int ruleCount(const QStringList& accountIds) const;
    bool canAddRule(const QStringList& accountIds) const { return ruleCount(accountIds) < maxRules; }
    // The record with `rule` appended after dropping every entry of accounts
    // not among `accountIds`; unchanged when the limit is already reached.
    MailSmartPreferences withRuleAdded(MailSmartRule rule, const QStringList& accountIds) const;

    friend bool operator==(const MailSmartPreferences&, const MailSmartPreferences&) = default;

private:
    Fields _f;
};
