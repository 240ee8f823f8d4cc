/*
 * Checks how messages are grouped into conversations, how the latest message is found without
 * grouping, and how the index behind a searchable mail list avoids repeated work. Tests describe
 * messages as short Msg values, makeAll() turns them into items, and shape() writes the resulting
 * groups as one string to compare. The grouping cases run twice: once for the groups themselves,
 * and once to check that newestConversationLatest() agrees with them. The index tests depend on
 * the order of their update() calls, since each call may reuse the result of the one before.
 */
#include "data/mail/records/mail_conversations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace {

using namespace std::chrono;

// Times in the cases are hours added to this moment, which falls on a whole hour. The case dated
// before the epoch relies on that for its conversion to hours.
const DateTime kBase = DateTime::utc(2024, 3, 1, 12);

// A short description of one message. The later fields have defaults, so a case can stop after the
// last value it needs.
struct Msg {
    QString id;  // also used as the item's identity via subject when no uid
    QString subject;
    QString from = QStringLiteral("ann@example.com");
    // Zero hours means the base time itself; nullopt makes an undated message.
    std::optional<hours> at = hours(0);
    QString messageId = {};
    QString inReplyTo = {};
    QString references = {};
};

// The id goes into the sender field, which the results are read back from, so the grouping's idea
// of a sender must come from senderAddress for the cases to work.
MailItem make(const Msg& m, qint64 uid)
{
    MailItem::Fields f;
    f.subject = m.subject;
    f.senderAddress = m.from;
    f.sender = m.id;  // the test names messages through the sender field
    // sentAt stays unset for an undated message.
    if (m.at)
        f.sentAt = kBase.add(*m.at);
    f.uid = uid;
    f.messageId = m.messageId;
    f.inReplyTo = m.inReplyTo;
    f.references = m.references;
    return MailItem(f);
}

// Uids count up from 1 in list order, so two messages with the same subject and sender still
// differ.
QList<MailItem> makeAll(const QList<Msg>& msgs)
{
    QList<MailItem> items;
    qint64 uid = 1;
    for (const Msg& m : msgs)
        items.append(make(m, uid++));
    return items;
}

// Conversations as "a,b|c": names oldest first, conversations newest first.
QString shape(const QList<MailConversation>& conversations)
{
    QStringList out;
    for (const MailConversation& c : conversations) {
        QStringList names;
        for (const MailItem& m : c.messages)
            names.append(m.sender());
        out.append(names.join(u','));
    }
    return out.join(u'|');
}

// The messages are given in the order the list would have, which need not be by date. The expected
// text uses the notation of shape().
struct GroupCase {
    const char* name;
    QList<Msg> messages;
    const char* expected;
};

// Both parameterised tests below use this fixture, so a case added to the list must hold for both
// of them.
class GroupMailConversations : public ::testing::TestWithParam<GroupCase> {};

TEST_P(GroupMailConversations, Groups)
{
    EXPECT_EQ(shape(groupMailConversations(makeAll(GetParam().messages))), QString::fromUtf8(GetParam().expected));
}

// Used for the limits of joining by subject. A reply 30 days and 23 hours later still joins and
// one at 31 days does not, so the gap is effectively counted in whole days. With messages at day
// 0, 20 and 45, the last one joins because 45 - 20 = 25, although it is 45 days from the first.
const hours kDay(24);

