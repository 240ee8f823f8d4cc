// The compose screen and the quick reply sending through the test Postfix:
// what the user filled in is read back from the recipients' INBOX and the
// sender's Sent folder.

#include "core/installation_settings.h"
#include "core/virtual_time.h"
#include "data/mail/service/cpanel_mail_service.h"
#include "tests/integration/postfix_send_support.h"
#include "tests/support/faulty_secure_store.h"
#include "tests/support/memory_secure_store.h"
#include "tests/support/mime_reading.h"
#include "tests/support/qstring_printer.h"
#include "tests/support/scripted_ui_port.h"
#include "tests/support/test_ca.h"
#include "widgets/compose_page_controller.h"
#include "widgets/inline_reply_box_controller.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace mimetest;
using namespace sendtest;

namespace {

// Starts from the defaults and replaces the whole current settings, so whatever was set before is
// lost. Without it the client would have no reason to accept the certificates that the test
// servers present.
void trustTestCa()
{
    InstallationSettings settings = InstallationSettings::defaults();
    settings.extraTrustedCertificates = {TestCa::shared().caCertificate()};
    InstallationSettings::setCurrent(settings);
}

// Each call builds a separate service whose IMAP limits come from quickImapLimits(20s), with the
// other options left at their defaults.
std::shared_ptr<CpanelMailService> mailService()
{
    CpanelMailServiceOptions options;
    options.imapLimits = quickImapLimits(20s);
    return std::make_shared<CpanelMailService>(options);
}

// A compose screen without a window over a store in memory.
class Composer {
public:
    // The controller is handed the addresses of ui and time. Both are declared before it, so they
    // exist when it is built and outlive it; moving them below the controller would break that.
    // One VirtualTime serves as clock and as timers, which keeps the two in step.
    Composer(MailComposeRequest arguments, SecureStorePtr store)
        : controller(std::move(arguments), ComposeServices{.store = std::move(store), .ui = &ui, .clock = &time, .timers = &time})
    {
        // The handler keeps the result and the number of snack bars shown up to that moment. A
        // notice that appears later raises the total but not this number, which is how the tests
        // tell before from after. It is set before start(), so an early close would be recorded
        // too.
        controller.setCloseHandler([this](bool sent) {
            closedWith = sent;
            snackBarsWhenClosed = ui.snackBarTexts().size();
        });
        controller.start();
        time.settle();
    }
    // Picking goes through the same path as for a user: the bytes are written to a real file, the
    // file dialog's answer is prepared, and only then does pickAttachments() run and ask for it. A
    // failed ASSERT here leaves only this helper, and the calling test goes on.
    void attach(const QString& name, const QByteArray& bytes)
    {
        const QString path = dir.filePath(name);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        // Closing flushes the buffered bytes to disk before the controller gets to see the path.
        file.close();
        ui.answerOpenFiles({UiPickedFile{.path = path, .name = name, .size = bytes.size()}});
        runTask(controller.pickAttachments());
    }

    // A fixed starting point keeps runs independent of the machine's clock. Waiting periods pass
    // only when a test advances this time.
    VirtualTime time{Instant(std::chrono::microseconds(1709634030000000))};
    ScriptedUiPort ui;
    // The directory and its files are deleted with the Composer, so it has to stay alive until the
    // send is over.
    QTemporaryDir dir;
    ComposePageController controller;
    // Empty until the close handler runs. Comparing it with true therefore fails both when the
    // screen stayed open and when it closed without sending.
    std::optional<bool> closedWith;
    // The -1 stands for "not closed yet", so a 0 proves that the screen closed and that no snack
    // bar had been shown by then.
    qsizetype snackBarsWhenClosed = -1;
};

// The servers are shared by the whole suite, so mail from one test is still in the folders when
// the next one runs. That is why the tests take counts first and compare against them, instead of
// expecting fixed totals.
class ComposeOnPostfix : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        trustTestCa();
        servers.start({}, true);
    }
    static void TearDownTestSuite() { servers.stop(); }
    void SetUp() override
    {
        QP_REQUIRE_REAL_MAIL_SERVERS();
        // A failed start in SetUpTestSuite is reported here with its error text. A fatal failure
        // in SetUp keeps the test body from running, so the bodies may dereference both servers.
        ASSERT_TRUE(servers.dovecot && servers.postfix) << servers.error;
        trustTestCa();
    }
    DovecotServer& dovecot() { return *servers.dovecot; }
    MailAccount account(const TestMailUser& user) { return accountOn(*servers.dovecot, *servers.postfix, user); }
    int inboxCount(const TestMailUser& user) { return dovecot().messageCount(user.address, QStringLiteral("INBOX")); }
    // Postfix delivers after it has accepted a message, so a finished send does not mean the mail
    // is in the INBOX yet. On a timeout the Postfix log is printed. The ASSERT ends only this
    // helper.
    void waitForInbox(const TestMailUser& user, int count)
    {
        ASSERT_TRUE(dovecot().waitForMessageCount(user.address, QStringLiteral("INBOX"), count))
            << servers.postfix->log().toStdString();
    }
    // A message that can't be parsed is only recorded as a failure and is still returned, so
    // callers assert on the result before they use it.
    Message newestIn(const TestMailUser& user)
    {
        Message message = parse(newestMessage(dovecot(), user, QStringLiteral("INBOX")).raw);
        EXPECT_TRUE(message);
        return message;
    }

    // The test framework builds a new fixture object for each test, so drafts don't carry over
    // from one test to the next, unlike the mail on the servers.
    std::shared_ptr<MemorySecureStore> memory = std::make_shared<MemorySecureStore>();
    static inline TestMailServers servers;
};

}  // namespace

