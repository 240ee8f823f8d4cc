/*
 * Drives the progress dialog, mail dialogs, page stack and snack bars of a window's layers,
 * sending keys and clicks and reading the widgets back. Most dialog and page tests start a
 * coroutine, keep its task, act on the widgets while it is suspended, then hand the task to
 * runTask for the result or the failure. The overlay or page has to be looked up before runTask,
 * since it is closed by the time the result arrives. The fixtures share the layers and window of
 * the base fixture, and the snack bar tests add a virtual clock that moves when they advance it.
 */
#include "core/async.h"
#include "core/errors.h"
#include "core/virtual_time.h"
#include "tests/support/coro.h"
#include "tests/ui/kit_test_support.h"
#include "ui/kit_focus.h"
#include "ui/kit_widgets.h"
#include "ui/page_stack.h"
#include "ui/show_mail_dialog.h"
#include "ui/snack_bar_host.h"

#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <optional>

namespace {

using kittest::KitWindowTest;

// Searches by type through all descendants and gives null when there is none, so callers check the
// pointer before they use it.
KitProgressDialog* progressDialog(KitWindowLayers* layers) { return layers->findChild<KitProgressDialog*>(); }

class BlockingOperation : public KitWindowTest {};

TEST_F(BlockingOperation, ShowsEachReportInTurnAndIgnoresLateOnes)
{
    // Three gates that hold the operation at a known point. Completing one resumes the coroutine
    // at once, so the dialog text can be checked on the next line without running the event loop.
    KitCompletion first, second, done;
    ProgressReport kept;
    QCoro::Task<int> task = runBlockingMailOperation<int>(
        layers, QStringLiteral("Creating encrypted backup"), [&](ProgressReport report) -> QCoro::Task<int> {
            // A copy that outlives the operation, so that a report can still be made after the
            // dialog has closed.
            kept = report;
            co_await first.wait();
            report(QStringLiteral("Reading accounts"));
            co_await second.wait();
            // No suspension lies between these two reports, so the second has replaced the first
            // by the time the test looks: after the second gate the dialog reads "Checking the
            // backup".
            report(QStringLiteral("Encrypting"));
            report(QStringLiteral("Checking the backup"));
            co_await done.wait();
            co_return 42;
        });
    KitProgressDialog* dialog = progressDialog(layers);
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->isVisible());
    // Until the first report comes, the dialog shows this waiting text below the title that the
    // caller passed.
    EXPECT_EQ(dialog->text(), QStringLiteral("Please wait\u2026"));
    EXPECT_EQ(dialog->findChild<KitLabel*>(QStringLiteral("kit-progress-title"))->text(),
              QStringLiteral("Creating encrypted backup"));
    first.complete();
    EXPECT_EQ(dialog->text(), QStringLiteral("Reading accounts"));
    second.complete();
    EXPECT_EQ(dialog->text(), QStringLiteral("Checking the backup"));
    done.complete();
    // The value the operation returns, 42, passes through the dialog's coroutine to the caller,
    // and the overlay list is already empty at that point.
    EXPECT_EQ(runTask(std::move(task)), 42);
    EXPECT_TRUE(layers->overlays().isEmpty());
    kept(QStringLiteral("too late"));  // nothing left to change, nothing breaks
    // Runs posted events first, so an effect of the late report that was merely delayed would show
    // up in the check below.
    QApplication::processEvents();
    // Both outcomes are accepted: the dialog object may be gone or still exist hidden, as long as
    // none is visible.
    EXPECT_FALSE(progressDialog(layers) && progressDialog(layers)->isVisible());
}

