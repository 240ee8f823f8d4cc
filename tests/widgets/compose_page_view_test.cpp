/*
 * Drives the compose page and the quick reply box as real widgets, finding them by object name and
 * comparing what they show with the controller's state. The fixture registers the page with a port
 * over a page stack, and a push suspends a coroutine until the page closes with its result. One
 * virtual clock serves as both clock and timers, so a draft's save delay passes when a test
 * advances it. The page and the tests share one in-memory store, which lets a test seed a draft or
 * look for a saved one. Picked files come from a scripted port or from the window's own dialog
 * worked by keys.
 */
#include "widgets/compose_page.h"

#include "core/errors.h"
#include "data/mail/records/mail_send_records.h"
#include "core/virtual_time.h"
#include "tests/support/coro.h"
#include "tests/support/file_dialog_keys.h"
#include "tests/support/focus_walk.h"
#include "tests/support/memory_secure_store.h"
#include "tests/support/scripted_ui_port.h"
#include "tests/ui/kit_test_support.h"
#include "ui/kit_form_controls.h"
#include "ui/kit_ui_port.h"
#include "ui/page_stack.h"
#include "ui/snack_bar_host.h"
#include "widgets/inline_reply_box.h"

#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Types `text` into the focused-or-not widget as key presses would.
void type(QWidget* widget, const QString& text)
{
    // Each character goes as its own press with key code 0, so the widget has only the event's
    // text to work from. sendEvent delivers directly and returns after handling, so the state can
    // be checked on the next line without an event loop turn.
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &press);
    }
}

// Keeps a plain root page on the stack, so that a compose page pushed over it has something to go
// back to. Tests that script the file picker build a ComposePage themselves instead of calling
// push().
class ComposeView : public kittest::KitWindowTest {
protected:
    void SetUp() override
    {
        // The base set-up has to come first, because the port is built on `layers`.
        KitWindowTest::SetUp();
        port = std::make_unique<KitUiPort>(layers);
        auto* home = new KitPage;
        layers->pages()->setRoot(home);
        // No `ui` is given here; the tests that need a scripted one set it in their own
        // ComposeServices.
        registerComposePage(*port, ComposeServices{.store = store, .clock = &time, .timers = &time});
    }
    void TearDown() override
    {
        // Reverse of SetUp: the port was built on `layers`, so it goes before the base tear-down
        // runs.
        port.reset();
        KitWindowTest::TearDown();
    }

    // Pushes the page; the result lands in `result` when it closes.
    ComposePage* push(MailComposeRequest arguments)
    {
        // The coroutine stays suspended in co_await while the page is open, so `closed` turns true
        // only after a result has come back. If pushPage throws, both fields keep their initial
        // values.
        spawn([this, arguments]() -> QCoro::Task<void> {
            result = co_await port->pushPage<bool>(mailComposePageName, arguments);
            closed = true;
        });
        // Lets the push and the page's start-up work run before the top of the stack is read. The
        // cast gives null when the top page is of another type, which is why callers assert the
        // pointer first.
        time.settle();
        return qobject_cast<ComposePage*>(layers->pages()->top());
    }
    template <class W>
    W* find(QWidget* page, const char* name)
    {
        // A missing widget is reported by name, but the null is still returned: ASSERT_TRUE cannot
        // be used in a function that returns a value.
        W* widget = page->findChild<W*>(QString::fromLatin1(name));
        EXPECT_TRUE(widget) << name;
        return widget;
    }

    // The registered services keep this object's address, so it is declared before the port and
    // outlives it.
    VirtualTime time;
    std::shared_ptr<MemorySecureStore> store = std::make_shared<MemorySecureStore>();
    std::unique_ptr<KitUiPort> port;
    const MailAccount account{MailAccount::Fields{.email = QStringLiteral("ann@example.org")}};
    // Empty until the page closes, which keeps "closed with false" apart from "not closed yet".
    std::optional<bool> result;
    bool closed = false;
};

}  // namespace

