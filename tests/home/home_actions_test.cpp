// Acting on messages against Dovecot: single actions with the server's own
// answer read back in a second session, the action sheet, opening a message,
// deletions, Empty Trash and bulk actions.

#include "tests/home/home_fixture.h"

#include "data/mail/service/friendly_mail_error.h"
#include "main/mail_home_pages.h"
#include "main/mail_home_view_state.h"
#include "tests/widgets/reading_test_support.h"
#include "widgets/choose_mail_pdf_style.h"
#include "widgets/mail_detail_controller.h"

namespace {

// Runs message actions through the home controller and compares its list, caches and notices with
// what a separate session reads from the server. A test seeds mail, brings Alice's account up in a
// folder, acts, and waits for the work to settle before it compares; subjects identify a message
// on both sides. Where timing matters, a fetch, dialog, sheet or the action itself is left
// unfinished while the test switches folder or starts something else. The last test needs no
// mailbox and sends a message to a fake printer. Notices and events build up within a test, so
// checks use the last one or a count taken before.
const QString inbox = QStringLiteral("INBOX");
const QString junk = QStringLiteral("Junk");
const QString archive = QStringLiteral("Archive");
const QString trash = QStringLiteral("Trash");
const QString drafts = QStringLiteral("Drafts");

// Keeps two views of a message apart: shown() looks in the controller's list and onServer() asks
// the server. An action that changed one without the other is caught by comparing them.
class ActionsTest : public HomeDovecotTest {
protected:
    // Alice's account shown with its folders, in `folder`.
    void showAlice(const QString& folder = inbox)
    {
        storeCountedAccounts({account()});
        started();
        ASSERT_TRUE(settled());
        // folderNamed() searches the state's folder list, so the list has to be there before
        // another folder can be selected.
        ASSERT_TRUE(testutil::waitUntil([&] { return !state().folders.isEmpty(); }));
        if (folder != inbox)
            runTask(home->_selectFolder(folderNamed(folder)));
        ASSERT_TRUE(settled());
    }
    // Brings the fixture back for another run within the same test. The controller goes first,
    // since it works with the members reset after it. Mail on the server and entries already in
    // the store stay, so runs have to tell their messages apart themselves.
    void restart()
    {
        home.reset();
        memory->values.clear();
        mail.log.clear();
        mail.hideFolders.clear();
        store->clearRules();
    }
    MailFolder folderNamed(const QString& path) const
    {
        for (const MailFolder& folder : state().folders) {
            if (folder.path == path)
                return folder;
        }
        QStringList paths;
        for (const MailFolder& folder : state().folders)
            paths.append(folder.path);
        ADD_FAILURE() << "no folder " << str(path) << " among " << str(paths.join(u','));
        return MailFolder{.displayName = path, .path = path};
    }
    // Takes the first exact match in the loaded list. A message further down the mailbox that has
    // not been loaded counts as absent, and callers that dereference the result rely on the
    // message being listed.
    std::optional<MailItem> shown(const QString& subject) const
    {
        for (const MailItem& item : state().messages) {
            if (item.subject() == subject)
                return item;
        }
        return std::nullopt;
    }
    // The folder as a second session sees it.
    QList<MailItem> onServer(const QString& folder, const TestMailUser& user = TestMailUsers::alice()) const
    {
        // A service object of its own makes the request, so none of the controller's memory is
        // involved. A page of 200 holds a whole folder here, the largest having 120 messages.
        return runTask(CpanelMailService().fetchFolderPage(account(user), folder, 200)).items;
    }
    std::optional<MailItem> onServer(const QString& folder, const QString& subject) const
    {
        for (const MailItem& item : onServer(folder)) {
            if (item.subject() == subject)
                return item;
        }
        return std::nullopt;
    }
    // Makes a copy that matches nothing on the server: the UID validity moves by 7, for example
    // from 1 to 8, and the Message-ID and subject change as well. Acting on it gets a refusal
    // while the real message stays untouched.
    static MailItem stale(const MailItem& item)
    {
        MailItem::Fields fields = item.fields();
        fields.uidValidity = item.uidValidity().value_or(1) + 7;
        fields.messageId = QStringLiteral("<nowhere@example.test>");
        fields.subject += QStringLiteral(" (changed)");
        return MailItem(fields);
    }
    QString cacheKey(const QString& folder) const { return SecureAccountVault::_cacheKey(alice(), folder); }
};

// Every single action, while the folder stays shown and after the user moved
// to another folder, with the server taking it and refusing it.
TEST_F(ActionsTest, EachActionChangesTheServerAndTheListOnlyWhileStillShown)
{
    // Separates the flag changes, after which the message stays where it is, from a move and a
    // deletion, after which it has to be found in the destination folder.
    enum class Expect { unread, read, starred, movedTo, deleted };
    struct Case {
        QString action;
        QString from;
        QStringList flags;  // the message's flags when seeded
        Expect expect;
        QString destination;
        QString notice;
    };
    const QList<Case> cases{
        {QStringLiteral("read"), inbox, {}, Expect::read, {}, QStringLiteral("Marked as read.")},
        {QStringLiteral("unread"), inbox, {QStringLiteral("\\Seen")}, Expect::unread, {},
         QStringLiteral("Marked as unread.")},
        {QStringLiteral("star"), inbox, {}, Expect::starred, {}, QStringLiteral("Star updated.")},
        {QStringLiteral("archive"), inbox, {}, Expect::movedTo, archive, QStringLiteral("Message moved.")},
        {QStringLiteral("spam"), inbox, {}, Expect::movedTo, junk, QStringLiteral("Message moved.")},
        {QStringLiteral("not_spam"), junk, {}, Expect::movedTo, inbox, QStringLiteral("Message moved to Inbox.")},
        {QStringLiteral("delete"), inbox, {}, Expect::deleted, trash,
         QStringLiteral("Message deleted or moved to Trash.")},
    };
    // Numbers the messages over all 7 × 2 × 2 = 28 runs, from "Case 1" to "Case 28". The mailboxes
    // are not emptied between runs, so a subject must not be used twice.
    int n = 0;
    for (const Case& c : cases) {
        for (const bool switched : {false, true}) {
            for (const bool refused : {false, true}) {
                SCOPED_TRACE(str(c.action) + (switched ? " switched away" : " still shown")
                             + (refused ? " refused" : " taken"));
                const QString subject = QStringLiteral("Case %1").arg(++n);
                SeedMessage seedMessage;
                seedMessage.subject = subject;
                seedMessage.flags = c.flags;
                // Appended before the controller starts, so the first load already lists it.
                mailseed::appendMessage(server(), alice(), c.from, seedMessage);
                restart();
                showAlice(c.from);
                const std::optional<MailItem> listed = shown(subject);
                ASSERT_TRUE(listed.has_value());
                // The refusal comes from the altered copy and not from a fault in the connection,
                // so the rest of the session works as usual.
                const MailItem target = refused ? stale(*listed) : *listed;
                // Plants an old snapshot of the destination. Without one, the later check that a
                // move drops it would prove nothing.
                if (!c.destination.isEmpty() && c.destination != c.from)
                    storeCache(alice(), c.destination, {message(QStringLiteral("Old"), 1, c.destination)});
                // Both baselines are taken after the start, so what the start itself reported is
                // left out.
                const qsizetype noticesBefore = ui.snackBarTexts().size();
                const qsizetype eventsBefore = events().count(QStringLiteral("mail_action"));

                // The task starts running here and is not waited for yet, so the switch of folder
                // below happens while the action is in flight.
                auto running = home->_actOnMail(target, c.action);
                if (switched)
                    spawn(home->_selectFolder(folderNamed(drafts)));
                const bool result = finish(std::move(running));
                ASSERT_TRUE(settled());

                const QStringList notices = ui.snackBarTexts().mid(noticesBefore);
                // Reading and unreading set the state outright. For the others it stays as seeded:
                // the starred message had no \Seen flag, so it must still be unread.
                const bool unreadAfter = c.expect == Expect::read     ? false
                                         : c.expect == Expect::unread ? true
                                                                      : !c.flags.contains(QStringLiteral("\\Seen"));
                // The result tells whether the server took the action, whether or not the user has
                // since moved to another folder.
                EXPECT_EQ(result, !refused);
                // The server: read back by a session of its own.
                const std::optional<MailItem> left = onServer(c.from, subject);
                if (refused) {
                    ASSERT_TRUE(left.has_value()) << "nothing changed";
                    // A refused action must leave the flags exactly as they were seeded; only the
                    // unread case starts with \Seen.
                    EXPECT_EQ(left->unread(), !c.flags.contains(QStringLiteral("\\Seen")));
                    EXPECT_FALSE(left->starred());
                    // A refused deletion has its own sentence, checked below, so it is let through
                    // here. The others show the server's message in the wording of
                    // friendlyMailError.
                    EXPECT_TRUE(c.action == u"delete" || notices.contains(friendlyMailError(MailConnectionException(
                                                             QStringLiteral("This message changed on the server. "
                                                                            "Refresh the folder before modifying or "
                                                                            "moving it.")))))
                        << str(notices.join(u'|'));
                    if (c.action == u"delete") {
                        EXPECT_TRUE(notices.contains(QStringLiteral(
                            "No matching live email on the server. Check your connection and refresh.")));
                    } else {
                        // One refused action records exactly one event, even when the user has
                        // switched away and sees another folder.
                        EXPECT_EQ(events().count(QStringLiteral("mail_action")), eventsBefore + 1);
                    }
                    EXPECT_FALSE(notices.contains(c.notice));
                } else if (c.expect == Expect::movedTo || c.expect == Expect::deleted) {
                    EXPECT_FALSE(left.has_value());
                    // Gone from the source is not enough: the message has to turn up in the
                    // destination, or it would have been lost.
                    EXPECT_TRUE(onServer(c.destination, subject).has_value());
                    if (c.expect == Expect::movedTo)
                        EXPECT_FALSE(stored(cacheKey(c.destination)).has_value()) << "the destination's cache goes";
                } else {
                    ASSERT_TRUE(left.has_value());
                    EXPECT_EQ(left->unread(), unreadAfter);
                    EXPECT_EQ(left->starred(), c.expect == Expect::starred);
                }

                // The list and the notice: only while the folder is still the shown one.
                if (switched) {
                    EXPECT_EQ(state().folderPath, drafts);
                    // The message was never in Drafts, so finding it there would mean that the
                    // finished action wrote into the wrong list.
                    EXPECT_FALSE(shown(subject).has_value());
                    // A deletion is reported wherever the user is: it runs behind the blocking dialog.
                    if (c.action != u"delete")
                        EXPECT_FALSE(notices.contains(c.notice)) << str(notices.join(u'|'));
                } else if (!refused) {
                    EXPECT_TRUE(notices.contains(c.notice)) << str(notices.join(u'|'));
                    const std::optional<MailItem> after = shown(subject);
                    if (c.expect == Expect::movedTo || c.expect == Expect::deleted) {
                        EXPECT_FALSE(after.has_value());
                    } else {
                        // A flag change keeps the message in the list and updates it there, in
                        // line with what the server said above.
                        ASSERT_TRUE(after.has_value());
                        EXPECT_EQ(after->unread(), unreadAfter);
                        EXPECT_EQ(after->starred(), c.expect == Expect::starred);
                    }
                }
            }
        }
    }
}

TEST_F(ActionsTest, AServerWithoutArchiveSaysSoAfterRefreshingAndKeepsTheSelection)
{
    seed(alice(), inbox, 2);
    // Takes Archive out of the folder listing before the start, so the controller finds no
    // destination for the action.
    mail.hideFolders = {archive};
    showAlice();
    const MailItem first = state().messages.first();
    mail.log.clear();
    EXPECT_FALSE(runTask(home->_actOnMail(first, QStringLiteral("archive"))));
    EXPECT_EQ(ui.snackBarTexts().last(), QStringLiteral("No Archive folder is available on this server."));
    // The missing folder might just be unknown to an old list, so the controller refreshes before
    // it says there is none. The log was cleared above, so exactly one fetch belongs to this
    // action.
    EXPECT_EQ(mail.count(QStringLiteral("fetch ")), 1) << "the folder is fetched again first";
    EXPECT_EQ(onServer(inbox).size(), 2);

    // The bulk action words it differently and stops before its progress dialog opens. The
    // selection survives, so the user can choose another action for the same messages.
    home->_startSelection(first);
    runTask(home->_bulkAction(QStringLiteral("archive")));
    EXPECT_EQ(ui.snackBarTexts().last(), QStringLiteral("The server has no archive folder."));
    EXPECT_TRUE(state().selectionMode);
    EXPECT_EQ(state().selectedIds.size(), 1);
    EXPECT_EQ(ui.count(ScriptedUiPort::Kind::blocking), 0);
}

TEST_F(ActionsTest, OpeningMarksReadUnlessGhostModeIsOn)
{
    seed(alice(), inbox, 2);
    showAlice();
    // Ghost Mode has to come first: notices are kept for the whole test, so "Marked as read." from
    // the other run would break the check that it was not shown. Each run also has a message of
    // its own that is still unread.
    for (const bool ghost : {true, false}) {
        SCOPED_TRACE(ghost ? "Ghost Mode on" : "Ghost Mode off");
        MailAppearance appearance = MailAppearance::defaults();
        appearance.ghostMode = ghost;
        home->setAppearance(appearance);
        const MailItem item = *shown(ghost ? QStringLiteral("Message 1") : QStringLiteral("Message 2"));
        ASSERT_TRUE(item.unread());
        // The page closes at once without a result, so _open returns; marking as read may finish
        // later and is waited for below.
        ui.answerPage(mailDetailPageName, std::any());
        runTask(home->_open(item));
        ASSERT_TRUE(testutil::waitUntil([&] {
            time.settle();
            // With Ghost Mode on no change is to be expected, so the wait ends after one settling.
            // Otherwise it goes on until the list shows the message as read.
            return ghost || !shown(item.subject())->unread();
        }));
        ASSERT_TRUE(settled());
        // One value serves both runs: the message must still be unread exactly when Ghost Mode is
        // on, on the server and in the list alike.
        EXPECT_EQ(onServer(inbox, item.subject())->unread(), ghost);
        EXPECT_EQ(shown(item.subject())->unread(), ghost);
        EXPECT_EQ(ui.snackBarTexts().contains(QStringLiteral("Marked as read.")), !ghost);
        // The detail screen got the message, the account and the folders.
        const auto pages = ui.callsOf(ScriptedUiPort::Kind::page);
        const auto* arguments = std::any_cast<MailDetailPageArguments>(&pages.last().view.arguments);
        ASSERT_NE(arguments, nullptr);
        EXPECT_EQ(arguments->item.identity(), item.identity());
        EXPECT_EQ(arguments->account.id(), alice());
        EXPECT_EQ(arguments->folders, state().folders);
    }
}

// The reader's menu offers what the message is now: read after the home
// screen marked it so on opening, and a second star press takes the star off
// again; a message the shown list does not hold (from server search) too.
TEST_F(ActionsTest, TheReaderOffersWhatTheMessageIsNow)
{
    seed(alice(), inbox, 2);
    seed(alice(), archive, 1, QStringLiteral("Filed"));
    showAlice();
    // Builds a new detail controller each time, so the entries reflect the message at that moment.
    // Value and label are joined, as in "star=Add star", because one value can carry two labels.
    const auto valuesOf = [](const MailDetailPageArguments& arguments) {
        QStringList values;
        for (const MailDetailMenuEntry& entry : MailDetailController(arguments, {}).menuEntries())
            values << entry.value + u'=' + entry.label;
        return values;
    };
    // The message is given as a function, so it is fetched when its case runs and not when the
    // table is built.
    const struct {
        const char* what;
        std::function<MailItem()> message;
    } cases[] = {
        {"from the list", [this] { return *shown(QStringLiteral("Message 2")); }},
        {"not in the list", [this] { return *onServer(archive, QStringLiteral("Filed 1")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const MailItem item = c.message();
        ASSERT_TRUE(item.unread());
        ASSERT_FALSE(item.starred());
        ui.answerPage(mailDetailPageName, std::any());
        runTask(home->_open(item));
        const auto arguments =
            std::any_cast<MailDetailPageArguments>(ui.callsOf(ScriptedUiPort::Kind::page).last().view.arguments);
        ASSERT_TRUE(testutil::waitUntil([&] {
            time.settle();
            // current() answers with the message as it is now, whereas the item in the same
            // arguments stays as it was on opening. The menu has to be built from the former.
            return !arguments.current().unread();
        }));
        EXPECT_FALSE(onServer(item.mailboxPath(), item.subject())->unread());
        EXPECT_TRUE(arguments.item.unread()) << "the screen still gets the record as it was";
        QStringList values = valuesOf(arguments);
        EXPECT_TRUE(values.contains(QStringLiteral("unread=Mark as unread"))) << str(values.join(u','));
        EXPECT_FALSE(values.contains(QStringLiteral("read=Mark as read")));

        // The same action sent twice stars and then unstars. That works only because the second
        // press looks at the present state; the record passed on opening is unstarred both times.
        EXPECT_EQ(runTask(arguments.onAction(QStringLiteral("star"))), std::optional<bool>(true));
        EXPECT_TRUE(onServer(item.mailboxPath(), item.subject())->starred());
        EXPECT_TRUE(valuesOf(arguments).contains(QStringLiteral("star=Remove star")));
        EXPECT_EQ(runTask(arguments.onAction(QStringLiteral("star"))), std::optional<bool>(true));
        EXPECT_FALSE(onServer(item.mailboxPath(), item.subject())->starred()) << "the second press unstars";
        EXPECT_TRUE(valuesOf(arguments).contains(QStringLiteral("star=Add star")));
        // The change has to show in the menu the other way round as well: once the message is
        // unread, marking it as read is offered again.
        EXPECT_EQ(runTask(arguments.onAction(QStringLiteral("unread"))), std::optional<bool>(true));
        EXPECT_TRUE(valuesOf(arguments).contains(QStringLiteral("read=Mark as read")));
        ASSERT_TRUE(settled());
    }
}

// The detail screen's callbacks: a failed read still answers true, a delete
// that confirmed nothing answers false, a move invalidates where it went.
TEST_F(ActionsTest, TheDetailScreenActsThroughItsCallbacks)
{
    seed(alice(), inbox, 3);
    showAlice();
    ui.answerPage(mailDetailPageName, std::any());
    runTask(home->_open(*shown(QStringLiteral("Message 3"))));
    // Copied from the recorded call, so the callbacks can be used after the page has closed.
    const auto arguments =
        std::any_cast<MailDetailPageArguments>(ui.callsOf(ScriptedUiPort::Kind::page).last().view.arguments);
    ASSERT_TRUE(settled());

    // A page for a message that the server no longer recognises, made directly and without opening
    // it. Both callbacks below are refused by the server but answer differently.
    MailDetailPageArguments stalePage = home->_detailArguments(stale(*shown(QStringLiteral("Message 2"))), {},
                                                               account());
    EXPECT_EQ(runTask(stalePage.onAction(QStringLiteral("read"))), std::optional<bool>(true));
    EXPECT_EQ(runTask(stalePage.onAction(QStringLiteral("delete"))), std::optional<bool>(false));

    // Gives the move an old Archive snapshot to drop. Left in place, it would show the folder
    // without the message just moved there.
    storeCache(alice(), archive, {message(QStringLiteral("Old"), 1, archive)});
    runTask(arguments.onMove(folderNamed(archive)));
    ASSERT_TRUE(settled());
    EXPECT_TRUE(onServer(archive, QStringLiteral("Message 3")).has_value());
    EXPECT_FALSE(shown(QStringLiteral("Message 3")).has_value());
    EXPECT_FALSE(stored(cacheKey(archive)).has_value());

    // Sent from the detail screen: the shown folder refreshes and the shortcut offers Sent.
    runTask(arguments.onSent());
    EXPECT_EQ(ui.snackBarTexts().last(), QStringLiteral("Message sent."));
    EXPECT_EQ(ui.callsOf(ScriptedUiPort::Kind::snackBar).last().snackBar.actionLabel, QStringLiteral("View Sent"));
    // The shortcut is the last notice, and using it must lead to Sent from whatever folder is
    // shown.
    ui.triggerSnackBarAction(ui.snackBarTexts().size() - 1);
    ASSERT_TRUE(testutil::waitUntil([&] { return state().folderPath == QStringLiteral("Sent"); }));
    ASSERT_TRUE(settled());
}

TEST_F(ActionsTest, TheActionSheetOffersWhatFitsAndDropsAChoiceMadeForAnotherFolder)
{
    seed(alice(), inbox, 2);
    showAlice();
    const MailItem item = *shown(QStringLiteral("Message 2"));

    // Only standard folders besides the Inbox: no "Move to folder".
    ui.answerChoice(std::nullopt);
    runTask(home->_showMailActions(item));
    UiChoiceRequest sheet = ui.callsOf(ScriptedUiPort::Kind::choice).last().choice;
    EXPECT_EQ(sheet.heading, item.subject());
    QStringList values;
    for (const UiChoiceEntry& entry : sheet.entries)
        values.append(entry.value);
    // Comparing the whole list checks the order and also that "move" is absent, since there is no
    // folder of the user's own yet.
    EXPECT_EQ(values, (QStringList{QStringLiteral("read"), QStringLiteral("star"), QStringLiteral("archive"),
                                   QStringLiteral("spam"), QStringLiteral("sender")}));
    EXPECT_EQ(sheet.entries.first().label, QStringLiteral("Mark as read"));
    EXPECT_EQ(sheet.entries.last().label, QStringLiteral("Delete loaded messages from Sam Sender"));
    EXPECT_EQ(sheet.headerActions.size(), 2);

    // "Select" marks the message without entering selection mode.
    ui.answerChoice(QStringLiteral("select"));
    runTask(home->_showMailActions(item));
    // Choosing "select" here fills selectedIds but leaves selectionMode off, so the one must not
    // be taken as a sign of the other.
    EXPECT_TRUE(state().selectedIds.contains(item.identity()));
    EXPECT_FALSE(state().selectionMode);

    // A folder of the user's own: moving there goes through the folder sheet.
    server().createFolder(alice(), QStringLiteral("Projects"));
    // The folder was made behind the controller's back, so its list has to be loaded again before
    // the sheet can offer a move.
    runTask(home->_loadFolders());
    storeCache(alice(), QStringLiteral("Projects"), {message(QStringLiteral("Old"), 1, QStringLiteral("Projects"))});
    // Two answers for two sheets in a row: "move" closes the first and opens the folder sheet,
    // which then gets "Projects".
    ui.answerChoice(QStringLiteral("move"));
    ui.answerFolder(QStringLiteral("Projects"));
    runTask(home->_showMailActions(item));
    ASSERT_TRUE(settled());
    // The five entries from before and now "move" as the sixth.
    EXPECT_TRUE(ui.callsOf(ScriptedUiPort::Kind::choice).last().choice.entries.size() == 6);
    const auto choices = ui.callsOf(ScriptedUiPort::Kind::folder).last().folders;
    // The folder the message already lies in is not offered as a destination.
    EXPECT_FALSE(std::any_of(choices.begin(), choices.end(), [](const UiFolderChoice& f) { return f.path == inbox; }));
    EXPECT_TRUE(onServer(QStringLiteral("Projects"), item.subject()).has_value());
    EXPECT_FALSE(shown(item.subject()).has_value());
    EXPECT_FALSE(stored(cacheKey(QStringLiteral("Projects"))).has_value()) << "the destination's cache goes";

    // The user switched folder while the sheet was up: its choice is dropped.
    const MailItem other = *shown(QStringLiteral("Message 1"));
    ui.holdNext(ScriptedUiPort::Kind::choice);
    auto sheetTask = home->_showMailActions(other);
    // The sheet is held as the last recorded call; its index is taken before the change of folder.
    const qsizetype held = ui.calls().size() - 1;
    runTask(home->_selectFolder(folderNamed(drafts)));
    // "spam" is answered when Drafts is already on screen. The choice was made for a message of
    // the Inbox list, so nothing may move, which the server confirms below.
    ui.release(held, std::optional<QString>(QStringLiteral("spam")));
    runTask(std::move(sheetTask));
    ASSERT_TRUE(settled());
    EXPECT_TRUE(onServer(inbox, other.subject()).has_value());
    EXPECT_FALSE(onServer(junk, other.subject()).has_value());
}

TEST_F(ActionsTest, SenderDeletionTakesTheLoadedMessagesOfThatSenderOnly)
{
    // Messages 1 and 3 get the same sender written in different case, in the name and in the
    // address. Both have to count as one sender, which gives the 2 in the dialog's text.
    QList<SeedMessage> messages = mailseed::numberedMessages(4);
    messages[0].from = QStringLiteral("Newsletter <news@list.test>");
    messages[2].from = QStringLiteral("NEWSLETTER <NEWS@list.test>");
    mailseed::appendMessages(server(), alice(), inbox, messages);
    showAlice();
    const MailItem news = *shown(QStringLiteral("Message 1"));
    // Selects Message 2 and then Message 1, so a selection is open when the sender's messages are
    // to be deleted.
    home->_startSelection(*shown(QStringLiteral("Message 2")));
    home->_toggleSelected(news);

    // Switched away while the dialog was up: nothing is deleted and nothing said.
    ui.holdNext(ScriptedUiPort::Kind::dialog);
    // The task runs up to the dialog and waits there, so its text can be read and the folder
    // changed before it is answered.
    auto dropped = home->_deleteSenderMessages(news);
    const qsizetype held = ui.calls().size() - 1;
    EXPECT_EQ(ui.calls()[held].dialog.text,
              QStringLiteral("This deletes 2 currently loaded message(s) from Newsletter. Other server messages are "
                             "not included."));
    runTask(home->_selectFolder(folderNamed(drafts)));
    // The user does say yes, but by then another folder is shown. The agreement was for the Inbox
    // list and is dropped.
    ui.release(held, std::optional<QString>(QStringLiteral("yes")));
    const qsizetype notices = ui.snackBarTexts().size();
    runTask(std::move(dropped));
    EXPECT_EQ(ui.snackBarTexts().size(), notices);
    EXPECT_EQ(onServer(inbox).size(), 4);

    runTask(home->_selectFolder(folderNamed(inbox)));
    // Selects Message 2, which stays, and Message 3, which goes with its sender. One selected
    // message must therefore be left at the end.
    home->_startSelection(*shown(QStringLiteral("Message 2")));
    home->_toggleSelected(*shown(QStringLiteral("Message 3")));
    ui.answerDialog(QStringLiteral("yes"));
    runTask(home->_deleteSenderMessages(*shown(QStringLiteral("Message 1"))));
    EXPECT_EQ(ui.snackBarTexts().last(), QStringLiteral("2 sender message(s) deleted."));
    EXPECT_EQ(subjects(onServer(inbox)), (QStringList{QStringLiteral("Message 4"), QStringLiteral("Message 2")}));
    // The list has to match the server after the deletion and not just lack the two messages.
    EXPECT_EQ(subjects(state().messages), subjects(onServer(inbox)));
    EXPECT_EQ(state().selectedIds.size(), 1) << "only the sender's messages leave the selection";
    const auto blocking = ui.callsOf(ScriptedUiPort::Kind::blocking).last();
    EXPECT_EQ(blocking.heading, QStringLiteral("Updating mailbox"));
    // Progress counts the sender's messages, 2 of 2, and the refresh of the folder is reported
    // last, after the deletions.
    EXPECT_TRUE(blocking.reports.contains(QStringLiteral("Deleting emails: 2 / 2")));
    EXPECT_EQ(blocking.reports.last(), QStringLiteral("Refreshing inbox…"));
}

// "Projects/Spam" shows as Spam but is a user's folder: its messages are
// offered the move to Spam, not back to the Inbox.
TEST_F(ActionsTest, AFolderCalledSpamBelowAnotherIsNoSpamFolder)
{
    server().createFolder(alice(), QStringLiteral("Projects"));
    seed(alice(), QStringLiteral("Projects/Spam"), 1);
    showAlice(QStringLiteral("Projects/Spam"));
    // The name shown is the last part of the path, so it cannot decide what the folder is. The
    // check by path tells this one from Junk, which is the real spam folder here.
    EXPECT_EQ(home->_activeFolderName(), QStringLiteral("Spam"));
    EXPECT_FALSE(home->_isSpamFolderPath(QStringLiteral("Projects/Spam")));
    EXPECT_TRUE(home->_isSpamFolderPath(junk));
    home->_startSelection(state().messages.first());
    // The last entry is the one that changes with the folder: "spam" here, and "not_spam" when the
    // real spam folder is open.
    EXPECT_EQ(home->_bulkActionsMenu().items.last().action, QStringLiteral("spam"));
}

// "Projects/Bin" is a user's folder called Bin, not a Trash: it keeps its
// name, offers no Empty Trash and keeps its mail; the real Trash empties.
TEST_F(ActionsTest, OnlyTheRealTrashIsEmptied)
{
    server().createFolder(alice(), QStringLiteral("Projects"));
    seed(alice(), QStringLiteral("Projects/Bin"), 3, QStringLiteral("Kept"));
    seed(alice(), trash, 5, QStringLiteral("Gone"));
    showAlice(QStringLiteral("Projects/Bin"));
    EXPECT_EQ(home->_activeFolderName(), QStringLiteral("Bin"));
    // Emptying deletes for good, so the test for Trash must not go by the displayed name, which is
    // Bin here.
    EXPECT_FALSE(home->_isTrashOpen());
    EXPECT_FALSE(home->_isSystemFolder(folderNamed(QStringLiteral("Projects/Bin"))));
    runTask(home->_emptyTrash());
    EXPECT_EQ(ui.snackBarTexts().last(), QStringLiteral("Open Trash and finish the current sync first."));
    // The refusal comes before the question, so no careless yes can empty this folder.
    EXPECT_EQ(ui.count(ScriptedUiPort::Kind::dialog), 0);

    runTask(home->_selectFolder(folderNamed(trash)));
    EXPECT_EQ(home->_activeFolderName(), QStringLiteral("Trash"));
    ASSERT_TRUE(home->_isTrashOpen());
    ui.answerDialog(QStringLiteral("no"));
    runTask(home->_emptyTrash());
    // Answering no leaves all five messages on the server.
    EXPECT_EQ(onServer(trash).size(), 5);

    // Starts a selection to show that emptying the folder also ends selection mode, since the
    // selected message no longer exists.
    home->_startSelection(state().messages.first());
    ui.answerDialog(QStringLiteral("yes"));
    runTask(home->_emptyTrash());
    EXPECT_EQ(ui.callsOf(ScriptedUiPort::Kind::dialog).last().dialog.title, QStringLiteral("Permanently empty Trash?"));
    EXPECT_EQ(ui.snackBarTexts().last(), QStringLiteral("5 emails permanently deleted from Trash."));
    EXPECT_TRUE(ui.callsOf(ScriptedUiPort::Kind::blocking).last().reports.contains(
        QStringLiteral("Permanently deleted 5 of 5 emails")));
    EXPECT_TRUE(onServer(trash).isEmpty());
    EXPECT_TRUE(state().messages.isEmpty());
    EXPECT_FALSE(state().selectionMode);
    // The other Bin still holds its three messages after the real Trash has been emptied.
    EXPECT_EQ(onServer(QStringLiteral("Projects/Bin")).size(), 3);

    ui.answerDialog(QStringLiteral("yes"));
    runTask(home->_emptyTrash());
    EXPECT_EQ(ui.snackBarTexts().last(), QStringLiteral("Trash is already empty."));
}

TEST_F(ActionsTest, ABulkDeleteOfAHundredAndTwentyReportsItsProgress)
{
    seed(alice(), inbox, 120);
    showAlice();
    // The first page does not hold all 120 messages; two more bring in the rest. Selecting all
    // takes in loaded messages alone, so without these calls the count would fall short.
    runTask(home->_loadMore());
    runTask(home->_loadMore());
    ASSERT_TRUE(settled());
    ASSERT_EQ(state().messages.size(), 120);
    // Selecting all works in selection mode only. One message is already selected then, and the
    // toggle adds the remaining 119 instead of clearing it.
    home->_startSelection(state().messages.first());
    home->_toggleSelectAllVisible();
    ASSERT_EQ(state().selectedIds.size(), 120);
    EXPECT_EQ(home->_mobileSelectionBar().label, QStringLiteral("120 of 120 selected"));

    ui.answerDialog(QStringLiteral("yes"));
    runTask(home->_bulkDelete());
    EXPECT_EQ(ui.callsOf(ScriptedUiPort::Kind::dialog).last().dialog.text,
              QStringLiteral("Delete 120 loaded message(s)? They will be moved to Trash when available. This does "
                             "not delete messages not loaded."));
    const auto blocking = ui.callsOf(ScriptedUiPort::Kind::blocking).last();
    EXPECT_TRUE(blocking.reports.contains(QStringLiteral("Deleting emails: 120 / 120")));
    // A report from half way shows that progress is passed on during the work and not just once at
    // the end.
    EXPECT_TRUE(blocking.reports.contains(QStringLiteral("Deleting emails: 60 / 120")));
    EXPECT_EQ(blocking.reports.last(), QStringLiteral("Refreshing inbox…"));
    EXPECT_EQ(ui.snackBarTexts().last(), QStringLiteral("120 of 120 messages deleted or moved to Trash."));
    EXPECT_TRUE(onServer(inbox).isEmpty());
    // All 120 have to be in Trash. An empty Inbox alone would also be the result of deleting them
    // outright.
    EXPECT_EQ(onServer(trash).size(), 120);
    EXPECT_TRUE(state().messages.isEmpty());
    EXPECT_FALSE(state().selectionMode);
    // The deleting flag has to be cleared at the end, or the next deletion would be refused as if
    // this one still ran.
    EXPECT_FALSE(state().deleting);
}

// Bulk flags and moves, with the selection hidden by the search text still acted on.
TEST_F(ActionsTest, ABulkActionActsOnEverySelectedMessage)
{
    seed(alice(), inbox, 4);
    showAlice();
    home->_startSelection(*shown(QStringLiteral("Message 1")));
    home->_toggleSelected(*shown(QStringLiteral("Message 2")));
    // The search hides Message 1 but leaves it selected. The label counts what is visible, hence
    // "1 of 1", while the action below still reaches both messages.
    home->setSearchText(QStringLiteral("Message 2"));
    EXPECT_EQ(home->_mobileSelectionBar().label, QStringLiteral("1 of 1 selected"));
    EXPECT_TRUE(home->_bulkActionsMenu().enabled);
    EXPECT_EQ(home->_bulkActionsMenu().items.last().label, QStringLiteral("Move selected to Spam"));

    runTask(home->_bulkAction(QStringLiteral("star")));
    EXPECT_EQ(ui.snackBarTexts().last(), QStringLiteral("2 emails updated successfully."));
    EXPECT_TRUE(onServer(inbox, QStringLiteral("Message 1"))->starred());
    EXPECT_TRUE(onServer(inbox, QStringLiteral("Message 2"))->starred());
    // Message 3 was never selected, so it shows that the action keeps to the selection.
    EXPECT_FALSE(onServer(inbox, QStringLiteral("Message 3"))->starred());
    EXPECT_TRUE(state().selectedIds.isEmpty());
    EXPECT_TRUE(ui.callsOf(ScriptedUiPort::Kind::blocking).last().reports.contains(
        QStringLiteral("Updating emails: 2 / 2")));

    // Messages 3 and 4 do not match the search text, so it has to be cleared before they are
    // visible again.
    home->setSearchText({});
    home->_startSelection(*shown(QStringLiteral("Message 3")));
    home->_toggleSelected(*shown(QStringLiteral("Message 4")));
    storeCache(alice(), junk, {message(QStringLiteral("Old"), 1, junk)});
    runTask(home->_bulkAction(QStringLiteral("spam")));
    // In Spam the two stand in the opposite order from the Inbox, where Message 4 came first.
    EXPECT_EQ(subjects(onServer(junk)), (QStringList{QStringLiteral("Message 3"), QStringLiteral("Message 4")}));
    EXPECT_EQ(subjects(state().messages), (QStringList{QStringLiteral("Message 2"), QStringLiteral("Message 1")}));
    // The planted snapshot of Spam predates the move and has to be dropped, or the folder would
    // open without the two messages.
    EXPECT_FALSE(stored(cacheKey(junk)).has_value());

    // In Spam the menu moves back to the Inbox.
    runTask(home->_selectFolder(folderNamed(junk)));
    home->_startSelection(state().messages.first());
    EXPECT_EQ(home->_bulkActionsMenu().items.last().action, QStringLiteral("not_spam"));
    runTask(home->_bulkAction(QStringLiteral("not_spam")));
    // One of the two messages was selected, so one goes back and one stays.
    EXPECT_EQ(onServer(junk).size(), 1);
}

// Per-message failures are counted and recorded; the rest go through.
TEST_F(ActionsTest, ABulkActionWithFailuresSaysHowManyWentThrough)
{
    seed(alice(), inbox, 5);
    showAlice();
    // Selects all five while they still exist. The list is not refreshed after the removal below,
    // so two of the selected messages are then out of date.
    home->_startSelection(state().messages.first());
    home->_toggleSelectAllVisible();
    // Two of them changed on the server since they were listed.
    server().doveadm({QStringLiteral("expunge"), QStringLiteral("-u"), alice(), QStringLiteral("mailbox"), inbox,
                      QStringLiteral("uid"), QStringLiteral("1:2")});
    const qsizetype before = events().count(QStringLiteral("bulk_mail_action"));
    runTask(home->_bulkAction(QStringLiteral("read")));
    // Five selected minus the two removed gives three. A failure must not stop the messages that
    // come after it.
    EXPECT_EQ(ui.snackBarTexts().last(), QStringLiteral("3 of 5 emails updated. Some server operations failed."));
    // One event for each message that failed, so two more than before. They may be written after
    // the action returns, hence the wait.
    EXPECT_TRUE(testutil::waitUntil([&] { return events().count(QStringLiteral("bulk_mail_action")) == before + 2; }));
    for (const MailItem& item : onServer(inbox))
        EXPECT_FALSE(item.unread()) << str(item.subject());
}

// The runner: one at a time, and a refresh that never ends times out after 60 s.
TEST_F(ActionsTest, TheDeletionRunnerIsExclusiveAndWaitsAMinuteForARefresh)
{
    seed(alice(), inbox, 3);
    showAlice();
    // Holding the fetch keeps the refresh from ending, which is what the bulk actions and the
    // deletion have to cope with.
    auto fetch = mail.hold(Kind::fetch);
    spawn(home->_refresh());
    ASSERT_TRUE(testutil::waitUntil([&] { return fetch->reached; }));
    ASSERT_TRUE(state().syncing);

    // While a refresh runs the bulk paths refuse.
    home->_startSelection(state().messages.first());
    // Refused before the question is asked, so no dialog answer is queued here.
    runTask(home->_bulkDelete());
    EXPECT_EQ(ui.snackBarTexts().last(), QStringLiteral("Finish loading or syncing before deleting messages."));
    runTask(home->_bulkAction(QStringLiteral("read")));
    EXPECT_EQ(ui.snackBarTexts().last(),
              QStringLiteral("Finish the current mail operation before applying a bulk action."));

    // A single delete goes ahead, then waits for the refresh, and gives up after a minute.
    const MailItem item = state().messages.first();
    bool ended = false;
    // Starts as true, so the false expected at the end must have come from the action.
    bool result = true;
    spawn([&]() -> QCoro::Task<void> {
        result = co_await home->_actOnMail(item, QStringLiteral("delete"));
        ended = true;
    });
    // Trash holding the message while the deleting flag is still set marks the point where the
    // server is done and the deletion goes on waiting for the refresh.
    ASSERT_TRUE(testutil::waitUntil([&] { return state().deleting && onServer(trash).size() == 1; }));
    // A second deletion is refused while the first runs.
    EXPECT_FALSE(runTask(home->_actOnMail(state().messages.last(), QStringLiteral("delete"))));
    EXPECT_EQ(ui.snackBarTexts().last(), friendlyMailError(StateError(QStringLiteral("Another delete operation is in progress"))));
    // The clock moves only once the deletion waits on it, the server's part
    // (real work) done: a minute less a look, and it still waits; one look
    // more, and it gives up with no more time passing, however slow the machine.
    ASSERT_TRUE(testutil::waitUntil([&] { return deletionWaitsForRefresh(); }));
    time.advance(60s - 100ms);
    time.settle();
    EXPECT_TRUE(state().deleting) << "it gives the refresh a whole minute";
    EXPECT_FALSE(ended);
    time.advance(100ms);
    ASSERT_TRUE(testutil::waitUntil([&] { return ended; }));
    // The deletion itself went through, yet the result is false because the refresh after it did
    // not finish. The message still has to leave the list, as checked below.
    EXPECT_FALSE(result);
    EXPECT_EQ(ui.snackBarTexts().last(), friendlyMailError(TimeoutException(
                                              QStringLiteral("Mailbox refresh timed out. Pull down to retry."), 60s)));
    EXPECT_FALSE(shown(item.subject()).has_value()) << "what the server confirmed leaves the list";
    EXPECT_FALSE(state().deleting);
    // Ends the refresh held since the beginning; until then the controller cannot settle.
    fetch->release();
    ASSERT_TRUE(settled());
}

// A refresh after a deletion that fails must not bring the deleted message
// back from memory or from the store.
TEST_F(ActionsTest, DeletedMessagesStayGoneWhenTheRefreshAfterwardsFails)
{
    seed(alice(), inbox, 3);
    showAlice();
    // Going away and back puts the Inbox into the folder memory, so there is a copy from which a
    // deleted message could return.
    runTask(home->_selectFolder(folderNamed(drafts)));
    runTask(home->_selectFolder(folderNamed(inbox)));  // the Inbox now comes from memory
    const MailItem item = *shown(QStringLiteral("Message 2"));
    // Fetches fail from here until the member is set back to null, so the lists seen in between
    // come from memory or from the store.
    mail.failFetches = std::make_exception_ptr(MailConnectionException(QStringLiteral("Check the password.")));
    // The deletion stands; the failed refresh is what the user is told.
    EXPECT_FALSE(runTask(home->_actOnMail(item, QStringLiteral("delete"))));
    EXPECT_TRUE(ui.snackBarTexts().last().startsWith(QStringLiteral("Deletion finished, but the inbox could not refresh")))
        << str(ui.snackBarTexts().last());
    EXPECT_FALSE(onServer(inbox, item.subject()).has_value());
    // The memory entry must still exist: it is corrected, not thrown away, since with the server
    // failing it is what the folder is shown from.
    const auto entry = home->folderMemory().read(MailHomeController::_folderMemoryKey(alice(), inbox));
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(subjects(entry->items), (QStringList{QStringLiteral("Message 3"), QStringLiteral("Message 1")}));
    // The stored snapshot is decoded and compared with the memory, so neither copy may still hold
    // Message 2.
    EXPECT_EQ(subjects(*MailHomeController::mailCacheItems(*stored(cacheKey(inbox)))), subjects(entry->items));
    EXPECT_FALSE(shown(item.subject()).has_value());

    // Opens the Inbox once more while fetches still fail, which is when an uncorrected copy would
    // bring the message back.
    runTask(home->_selectFolder(folderNamed(drafts)));
    runTask(home->_selectFolder(folderNamed(inbox)));
    EXPECT_FALSE(shown(item.subject()).has_value());
    mail.failFetches = nullptr;
    ASSERT_TRUE(settled());
}

TEST_F(ActionsTest, SelectAllTogglesTheVisibleMessages)
{
    seed(alice(), inbox, 3);
    showAlice();
    home->_toggleSelectAllVisible();
    EXPECT_TRUE(state().selectedIds.isEmpty()) << "only in selection mode";
    home->_startSelection(state().messages.first());
    EXPECT_EQ(home->_mobileSelectionBar().label, QStringLiteral("1 of 3 selected"));
    // With 1 of 3 selected the toggle completes the selection; with all three selected, the next
    // call clears it.
    home->_toggleSelectAllVisible();
    EXPECT_EQ(state().selectedIds.size(), 3);
    EXPECT_TRUE(home->_mobileSelectionBar().checked);
    home->_toggleSelectAllVisible();
    EXPECT_TRUE(state().selectedIds.isEmpty());
    // An empty selection does not end selection mode: the bar stays, with a prompt in place of the
    // count, and the bulk menu is disabled until something is selected. Leaving takes
    // _exitSelection().
    EXPECT_EQ(home->_mobileSelectionBar().label, QStringLiteral("Select all loaded messages"));
    EXPECT_FALSE(home->_bulkActionsMenu().enabled);
    home->_exitSelection();
    EXPECT_FALSE(state().selectionMode);
}

}  // namespace

namespace {

using DesktopPrintTest = HomeTest;

// The reading pane's print and save: a printer whose output could not be
// written whole (a full disk under "Print to File") is told as a failed PDF
// build is, and recorded under the pane's own event.
TEST_F(DesktopPrintTest, OutputThatFailsIsToldAndRecordedAsThePanesEvent)
{
    make();
    auto printer = std::make_shared<readingtest::FakePrinter>();
    // Holds a plain pointer to the fixture's UI but shares the printer, so the test can go on
    // inspecting and changing it between the two runs.
    const MailReadingServices reading{.ui = &ui, .printer = printer, .dataDir = QStringLiteral(QP_BUILT_DATA_DIR)};
    const MailItem item(MailItem::Fields{.sender = QStringLiteral("Ann"), .subject = QStringLiteral("Minutes"), .uid = 4});
    // The PDF style is asked for on each run, so an answer has to be queued again before the
    // second one.
    ui.answerChoice(mailPdfStyleName(MailPdfStyle::compact));
    runTask(MailHomeViewState::desktopPrintOrSave(home.get(), reading, item, false));
    ASSERT_EQ(printer->printed.size(), 1);
    // The text is read out of the finished PDF, which shows that the message itself was printed
    // and not an empty page.
    EXPECT_TRUE(readingtest::pdfText(printer->printed[0]).contains(QStringLiteral("Minutes")));
    // A successful print says nothing, so the notice found after the second run belongs to the
    // failure alone.
    EXPECT_TRUE(ui.snackBarTexts().isEmpty());

    printer->fails = true;
    ui.answerChoice(mailPdfStyleName(MailPdfStyle::compact));
    runTask(MailHomeViewState::desktopPrintOrSave(home.get(), reading, item, false));
    EXPECT_EQ(ui.snackBarTexts(), QStringList{QStringLiteral("Could not print or save this email. Try again.")});
    // Comparing the whole list shows that the failure is recorded once, under this one name, and
    // that the successful run recorded nothing.
    EXPECT_EQ(events(), QStringList{QStringLiteral("desktop_print_pdf")});
}

}  // namespace