TEST_F(BlockingOperation, NeitherEscapeNorTheScrimClosesIt)
{
    KitCompletion done;
    QCoro::Task<void> task = runBlockingMailOperation(layers, QStringLiteral("Checking backup"),
                                                      [&](ProgressReport) -> QCoro::Task<void> { co_await done.wait(); });
    KitProgressDialog* dialog = progressDialog(layers);
    ASSERT_TRUE(dialog);
    // Escape is sent to the dialog and also to the pages beneath it, because an ordinary dialog
    // closes on an Escape sent to either place. The two clicks land 3 pixels in from opposite
    // corners, outside the card.
    kittest::key(dialog, Qt::Key_Escape);
    kittest::key(layers->pages(), Qt::Key_Escape);
    kittest::click(dialog, QPoint(3, 3));
    kittest::click(dialog, QPoint(dialog->width() - 3, dialog->height() - 3));
    QApplication::processEvents();
    EXPECT_FALSE(dialog->isFinished());
    EXPECT_EQ(layers->topOverlay(), dialog);
    // The operation's own end is what closes the dialog; the task then finishes and leaves no
    // overlay behind.
    done.complete();
    runTask(std::move(task));
    EXPECT_TRUE(layers->overlays().isEmpty());
}

TEST_F(BlockingOperation, FailureArrivesAfterTheDialogIsGone)
{
    // Starts as false and is set inside the handler, so the final check fails both when nothing
    // was thrown and when the overlay was still there as the failure arrived.
    bool dialogGoneWhenCaught = false;
    QCoro::Task<void> task = runBlockingMailOperation(
        layers, QStringLiteral("Restoring backup"), [&](ProgressReport report) -> QCoro::Task<void> {
            report(QStringLiteral("Writing accounts"));
            co_await sleep(std::chrono::milliseconds(0));
            throw StateError(QStringLiteral("disk full"));
        });
    // The operation's exception is kept in the task and thrown again when runTask takes the
    // result, so the try block has to surround this call and not the start of the operation.
    try {
        runTask(std::move(task));
        ADD_FAILURE() << "no failure";
    } catch (const StateError& error) {
        dialogGoneWhenCaught = layers->overlays().isEmpty();
        EXPECT_EQ(error.message(), QStringLiteral("disk full"));
    }
    EXPECT_TRUE(dialogGoneWhenCaught);
}

class MailDialog : public KitWindowTest {
protected:
    // Opens an alert with two buttons, each with its own value and object name: "Sign out" gives
    // the value "sign-out" but is found as "ok", while "Cancel" uses "cancel" for both. The task
    // yields the pressed button's value as a QString, or an empty std::any when the dialog is
    // dismissed.
    QCoro::Task<std::any> openAlert()
    {
        return showMailDialog(layers, [](KitModal& dialog) {
            return buildMailAlert(dialog, QStringLiteral("Sign out of this account?"), QStringLiteral("Really?"),
                                  {{QStringLiteral("Cancel"), QStringLiteral("cancel"), false, QStringLiteral("cancel")},
                                   {QStringLiteral("Sign out"), QStringLiteral("sign-out"), true, QStringLiteral("ok")}});
        });
    }
};

TEST_F(MailDialog, ScrimClickAndEscapeCloseWithNoResultAfterTheTransition)
{
    for (bool useEscape : {false, true}) {
        QCoro::Task<std::any> task = openAlert();
        // The alert is already on top when openAlert returns, so it can be fetched without running
        // the event loop.
        KitOverlay* dialog = layers->topOverlay();
        ASSERT_TRUE(dialog);
        if (useEscape)
            kittest::key(layers->pages(), Qt::Key_Escape);  // the focus may sit anywhere below
        else
            kittest::click(dialog, QPoint(4, 4));
        const std::any result = runTask(std::move(task));
        // An empty result tells a dismissal apart from the Cancel button, which would give the
        // string "cancel".
        EXPECT_FALSE(result.has_value());
        EXPECT_TRUE(layers->overlays().isEmpty()) << "returned before the dialog was gone";
    }
}