// The name of a case becomes part of a gtest test name, so it must be unique and made of plain
// letters and digits. In referencesChainJoins, "c" answers an unknown id and lists an unknown
// <0@x> first, yet it joins through <2@x>, the id of "b"; unknown ids must not end the search. In
// the undated case the expected "a|b" puts the undated message last, because conversations run
// from newest to oldest.
INSTANTIATE_TEST_SUITE_P(
    Cases, GroupMailConversations,
    ::testing::Values(
        GroupCase{"empty", {}, ""},
        GroupCase{"inReplyToJoinsAcrossSubjectAndSenderIgnoringCase",
                  {{"a", "Lunch", "ann@example.com", hours(0), "<ID1@x>"},
                   {"b", "Totally different", "bob@example.com", hours(1), "", "<id1@X>"}},
                  "a,b"},
        GroupCase{"referencesChainJoins",
                  {{"a", "Plan", "ann@example.com", hours(0), "<1@x>"},
                   {"b", "Plan?", "bob@example.com", hours(1), "<2@x>", "", "<1@x>"},
                   {"c", "Other", "cat@example.com", hours(2), "", "<nope@x>", "<0@x> <2@x>"}},
                  "a,b,c"},
        GroupCase{"bareInReplyToWithoutBrackets",
                  {{"a", "Plan", "ann@example.com", hours(0), "abc@x"},
                   {"b", "x", "bob@example.com", hours(1), "", " ABC@x "}},
                  "a,b"},
        GroupCase{"replyBySubjectWithinThirtyDaysAndTwentyThreeHours",
                  {{"a", "Budget", "ann@example.com", hours(0)},
                   {"b", "RE:  Budget", "ann@example.com", kDay * 30 + hours(23)}},
                  "a,b"},
        GroupCase{"replyBySubjectThirtyOneDaysLaterStartsNew",
                  {{"a", "Budget", "ann@example.com", hours(0)},
                   {"b", "RE: Budget", "ann@example.com", kDay * 31}},
                  "b|a"},
        GroupCase{"replyFromAnotherSenderNeverJoinsBySubject",
                  {{"a", "Budget", "ann@example.com", hours(0)},
                   {"b", "Re: Budget", "bob@example.com", hours(1)}},
                  "b|a"},
        GroupCase{"stackedPrefixesStrippedAtOnce",
                  {{"a", "Budget   plan", "ann@example.com", hours(0)},
                   {"b", "Re: Fwd: RE:budget plan", "Ann@Example.com ", hours(1)}},
                  "a,b"},
        GroupCase{"undatedNeverJoinsBySubjectAndSortsFirst",
                  {{"a", "Budget", "ann@example.com", hours(0)},
                   {"b", "Re: Budget", "ann@example.com", std::nullopt}},
                  "a|b"},
        GroupCase{"sameSubjectWithoutPrefixOrHeadersStaysApart",
                  {{"a", "News", "ann@example.com", hours(0)},
                   {"b", "News", "ann@example.com", hours(1)}},
                  "b|a"},
        // The 30 days count from the conversation's latest message, not its first.
        GroupCase{"windowCountsFromTheLatestMessage",
                  {{"a", "Budget", "ann@example.com", hours(0)},
                   {"b", "Re: Budget", "ann@example.com", kDay * 20},
                   {"c", "Re: Budget", "ann@example.com", kDay * 45}},
                  "a,b,c"},
        // Two conversations share a key: a reply joins the later one.
        GroupCase{"latestConversationWithTheKeyWins",
                  {{"a", "Budget", "ann@example.com", hours(0)},
                   {"b", "Budget", "ann@example.com", hours(1)},
                   {"c", "Re: Budget", "ann@example.com", hours(2)}},
                  "b,c|a"},
        // A message id seen again (a copy in another thread) points at the later one.
        GroupCase{"laterMessageWithTheSameIdTakesTheEntryOver",
                  {{"a", "First", "ann@example.com", hours(0), "<dup@x>"},
                   {"b", "Second", "bob@example.com", hours(1), "<dup@x>"},
                   {"c", "Answer", "cat@example.com", hours(2), "", "<dup@x>"}},
                  "b,c|a"},
        // Equal times keep the list's order, within and across conversations.
        GroupCase{"equalTimesKeepTheListOrder",
                  {{"x", "Alpha", "ann@example.com", hours(0), "<1@x>"},
                   {"y", "Beta", "bob@example.com", hours(0)},
                   {"x2", "Re: Alpha", "cat@example.com", hours(0), "", "<1@x>"},
                   {"z", "Gamma", "dan@example.com", hours(0)}},
                  "x,x2|y|z"},
        GroupCase{"orderNewestConversationFirstOldestMessageFirst",
                  {{"c", "Re: One", "ann@example.com", hours(5)},
                   {"x", "Two", "bob@example.com", hours(3)},
                   {"a", "One", "ann@example.com", hours(0)}},
                  "a,c|x"},
        // Beyond ASCII the subjects compare as QString::toLower makes them
        // (the dotted capital I becomes two characters).
        GroupCase{"subjectsBeyondAsciiCompareLowerCased",
                  {{"a", "\u00DCberweisung \u0130stanbul", "ann@example.com", hours(0)},
                   {"b", "Re: \u00FCBERWEISUNG  i\u0307stanbul", "ANN@example.com", hours(1)},
                   {"c", "Re: uberweisung istanbul", "ann@example.com", hours(2)}},
                  "c|a,b"},
        GroupCase{"fwdWithoutColonIsNoPrefix",
                  {{"a", "dinner", "ann@example.com", hours(0)},
                   {"b", "Fwd dinner", "ann@example.com", hours(1)}},
                  "b|a"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Whenever one message is later than all others, it is the latest of the
// first conversation, and the quick answer gives it; a tie gives none.
TEST_P(GroupMailConversations, TheOneLatestMessageEndsTheFirstConversation)
{
    const QList<MailItem> items = makeAll(GetParam().messages);
    // Undated messages sort as the epoch.
    QList<qint64> times;
    // Uses 0 for a missing date, so an undated message ties with one sent exactly at the epoch and
    // beats one sent before it.
    for (const MailItem& item : items)
        times.append(item.sentAt() ? item.sentAt()->microsecondsSinceEpoch() : 0);
    const std::optional<MailItem> quick = newestConversationLatest(items);
    // The check for an empty list has to come first, because max_element() then returns end(),
    // which must not be dereferenced. A count above 1 means that several messages share the latest
    // time.
    if (times.isEmpty() || times.count(*std::max_element(times.begin(), times.end())) > 1) {
        EXPECT_FALSE(quick) << "a tie, or nothing";
        return;
    }
    // Ends the test on a missing answer before the next line dereferences it.
    ASSERT_TRUE(quick);
    // In the case with messages at 5, 3 and 0 hours, the quick answer is "c", and the first
    // conversation "a,c" ends with "c" too.
    EXPECT_EQ(quick->sender(), groupMailConversations(items).first().latest().sender());
}

TEST(NewestConversationLatest, Table)
{
    // Unlike the grouping cases, these name the expected message outright, so an error shared by
    // the quick answer and the full grouping would still be noticed.
    struct Case {
        const char* name;
        QList<Msg> messages;
        const char* expected;  // the sender of the answer; null: none
    };
    // In the last row the offset takes the base time back to the epoch and then one hour further.
    // Message "a" is therefore at minus one hour, and the undated "b", which counts as the epoch
    // itself, is the later one.
    const Case cases[] = {
        {"nothing", {}, nullptr},
        {"one undated message", {{"a", "x", "a@x.y", std::nullopt}}, "a"},
        {"two undated messages tie", {{"a", "x", "a@x.y", std::nullopt}, {"b", "y", "b@x.y", std::nullopt}}, nullptr},
        {"the newest listed last, as a server that lists a moved message first",
         {{"moved", "Old", "a@x.y", hours(-500)}, {"b", "x", "b@x.y", hours(1)}, {"c", "y", "c@x.y", hours(2)}}, "c"},
        {"a reply that ends an older thread",
         {{"a", "Plan", "a@x.y", hours(0), "<1@x>"}, {"b", "News", "b@x.y", hours(2)},
          {"c", "Re: Plan", "c@x.y", hours(3), "", "<1@x>"}},
         "c"},
        {"a tie below the newest does not matter",
         {{"a", "x", "a@x.y", hours(1)}, {"b", "y", "b@x.y", hours(1)}, {"c", "z", "c@x.y", hours(2)}}, "c"},
        {"dated before the epoch, beside an undated one",
         {{"a", "x", "a@x.y", -duration_cast<hours>(kBase.instant.time_since_epoch()) - hours(1)},
          {"b", "y", "b@x.y", std::nullopt}},
         "b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QList<MailItem> items = makeAll(c.messages);
        const std::optional<MailItem> quick = newestConversationLatest(items);
        // Compares presence before the value is read. A mismatch ends the whole test, so the rows
        // after it do not run.
        ASSERT_EQ(quick.has_value(), c.expected != nullptr);
        if (!quick)
            continue;
        EXPECT_EQ(quick->sender(), QString::fromUtf8(c.expected));
        // The full grouping must name the same message, which ties the shortcut to the result it
        // stands in for.
        EXPECT_EQ(groupMailConversations(items).first().latest().sender(), QString::fromUtf8(c.expected));
    }
}

TEST(GroupMailConversationsInput, DoesNotChangeItsArgument)
{
    // The newer message comes first here, so a grouping that sorted the list in place from oldest
    // to newest would move "a" to the front.
    const QList<MailItem> items = makeAll({{"b", "x", "a@x.y", hours(2)}, {"a", "y", "a@x.y", hours(1)}});
    groupMailConversations(items);
    EXPECT_EQ(items[0].sender(), QStringLiteral("b"));
}

// Three unrelated messages that form three conversations. "inv" matches the first two and "invi"
// just the second, whose subject is "Party", so that match has to come from the sender field.
QList<Msg> searchFixture()
{
    return {{"Invoice 42", "Invoice 42", "a@x.y", hours(0)},
            {"Invitation", "Party", "b@x.y", hours(1)},
            {"Other", "Lunch", "c@x.y", hours(2)}};
}

QStringList senders(const QList<MailItem>& items)
{
    QStringList out;
    for (const MailItem& item : items)
        out.append(item.sender());
    return out;
}

TEST(MailListDerivedIndex, RegroupsOnlyForANewListObject)
{
    MailListDerivedIndex index;
    EXPECT_EQ(index.totalConversations(), 0);
    // The index receives a shared list, and whether that is the same list object as last time
    // decides if it groups again.
    auto list = makeSharedMailList(makeAll(searchFixture()));
    index.update(list, QString());
    EXPECT_EQ(index.totalConversations(), 3);
    // The address of a grouped message serves as the witness: it stays the same as long as the
    // stored groups are left untouched.
    const auto* before = &index.allConversations.first().messages.first();
    index.update(list, QString());
    EXPECT_EQ(&index.allConversations.first().messages.first(), before);  // no work done

    // The contents are equal, so a comparison by value would skip the work. The changed address
    // shows that a new object is enough to rebuild the groups.
    index.update(makeSharedMailList(*list), QString());  // same content, new object
    EXPECT_NE(&index.allConversations.first().messages.first(), before);
    EXPECT_EQ(index.totalConversations(), 3);
}

TEST(MailListDerivedIndex, TypingOnNarrowsThePreviousResultAndDeletingSearchesAll)
{
    MailListDerivedIndex index;
    auto list = makeSharedMailList(makeAll(searchFixture()));
    // The first query searches the whole list, and its two matches become the starting point for
    // the next, longer query.
    index.update(list, QStringLiteral("inv"));
    EXPECT_EQ(senders(index.filteredItems), (QStringList{QStringLiteral("Invoice 42"), QStringLiteral("Invitation")}));

    // A narrowed search reads only the previous matches: plant a stale marker there.
    index.filteredItems.removeLast();
    // "Invitation" has just been taken out of the previous matches. A search of the whole list
    // would find it again, while a narrowed one sees just "Invoice 42", which does not contain
    // "invi", and so ends up empty.
    index.update(list, QStringLiteral("invi"));
    EXPECT_TRUE(index.filteredItems.isEmpty());

    index.update(list, QStringLiteral("  INV "));  // shorter again: the whole list
    // Two matches again, including the message removed by hand, which proves that the whole list
    // was read. The query was also trimmed and compared without regard to case.
    EXPECT_EQ(index.filteredItems.size(), 2);
    EXPECT_EQ(index.filteredConversations.size(), 2);

    // A query of spaces is empty once trimmed and filters nothing, so all three messages return.
    index.update(list, QStringLiteral("   "));
    EXPECT_EQ(index.filteredItems.size(), 3);
    EXPECT_EQ(index.filteredConversations.size(), 3);

    // Source and query must go together with the results; otherwise a later update() with the same
    // list could take the emptied index for a current one.
    index.clear();
    EXPECT_FALSE(index.source);
    EXPECT_FALSE(index.query);
    EXPECT_EQ(index.totalConversations(), 0);
}

}  // namespace
