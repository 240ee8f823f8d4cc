// A message over the literal cap is listed from its parts, each fetched apart:
// what the client asks a scripted server for, and the record it makes of it.

#include "tests/mail/scripted_service_fixture.h"

#include "core/virtual_time.h"
#include "data/mail/mime/mime_mapping.h"
#include "data/mail/mime/mime_skeleton.h"

#include <gmime/gmime.h>

#include <dlfcn.h>

#include <mutex>
#include <thread>
#include <vector>

namespace {

// The threads GMime read a message on, in this process.
std::mutex parsedGuard;
QSet<std::thread::id> parsedOn;

}  // namespace

// Defined in the test binary, this stands for GMime's own for every caller
// (the mapping too), so the test sees where each message is read.
GMimeMessage* g_mime_parser_construct_message(GMimeParser* parser, GMimeParserOptions* options)
{
    using Construct = GMimeMessage* (*)(GMimeParser*, GMimeParserOptions*);
    static const auto gmimes = reinterpret_cast<Construct>(dlsym(RTLD_NEXT, "g_mime_parser_construct_message"));
    {
        std::lock_guard lock(parsedGuard);
        parsedOn.insert(std::this_thread::get_id());
    }
    return gmimes(parser, options);
}

namespace {

using Step = ScriptedImapServer::Step;
using testutil::failureOf;

class ListedApartTest : public ScriptedServiceTest {
protected:
    // The cap low enough that a message over it is sent quickly, high enough
    // for every part the record keeps.
    static constexpr qint64 kCap = 8 * 1024 * 1024;

    CpanelMailServiceOptions lowCap()
    {
        CpanelMailServiceOptions result = options();
        result.imapLimits.maxLiteralBytes = kCap;
        return result;
    }