TEST_F(MailDialog, AClickInsideTheCardDoesNotDismissAndAButtonGivesItsValue)
{
    QCoro::Task<std::any> task = openAlert();
    auto* dialog = qobject_cast<KitModal*>(layers->topOverlay());
    ASSERT_TRUE(dialog);
    // Lets the layout run, since the card's geometry is used next to aim the click 6 pixels inside
    // its top left corner.
    QApplication::processEvents();
    kittest::click(dialog, dialog->card()->geometry().topLeft() + QPoint(6, 6));
    EXPECT_FALSE(dialog->isFinished());
    dialog->findChild<QPushButton*>(QStringLiteral("ok"))->click();
    const std::any result = runTask(std::move(task));
    // The pointer form of any_cast gives null for a wrong type instead of throwing, so a mismatch
    // stops the test here and the cast by value below cannot throw.
    ASSERT_TRUE(std::any_cast<QString>(&result));
    EXPECT_EQ(std::any_cast<QString>(result), QStringLiteral("sign-out"));
}

// An alert takes the keyboard on a control a screen reader names (its first
// button), not on the box its content lies in.
TEST_F(MailDialog, AnAlertGivesTheKeyboardToItsFirstButton)
{
    // QApplication::focusWidget gives null while no window is active, so the window has to be
    // active for the focus to be observed.
    QApplication::setActiveWindow(window.get());
    QCoro::Task<std::any> task = openAlert();
    QApplication::processEvents();
    auto* focused = qobject_cast<QPushButton*>(QApplication::focusWidget());
    ASSERT_TRUE(focused);
    EXPECT_EQ(focused->objectName(), QStringLiteral("cancel"));
    EXPECT_EQ(focused->text(), QStringLiteral("Cancel"));
    // The alert has to be closed before its task can finish; the key goes to the focused button
    // inside it.
    kittest::key(focused, Qt::Key_Escape);
    runTask(std::move(task));
}

