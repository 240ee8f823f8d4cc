// The server search screen's controller against a real Dovecot.

#include "tests/mail_screens/mail_screens_fixture.h"
#include "tests/support/scoped_time_zone.h"
#include "ui/date_picker.h"
#include "ui/kit_completion.h"
#include "widgets/mail_server_search_controller.h"

#include <QTimeZone>

#include <functional>

namespace {

using mailscreens::ScreensOnServers;

// Digest n is dated n days after 1 January 2024, so the last one falls on 27 February, before the
// three other messages. At twenty results a page, 57 matches need three pages of 20, 20 and 17.
constexpr int kDigests = 57;

SeedMessage seeded(const QString& from, const QString& subject, const QString& body, QDate day, bool seen)
{
    SeedMessage m;
    m.from = from;
    m.subject = subject;
    m.textBody = body;
    // Noon UTC keeps the message on the given calendar day in zones up to twelve hours behind and
    // less than twelve hours ahead, so the date filters find it on the day named here.
    m.date = QDateTime(day, QTime(12, 0), QTimeZone::utc());
    // Unread is the absence of the \Seen flag, so an unread message is stored with no flags.
    if (seen)
        m.flags = {QStringLiteral("\\Seen")};
    return m;
}

// After C++ unescaping this holds one backslash and two double quotes, the characters that an IMAP
// quoted string has to escape.
const QString kQuoted = QStringLiteral("Path C:\\temp and \"quotes\"");
// Has letters outside ASCII, so finding it shows that the search text reaches the server in a
// matching encoding.
const QString kKoeln = QStringLiteral("Grüße aus Köln");
const QString kLunch = QStringLiteral("Lunch on New Year's Eve");

// 60 messages: 57 read digests from January on, and three others.
class SearchScreen : public ScreensOnServers {
protected:
    static void SetUpTestSuite() { startServers(false); }
    void SetUp() override
    {
        ScreensOnServers::SetUp();
        // A return from the base's SetUp() does not stop this one, so without the check seed()
        // would run against servers that may not be there.
        if (HasFatalFailure() || IsSkipped())
            return;
        seed();
    }
    // Creates the folder and appends in order of date, so the order of arrival and the order of
    // date agree. Only Ann's message is unread, which the unread filter relies on. One test calls
    // this a second time, after it has deleted the folder.
    void seed()
    {
        QList<SeedMessage> messages;
        // Counting starts at 1, so Digest 1 is dated 2 January and Digest 2 is dated 3 January.
        // The case with an end date alone expects exactly these two.
        for (int n = 1; n <= kDigests; ++n)
            messages.append(seeded(QStringLiteral("Weekly Digest <digest@news.test>"), QStringLiteral("Digest %1").arg(n),
                                   QStringLiteral("issue %1").arg(n), QDate(2024, 1, 1).addDays(n), true));
        messages.append(seeded(QStringLiteral("Ann <ann@alpha.test>"), kQuoted, QStringLiteral("budget numbers"),
                               QDate(2024, 3, 5), false));
        messages.append(seeded(QStringLiteral("Jörg <joerg@beta.test>"), kKoeln, QStringLiteral("Straße und Brücke"),
                               QDate(2024, 3, 10), true));
        messages.append(seeded(QStringLiteral("carl@gamma.test"), kLunch, QStringLiteral("the invoice is attached"),
                               QDate(2024, 12, 31), true));
        dovecot().createFolder(alice(), folder);
        mailseed::appendMessages(dovecot(), alice(), folder, messages);
    }