// The draft is given in the request, so the fields must be filled without any typing. The second
// half follows one keystroke from the field to the controller and on to the status line.
TEST_F(ComposeView, ShowsTheStateAndForwardsTyping)
{
    ComposePage* page = push(MailComposeRequest{.account = account,
                                                .draft = {.to = QStringLiteral("bob@example.org"),
                                                          .cc = QStringLiteral("carol@example.org"),
                                                          .subject = QStringLiteral("Re: Plans"),
                                                          .body = QStringLiteral("\n\n> quoted")}});
    ASSERT_TRUE(page);
    EXPECT_EQ(find<QLabel>(page, "kit-app-bar-title")->text(), QStringLiteral("New message"));
    EXPECT_EQ(find<QLabel>(page, "compose-from")->text(), QStringLiteral("From  ann@example.org"));
    EXPECT_EQ(find<QLineEdit>(page, "compose-to")->text(), QStringLiteral("bob@example.org"));
    EXPECT_EQ(find<QLineEdit>(page, "compose-cc")->text(), QStringLiteral("carol@example.org"));
    EXPECT_EQ(find<KitTextArea>(page, "compose-body")->toPlainText(), QStringLiteral("\n\n> quoted"));
    // CC / BCC starts collapsed, even with a CC filled in.
    QWidget* ccFields = find<QWidget>(page, "compose-cc-bcc-fields");
    // isVisible() is also false when an ancestor is hidden, so the later true result shows that
    // the whole chain up to the window is visible.
    EXPECT_FALSE(ccFields->isVisible());
    find<QPushButton>(page, "compose-cc-bcc")->click();
    EXPECT_TRUE(ccFields->isVisible());
    EXPECT_FALSE(find<QWidget>(page, "compose-recovery-card")->isVisible());
    EXPECT_FALSE(find<QWidget>(page, "compose-draft-status")->isVisible());
    EXPECT_FALSE(find<QWidget>(page, "compose-sending")->isVisible());
    EXPECT_EQ(find<QLabel>(page, "compose-attachment-note")->text(), QStringLiteral("Attachments: 20 MB total maximum"));

    // The cursor stands after the preset text, so the "!" is appended: "Re: Plans" becomes "Re:
    // Plans!".
    type(find<QLineEdit>(page, "compose-subject"), QStringLiteral("!"));
    EXPECT_EQ(page->controller()->state().subject, QStringLiteral("Re: Plans!"));
    auto* status = find<QLabel>(page, "compose-draft-status");
    EXPECT_TRUE(status->isVisible());
    EXPECT_EQ(status->text(), QStringLiteral("Saving draft\u2026"));
    // The status reads as saving straight after the keystroke, with no time passed; 750 ms later
    // the same label must report the finished save.
    time.advance(750ms);
    EXPECT_EQ(status->text(), QStringLiteral("Draft saved securely"));
    EXPECT_EQ(status->property("kitTone").toString(), QStringLiteral("muted"));
}

// The draft status line appears under From with the first keystroke; no
// field moves for it, so a click aimed at Subject still lands there.
TEST_F(ComposeView, TheStatusLineAppearingMovesNoField)
{
    ComposePage* page = push(MailComposeRequest{.account = account});
    ASSERT_TRUE(page);
    // Pending layout work has to finish first, or the rectangles taken below could differ later
    // for reasons unrelated to the status line.
    QApplication::processEvents();
    // Gives position and size in page coordinates, so a field that is pushed down and one that is
    // squeezed both fail the comparison.
    const auto placeOf = [page](const char* name) {
        QWidget* field = page->findChild<QWidget*>(QString::fromLatin1(name));
        return QRect(field->mapTo(page, QPoint(0, 0)), field->size());
    };
    const char* const fields[] = {"compose-request-read-receipt", "compose-to", "compose-subject", "compose-body"};
    QList<QRect> before;
    for (const char* name : fields)
        before.append(placeOf(name));
    // Without this check the comparison would prove nothing: a line already showing could not move
    // a field by appearing.
    ASSERT_FALSE(find<QWidget>(page, "compose-draft-status")->isVisible());

    type(find<QLineEdit>(page, "compose-to"), QStringLiteral("b"));
    QApplication::processEvents();
    ASSERT_TRUE(find<QWidget>(page, "compose-draft-status")->isVisible());
    for (qsizetype i = 0; i < before.size(); ++i)
        EXPECT_EQ(placeOf(fields[i]), before[i]) << fields[i];
    // The text changes again once the draft is saved, so the places are compared a second time.
    time.advance(750ms);
    QApplication::processEvents();
    for (qsizetype i = 0; i < before.size(); ++i)
        EXPECT_EQ(placeOf(fields[i]), before[i]) << fields[i];
}

