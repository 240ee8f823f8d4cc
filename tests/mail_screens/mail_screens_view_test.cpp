// The three screens' views offscreen: what they show for their controllers'
// states, and the pictures for people under Xvfb (QP_SCREENS_DIR).

#include "core/async.h"
#include "tests/support/kit_page_window.h"
#include "tests/mail_screens/mail_screens_fixture.h"
#include "tests/support/focus_walk.h"
#include "ui/kit_focus.h"
#include "ui/kit_modal.h"
#include "ui/kit_ui_port.h"
#include "ui/page_stack.h"
#include "ui/pull_to_refresh.h"
#include "ui/window_layers.h"
#include "widgets/mail_elided_label.h"
#include "widgets/mail_received_attachments_page.h"
#include "widgets/mail_server_search_page.h"
#include "widgets/mail_subscriptions_page.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTimeZone>
#include <QPushButton>
#include <QToolButton>

namespace {

using mailscreens::FakeLauncher;
using mailscreens::ScreensOnServers;

// uidValidity is fixed at 3 and does not come from the server, so these items do for screens that
// only read the record. The tests that ask the attachments page to load one expect it to end on
// Retry. Use messageWith() when the message has to be loadable.
MailItem listMail(const QString& sender, const QString& address, const QString& header, const QString& listId,
                  qint64 uid)
{
    // Designated initializers have to follow the order in which Fields declares its members.
    // Fields not named here keep their defaults.
    return MailItem(MailItem::Fields{.sender = sender,
                                     .senderAddress = address,
                                     .subject = QStringLiteral("News"),
                                     .uid = uid,
                                     .uidValidity = 3,
                                     .listUnsubscribe = header,
                                     .listId = listId});
}

// The order matters, because tests pick lists by index. Item 0 leaves by mailto and has a List-Id,
// item 1 leaves by a web link and has none, item 2 leaves by a web link and has one. mid(1, 1) is
// therefore the web-link list that the browser tests open, and mid(0, 1) the one that leaves by
// mail.
QList<MailItem> threeLists()
{
    return {listMail(QStringLiteral("Northwind Outdoor"), QStringLiteral("news@northwind.example.com"),
                     QStringLiteral("<mailto:leave@northwind.example.com>"),
                     QStringLiteral("Northwind news <news.northwind.example.com>"), 1),
            listMail(QStringLiteral("The Weekly Byte"), QStringLiteral("digest@weeklybyte.example.org"),
                     QStringLiteral("<https://weeklybyte.example.org/unsubscribe?u=51>"), QString(), 2),
            listMail(QStringLiteral("City Library Events"), QStringLiteral("events@library.example.net"),
                     QStringLiteral("<https://library.example.net/lists/leave>"),
                     QStringLiteral("<events.library.example.net>"), 3)};
}

// A press and release of the left button in the middle of the widget.
void click(QWidget* widget)
{
    // QRectF gives the true middle: a 100 by 40 widget yields (50, 20), where the integer
    // QRect::center() would round to (49, 19).
    const QPointF centre = QRectF(widget->rect()).center();
    const QPointF global = widget->mapToGlobal(centre);
    // The two button arguments differ: the first is the button that caused the event, the second
    // the buttons held after it. So the press has the left button in both, and the release below
    // has NoButton as its second.
    QMouseEvent press(QEvent::MouseButtonPress, centre, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    // sendEvent() delivers before it returns, so the events can live on the stack. It also goes
    // straight to this widget, whatever lies over it on the screen.
    QApplication::sendEvent(widget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, centre, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &release);
}

// A label that is not found gives "<missing>" instead of a null pointer, so a renamed object name
// shows up as a readable failed comparison and not as a crash. The lookup covers all descendants
// and takes the first match.
QString labelText(QWidget* root, const char* name)
{
    auto* label = root->findChild<QLabel*>(QString::fromLatin1(name));
    return label ? label->text() : QStringLiteral("<missing>");
}

// A window with the mail tool screens registered.
struct KitWindow : KitPageWindow {
    // The base class is built before this body runs, so its port is ready to take the
    // registrations.
    explicit KitWindow(QSize size) : KitPageWindow(size)
    {
        registerMailServerSearchPage(port);
        registerMailSubscriptionsPage(port, MailReadingServices{.ui = &port});
        registerMailReceivedAttachmentsPage(port);
    }
    void show(KitPage* page)
    {
        // The push is started as a task and not waited for, so show() returns while the page is
        // still open. Callers end the page themselves with page->finish(), as eachWindow() and
        // shoot() do.
        spawn(layers->pages()->push(page));
        window.show();
        QApplication::processEvents();
    }
};

class MailScreenViews : public ScreensOnServers {
protected:
    // GoogleTest runs this once before the first test of a suite. MailScreensByKeyboard inherits
    // it, so that suite starts its servers through the same function.
    static void SetUpTestSuite() { startServers(false); }
    // A message with `files` put in alice's Inbox, as the server gives it back.
    MailItem messageWith(const QString& subject, QList<SeedAttachment> files)
    {
        SeedMessage seed;
        seed.subject = subject;
        seed.attachments = std::move(files);
        // The message is appended first and then listed again, because the attachments page needs
        // the identity the server gave it (uid and uidValidity), which the seed does not have.
        // front() needs a listing that is not empty.
        mailseed::appendMessage(dovecot(), alice(), QStringLiteral("INBOX"), seed);
        return items(QStringLiteral("INBOX"), 1).front();
    }
};

TEST_F(MailScreenViews, SearchFormAndItsStates)
{
    // The last member of the request is the function that opens a result. It is left empty here
    // because this test opens none.
    MailServerSearchPage page({account(), QStringLiteral("INBOX"), service, {}}, &ui);
    page.resize(960, 640);
    page.show();
    QApplication::processEvents();
    EXPECT_EQ(labelText(&page, "server-search-title"), QStringLiteral("Advanced server search"));
    EXPECT_EQ(labelText(&page, "server-search-account"), QStringLiteral("Account: alice@example.test"));
    EXPECT_EQ(labelText(&page, "server-search-folder"), QStringLiteral("Folder: INBOX"));
    EXPECT_EQ(page.findChild<QPushButton*>(QStringLiteral("server-search-start-date"))->text(), QStringLiteral("From date"));
    EXPECT_EQ(page.findChild<QPushButton*>(QStringLiteral("server-search-end-date"))->text(), QStringLiteral("Until date"));
    auto* menu = page.findChild<QComboBox*>(QStringLiteral("server-search-read-status"));
    // This stops the test on a wrong count, since itemText(2) below reads the third entry.
    ASSERT_EQ(menu->count(), 3);
    EXPECT_EQ(menu->itemText(2), QStringLiteral("Read only"));
    auto* submit = page.findChild<QPushButton*>(QStringLiteral("server-mail-search-submit"));
    ASSERT_TRUE(submit);
    // isVisible() is true only when the widget and its ancestors are shown, so these checks mean
    // something only after page.show(). The pointers are used unchecked: the four widgets have to
    // exist from the start and be hidden, not be created when first needed.
    EXPECT_FALSE(page.findChild<QWidget*>(QStringLiteral("server-search-error"))->isVisible());
    EXPECT_FALSE(page.findChild<QWidget*>(QStringLiteral("server-search-summary"))->isVisible());
    EXPECT_FALSE(page.findChild<QWidget*>(QStringLiteral("server-search-load-next"))->isVisible());
    EXPECT_FALSE(page.findChild<QWidget*>(QStringLiteral("server-search-progress"))->isVisible());

    // No filter has been set yet, so this search has to end in the error state. The test waits for
    // the controller's state and then looks at the view.
    submit->click();
    ASSERT_TRUE(testutil::waitUntil([&] { return page.controller()->state().error.has_value(); }));
    EXPECT_TRUE(page.findChild<QWidget*>(QStringLiteral("server-search-error"))->isVisible());
    EXPECT_EQ(labelText(&page, "server-search-error"), QStringLiteral("Enter at least one search filter."));

    // Typing reaches the controller; the menu sets the read status.
    auto* subject = page.findChild<QLineEdit*>(QStringLiteral("server-search-subject"));
    subject->setText(QStringLiteral("report"));
    // QLineEdit emits textEdited only for edits by the user, and setText() does not count as one.
    // The signal is sent by hand to stand for typing.
    Q_EMIT subject->textEdited(subject->text());
    EXPECT_EQ(page.controller()->state().subject, QStringLiteral("report"));
    menu->setCurrentIndex(1);
    // As with textEdited, QComboBox emits activated only for a choice by the user, so
    // setCurrentIndex() alone would not send it. Entry 1 has to give unread = true.
    Q_EMIT menu->activated(1);
    EXPECT_EQ(page.controller()->state().unread, std::optional<bool>(true));
    // The size is asserted before first() is used. The action's shortcut is compared with the
    // platform's standard refresh key, not with a fixed key.
    ASSERT_EQ(page.actions().size(), 1);
    EXPECT_EQ(page.actions().first()->shortcut(), QKeySequence(QKeySequence::Refresh));
}

TEST_F(MailScreenViews, SearchResultsAsCards)
{
    dovecot().createFolder(alice(), QStringLiteral("Work"));
    // The folder belongs to this test, so the totals are exact: 25 matches, of which the first
    // search shows 20 and "load next" brings the other 5.
    mailseed::appendMessages(dovecot(), alice(), QStringLiteral("Work"), mailseed::numberedMessages(25, QStringLiteral("Plan")));
    // The opener below waits on this, so the test decides how long a message counts as being
    // opened. It and the counter are declared before the page, and so outlive it, because the
    // opener holds references to both.
    KitCompletion reader;
    int opened = 0;
    MailServerSearchPage page({account(), QStringLiteral("Work"), service,
                               [&](MailItem) -> QCoro::Task<void> {
                                   ++opened;
                                   co_await reader.wait();
                               }},
                              &ui);
    page.resize(960, 640);
    page.show();
    // The filter goes straight into the controller, so the subject field on the screen stays
    // empty. The search uses the controller's state.
    page.controller()->setSubject(QStringLiteral("Plan"));
    runTask(page.controller()->search());
    QApplication::processEvents();
    EXPECT_EQ(labelText(&page, "server-search-summary"), QStringLiteral("20 shown \u00b7 25 server matches"));
    auto cards = page.findChildren<QWidget*>(QStringLiteral("server-search-result"));
    ASSERT_EQ(cards.size(), 20);
    EXPECT_TRUE(page.findChild<QWidget*>(QStringLiteral("server-search-load-next"))->isVisible());
    page.findChild<QPushButton*>(QStringLiteral("server-search-load-next"))->click();
    ASSERT_TRUE(testutil::waitUntil([&] { return page.controller()->state().results.size() == 25; }));
    // findChildren() returns a list made at the time of the call, so it has to be asked again to
    // include the new cards. With 20 + 5 = 25 shown, nothing is left to load and the button hides.
    cards = page.findChildren<QWidget*>(QStringLiteral("server-search-result"));
    EXPECT_EQ(cards.size(), 25);
    EXPECT_FALSE(page.findChild<QWidget*>(QStringLiteral("server-search-load-next"))->isVisible());

    // The cards are looked up as plain QWidgets, which have no click() of their own, so the mouse
    // events are sent by the helper.
    click(cards.first());
    ASSERT_TRUE(testutil::waitUntil([&] { return opened == 1; }));
    // The opener has been entered but is still waiting on `reader`. For that time the page has to
    // lock its cards and the submit button and show the progress.
    EXPECT_FALSE(cards.first()->isEnabled());
    EXPECT_FALSE(page.findChild<QPushButton*>(QStringLiteral("server-mail-search-submit"))->isEnabled());
    EXPECT_TRUE(page.findChild<QWidget*>(QStringLiteral("server-search-progress"))->isVisible());
    // A second card is clicked while the first is still opening. Handling events afterwards gives
    // a second opening the chance to start, so a count that stays at 1 shows that it was refused.
    click(cards.last());
    QApplication::processEvents();
    EXPECT_EQ(opened, 1);
    // This lets the waiting opener finish. The controller then clears `opening`, and the cards
    // come back to life without a new search.
    reader.complete();
    ASSERT_TRUE(testutil::waitUntil([&] { return !page.controller()->state().opening; }));
    EXPECT_TRUE(cards.first()->isEnabled());
    EXPECT_FALSE(page.findChild<QWidget*>(QStringLiteral("server-search-progress"))->isVisible());
}

TEST_F(MailScreenViews, SubscriptionRowsSelectionAndTheFloatingButton)
{
    // The launcher records links in `opened` instead of starting a browser. It is declared outside
    // the blocks below, so it outlives each page that is given its port.
    FakeLauncher browser;
    const MailReadingServices services{.ui = &ui, .openLink = browser.port()};
    {
        MailSubscriptionsPage page({threeLists(), account(), service, {}}, services);
        page.resize(960, 640);
        page.show();
        QApplication::processEvents();
        EXPECT_EQ(page.findChildren<QWidget*>(QStringLiteral("subscription-row")).size(), 3);
        // The floating button belongs to the case of exactly one list. It is hidden here with
        // three, shown in the next block with one, and hidden again in the last with none.
        EXPECT_FALSE(page.findChild<QWidget*>(QStringLiteral("subscriptions-unsubscribe-fab"))->isVisible());
        EXPECT_FALSE(page.findChild<QWidget*>(QStringLiteral("subscriptions-empty"))->isVisible());
        EXPECT_FALSE(page.findChild<QWidget*>(QStringLiteral("subscriptions-selection"))->isVisible());
        const auto subtitles = page.findChildren<MailElidedLabel*>(QStringLiteral("subscription-list"));
        ASSERT_EQ(subtitles.size(), 3);
        // fullText() is compared because an elided label may draw a shortened text, depending on
        // its width.
        EXPECT_EQ(subtitles[0]->fullText(), QStringLiteral("Northwind news <news.northwind.example.com>"));
        // This list has no List-Id, so its row shows the sender's address instead.
        EXPECT_EQ(subtitles[1]->fullText(), QStringLiteral("digest@weeklybyte.example.org"));
        // findChild() gives the first row's button. That list leaves by mailto, hence the wording
        // about an email.
        EXPECT_EQ(page.findChild<QToolButton*>(QStringLiteral("subscription-unsubscribe"))->toolTip(),
                  QStringLiteral("Send unsubscribe email"));

        page.findChildren<QCheckBox*>(QStringLiteral("subscription-select"))[1]->click();
        QApplication::processEvents();
        EXPECT_TRUE(page.findChild<QWidget*>(QStringLiteral("subscriptions-selection"))->isVisible());
        EXPECT_EQ(labelText(&page, "subscriptions-selected-count"), QStringLiteral("1 lists selected"));
        // The boxes are looked up again after the click instead of reusing a pointer from before
        // it, so the check does not depend on the row being the same widget as before.
        EXPECT_TRUE(page.findChildren<QCheckBox*>(QStringLiteral("subscription-select"))[1]->isChecked());
    }
    {
        MailSubscriptionsPage page({threeLists().mid(1, 1), account(), service, {}}, services);
        page.resize(420, 760);
        page.show();
        QApplication::processEvents();
        auto* fab = page.findChild<QPushButton*>(QStringLiteral("subscriptions-unsubscribe-fab"));
        EXPECT_TRUE(fab->isVisible());
        // geometry() is relative to the button's parent and rect() to the page, so the comparison
        // takes the button to be laid directly over the page. In this narrow window no part of it
        // may stick out.
        EXPECT_TRUE(page.rect().contains(fab->geometry()));
        // The answer has to be queued before the click, because the click leads to the dialog that
        // consumes it.
        ui.answerDialog(QStringLiteral("open"));
        fab->click();
        ASSERT_TRUE(testutil::waitUntil([&] { return !browser.opened.isEmpty(); }));
        // The address is the one from the List-Unsubscribe header without its angle brackets, and
        // with its query kept whole.
        EXPECT_EQ(browser.opened.first(), QUrl(QStringLiteral("https://weeklybyte.example.org/unsubscribe?u=51")));
    }
    {
        MailSubscriptionsPage page({{}, account(), service, {}}, services);
        page.resize(960, 640);
        page.show();
        QApplication::processEvents();
        EXPECT_TRUE(page.findChild<QWidget*>(QStringLiteral("subscriptions-empty"))->isVisible());
        EXPECT_FALSE(page.findChild<QWidget*>(QStringLiteral("subscriptions-unsubscribe-fab"))->isVisible());
        // Pulling an empty list still reloads: without a reload that is the notice.
        page.pullToRefresh()->triggerRefresh();
        // The refresh runs through the event loop, so the test waits for the indicator to stop
        // before it reads the notice. last() is used since only the newest one matters.
        ASSERT_TRUE(testutil::waitUntil([&] { return !page.pullToRefresh()->isRefreshing(); }));
        EXPECT_EQ(ui.snackBarTexts().last(), QStringLiteral("Could not refresh mailing lists. Try again."));
    }
}

// The selection row's room is kept while nothing is ticked: no row moves
// under the pointer as lists are ticked and unticked, at any width. The
// safety note stays where it was, above the selection row.
TEST_F(MailScreenViews, TickingAListMovesNoRow)
{
    const MailReadingServices services{.ui = &ui};
    for (const QSize size : {QSize(1400, 900), QSize(960, 700), QSize(700, 900), QSize(420, 760)}) {
        SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height());
        MailSubscriptionsPage page({threeLists(), account(), service, {}}, services);
        page.resize(size);
        page.show();
        QApplication::processEvents();
        // The positions are mapped to page coordinates, so a shift of any container around the
        // rows shows up too, not just a move inside their direct parent. The rows are found anew
        // at each call.
        const auto rowRects = [&page] {
            QList<QRect> rects;
            for (const QWidget* row : page.findChildren<QWidget*>(QStringLiteral("subscription-row")))
                rects.append(QRect(row->mapTo(&page, QPoint(0, 0)), row->size()));
            return rects;
        };
        const QList<QRect> before = rowRects();
        ASSERT_EQ(before.size(), 3);
        // A click toggles the box, so calling this twice with the same row unticks it. The calls
        // below, 0, 2, 0, 2, take the count of ticked lists through 1, 2, 1 and 0.
        const auto tick = [&page](int row) {
            page.findChildren<QCheckBox*>(QStringLiteral("subscription-select"))[row]->click();
            QApplication::processEvents();
        };
        // A hidden widget gives an empty rectangle. That is how the assertion on noteBefore also
        // proves that the note is visible.
        const auto rectOf = [&page](const QWidget* widget) {
            return widget->isVisible() ? QRect(widget->mapTo(&page, QPoint(0, 0)), widget->size()) : QRect();
        };
        // Both pointers are kept across the ticks, so the page has to keep these two widgets and
        // only show or hide them. Building them anew would leave the pointers dangling.
        const QWidget* note = page.findChild<QWidget*>(QStringLiteral("subscriptions-note"));
        const QWidget* selection = page.findChild<QWidget*>(QStringLiteral("subscriptions-selection"));
        const QRect noteBefore = rectOf(note);
        ASSERT_FALSE(noteBefore.isEmpty());
        tick(0);
        ASSERT_TRUE(selection->isVisible());
        EXPECT_EQ(rowRects(), before) << "one ticked";
        EXPECT_EQ(rectOf(note), noteBefore) << "the note stays";
        // QRect::bottom() is the last row of pixels inside the rectangle: a note at y = 100 with
        // height 20 has bottom 119, and a selection row right below it starts at 120. The next
        // check uses the same rule for the first list.
        EXPECT_LE(noteBefore.bottom(), rectOf(selection).top()) << "the note is above the selection row";
        EXPECT_LE(rectOf(selection).bottom(), before.first().top()) << "the selection row is above the lists";
        // This matters most at 420 pixels, where the selection row has the least room for its
        // contents.
        EXPECT_TRUE(page.rect().contains(rectOf(selection)));
        tick(2);
        EXPECT_EQ(labelText(&page, "subscriptions-selected-count"), QStringLiteral("2 lists selected"));
        EXPECT_EQ(rowRects(), before) << "two ticked";
        tick(0);
        tick(2);
        EXPECT_FALSE(page.findChild<QWidget*>(QStringLiteral("subscriptions-selection"))->isVisible());
        EXPECT_EQ(rowRects(), before) << "none ticked again";
    }
}

TEST_F(MailScreenViews, TheReaderOpensTheRegisteredFlowsByName)
{
    FakeLauncher browser;
    KitWindow window(QSize(960, 640));
    // KitWindow has already registered this page without a way to open links. The test registers
    // it again with the fake launcher, and relies on this later registration being the one in use.
    registerMailSubscriptionsPage(window.port, MailReadingServices{.ui = &window.port, .openLink = browser.port()});
    window.window.show();
    const MailItem message = threeLists()[1];
    // The task is kept and not run to its end here, because the flow waits for the dialog's
    // button, which is pressed further down. The cast is needed because the fixture holds the
    // service as a pointer to const and the request takes a non-const one.
    auto flow = window.port.openDialog(
        {QStringLiteral("unsubscribe-options"),
         MailMessageRequest{account(), std::const_pointer_cast<CpanelMailService>(service), message}});
    // Declared outside the lambda so that the button found by the last poll can be clicked after
    // the wait.
    QPushButton* open = nullptr;
    ASSERT_TRUE(testutil::waitUntil([&] {
        open = window.window.findChild<QPushButton*>(QStringLiteral("confirm-open-unsubscribe-website"));
        return open && open->isVisible();
    }));
    open->click();
    // Only after the click can the flow come to its end. Running it to completion here also makes
    // sure it is over before the link count is read.
    runTask(std::move(flow));
    EXPECT_EQ(browser.opened.size(), 1);

    auto attachments = window.port.openPage(
        {QStringLiteral("attachments"),
         MailMessageRequest{account(), std::const_pointer_cast<CpanelMailService>(service), message}});
    // The page may not exist yet when the polling starts, so the null check has to come before its
    // state is read.
    ASSERT_TRUE(testutil::waitUntil([&] {
        auto* page = window.window.findChild<MailReceivedAttachmentsPage*>();
        return page && !page->controller()->state().loading;
    }));
    // A record from another mailbox state cannot be loaded.
    EXPECT_TRUE(window.window.findChild<QWidget*>(QStringLiteral("received-attachments-retry"))->isVisible());
    // The page has to be closed before its task is run to the end, since openPage() was started
    // for a page that is still showing.
    window.port.pop();
    runTask(std::move(attachments));
}

TEST_F(MailScreenViews, AttachmentRowsAndTheirButtons)
{
    // The blocked file is put first and the allowed one second. The buttons and detail lines below
    // are indexed in that order.
    const MailItem message = messageWith(
        QStringLiteral("Files"),
        {SeedAttachment{QStringLiteral("setup.exe"), QStringLiteral("application/x-msdownload"), "MZ", {}},
         SeedAttachment{QStringLiteral("minutes.pdf"), QStringLiteral("application/pdf"), "%PDF-1.4", {}}});
    MailReceivedAttachmentsPage page({account(), std::const_pointer_cast<CpanelMailService>(service), message}, &ui);
    page.resize(960, 640);
    page.show();
    // This is checked before the first wait, while the load cannot have finished yet.
    EXPECT_TRUE(page.findChild<QWidget*>(QStringLiteral("received-attachments-loading"))->isVisible());
    ASSERT_TRUE(testutil::waitUntil([&] { return !page.controller()->state().loading; }));
    QApplication::processEvents();
    const auto buttons = page.findChildren<QToolButton*>(QStringLiteral("received-attachment-save"));
    ASSERT_EQ(buttons.size(), 2);
    EXPECT_EQ(buttons[0]->toolTip(), QStringLiteral("Unsafe file blocked"));
    EXPECT_FALSE(buttons[0]->isEnabled());
    EXPECT_EQ(buttons[1]->toolTip(), QStringLiteral("Save attachment"));
    EXPECT_TRUE(buttons[1]->isEnabled());
    // A screen reader names each button by the file it saves.
    EXPECT_EQ(buttons[0]->accessibleName(), QStringLiteral("Unsafe file blocked: setup.exe"));
    EXPECT_EQ(buttons[1]->accessibleName(), QStringLiteral("Save attachment: minutes.pdf"));
    // This asks through the accessibility interface, which is what a screen reader uses, and not
    // through the widget's own property.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(buttons[1])->text(QAccessible::Name),
              QStringLiteral("Save attachment: minutes.pdf"));
    const auto details = page.findChildren<QLabel*>(QStringLiteral("received-attachment-details"));
    ASSERT_EQ(details.size(), 2);
    EXPECT_EQ(details[0]->text(), QStringLiteral("application/x-msdownload \u00b7 Blocked executable type"));
    EXPECT_EQ(details[1]->text(), QStringLiteral("application/pdf"));

