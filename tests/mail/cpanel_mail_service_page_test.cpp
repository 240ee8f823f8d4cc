// A page's FETCH against scripted servers: the record a message gets when its
// items come apart from its text, and what the page may read past in all.

#include "tests/mail/scripted_service_fixture.h"

#include "core/virtual_time.h"
#include "data/mail/mime/mime_mapping.h"
#include "data/mail/mime/mime_skeleton.h"

#include <vector>

namespace {

using Step = ScriptedImapServer::Step;
using testutil::failureOf;

class ServicePageTest : public ScriptedServiceTest {
protected:
    static void logout(std::vector<Step>& steps, int tag)
    {
        add(steps, QStringLiteral("C: a%1 LOGOUT\nS: * BYE bye\nS: a%1 OK done\nX\n").arg(tag));
    }
};

// ---- items apart from the text ----

const QByteArray kOne = "From: Sam <sam@example.org>\r\nSubject: One\r\n\r\nBody one\r\n";  // no Date: INTERNALDATE names it
const QByteArray kDate = "INTERNALDATE \"05-Mar-2024 10:00:00 +0000\"";

QByteArray literal(const QByteArray& bytes) { return "{" + QByteArray::number(bytes.size()) + "}\r\n" + bytes; }

// Message 1's responses, and the items and text its record reads as having
// come with.
struct ItemsCase {
    const char* name;
    QList<QByteArray> responses;
    FetchedMimeMessage readsAs;
};

void PrintTo(const ItemsCase& c, std::ostream* out) { *out << c.name; }

class ServicePageItems : public ServicePageTest, public ::testing::WithParamInterface<ItemsCase> {};

// Handed on as soon as its text came, a message's record still takes the
// items that come after it, as if they had come with it; one that never
// comes stays empty; more text for it is dropped.
TEST_P(ServicePageItems, TheRecordTakesEveryItemWhenEverItCame)
{
    const ItemsCase& c = GetParam();
    std::vector<Step> steps = pageStart(2);
    for (const QByteArray& response : c.responses)
        send(steps, response);
    const QByteArray two = "Subject: Two\r\n\r\nBody two\r\n";
    send(steps, "* 2 FETCH (UID 11 FLAGS () " + kDate + " BODY[] " + literal(two) + ")\r\na3 OK done\r\n");
    logout(steps, 4);
    ScriptedImapServer server(std::move(steps), ScriptedImapServer::Mode::tls);
    const MailFetchPage page =
        runTask(CpanelMailService(options()).fetchFolderPage(accountOn(server), QStringLiteral("INBOX"), 50));
    expectScriptDone(server);
    ASSERT_EQ(page.items.size(), 2);
    EXPECT_EQ(page.items[0].subject(), QStringLiteral("Two"));
    const MailItem expected = mapMimeMessage(c.readsAs, QStringLiteral("me@example.com"), QStringLiteral("INBOX"), 9);
    EXPECT_EQ(page.items[1].fields(), expected.fields());
    EXPECT_EQ(page.items[1].body(), QStringLiteral("Body one"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServicePageItems,
    ::testing::Values(
        ItemsCase{"all_at_once",
                  {"* 1 FETCH (UID 10 FLAGS (\\Seen) " + kDate + " BODY[] " + literal(kOne) + ")\r\n"},
                  {10, {QStringLiteral("\\Seen")}, QStringLiteral("05-Mar-2024 10:00:00 +0000"), kOne}},
        ItemsCase{"items_in_a_second_round",
                  {"* 1 FETCH (BODY[] " + literal(kOne) + ")\r\n",
                   "* 1 FETCH (UID 10 FLAGS (\\Seen \\Flagged) " + kDate + ")\r\n"},
                  {10, {QStringLiteral("\\Seen"), QStringLiteral("\\Flagged")}, QStringLiteral("05-Mar-2024 10:00:00 +0000"), kOne}},
        ItemsCase{"items_before_and_after",
                  {"* 1 FETCH (FLAGS ())\r\n", "* 1 FETCH (UID 10 BODY[] " + literal(kOne) + ")\r\n",
                   "* 1 FETCH (" + kDate + ")\r\n"},
                  {10, {}, QStringLiteral("05-Mar-2024 10:00:00 +0000"), kOne}},
        ItemsCase{"no_internaldate", {"* 1 FETCH (UID 10 FLAGS () BODY[] " + literal(kOne) + ")\r\n"}, {10, {}, {}, kOne}},
        ItemsCase{"no_uid_no_flags", {"* 1 FETCH (" + kDate + " BODY[] " + literal(kOne) + ")\r\n"},
                  {{}, {}, QStringLiteral("05-Mar-2024 10:00:00 +0000"), kOne}},
        // Another session marked it read and starred after it was handed on.
        ItemsCase{"flags_changed_after_it_was_handed_on",
                  {"* 1 FETCH (UID 10 FLAGS () " + kDate + " BODY[] " + literal(kOne) + ")\r\n",
                   "* 1 FETCH (FLAGS (\\Seen \\Flagged))\r\n"},
                  {10, {QStringLiteral("\\Seen"), QStringLiteral("\\Flagged")}, QStringLiteral("05-Mar-2024 10:00:00 +0000"), kOne}},
        ItemsCase{"text_sent_again_after_it_was_handed_on",
                  {"* 1 FETCH (UID 10 FLAGS () " + kDate + " BODY[] " + literal(kOne) + ")\r\n",
                   "* 1 FETCH (BODY[] " + literal("Subject: Again\r\n\r\nBody again\r\n") + ")\r\n"},
                  {10, {}, QStringLiteral("05-Mar-2024 10:00:00 +0000"), kOne}}),
    [](const auto& param) { return std::string(param.param.name); });

// ---- messages renumbered inside the page ----

// A row as the list shows it and as actions name it.
struct Row {
    QString subject;
    std::optional<qint64> uid;
    bool unread = false;
    bool starred = false;
    friend bool operator==(const Row&, const Row&) = default;
    friend void PrintTo(const Row& row, std::ostream* out)
    {
        *out << row.subject.toStdString() << " uid=" << (row.uid ? std::to_string(*row.uid) : "none")
             << (row.unread ? " unread" : "") << (row.starred ? " starred" : "");
    }
};

QList<Row> rowsOf(const MailFetchPage& page)
{
    QList<Row> rows;
    for (const MailItem& item : page.items)
        rows.append({item.subject(), item.uid(), item.unread(), item.starred()});
    return rows;
}

QByteArray bodyOf(const char* subject) { return "Subject: " + QByteArray(subject) + "\r\n\r\nIts body\r\n"; }

// The page's responses after its FETCH of 1:3, and the rows it lists.
struct RenumberedCase {
    const char* name;
    QList<QByteArray> responses;
    QList<Row> rows;
};

void PrintTo(const RenumberedCase& c, std::ostream* out) { *out << c.name; }

class ServicePageRenumbered : public ServicePageTest, public ::testing::WithParamInterface<RenumberedCase> {};

// An EXPUNGE moves every later message down by one: what came before it is
// kept under the numbers it came with, what comes after under the new ones,
// and the message expunged is listed no more. A record whose UID cannot be
// told (it changes, or two messages have it) is left out rather than filed
// under another message's UID.
TEST_P(ServicePageRenumbered, EachRecordKeepsItsOwnUidAndFlags)
{
    const RenumberedCase& c = GetParam();
    std::vector<Step> steps = pageStart(3);
    for (const QByteArray& response : c.responses)
        send(steps, response + "\r\n");
    send(steps, "a3 OK done\r\n");
    logout(steps, 4);
    ScriptedImapServer server(std::move(steps), ScriptedImapServer::Mode::tls);
    const MailFetchPage page =
        runTask(CpanelMailService(options()).fetchFolderPage(accountOn(server), QStringLiteral("INBOX"), 50));
    expectScriptDone(server);
    EXPECT_EQ(rowsOf(page), c.rows);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServicePageRenumbered,
    ::testing::Values(
        RenumberedCase{"texts_first_then_an_expunge_then_the_items",
                       {"* 1 FETCH (BODY[] " + literal(bodyOf("One")) + ")", "* 2 FETCH (BODY[] " + literal(bodyOf("Two")) + ")",
                        "* 3 FETCH (BODY[] " + literal(bodyOf("Three")) + ")", "* 1 EXPUNGE",
                        "* 1 FETCH (UID 11 FLAGS (\\Seen))", "* 2 FETCH (UID 12 FLAGS ())"},
                       {{"Three", 12, true, false}, {"Two", 11, false, false}}},
        RenumberedCase{"flags_after_an_expunge",
                       {"* 1 FETCH (UID 10 FLAGS () BODY[] " + literal(bodyOf("One")) + ")",
                        "* 2 FETCH (UID 11 FLAGS () BODY[] " + literal(bodyOf("Two")) + ")",
                        "* 3 FETCH (UID 12 FLAGS () BODY[] " + literal(bodyOf("Three")) + ")", "* 2 EXPUNGE",
                        "* 2 FETCH (FLAGS (\\Seen \\Flagged))"},
                       {{"Three", 12, false, true}, {"One", 10, true, false}}},
        RenumberedCase{"two_expunges_in_between",
                       {"* 3 FETCH (BODY[] " + literal(bodyOf("Three")) + ")", "* 1 FETCH (BODY[] " + literal(bodyOf("One")) + ")",
                        "* 2 EXPUNGE", "* 2 FETCH (UID 12 FLAGS ())", "* 1 EXPUNGE", "* 1 FETCH (UID 12 FLAGS (\\Seen))"},
                       {{"Three", 12, false, false}}},
        RenumberedCase{"a_uid_that_changes",
                       {"* 1 FETCH (UID 10 BODY[] " + literal(bodyOf("One")) + ")", "* 1 FETCH (UID 11 FLAGS ())",
                        "* 2 FETCH (UID 12 FLAGS () BODY[] " + literal(bodyOf("Two")) + ")",
                        "* 3 FETCH (UID 13 FLAGS () BODY[] " + literal(bodyOf("Three")) + ")"},
                       {{"Three", 13, true, false}, {"Two", 12, true, false}}},
        RenumberedCase{"two_messages_with_one_uid",
                       {"* 1 FETCH (UID 10 FLAGS () BODY[] " + literal(bodyOf("One")) + ")",
                        "* 2 FETCH (UID 10 FLAGS () BODY[] " + literal(bodyOf("Two")) + ")",
                        "* 3 FETCH (UID 12 FLAGS () BODY[] " + literal(bodyOf("Three")) + ")"},
                       {{"Three", 12, true, false}}}),
    [](const auto& param) { return std::string(param.param.name); });

// A message over the cap is fetched apart by the number it has then, not
// the one it came with.
TEST_F(ServicePageTest, AMessageListedFromItsPartsIsFetchedByItsNumberNow)
{
    constexpr qint64 kCap = 4096;
    std::vector<Step> steps = pageStart(3);
    send(steps, "* 1 FETCH (UID 10 FLAGS () BODY[] " + literal(bodyOf("One")) + ")\r\n");
    send(steps, "* 2 FETCH (UID 11 FLAGS () BODY[] " + literal(bodyOf("Two")) + ")\r\n");
    send(steps, "* 3 FETCH (UID 12 FLAGS () BODY[] {" + QByteArray::number(kCap + 1) + "}\r\n" + QByteArray(kCap + 1, 'x')
                    + ")\r\n* 1 EXPUNGE\r\na3 OK done\r\n");
    add(steps, QStringLiteral("C: a4 FETCH 2 (UID BODYSTRUCTURE BODY.PEEK[HEADER]<0.%1>)\n").arg(kMaxHeaderBytesApart));
    send(steps, "* 2 FETCH (UID 12 BODY[HEADER]<0> " + literal("Subject: Large\r\n\r\n") + ")\r\na4 OK done\r\n");
    logout(steps, 5);
    ScriptedImapServer server(std::move(steps), ScriptedImapServer::Mode::tls);
    CpanelMailServiceOptions capped = options();
    capped.imapLimits.maxLiteralBytes = kCap;
    const MailFetchPage page =
        runTask(CpanelMailService(capped).fetchFolderPage(accountOn(server), QStringLiteral("INBOX"), 50));
    expectScriptDone(server);
    EXPECT_EQ(rowsOf(page), (QList<Row>{{"Large", 12, true, false}, {"Two", 11, true, false}}));
}

// ---- what a server sends past what was asked ----

// More text for a message already handed on is dropped, and is no progress:
// a server that keeps sending it holds the page no longer than silence.
TEST_F(ServicePageTest, TextSentAgainForAMessageHandedOnIsNoProgress)
{
    std::vector<Step> steps = pageStart(2);
    send(steps, "* 1 FETCH (UID 10 FLAGS () " + kDate + " BODY[] " + literal(kOne) + ")\r\n");
    const QByteArray again = "Subject: Again\r\n\r\n" + QByteArray(16 * 1024, 'a') + "\r\n";
    for (int i = 0; i < 4; ++i) {
        steps.push_back({Step::Kind::pause, {}});
        send(steps, "* 1 FETCH (BODY[] " + literal(again) + ")\r\n");
    }
    steps.push_back({Step::Kind::stall, {}});
    ScriptedImapServer server(std::move(steps), ScriptedImapServer::Mode::tls);
    VirtualTime time;
    const CpanelMailService service(onVirtualTime(options(), time));
    auto listing = service.fetchFolderPage(accountOn(server), QStringLiteral("INBOX"), 50);
    for (int i = 0; i < 4 && !listing.isReady(); ++i) {
        ASSERT_TRUE(testutil::waitUntil([&] { return server.paused() || listing.isReady(); }));
        if (listing.isReady())
            break;
        time.advance(std::chrono::seconds(10));
        if (listing.isReady())
            break;
        server.resume();
        ASSERT_TRUE(testutil::waitUntil([&] { return server.sentAll() || listing.isReady(); }));
        for (int turn = 0; turn < 20; ++turn)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    ASSERT_TRUE(testutil::waitUntil([&] {
        time.settle();
        return listing.isReady();
    }));
    const std::exception_ptr failure = failureOf(std::move(listing));
    EXPECT_EQ(describeError(failure).typeName, QStringLiteral("TimeoutException")) << textOf(failure).toStdString();
}

// The header of a message over the cap is asked for up to what is kept of
// it, and held to that however much of it the server sends.
TEST_F(ServicePageTest, TheHeaderOfAMessageOverTheCapIsHeldToWhatIsKept)
{
    constexpr qint64 kCap = 4 * 1024 * 1024;
    QByteArray header = "From: Sam <sam@example.org>\r\nSubject: Long header\r\n";
    while (header.size() < 3 * kMaxHeaderBytesApart)
        header += "X-Pad: " + QByteArray(60, 'p') + "\r\n";
    header += "To: a@example.org\r\n\r\n";
    std::vector<Step> steps = pageStart(2);
    send(steps, "* 1 FETCH (UID 10 FLAGS () " + kDate + " BODY[] {" + QByteArray::number(kCap + 1) + "}\r\n"
                    + QByteArray(kCap + 1, 'x') + ")\r\n* 2 FETCH (UID 11 FLAGS () " + kDate + " BODY[] " + literal(kOne)
                    + ")\r\na3 OK done\r\n");
    add(steps, QStringLiteral("C: a4 FETCH 1 (UID BODYSTRUCTURE BODY.PEEK[HEADER]<0.%1>)\n").arg(kMaxHeaderBytesApart));
    send(steps, "* 1 FETCH (UID 10 BODY[HEADER]<0> " + literal(header) + ")\r\na4 OK done\r\n");
    logout(steps, 5);
    ScriptedImapServer server(std::move(steps), ScriptedImapServer::Mode::tls);
    CpanelMailServiceOptions capped = options();
    capped.imapLimits.maxLiteralBytes = kCap;
    const MailFetchPage page =
        runTask(CpanelMailService(capped).fetchFolderPage(accountOn(server), QStringLiteral("INBOX"), 50));
    expectScriptDone(server);
    ASSERT_EQ(page.items.size(), 2);
    EXPECT_EQ(page.items[1].subject(), QStringLiteral("Long header"));
    EXPECT_EQ(page.items[1].toAddresses(), QStringList{});  // past what is kept
}

// A response read past for its lines is drawn from the page's allowance as
// it comes: one without end fails the page once the allowance is spent,
// rather than when the response limit finds the server silent.
TEST_F(ServicePageTest, LinesReadPastAreDrawnFromTheAllowanceAsTheyCome)
{
    constexpr qint64 kCap = 4096;  // an allowance of 64 KiB
    std::vector<Step> steps = pageStart(2);
    QByteArray flags = "* 1 FETCH (UID 10 FLAGS (";
    while (flags.size() < kMaxFetchLineBytesKept + 32 * kCap)
        flags += "\\Seen ";
    send(steps, flags);
    steps.push_back({Step::Kind::stall, {}});
    ScriptedImapServer server(std::move(steps), ScriptedImapServer::Mode::tls);
    CpanelMailServiceOptions capped = options();
    capped.imapLimits.maxLiteralBytes = kCap;
    capped.imapLimits.response = std::chrono::seconds(60);
    const std::exception_ptr failure =
        failureOf(CpanelMailService(capped).fetchFolderPage(accountOn(server), QStringLiteral("INBOX"), 50));
    EXPECT_EQ(textOf(failure), QStringLiteral("Messages in this folder are too large to load."));
}

// ---- what a page may read past ----

// Sixteen times the cap in all, for the page's FETCH and the FETCHes of the
// messages listed from their parts together: fifteen messages just over the
// cap list, a sixteenth passes it, and so does more read past while the
// fifteen are listed.
struct ReadPastCase {
    const char* name;
    int overCap;          // messages 1..overCap are over the cap; one small message follows
    bool headerOverCap;   // the first one's header, asked for apart, is over the cap too
    bool lists;
};

void PrintTo(const ReadPastCase& c, std::ostream* out) { *out << c.name; }

class ServicePageReadPast : public ServicePageTest, public ::testing::WithParamInterface<ReadPastCase> {};

TEST_P(ServicePageReadPast, IsBoundForTheWholePage)
{
    const ReadPastCase& c = GetParam();
    constexpr qint64 kCap = 4096;
    const QByteArray headItems = "(UID BODYSTRUCTURE BODY.PEEK[HEADER]<0." + QByteArray::number(kMaxHeaderBytesApart) + ">)";
    const int exists = c.overCap + 1;
    std::vector<Step> steps = pageStart(exists);
    const auto head = [](int sequence) {
        return "* " + QByteArray::number(sequence) + " FETCH (UID " + QByteArray::number(100 + sequence) + " FLAGS () "
               + kDate + " BODY[] ";
    };
    for (int i = 1; i <= c.overCap; ++i) {
        send(steps, head(i) + "{" + QByteArray::number(kCap + 1) + "}\r\n");
        if (!c.lists && !c.headerOverCap && i == c.overCap) {
            steps.push_back({Step::Kind::stall, {}});  // refused as it is announced
            break;
        }
        send(steps, QByteArray(kCap + 1, 'x') + ")\r\n");
    }
    if (c.lists || c.headerOverCap) {
        send(steps, head(exists) + literal("Subject: Small\r\n\r\nSmall\r\n") + ")\r\na3 OK done\r\n");
        for (int i = 1; i <= c.overCap; ++i) {
            add(steps, QStringLiteral("C: a%1 FETCH %2 %3\n").arg(i + 3).arg(i).arg(QString::fromLatin1(headItems)));
            const QByteArray header = "Subject: Large " + QByteArray::number(i) + "\r\n\r\n";
            if (c.headerOverCap && i == 1) {
                send(steps, "* 1 FETCH (UID 101 BODY[HEADER]<0> {" + QByteArray::number(kCap + 1) + "}\r\n");
                steps.push_back({Step::Kind::stall, {}});
                break;
            }
            send(steps, "* " + QByteArray::number(i) + " FETCH (UID " + QByteArray::number(100 + i) + " BODY[HEADER]<0> "
                            + literal(header) + ")\r\n");
            add(steps, QStringLiteral("S: a%1 OK done\n").arg(i + 3));
        }
        if (c.lists)
            logout(steps, c.overCap + 4);
    }
    ScriptedImapServer server(std::move(steps), ScriptedImapServer::Mode::tls);
    CpanelMailServiceOptions capped = options();
    capped.imapLimits.maxLiteralBytes = kCap;
    const CpanelMailService service(capped);
    if (!c.lists) {
        const std::exception_ptr failure = failureOf(service.fetchFolderPage(accountOn(server), QStringLiteral("INBOX"), 50));
        EXPECT_EQ(textOf(failure), QStringLiteral("Messages in this folder are too large to load."));
        expectScriptDone(server);
        return;
    }
    const MailFetchPage page = runTask(service.fetchFolderPage(accountOn(server), QStringLiteral("INBOX"), 50));
    expectScriptDone(server);
    ASSERT_EQ(page.items.size(), exists);
    EXPECT_EQ(page.items[0].subject(), QStringLiteral("Small"));
    for (int i = 1; i <= c.overCap; ++i)
        EXPECT_EQ(page.items[exists - i].subject(), QStringLiteral("Large %1").arg(i));
}

INSTANTIATE_TEST_SUITE_P(Cases, ServicePageReadPast,
                         ::testing::Values(ReadPastCase{"fifteen_over_the_cap", 15, false, true},
                                           ReadPastCase{"sixteen_over_the_cap", 16, false, false},
                                           ReadPastCase{"fifteen_and_a_header_over_the_cap", 15, true, false}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
