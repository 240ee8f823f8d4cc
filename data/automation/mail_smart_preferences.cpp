/*
 * Reads and writes the smart mail record as JSON, sorts messages into named categories and decides
 * whether a notification may be shown. Reading tolerates bad input: the small readers below each
 * handle one member, drop unusable entries and apply the size limits, and fromJson joins their
 * results. Categories are computed on demand from a message, the priority senders and the rules,
 * and filter picks messages by comparing those names with the view's name. The methods that change
 * a record copy its fields and return a new one. Account ids are compared exactly, so callers must
 * pass them in the lower-case form that reading produces.
 */
#include "data/automation/mail_smart_preferences.h"

#include "data/accounts/mail_account.h"

#include <QRegularExpression>
#include <QSet>

namespace {

// parse refuses any other field name. matches does not check the field again and searches the
// sender for anything but "subject".
const QStringList kRuleFields = {QStringLiteral("sender"), QStringLiteral("subject")};
// These must be spelled as in mailSmartViewName, since filter compares the two. "people" is not
// among them, so a rule cannot put a message into that view.
const QStringList kRuleCategories = {QStringLiteral("priority"), QStringLiteral("receipts"),
                                     QStringLiteral("updates"), QStringLiteral("newsletters"),
                                     QStringLiteral("cleanup")};

bool isBlank(const QString& text)
{
    return trimmedMailText(text).isEmpty();
}

bool isListMessage(const MailItem& message)
{
    return message.isSubscription() || !message.listId().isEmpty();
}

// Keeps the list free of duplicates while preserving the order in which names were found, which a
// QSet would lose.
void addOnce(QStringList& set, const QString& name)
{
    if (!set.contains(name))
        set.append(name);
}

// The first `limit` entries of an object, in document order.
template <class Visit>
void forFirstEntries(const Json& object, int limit, Visit visit)
{
    // Every entry visited counts, even one the visitor then skips, so unusable entries at the
    // front use up the limit.
    int taken = 0;
    for (auto it = object.begin(); it != object.end() && taken < limit; ++it, ++taken)
        visit(qstr(it.key()), it.value());
}

std::optional<int> minuteOfDay(const Json& object, std::string_view key)
{
    const Json* value = json::member(object, key);
    // A real is not a minute, whatever its fraction: the stored form writes integers.
    if (!value || !value->is_number_integer())
        return std::nullopt;
    // The range is tested at full width before narrowing to int: 4294967301 would otherwise wrap
    // to 5 and pass as a valid minute.
    if (value->is_number_unsigned()) {
        const auto minute = value->get<std::uint64_t>();
        return minute <= 1439 ? std::optional<int>(int(minute)) : std::nullopt;
    }
    // Negative numbers arrive here, and so do the minutes of an object straight from toJson, which
    // assigns them as signed ints. 0 and 1439 are both accepted; -1 and 1440 give nothing.
    const auto minute = value->get<std::int64_t>();
    return minute >= 0 && minute <= 1439 ? std::optional<int>(int(minute)) : std::nullopt;
}

QString cutSignature(const QString& text)
{
    if (text.size() <= MailSmartPreferences::maxSignatureLength)
        return text;
    // The length counts UTF-16 units, so a character outside the basic plane takes two. A pair
    // split by the cut leaves 999 units instead of 1000. back() needs a non-empty string, which
    // the size test above ensures.
    QString cut = text.left(MailSmartPreferences::maxSignatureLength);
    // Never keep half of a surrogate pair: it would be written as U+FFFD.
    if (cut.back().isHighSurrogate())
        cut.chop(1);
    return cut;
}

MailSmartAccountMap<QStringList> readVip(const Json* value)
{
    MailSmartAccountMap<QStringList> out;
    if (!value || !value->is_object())
        return out;
    forFirstEntries(*value, MailSmartPreferences::maxVipAccounts, [&](const QString& key, const Json& list) {
        if (key.isEmpty() || !list.is_array())
            return;
        // An account whose addresses are all unusable still gets an entry, with an empty list.
        QStringList addresses;
        int strings = 0;
        for (const Json& element : list) {
            if (!element.is_string())
                continue;
            // The limit counts strings read, not addresses kept: 100 strings of which 40 are
            // duplicates leave 60 addresses, and the 101st string is not looked at. Elements that
            // are not strings do not count.
            if (++strings > MailSmartPreferences::maxVipAddresses)
                break;
            const QString address = mailAccountIdFor(qstr(element.get<std::string>()));
            if (address.contains(QLatin1Char('@')) && !addresses.contains(address))
                addresses.append(address);
        }
        // Keys that differ only in case become one account: the later list replaces the earlier
        // one, in the earlier one's position; the two are not merged.
        out.insert(key.toLower(), addresses);
    });
    return out;
}

QList<MailSmartRule> readRules(const Json* value)
{
    QList<MailSmartRule> out;
    if (!value || !value->is_array())
        return out;
    int taken = 0;
    for (const Json& element : *value) {
        // Malformed rules count too: with 50 elements of which 5 fail to parse, 45 rules result,
        // and a 51st element is never tried.
        if (taken++ >= MailSmartPreferences::maxRules)
            break;
        if (std::optional<MailSmartRule> rule = MailSmartRule::parse(element))
            out.append(*rule);
    }
    return out;
}

MailSmartAccountMap<QString> readSignatures(const Json* value)
{
    MailSmartAccountMap<QString> out;
    if (!value || !value->is_object())
        return out;
    forFirstEntries(*value, MailSmartPreferences::maxSignatureAccounts, [&](const QString& key, const Json& text) {
        if (text.is_string())
            out.insert(key.toLower(), cutSignature(qstr(text.get<std::string>())));
    });
    return out;
}

QStringList readMuted(const Json& object)
{
    QStringList out;
    for (const QString& id : json::stringElements(object, "mutedAccounts")) {
        // Unlike the rule limit, this one counts the ids actually kept.
        if (out.size() >= MailSmartPreferences::maxMutedAccounts)
            break;
        out.append(id.toLower());
    }
    return out;
}

}  // namespace