    // The next save dialog is held open, so the state while saving lasts long enough to be looked
    // at. It has to be set before the click that asks for the file.
    ui.holdNext(ScriptedUiPort::Kind::saveFile);
    buttons[1]->click();
    ASSERT_TRUE(testutil::waitUntil([&] { return page.controller()->state().savingId.has_value(); }));
    QApplication::processEvents();
    EXPECT_FALSE(buttons[1]->isVisible()) << "the ring stands in for the button";
    EXPECT_TRUE(page.findChildren<QWidget*>(QStringLiteral("received-attachment-saving"))[1]->isVisible());
    // Index 0 is the first call made on the scripted port in this test. The empty optional stands
    // for a dialog closed without a file name, so the save ends there and the row returns to its
    // button.
    ui.release(0, std::optional<QString>());
    ASSERT_TRUE(testutil::waitUntil([&] { return !page.controller()->state().savingId; }));
    EXPECT_TRUE(buttons[1]->isVisible());
    EXPECT_TRUE(buttons[1]->isEnabled());

    // By keyboard: the focus waits with the row while the file is saved,
    // then it is back on the button that was pressed.
    QApplication::setActiveWindow(&page);
    // The focus is given with the Tab reason because the ring is meant for keyboard use, and the
    // last check of this test asks for that ring.
    buttons[1]->setFocus(Qt::TabFocusReason);
    ui.holdNext(ScriptedUiPort::Kind::saveFile);
    focuswalk::press(Qt::Key_Return);
    ASSERT_TRUE(testutil::waitUntil([&] { return page.controller()->state().savingId.has_value(); }));
    // The earlier save already took index 0, so the newest call is addressed as size() - 1.
    ui.release(ui.calls().size() - 1, std::optional<QString>());
    ASSERT_TRUE(testutil::waitUntil([&] { return !page.controller()->state().savingId; }));
    focuswalk::settle();
    // Comparing pointers requires the row to have kept the same button through the save. A new
    // button with the same name would fail here.
    EXPECT_EQ(focuswalk::focused(), buttons[1]) << focuswalk::describe(focuswalk::focused());
    EXPECT_TRUE(KitKeyboardFocus::shows(buttons[1]));
}