// Follows one reply from the filled-in screen to three recipients and the Sent folder, then takes
// Bob's copy apart. The draft brings in some values and setField() changes others, so both ways of
// filling the screen are covered.
TEST_F(ComposeOnPostfix, AReplyWithFilesArrivesThreadedWithItsReceiptRequestAndASentCopy)
{
    const TestMailUser alice = TestMailUsers::alice();
    const TestMailUser bob = TestMailUsers::bob();
    const TestMailUser carol = TestMailUsers::carol();
    const TestMailUser dave = TestMailUsers::dave();
    const int bobBefore = inboxCount(bob);
    const int carolBefore = inboxCount(carol);
    const int daveBefore = inboxCount(dave);
    const int sentBefore = sentCount(dovecot(), alice);

    Composer compose(MailComposeRequest{.account = account(alice),
                                        .service = mailService(),
                                        .draft = {.to = bob.address,
                                                  .cc = carol.address,
                                                  .subject = QStringLiteral("  Re: Quarterly numbers "),
                                                  .body = QStringLiteral("\n\nOn Mon, Bob wrote:\n> Numbers?"),
                                                  .inReplyTo = QStringLiteral("<q2@example.test>"),
                                                  .references = QStringLiteral("<q1@example.test>")}},
                     memory);
    compose.controller.setField(ComposeField::bcc, dave.address);
    const QString body = QStringLiteral("  Here they are.\n\nOn Mon, Bob wrote:\n> Numbers?\n");
    compose.controller.setField(ComposeField::body, body);
    // Moving virtual time by 750 ms gives the autosave its chance to run. The check that follows
    // matters for later: without a stored draft, finding none after the send would prove nothing.
    compose.time.advance(750ms);
    ASSERT_TRUE(memory->values.contains(MailDraftStore::storageKey(alice.address)));
    const QByteArray sheet = QByteArray("col a,col b\n1,2\n");
    // The length 4 is passed explicitly because the text starts with a zero byte, at which a plain
    // C string would end. The result is 70004 bytes, with values above ASCII and one zero among
    // them.
    const QByteArray binary = QByteArray(70000, '\x9c') + QByteArray("\0end", 4);
    compose.attach(QStringLiteral("numbers.csv"), sheet);
    compose.attach(QStringLiteral("chart.png"), binary);
    compose.controller.setRequestReadReceipt(true);

    runTask(compose.controller.send());
    EXPECT_EQ(compose.closedWith, true);
    EXPECT_TRUE(compose.ui.snackBarTexts().isEmpty()) << compose.ui.snackBarTexts().join(QLatin1Char('|')).toStdString();
    // The draft went with the send.
    EXPECT_FALSE(memory->values.contains(MailDraftStore::storageKey(alice.address)));

    waitForInbox(bob, bobBefore + 1);
    waitForInbox(carol, carolBefore + 1);
    waitForInbox(dave, daveBefore + 1);
    // No waiting is needed here, unlike for the inboxes: the copy is stored as part of send(),
    // which has already finished.
    EXPECT_EQ(sentCount(dovecot(), alice), sentBefore + 1);
    const Message message = newestIn(bob);
    ASSERT_TRUE(message);
    // The blanks around the subject in the draft are gone, while the body below keeps its own.
    EXPECT_EQ(QString::fromUtf8(g_mime_message_get_subject(message.get())), QStringLiteral("Re: Quarterly numbers"));
    EXPECT_EQ(addresses(message.get(), GMIME_ADDRESS_TYPE_TO), QStringList{bob.address});
    EXPECT_EQ(addresses(message.get(), GMIME_ADDRESS_TYPE_CC), QStringList{carol.address});
    // Dave's inbox has grown by one, yet the copy Bob received doesn't show that he was addressed.
    EXPECT_TRUE(addresses(message.get(), GMIME_ADDRESS_TYPE_BCC).isEmpty());
    EXPECT_EQ(header(GMIME_OBJECT(message.get()), "In-Reply-To"), QStringLiteral("<q2@example.test>"));
    // The new References value is the old one followed by the message being answered: <q1> was
    // there already, and <q2> comes from inReplyTo.
    EXPECT_EQ(header(GMIME_OBJECT(message.get()), "References"), QStringLiteral("<q1@example.test> <q2@example.test>"));
    EXPECT_EQ(header(GMIME_OBJECT(message.get()), "Disposition-Notification-To"), alice.address);

    // The expected tree is multipart/mixed with three children: the plain and HTML alternatives,
    // then the two files in the order they were picked. The sizes are asserted, not just expected,
    // because the lines after them index into the lists.
    GMimeObject* top = g_mime_message_get_mime_part(message.get());
    ASSERT_EQ(mediaType(top), QStringLiteral("multipart/mixed"));
    const QList<GMimeObject*> parts = children(top);
    ASSERT_EQ(parts.size(), 3);
    ASSERT_EQ(mediaType(parts[0]), QStringLiteral("multipart/alternative"));
    const QList<GMimeObject*> alternatives = children(parts[0]);
    ASSERT_EQ(alternatives.size(), 2);
    EXPECT_EQ(mediaType(alternatives[0]), QStringLiteral("text/plain"));
    EXPECT_EQ(mediaType(alternatives[1]), QStringLiteral("text/html"));
    // The body goes exactly as typed, leading blanks and the last line feed included.
    EXPECT_EQ(QString::fromUtf8(decoded(alternatives[0])).replace(QStringLiteral("\r\n"), QStringLiteral("\n")), body);
    EXPECT_EQ(QString::fromUtf8(g_mime_part_get_filename(GMIME_PART(parts[1]))), QStringLiteral("numbers.csv"));
    EXPECT_EQ(decoded(parts[1]), sheet);
    EXPECT_EQ(QString::fromUtf8(g_mime_part_get_filename(GMIME_PART(parts[2]))), QStringLiteral("chart.png"));
    EXPECT_EQ(decoded(parts[2]), binary);
}