// back() answers false at once because the page still has a draft to save. Settling lets the save
// end and the page close itself, which resumes the coroutine in push().
TEST_F(ComposeView, BackRunsTheLeavePathAndClosesWithFalse)
{
    ComposePage* page = push(MailComposeRequest{.account = account});
    ASSERT_TRUE(page);
    type(find<KitTextArea>(page, "compose-body"), QStringLiteral("Hello"));
    EXPECT_FALSE(layers->pages()->back());  // refused: the leave path saves first
    time.settle();
    EXPECT_TRUE(closed);
    // An empty optional does not equal false, so this also fails if no result arrived.
    EXPECT_EQ(result, false);
    EXPECT_TRUE(store->values.contains(MailDraftStore::storageKey(account.email())));
}

// Uses two pages over the same store: the pushed one shows the recovery card, the directly built
// one has a scripted picker for the chips.
TEST_F(ComposeView, ChipsFollowTheAttachmentsAndTheRecoveryCardTheDrafts)
{
    // Saved before the push, so that the draft is already there when the page looks for drafts on
    // opening.
    runTask(MailDraftStore(store).save(MailComposeDraft({.id = QStringLiteral("1"), .accountId = QStringLiteral("ann@example.org"),
                                                         .updatedAt = DateTime::utc(2024, 1, 1), .subject = QStringLiteral("Old")})));
    ComposePage* page = push(MailComposeRequest{.account = account});
    ASSERT_TRUE(page);
    EXPECT_TRUE(find<QWidget>(page, "compose-recovery-card")->isVisible());
    EXPECT_EQ(find<QLabel>(page, "compose-recovery-count")->text(), QStringLiteral("1 saved draft(s)"));


    // Files come from a scripted picker here: the window's own is a dialog.
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("notes.txt")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("notes");
    file.close();
    ScriptedUiPort scripted;
    // The answer is queued before the click, ready for when the page asks. Its size of 5 matches
    // the five bytes of "notes" written above.
    scripted.answerOpenFiles({UiPickedFile{.path = file.fileName(), .name = QStringLiteral("notes.txt"), .size = 5}});
    ComposePage direct(MailComposeRequest{.account = account},
                       ComposeServices{.store = store, .ui = &scripted, .clock = &time, .timers = &time});
    direct.resize(800, 600);
    // The page has no window around it, so it must be shown itself; otherwise isVisible() would be
    // false for the chips in every case.
    direct.show();
    auto* chips = find<QWidget>(&direct, "compose-attachments");
    EXPECT_FALSE(chips->isVisible());
    find<QPushButton>(&direct, "compose-attach")->click();
    time.settle();
    // Waits for the controller's own flag, since settling virtual time alone need not mean that
    // picking has ended.
    ASSERT_TRUE(testutil::waitUntil([&] { return !direct.controller()->state().pickingFiles; }));
    const QList<KitInputChip*> shown = chips->findChildren<KitInputChip*>();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_TRUE(chips->isVisible());
    EXPECT_EQ(shown[0]->findChild<QLabel*>(QStringLiteral("kit-input-chip-label"))->text(), QStringLiteral("notes.txt"));
    shown[0]->removeButton()->click();
    time.settle();
    EXPECT_TRUE(direct.controller()->state().attachments.isEmpty());
    EXPECT_FALSE(chips->isVisible());
}