// By keyboard alone, at a wide and a narrow window, light and dark: Tab goes
// round each screen in reading order and back with Shift+Tab, every stop
// named and ringed (tests/support/focus_walk.h).
class MailScreensByKeyboard : public MailScreenViews {
protected:
    // `body` with the screen `make` gives, in a window opened afresh at each size and look.
    static void eachWindow(const std::function<KitPage*(KitUiPort&)>& make, const std::function<void(KitPage*)>& body)
    {
        // A new window and page for each combination keep focus, selection and search results from
        // leaking into the next. A failed ASSERT inside `body` returns only from that lambda, so
        // the page is still finished and the window torn down in order.
        focuswalk::atEachSizeAndLook({QSize(1400, 900), QSize(700, 900)}, [&](QSize size, const MailAppearance&) {
            KitWindow window(size);
            KitPage* page = make(window.port);
            window.show(page);
            body(page);
            // The page is finished while its window still exists, and the events are handled so
            // that the closing can run before the window goes out of scope.
            page->finish();
            QApplication::processEvents();
        });
    }
    // Tab round the screen from its first stop, in reading order.
    static QList<QWidget*> walk(KitPage* page)
    {
        // The round needs a defined start, so the focus is first put on the screen's first stop.
        focuswalk::enter(page);
        return focuswalk::walkRound(page, {.readingOrder = true});
    }
};