const QList<MailSmartView>& mailSmartViews()
{
    static const QList<MailSmartView> views = {MailSmartView::all,      MailSmartView::priority,
                                               MailSmartView::people,   MailSmartView::receipts,
                                               MailSmartView::updates,  MailSmartView::newsletters,
                                               MailSmartView::cleanup};
    return views;
}

QString mailSmartViewLabel(MailSmartView view)
{
    // There is no default case, so a compiler that checks enum switches can point out a view added
    // without a label.
    switch (view) {
    case MailSmartView::all: return QStringLiteral("All");
    case MailSmartView::priority: return QStringLiteral("Priority");
    case MailSmartView::people: return QStringLiteral("People");
    case MailSmartView::receipts: return QStringLiteral("Receipts");
    case MailSmartView::updates: return QStringLiteral("Updates");
    case MailSmartView::newsletters: return QStringLiteral("Newsletters");
    case MailSmartView::cleanup: return QStringLiteral("Clean up");
    }
    return {};
}

QString mailSmartViewName(MailSmartView view)
{
    // These strings are compared with what categories returns; changing one here alone would leave
    // its view empty.
    switch (view) {
    case MailSmartView::all: return QStringLiteral("all");
    case MailSmartView::priority: return QStringLiteral("priority");
    case MailSmartView::people: return QStringLiteral("people");
    case MailSmartView::receipts: return QStringLiteral("receipts");
    case MailSmartView::updates: return QStringLiteral("updates");
    case MailSmartView::newsletters: return QStringLiteral("newsletters");
    case MailSmartView::cleanup: return QStringLiteral("cleanup");
    }
    return {};
}

// ---------------------------------------------------------------- rules

std::optional<MailSmartRule> MailSmartRule::parse(const Json& value)
{
    if (!value.is_object())
        return std::nullopt;
    QStringList members;
    // The order of the keys fixes the indexes used to fill the rule below, so both must change
    // together.
    for (const char* key : {"id", "accountId", "field", "contains", "category"}) {
        const Json* member = json::member(value, key);
        if (!member || !member->is_string())
            return std::nullopt;
        members.append(qstr(member->get<std::string>()));
    }
    MailSmartRule rule{
        .id = members[0],
        .accountId = members[1].toLower(),
        .field = members[2],
        .contains = members[3],
        .category = members[4],
    };
    // Text that is too long rejects the whole rule, whereas a long signature is shortened. The
    // length is that of the untrimmed text, so surrounding spaces count towards the 100.
    if (rule.id.isEmpty() || rule.accountId.isEmpty() || isBlank(rule.contains)
        || rule.contains.size() > maxContainsLength || !kRuleFields.contains(rule.field)
        || !kRuleCategories.contains(rule.category))
        return std::nullopt;
    return rule;
}

Json MailSmartRule::toJson() const
{
    Json out = Json::object();
    out["id"] = toStdString(id);
    out["accountId"] = toStdString(accountId);
    out["field"] = toStdString(field);
    out["contains"] = toStdString(contains);
    out["category"] = toStdString(category);
    return out;
}

bool MailSmartRule::matches(const MailItem& message, const QString& account) const
{
    // A rule can also be built without parse, so its text and category are tested again. Blank
    // text would trim to an empty string, which every subject and address contains.
    if (accountId != account || isBlank(contains) || !kRuleCategories.contains(category))
        return false;
    const QString searched = (field == QLatin1String("subject") ? message.subject() : message.senderAddress()).toLower();
    return searched.contains(trimmedMailText(contains).toLower());
}