// Tab goes once round the page in reading order, the attachments' remove
// buttons where the chips stand (under Attach files, above Send message),
// also after a chip went away.
TEST_F(ComposeView, TabGoesRoundInReadingOrderWithTheAttachments)
{
    QTemporaryDir dir;
    QList<UiPickedFile> files;
    for (const char* name : {"notes.txt", "plan.txt"}) {
        // The file closes when `file` goes out of scope at the end of each pass, so its contents
        // are written out before the page can read them.
        QFile file(dir.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("notes");
        files.append(UiPickedFile{.path = file.fileName(), .name = QString::fromLatin1(name), .size = 5});
    }
    ScriptedUiPort scripted;
    scripted.answerOpenFiles(files);
    auto* page = new ComposePage(MailComposeRequest{.account = account},
                                 ComposeServices{.store = store, .ui = &scripted, .clock = &time, .timers = &time});
    // The task is held for the rest of the test but not awaited, because nothing here closes the
    // page.
    QCoro::Task<std::any> pushed = layers->pages()->push(page);
    // Qt reports a focus widget only within the active window, so the focus checks depend on this.
    QApplication::setActiveWindow(window.get());
    find<QPushButton>(page, "compose-attach")->click();
    ASSERT_TRUE(testutil::waitUntil([&] { return page->controller()->state().attachments.size() == 2; }));
    // Hidden fields take no Tab focus; opening the section brings CC and BCC into the round.
    find<QPushButton>(page, "compose-cc-bcc")->click();
    focuswalk::settle();
    ASSERT_EQ(focuswalk::focused(), find<QWidget>(page, "compose-to"));
    QList<QWidget*> round = focuswalk::walkRound(page, {.readingOrder = true});
    // Each chip adds its remove button as one stop: 14 with two chips, 13 after one has been
    // removed.
    EXPECT_EQ(round.size(), 14);

    page->findChildren<KitInputChip*>().first()->removeButton()->click();
    focuswalk::settle();
    // The removed button can no longer hold the focus, so the second round is started from the
    // same field as the first.
    find<QWidget>(page, "compose-to")->setFocus(Qt::TabFocusReason);
    round = focuswalk::walkRound(page, {.readingOrder = true});
    EXPECT_EQ(round.size(), 13);
}

// "Attach files" at the keyboard opens the window's own file dialog. Chosen
// or cancelled, the keyboard is back on "Attach files" once the dialog has
// closed (while the dialog was open the button was disabled, and Qt had
// moved the window's focus on), in view, and Tab goes round the page from it.
TEST_F(ComposeView, AttachFilesHasTheKeyboardAgainOnceTheFileDialogCloses)
{
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("notes.txt")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("notes");
    file.close();
    ComposePage* page = push(MailComposeRequest{.account = account,
                                                .draft = {.to = QStringLiteral("bob@example.org"),
                                                          .subject = QStringLiteral("Plans"),
                                                          .body = QStringLiteral("See the notes.")}});
    ASSERT_TRUE(page);
    QApplication::setActiveWindow(window.get());
    auto* attach = find<QPushButton>(page, "compose-attach");
    attach->setFocus(Qt::TabFocusReason);
    focuswalk::settle();
    // The order matters for the count below: choosing adds one attachment, and cancelling
    // afterwards must leave it at one.
    for (const bool choosing : {true, false}) {
        SCOPED_TRACE(choosing ? "chosen" : "cancelled");
        // In the second pass this relies on the first dialog having given the focus back.
        ASSERT_EQ(focuswalk::focused(), attach);
        focuswalk::press(Qt::Key_Return);
        QFileDialog* dialog = filedialogkeys::opened();
        ASSERT_TRUE(dialog);
        ASSERT_TRUE(choosing ? filedialogkeys::choose(dialog, file.fileName()) : filedialogkeys::cancel(dialog));
        ASSERT_TRUE(testutil::waitUntil([&] { return !page->controller()->state().pickingFiles; }));
        focuswalk::settle();
        EXPECT_EQ(page->controller()->state().attachments.size(), 1);
        EXPECT_EQ(focuswalk::focused(), attach) << focuswalk::describe(focuswalk::focused());
        focuswalk::picture(page, choosing ? QStringLiteral("compose-file-dialog-chosen")
                                          : QStringLiteral("compose-file-dialog-cancelled"), false);
        focuswalk::walkRound(page, {.readingOrder = true});
    }
}

// A notice that stays until dismissed (a delivery that could not be
// confirmed) lies over the end of the page; Tab still brings each control,
// "Send message" last, out from under it, and then reaches the notice's Dismiss.
TEST_F(ComposeView, TabBringsSendMessageOutFromUnderANoticeThatStays)
{
    ComposePage* page = push(MailComposeRequest{.account = account,
                                                .draft = {.to = QStringLiteral("bob@example.org"),
                                                          .subject = QStringLiteral("Plans"),
                                                          .body = QStringLiteral("See you.")}});
    ASSERT_TRUE(page);
    QApplication::setActiveWindow(window.get());
    // A duration of zero makes the notice stay, so it still covers the end of the page during the
    // walk.
    port->showSnackBar(UiSnackBar{.text = deliveryUncertainSentence(), .duration = 0ms});
    focuswalk::settle();
    KitSnackBarHost* bars = layers->snackBars();
    ASSERT_TRUE(bars->isVisible());
    auto* send = find<QPushButton>(page, "compose-send");
    // Starts one stop before "Send message", so that a single Tab has to both reach the button and
    // bring it clear of the notice.
    find<QWidget>(page, "compose-attach")->setFocus(Qt::TabFocusReason);
    focuswalk::tab();
    ASSERT_EQ(focuswalk::focused(), send);
    EXPECT_FALSE(focuswalk::seen(send).intersects(focuswalk::seen(bars)));
    // Round the page and the notice's own Dismiss.
    const QList<QWidget*> round = focuswalk::walkRound(layers, {.readingOrder = true});
    // The walk above starts at `layers` and not at the page, because the notice belongs to the
    // layers and its button would be missed in a round of the page alone.
    EXPECT_TRUE(round.contains(bars->findChild<QWidget*>(QStringLiteral("kit-snack-bar-close"))));
}

TEST_F(ComposeView, APageOpenedWithoutItsArgumentsFails)
{
    // The page name is registered, but a QString is passed where a MailComposeRequest belongs. The
    // error comes out through the returned task, and failureOf hands it back as an exception
    // pointer to test its type.
    const std::exception_ptr failure = testutil::failureOf(port->pushPage<bool>(mailComposePageName, QString()));
    EXPECT_TRUE(testutil::isA<StateError>(failure));
}

TEST_F(ComposeView, TheQuickReplyCardForwardsTypingAndStartsEmpty)
{
    // The box uses the fixture's port by plain pointer. As a local it is destroyed before TearDown
    // resets that port.
    InlineReplyBox box(account, nullptr, MailItem(MailItem::Fields{.senderAddress = QStringLiteral("bob@example.org")}),
                       {}, port.get());
    auto* field = box.findChild<KitTextArea*>(QStringLiteral("inline-reply-field"));
    ASSERT_TRUE(field);
    EXPECT_EQ(field->placeholderText(), QStringLiteral("Write a reply\u2026"));
    EXPECT_TRUE(field->toPlainText().isEmpty());
    EXPECT_GE(field->visibleLines(), 2);
    // The box is never shown, so isVisible() would be false for any child. isVisibleTo() asks
    // whether the child would appear if the box did.
    EXPECT_FALSE(box.findChild<QWidget*>(QStringLiteral("inline-reply-sent"))->isVisibleTo(&box));
    auto* send = box.findChild<QPushButton*>(QStringLiteral("inline-reply-send"));
    EXPECT_TRUE(send->isEnabled());  // also with an empty field; a press then does nothing
    send->click();
    EXPECT_FALSE(box.controller()->state().sending);
    type(field, QStringLiteral("Yes"));
    EXPECT_EQ(box.controller()->state().reply, QStringLiteral("Yes"));
}