    // Login, SELECT and the page's FETCH: message 1 small, message 2 over the cap.
    static std::vector<Step> page()
    {
        std::vector<Step> steps = pageStart(2);
        add(steps, QStringLiteral(R"(
S: * 1 FETCH (UID 10 FLAGS (\Seen) INTERNALDATE "05-Mar-2024 10:00:00 +0000" BODY[] {24}
S: Subject: One
S:
S| Body one
S: )
S: * 2 FETCH (UID 11 FLAGS () INTERNALDATE "06-Mar-2024 10:00:00 +0000" BODY[] {%1}
)").arg(kCap + 1));
        send(steps, QByteArray(kCap + 1, 'x'));
        add(steps, QStringLiteral("S: )\nS: a3 OK done\n"));
        return steps;
    }

    // One FETCH of message 2 and its answer, each literal given whole.
    static void fetch(std::vector<Step>& steps, int tag, const QByteArray& items,
                      const QList<std::pair<QByteArray, QByteArray>>& answer)
    {
        add(steps, QStringLiteral("C: a%1 FETCH 2 %2\n").arg(tag).arg(QString::fromLatin1(items)));
        QByteArray line = "* 2 FETCH (";
        for (qsizetype i = 0; i < answer.size(); ++i) {
            line += (i ? " " : "") + answer[i].first;
            if (answer[i].first.startsWith("BODY[")) {
                send(steps, line + " {" + QByteArray::number(answer[i].second.size()) + "}\r\n" + answer[i].second);
                line.clear();
            } else {
                line += ' ' + answer[i].second;
            }
        }
        send(steps, line + ")\r\n");
        add(steps, QStringLiteral("S: a%1 OK done\n").arg(tag));
    }

    static void logout(std::vector<Step>& steps, int tag)
    {
        add(steps, QStringLiteral("C: a%1 LOGOUT\nS: * BYE bye\nS: a%1 OK done\nX\n").arg(tag));
    }

    // The page listed; whatever of it GMime reads (the skeleton of the one over
    // the cap too) is read on workers only: the UI thread's work does not grow
    // with the message.
    MailItem listedApart(std::vector<Step> steps)
    {
        ScriptedImapServer server(std::move(steps), ScriptedImapServer::Mode::tls);
        {
            std::lock_guard lock(parsedGuard);
            parsedOn.clear();
        }
        const MailFetchPage page =
            runTask(CpanelMailService(lowCap()).fetchFolderPage(accountOn(server), QStringLiteral("INBOX"), 50));
        expectScriptDone(server);
        {
            std::lock_guard lock(parsedGuard);
            EXPECT_FALSE(parsedOn.contains(std::this_thread::get_id())) << "a message was read on the UI thread";
        }
        EXPECT_EQ(page.items.size(), 2);
        if (page.items.size() != 2)
            return {};
        EXPECT_EQ(page.items[1].subject(), QStringLiteral("One"));
        EXPECT_EQ(page.items[0].uid(), 11);
        return page.items[0];
    }
};

const QByteArray kHeadItems = "(UID BODYSTRUCTURE BODY.PEEK[HEADER]<0." + QByteArray::number(kMaxHeaderBytesApart) + ">)";
const QByteArray kTextBytes = QByteArray::number(3 * (kMaxStoredBodyLength + 1));  // UTF-8, 7bit
const QByteArray kEnvelope = "(NIL \"Inside\" NIL NIL NIL NIL NIL NIL NIL NIL)";

QByteArray header(const QByteArray& subject)
{
    return "From: Sam <sam@example.org>\r\nSubject: " + subject + "\r\nDate: Tue, 05 Mar 2024 10:15:00 +0100\r\n\r\n";
}

// The header asked for only as far as it is kept, cut there by the server:
// the field the cut runs through is left out, the rest are listed.
TEST_F(ListedApartTest, TheHeaderIsFetchedOnlyAsFarAsItIsKept)
{
    QByteArray whole = "From: Sam <sam@example.org>\r\nSubject: A long header\r\n";
    while (whole.size() + 200 < kMaxHeaderBytesApart)
        whole += "X-Pad: " + QByteArray(60, 'p') + "\r\n";
    // The To field begins 10 bytes before the cut.
    whole += "X-Fill: " + QByteArray(kMaxHeaderBytesApart - 10 - whole.size() - 10, 'f') + "\r\n";
    whole += "To: a@example.org, b@example.org\r\n\r\n";
    const QByteArray sent = whole.left(kMaxHeaderBytesApart);  // the server stops where it was asked to
    ASSERT_TRUE(sent.endsWith("To: a@exam"));
    const QByteArray structure = "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" 10 1 NIL NIL NIL NIL)";

    std::vector<Step> steps = page();
    fetch(steps, 4, kHeadItems, {{"UID", "11"}, {"BODYSTRUCTURE", structure}, {"BODY[HEADER]<0>", sent}});
    fetch(steps, 5, "(BODY.PEEK[1]<0." + kTextBytes + ">)", {{"BODY[1]<0>", "Its text."}});
    logout(steps, 6);
    const MailItem item = listedApart(std::move(steps));
    EXPECT_EQ(item.subject(), QStringLiteral("A long header"));
    EXPECT_EQ(item.senderAddress(), QStringLiteral("sam@example.org"));
    EXPECT_EQ(item.body(), QStringLiteral("Its text."));
    EXPECT_EQ(item.toAddresses(), QStringList{});  // cut through: no half of it
}

// A forward with no text of its own around a single part: the enclosed
// message's body is fetched as its TEXT (servers differ on its part 1.1).
TEST_F(ListedApartTest, AnEnclosedMessageIsReadFromItsText)
{
    const QByteArray structure = "((\"MESSAGE\" \"RFC822\" NIL NIL NIL \"7BIT\" 120 " + kEnvelope
                                 + " (\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" 18 1 NIL NIL NIL NIL) 5 NIL "
                                   "NIL NIL NIL) \"MIXED\" (\"BOUNDARY\" \"f\") NIL NIL NIL)";
    std::vector<Step> steps = page();
    fetch(steps, 4, kHeadItems,
          {{"UID", "11"}, {"BODYSTRUCTURE", structure}, {"BODY[HEADER]<0>", header("Fwd: single")}});
    fetch(steps, 5, "(BODY.PEEK[1.TEXT]<0." + kTextBytes + ">)", {{"BODY[1.TEXT]<0>", "The enclosed body."}});
    logout(steps, 6);
    const MailItem item = listedApart(std::move(steps));
    EXPECT_EQ(item.subject(), QStringLiteral("Fwd: single"));
    EXPECT_EQ(item.body(), QStringLiteral("The enclosed body."));
}

// Its own text reads blank: the mapping reads on into the enclosed message,
// and so does the listing, with one more fetch.
TEST_F(ListedApartTest, ABlankTextReadsOnIntoTheEnclosedMessage)
{
    const QByteArray structure = "((\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 6 2 NIL NIL NIL NIL)(\"MESSAGE\" \"RFC822\" NIL "
                                 "NIL NIL \"7BIT\" 120 " + kEnvelope
                                 + " (\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 6 1 NIL NIL NIL NIL) 5 NIL NIL NIL NIL) "
                                   "\"MIXED\" (\"BOUNDARY\" \"b\") NIL NIL NIL)";
    std::vector<Step> steps = page();
    fetch(steps, 4, kHeadItems, {{"UID", "11"}, {"BODYSTRUCTURE", structure}, {"BODY[HEADER]<0>", header("Blank")}});
    fetch(steps, 5, "(BODY.PEEK[1]<0." + kTextBytes + ">)", {{"BODY[1]<0>", "  \r\n  "}});
    fetch(steps, 6, "(BODY.PEEK[2.TEXT]<0." + kTextBytes + ">)", {{"BODY[2.TEXT]<0>", "Inner."}});
    logout(steps, 7);
    EXPECT_EQ(listedApart(std::move(steps)).body(), QStringLiteral("Inner."));
}

// The plain and the HTML part, each only as far as the record keeps of it.
// An HTML part cut there gives its text but is not kept as the HTML, though
// what came of it is short: the whole part would not be.
TEST_F(ListedApartTest, TextPartsAreFetchedOnlyAsFarAsTheRecordKeepsThem)
{
    const QByteArray structure = "((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"BASE64\" 4000000 50000 NIL NIL NIL "
                                 "NIL)(\"TEXT\" \"HTML\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" 9000000 1 NIL NIL NIL NIL) "
                                 "\"ALTERNATIVE\" (\"BOUNDARY\" \"a\") NIL NIL NIL)";
    const QByteArray htmlBytes = kTextBytes;
    const QByteArray plainBytes = QByteArray::number(3 * (kMaxStoredBodyLength + 1) * 7 / 5);  // base64
    QByteArray html = "<p>Start</p>";
    html += QByteArray(htmlBytes.toInt() - html.size(), ' ');
    std::vector<Step> steps = page();
    fetch(steps, 4, kHeadItems, {{"UID", "11"}, {"BODYSTRUCTURE", structure}, {"BODY[HEADER]<0>", header("Both")}});
    fetch(steps, 5, "(BODY.PEEK[1]<0." + plainBytes + "> BODY.PEEK[2]<0." + htmlBytes + ">)",
          {{"BODY[1]<0>", QByteArray("Plain text.").toBase64()}, {"BODY[2]<0>", html}});
    logout(steps, 6);
    const MailItem item = listedApart(std::move(steps));
    EXPECT_EQ(item.body(), QStringLiteral("Plain text."));
    EXPECT_EQ(item.htmlBody(), QString());
}