TEST_F(MailDialog, KeysBelowAnOpenDialogAreHeldBack)
{
    auto* field = new QLineEdit(layers->pages());
    field->setFocus();
    QCoro::Task<std::any> task = openAlert();
    // The event is sent straight to the field, past the focus, so an empty text shows that the key
    // was stopped on its way and not just directed to another widget.
    QKeyEvent typed(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    QApplication::sendEvent(field, &typed);
    EXPECT_TRUE(field->text().isEmpty());
    // Escape sent to the same field is not lost: it closes the dialog, which lets the task finish.
    kittest::key(field, Qt::Key_Escape);
    runTask(std::move(task));
    // The same event now gets through. The text becomes "a" and not "aa", so the first key was
    // dropped and not saved up for later.
    QApplication::sendEvent(field, &typed);
    EXPECT_EQ(field->text(), QStringLiteral("a"));
}

// The control that had the keyboard when a dialog opened has it again once
// the dialog (and any opened from it, closed before or after it) closed, with
// its ring when the keys had brought it there, however the dialog was left;
// one a page pushed meanwhile hides leaves it to that page's first control, or
// to the page when it has none.
TEST_F(MailDialog, GivesTheKeyboardBackToWhatHadItWhenItOpened)
{
    // With closedFirst the inner dialog closes before the outer one; with closedLast the outer one
    // closes underneath while the inner one stays on top.
    enum class Nested { none, closedFirst, closedLast };
    struct Case {
        const char* name;
        // Says how the opener gets the focus, by Tab or by a click, and so whether its ring is
        // expected before the dialog opens and after it closes.
        bool byKeys;
        bool leftByKeys;
        Nested nested;
        bool pushPage;
    };
    // The opener is the second button on purpose: a fallback to the page's first control would
    // land on "First" and be told apart from a true return to the opener.
    auto* root = new KitPage;
    auto* column = new QVBoxLayout(root);
    column->addWidget(new QPushButton(QStringLiteral("First")));
    auto* opener = new QPushButton(QStringLiteral("Open"));
    column->addWidget(opener);
    layers->pages()->setRoot(root);
    QApplication::setActiveWindow(window.get());
    QApplication::processEvents();
    for (const Case c : {Case{"by keys", true, true, Nested::none, false},
                         Case{"by a click", false, false, Nested::none, false},
                         Case{"by keys, left by a click", true, false, Nested::none, false},
                         Case{"a dialog from a dialog", true, true, Nested::closedFirst, false},
                         Case{"a dialog from a dialog that stays after it", true, true, Nested::closedLast, false},
                         Case{"a page pushed meanwhile", true, true, Nested::none, true}}) {
        SCOPED_TRACE(c.name);
        if (c.byKeys) {
            // The opener may still have the focus from the case before, and setFocus on a widget
            // that has it already sends no new focus event with the Tab reason.
            opener->clearFocus();
            opener->setFocus(Qt::TabFocusReason);
        } else {
            kittest::click(opener, opener->rect().center());
        }
        ASSERT_TRUE(opener->hasFocus());
        ASSERT_EQ(KitKeyboardFocus::shows(opener), c.byKeys);

        QCoro::Task<std::any> task = openAlert();
        // A guarded pointer, because the overlay may be deleted as it closes; it is checked again
        // before the outer dialog is left.
        QPointer<KitOverlay> outer = layers->topOverlay();
        // Filled in the two nested cases alone. The inner alert opens on top of the outer one, so
        // the top overlay is then the inner one.
        std::optional<QCoro::Task<std::any>> inner;
        if (c.nested != Nested::none)
            inner.emplace(openAlert());
        QPointer<KitPage> pushed;
        if (c.pushPage) {
            pushed = new KitPage;
            // The test has no use for this page's result, so the push runs by itself; finishing
            // the page at the end of the case lets it complete.
            spawn([stack = layers->pages(), page = pushed.data()]() -> QCoro::Task<void> {
                co_await stack->push(page);
            });
            QApplication::processEvents();
        }
        // Left as the case says: by the keys, or by a click on its Cancel.
        const auto leave = [&](QCoro::Task<std::any>& dialog, KitOverlay* overlay) {
            // Escape acts on the top overlay, so it can be used for that one alone. In the
            // closedLast case the outer dialog lies below the inner one and is left through its
            // Cancel button, even though the case asks for keys.
            if (c.leftByKeys && overlay == layers->topOverlay()) {
                kittest::key(layers->pages(), Qt::Key_Escape);
            } else {
                auto* cancel = overlay->findChild<QPushButton*>(QStringLiteral("cancel"));
                ASSERT_TRUE(cancel);
                kittest::click(cancel, cancel->rect().center());
            }
            runTask(std::move(dialog));
        };
        if (c.nested == Nested::closedFirst)
            leave(*inner, layers->topOverlay());
        ASSERT_TRUE(outer);
        leave(task, outer);
        if (c.nested == Nested::closedLast)
            leave(*inner, layers->topOverlay());
        QApplication::processEvents();
        QWidget* focused = QApplication::focusWidget();
        if (c.pushPage) {
            // The pushed page has no controls, so the focus is on the page itself or on something
            // inside it, but not on the hidden opener.
            EXPECT_TRUE(pushed && (focused == pushed || pushed->isAncestorOf(focused)));
        } else {
            EXPECT_EQ(focused, opener);
            EXPECT_EQ(KitKeyboardFocus::shows(opener), c.byKeys);
        }
        // Takes the pushed page off again, so that the next case starts with the opener's page on
        // top.
        if (pushed)
            pushed->finish();
        QApplication::processEvents();
    }
}

// The keyboard always comes back to a control with its ring, never to the
// page alone: when the control that had it is gone by the time the dialog
// closes, the first control of the page takes it; and a dialog opened while
// the window was not yet active again (a file dialog had just closed) still
// knows which control had it.
TEST_F(MailDialog, GivesTheKeyboardToAControlWhenItsOwnerIsGoneOrTheWindowWasInactive)
{
    auto* root = new KitPage;
    auto* column = new QVBoxLayout(root);
    auto* first = new QPushButton(QStringLiteral("First"));
    column->addWidget(first);
    layers->pages()->setRoot(root);
    for (const bool inactive : {false, true}) {
        SCOPED_TRACE(inactive ? "opened while the window was inactive" : "its control gone meanwhile");
        QPointer<QPushButton> opener = new QPushButton(QStringLiteral("Open"));
        column->addWidget(opener);
        QApplication::setActiveWindow(window.get());
        QApplication::processEvents();
        opener->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(KitKeyboardFocus::shows(opener));
        if (inactive) {
            // With no active window the application reports no focus widget, but the window still
            // remembers which child had it. The dialog opened next has to find the opener that
            // way.
            QApplication::setActiveWindow(nullptr);
            ASSERT_EQ(QApplication::focusWidget(), nullptr);
            ASSERT_EQ(window->focusWidget(), opener);
        }
        QCoro::Task<std::any> task = openAlert();
        // Active again before the dialog closes, so that in both rounds the control that gets the
        // keyboard can really take the focus.
        QApplication::setActiveWindow(window.get());
        if (!inactive)
            delete opener.data();
        kittest::key(layers->pages(), Qt::Key_Escape);
        runTask(std::move(task));
        QApplication::processEvents();
        QWidget* expected = inactive ? static_cast<QWidget*>(opener.data()) : first;
        EXPECT_EQ(QApplication::focusWidget(), expected);
        EXPECT_TRUE(KitKeyboardFocus::shows(expected));
        // Does nothing in the first round, where the guarded pointer is null already. In the
        // second it removes the opener, leaving "First" as the one button in the column.
        delete opener.data();
    }
}

// Gives each test a stack that holds one root page, so the depth starts at 1 and a push makes it
// 2. The base SetUp has to come first, as the root is set through layers.
class PageStack : public KitWindowTest {
protected:
    void SetUp() override
    {
        KitWindowTest::SetUp();
        root = new KitPage;
        layers->pages()->setRoot(root);
    }
    KitPage* root = nullptr;
};

TEST_F(PageStack, PushedPagesCloseWithTypedResults)
{
    auto* page = new KitPage;
    QCoro::Task<std::optional<QString>> task = layers->pages()->pushFor<QString>(page);
    EXPECT_EQ(layers->pages()->top(), page);
    EXPECT_EQ(layers->pages()->currentWidget(), page);
    EXPECT_TRUE(layers->pages()->canPop());
    // The page closes itself with a value, and pushFor turns it into an optional of the type the
    // caller asked for.
    page->finish(QStringLiteral("ann@example.com"));
    EXPECT_EQ(runTask(std::move(task)), QStringLiteral("ann@example.com"));
    EXPECT_EQ(layers->pages()->top(), root);
    EXPECT_EQ(layers->pages()->currentWidget(), root);

    auto* wrongType = new KitPage;
    QCoro::Task<std::optional<QString>> second = layers->pages()->pushFor<QString>(wrongType);
    // A bool where the caller expects a QString: the mismatch comes back as no result, not as an
    // exception.
    wrongType->finish(true);
    EXPECT_EQ(runTask(std::move(second)), std::nullopt);
}

TEST_F(PageStack, BackVetoKeepsThePageAndTheRootIsNeverPopped)
{
    auto* page = new KitPage;
    QCoro::Task<std::any> task = layers->pages()->push(page);
    // While the block is set, back returns false and leaves the page open. Once it is lifted, back
    // closes the page, and the caller gets an empty result because none was given.
    page->setBackBlocked(true);
    EXPECT_FALSE(layers->pages()->back());
    EXPECT_EQ(layers->pages()->top(), page);
    EXPECT_FALSE(page->isFinished());
    page->setBackBlocked(false);
    EXPECT_TRUE(layers->pages()->back());
    EXPECT_FALSE(runTask(std::move(task)).has_value());

    EXPECT_FALSE(layers->pages()->canPop());
    EXPECT_FALSE(layers->pages()->back());
    // With the root alone on the stack, pop is ignored along with its value; the root is neither
    // removed nor finished.
    layers->pages()->pop(QStringLiteral("ignored"));
    EXPECT_EQ(layers->pages()->top(), root);
    EXPECT_FALSE(root->isFinished());
}

TEST_F(PageStack, PopClosesTheTopPageDespiteItsVetoAndNestedPagesReturnInOrder)
{
    auto* settings = new KitPage;
    auto* section = new KitPage;
    QCoro::Task<std::any> outer = layers->pages()->push(settings);
    QCoro::Task<std::any> inner = layers->pages()->push(section);
    // The block holds against back but not against pop. The depth counts the root, so root,
    // settings and section make 3, and the 7 goes to the section's caller while the settings page
    // stays open.
    section->setBackBlocked(true);
    EXPECT_EQ(layers->pages()->depth(), 3);
    layers->pages()->pop(7);
    EXPECT_EQ(std::any_cast<int>(runTask(std::move(inner))), 7);
    EXPECT_EQ(layers->pages()->top(), settings);
    layers->pages()->pop();
    EXPECT_FALSE(runTask(std::move(outer)).has_value());
    EXPECT_EQ(layers->pages()->depth(), 1);
}

TEST_F(PageStack, APageDestroyedWithoutClosingLetsItsCallerGoOn)
{
    auto* page = new KitPage;
    QCoro::Task<std::any> task = layers->pages()->push(page);
    // The page goes without finish being called. Its caller has to resume all the same, with an
    // empty result, or runTask would have nothing to return.
    delete page;
    EXPECT_FALSE(runTask(std::move(task)).has_value());
    EXPECT_EQ(layers->pages()->top(), root);
}

class SnackBars : public KitWindowTest {
protected:
    KitSnackBarHost* host() { return layers->snackBars(); }
    VirtualTime time;
    void SetUp() override
    {
        KitWindowTest::SetUp();
        // Set before a bar is shown, so that display times run on the virtual clock and the tests
        // need no real waiting.
        host()->setTimers(&time);
    }
};

TEST_F(SnackBars, QueueShowsOneAtATimeForItsDuration)
{
    int viewed = 0;
    // No duration is given, so the default applies. It is 4000 ms: the bar is still there after
    // 3999 and gone 1 ms later.
    host()->show({.text = QStringLiteral("Theme applied.")});
    host()->show({.text = QStringLiteral("Message sent."), .duration = std::chrono::milliseconds(0),
                  .actionLabel = QStringLiteral("View Sent"), .onAction = [&viewed] { ++viewed; }});
    host()->show({.text = QStringLiteral("Signed out."), .duration = std::chrono::milliseconds(7000)});
    EXPECT_EQ(host()->currentText(), QStringLiteral("Theme applied."));
    // The count covers the waiting bars without the one showing: three were raised, one shows, two
    // wait.
    EXPECT_EQ(host()->queued(), 2);
    EXPECT_TRUE(host()->isVisible());
    time.advance(std::chrono::milliseconds(3999));
    EXPECT_EQ(host()->currentText(), QStringLiteral("Theme applied."));
    time.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(host()->currentText(), QStringLiteral("Message sent."));
    // isVisibleTo tells whether the child is hidden within the host, apart from whether the host's
    // own ancestors are on screen.
    EXPECT_TRUE(host()->findChild<QPushButton*>(QStringLiteral("kit-snack-bar-action"))->isVisibleTo(host()));
    EXPECT_TRUE(host()->findChild<QWidget*>(QStringLiteral("kit-snack-bar-close"))->isVisibleTo(host()));
    time.advance(std::chrono::hours(1));  // no display time: it waits for the user
    EXPECT_EQ(host()->currentText(), QStringLiteral("Message sent."));
    // The click runs the action once and also ends the bar, so the next one is there without the
    // clock moving.
    host()->findChild<QPushButton*>(QStringLiteral("kit-snack-bar-action"))->click();
    EXPECT_EQ(viewed, 1);
    EXPECT_EQ(host()->currentText(), QStringLiteral("Signed out."));
    // The 7000 ms count from when this bar came up; the hour it spent in the queue used up none of
    // them.
    time.advance(std::chrono::milliseconds(7000));
    EXPECT_FALSE(host()->hasCurrent());
    EXPECT_FALSE(host()->isVisible());
}

// A bar is placed when it shows, for the window and anchor as they are then,
// and follows the window while it shows.
TEST_F(SnackBars, ABarSitsAtTheBottomOfTheWindowAsItIsWhenItShows)
{
    // The width is 600 with 16 pixels left free on each side of a narrow area: 1000 gives 600, 420
    // gives 388. QRect::bottom is the last row inside, so an area 700 high ends at 699 and the bar
    // at 682. The centre may be off by 1 from integer rounding.
    const auto expectAtBottomOf = [this](const QRect& area) {
        const QRect bar = host()->geometry();
        EXPECT_EQ(bar.width(), std::min(600, area.width() - 32));
        EXPECT_NEAR(bar.center().x(), area.center().x(), 1);
        EXPECT_EQ(bar.bottom(), area.bottom() - 17);
        EXPECT_GE(bar.height(), host()->minimumSizeHint().height());
    };
    for (const QSize size : {QSize(1000, 700), QSize(420, 500)}) {
        SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height());
        window->resize(size);
        layers->resize(size);
        QApplication::processEvents();
        host()->show({.text = QStringLiteral("Theme applied.")});
        QApplication::processEvents();
        ASSERT_TRUE(host()->isVisible());
        expectAtBottomOf(layers->rect());
        // Grows the area while the bar shows, for example from 420x500 to 480x540, where the width
        // has to go from 388 to 448.
        layers->resize(size + QSize(60, 40));
        QApplication::processEvents();
        expectAtBottomOf(layers->rect());
        // Otherwise the bar of the next round would wait in the queue instead of being placed for
        // the new size.
        host()->removeCurrent();
    }

    // An anchor that moved while no bar showed.
    auto* anchor = new QWidget(layers->pages());
    anchor->setGeometry(10, 10, 300, 200);
    anchor->show();
    host()->addAnchor(anchor);
    // Moved after it was added and before a bar shows, so a position remembered from addAnchor
    // would give the wrong place. The width of 360 calls for a bar of 328.
    anchor->setGeometry(40, 60, 360, 240);
    QApplication::processEvents();
    host()->show({.text = QStringLiteral("Message sent.")});
    QApplication::processEvents();
    expectAtBottomOf(QRect(anchor->mapTo(layers, QPoint(0, 0)), anchor->size()));
}

