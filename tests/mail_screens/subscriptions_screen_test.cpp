// The subscriptions screen's controller and the unsubscribe routine; the
// mailto road through a real Postfix into a real Dovecot.

#include "data/mail/records/mail_unsubscribe.h"
#include "tests/mail_screens/mail_screens_fixture.h"
#include "widgets/mail_subscriptions_controller.h"
#include "widgets/mail_unsubscribe_options.h"

namespace {

using mailscreens::FakeLauncher;
using mailscreens::ScreensOnServers;

// Makes a list message in memory; nothing is stored on the server. The header has the
// List-Unsubscribe form, one or more destinations in angle brackets separated by commas. Without a
// listId the message is grouped by its sender's address. uid is 1 unless a test passes another.
MailItem listMail(const QString& sender, const QString& address, const QString& header, const QString& listId = {},
                  qint64 uid = 1)
{
    return MailItem(MailItem::Fields{.sender = sender,
                                     .senderAddress = address,
                                     .subject = QStringLiteral("News from ") + sender,
                                     .uid = uid,
                                     .uidValidity = 7,
                                     .listUnsubscribe = header,
                                     .listId = listId});
}

// Turns each list into "key=subject", so one comparison checks the key, the message that stands
// for the list, and the order of the lists.
QStringList keysOf(const QList<MailSubscriptionList>& lists)
{
    QStringList keys;
    for (const MailSubscriptionList& list : lists)
        keys.append(list.key + QLatin1Char('=') + list.message.subject());
    return keys;
}

// The key is the List-Id, or the sender's address if there is none, in lower case either way. The
// first message with a key stands for its list, and as the input is newest first, that is the
// newest. A message without a key or without a usable destination is left out.
TEST(MailSubscriptionLists, GroupedByListIdElseSender)
{
    const QString mailto = QStringLiteral("<mailto:leave@list.test>");
    const QString https = QStringLiteral("<https://list.example.com/u>");
    struct Case {
        const char* what;
        QList<MailItem> messages;  // newest first
        QStringList expected;      // key=subject of the message that stands for it
    };
    // The display name is the same for every message, so a grouping can come only from the List-Id
    // or the address.
    auto m = [](const char* subject, const char* address, const QString& header, const char* listId) {
        MailItem::Fields f{.sender = QStringLiteral("Sender"), .senderAddress = QString::fromUtf8(address),
                           .subject = QString::fromUtf8(subject), .listUnsubscribe = header,
                           .listId = QString::fromUtf8(listId)};
        return MailItem(f);
    };
    // In the first case the sender addresses differ but the List-Id joins the two messages. In the
    // case about order, message 3 falls under <a> again, which leaves 1, 2 and 4 in the order in
    // which their keys first appeared. The http case is dropped even though it has a List-Id.
    const Case cases[] = {
        {"List-Ids differing in case are one list, the newer message stands for it",
         {m("new", "a@x.test", mailto, "<News.Example.com>"), m("old", "b@x.test", https, "<news.example.com>")},
         {QStringLiteral("<news.example.com>=new")}},
        {"without List-Id by sender address, in lower case",
         {m("one", "Deals@Shop.test", https, ""), m("two", "deals@shop.test", mailto, "")},
         {QStringLiteral("deals@shop.test=one")}},
        {"plain http links are no destination",
         {m("http", "a@x.test", QStringLiteral("<http://list.example.com/u>"), "<a>"), m("ok", "b@x.test", https, "")},
         {QStringLiteral("b@x.test=ok")}},
        {"no key at all is skipped", {m("nokey", "", https, "")}, {}},
        {"lists keep the order of their first message",
         {m("1", "a@x.test", https, "<a>"), m("2", "b@x.test", https, "<b>"), m("3", "a@x.test", https, "<a>"),
          m("4", "c@x.test", mailto, "")},
         {QStringLiteral("<a>=1"), QStringLiteral("<b>=2"), QStringLiteral("c@x.test=4")}},
        {"nothing loaded", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(keysOf(findMailSubscriptionLists(c.messages)), c.expected);
    }
}

// Some tests drive the controller through screen(), others call showUnsubscribeOptions() directly.
// Both end at the same three points: the scripted port for questions and notices, the fake browser
// for opened pages, and the mailboxes for sent mail.
class SubscriptionsScreen : public ScreensOnServers {
protected:
    // The attachment and search suites pass false. This one sends mail through Postfix and waits
    // for it to arrive.
    static void SetUpTestSuite() { startServers(true); }

    // Hands over onRefresh as it is at this moment, so a test must set it before calling this.
    std::unique_ptr<MailSubscriptionsController> screen(QList<MailItem> items)
    {
        MailSubscriptionsPageArguments arguments{std::move(items), account(), service, onRefresh};
        return std::make_unique<MailSubscriptionsController>(std::move(arguments), &ui, browser.port());
    }
    // Covers plain dialogs only. The prompt before an unsubscribe mail is a view dialog and is
    // counted separately.
    QStringList dialogTitles() const
    {
        QStringList titles;
        for (const auto& call : ui.callsOf(ScriptedUiPort::Kind::dialog))
            titles.append(call.dialog.title);
        return titles;
    }
    // The message that arrived in the user's INBOX, read back in full.
    std::optional<MailItem> received(const TestMailUser& user, int count)
    {
        // Delivery goes on after the send has returned, so this waits for it. count is the number
        // of messages the INBOX should hold in all, not the number of new ones.
        if (!dovecot().waitForMessageCount(user.address, QStringLiteral("INBOX"), count))
            return std::nullopt;
        return items(QStringLiteral("INBOX"), 1, user).front();
    }

    FakeLauncher browser;
    // Empty unless a test sets it, which leaves the screen without a way to reload its messages.
    std::function<QCoro::Task<std::optional<QList<MailItem>>>()> onRefresh;
};

// Follows one message from the prompt to the recipient's mailbox. Because the header offers a web
// page too, the test also shows that nothing about the page is asked or opened once a usable
// mailto is found.
TEST_F(SubscriptionsScreen, TheMailtoRoadSendsThroughThePostfix)
{
    const TestMailUser bob = TestMailUsers::bob();
    // The mailto wins over the web page that stands first.
    const MailItem news = listMail(QStringLiteral("Northwind News"), QStringLiteral("news@northwind.test"),
                                   QStringLiteral("<https://northwind.example.com/leave>, "
                                                  "<mailto:bob@example.test?subject=Leave%20list%2042>"));
    auto controller = screen({news});
    // The answer is queued first, since unsubscribe() asks while it runs.
    ui.answerViewDialog(unsubscribeEmailView, QStringLiteral("send"));
    runTask(controller->unsubscribe(news));

    const auto prompts = ui.callsOf(ScriptedUiPort::Kind::viewDialog);
    ASSERT_EQ(prompts.size(), 1);
    EXPECT_EQ(prompts.first().view.name, QStringLiteral("unsubscribe-email"));
    // any_cast throws if the arguments have another type, so this also checks what is passed to
    // the view.
    const auto prompt = std::any_cast<MailUnsubscribeEmailPrompt>(prompts.first().view.arguments);
    EXPECT_EQ(prompt.sender, QStringLiteral("Northwind News"));
    EXPECT_EQ(prompt.text, QStringLiteral("Send an email from alice@example.test to bob@example.test? The sender may "
                                          "learn this mailbox is active, and the mailing list may take time to "
                                          "process the request."));
    EXPECT_TRUE(ui.callsOf(ScriptedUiPort::Kind::dialog).isEmpty()) << "the web page is never offered";
    EXPECT_TRUE(browser.opened.isEmpty());

    EXPECT_EQ(ui.snackBarTexts(), (QStringList{QStringLiteral("Sending unsubscribe email\u2026"),
                                               QStringLiteral("Unsubscribe email sent. The list may take time to "
                                                              "process it.")}));
    // The progress notice is short and the result stays for eight seconds. The single removal
    // checked below takes the progress notice away, so the result need not wait behind it.
    const auto bars = ui.callsOf(ScriptedUiPort::Kind::snackBar);
    EXPECT_EQ(bars[0].snackBar.duration, std::chrono::milliseconds(2000));
    EXPECT_EQ(bars[1].snackBar.duration, std::chrono::milliseconds(8000));
    EXPECT_EQ(ui.count(ScriptedUiPort::Kind::removeCurrentSnackBar), 1);

    const std::optional<MailItem> mail = received(bob, 1);
    ASSERT_TRUE(mail) << "nothing arrived";
    // The subject was percent-encoded in the link: in "list%2042" the %20 is a space and the 42
    // after it is plain text.
    EXPECT_EQ(mail->subject(), QStringLiteral("Leave list 42"));
    EXPECT_EQ(mail->senderAddress(), QStringLiteral("alice@example.test"));
    EXPECT_EQ(mail->toAddresses(), QStringList{QStringLiteral("bob@example.test")});
    // The link gives no body, so a fixed sentence with the account's own address is sent.
    EXPECT_EQ(mail->body().trimmed(), QStringLiteral("Please unsubscribe alice@example.test from this mailing list."));
    EXPECT_TRUE(mail->ccAddresses().isEmpty());
}

// A mailto naming more than one recipient does not count as a destination, whether the addresses
// are separated by a comma or a semicolon. If the header also has a web page, that is offered
// instead; if not, the user is told there is nothing to use.
TEST_F(SubscriptionsScreen, AMailtoOfSeveralAddressesIsNeverMailed)
{
    const TestMailUser bob = TestMailUsers::bob();
    const TestMailUser carol = TestMailUsers::carol();
    const MailItem both = listMail(QStringLiteral("Spray List"), QStringLiteral("spray@list.test"),
                                   QStringLiteral("<mailto:bob@example.test,carol@example.test?subject=x>, "
                                                  "<https://spray.example.com/leave?id=9>"));
    const MailItem mailOnly = listMail(QStringLiteral("Only Mail"), QStringLiteral("only@list.test"),
                                       QStringLiteral("<mailto:bob@example.test;carol@example.test>"));
    auto controller = screen({both, mailOnly});
    // Only one answer is queued, for the page of the first message. The second message has to end
    // without asking anything.
    ui.answerDialog(QStringLiteral("open"));
    runTask(controller->unsubscribe(both));
    runTask(controller->unsubscribe(mailOnly));

    EXPECT_EQ(dialogTitles(), QStringList{QStringLiteral("Open unsubscribe page?")});
    EXPECT_EQ(ui.count(ScriptedUiPort::Kind::viewDialog), 0) << "no unsubscribe mail is offered";
    EXPECT_EQ(browser.opened, QList<QUrl>{QUrl(QStringLiteral("https://spray.example.com/leave?id=9"))});
    EXPECT_EQ(ui.snackBarTexts(),
              QStringList{QStringLiteral("This message has no supported unsubscribe destination.")});
    EXPECT_EQ(dovecot().messageCount(bob.address, QStringLiteral("INBOX")), 0);
    EXPECT_EQ(dovecot().messageCount(carol.address, QStringLiteral("INBOX")), 0);
}

// Runs the unsubscribe routine without a controller. Every case has its own port and browser, so
// calls from one case cannot be counted in the next.
TEST_F(SubscriptionsScreen, TheWebRoadAsksBeforeTheBrowserOpens)
{
    struct Case {
        const char* what;
        QString header;
        // None queues no answer, which the routine has to take as a dialog that was not approved.
        std::optional<QString> answer;
        // Makes the browser report that it could not open the page. The attempt is recorded all
        // the same, so opened still lists the address.
        bool refuse;
        QStringList dialogs;
        QList<QUrl> opened;
        QStringList notices;
    };
    const QString page = QStringLiteral("https://list.example.com/u?id=1");
    const Case cases[] = {
        {"approved", QStringLiteral("<mailto:not-an-address@>, <") + page + QLatin1Char('>'), QStringLiteral("open"),
         false, {QStringLiteral("Open unsubscribe page?")}, {QUrl(page)}, {}},
        {"cancelled", QLatin1Char('<') + page + QLatin1Char('>'), std::nullopt, false,
         {QStringLiteral("Open unsubscribe page?")}, {}, {}},
        {"the browser refuses", QLatin1Char('<') + page + QLatin1Char('>'), QStringLiteral("open"), true,
         {QStringLiteral("Open unsubscribe page?")}, {QUrl(page)},
         {QStringLiteral("Could not safely open the unsubscribe page.")}},
        {"a local host only", QStringLiteral("<https://localhost/unsubscribe>"), std::nullopt, false, {}, {},
         {QStringLiteral("This message has no supported unsubscribe destination.")}},
        {"the first safe page of several", QStringLiteral("<https://127.0.0.1/u>, <") + page
                                               + QStringLiteral(">, <https://second.example.com/u>"),
         QStringLiteral("open"), false, {QStringLiteral("Open unsubscribe page?")}, {QUrl(page)}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedUiPort port;
        FakeLauncher launcher;
        launcher.refuse = c.refuse;
        if (c.answer)
            port.answerDialog(*c.answer);
        const MailItem message = listMail(QStringLiteral("Trail Club"), QStringLiteral("club@trail.test"), c.header);
        runTask(showUnsubscribeOptions(&port, launcher.port(), message, account(), service));
        QStringList titles;
        for (const auto& call : port.callsOf(ScriptedUiPort::Kind::dialog))
            titles.append(call.dialog.title);
        EXPECT_EQ(titles, c.dialogs);
        // The localhost case asks nothing, and first() must not be called on an empty list.
        if (!titles.isEmpty()) {
            const UiDialogRequest& dialog = port.callsOf(ScriptedUiPort::Kind::dialog).first().dialog;
            EXPECT_EQ(dialog.text, QStringLiteral("Open list.example.com to review unsubscribing from Trail Club? "
                                                  "Visiting the page may inform the sender that your mailbox is "
                                                  "active. No request is sent until you approve."));
            // The confirming action comes last, and this is the name by which it can be found.
            EXPECT_EQ(dialog.actions.last().objectName, QStringLiteral("confirm-open-unsubscribe-website"));
        }
        EXPECT_EQ(launcher.opened, c.opened);
        EXPECT_EQ(port.snackBarTexts(), c.notices);
    }
}

// The host rule of the link chips: a host in another script counts only as
// written in its xn-- form, and the dialog names the host as it was checked.
TEST_F(SubscriptionsScreen, LookAlikeHostsAreRefusedAndTheCheckedHostIsNamed)
{
    const QString lookAlike = QStringLiteral("\u0430\u0440\u0440\u04cf\u0435.com");  // Cyrillic
    // toAce() gives the ASCII form of the host, with its xn-- prefix, the only form in which such
    // a host is accepted.
    const QString ace = QString::fromLatin1(QUrl::toAce(lookAlike));
    // toAce() returns an empty array for a host it cannot convert, and the second case would then
    // no longer test what it says.
    ASSERT_TRUE(ace.startsWith(QStringLiteral("xn--")));
    const QString page = QStringLiteral("https://list.example.com/u?id=1");
    struct Case {
        const char* what;
        QString header;
        QString host;  // named in the dialog; empty: no page is offered
        QList<QUrl> opened;
    };
    // The refused host is passed over like a local one, so a good page after it is still offered.
    // Accepted as xn--, the host is shown in that form, where it no longer resembles the Latin
    // name. Capitals are lowered in the dialog as well as in the opened address.
    const Case cases[] = {
        {"written in Cyrillic", QStringLiteral("<https://") + lookAlike + QStringLiteral("/unsub>"), QString(), {}},
        {"written as xn--", QStringLiteral("<https://") + ace + QStringLiteral("/unsub>"), ace,
         {QUrl(QStringLiteral("https://") + ace + QStringLiteral("/unsub"))}},
        {"the next page after a look-alike",
         QStringLiteral("<https://") + lookAlike + QStringLiteral("/unsub>, <") + page + QLatin1Char('>'),
         QStringLiteral("list.example.com"), {QUrl(page)}},
        {"capitals are named as checked", QStringLiteral("<https://List.Example.COM/u?id=1>"),
         QStringLiteral("list.example.com"), {QUrl(page)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedUiPort port;
        FakeLauncher launcher;
        // Queued for the refused host too: if a dialog did appear there, the page would open and
        // the check of opened would fail as well.
        port.answerDialog(QStringLiteral("open"));
        const MailItem message = listMail(QStringLiteral("Trail Club"), QStringLiteral("club@trail.test"), c.header);
        runTask(showUnsubscribeOptions(&port, launcher.port(), message, account(), service));
        const auto dialogs = port.callsOf(ScriptedUiPort::Kind::dialog);
        if (c.host.isEmpty()) {
            EXPECT_TRUE(dialogs.isEmpty());
            EXPECT_EQ(port.snackBarTexts(),
                      QStringList{QStringLiteral("This message has no supported unsubscribe destination.")});
        } else {
            ASSERT_EQ(dialogs.size(), 1);
            // The words on both sides pin down the whole host. Without the " to " a longer host
            // that merely begins the same way would pass.
            EXPECT_TRUE(dialogs.first().dialog.text.startsWith(QStringLiteral("Open ") + c.host + QStringLiteral(" to ")))
                << dialogs.first().dialog.text.toStdString();
        }
        EXPECT_EQ(launcher.opened, c.opened);
    }
}

TEST_F(SubscriptionsScreen, AFailedSendSaysWhy)
{
    // Only the password differs from the working account, so the failure comes from the login and
    // not from the message or the address.
    MailAccount::Fields fields = account().fields();
    fields.password = QStringLiteral("wrong-password");
    const MailItem news = listMail(QStringLiteral("Northwind News"), QStringLiteral("news@northwind.test"),
                                   QStringLiteral("<mailto:bob@example.test>"));
    ui.answerViewDialog(unsubscribeEmailView, QStringLiteral("send"));
    runTask(showUnsubscribeOptions(&ui, browser.port(), news, MailAccount(fields), service));
    const QStringList notices = ui.snackBarTexts();
    // The progress notice comes first even when the send fails, so the reason is at index 1.
    ASSERT_EQ(notices.size(), 2);
    EXPECT_TRUE(notices[1].startsWith(QStringLiteral("Could not send unsubscribe email: "))) << notices[1].toStdString();
    // The reason is built from the error of a failed login, so this checks that the password does
    // not end up in a visible notice.
    EXPECT_FALSE(notices[1].contains(QStringLiteral("wrong-password")));
    EXPECT_EQ(ui.callsOf(ScriptedUiPort::Kind::snackBar)[1].snackBar.duration, std::chrono::milliseconds(8000));
}

// Goes first over and then exactly up to the limit of five. With six lists ticked the whole review
// is refused; with five, one question starts it and each list then gets a question of its own.
TEST_F(SubscriptionsScreen, FiveSelectedListsAreReviewedOneAfterAnother)
{
    QList<MailItem> messages;
    // Six lists, one more than a review allows, each with its own List-Id and uid so that none are
    // grouped together.
    for (int n = 1; n <= 6; ++n)
        messages.append(listMail(QStringLiteral("List %1").arg(n), QStringLiteral("list%1@lists.test").arg(n),
                                 QStringLiteral("<https://lists.example.com/leave/%1>").arg(n),
                                 QStringLiteral("<list%1.lists.test>").arg(n), n));
    auto controller = screen(messages);
    const QList<MailSubscriptionList> lists = controller->lists();
    ASSERT_EQ(lists.size(), 6);
    // Ticked out of order; reviewed in the order shown.
    for (int index : {5, 2, 0, 4, 1, 3})
        controller->toggle(lists[index].key);
    runTask(controller->reviewSelected());
    EXPECT_EQ(ui.snackBarTexts(), QStringList{QStringLiteral("Open a maximum of 5 lists at once to avoid spam or "
                                                             "accidentally confirming suspicious links.")});
    EXPECT_TRUE(ui.callsOf(ScriptedUiPort::Kind::dialog).isEmpty());
    // The refusal keeps all the ticks, so the user only has to remove one.
    EXPECT_EQ(controller->state().selection.size(), 6);

    // A second toggle takes the tick away again and leaves lists 1 to 5.
    controller->toggle(lists[5].key);
    // The first answer goes to the question about the whole review, the other five to the lists in
    // the order shown. Dismissing or cancelling a list's dialog skips that list only, and the next
    // one is still asked about.
    ui.answerDialog(QStringLiteral("review"));
    ui.answerDialog(std::nullopt);                 // list 1: dismissed
    ui.answerDialog(QStringLiteral("open"));       // list 2
    ui.answerDialog(QStringLiteral("cancel"));     // list 3
    ui.answerDialog(QStringLiteral("open"));       // list 4
    ui.answerDialog(QStringLiteral("open"));       // list 5
    runTask(controller->reviewSelected());
    const auto dialogs = ui.callsOf(ScriptedUiPort::Kind::dialog);
    ASSERT_EQ(dialogs.size(), 6);
    EXPECT_EQ(dialogs[0].dialog.title, QStringLiteral("Review unsubscribe requests"));
    EXPECT_EQ(dialogs[0].dialog.text, QStringLiteral("Open unsubscribe options for 5 list(s), one by one? You must "
                                                     "individually approve each destination."));
    // Dialog 0 is the question about the whole review, so list n is at index n.
    for (int n = 1; n <= 5; ++n)
        EXPECT_TRUE(dialogs[n].dialog.text.contains(QStringLiteral("from List %1?").arg(n))) << dialogs[n].dialog.text.toStdString();
    EXPECT_EQ(browser.opened, (QList<QUrl>{QUrl(QStringLiteral("https://lists.example.com/leave/2")),
                                           QUrl(QStringLiteral("https://lists.example.com/leave/4")),
                                           QUrl(QStringLiteral("https://lists.example.com/leave/5"))}));
    // A review that was started clears all the ticks, including those of lists 1 and 3, whose
    // pages were not opened.
    EXPECT_TRUE(controller->state().selection.isEmpty());
}

// Cancelling the opening question differs from cancelling a single list: no further dialog
// follows, and the selection is kept for another try.
TEST_F(SubscriptionsScreen, ACancelledReviewKeepsTheSelection)
{
    const MailItem one = listMail(QStringLiteral("One"), QStringLiteral("one@lists.test"),
                                  QStringLiteral("<https://lists.example.com/1>"));
    auto controller = screen({one});
    controller->toggle(controller->lists().first().key);
    ui.answerDialog(QStringLiteral("cancel"));
    runTask(controller->reviewSelected());
    EXPECT_EQ(ui.count(ScriptedUiPort::Kind::dialog), 1);
    EXPECT_EQ(controller->state().selection.size(), 1);
    EXPECT_TRUE(browser.opened.isEmpty());
}

TEST_F(SubscriptionsScreen, RefreshingReplacesTheListsAndClearsTheSelection)
{
    const MailItem first = listMail(QStringLiteral("One"), QStringLiteral("one@lists.test"),
                                    QStringLiteral("<https://lists.example.com/1>"));
    const MailItem second = listMail(QStringLiteral("Two"), QStringLiteral("two@lists.test"),
                                     QStringLiteral("<https://lists.example.com/2>"), {}, 2);
    // The callback captures answer and fail by reference, so changing them later steers the next
    // refresh of the same controller.
    std::optional<QList<MailItem>> answer = QList<MailItem>{first, second};
    bool fail = false;
    // The exception is thrown inside a coroutine, so it is kept in the task and reaches the
    // controller where it awaits the result.
    onRefresh = [&]() -> QCoro::Task<std::optional<QList<MailItem>>> {
        if (fail)
            throw MailConnectionException(QStringLiteral("offline"));
        co_return answer;
    };
    auto controller = screen({first});
    ASSERT_TRUE(controller->onlyList());
    controller->toggle(controller->lists().first().key);
    // Ends with two lists and no ticks, even though the ticked list is among the new ones.
    runTask(controller->refresh());
    EXPECT_EQ(controller->lists().size(), 2);
    EXPECT_FALSE(controller->onlyList());
    EXPECT_TRUE(controller->state().selection.isEmpty());

    // None stands for the items the screen was opened with.
    controller->toggle(controller->lists().first().key);
    // None and an empty list are different answers. None brings back the one item the screen was
    // opened with, while the empty list set further down leaves the screen with no lists at all.
    answer.reset();
    runTask(controller->refresh());
    EXPECT_EQ(controller->lists().size(), 1);
    EXPECT_TRUE(controller->state().selection.isEmpty());

    // The home screen switched accounts meanwhile: nothing is listed.
    answer = QList<MailItem>{};
    runTask(controller->refresh());
    EXPECT_TRUE(controller->lists().isEmpty());

    // Brings two lists back after the empty answer and ticks one, so that the failing refresh has
    // something to lose.
    controller->replaceItems({first, second});
    controller->toggle(controller->lists().last().key);
    fail = true;
    // The error is caught and shown as a notice. Lists and ticks stay, whereas the successful
    // refreshes above cleared the ticks.
    runTask(controller->refresh());
    EXPECT_EQ(ui.snackBarTexts(), QStringList{QStringLiteral("Could not refresh mailing lists. Try again.")});
    EXPECT_EQ(controller->lists().size(), 2);
    EXPECT_EQ(controller->state().selection.size(), 1);

    // Assigning nullptr empties the function. The running controller is left alone, and a new one
    // is made to receive the empty callback.
    onRefresh = nullptr;
    auto withoutReload = screen({first});
    runTask(withoutReload->refresh());
    // The port still holds the notice from the failed refresh, so two means that this refresh
    // added one. The list is left as it was.
    EXPECT_EQ(ui.snackBarTexts().size(), 2);
    EXPECT_EQ(withoutReload->lists().size(), 1);
}

}  // namespace