// An HTML-only message whose markup runs on past the part's first fetch (a
// style block, an inline image) gives no text there: it is fetched on, each
// step as far as all that came before, until its text came or the part
// ends, and lists as the whole message reads.
TEST_F(ListedApartTest, HtmlWhoseMarkupRunsPastItsFirstFetchIsFetchedOnToItsText)
{
    const qint64 first = kTextBytes.toLongLong();
    const auto rule = [](qint64 bytes) { return QByteArray("p{color:red} ").repeated(int(bytes / 13)); };
    struct Case {
        const char* name;
        QByteArray markup;
    };
    const Case cases[] = {
        {"a style block", "<style>" + rule(first * 3 / 2) + "</style>"},
        {"a style block past three fetches", "<style>" + rule(first * 4) + "</style>"},
        {"an inline image", "<img alt=\"\" src=\"data:image/png;base64," + QByteArray(first * 3 / 2, 'A') + "\">"},
        {"a comment", "<!-- " + QByteArray(first * 3 / 2, '-') + " -->"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray html = "<html><head>" + c.markup + "</head><body><p>Visible text of the message</p></body></html>";
        const QByteArray head = header("Styled");
        const MailItem whole = mapMimeMessage(
            {11, {}, {}, head.chopped(2) + "Content-Type: text/html; charset=utf-8\r\n\r\n" + html},
            QStringLiteral("me@example.com"), QStringLiteral("INBOX"), 9);
        ASSERT_EQ(whole.body(), QStringLiteral("Visible text of the message"));
        const QByteArray structure = "(\"TEXT\" \"HTML\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" "
                                     + QByteArray::number(html.size()) + " 1 NIL NIL NIL NIL)";
        std::vector<Step> steps = page();
        fetch(steps, 4, kHeadItems, {{"UID", "11"}, {"BODYSTRUCTURE", structure}, {"BODY[HEADER]<0>", head}});
        fetch(steps, 5, "(BODY.PEEK[1]<0." + kTextBytes + ">)", {{"BODY[1]<0>", html.left(first)}});
        int tag = 6;
        for (qint64 offset = first; offset < html.size();) {
            const qint64 step = std::min(offset, kCap - offset);
            const QByteArray at = QByteArray::number(offset);
            fetch(steps, tag++, "(BODY.PEEK[1]<" + at + '.' + QByteArray::number(step) + ">)",
                  {{"BODY[1]<" + at + '>', html.mid(offset, step)}});
            offset += step;
        }
        logout(steps, tag);
        const MailItem item = listedApart(std::move(steps));
        EXPECT_EQ(item.body(), whole.body());
        EXPECT_EQ(item.htmlBody(), whole.htmlBody());
        EXPECT_EQ(item.subject(), QStringLiteral("Styled"));
    }
}

// Its structure nested as deep as a whole message is read lists it as that
// would be; one nested deeper, of too many parts or too long, or one that
// does not read, lists it from its header, and the page's other messages
// stand. One whose line passes what a structure may take is read past as it
// comes: the header is then fetched alone.
TEST_F(ListedApartTest, AStructurePastItsBoundsListsTheMessageFromItsHeader)
{
    const QByteArray text = "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" 10 1 NIL NIL NIL NIL)";
    const auto nested = [&](int levels) {
        const QByteArray close = " \"MIXED\" (\"BOUNDARY\" \"n\") NIL NIL NIL)";
        return QByteArray(levels, '(') + text + close.repeated(levels);
    };
    const auto partIdAt = [](int depth) { return QByteArray("1.").repeated(depth).chopped(1); };
    const QByteArray small = "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 1 1)";
    struct Case {
        const char* name;
        QByteArray structure;
        QByteArray textSection;  // empty: listed from its header
        bool readPast = false;
    };
    const Case cases[] = {
        {"41 levels", nested(41), partIdAt(41)},
        {"64 levels", nested(64), partIdAt(64)},
        {"65 levels", nested(65), {}},
        {"200 levels", nested(200), {}},
        {"a part more than may be", "(" + small.repeated(kMaxBodyStructureParts) + " \"MIXED\")", {}},
        {"a part that does not read", "((\"TEXT\") " + text + " \"MIXED\")", {}},
        {"a line past what a structure may take",
         "(" + text.repeated(int(kMaxFetchLineBytesKept / text.size()) + 1) + " \"MIXED\")", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Step> steps = page();
        fetch(steps, 4, kHeadItems,
              {{"UID", "11"}, {"BODYSTRUCTURE", c.structure}, {"BODY[HEADER]<0>", header("Deep")}});
        int tag = 5;
        if (c.readPast)
            fetch(steps, tag++, "(UID BODY.PEEK[HEADER]<0." + QByteArray::number(kMaxHeaderBytesApart) + ">)",
                  {{"UID", "11"}, {"BODY[HEADER]<0>", header("Deep")}});
        if (!c.textSection.isEmpty())
            fetch(steps, tag++, "(BODY.PEEK[" + c.textSection + "]<0." + kTextBytes + ">)",
                  {{"BODY[" + c.textSection + "]<0>", "Deep text."}});
        logout(steps, tag);
        const MailItem item = listedApart(std::move(steps));
        EXPECT_EQ(item.subject(), QStringLiteral("Deep"));
        EXPECT_EQ(item.senderAddress(), QStringLiteral("sam@example.org"));
        EXPECT_EQ(item.body(), c.textSection.isEmpty() ? QString() : QStringLiteral("Deep text."));
    }
}

// A text part trickled a byte every 2 s is cut at the 25 s limit, as the
// page's own FETCH would be: a byte is no progress.
TEST_F(ListedApartTest, ATrickledPartIsCutAtTheResponseLimit)
{
    const QByteArray structure = "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" 20000 1 NIL NIL NIL NIL)";
    std::vector<Step> steps = page();
    fetch(steps, 4, kHeadItems, {{"UID", "11"}, {"BODYSTRUCTURE", structure}, {"BODY[HEADER]<0>", header("Slow")}});
    add(steps, QStringLiteral("C: a5 FETCH 2 (BODY.PEEK[1]<0.%1>)\n").arg(QString::fromLatin1(kTextBytes)));
    send(steps, "* 2 FETCH (BODY[1]<0> {20000}\r\n");
    for (int i = 0; i < 12; ++i) {
        steps.push_back({Step::Kind::pause, {}});
        send(steps, "x");
    }
    steps.push_back({Step::Kind::stall, {}});
    ScriptedImapServer server(std::move(steps), ScriptedImapServer::Mode::tls);
    VirtualTime time;
    const CpanelMailService service(onVirtualTime(lowCap(), time));
    auto listing = service.fetchFolderPage(accountOn(server), QStringLiteral("INBOX"), 50);
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(testutil::waitUntil([&] { return server.paused(); })) << server.verify().toStdString();
        time.advance(std::chrono::seconds(2));
        server.resume();
        ASSERT_TRUE(testutil::waitUntil([&] { return server.sentAll(); }));
    }
    for (int turn = 0; turn < 20; ++turn)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_FALSE(listing.isReady());
    time.advance(std::chrono::seconds(1));
    ASSERT_TRUE(testutil::waitUntil([&] {
        time.settle();
        return listing.isReady();
    }));
    const std::exception_ptr failure = failureOf(std::move(listing));
    EXPECT_EQ(describeError(failure).typeName, QStringLiteral("TimeoutException")) << textOf(failure).toStdString();
}

}  // namespace