// Ticking a list by Space keeps the focus on its box, and the selection
// row's "Review selected" joins the round where it shows.
TEST_F(MailScreensByKeyboard, Subscriptions)
{
    // Dialogs and notices go to the fixture's scripted port here, not to the window's, which is
    // why the makers below ignore their argument.
    const MailReadingServices services{.ui = &ui};
    eachWindow(
        [&](KitUiPort&) { return new MailSubscriptionsPage({threeLists(), account(), service, {}}, services); },
        [&](KitPage* page) {
            const QList<QWidget*> round = walk(page);
            const auto boxes = page->findChildren<QCheckBox*>(QStringLiteral("subscription-select"));
            ASSERT_EQ(boxes.size(), 3);
            for (QWidget* box : boxes)
                EXPECT_TRUE(round.contains(box));
            for (QWidget* leave : page->findChildren<QWidget*>(QStringLiteral("subscription-unsubscribe")))
                EXPECT_TRUE(round.contains(leave));

            boxes[1]->setFocus(Qt::TabFocusReason);
            focuswalk::press(Qt::Key_Space);
            ASSERT_EQ(labelText(page, "subscriptions-selected-count"), QStringLiteral("1 lists selected"));
            // The focused widget is identified by type, name and tick, not by comparing it with
            // boxes[1], so the test also holds if ticking replaces the row's box.
            auto* ticked = qobject_cast<QCheckBox*>(focuswalk::focused());
            ASSERT_TRUE(ticked) << focuswalk::describe(focuswalk::focused());
            EXPECT_EQ(ticked->accessibleName(), QStringLiteral("Select The Weekly Byte"));
            EXPECT_TRUE(ticked->isChecked());
            focuswalk::picture(page, QStringLiteral("subscriptions-focus"), ActiveAppearance::isDark());
            // A second round is needed because the selection row was hidden during the first and
            // only became a set of stops with the tick.
            const QList<QWidget*> selected = focuswalk::walkRound(page, {.readingOrder = true});
            EXPECT_TRUE(selected.contains(page->findChild<QWidget*>(QStringLiteral("subscriptions-review-selected"))));
        });
    // One list: the floating "Unsubscribe" comes after the row it stands for.
    eachWindow(
        [&](KitUiPort&) {
            return new MailSubscriptionsPage({threeLists().mid(1, 1), account(), service, {}}, services);
        },
        [&](KitPage* page) {
            const QList<QWidget*> round = walk(page);
            EXPECT_TRUE(round.contains(page->findChild<QWidget*>(QStringLiteral("subscriptions-unsubscribe-fab"))));
        });
}