// Two files of 10 MiB make 20971520 bytes, exactly the limit, and are accepted. A third file of a
// single byte is turned away with a notice, and the message still goes out with the first two.
TEST_F(ComposeOnPostfix, TwentyMebibytesOfPickedFilesGoOutAndNotOneByteMore)
{
    const TestMailUser bob = TestMailUsers::bob();
    const int before = inboxCount(bob);
    const qint64 half = 10LL * 1024 * 1024;
    // The first file gets varying bytes, for example 16 at index 1 and 131 at index 8, so damaged
    // or misplaced data is easier to notice than in the second file, which is all 'z'.
    QByteArray first(half, '\0');
    for (qsizetype i = 0; i < first.size(); ++i)
        first[i] = static_cast<char>((i * 131) >> 3);
    Composer compose(MailComposeRequest{.account = account(TestMailUsers::alice()),
                                        .service = mailService(),
                                        .draft = {.to = bob.address,
                                                  .subject = QStringLiteral("Two halves")}},
                     memory);
    compose.attach(QStringLiteral("first.bin"), first);
    compose.attach(QStringLiteral("second.txt"), QByteArray(half, 'z'));
    compose.attach(QStringLiteral("one-more.txt"), QByteArray("x"));
    EXPECT_EQ(compose.ui.snackBarTexts(), QStringList{QStringLiteral("20 MB total attachment limit reached.")});
    // The refused file must not have been counted either, so the total stays at the limit.
    ASSERT_EQ(compose.controller.attachedBytes(), ComposePageController::attachmentLimit);

    runTask(compose.controller.send());
    EXPECT_EQ(compose.closedWith, true);
    waitForInbox(bob, before + 1);
    const Message message = newestIn(bob);
    ASSERT_TRUE(message);
    const QList<GMimeObject*> parts = children(g_mime_message_get_mime_part(message.get()));
    // One part for the text and two for the files. A fourth would mean that the refused file was
    // sent after all.
    ASSERT_EQ(parts.size(), 3);
    EXPECT_EQ(decoded(parts[1]), first);
    EXPECT_EQ(decoded(parts[2]), QByteArray(half, 'z'));
}

