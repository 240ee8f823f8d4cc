// Graph accounts: server search against a folder that answers searches as
// Graph does (one quoted KQL expression, no count for $search, no $search
// together with $filter, next links between pages).

#include "tests/mail/graph_search_stand_in.h"
#include "tests/mail/graph_service_fixture.h"
#include "tests/support/scoped_time_zone.h"

#include <QUrlQuery>

using testutil::failureOf;

namespace {

// The same list as for opening a message but without the body. It is compared as one string, so
// the order of the fields counts too.
const QString kSearchFields = QStringLiteral(
    "id,subject,from,sender,toRecipients,ccRecipients,replyTo,receivedDateTime,sentDateTime,isRead,flag,"
    "internetMessageId,internetMessageHeaders,isReadReceiptRequested,hasAttachments");

// Keeps the order of the results. A missing id becomes an empty string, which then shows up as a
// mismatch in the comparison.
QStringList idsOf(const QList<MailItem>& items)
{
    QStringList ids;
    for (const MailItem& item : items)
        ids.append(item.remoteId().value_or(QString()));
    return ids;
}

// Noon UTC, `days` before 30 June 2024.
DateTime daysBack(int days)
{
    // A day is 86,400,000,000 microseconds, more than 32 bits hold, so the day count is widened
    // before it is multiplied. For example, 9 days back is noon on 21 June and 90 days back noon
    // on 1 April.
    return DateTime::fromMicrosecondsSinceEpoch(DateTime::utc(2024, 6, 30, 12).microsecondsSinceEpoch() -
                                                qint64(days) * 86'400'000'000);
}

}  // namespace

// Sends the requests of a test to an in-memory folder. A test fills its messages, searches through
// the service and then reads the search and filter texts that the folder recorded.
class GraphSearchTest : public GraphServiceTest {
protected:
    void SetUp() override
    {
        GraphServiceTest::SetUp();
        // The server's own origin is passed along so that next links can lead back to it. The
        // folder is read at each request, so a test may change its messages between searches.
        dynamic = [this](const LocalHttpsRequest& request, const QString&) { return folder.reply(request, origin()); };
    }

    // Makes a new service for each call, so no paging state carries over: a search at offset 20
    // starts again from the first page and skips the first 20 matches.
    MailServerSearchPageResult search(const MailServerSearchQuery& query, int offset = 0,
                                      const QString& path = QStringLiteral("inbox"))
    {
        return runTask(service().searchFolderPage(graphAccount(), path, query, offset));
    }

    // `count` messages from the address, one a day back from `firstDay`, ids
    // prefix + day; `read` decides each one's read state from its day.
    void fill(const QString& prefix, const QString& from, int count, std::function<bool(int day)> read = {},
              int firstDay = 0)
    {
        // Days run from newest to oldest. Without a read function the messages are read, so they
        // cannot match a search for unread ones.
        for (int day = firstDay; day < firstDay + count; ++day)
            folder.messages.append({.id = prefix + QString::number(day),
                                    .from = from,
                                    .subject = QStringLiteral("Note %1").arg(day),
                                    .received = daysBack(day),
                                    .isRead = read ? read(day) : true});
    }

    static QStringList ids(const QString& prefix, const QList<int>& days)
    {
        QStringList out;
        for (const int day : days)
            out.append(prefix + QString::number(day));
        return out;
    }