// Every result card is a stop, and Enter on one opens it.
TEST_F(MailScreensByKeyboard, ServerSearch)
{
    // The folder is filled once, before the loop over windows. Doing it inside `make` would add
    // another 25 messages for each window and change the counts.
    dovecot().createFolder(alice(), QStringLiteral("Keys"));
    mailseed::appendMessages(dovecot(), alice(), QStringLiteral("Keys"),
                             mailseed::numberedMessages(25, QStringLiteral("Plan")));
    QStringList opened;
    eachWindow(
        [&](KitUiPort& port) {
            auto* page = new MailServerSearchPage({account(), QStringLiteral("Keys"), service,
                                                   [&](MailItem item) -> QCoro::Task<void> {
                                                       opened.append(item.subject());
                                                       co_return;
                                                   }},
                                                  &port);
            // setText() does not emit textEdited, so filling the field would not reach the
            // controller. Both are set so that the screen shows the filter that is really used.
            page->controller()->setSubject(QStringLiteral("Plan"));
            page->findChild<QLineEdit*>(QStringLiteral("server-search-subject"))->setText(QStringLiteral("Plan"));
            return page;
        },
        [&](KitPage* page) {
            auto* search = static_cast<MailServerSearchPage*>(page);
            runTask(search->controller()->search());
            QApplication::processEvents();
            const QList<QWidget*> round = walk(page);
            const auto cards = page->findChildren<QWidget*>(QStringLiteral("server-search-result"));
            // The first 20 of the 25 matches are shown, which leaves 5 to load and so keeps "load
            // next" in the round.
            ASSERT_EQ(cards.size(), 20);
            for (QWidget* card : cards)
                EXPECT_TRUE(round.contains(card));
            EXPECT_TRUE(round.contains(page->findChild<QWidget*>(QStringLiteral("server-search-load-next"))));
            // The list is shared by all the windows, so it is emptied before each key press.
            // Otherwise the wait below would be met at once by an entry from the window before.
            opened.clear();
            cards[1]->setFocus(Qt::TabFocusReason);
            focuswalk::settle();
            focuswalk::picture(page, QStringLiteral("server-search-focus"), ActiveAppearance::isDark());
            focuswalk::press(Qt::Key_Return);
            ASSERT_TRUE(testutil::waitUntil([&] { return !opened.isEmpty(); }));
            // A card's accessible name is the subject of its message. Comparing whole lists also
            // proves that Enter opened one message and not two.
            EXPECT_EQ(opened, QStringList{cards[1]->accessibleName()});
            // The opener returns at once, but the controller still has to clear `opening`. Waiting
            // for that keeps eachWindow() from finishing the page in the middle of it.
            ASSERT_TRUE(testutil::waitUntil([&] { return !search->controller()->state().opening; }));
        });
}