// ---------------------------------------------------------------- record

const MailSmartPreferences& MailSmartPreferences::defaults()
{
    static const MailSmartPreferences record;
    return record;
}

MailSmartPreferences MailSmartPreferences::copyWith(Changes changes) const
{
    // Works on a copy, so this record stays as it was. Values are taken as given: the limits and
    // ranges that reading enforces are not applied here.
    Fields f = _f;
    if (changes.vipByAccount)
        f.vipByAccount = std::move(*changes.vipByAccount);
    if (changes.rules)
        f.rules = std::move(*changes.rules);
    if (changes.signatures)
        f.signatures = std::move(*changes.signatures);
    if (changes.mutedAccounts)
        f.mutedAccounts = std::move(*changes.mutedAccounts);
    if (changes.quietHoursEnabled)
        f.quietHoursEnabled = *changes.quietHoursEnabled;
    if (changes.quietStartMinute)
        f.quietStartMinute = *changes.quietStartMinute;
    if (changes.quietEndMinute)
        f.quietEndMinute = *changes.quietEndMinute;
    return MailSmartPreferences(std::move(f));
}

MailSmartPreferences MailSmartPreferences::fromJson(const Json& value)
{
    if (!value.is_object())
        return defaults();
    Fields f;
    f.vipByAccount = readVip(json::member(value, "vipByAccount"));
    f.rules = readRules(json::member(value, "rules"));
    f.signatures = readSignatures(json::member(value, "signatures"));
    f.mutedAccounts = readMuted(value);
    f.quietHoursEnabled = json::isTrue(value, "quietHoursEnabled");
    // Each minute falls back on its own: a bad start with a stored end of 60 gives the window 1320
    // to 60.
    f.quietStartMinute = minuteOfDay(value, "quietStartMinute").value_or(defaultQuietStartMinute);
    f.quietEndMinute = minuteOfDay(value, "quietEndMinute").value_or(defaultQuietEndMinute);
    return MailSmartPreferences(std::move(f));
}

Json MailSmartPreferences::toJson() const
{
    // Writes everything the record holds without applying limits, so entries beyond them are
    // written but dropped at the next read.
    Json vip = Json::object();
    for (const auto& [account, addresses] : _f.vipByAccount) {
        Json list = Json::array();
        for (const QString& address : addresses)
            list.push_back(toStdString(address));
        vip[toStdString(account)] = std::move(list);
    }
    Json rules = Json::array();
    for (const MailSmartRule& rule : _f.rules)
        rules.push_back(rule.toJson());
    Json signatures = Json::object();
    for (const auto& [account, signature] : _f.signatures)
        signatures[toStdString(account)] = toStdString(signature);
    Json muted = Json::array();
    for (const QString& account : _f.mutedAccounts)
        muted.push_back(toStdString(account));

    Json out = Json::object();
    out["vipByAccount"] = std::move(vip);
    out["rules"] = std::move(rules);
    out["signatures"] = std::move(signatures);
    out["mutedAccounts"] = std::move(muted);
    out["quietHoursEnabled"] = _f.quietHoursEnabled;
    out["quietStartMinute"] = _f.quietStartMinute;
    out["quietEndMinute"] = _f.quietEndMinute;
    return out;
}

bool MailSmartPreferences::allowsNotification(const QString& account, const DateTime& now) const
{
    if (_f.mutedAccounts.contains(account))
        return false;
    // Equal start and end mean no quiet time. Without this test the wrapping case below would hold
    // for every minute and silence the whole day.
    if (!_f.quietHoursEnabled || _f.quietStartMinute == _f.quietEndMinute)
        return true;
    const int minute = now.hour() * 60 + now.minute();
    const int start = _f.quietStartMinute;
    const int end = _f.quietEndMinute;
    // With 1320 to 420, 23:30 is minute 1410 and quiet by the first half, 06:59 is 419 and quiet
    // by the second, and 07:00 is 420 and no longer quiet.
    const bool quiet = start < end ? (minute >= start && minute < end) : (minute >= start || minute < end);
    return !quiet;
}

bool MailSmartPreferences::isVip(const QString& account, const MailItem& message) const
{
    const QStringList* addresses = _f.vipByAccount.find(account);
    // The sender goes through the same normalisation that readVip applies to the stored addresses,
    // so the exact comparison works. An account without an entry has no priority senders.
    return addresses && addresses->contains(mailAccountIdFor(message.senderAddress()));
}

