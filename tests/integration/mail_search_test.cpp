// Server search and opening its matches against a real Dovecot.

#include "tests/integration/dovecot_service_fixture.h"

#include <QTimeZone>

#include <functional>

namespace {

using testutil::failureOf;

// Adds two helpers to the Dovecot fixture. search runs one page request to its end and returns the
// page, and subjects reduces a page to its subject lines, so that one list comparison checks which
// messages matched and in what order.
class MailSearchOnDovecot : public DovecotServiceTest {
protected:
    // The query starts out default-constructed and fill sets just the criteria under test, so the
    // others stay unset. The folder goes to the service exactly as given, which lets a test pass
    // one with spaces around it or in another letter case.
    MailServerSearchPageResult search(const QString& folder, std::function<void(MailServerSearchQuery&)> fill,
                                      int offset = 0)
    {
        MailServerSearchQuery query;
        fill(query);
        return runTask(service.searchFolderPage(account(), folder, query, offset));
    }
    static QStringList subjects(const MailServerSearchPageResult& result)
    {
        QStringList out;
        for (const MailItem& item : result.items)
            out.append(item.subject());
        return out;
    }
};

// Dates the message at noon UTC in 2024. Midday keeps it well inside its day, so the day limits of
// since and before decide a match, not the hour.
SeedMessage message(const char* from, const QString& subject, const QString& body, int month, int day, bool seen)
{
    SeedMessage m;
    m.from = QString::fromUtf8(from);
    m.subject = subject;
    m.textBody = body;
    m.date = QDateTime(QDate(2024, month, day), QTime(12, 0), QTimeZone::utc());
    // Without this flag the message is stored unread; the unread and read criteria and the later
    // count of SEEN messages build on that difference.
    if (seen)
        m.flags = {QStringLiteral("\\Seen")};
    return m;
}

TEST_F(MailSearchOnDovecot, EachCriterion)
{
    const QString folder = QStringLiteral("Work");
    // The messages are appended in date order, so newest first is the reverse of this list. Two
    // are read (the report and the lunch) and two unread, and Ann sent one of each, so combining
    // sender and unread leaves a single hit.
    mailseed::appendMessages(
        server(), alice(), folder,
        {message("Ann <ann@alpha.test>", QStringLiteral("Quarterly report"), QStringLiteral("numbers inside"), 3, 1, true),
         message("bob@beta.test", QStringLiteral("He said \"hi\" to me"), QStringLiteral("plain"), 3, 5, false),
         message("Ann <ann@alpha.test>", QStringLiteral("Grüße aus Köln"), QStringLiteral("Straße und Brücke"), 3, 10,
                 false),
         message("carl@gamma.test", QStringLiteral("Lunch"), QStringLiteral("the invoice is attached"), 4, 1, true)});
    const QString report = QStringLiteral("Quarterly report");
    const QString said = QStringLiteral("He said \"hi\" to me");
    const QString koeln = QStringLiteral("Grüße aus Köln");
    const QString lunch = QStringLiteral("Lunch");

    struct Case {
        const char* what;
        std::function<void(MailServerSearchQuery&)> fill;
        QStringList expected;  // newest first
    };
    // The since day is included and the before day is not: with 5 March as the limit, the message
    // of 5 March is found by since and left out by before. unread has three states: when unset it
    // filters nothing, which is why the sender case returns a read and an unread message.
    const Case cases[] = {
        {"from", [](auto& q) { q.from = QStringLiteral("ann@alpha"); }, {koeln, report}},
        {"subject", [](auto& q) { q.subject = QStringLiteral("report"); }, {report}},
        {"an escaped quote", [](auto& q) { q.subject = QStringLiteral("said \"hi\""); }, {said}},
        {"text", [](auto& q) { q.text = QStringLiteral("invoice"); }, {lunch}},
        {"a non-ASCII subject", [](auto& q) { q.subject = QStringLiteral("Köln"); }, {koeln}},
        {"non-ASCII text", [](auto& q) { q.text = QStringLiteral("Brücke"); }, {koeln}},
        {"since", [](auto& q) { q.since = DateTime::utc(2024, 3, 5); }, {lunch, koeln, said}},
        {"before", [](auto& q) { q.before = DateTime::utc(2024, 3, 5); }, {report}},
        {"a range", [](auto& q) {
             // From 5 March up to but not including 10 March: the message of 1 March is too early
             // and the one of 10 March already too late, which leaves the one of 5 March.
             q.since = DateTime::utc(2024, 3, 5);
             q.before = DateTime::utc(2024, 3, 10);
         }, {said}},
        {"unread", [](auto& q) { q.unread = true; }, {koeln, said}},
        {"read", [](auto& q) { q.unread = false; }, {lunch, report}},
        {"sender and unread", [](auto& q) {
             q.from = QStringLiteral("ann");
             q.unread = true;
         }, {koeln}},
        {"no match", [](auto& q) { q.subject = QStringLiteral("nothing like it"); }, {}},
    };
    for (const Case& c : cases) {
        const MailServerSearchPageResult result = search(folder, c.fill);
        EXPECT_EQ(subjects(result), c.expected) << c.what;
        // All four messages fit on one page, so the total equals the number of listed hits and no
        // page follows. A search without a match gives an empty page with total 0, not an error.
        EXPECT_EQ(result.totalCount, c.expected.size()) << c.what;
        EXPECT_FALSE(result.hasMore) << c.what;
    }

    // Hits carry what a list needs, without bodies, and keep the path as asked.
    const MailServerSearchPageResult hit = search(QStringLiteral(" Work "), [](auto& q) { q.text = QStringLiteral("Brücke"); });
    ASSERT_EQ(hit.items.size(), 1);
    const MailItem& item = hit.items[0];
    // The search was given the folder with a space on each side; the hit carries the trimmed name.
    EXPECT_EQ(item.mailboxPath(), folder);
    EXPECT_EQ(item.senderAddress(), QStringLiteral("ann@alpha.test"));
    EXPECT_EQ(item.sender(), QStringLiteral("Ann"));
    EXPECT_TRUE(item.body().isEmpty());
    EXPECT_TRUE(item.unread());
    EXPECT_FALSE(item.messageId().isEmpty());
    // A UID means something only together with the folder's UIDVALIDITY, so the hit records both.
    // Opening it later relies on the pair.
    EXPECT_EQ(item.uidValidity(), qint64(server().uidValidity(alice(), folder)));

    // Opening it fetches the whole message and leaves it unread.
    const MailItem opened = runTask(service.openSearchedMail(account(), item));
    EXPECT_EQ(opened.body(), QStringLiteral("Straße und Brücke"));
    EXPECT_EQ(opened.identity(), item.identity());
    EXPECT_TRUE(opened.unread());
    // The report and the lunch are still the only read messages. A fetch that set the flag on the
    // opened one would make this three.
    EXPECT_TRUE(uidsWith(folder, QStringLiteral("SEEN")).size() == 2);

    MailItem::Fields noUid = item.fields();
    // Without a UID there is nothing to ask the server for, so opening is refused.
    noUid.uid.reset();
    EXPECT_EQ(textOf(failureOf(service.openSearchedMail(account(), MailItem(noUid)))),
              QStringLiteral("FormatException: Refresh the search results first."));
    recreate(folder);
    // The item still holds the UIDVALIDITY from before the folder was recreated. Opening has to
    // stop there, since the same UID could now name a different message.
    EXPECT_EQ(textOf(failureOf(service.openSearchedMail(account(), item))),
              QStringLiteral("FormatException: Mailbox changed. Search again."));
}

TEST_F(MailSearchOnDovecot, PagesOfTwentyNewestFirst)
{
    const QString folder = QStringLiteral("INBOX");
    // The three other messages do not match the subject, so a total of 45 and not 48 shows that
    // matches are counted, not the folder's messages.
    seed(folder, 45, QStringLiteral("Page"));
    seed(folder, 3, QStringLiteral("Other"));
    auto pages = [](auto& q) { q.subject = QStringLiteral("Page"); };
    struct Case {
        int offset;
        int items;
        bool hasMore;
        QString first;
    };
    // Offset 20 skips Page 45 down to Page 26 and starts at Page 25; offset 40 leaves Page 5 to
    // Page 1. Offset 60 lies past the end and gives an empty page that still reports the total of
    // 45.
    for (const Case& c : {Case{0, 20, true, QStringLiteral("Page 45")}, Case{20, 20, true, QStringLiteral("Page 25")},
                          Case{40, 5, false, QStringLiteral("Page 5")}, Case{60, 0, false, {}}}) {
        const MailServerSearchPageResult result = search(QStringLiteral("inbox"), pages, c.offset);
        EXPECT_EQ(result.items.size(), c.items) << c.offset;
        EXPECT_EQ(result.totalCount, 45) << c.offset;
        EXPECT_EQ(result.hasMore, c.hasMore) << c.offset;
        if (!result.items.isEmpty()) {
            EXPECT_EQ(result.items.front().subject(), c.first) << c.offset;
            // IMAP treats INBOX without regard to case, so the lower-case name finds the folder,
            // and the hits keep the caller's spelling.
            EXPECT_EQ(result.items.front().mailboxPath(), QStringLiteral("inbox"));
        }
    }

    const QString nowhere = textOf(failureOf(service.searchFolderPage(account(), folder, {}, 0)));
    EXPECT_EQ(nowhere, QStringLiteral("FormatException: Enter at least one search filter."));
    MailServerSearchQuery query;
    query.subject = QStringLiteral("Page");
    // The query has a filter by now, so this refusal comes from the negative offset.
    EXPECT_EQ(textOf(failureOf(service.searchFolderPage(account(), folder, query, -1))),
              QStringLiteral("Invalid argument(s): Search page size must be between 1 and 30."));
    EXPECT_EQ(textOf(failureOf(service.searchFolderPage(account(), QStringLiteral("  "), query, 0))),
              QStringLiteral("FormatException: Choose a valid folder to search."));
}

TEST_F(MailSearchOnDovecot, OpeningIsLimitedToEightMiB)
{
    const QString folder = QStringLiteral("Big");
    // 8 * 1024 * 1024 bytes, the largest message that may still be opened.
    constexpr qint64 limit = 8'388'608;
    SeedMessage fits;
    fits.raw = messageOfSize(limit, "From: big@sender.test\r\nSubject: Fits\r\nMessage-ID: <fits@big.test>\r\n");
    SeedMessage over;
    over.raw = messageOfSize(limit + 1, "From: big@sender.test\r\nSubject: Over\r\nMessage-ID: <over@big.test>\r\n");
    mailseed::appendMessages(server(), alice(), folder, {fits, over});
    // Makes sure the server stored both messages with their exact sizes; the one-byte difference
    // around the limit would otherwise prove nothing.
    ASSERT_EQ(sizes(folder), (QList<qint64>{limit, limit + 1}));

    const MailServerSearchPageResult result = search(folder, [](auto& q) { q.from = QStringLiteral("big@sender"); });
    ASSERT_EQ(result.items.size(), 2);
    // The limit applies to opening and not to searching: the larger message is listed too, and
    // comes first as the one appended last.
    EXPECT_EQ(result.items[0].subject(), QStringLiteral("Over"));
    EXPECT_EQ(textOf(failureOf(service.openSearchedMail(account(), result.items[0]))),
              QStringLiteral("FormatException: This message is too large or unavailable in search preview."));
    const MailItem opened = runTask(service.openSearchedMail(account(), result.items[1]));
    EXPECT_EQ(opened.subject(), QStringLiteral("Fits"));
    EXPECT_TRUE(opened.body().startsWith(QStringLiteral("fff")));

    // Gone since the search.
    expunge(folder, quint32(*result.items[1].uid()));
    // This message opened a moment ago, so its size is not the cause. A missing message and one
    // over the limit get the same sentence.
    EXPECT_EQ(textOf(failureOf(service.openSearchedMail(account(), result.items[1]))),
              QStringLiteral("FormatException: This message is too large or unavailable in search preview."));
}

}  // namespace