// The save buttons of the files that may be saved, and Retry when the
// message cannot be loaded.
TEST_F(MailScreensByKeyboard, ReceivedAttachments)
{
    const QString subject = QStringLiteral("Files by keyboard");
    // The blocked file sits between two allowed ones, so the round has to get from saves[0] to
    // saves[2] past a disabled button.
    const MailItem message = messageWith(
        subject, {SeedAttachment{QStringLiteral("minutes.pdf"), QStringLiteral("application/pdf"), "%PDF-1.4", {}},
                  SeedAttachment{QStringLiteral("setup.exe"), QStringLiteral("application/x-msdownload"), "MZ", {}},
                  SeedAttachment{QStringLiteral("harbour.jpg"), QStringLiteral("image/jpeg"), "JFIF", {}}});
    const auto shared = std::const_pointer_cast<CpanelMailService>(service);
    // The second item is a made-up record the server cannot load, so the same body runs once with
    // rows and once with Retry. The subject tells the two cases apart.
    for (const MailItem& shown : {message, threeLists()[0]}) {
        SCOPED_TRACE(shown.subject().toStdString());
        eachWindow(
            [&](KitUiPort& port) { return new MailReceivedAttachmentsPage({account(), shared, shown}, &port); },
            [&](KitPage* page) {
                // The stops depend on how the load ended, so the round must not start before that.
                ASSERT_TRUE(testutil::waitUntil(
                    [&] { return !static_cast<MailReceivedAttachmentsPage*>(page)->controller()->state().loading; }));
                QApplication::processEvents();
                const QList<QWidget*> round = walk(page);
                if (shown.subject() == subject) {
                    const auto saves = page->findChildren<QWidget*>(QStringLiteral("received-attachment-save"));
                    ASSERT_EQ(saves.size(), 3);
                    EXPECT_TRUE(round.contains(saves[0]));
                    EXPECT_TRUE(round.contains(saves[2]));
                    saves[2]->setFocus(Qt::TabFocusReason);
                    focuswalk::settle();
                    focuswalk::picture(page, QStringLiteral("received-attachments-focus"), ActiveAppearance::isDark());
                } else {
                    QWidget* retry = page->findChild<QWidget*>(QStringLiteral("received-attachments-retry"));
                    EXPECT_TRUE(round.contains(retry));
                }
            });
    }
}

