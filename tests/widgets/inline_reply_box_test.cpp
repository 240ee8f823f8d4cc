/*
 * Checks the quick reply controller from subject and recipient through to the end of a send, next
 * to the full compose controller where both must say the same thing. A test sets the reply text,
 * runs send() to its end, then reads the controller's state, the notices on the UI port and the
 * refresh counter. The SMTP port in the account picks the network outcome: a refused loopback port
 * fails to connect, while a scripted server stalls after DATA. The last test replaces the scripted
 * UI port with a real window's snack bars on virtual time, so display durations can be checked
 * without waiting.
 */
#include "widgets/inline_reply_box_controller.h"

#include "core/installation_settings.h"
#include "core/virtual_time.h"
#include "data/mail/records/mail_compose_template.h"
#include "data/mail/service/cpanel_mail_service.h"
#include "data/mail/smtp/smtp_command.h"
#include "tests/support/coro.h"
#include "tests/support/dovecot_server.h"
#include "tests/support/qstring_printer.h"
#include "tests/support/quick_imap_limits.h"
#include "tests/support/quick_smtp_limits.h"
#include "tests/support/scripted_smtp_server.h"
#include "tests/support/scripted_ui_port.h"
#include "tests/support/test_ca.h"
#include "tests/widgets/compose_test_support.h"
#include "ui/kit_ui_port.h"
#include "ui/snack_bar_host.h"
#include "ui/window_layers.h"

#include <QAbstractButton>
#include <QWidget>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Only senderAddress and replyToAddress are read from the argument; any other field set by a
// caller is dropped in favour of the defaults here.
MailItem message(MailItem::Fields changes)
{
    MailItem::Fields fields{.sender = QStringLiteral("Carol"),
                            .senderAddress = QStringLiteral("carol@example.org"),
                            .subject = QStringLiteral("Plans"),
                            .messageId = QStringLiteral("<m2@example.org>"),
                            .references = QStringLiteral("<m1@example.org>")};
    // The test is for null, not empty: an address left unset keeps Carol's, while an empty but
    // non-null one replaces it.
    if (!changes.senderAddress.isNull())
        fields.senderAddress = changes.senderAddress;
    fields.replyToAddress = changes.replyToAddress;
    return MailItem(fields);
}

// An account whose outgoing server is the given local port.
MailAccount accountOnPort(quint16 port)
{
    // Both hosts are the loopback address and the IMAP port is a refused one in every account, so
    // the SMTP port alone decides how a send ends.
    return MailAccount({.email = QStringLiteral("me@example.com"),
                        .password = QStringLiteral("secret"),
                        .imapHost = QStringLiteral("127.0.0.1"),
                        .smtpHost = QStringLiteral("127.0.0.1"),
                        .useCustomServer = true,
                        .customImapPort = mailharness::refusedLoopbackPort(),
                        .customSmtpPort = port});
}

// Each call makes a separate service with short limits, so a server that stops answering is given
// up on quickly.
std::shared_ptr<CpanelMailService> quickService()
{
    CpanelMailServiceOptions options;
    options.imapLimits = quickImapLimits(2s);
    options.smtpLimits = quickSmtpLimits(300ms);
    return std::make_shared<CpanelMailService>(options);
}

// A server that takes the message to carol@example.org and then never answers.
QString stallInData()
{
    // The AUTH PLAIN line is computed from the same email and password that accountOnPort() puts
    // in the account, and the envelope names the same addresses. A change to either side has to be
    // made on both, or the dialogue no longer matches. After the message no further server reply
    // is scripted, which is the stall.
    return QStringLiteral("S: 220 mail.example.test ESMTP\nC: EHLO [127.0.0.1]\nS: 250-mail.example.test\n"
                          "S: 250 AUTH PLAIN\nC: AUTH PLAIN ")
           + QString::fromLatin1(saslPlainResponse(QStringLiteral("me@example.com"), QStringLiteral("secret")))
           + QStringLiteral("\nS: 235 2.7.0 ok\nC: MAIL FROM:<me@example.com>\nS: 250 ok\nC: RCPT TO:<carol@example.org>\n"
                            "S: 250 ok\nC: DATA\nS: 354 go\nD\nW\n");
}

class InlineReplyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Starting from defaults() rather than the current settings drops whatever an earlier test
        // installed. The test CA is added so that the TLS connection to the scripted server is
        // accepted.
        InstallationSettings settings = InstallationSettings::defaults();
        settings.extraTrustedCertificates = {TestCa::shared().caCertificate()};
        InstallationSettings::setCurrent(settings);
        // The compose screen records a failed send; never in the user's own store.
        MailDiagnostics::setStore(std::make_shared<MemorySecureStore>());
    }
    void TearDown() override { runTask(MailDiagnostics::exportLocal()); }  // lets the recording end

    // Port 0 stands for "no server" and becomes a refused loopback port. The controller keeps a
    // pointer to the fixture's ui and a callback that captures the fixture, so it must not outlive
    // the test that asked for it.
    std::unique_ptr<InlineReplyBoxController> box(MailItem item, quint16 port = 0)
    {
        return std::make_unique<InlineReplyBoxController>(
            accountOnPort(port ? port : mailharness::refusedLoopbackPort()), quickService(), std::move(item),
            [this]() -> QCoro::Task<void> {
                ++refreshes;
                // The co_return makes the lambda a coroutine; without it there would be no task to
                // return.
                co_return;
            },
            &ui);
    }

    ScriptedUiPort ui;
    int refreshes = 0;
};

}  // namespace

TEST(InlineReplySubject, ReOnlyWhenItIsNotThereYet)
{
    // The match ignores case but not position: " Re: Plans" starts with a space, so it gets a
    // second prefix and ends up with two spaces in the middle. "Reply needed" shows that the colon
    // belongs to the match.
    const std::pair<const char*, const char*> cases[] = {
        {"Plans", "Re: Plans"},     {"re: Plans", "re: Plans"}, {"RE:Plans", "RE:Plans"},
        {"Re:", "Re:"},             {"", "Re: "},               {"Reply needed", "Re: Reply needed"},
        {" Re: Plans", "Re:  Re: Plans"}, {"Fwd: Plans", "Re: Fwd: Plans"},
    };
    for (const auto& [subject, expected] : cases)
        EXPECT_EQ(mailReplySubject(QString::fromUtf8(subject)), QString::fromUtf8(expected)) << subject;
}

TEST_F(InlineReplyTest, TheRecipientIsTheReplyToAddressElseTheSender)
{
    EXPECT_EQ(box(message({.replyToAddress = QStringLiteral("list@example.org")}))->recipient(),
              QStringLiteral("list@example.org"));
    EXPECT_EQ(box(message({}))->recipient(), QStringLiteral("carol@example.org"));
}