TEST_F(ComposeOnPostfix, ADraftThatCannotBeRemovedAfterTheSendIsToldOnTheScreenBelow)
{
    const TestMailUser bob = TestMailUsers::bob();
    const int before = inboxCount(bob);
    auto faulty = std::make_shared<FaultySecureStore>(memory);
    Composer compose(MailComposeRequest{.account = account(TestMailUsers::alice()),
                                        .service = mailService(),
                                        .draft = {.to = bob.address,
                                                  .subject = QStringLiteral("Cleanup")}},
                     faulty);
    compose.controller.setField(ComposeField::body, QStringLiteral("Saved first"));
    compose.time.advance(750ms);
    // Removal starts to fail only now, after the draft has been saved, so the draft is there when
    // the send tries to clean it up.
    faulty->failAll(FaultySecureStore::Operation::remove);
    runTask(compose.controller.send());
    EXPECT_EQ(compose.closedWith, true);
    // None shown at closing and one afterwards: the notice appears once the compose screen is
    // gone, and the send still counts as successful.
    EXPECT_EQ(compose.snackBarsWhenClosed, 0);
    EXPECT_EQ(compose.ui.snackBarTexts(), QStringList{QStringLiteral("Message sent, but saved draft cleanup failed.")});
    // Reads the inner store directly, past the faulty wrapper, and finds the draft still there.
    EXPECT_EQ(runTask(MailDraftStore(memory).listForAccount(TestMailUsers::alice().address)).size(), 1);
    waitForInbox(bob, before + 1);
}