// Pictures of the three screens for people to look at, light and dark, at
// three window sizes:
//   scripts/screens.sh build/tests/mail_screens_tests 'MailToolScreens.*'
class MailToolScreens : public ScreensOnServers {
protected:
    static void SetUpTestSuite() { startServers(false); }
    void SetUp() override
    {
        // The check comes before the base class's SetUp(), so a skipped test does none of that
        // work. GTEST_SKIP returns from SetUp() and the test body is not run.
        dir = qEnvironmentVariable("QP_SCREENS_DIR");
        if (dir.isEmpty())
            GTEST_SKIP() << "QP_SCREENS_DIR not set";
        ScreensOnServers::SetUp();
        QDir().mkpath(dir);
    }
    // The theme is one object shared by the whole process, so the look of the last picture would
    // carry over into later tests. GoogleTest calls TearDown() after a skip as well, where this
    // changes nothing.
    void TearDown() override { KitTheme::instance().apply(MailAppearance{}); }

    // Takes one picture: apply the look, open the page from `make`, wait for `ready`, run `before`
    // if given, then grab the window and close everything again. `ready` is polled, so it should
    // only read state.
    void shoot(const QString& name, QSize size, bool dark, const std::function<KitPage*(KitUiPort&)>& make,
               const std::function<bool(KitPage&)>& ready, const std::function<void(KitWindow&, KitPage&)>& before = {})
    {
        MailAppearance appearance;
        appearance.palette = dark ? MailPalette::midnight : MailPalette::pearl;
        // The look is applied before the window and page are built, so they are created in it from
        // the start.
        KitTheme::instance().apply(appearance);
        KitWindow window(size);
        KitPage* page = make(window.port);
        window.show(page);
        // A timeout returns from shoot() alone. The test is marked as failed, but Render goes on
        // to the next picture.
        ASSERT_TRUE(testutil::waitUntil([&] { return ready(*page); })) << name.toStdString();
        if (before)
            before(window, *page);
        // processEvents() handles only what is pending, and handling it can post more, such as
        // layouts that lead to repaints. Several rounds let those chains run out before the grab.
        for (int i = 0; i < 30; ++i)
            QApplication::processEvents();
        // For example, the search screen at 1280 by 720 in the dark look gives
        // server-search-1280x720-dark.png inside `dir`.
        const QString file = QStringLiteral("%1/%2-%3x%4-%5.png")
                                 .arg(dir, name)
                                 .arg(size.width())
                                 .arg(size.height())
                                 .arg(dark ? QStringLiteral("dark") : QStringLiteral("light"));
        // save() returns false when the file cannot be written. EXPECT is used so that the closing
        // steps below still run.
        EXPECT_TRUE(window.window.grab().save(file)) << file.toStdString();
        window.port.clearSnackBars();
        // `before` may have left a dialog open, as "subscriptions-one-list" does. Dialogs are
        // finished first, and the events after them let the waiting task resume while its page and
        // controller still exist.
        for (KitOverlay* overlay : window.layers->overlays())
            if (auto* modal = qobject_cast<KitModal*>(overlay))
                modal->finish();
        for (int i = 0; i < 10; ++i)
            QApplication::processEvents();
        page->finish();
        QApplication::processEvents();
    }

    // Where the pictures go. It is set from the environment in SetUp(), and an empty value means
    // that the test is skipped.
    QString dir;
};