TEST_F(InlineReplyTest, BlankRepliesDoNothingAndBadAddressesAreNamed)
{
    auto blank = box(message({}));
    // The account points at a refused port, so a send that was really tried would leave a failure
    // notice. The empty notice list therefore shows that whitespace stops it before any
    // connection.
    blank->setReply(QStringLiteral("  \n\t "));
    runTask(blank->send());
    EXPECT_FALSE(blank->state().sending);
    EXPECT_TRUE(ui.snackBarTexts().isEmpty());

    struct Case {
        const char* name;
        QString sender;
        QString replyTo;
        QString notice;
    };
    // The notices name the recipient and not the unreachable server, so the address is checked
    // before connecting. In the last case the whole Reply-To string is taken as one address; it is
    // reported in full, and the valid sender is not used as a fallback.
    const Case cases[] = {
        {"no address at all", QStringLiteral(""), QString(), QStringLiteral("Enter at least one To recipient.")},
        {"not an address", QStringLiteral("undisclosed"), QString(), QStringLiteral("Invalid recipient email address: undisclosed")},
        {"two reply-to addresses", QStringLiteral("carol@example.org"), QStringLiteral("a@example.org, b@example.org"),
         QStringLiteral("Invalid recipient email address: a@example.org, b@example.org")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = box(message({.senderAddress = c.sender, .replyToAddress = c.replyTo}));
        reply->setReply(QStringLiteral("Sounds good"));
        runTask(reply->send());
        // The port is shared by all cases and its notices pile up, so the newest one is read. With
        // an empty list, value() gets index -1 and returns an empty string, which fails the
        // comparison instead of crashing.
        EXPECT_EQ(ui.snackBarTexts().value(ui.snackBarTexts().size() - 1), c.notice);
        EXPECT_EQ(reply->state().reply, QStringLiteral("Sounds good"));
        EXPECT_FALSE(reply->state().sending);
    }
}

TEST_F(InlineReplyTest, AFailedReplyKeepsTheTextAndOnlyOneSendRunsAtATime)
{
    auto reply = box(message({}));
    reply->setReply(QStringLiteral("See you there"));
    // The task starts running when send() is called and goes on to its first suspension, so the
    // sending flag is already set before anything waits for it.
    QCoro::Task<void> first = reply->send();
    EXPECT_TRUE(reply->state().sending);
    runTask(reply->send());  // ignored while the first runs
    runTask(std::move(first));
    // A single notice is the proof that the second send() made no attempt of its own, since that
    // would have failed and reported too.
    ASSERT_EQ(ui.snackBarTexts().size(), 1);
    EXPECT_TRUE(ui.snackBarTexts()[0].startsWith(QStringLiteral("Reply not sent: Could not reach a secure SMTP server.")))
        << ui.snackBarTexts()[0].toStdString();
    EXPECT_EQ(reply->state().reply, QStringLiteral("See you there"));
    EXPECT_FALSE(reply->state().sending);
    EXPECT_FALSE(reply->state().sent);
    // The refresh callback is not run for a reply that failed.
    EXPECT_EQ(refreshes, 0);
}

// A server that takes the message and then never answers: the message may have
// gone, and both screens say so instead of inviting a second send.
TEST_F(InlineReplyTest, AStallInDataIsReportedAsUncertainDeliveryByBothScreens)
{
    const QString script = stallInData();

    ScriptedSmtpServer replyServer(script);
    auto reply = box(message({}), replyServer.port());
    reply->setReply(QStringLiteral("On my way"));
    runTask(reply->send());
    // Comparing the whole list also rules out a second notice and the "Reply not sent:" wording of
    // a plain failure.
    EXPECT_EQ(ui.snackBarTexts(), QStringList{deliveryUncertainSentence()});
    EXPECT_EQ(reply->state().reply, QStringLiteral("On my way"));
    EXPECT_FALSE(reply->state().sent);
    // The script is verified once the client has hung up, when the exchange is complete.
    runTask(replyServer.waitForDisconnect());
    EXPECT_EQ(replyServer.verify(), QString()) << replyServer.received().toStdString();

    ScriptedSmtpServer composeServer(script);
    // Compose gets its own port, because the fixture's already holds the quick reply's notice.
    ScriptedUiPort composeUi;
    auto store = std::make_shared<MemorySecureStore>();
    ComposePageController compose(MailComposeRequest{.account = accountOnPort(composeServer.port()),
                                                     .service = quickService(),
                                                     .draft = {.to = QStringLiteral("carol@example.org"),
                                                               .subject = QStringLiteral("Re: Plans"),
                                                               .body = QStringLiteral("On my way")}},
                                  ComposeServices{.store = store, .ui = &composeUi});
    bool closed = false;
    // The handler records any request to close, so the flag staying false means the screen kept
    // itself open.
    compose.setCloseHandler([&closed](bool) { closed = true; });
    compose.start();
    runTask(compose.send());
    EXPECT_EQ(composeUi.snackBarTexts().value(0), deliveryUncertainSentence());
    EXPECT_FALSE(closed);
    EXPECT_FALSE(compose.state().sent);
    EXPECT_FALSE(compose.state().sending);
    runTask(composeServer.waitForDisconnect());
    EXPECT_EQ(composeServer.verify(), QString()) << composeServer.received().toStdString();
}

// The warning that the message may have gone stays up, on the window's own
// snack bars, however long the person looks away, until they dismiss it; a
// send that plainly failed is told for the standard 4 seconds. Compose stays
// open with its text either way.
TEST_F(InlineReplyTest, TheUncertainDeliveryWarningStaysUntilDismissed)
{
    // Declared before the window so that it is destroyed after it: the snack bar host inside the
    // window holds a pointer to these timers.
    VirtualTime time;
    QWidget window;
    window.resize(800, 600);
    auto* layers = new KitWindowLayers(&window);
    layers->resize(800, 600);
    window.show();
    KitSnackBarHost* bars = layers->snackBars();
    // The virtual timers go in before the first notice is shown, so each notice's lifetime is
    // counted on them.
    bars->setTimers(&time);
    KitUiPort kit(layers);
    auto store = std::make_shared<MemorySecureStore>();
    for (const bool fromCompose : {false, true}) {
        for (const bool uncertain : {true, false}) {
            SCOPED_TRACE(testing::Message() << (fromCompose ? "compose" : "quick reply")
                                            << (uncertain ? ", stalled in DATA" : ", no server"));
            // The server exists only in the stalled rounds; without it the account gets a refused
            // port and the send plainly fails.
            std::optional<ScriptedSmtpServer> server;
            if (uncertain)
                server.emplace(stallInData());
            const MailAccount account = accountOnPort(server ? server->port() : mailharness::refusedLoopbackPort());
            if (fromCompose) {
                // The controller lives only inside this branch. It is gone before the bars are
                // examined, so the notice has to survive the screen that raised it.
                ComposePageController compose(MailComposeRequest{.account = account,
                                                                 .service = quickService(),
                                                                 .draft = {.to = QStringLiteral("carol@example.org"),
                                                                           .subject = QStringLiteral("Re: Plans"),
                                                                           .body = QStringLiteral("On my way")}},
                                              ComposeServices{.store = store, .ui = &kit});
                bool closed = false;
                compose.setCloseHandler([&closed](bool) { closed = true; });
                compose.start();
                runTask(compose.send());
                EXPECT_FALSE(closed);
                EXPECT_FALSE(compose.state().sent);
                EXPECT_EQ(compose.state().body, QStringLiteral("On my way"));
            } else {
                InlineReplyBoxController reply(account, quickService(), message({}), {}, &kit);
                reply.setReply(QStringLiteral("On my way"));
                runTask(reply.send());
                EXPECT_EQ(reply.state().reply, QStringLiteral("On my way"));
            }
            ASSERT_TRUE(bars->hasCurrent());
            if (uncertain) {
                EXPECT_EQ(bars->currentText(), deliveryUncertainSentence());
                // Far beyond the 4 seconds of an ordinary notice, so a warning with any normal
                // timeout would be gone by now.
                time.advance(30min);
                EXPECT_EQ(bars->currentText(), deliveryUncertainSentence()) << "30 minutes later";
                auto* dismiss = bars->findChild<QAbstractButton*>(QStringLiteral("kit-snack-bar-close"));
                ASSERT_TRUE(dismiss && dismiss->isVisible());
                dismiss->click();
                EXPECT_FALSE(bars->hasCurrent());
                runTask(server->waitForDisconnect());
                EXPECT_EQ(server->verify(), QString()) << server->received().toStdString();
            } else {
                EXPECT_NE(bars->currentText(), deliveryUncertainSentence());
                // The two steps enclose the limit: at 3999 ms the notice is still up, and 1 ms
                // later, at 4000 ms, it is gone.
                time.advance(3999ms);
                EXPECT_TRUE(bars->hasCurrent());
                time.advance(1ms);
                EXPECT_FALSE(bars->hasCurrent());
            }
            // Empties the host so that a leftover notice cannot satisfy the hasCurrent() check of
            // the next round.
            bars->clearAll();
        }
    }
}