    // Shared by the whole test. Its recorded searches and filters add up over several calls, with
    // "-" for a parameter that was not sent.
    GraphSearchStandIn folder;
};

// Terms go into $search, and dates and read state into $filter just when there is no term. The
// cases compare the exact text sent and the messages found.
TEST_F(GraphSearchTest, TermsGoAsOneQuotedExpressionAndFiltersAlone)
{
    // Fixes the local zone before the cases are built. Local midnight on 6 March then becomes
    // 23:00 UTC on 5 March, as the expected filter says.
    const ScopedTimeZone berlin;
    // m1 is the unread message. The subject of m2 is what remains of the searched value once its
    // backslash and quotes are gone.
    folder.messages = {
        {.id = QStringLiteral("m1"),
         .from = QStringLiteral("ann.lee@example.org"),
         .subject = QStringLiteral("Q1 & Q2 numbers"),
         .text = QStringLiteral("the budget+plan is attached"),
         .received = DateTime::utc(2024, 3, 5, 10)},
        {.id = QStringLiteral("m2"),
         .from = QStringLiteral("bob@example.org"),
         .subject = QStringLiteral("Path C:temp x"),
         .received = DateTime::utc(2024, 3, 4, 10),
         .isRead = true},
        {.id = QStringLiteral("m3"),
         .from = QStringLiteral("carl@example.org"),
         .subject = QStringLiteral("hello there"),
         .received = DateTime::utc(2024, 3, 1, 10),
         .isRead = true},
    };
    struct Case {
        const char* name;
        MailServerSearchQuery query;
        QString search;  // null: no $search
        QString filter;  // null: no $filter
        QStringList found;
    };
    // Values are trimmed and lose quotes and backslashes, so the first sender becomes Ann.Lee. The
    // whole expression is quoted once and the quotes inside it are escaped. In the first case the
    // dates and the unread state are set, yet no filter is expected because terms are present. In
    // the date range the start counts and the end does not: m3 of 1 March falls out.
    const Case cases[] = {
        {"every field",
         {.from = QStringLiteral(R"( Ann.""Lee )"),
          .subject = QStringLiteral("Q1 & Q2"),
          .text = QStringLiteral("budget+plan"),
          .since = DateTime::utc(2024, 3, 5, 0, 0, 0, 123, 456),
          .before = DateTime::local(2024, 3, 6),
          .unread = true},
         QStringLiteral(R"("from:\"Ann.Lee\" subject:\"Q1 & Q2\" \"budget+plan\"")"),
         QString(),
         {QStringLiteral("m1")}},
        {"quotes and backslashes in a value",
         {.subject = QStringLiteral(R"(C:\temp "x")")},
         QStringLiteral(R"("subject:\"C:temp x\"")"),
         QString(),
         {QStringLiteral("m2")}},
        {"a subject alone", {.subject = QStringLiteral(" hello ")}, QStringLiteral(R"("subject:\"hello\"")"), QString(),
         {QStringLiteral("m3")}},
        {"read messages only",
         {.unread = false},
         QString(),
         QStringLiteral("isRead eq true"),
         {QStringLiteral("m2"), QStringLiteral("m3")}},
        {"a date range alone",
         {.since = DateTime::utc(2024, 3, 2), .before = DateTime::local(2024, 3, 6)},
         QString(),
         QStringLiteral("receivedDateTime ge 2024-03-02T00:00:00.000Z and receivedDateTime lt 2024-03-05T23:00:00.000Z"),
         {QStringLiteral("m1"), QStringLiteral("m2")}},
    };
    const CpanelMailService mail = service();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder is given with spaces and capitals; both the request path and the folder of
        // the found items must be plain "inbox".
        const MailServerSearchPageResult result =
            runTask(mail.searchFolderPage(graphAccount(), QStringLiteral(" INBOX "), c.query, 0));
        EXPECT_EQ(idsOf(result.items), c.found);
        EXPECT_EQ(result.items.front().mailboxPath(), QStringLiteral("inbox"));
        EXPECT_FALSE(result.hasMore);

        const LocalHttpsRequest& sent = server.requests().back();
        EXPECT_EQ(sent.path(), "/v1.0/me/mailFolders/inbox/messages");
        const QUrlQuery query = sent.query();
        QStringList keys;
        for (const auto& [key, value] : query.queryItems(QUrl::FullyDecoded))
            keys.append(key);
        // Checks the exact keys and their order, which also rules out a search and a filter in one
        // request.
        EXPECT_EQ(keys, (QStringList{QStringLiteral("$top"), QStringLiteral("$select"), QStringLiteral("$count"),
                                     c.search.isNull() ? QStringLiteral("$filter") : QStringLiteral("$search")}));
        EXPECT_EQ(query.queryItemValue(QStringLiteral("$top")), QStringLiteral("20"));
        EXPECT_EQ(query.queryItemValue(QStringLiteral("$select")), kSearchFields);
        EXPECT_EQ(query.queryItemValue(QStringLiteral("$count")), QStringLiteral("true"));
        EXPECT_EQ(folder.searches.back(), c.search.isNull() ? QStringLiteral("-") : c.search);
        EXPECT_EQ(folder.filters.back(), c.filter.isNull() ? QStringLiteral("-") : c.filter);
        // "+" and "&" inside a value stay inside it.
        EXPECT_FALSE(sent.target.contains(' '));
    }
    // One request per case: a page without a next link ends the search.
    EXPECT_EQ(server.requests().size(), qsizetype(std::size(cases)));

