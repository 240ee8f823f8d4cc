/*
 * Exercises the per-account mail preferences: reading them from JSON, writing them back, deciding
 * on notifications, sorting messages into categories and dropping accounts. The helpers come in
 * pairs, one building stored JSON and one building the value that reading should give, so both
 * sides of a pair must change together. Most tests walk a table of rows whose description is
 * printed on failure. Records are compared whole, so a field that changes unexpectedly also fails
 * the row.
 */
#include "data/automation/mail_smart_preferences.h"

#include "core/json.h"

#include <gtest/gtest.h>

#include <ostream>

// GoogleTest finds PrintTo by the namespace of the argument's type, so this has to stay outside
// the unnamed namespace below. Without it a QString, being a container, would be printed character
// by character.
static void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

// Failure output: the stored form.
void PrintTo(const MailSmartPreferences& preferences, std::ostream* out)
{
    *out << jsonText(preferences.toJson()).toStdString();
}

namespace {

using Fields = MailSmartPreferences::Fields;

// The five parameters share one type, so swapped arguments still compile; keep to the order id,
// account, field, text, category.
MailSmartRule rule(QString id, QString account, QString field, QString contains, QString category)
{
    return MailSmartRule{.id = id, .accountId = account, .field = field, .contains = contains, .category = category};
}

// The defaults form a rule that reading accepts, so a test can spoil one field and know that this
// field caused the rejection.
Json storedRule(const std::string& id, const std::string& account = "a@x.test", const std::string& field = "sender",
                const std::string& contains = "shop", const std::string& category = "receipts")
{
    return Json{{"id", id}, {"accountId", account}, {"field", field}, {"contains", contains}, {"category", category}};
}

// Ids run from 1 to count, which lets a test tell which rules were kept when the list is cut.
Json manyRules(int count)
{
    Json rules = Json::array();
    for (int i = 1; i <= count; ++i)
        rules.push_back(storedRule(std::to_string(i)));
    return rules;
}

// The values repeat the defaults of storedRule(). If those change, these must follow, or the row
// on the rule limit fails for the wrong reason.
QList<MailSmartRule> readRules(int count)
{
    QList<MailSmartRule> rules;
    for (int i = 1; i <= count; ++i)
        rules.append(rule(QString::number(i), "a@x.test", "sender", "shop", "receipts"));
    return rules;
}

Json numberedAddresses(int count)
{
    Json list = Json::array();
    for (int i = 1; i <= count; ++i)
        list.push_back("p" + std::to_string(i) + "@x.test");
    return list;
}

// Both ends are included, so 1 to 100 gives 100 addresses, spelled as in numberedAddresses().
QStringList addressList(int from, int to)
{
    QStringList out;
    for (int i = from; i <= to; ++i)
        out.append(QStringLiteral("p%1@x.test").arg(i));
    return out;
}

// Keys are added in number order, and the limit rows rely on Json keeping that order. Sorted as
// text, u10 would come before u2, and the first 25 of 26 would no longer be u1 to u25.
Json accountsObject(int count, const Json& value)
{
    Json object = Json::object();
    for (int i = 1; i <= count; ++i)
        object["u" + std::to_string(i) + "@x.test"] = value;
    return object;
}

// Inserts the same keys in the same order as accountsObject(), as the value expected after
// reading.
template <class V>
MailSmartAccountMap<V> accountsMap(int count, const V& value)
{
    MailSmartAccountMap<V> map;
    for (int i = 1; i <= count; ++i)
        map.insert(QStringLiteral("u%1@x.test").arg(i), value);
    return map;
}

// Bad stored data is not an error here: a wrong value falls back to its default or is skipped, and
// the good parts beside it are kept.
TEST(MailSmartPreferencesTest, ReadingAppliesEachFieldsRules)
{
    const std::string longText(1200, 's');
    struct Case {
        const char* what;
        Json stored;
        Fields expected;
    };
    // Fields a row leaves out keep their defaults, so an expected {} means a wholly default
    // record. For rules, text of 100 characters is kept with its outer spaces (1 + 98 + 1), while
    // 101 characters or blank text drops the rule. Minutes run from 0 to 1439, so 1440 and -1 are
    // refused, each falling back by itself.
    const Case cases[] = {
        {"not an object", Json::array({1, 2}), {}},
        {"text", Json("{}"), {}},
        {"empty object", Json::object(), {}},
        {"every field of the wrong type", Json{{"vipByAccount", Json::array()}, {"rules", Json::object()},
                                               {"signatures", "x"}, {"mutedAccounts", "a@x.test"},
                                               {"quietHoursEnabled", "true"}, {"quietStartMinute", "450"},
                                               {"quietEndMinute", nullptr}},
         {}},
        {"priority senders trimmed, lower-cased, with @, once, key lower-cased but not trimmed",
         Json{{"vipByAccount", {{" Me@X.test", {" Boss@Corp.TEST ", "nobody", 7, "boss@corp.test", "a@b"}}}}},
         {.vipByAccount = {{" me@x.test", {"boss@corp.test", "a@b"}}}}},
        {"only the first 100 text elements are looked at",
         Json{{"vipByAccount", {{"me@x.test", [] {
                                    // The number and the null come first to show that they do not
                                    // use up the limit: of 122 elements, the 100 texts p1 to p100
                                    // are kept.
                                    Json list = Json::array({1, nullptr});
                                    for (const Json& address : numberedAddresses(120))
                                        list.push_back(address);
                                    return list;
                                }()}}}},
         {.vipByAccount = {{"me@x.test", addressList(1, 100)}}}},
        {"an empty list is kept; an empty key or a non-list value is skipped",
         Json{{"vipByAccount", {{"", {"a@x.test"}}, {"b@x.test", "a@x.test"}, {"c@x.test", Json::array()}}}},
         {.vipByAccount = {{"c@x.test", {}}}}},
        {"two keys alike after lower-casing: the later value in the first place",
         Json{{"vipByAccount", {{"A@x.test", {"one@x.test"}}, {"b@x.test", {"two@x.test"}}, {"a@x.test", {"three@x.test"}}}}},
         {.vipByAccount = {{"a@x.test", {"three@x.test"}}, {"b@x.test", {"two@x.test"}}}}},
        {"26 accounts of priority senders: the first 25",
         Json{{"vipByAccount", accountsObject(26, Json::array({"v@x.test"}))}},
         {.vipByAccount = accountsMap<QStringList>(25, {"v@x.test"})}},
        {"60 rules: the first 50", Json{{"rules", manyRules(60)}}, {.rules = readRules(50)}},
        {"bad rules are dropped, the rest kept",
         Json{{"rules", Json::array({storedRule("1", "A@X.test"), storedRule("2", "a@x.test", "sender", std::string(101, 'k')),
                                     storedRule("3", "a@x.test", "sender", "   "), storedRule("4", "a@x.test", "Sender"),
                                     storedRule("5", "a@x.test", "sender", "shop", "people"), storedRule(""),
                                     storedRule("7", ""), Json{{"id", "8"}, {"accountId", "a@x.test"}},
                                     Json{{"id", 9}, {"accountId", "a@x.test"}, {"field", "sender"},
                                          {"contains", "shop"}, {"category", "receipts"}},
                                     "rule", storedRule("10", "a@x.test", "subject", " " + std::string(98, 'k') + " ", "cleanup")})}},
         {.rules = {rule("1", "a@x.test", "sender", "shop", "receipts"),
                    rule("10", "a@x.test", "subject", " " + QString(98, 'k') + " ", "cleanup")}}},
        {"signatures: text only, cut to 1000, key lower-cased",
         Json{{"signatures", {{"A@x.test", longText}, {"b@x.test", 5}, {"c@x.test", ""}}}},
         {.signatures = {{"a@x.test", QString(1000, 's')}, {"c@x.test", ""}}}},
        {"26 signatures: the first 25", Json{{"signatures", accountsObject(26, "sig")}},
         {.signatures = accountsMap<QString>(25, "sig")}},
        {"muted: text only, lower-cased, neither trimmed nor de-duplicated, first 25",
         Json{{"mutedAccounts", [] {
                   // The number is skipped without counting, and the first and last addresses
                   // become alike once lower-cased, yet both stay.
                   Json list = Json::array({"A@x.test", 3, " b@x.test", "a@x.test"});
                   for (int i = 0; i < 30; ++i)
                       list.push_back("m" + std::to_string(i) + "@x.test");
                   return list;
               }()}},
         {.mutedAccounts = [] {
              QStringList list = {"a@x.test", " b@x.test", "a@x.test"};
              // Three addresses from the head of the list plus m0 to m21 make the limit of 25.
              for (int i = 0; i < 22; ++i)
                  list.append(QStringLiteral("m%1@x.test").arg(i));
              return list;
          }()}},
        {"quiet hours on, both ends in range",
         Json{{"quietHoursEnabled", true}, {"quietStartMinute", 0}, {"quietEndMinute", 1439}},
         {.quietHoursEnabled = true, .quietStartMinute = 0, .quietEndMinute = 1439}},
        {"switch as 1, minutes out of range", Json{{"quietHoursEnabled", 1}, {"quietStartMinute", 1440}, {"quietEndMinute", -1}},
         {}},
        // A real is not an integer, even with a zero fraction: like every strict reader here.
        {"minutes as reals", Json{{"quietStartMinute", 450.0}, {"quietEndMinute", 450.5}}, {}},
        {"minutes as text and as a huge number",
         Json{{"quietStartMinute", "450"}, {"quietEndMinute", Json(std::uint64_t(1) << 63)}}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MailSmartPreferences::fromJson(c.stored), MailSmartPreferences(c.expected)) << c.what;
    }
    // A real written in the stored text, as another program might.
    EXPECT_EQ(MailSmartPreferences::fromJson(parseJson(QStringLiteral(R"({"quietStartMinute":450.0,"quietEndMinute":4.5e2})"))),
              MailSmartPreferences::defaults());
}

TEST(MailSmartPreferencesTest, StoredFormKeepsKeyOrderAndReadsBack)
{
    // The accounts are given as b before a, so output sorted by key would be noticed, and the
    // empty list for a must be written rather than left out.
    const MailSmartPreferences record(Fields{
        .vipByAccount = {{"b@x.test", {"boss@corp.test"}}, {"a@x.test", {}}},
        .rules = {rule("1700000000000000", "a@x.test", "subject", "Invoice", "receipts")},
        .signatures = {{"a@x.test", "Cheers\nA"}},
        .mutedAccounts = {"b@x.test"},
        .quietHoursEnabled = true,
        .quietStartMinute = 450,
        .quietEndMinute = 1020,
    });
    // In the raw string the \n is the two-character JSON escape, while the signature above holds a
    // real line break.
    EXPECT_EQ(jsonText(record.toJson()),
              QStringLiteral(R"({"vipByAccount":{"b@x.test":["boss@corp.test"],"a@x.test":[]},)"
                             R"("rules":[{"id":"1700000000000000","accountId":"a@x.test","field":"subject","contains":"Invoice","category":"receipts"}],)"
                             R"("signatures":{"a@x.test":"Cheers\nA"},"mutedAccounts":["b@x.test"],)"
                             R"("quietHoursEnabled":true,"quietStartMinute":450,"quietEndMinute":1020})"));
    EXPECT_EQ(MailSmartPreferences::fromJson(parseJson(jsonText(record.toJson()))), record);
    // Default values are written out too, so a stored record has all seven keys. The quiet window
    // of 1320 to 420 is 22:00 to 07:00.
    EXPECT_EQ(jsonText(MailSmartPreferences::defaults().toJson()),
              QStringLiteral(R"({"vipByAccount":{},"rules":[],"signatures":{},"mutedAccounts":[],)"
                             R"("quietHoursEnabled":false,"quietStartMinute":1320,"quietEndMinute":420})"));
}

TEST(MailSmartPreferencesTest, CopyWithChangesOnlyWhatIsGiven)
{
    const MailSmartPreferences base(Fields{.mutedAccounts = {"a@x.test"}, .quietStartMinute = 60});
    const MailSmartPreferences changed = base.copyWith({.quietHoursEnabled = true, .quietEndMinute = 120});
    // The mute list and start minute come from the base, the switch and end minute from the
    // change.
    EXPECT_EQ(changed.fields(), (Fields{.mutedAccounts = {"a@x.test"}, .quietHoursEnabled = true,
                                        .quietStartMinute = 60, .quietEndMinute = 120}));
    EXPECT_EQ(base.copyWith({}), base);
    // An empty list that is given must clear the old one, so copyWith() has to tell "empty" from
    // "not given".
    EXPECT_EQ(base.copyWith({.mutedAccounts = QStringList()}).mutedAccounts(), QStringList());
}

TEST(MailSmartPreferencesTest, QuietHoursAndMute)
{
    struct Case {
        const char* what;
        bool enabled;
        int start, end;
        int hour, minute;
        bool allowed;
    };
    // Start and end are minutes after midnight; the start is quiet and the end is not. With 1320
    // to 420 the window crosses midnight: 21:59 is minute 1319 and allowed, 22:00 is 1320 and
    // quiet, 06:59 is 419 and quiet, 07:00 is 420 and allowed. Equal ends mean no quiet time at
    // all, whereas 1 to 0 leaves just the minute 00:00 open.
    const Case cases[] = {
        {"overnight: before", true, 1320, 420, 21, 59, true},
        {"overnight: first minute", true, 1320, 420, 22, 0, false},
        {"overnight: after midnight", true, 1320, 420, 0, 0, false},
        {"overnight: last minute", true, 1320, 420, 6, 59, false},
        {"overnight: end is outside", true, 1320, 420, 7, 0, true},
        {"daytime: first minute", true, 540, 1020, 9, 0, false},
        {"daytime: last minute", true, 540, 1020, 16, 59, false},
        {"daytime: end is outside", true, 540, 1020, 17, 0, true},
        {"daytime: before", true, 540, 1020, 8, 59, true},
        {"empty window", true, 600, 600, 10, 0, true},
        {"switched off", false, 1320, 420, 23, 0, true},
        {"whole day but a minute", true, 1, 0, 12, 0, false},
    };
    for (const Case& c : cases) {
        const MailSmartPreferences record(
            Fields{.quietHoursEnabled = c.enabled, .quietStartMinute = c.start, .quietEndMinute = c.end});
        // The 30 seconds must not matter: 06:59:30 is still quiet when the window ends at 07:00.
        // The rows hold when the hour and minute are taken from the time as given.
        const DateTime utc = DateTime::utc(2024, 3, 5, c.hour, c.minute, 30);
        EXPECT_EQ(record.allowsNotification("a@x.test", utc), c.allowed) << c.what;
    }
    // Muted: never, whatever the time or the switch; exact text only.
    const MailSmartPreferences muted(Fields{.mutedAccounts = {"a@x.test"}});
    // With the default window, hours 0 and 23 fall inside quiet time and 12 falls outside, so the
    // noon case shows that muting works without it.
    for (int hour : {0, 12, 23}) {
        EXPECT_FALSE(muted.allowsNotification("a@x.test", DateTime::utc(2024, 3, 5, hour)));
        EXPECT_FALSE(muted.copyWith({.quietHoursEnabled = true}).allowsNotification("a@x.test", DateTime::utc(2024, 3, 5, hour)));
    }
    EXPECT_TRUE(muted.allowsNotification("b@x.test", DateTime::utc(2024, 3, 5, 12)));
    // Reading lower-cases the muted addresses, but this check does not lower-case its argument. A
    // caller that passes a mixed-case account would miss the mute.
    EXPECT_TRUE(muted.allowsNotification("A@x.test", DateTime::utc(2024, 3, 5, 12)));
}

// The defaults describe mail that falls under "people" alone, so a row states just what it
// changes. The rule tests further down also search for "home" in this address and "dinner" in this
// subject, so new defaults would break them.
struct Message {
    QString sender = "friend@home.test";
    QString subject = "Dinner on Friday";
    bool starred = false;
    QString listId{};
    QString listUnsubscribe{};
};

// The display name is a fixed word unlike any address used here, so sender matches in these tests
// come from the address.
MailItem item(const Message& m)
{
    return MailItem(MailItem::Fields{.sender = "Someone",
                                     .senderAddress = m.sender,
                                     .subject = m.subject,
                                     .starred = m.starred,
                                     .listUnsubscribe = m.listUnsubscribe,
                                     .listId = m.listId});
}

TEST(MailSmartPreferencesTest, BuiltInCategories)
{
    const MailSmartPreferences record(Fields{.vipByAccount = {{"me@x.test", {"boss@corp.test"}}}});
    struct Case {
        const char* what;
        Message message;
        QStringList expected;
    };
    // The expected lists also fix the order: priority, people, receipts, updates, newsletters,
    // cleanup. Subject words match whole and in any case, so "INVOICE" counts but "Wholesale" is
    // not "sale". A no-reply sender, a receipt or list mail loses "people", while a security alert
    // from an ordinary sender keeps it. An unsubscribe link counts inside angle brackets, as
    // mailto or as https without another port.
    const Case cases[] = {
        {"a person", {}, {"people"}},
        {"starred", {.starred = true}, {"priority", "people"}},
        {"priority sender in another case, padded", {.sender = "  Boss@Corp.test "}, {"priority", "people"}},
        {"no-reply sender, ordinary subject", {.sender = "no-reply@shop.test"}, {}},
        {"donotreply sender, starred", {.sender = "DoNotReply@bank.test", .starred = true}, {"priority"}},
        {"noreply inside the address", {.sender = "alerts-noreply@bank.test"}, {}},
        {"invoice in capitals", {.subject = "Your INVOICE #42"}, {"receipts"}},
        {"payment received", {.subject = "Payment received, thanks"}, {"receipts"}},
        {"updated is not update", {.subject = "We updated our terms"}, {"people"}},
        {"security alert", {.subject = "Security alert for your account"}, {"updates", "people"}},
        {"password reset from a no-reply sender", {.sender = "noreply@svc.test", .subject = "Password reset"}, {"updates"}},
        {"receipt and update", {.subject = "Receipt and update"}, {"receipts", "updates"}},
        {"newsletter subject", {.subject = "The weekly digest"}, {"newsletters", "cleanup"}},
        {"sale as a word only", {.subject = "Wholesale prices"}, {"people"}},
        {"List-Id", {.listId = "<news.list.test>"}, {"newsletters", "cleanup"}},
        {"List-Unsubscribe with https", {.listUnsubscribe = "<https://list.test/leave?u=1>"}, {"newsletters", "cleanup"}},
        {"List-Unsubscribe with mailto", {.listUnsubscribe = "<mailto:leave@list.test>"}, {"newsletters", "cleanup"}},
        {"List-Unsubscribe with http only", {.listUnsubscribe = "<http://list.test/leave>"}, {"people"}},
        {"List-Unsubscribe with another port", {.listUnsubscribe = "<https://list.test:8443/leave>"}, {"people"}},
        {"List-Unsubscribe outside brackets", {.listUnsubscribe = "mailto:leave@list.test"}, {"people"}},
        {"list mail from a priority sender", {.sender = "boss@corp.test", .listId = "<x>"}, {"priority", "newsletters", "cleanup"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(record.categories("me@x.test", item(c.message)), c.expected) << c.what;
    // Priority senders belong to their own account.
    EXPECT_EQ(record.categories("other@x.test", item({.sender = "boss@corp.test"})), QStringList{"people"});
    // The address is compared without regard to case, but the priority list consulted is that of
    // the account passed in.
    EXPECT_TRUE(record.isVip("me@x.test", item({.sender = "BOSS@corp.test"})));
    EXPECT_FALSE(record.isVip("other@x.test", item({.sender = "boss@corp.test"})));
}

TEST(MailSmartPreferencesTest, UserRulesAddCategories)
{
    // Rule 1 has outer spaces and a capital to show that the text is trimmed and compared without
    // case when matching. Rules 4 and 5 differ by id alone, to show that a repeated category is
    // not added twice.
    const MailSmartPreferences record(Fields{.rules = {
        rule("1", "me@x.test", "sender", " @Shop.test ", "receipts"),
        rule("2", "me@x.test", "subject", "standup", "priority"),
        rule("3", "other@x.test", "subject", "dinner", "cleanup"),
        rule("4", "me@x.test", "subject", "dinner", "updates"),
        rule("5", "me@x.test", "subject", "dinner", "updates"),
    }});
    EXPECT_EQ(record.categories("me@x.test", item({.sender = "orders@shop.test", .subject = "Hello"})),
              (QStringList{"people", "receipts"}));
    // A category from a rule goes after the built-in ones, so "priority" follows "people" here,
    // although the built-in order puts it first.
    EXPECT_EQ(record.categories("me@x.test", item({.subject = "Daily STANDUP"})), (QStringList{"people", "priority"}));
    // Another account's rule has no effect; a category is added once; nothing is removed.
    EXPECT_EQ(record.categories("me@x.test", item({})), (QStringList{"people", "updates"}));
    EXPECT_EQ(record.categories("other@x.test", item({})), (QStringList{"people", "cleanup"}));

    struct Case {
        const char* what;
        MailSmartRule rule;
        bool matches;
    };
    // matches() makes these checks itself, so a rule built in code is held to them as well as one
    // that was read. Blank text needs its own check because an empty search text is contained in
    // every subject.
    const Case cases[] = {
        {"sender", rule("1", "me@x.test", "sender", "HOME", "cleanup"), true},
        {"sender does not search the subject", rule("1", "me@x.test", "sender", "dinner", "cleanup"), false},
        {"another account", rule("1", "you@x.test", "subject", "dinner", "cleanup"), false},
        {"blank text", rule("1", "me@x.test", "subject", "  ", "cleanup"), false},
        {"category people", rule("1", "me@x.test", "subject", "dinner", "people"), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.rule.matches(item({}), "me@x.test"), c.matches) << c.what;
}

TEST(MailSmartPreferencesTest, FilterKeepsOrderAndAllIsTheSameList)
{
    const MailSmartPreferences record;
    const QList<MailItem> messages = {item({.subject = "Invoice 1"}), item({}), item({.subject = "Invoice 2"}),
                                      item({.listId = "<l>"})};
    const QList<MailItem> all = record.filter("me@x.test", messages, MailSmartView::all);
    // Qt lists share their data until one is changed, so this proves that the "all" view hands
    // back the same list instead of copying the messages one by one.
    EXPECT_TRUE(all.isSharedWith(messages));
    const QList<MailItem> receipts = record.filter("me@x.test", messages, MailSmartView::receipts);
    // Stops the test here on a wrong size, because the lines below index into the list.
    ASSERT_EQ(receipts.size(), 2);
    EXPECT_EQ(receipts[0].subject(), "Invoice 1");
    EXPECT_EQ(receipts[1].subject(), "Invoice 2");
    // Only the default message counts as "people": the two invoices are receipts, and the fourth
    // is list mail.
    EXPECT_EQ(record.filter("me@x.test", messages, MailSmartView::people).size(), 1);
    EXPECT_EQ(record.filter("me@x.test", messages, MailSmartView::cleanup).size(), 1);
    EXPECT_TRUE(record.filter("me@x.test", {}, MailSmartView::priority).isEmpty());

    QStringList labels;
    for (MailSmartView view : mailSmartViews())
        labels.append(mailSmartViewLabel(view));
    // Fixes both the order of the views and their labels; "Clean up" is two words here, unlike the
    // category "cleanup".
    EXPECT_EQ(labels, (QStringList{"All", "Priority", "People", "Receipts", "Updates", "Newsletters", "Clean up"}));
}

TEST(MailSmartPreferencesTest, SigningOutDropsEverythingOfTheAccount)
{
    // The muted list names the departing account twice, so removing just the first match would
    // fail. Quiet hours belong to no account and must stay.
    const MailSmartPreferences record(Fields{
        .vipByAccount = {{"gone@x.test", {"v@x.test"}}, {"kept@x.test", {"w@x.test"}}},
        .rules = {rule("1", "gone@x.test", "sender", "a", "priority"), rule("2", "kept@x.test", "sender", "b", "cleanup"),
                  rule("3", "gone@x.test", "subject", "c", "updates")},
        .signatures = {{"gone@x.test", "G"}, {"kept@x.test", "K"}},
        .mutedAccounts = {"gone@x.test", "kept@x.test", "gone@x.test"},
        .quietHoursEnabled = true,
    });
    EXPECT_EQ(record.withoutAccount("gone@x.test").fields(),
              (Fields{.vipByAccount = {{"kept@x.test", {"w@x.test"}}},
                      .rules = {rule("2", "kept@x.test", "sender", "b", "cleanup")},
                      .signatures = {{"kept@x.test", "K"}},
                      .mutedAccounts = {"kept@x.test"},
                      .quietHoursEnabled = true}));
    EXPECT_EQ(record.withoutAccount("nobody@x.test"), record);
    // The two calls take opposite arguments: one names the account to drop, the other the accounts
    // to keep. With just these two accounts in the record they must agree.
    EXPECT_EQ(record.retainingAccounts({"kept@x.test"}), record.withoutAccount("gone@x.test"));
}

TEST(MailSmartPreferencesTest, OnlyConfiguredAccountsRulesCountAgainstTheLimit)
{
    QList<MailSmartRule> rules;
    // 45 rules of an account that is not configured plus 5 of one that is fill all 50 places, so a
    // limit on the raw total would refuse a new rule.
    for (int i = 0; i < 45; ++i)
        rules.append(rule(QStringLiteral("o%1").arg(i), "orphan@x.test", "sender", "x", "cleanup"));
    for (int i = 0; i < 5; ++i)
        rules.append(rule(QStringLiteral("k%1").arg(i), "kept@x.test", "sender", "x", "cleanup"));
    const MailSmartPreferences record(Fields{.vipByAccount = {{"orphan@x.test", {"v@x.test"}}}, .rules = rules});
    const QStringList configured = {"kept@x.test", "new@x.test"};
    EXPECT_EQ(record.ruleCount(configured), 5);
    EXPECT_TRUE(record.canAddRule(configured));
    // Once the orphan account counts as configured, 45 + 5 reaches 50 and no further rule fits.
    EXPECT_FALSE(record.canAddRule({"orphan@x.test", "kept@x.test"}));

    // The new rule must survive reading, which keeps only the first 50 stored.
    const MailSmartPreferences added = record.withRuleAdded(rule("n", "new@x.test", "subject", "y", "priority"), configured);
    const MailSmartPreferences reread = MailSmartPreferences::fromJson(added.toJson());
    // Adding a rule first drops what belongs to accounts outside the configured list, leaving 5 +
    // 1 rules. Had the 45 stayed, the new rule would be the 51st and lost on the next read.
    ASSERT_EQ(reread.rules().size(), 6);
    EXPECT_EQ(reread.rules().back().id, "n");
    // The clean-up covers the whole record, not just its rules, so the orphan's priority senders
    // are gone too.
    EXPECT_TRUE(reread.vipByAccount().isEmpty());

    QList<MailSmartRule> full;
    for (int i = 0; i < 50; ++i)
        full.append(rule(QString::number(i), "kept@x.test", "sender", "x", "cleanup"));
    const MailSmartPreferences atLimit(Fields{.rules = full});
    EXPECT_FALSE(atLimit.canAddRule(configured));
    // At the limit the call gives back an equal record and reports nothing, so a caller that must
    // tell the user has to ask canAddRule() first.
    EXPECT_EQ(atLimit.withRuleAdded(rule("n", "kept@x.test", "sender", "y", "priority"), configured), atLimit);
}

}  // namespace