TEST_F(MailToolScreens, Render)
{
    dovecot().createFolder(alice(), QStringLiteral("Newsletters"));
    QList<SeedMessage> seeds;
    const QStringList senders = {QStringLiteral("Northwind Outdoor <news@northwind.example.com>"),
                                 QStringLiteral("The Weekly Byte <digest@weeklybyte.example.org>"),
                                 QStringLiteral("City Library <events@library.example.net>")};
    // Senders rotate by n % 3, so n = 1 is The Weekly Byte and n = 3 Northwind Outdoor. Each
    // fourth subject is a long one to show how cards shorten text: n = 4 gives "Spring sale: 14%
    // off ...". The dates are fixed, from 2 January to 2 February 2025.
    for (int n = 1; n <= 32; ++n) {
        SeedMessage m;
        m.from = senders[n % 3];
        m.subject = n % 4 == 0 ? QStringLiteral("Spring sale: %1% off trail shoes and packs for the whole family this weekend only").arg(10 + n)
                               : QStringLiteral("Weekly digest no. %1").arg(n);
        m.date = QDateTime(QDate(2025, 1, 1).addDays(n), QTime(9, 30), QTimeZone::utc());
        seeds.append(m);
    }
    mailseed::appendMessages(dovecot(), alice(), QStringLiteral("Newsletters"), seeds);

    SeedMessage files;
    files.subject = QStringLiteral("Contract and photos");
    // The contents are filler bytes, there only to give each file a size. The names cover a very
    // long one, a short one, and one whose last extension is the executable one behind a
    // harmless-looking ".pdf".
    files.attachments = {
        SeedAttachment{QStringLiteral("Service agreement 2025 (signed, final version for the archive).pdf"),
                       QStringLiteral("application/pdf"), QByteArray(48213, 'p'), {}},
        SeedAttachment{QStringLiteral("harbour-view.jpg"), QStringLiteral("image/jpeg"), QByteArray(120334, 'j'), {}},
        SeedAttachment{QStringLiteral("invoice.pdf.exe"), QStringLiteral("application/x-msdownload"), QByteArray(900, 'x'), {}},
    };
    mailseed::appendMessage(dovecot(), alice(), QStringLiteral("INBOX"), files);
    const MailItem withFiles = items(QStringLiteral("INBOX"), 1).front();
    const auto shared = std::const_pointer_cast<CpanelMailService>(service);

    // Four sizes, two looks and six screens make 48 pictures.
    for (const QSize size : {QSize(1280, 720), QSize(960, 640), QSize(800, 640), QSize(420, 760)}) {
        for (bool dark : {false, true}) {
            shoot(QStringLiteral("server-search"), size, dark,
                  [&](KitUiPort& port) {
                      auto* page = new MailServerSearchPage({account(), QStringLiteral("Newsletters"), service, {}}, &port);
                      // Both filters match all 32 seeds, since each subject contains an "e" and
                      // each sender's address contains "example". With 20 results in the first
                      // batch, "load next" is in the picture too.
                      page->controller()->setSubject(QStringLiteral("e"));
                      page->findChild<QLineEdit*>(QStringLiteral("server-search-subject"))->setText(QStringLiteral("e"));
                      page->controller()->setFrom(QStringLiteral("example"));
                      page->findChild<QLineEdit*>(QStringLiteral("server-search-from"))->setText(QStringLiteral("example"));
                      spawn(page->controller()->search());
                      return page;
                  },
                  [](KitPage& page) {
                      return !static_cast<MailServerSearchPage&>(page).controller()->state().results.isEmpty();
                  });
            shoot(QStringLiteral("server-search-empty-form"), size, dark,
                  [&](KitUiPort& port) {
                      auto* page = new MailServerSearchPage({account(), QStringLiteral("INBOX"), service, {}}, &port);
                      // The search is started with no filter set, so it ends in the error that
                      // `ready` waits for.
                      spawn(page->controller()->search());
                      return page;
                  },
                  [](KitPage& page) { return static_cast<MailServerSearchPage&>(page).controller()->state().error.has_value(); });
            shoot(QStringLiteral("subscriptions"), size, dark,
                  [&](KitUiPort& port) {
                      auto* page = new MailSubscriptionsPage({threeLists(), account(), service, {}},
                                                             MailReadingServices{.ui = &port});
                      // The second list is ticked through the controller before the page is shown,
                      // so the picture includes the selection row.
                      page->controller()->toggle(page->controller()->lists()[1].key);
                      return page;
                  },
                  [](KitPage&) { return true; });
            shoot(QStringLiteral("subscriptions-one-list"), size, dark,
                  [&](KitUiPort& port) {
                      return new MailSubscriptionsPage({threeLists().mid(0, 1), account(), service, {}},
                                                       MailReadingServices{.ui = &port});
                  },
                  [](KitPage&) { return true; },
                  [](KitWindow&, KitPage& page) {
                      auto* controller = static_cast<MailSubscriptionsPage&>(page).controller();
                      // The task is spawned because it waits for an answer to its dialog, and
                      // running it to the end here would never return. The dialog is part of the
                      // picture, and shoot() closes it afterwards.
                      spawn(controller->unsubscribe(controller->lists().first().message));
                  });
            shoot(QStringLiteral("received-attachments"), size, dark,
                  [&](KitUiPort& port) { return new MailReceivedAttachmentsPage({account(), shared, withFiles}, &port); },
                  [](KitPage& page) {
                      return !static_cast<MailReceivedAttachmentsPage&>(page).controller()->state().loading;
                  });
            shoot(QStringLiteral("received-attachments-failed"), size, dark,
                  [&](KitUiPort& port) {
                      // This record carries the made-up uidValidity, so the load ends in failure
                      // and the picture shows the Retry state.
                      return new MailReceivedAttachmentsPage({account(), shared, threeLists()[0]}, &port);
                  },
                  [](KitPage& page) {
                      return !static_cast<MailReceivedAttachmentsPage&>(page).controller()->state().loading;
                  });
        }
    }
}

}  // namespace