    // Bad input ends the search before any request.
    const MailServerSearchQuery unread{.unread = true};
    EXPECT_EQ(outcomeOf(failureOf(mail.searchFolderPage(graphAccount(), QStringLiteral("inbox"), {}, 0))),
              QStringLiteral("FormatException: Enter at least one search filter."));
    // A negative offset is reported with the message about the page size.
    EXPECT_EQ(outcomeOf(failureOf(mail.searchFolderPage(graphAccount(), QStringLiteral("inbox"), unread, -1))),
              QStringLiteral("ArgumentError: Search page size must be between 1 and 30."));
    EXPECT_EQ(outcomeOf(failureOf(mail.searchFolderPage(graphAccount(), QStringLiteral(" "), unread, 0))),
              QStringLiteral("FormatException: Choose a valid folder to search."));
    EXPECT_EQ(server.requests().size(), qsizetype(std::size(cases)));
}

TEST_F(GraphSearchTest, WithoutACountTheNextLinkTellsWhetherMoreFollow)
{
    // Ann has 45 messages, read on even days, which leaves 22 unread ones on days 1, 3 and so on
    // up to 43.
    fill(QStringLiteral("a"), QStringLiteral("ann@example.org"), 45, [](int day) { return day % 2 == 0; });
    // Bob's twenty are older, on days 45 to 64, and all read, so the unread count stays 22.
    fill(QStringLiteral("b"), QStringLiteral("bob@example.org"), 20, {}, 45);
    const MailServerSearchQuery ann{.from = QStringLiteral("ann")};
    struct Case {
        const char* name;
        MailServerSearchQuery query;
        int offset;
        QStringList found;
        // Without a reported count this is the offset plus the items found: 20 + 20 = 40 on the
        // second page and 40 + 5 = 45 on the last.
        int totalCount;
        bool totalReported;
        bool hasMore;
        int requests;
    };
    QList<int> all;
    for (int day = 0; day < 45; ++day)
        all.append(day);
    QList<int> unreadDays;
    for (int day = 1; day < 45; day += 2)
        unreadDays.append(day);
    // A full page does not mean that more follow: Bob's twenty come without a next link, so
    // hasMore is false. The request numbers grow with the offset because earlier pages are read
    // again, three for offset 40.
    const Case cases[] = {
        {"the first page", ann, 0, ids(QStringLiteral("a"), all.mid(0, 20)), 20, false, true, 1},
        {"the second page", ann, 20, ids(QStringLiteral("a"), all.mid(20, 20)), 40, false, true, 2},
        {"the last page", ann, 40, ids(QStringLiteral("a"), all.mid(40)), 45, false, false, 3},
        {"exactly twenty", {.from = QStringLiteral("bob")}, 0,
         ids(QStringLiteral("b"), {45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64}), 20,
         false, false, 1},
        // A filter alone is counted: the count decides.
        {"a counted filter", {.unread = true}, 0, ids(QStringLiteral("a"), unreadDays.mid(0, 20)), 22, true, true, 1},
        {"a counted filter's last page", {.unread = true}, 20, ids(QStringLiteral("a"), unreadDays.mid(20)), 22, true,
         false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = int(server.requests().size());
        const MailServerSearchPageResult result = search(c.query, c.offset);
        EXPECT_EQ(idsOf(result.items), c.found);
        EXPECT_EQ(result.totalCount, c.totalCount);
        EXPECT_EQ(result.totalReported, c.totalReported);
        EXPECT_EQ(result.hasMore, c.hasMore);
        EXPECT_EQ(server.requests().size(), before + c.requests);
    }

    // A count of -1 is no count.
    folder.reportedCount = -1;
    // The filter alone would normally use the count. Here the total falls back to the 20 items
    // found, and the next link decides that more follow.
    const MailServerSearchPageResult minusOne = search({.unread = true});
    EXPECT_EQ(minusOne.items.size(), 20);
    EXPECT_FALSE(minusOne.totalReported);
    EXPECT_EQ(minusOne.totalCount, 20);
    EXPECT_TRUE(minusOne.hasMore);
}

// Graph gets the sender term alone, so the service has to test dates and read state itself and
// read on until it has twenty matches. The request counts show how far it reads.
TEST_F(GraphSearchTest, DatesAndReadStateApplyToTheSearchedPages)
{
    // 100 messages from Ann, one a day, every third one unread; and Bob's.
    fill(QStringLiteral("a"), QStringLiteral("ann@example.org"), 100, [](int day) { return day % 3 != 0; });
    fill(QStringLiteral("b"), QStringLiteral("bob@example.org"), 10, {}, 100);
    // 1 April (day 90) up to, not including, 21 June (day 9).
    const MailServerSearchQuery query{.from = QStringLiteral("ann"),
                                      .since = DateTime::utc(2024, 4, 1),
                                      .before = DateTime::utc(2024, 6, 21),
                                      .unread = true};
    // Messages arrive at noon, so day 9 (21 June) is past the end and day 90 (1 April) is inside.
    // The unread days 12, 15 up to 90 make 27 matches.
    QList<int> matching;
    for (int day = 10; day <= 90; ++day)
        if (day % 3 == 0)
            matching.append(day);
    ASSERT_EQ(matching.size(), 27);

    // The twentieth match (day 69) lies on the fourth page of twenty, which
    // holds more: no fifth page is asked for.
    const MailServerSearchPageResult first = search(query);
    EXPECT_EQ(idsOf(first.items), ids(QStringLiteral("a"), matching.mid(0, 20)));
    // Days 72, 75 and 78 are matches on that same fourth page, which is enough to know that more
    // follow.
    EXPECT_TRUE(first.hasMore);
    EXPECT_FALSE(first.totalReported);
    EXPECT_EQ(first.totalCount, 20);
    EXPECT_EQ(server.requests().size(), 4);

    // The offset counts matches, not messages. All five pages of Ann's 100 messages are read again
    // to skip twenty matches and reach the last seven.
    const MailServerSearchPageResult second = search(query, 20);
    EXPECT_EQ(idsOf(second.items), ids(QStringLiteral("a"), matching.mid(20)));
    EXPECT_FALSE(second.hasMore);
    // The offset of 20 plus the seven matches on this page.
    EXPECT_EQ(second.totalCount, 27);
    EXPECT_EQ(server.requests().size(), 4 + 5);

    // Every request was the search alone, never with a filter.
    EXPECT_EQ(folder.filters, QStringList(9, QStringLiteral("-")));
    EXPECT_EQ(folder.searches, QStringList(9, QStringLiteral(R"("from:\"ann\"")")));
    for (const LocalHttpsRequest& sent : server.requests())
        EXPECT_FALSE(sent.query().hasQueryItem(QStringLiteral("$filter")));

    // Twenty matches that end a page with a next link: more may follow.
    folder.messages.clear();
    // Days 0 to 19 are unread and 20 to 39 read, so the first page gives all twenty matches and
    // still has a next link.
    fill(QStringLiteral("a"), QStringLiteral("ann@example.org"), 40, [](int day) { return day >= 20; });
    const MailServerSearchQuery unreadFromAnn{.from = QStringLiteral("ann"), .unread = true};
    const MailServerSearchPageResult full = search(unreadFromAnn);
    EXPECT_EQ(full.items.size(), 20);
    EXPECT_TRUE(full.hasMore);
    // The second page holds no match, so the promise of more ends in an empty page with a total of
    // 20 + 0.
    const MailServerSearchPageResult after = search(unreadFromAnn, 20);
    EXPECT_TRUE(after.items.isEmpty());
    EXPECT_FALSE(after.hasMore);
    EXPECT_EQ(after.totalCount, 20);
}

TEST_F(GraphSearchTest, FilteredSearchesKeepTheCollectionLimits)
{
    // A term together with a read state makes the service test the messages itself and thus follow
    // page after page.
    const MailServerSearchQuery query{.from = QStringLiteral("ann"), .unread = true};
    const QString root = origin() + QStringLiteral("/v1.0/me/mailFolders/inbox/messages");
    // Each message is read and so fails the unread test, which keeps the search going. Without a
    // next link the key is left out altogether.
    const auto readPage = [](int count, std::optional<QString> next) {
        Json value = Json::array();
        for (int n = 0; n < count; ++n)
            value.push_back(Json{{"id", "r" + std::to_string(n)}, {"isRead", true}});
        Json page{{"value", value}};
        if (next)
            page["@odata.nextLink"] = toStdString(*next);
        return LocalHttpsReply::json(jsonBytes(page));
    };

    // Read messages only, page after page: the 201st request is never made.
    int served = 0;
    dynamic = [&](const LocalHttpsRequest&, const QString&) -> std::optional<LocalHttpsReply> {
        // Counted before the link is built, so that each link differs; a repeated one would end
        // the search for another reason.
        ++served;
        // %24 is the encoded dollar sign. arg() fills the lowest-numbered marker, here %1, and
        // leaves %24 as it is.
        return readPage(20, root + QStringLiteral("?%24skip=%1").arg(served * 20));
    };
    EXPECT_EQ(outcomeOf(failureOf(service().searchFolderPage(graphAccount(), QStringLiteral("inbox"), query, 0))),
              QStringLiteral("pagination_limit"));
    // 200 pages of 20 are 4,000 messages, well below the element limit tested last, so it is the
    // page count that stops the search.
    EXPECT_EQ(served, 200);

    // A next link seen before.
    dynamic = [&](const LocalHttpsRequest&, const QString&) -> std::optional<LocalHttpsReply> {
        // The first reply leads to this link and the second names it again, which must end the
        // search instead of looping.
        return readPage(20, root + QStringLiteral("?%24skip=20"));
    };
    EXPECT_EQ(outcomeOf(failureOf(service().searchFolderPage(graphAccount(), QStringLiteral("inbox"), query, 0))),
              QStringLiteral("pagination_limit"));

    // 10,000 elements are read; one more is refused.
    for (const int count : {10'000, 10'001}) {
        SCOPED_TRACE(count);
        dynamic = [&](const LocalHttpsRequest&, const QString&) -> std::optional<LocalHttpsReply> {
            return readPage(count, std::nullopt);
        };
        const std::exception_ptr failure =
            failureOf(service().searchFolderPage(graphAccount(), QStringLiteral("inbox"), query, 0));
        // At 10,000 the search succeeds although nothing matches; "ok" stands for no failure.
        EXPECT_EQ(outcomeOf(failure), count == 10'000 ? QStringLiteral("ok") : QStringLiteral("result_limit"));
    }
}