TEST_F(SnackBars, RemoveCurrentShowsTheNextAndClearAllForgetsTheQueue)
{
    host()->show({.text = QStringLiteral("Signing out of ann@example.com\u2026"),
                  .duration = std::chrono::milliseconds(120000), .progress = true});
    host()->show({.text = QStringLiteral("Signed out of ann@example.com on this device.")});
    EXPECT_TRUE(host()->findChild<QWidget*>(QStringLiteral("kit-snack-bar-progress"))->isVisibleTo(host()));
    host()->removeCurrent();
    EXPECT_EQ(host()->currentText(), QStringLiteral("Signed out of ann@example.com on this device."));
    // The indicator is still found as a child but is hidden, since the next bar did not ask for
    // progress.
    EXPECT_FALSE(host()->findChild<QWidget*>(QStringLiteral("kit-snack-bar-progress"))->isVisibleTo(host()));
    host()->show({.text = QStringLiteral("a")});
    host()->show({.text = QStringLiteral("b")});
    host()->clearAll();
    EXPECT_FALSE(host()->hasCurrent());
    EXPECT_EQ(host()->queued(), 0);
    // Ten seconds is well past the default time, so a forgotten bar or a timer left running would
    // have had its chance to act.
    time.advance(std::chrono::seconds(10));
    EXPECT_FALSE(host()->hasCurrent());
}