QStringList MailSmartPreferences::categories(const QString& account, const MailItem& message) const
{
    // The patterns are lower-case and rely on the subject being lower-cased below. The word
    // boundaries keep "sale" from matching inside "wholesale".
    static const QRegularExpression receipts(
        QStringLiteral("\\b(receipt|invoice|payment received|order confirmation)\\b"));
    static const QRegularExpression updates(QStringLiteral(
        "\\b(update|security alert|verification|password reset|account notice|notification)\\b"));
    static const QRegularExpression newsletters(
        QStringLiteral("\\b(newsletter|weekly digest|promotion|sale|special offer)\\b"));

    const QString sender = message.senderAddress().toLower();
    const QString subject = message.subject().toLower();
    const bool listMessage = isListMessage(message);
    const bool automated = sender.contains(QLatin1String("no-reply")) || sender.contains(QLatin1String("noreply"))
        || sender.contains(QLatin1String("donotreply"));

    QStringList set;
    if (message.starred() || isVip(account, message))
        addOnce(set, QStringLiteral("priority"));
    if (receipts.match(subject).hasMatch())
        addOnce(set, QStringLiteral("receipts"));
    if (updates.match(subject).hasMatch())
        addOnce(set, QStringLiteral("updates"));
    if (listMessage || newsletters.match(subject).hasMatch()) {
        addOnce(set, QStringLiteral("newsletters"));
        addOnce(set, QStringLiteral("cleanup"));
    }
    // People is what remains after the tests above, so it must follow them. Priority and updates
    // do not exclude it: a starred "Password reset" from an ordinary sender yields priority,
    // updates and people.
    if (!automated && !listMessage && !set.contains(QLatin1String("newsletters"))
        && !set.contains(QLatin1String("receipts")))
        addOnce(set, QStringLiteral("people"));
    // Rules run last and only add: one that adds "receipts" does not take the message out of
    // people.
    for (const MailSmartRule& rule : _f.rules) {
        if (rule.matches(message, account))
            addOnce(set, rule.category);
    }
    return set;
}

QList<MailItem> MailSmartPreferences::filter(const QString& account, const QList<MailItem>& messages,
                                             MailSmartView view) const
{
    if (view == MailSmartView::all)
        return messages;
    const QString name = mailSmartViewName(view);
    QList<MailItem> out;
    for (const MailItem& message : messages) {
        if (categories(account, message).contains(name))
            out.append(message);
    }
    return out;
}

MailSmartPreferences MailSmartPreferences::withoutAccount(const QString& accountId) const
{
    Fields f = _f;
    f.vipByAccount.remove(accountId);
    f.rules.removeIf([&](const MailSmartRule& rule) { return rule.accountId == accountId; });
    f.signatures.remove(accountId);
    f.mutedAccounts.removeAll(accountId);
    return MailSmartPreferences(std::move(f));
}

MailSmartPreferences MailSmartPreferences::retainingAccounts(const QStringList& accountIds) const
{
    const QSet<QString> kept(accountIds.begin(), accountIds.end());
    Fields f = _f;
    // The map has no conditional removal, so it is refilled from this record's entries, which
    // keeps their order.
    f.vipByAccount = {};
    for (const auto& [account, addresses] : _f.vipByAccount) {
        if (kept.contains(account))
            f.vipByAccount.insert(account, addresses);
    }
    f.rules.removeIf([&](const MailSmartRule& rule) { return !kept.contains(rule.accountId); });
    f.signatures = {};
    for (const auto& [account, signature] : _f.signatures) {
        if (kept.contains(account))
            f.signatures.insert(account, signature);
    }
    f.mutedAccounts.removeIf([&](const QString& account) { return !kept.contains(account); });
    return MailSmartPreferences(std::move(f));
}

int MailSmartPreferences::ruleCount(const QStringList& accountIds) const
{
    const QSet<QString> counted(accountIds.begin(), accountIds.end());
    int count = 0;
    for (const MailSmartRule& rule : _f.rules) {
        if (counted.contains(rule.accountId))
            ++count;
    }
    return count;
}

MailSmartPreferences MailSmartPreferences::withRuleAdded(MailSmartRule rule, const QStringList& accountIds) const
{
    // Dropping stale entries first frees their places: with 50 rules of which 3 belong to accounts
    // not listed, 47 remain and the new one becomes the 48th.
    MailSmartPreferences retained = retainingAccounts(accountIds);
    // When full, the original is returned rather than the reduced copy, so a refused rule does not
    // discard other accounts' entries either.
    if (retained._f.rules.size() >= maxRules)
        return *this;
    // The rule is stored as given, without the checks of parse. One that parse would refuse is
    // lost at the next read.
    retained._f.rules.append(std::move(rule));
    return retained;
}