// Carol is the sender of the received mail, but its Reply-To names Bob. The reply has to reach Bob
// alone, even though the received subject contains a line that looks like a Bcc header for Carol.
TEST_F(ComposeOnPostfix, AQuickReplyGoesToTheReplyToAddressWithACleanedSubject)
{
    const TestMailUser alice = TestMailUsers::alice();
    const TestMailUser bob = TestMailUsers::bob();
    const TestMailUser carol = TestMailUsers::carol();
    const int bobBefore = inboxCount(bob);
    const int carolBefore = inboxCount(carol);
    const int aliceBefore = inboxCount(alice);
    // Received mail may carry a subject that would start a header of its own.
    const MailItem received(MailItem::Fields{.sender = QStringLiteral("Carol"),
                                             .senderAddress = carol.address,
                                             .subject = QStringLiteral("Plans\r\nBcc: carol@example.test"),
                                             .messageId = QStringLiteral("<p2@example.test>"),
                                             .references = QStringLiteral("<p1@example.test>"),
                                             .replyToAddress = bob.address});
    ScriptedUiPort ui;
    int refreshes = 0;
    // The refresh callback only counts its calls. The counter and ui are declared before the
    // controller because it refers to both.
    InlineReplyBoxController reply(account(alice), mailService(), received,
                                   [&refreshes]() -> QCoro::Task<void> {
                                       ++refreshes;
                                       co_return;
                                   },
                                   &ui);
    reply.setReply(QStringLiteral("  Count me in.\n"));
    runTask(reply.send());
    // A successful reply sets the sent mark, empties the text field, ends the sending state and
    // runs the refresh once.
    EXPECT_TRUE(reply.state().sent);
    EXPECT_EQ(reply.state().reply, QString());
    EXPECT_FALSE(reply.state().sending);
    EXPECT_EQ(refreshes, 1);
    EXPECT_TRUE(ui.snackBarTexts().isEmpty()) << ui.snackBarTexts().join(QLatin1Char('|')).toStdString();

    waitForInbox(bob, bobBefore + 1);
    const StoredMessage raw = newestMessage(dovecot(), bob, QStringLiteral("INBOX"));
    // The line feed in the search text limits the match to the start of a line, so the same words
    // inside the Subject don't count.
    EXPECT_FALSE(raw.raw.contains("\nBcc:")) << raw.raw.left(1500).toStdString();
    const Message message = parse(raw.raw);
    ASSERT_TRUE(message);
    // The line break in the received subject has become a single blank, which leaves the rest as
    // ordinary subject text.
    EXPECT_EQ(QString::fromUtf8(g_mime_message_get_subject(message.get())), QStringLiteral("Re: Plans Bcc: carol@example.test"));
    EXPECT_EQ(header(GMIME_OBJECT(message.get()), "In-Reply-To"), QStringLiteral("<p2@example.test>"));
    EXPECT_EQ(header(GMIME_OBJECT(message.get()), "References"), QStringLiteral("<p1@example.test> <p2@example.test>"));
    const QList<GMimeObject*> alternatives = children(g_mime_message_get_mime_part(message.get()));
    ASSERT_EQ(alternatives.size(), 2);
    // The quick reply trims what was typed, both the leading blanks and the last line feed. The
    // compose screen sends its body unchanged.
    EXPECT_EQ(QString::fromUtf8(decoded(alternatives[0])).replace(QStringLiteral("\r\n"), QStringLiteral("\n")),
              QStringLiteral("Count me in."));

    // Nobody else got it: not the sender behind the Reply-To, and no bounce came back.
    ASSERT_TRUE(servers.postfix->waitForEmptyQueue());
    EXPECT_EQ(inboxCount(carol), carolBefore);
    EXPECT_EQ(inboxCount(alice), aliceBefore);

    // Typing again takes the mark away; a failing refresh after a reply says so.
    reply.setReply(QStringLiteral("P"));
    EXPECT_FALSE(reply.state().sent);
    InlineReplyBoxController failingRefresh(account(alice), mailService(), received,
                                            []() -> QCoro::Task<void> {
                                                throw StateError(QStringLiteral("refresh failed"));
                                                // This line is not reached, but it makes the lambda
                                                // a coroutine. The exception then travels inside the
                                                // returned task; without it the throw would leave
                                                // the call itself.
                                                co_return;
                                            },
                                            &ui);
    failingRefresh.setReply(QStringLiteral("Second"));
    runTask(failingRefresh.send());
    EXPECT_TRUE(failingRefresh.state().sent);
    // The same ui served the first reply, which showed nothing, so this list holds only the notice
    // of the second. The reply still counts as sent although the refresh failed.
    EXPECT_EQ(ui.snackBarTexts(), QStringList{QStringLiteral("Reply sent. Mail refresh failed; pull to refresh.")});
    waitForInbox(bob, bobBefore + 2);
}

// Uses servers of its own because the Dovecot setup differs from the shared one.
TEST(ComposeWithoutSentFolder, TheIncompleteSendNoticeShowsAfterTheScreenClosed)
{
    QP_REQUIRE_REAL_MAIL_SERVERS();
    trustTestCa();
    TestMailServers servers;
    DovecotOptions options;
    // With auto = no Dovecot doesn't create the Sent mailbox, and the empty special_use takes away
    // the mark by which a client could recognise one.
    options.extraConfig = "namespace inbox {\n  mailbox Sent {\n    auto = no\n    special_use =\n  }\n}\n";
    servers.start(options, true);
    ASSERT_TRUE(servers.dovecot && servers.postfix) << servers.error;
    const TestMailUser bob = TestMailUsers::bob();

    Composer compose(MailComposeRequest{.account = accountOn(*servers.dovecot, *servers.postfix, TestMailUsers::alice()),
                                        .service = mailService(),
                                        .draft = {.to = bob.address,
                                                  .subject = QStringLiteral("No copy")}},
                     std::make_shared<MemorySecureStore>());
    runTask(compose.controller.send());
    EXPECT_EQ(compose.closedWith, true);
    // The screen had closed without a notice, and the one counted below came afterwards. A missing
    // copy does not turn the send into a failure.
    EXPECT_EQ(compose.snackBarsWhenClosed, 0);
    const QList<ScriptedUiPort::Call> bars = compose.ui.callsOf(ScriptedUiPort::Kind::snackBar);
    ASSERT_EQ(bars.size(), 1);
    EXPECT_EQ(bars[0].snackBar.text, QStringLiteral("Message sent, but no Sent folder was found. Do not resend unless you "
                                                     "confirm delivery."));
    EXPECT_EQ(bars[0].snackBar.duration, 9s);
    EXPECT_TRUE(servers.dovecot->waitForMessageCount(bob.address, QStringLiteral("INBOX"), 1))
        << servers.postfix->log().toStdString();
    servers.stop();
}