TEST_F(SnackBars, DisplayTimesStopAt120Seconds)
{
    // Ten minutes is 600000 ms, but the bar goes at 120000: still there at 119999, gone 1 ms
    // later.
    host()->show({.text = QStringLiteral("long"), .duration = std::chrono::minutes(10)});
    time.advance(std::chrono::milliseconds(119999));
    EXPECT_TRUE(host()->hasCurrent());
    time.advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(host()->hasCurrent());
}

// A bar belongs to the page on top when it came: a page opened over that
// page hides it and shows its own bars at once; the bar is back, for its
// full time, when its page is on top again. A bar whose page closed stays.
TEST_F(SnackBars, ABarStaysWithThePageThatRaisedIt)
{
    layers->pages()->setRoot(new KitPage);
    // Two bars for the root page: one without a time limit that shows, and one of 3000 ms that
    // waits behind it.
    host()->show({.text = QStringLiteral("Message sent."), .duration = std::chrono::milliseconds(0)});
    host()->show({.text = QStringLiteral("Archived."), .duration = std::chrono::milliseconds(3000)});
    auto* compose = new KitPage;
    QCoro::Task<std::any> composing = layers->pages()->push(compose);
    EXPECT_FALSE(host()->hasCurrent());
    EXPECT_FALSE(host()->isVisible());
    host()->show({.text = QStringLiteral("Draft saved.")});
    EXPECT_EQ(host()->currentText(), QStringLiteral("Draft saved.")) << "not behind the hidden ones";
    // Uses up the default time of "Draft saved.". The host then hides, although the root page
    // still has two bars, because that page is not on top.
    time.advance(std::chrono::milliseconds(4000));
    EXPECT_FALSE(host()->isVisible());

    host()->show({.text = QStringLiteral("Sending\u2026"), .duration = std::chrono::milliseconds(3000)});
    layers->pages()->pop();
    runTask(std::move(composing));
    EXPECT_EQ(host()->currentText(), QStringLiteral("Sending\u2026")) << "its page closed: it stays";
    // The closed page's bar runs out its own time first; then the root page's bar that had no
    // limit comes back.
    time.advance(std::chrono::milliseconds(3000));
    EXPECT_EQ(host()->currentText(), QStringLiteral("Message sent."));
    EXPECT_TRUE(host()->isVisible());
    host()->removeCurrent();
    EXPECT_EQ(host()->currentText(), QStringLiteral("Archived."));
    time.advance(std::chrono::milliseconds(2999));
    EXPECT_TRUE(host()->hasCurrent()) << "its full time again";
    time.advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(host()->hasCurrent());
}

TEST_F(SnackBars, StayUnderAnOpenDialog)
{
    QCoro::Task<std::any> dialog = showMailDialog(layers, [](KitModal& modal) {
        return buildMailAlert(modal, QStringLiteral("Title"), {}, {});
    });
    host()->show({.text = QStringLiteral("notice")});
    // Qt paints sibling widgets in child order, later ones on top. The bar is raised after the
    // dialog opened, so the dialog's higher index shows that the bar did not come up over it.
    const QList<QObject*> order = layers->children();
    EXPECT_GT(order.indexOf(layers->topOverlay()), order.indexOf(host()));
    // This alert was built without buttons, so it is dismissed directly to let its task finish.
    layers->topOverlay()->requestDismiss();
    runTask(std::move(dialog));
}

}  // namespace