    // The callback takes the place of the reader page: it records the message it is given and, if
    // holdReader is set, stays open until reader is completed.
    std::unique_ptr<MailServerSearchController> screen()
    {
        MailServerSearchPageArguments arguments{account(), folder, service,
                                                [this](MailItem message) -> QCoro::Task<void> {
                                                    // This lambda is a coroutine, and its captures live
                                                    // in the closure and not in the coroutine frame. The
                                                    // closure must therefore stay alive while a reader
                                                    // is being held open.
                                                    opened.append(message);
                                                    if (holdReader)
                                                        co_await reader.wait();
                                                }};
        auto controller = std::make_unique<MailServerSearchController>(std::move(arguments), &ui);
        return controller;
    }
    static QStringList subjects(const MailServerSearchController& controller)
    {
        QStringList out;
        for (const MailItem& item : controller.state().results)
            out.append(item.subject());
        return out;
    }
public:
    // Queues the answer before chooseDate() asks for it. It is public because the case tables call
    // it through a SearchScreen&, and a derived test class cannot reach a protected member through
    // a reference to its base.
    void pick(MailServerSearchController& controller, bool start, QDate day)
    {
        ui.answerViewDialog(kitDatePickerView, day);
        runTask(controller.chooseDate(start));
    }

protected:

    const QString folder = QStringLiteral("Lists");
    QList<MailItem> opened;
    bool holdReader = false;
    // Only waited on while holdReader is true. A test that holds the reader must complete this
    // before it runs the opening task to its end.
    KitCompletion reader;
};

// Every case gets a controller of its own, so filters from one case cannot narrow the next.
TEST_F(SearchScreen, EachFilterAgainstTheServer)
{
    struct Case {
        const char* what;
        std::function<void(SearchScreen&, MailServerSearchController&)> fill;
        QStringList expected;  // newest first; empty: only the count is checked
        int count;
    };
    const Case cases[] = {
        {"sender", [](auto&, auto& c) { c.setFrom(QStringLiteral("ann@alpha")); }, {kQuoted}, 1},
        {"subject with a backslash and quotes", [](auto&, auto& c) { c.setSubject(QStringLiteral("C:\\temp and \"quotes\"")); },
         {kQuoted}, 1},
        {"non-ASCII subject", [](auto&, auto& c) { c.setSubject(QStringLiteral("Köln")); }, {kKoeln}, 1},
        {"non-ASCII text", [](auto&, auto& c) { c.setText(QStringLiteral("Straße")); }, {kKoeln}, 1},
        {"text", [](auto&, auto& c) { c.setText(QStringLiteral("invoice")); }, {kLunch}, 1},
        {"unread only", [](auto&, auto& c) { c.setReadFilter(true); }, {kQuoted}, 1},
        {"read only with a subject", [](auto&, auto& c) {
             // The argument means unread: true in the case above asks for unread messages, false
             // here for read ones.
             c.setReadFilter(false);
             c.setSubject(QStringLiteral("Digest 5"));
         }, {}, 9},  // Digest 5 and 50 to 57
        {"the same start and end day searches that whole day", [](auto& t, auto& c) {
             // The end day is included. 5 March to 5 March becomes everything from the start of
             // the 5th up to the start of the 6th, which holds Ann's message from noon.
             t.pick(c, true, QDate(2024, 3, 5));
             t.pick(c, false, QDate(2024, 3, 5));
         }, {kQuoted}, 1},
        {"31 December as the end reaches the year's last day", [](auto& t, auto& c) {
             // Starting on 6 March leaves out Ann's message of the 5th. The end has to run into
             // the next year for the message of 31 December to be found.
             t.pick(c, true, QDate(2024, 3, 6));
             t.pick(c, false, QDate(2024, 12, 31));
         }, {kLunch, kKoeln}, 2},
        {"an end date alone", [](auto& t, auto& c) { t.pick(c, false, QDate(2024, 1, 3)); }, {QStringLiteral("Digest 2"),
                                                                                             QStringLiteral("Digest 1")}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto controller = screen();
        c.fill(*this, *controller);
        runTask(controller->search());
        EXPECT_EQ(controller->state().error, std::nullopt);
        EXPECT_EQ(controller->state().total, c.count);
        EXPECT_EQ(controller->state().results.size(), c.count);
        if (!c.expected.isEmpty())
            EXPECT_EQ(subjects(*controller), c.expected);
        // One arg() call replaces both %1, which is right because each case's matches fit on a
        // single page, so shown and total are the same number.
        EXPECT_EQ(controller->summary(), QStringLiteral("%1 shown \u00b7 %1 server matches").arg(c.count));
        for (const MailItem& hit : controller->state().results)
            EXPECT_TRUE(hit.body().isEmpty()) << "matches come without bodies";
    }
}

TEST_F(SearchScreen, DatesFromThePickerAndTheExclusiveEnd)
{
    ScopedTimeZone zone;
    auto controller = screen();
    EXPECT_EQ(controller->startLabel(), QStringLiteral("From date"));
    EXPECT_EQ(controller->endLabel(), QStringLiteral("Until date"));
    pick(*controller, true, QDate(2024, 3, 7));
    pick(*controller, false, QDate(2024, 12, 31));
    // An empty any is a picker closed without a date.
    ui.answerViewDialog(kitDatePickerView, std::any());
    runTask(controller->chooseDate(false));  // cancelled: the end stays

    const auto calls = ui.callsOf(ScriptedUiPort::Kind::viewDialog);
    ASSERT_EQ(calls.size(), 3);
    QList<UiDateRequest> requests;
    for (const auto& call : calls) {
        EXPECT_EQ(call.view.name, kitDatePickerView);
        requests.append(std::any_cast<UiDateRequest>(call.view.arguments));
    }
    // No date was chosen before the first request, so it opens on today. The third asks for the
    // end again and opens on the date already set, 31 December 2024.
    EXPECT_EQ(requests[0].initial, QDate::currentDate());
    EXPECT_EQ(requests[0].first, QDate(1980, 1, 1));
    EXPECT_EQ(requests[0].last, QDate(2100, 1, 1));
    EXPECT_EQ(requests[2].initial, QDate(2024, 12, 31));
    // Month and day are shown without leading zeros.
    EXPECT_EQ(controller->startLabel(), QStringLiteral("2024-3-7"));
    EXPECT_EQ(controller->endLabel(), QStringLiteral("2024-12-31"));
    const MailServerSearchQuery query = controller->query();
    EXPECT_EQ(query.since, DateTime::local(2024, 3, 7));
    // The upper bound is exclusive, so the query holds the day after the chosen end: 31 December
    // 2024 plus one day is 1 January 2025, which carries over both month and year.
    EXPECT_EQ(query.before, DateTime::local(2025, 1, 1));
}

// search() starts from the top and search(true) appends the next page to what is shown. The total
// stays at 57 while the shown count goes from 20 to 40 to 57, and the offer to load more ends
// there.
TEST_F(SearchScreen, PagesOfTwentyAppendUntilAllAreShown)
{
    auto controller = screen();
    controller->setSubject(QStringLiteral("Digest"));
    runTask(controller->search());
    EXPECT_EQ(controller->summary(), QStringLiteral("20 shown \u00b7 57 server matches"));
    EXPECT_TRUE(controller->showsLoadNext());
    EXPECT_EQ(subjects(*controller).first(), QStringLiteral("Digest 57"));
    runTask(controller->search(true));
    EXPECT_EQ(controller->summary(), QStringLiteral("40 shown \u00b7 57 server matches"));
    runTask(controller->search(true));
    EXPECT_EQ(controller->summary(), QStringLiteral("57 shown \u00b7 57 server matches"));
    EXPECT_FALSE(controller->showsLoadNext());
    QStringList expected;
    for (int n = kDigests; n >= 1; --n)
        expected.append(QStringLiteral("Digest %1").arg(n));
    // Comparing the whole list also catches a message repeated or left out where two pages meet.
    EXPECT_EQ(subjects(*controller), expected);
}

// The form is checked before a search counts as begun, so generation stays at 0 and there is no
// summary, not even one of zero matches.
TEST_F(SearchScreen, UnusableFormsStopBeforeTheServer)
{
    struct Case {
        const char* what;
        std::function<void(SearchScreen&, MailServerSearchController&)> fill;
        QString error;
    };
    const Case cases[] = {
        {"empty form", [](auto&, auto&) {}, QStringLiteral("Enter at least one search filter.")},
        {"blank fields and a read status", [](auto&, auto& c) {
             // Three spaces count as an empty field, and a read filter of none means both read and
             // unread, so no filter is left.
             c.setFrom(QStringLiteral("   "));
             c.setReadFilter(std::nullopt);
         }, QStringLiteral("Enter at least one search filter.")},
        {"end a day before the start", [](auto& t, auto& c) {
             // An end on 4 March gives an exclusive bound of 5 March, the same as the start, so
             // the range is empty. An end on the start day itself is accepted, as the filter test
             // shows.
             t.pick(c, true, QDate(2024, 3, 5));
             t.pick(c, false, QDate(2024, 3, 4));
         }, QStringLiteral("Search end date must be after start date.")},
        {"a sender filter over 160 characters", [](auto&, auto& c) { c.setFrom(QString(161, u'a')); },
         QStringLiteral("Invalid mail search filter.")},
        {"a control character", [](auto&, auto& c) { c.setText(QStringLiteral("a\tb")); },
         QStringLiteral("Invalid mail search filter.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto controller = screen();
        c.fill(*this, *controller);
        runTask(controller->search());
        EXPECT_EQ(controller->state().error, c.error);
        EXPECT_EQ(controller->state().generation, 0) << "nothing was asked of the server";
        EXPECT_FALSE(controller->state().searching);
        EXPECT_EQ(controller->summary(), std::nullopt);
    }
}

TEST_F(SearchScreen, PullingDownRepeatsTheLastSuccessfulSearch)
{
    auto controller = screen();
    // The first argument asks for the next page, the second for the last query again. Before a
    // search has succeeded there is neither, so both calls return without effect.
    runTask(controller->search(false, true));
    runTask(controller->search(true));
    EXPECT_EQ(controller->state().generation, 0) << "nothing to repeat before a success";

    controller->setText(QStringLiteral("invoice"));
    runTask(controller->search());
    // Changed in the form but not searched for. The repeat still asks for "invoice".
    controller->setText(QStringLiteral("Straße"));
    runTask(controller->search(false, true));
    EXPECT_EQ(subjects(*controller), QStringList{kLunch}) << "the last query, not the form";

    // A bad form keeps what was shown and the last query.
    controller->setText(QString(300, u'x'));
    // Refused by the form check, so neither the results nor the remembered query are touched.
    runTask(controller->search());
    EXPECT_EQ(controller->state().error, QStringLiteral("Invalid mail search filter."));
    EXPECT_EQ(subjects(*controller), QStringList{kLunch});

    // The folder is gone: a new search fails with the fixed text and an empty list.
    dovecot().doveadm({QStringLiteral("mailbox"), QStringLiteral("delete"), QStringLiteral("-s"), QStringLiteral("-u"),
                       alice(), folder});
    controller->setText(QStringLiteral("invoice"));
    // This form is valid and the failure comes from the server. Unlike a refused form, a failed
    // new search clears the results and sets both numbers of the summary to 0.
    runTask(controller->search());
    EXPECT_EQ(controller->state().error, MailServerSearchController::failedText);
    EXPECT_TRUE(controller->state().results.isEmpty());
    EXPECT_EQ(controller->summary(), QStringLiteral("0 shown \u00b7 0 server matches"));
    EXPECT_TRUE(ui.snackBarTexts().isEmpty());
}

// A failure while appending is milder than a failed new search: the first twenty results and the
// total of 57 stay, and so does the offer to load the next page.
TEST_F(SearchScreen, AFailedNextPageKeepsTheShownResults)
{
    auto controller = screen();
    controller->setSubject(QStringLiteral("Digest"));
    runTask(controller->search());
    dovecot().doveadm({QStringLiteral("mailbox"), QStringLiteral("delete"), QStringLiteral("-s"), QStringLiteral("-u"),
                       alice(), folder});
    runTask(controller->search(true));
    EXPECT_EQ(controller->state().error, MailServerSearchController::failedText);
    EXPECT_EQ(controller->state().results.size(), 20);
    EXPECT_EQ(controller->summary(), QStringLiteral("20 shown \u00b7 57 server matches"));
    EXPECT_TRUE(controller->showsLoadNext());
}

TEST_F(SearchScreen, OpeningAMatchWaitsForTheReader)
{
    auto controller = screen();
    controller->setText(QStringLiteral("invoice"));
    runTask(controller->search());
    ASSERT_EQ(controller->state().results.size(), 1);

    holdReader = true;
    auto opening = controller->open(controller->state().results.first());
    // The message is fetched from the server before the reader is called, so the test has to let
    // that run until the callback has recorded it.
    ASSERT_TRUE(testutil::waitUntil([&] { return !opened.isEmpty(); }));
    EXPECT_EQ(opened.first().subject(), kLunch);
    // Search results come without bodies, so a body here shows that open() fetched the full
    // message.
    EXPECT_EQ(opened.first().body().trimmed(), QStringLiteral("the invoice is attached"));
    EXPECT_TRUE(controller->state().opening);
    EXPECT_FALSE(controller->canSubmit());
    EXPECT_TRUE(controller->busy());
    // Both calls return without doing anything while the reader is open. The generation of 1
    // checked below is that of the search at the top.
    runTask(controller->search());
    runTask(controller->open(controller->state().results.first()));
    EXPECT_EQ(controller->state().generation, 1) << "no search while a match is open";
    EXPECT_EQ(opened.size(), 1) << "one opening at a time";

    // Must come before runTask(), because the opening waits for the reader and would not end.
    reader.complete();
    runTask(std::move(opening));
    EXPECT_FALSE(controller->state().opening);
    EXPECT_TRUE(controller->canSubmit());
    EXPECT_TRUE(ui.snackBarTexts().isEmpty());
}

TEST_F(SearchScreen, AMatchFromBeforeTheMailboxChangedGivesItsNotice)
{
    auto controller = screen();
    controller->setText(QStringLiteral("invoice"));
    runTask(controller->search());
    ASSERT_EQ(controller->state().results.size(), 1);
    // A copy, taken before the folder is replaced, that keeps the old folder's UIDVALIDITY.
    const MailItem hit = controller->state().results.first();

    dovecot().doveadm({QStringLiteral("mailbox"), QStringLiteral("delete"), QStringLiteral("-s"), QStringLiteral("-u"),
                       alice(), folder});
    // The folder has the same name and the same messages again, but a UID only means something
    // together with its UIDVALIDITY. The old hit could point to a different message, so open() has
    // to refuse it.
    seed();
    // Checks the premise: if the new folder had the old value, the test below would prove nothing.
    ASSERT_NE(qint64(dovecot().uidValidity(alice(), folder)), hit.uidValidity().value_or(0));
    runTask(controller->open(hit));
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_EQ(ui.snackBarTexts(), QStringList{MailServerSearchController::openFailedText});
    EXPECT_EQ(ui.callsOf(ScriptedUiPort::Kind::snackBar).first().snackBar.duration, std::chrono::milliseconds(4000));
    EXPECT_FALSE(controller->state().opening);
}

TEST_F(SearchScreen, LeavingWhileASearchRunsDropsItsAnswer)
{
    auto controller = screen();
    controller->setSubject(QStringLiteral("Digest"));
    auto running = controller->search();
    EXPECT_TRUE(controller->state().searching);
    // The search has been sent and its task is suspended. The answer arrives after the controller
    // is gone and must be dropped without a notice.
    controller.reset();
    runTask(std::move(running));
    EXPECT_TRUE(ui.calls().isEmpty());
}

}  // namespace
