/*
 * Exercises the kit's widgets and its UI port through synthetic mouse, wheel and key events, then
 * checks signals, geometry, focus and task results. Widgets live under the layers object that the
 * base fixture provides, and Qt's event loop is pumped by hand wherever a layout or a deferred
 * step must finish first. Tile tests write every gesture into one shared log, so a single
 * comparison proves both the order and the absence of extra events. Port tests follow a fixed
 * order: start the task, find the control it put on screen, operate it, and only then run the task
 * to its result. Long presses run on virtual time, while file dialog tests wait on the real event
 * loop.
 */
#include "core/async.h"
#include "core/errors.h"
#include "core/virtual_time.h"
#include "tests/support/coro.h"
#include "tests/support/file_dialog_keys.h"
#include "tests/support/read_faults/read_faults.h"
#include "tests/support/wheel_notch.h"
#include "tests/ui/kit_test_support.h"
#include "ui/chip_row.h"
#include "ui/choice_sheet.h"
#include "ui/floating_action_button.h"
#include "ui/kit_focus.h"
#include "ui/kit_drop_down.h"
#include "ui/kit_form_controls.h"
#include "ui/kit_widgets.h"
#include "ui/kit_modal.h"
#include "ui/kit_ui_port.h"
#include "ui/page_stack.h"
#include "ui/pull_to_refresh.h"
#include "ui/resize_bar.h"
#include "ui/snack_bar_host.h"
#include "ui/spinner.h"
#include "ui/tile_delegate.h"

#include <QAccessible>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QListView>
#include <QTemporaryDir>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QStandardItemModel>
#include <QToolButton>
#include <QWheelEvent>

#include <functional>
#include <optional>
#include <thread>

namespace {

using kittest::KitWindowTest;

// Adds nothing to the base fixture; the name of its own only groups the tests that need neither a
// tile list nor a port.
class KitComponents : public KitWindowTest {};

TEST_F(KitComponents, ChipRowMarksTheSelectedChipAndLeavesTheChoiceToItsOwner)
{
    auto* row = new KitChipRow(layers->pages());
    // Each chip is given as value, label and object name. The value is what setSelected, chip()
    // and the chosen signal use; the object name is what findChild looks up below.
    row->setChips({{QStringLiteral("all"), QStringLiteral("All"), QStringLiteral("smart-view-all")},
                   {QStringLiteral("priority"), QStringLiteral("Priority"), QStringLiteral("smart-view-priority")}});
    row->setSelected(QStringLiteral("all"));
    QStringList chosen;
    QObject::connect(row, &KitChipRow::chosen, [&chosen](const QString& value) { chosen.append(value); });
    auto* priority = row->findChild<QToolButton*>(QStringLiteral("smart-view-priority"));
    ASSERT_TRUE(priority);
    EXPECT_TRUE(row->chip(QStringLiteral("all"))->isChecked());
    // The icon doubles as the mark of selection: the selected chip has one, the other has a null
    // icon.
    EXPECT_FALSE(row->chip(QStringLiteral("all"))->icon().isNull());
    EXPECT_TRUE(priority->icon().isNull());
    // A checkable button normally checks itself when clicked, so the row has to keep the old mark
    // until its owner calls setSelected. The signal carries the value "priority", not the label.
    priority->click();
    EXPECT_EQ(chosen, QStringList{QStringLiteral("priority")});
    EXPECT_FALSE(priority->isChecked()) << "the owner has not selected it yet";
    // Selecting one value must also clear the chip selected before, since the row shows a single
    // choice.
    row->setSelected(QStringLiteral("priority"));
    EXPECT_TRUE(priority->isChecked());
    EXPECT_FALSE(row->chip(QStringLiteral("all"))->isChecked());
}

TEST_F(KitComponents, PullToRefreshRunsOnceWhileARefreshIsUnderWay)
{
    auto* list = new QListWidget;
    for (int i = 0; i < 50; ++i)
        list->addItem(QStringLiteral("row %1").arg(i));
    int runs = 0;
    // Holds the refresh open: the callback suspends on it, so the test decides when the refresh
    // ends.
    KitCompletion release;
    // The callback captures runs and release by reference, so both must still exist whenever it
    // runs.
    auto* pull = new KitPullToRefresh(list, [&]() -> QCoro::Task<void> {
        ++runs;
        co_await release.wait();
    }, layers->pages());
    pull->resize(400, 300);
    pull->show();
    // Lets the show and the layout take effect, so the list has its real viewport and scroll range
    // before wheel events reach it.
    QApplication::processEvents();
    // The wheel turned up at the top pulls; past the threshold it refreshes.
    for (int i = 0; i < 4; ++i) {
        // An angle delta of 120 is one wheel notch, and a positive y scrolls towards the top. Four
        // events add up to 480, which has to reach the threshold; notches left over after that
        // must not start a second run.
        QWheelEvent wheel(QPointF(50, 50), list->viewport()->mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, 120),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(list->viewport(), &wheel);
    }
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(pull->isRefreshing());
    // The first callback is still suspended, so this request is dropped rather than queued: the
    // count stays at 1 and does not rise when the first refresh completes.
    pull->triggerRefresh();
    EXPECT_EQ(runs, 1);
    release.complete();
    // No events are processed after complete(), so the state has to be cleared within that call,
    // as the coroutine resumes.
    EXPECT_FALSE(pull->isRefreshing());
    pull->triggerRefresh();
    EXPECT_EQ(runs, 2);
}

TEST_F(KitComponents, PullingAListThatIsNotAtItsTopScrollsInstead)
{
    // Two hundred rows in a 300 px list keep the bottom far from the top, so one large turn
    // upwards still ends short of it.
    auto* list = new QListWidget;
    for (int i = 0; i < 200; ++i)
        list->addItem(QStringLiteral("row %1").arg(i));
    int runs = 0;
    auto* pull = new KitPullToRefresh(list, [&]() -> QCoro::Task<void> {
        ++runs;
        co_return;
    }, layers->pages());
    pull->resize(400, 300);
    pull->show();
    QApplication::processEvents();
    list->scrollToBottom();
    // A delta of 600 is five notches, more than the 480 that is enough at the top in the test
    // above. Only the scroll position can therefore explain why nothing refreshes.
    QWheelEvent wheel(QPointF(50, 50), list->viewport()->mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, 600),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(list->viewport(), &wheel);
    EXPECT_EQ(runs, 0);
    // Beyond not refreshing, the turn must leave no partial pull that a later one could complete.
    EXPECT_EQ(pull->pull(), 0);
}

// Sets up three tiles with a gesture handler and turns each of its signals into a line of text in
// events, in the order they arrive. Tests compare the whole list, so a stray click or a doubled
// signal fails them as surely as a missing one.
class TileGestures : public KitWindowTest {
protected:
    void SetUp() override
    {
        // Has to run first: the lines below use the window and layers it prepares.
        KitWindowTest::SetUp();
        model = new QStandardItemModel(window.get());
        for (int i = 0; i < 3; ++i)
            model->appendRow(new QStandardItem(QStringLiteral("Tile %1").arg(i)));
        view = new KitTileListView(layers->pages());
        view->setModel(model);
        view->resize(400, 300);
        // The handler takes its time from the virtual clock, so a long press comes due when a test
        // advances that clock.
        gestures = new KitTileGestures(view, &time);
        view->setItemDelegate(new KitTileDelegate(gestures, view));
        view->show();
        QApplication::processEvents();
        QObject::connect(gestures, &KitTileGestures::clicked, [this](const QModelIndex& i) { events.append(QStringLiteral("click %1").arg(i.row())); });
        QObject::connect(gestures, &KitTileGestures::longPressed, [this](const QModelIndex& i) { events.append(QStringLiteral("long %1").arg(i.row())); });
        QObject::connect(gestures, &KitTileGestures::contextRequested, [this](const QModelIndex& i, const QPoint&) { events.append(QStringLiteral("context %1").arg(i.row())); });
        QObject::connect(gestures, &KitTileGestures::partClicked, [this](const QModelIndex& i, int part) { events.append(QStringLiteral("part %1 of %2").arg(part).arg(i.row())); });
        QObject::connect(gestures, &KitTileGestures::swiped, [this](const QModelIndex& i, KitSwipeDirection d) {
            // Logs the side the swipe heads for: a startToEnd swipe on row 0 reads "swipe 0 end".
            events.append(QStringLiteral("swipe %1 %2").arg(i.row()).arg(d == KitSwipeDirection::startToEnd ? QStringLiteral("end") : QStringLiteral("start")));
        });
    }
    // Worked out anew at each call in viewport coordinates, so it stays right after rows are
    // inserted or the list scrolls. Mouse events must go to the viewport for the same reason.
    QPoint centre(int row) { return view->visualRect(model->index(row, 0)).center(); }
    // Presses at the row's centre, moves sideways in quarters and releases at the end. With dx 180
    // the moves land at 45, 90, 135 and 180 px; a negative dx goes the other way.
    void drag(int row, int dx)
    {
        QWidget* surface = view->viewport();
        const QPoint start = centre(row);
        kittest::mouse(surface, QEvent::MouseButtonPress, start);
        // Multiplying before dividing makes the last step land exactly on dx, even when dx is no
        // multiple of 4, so the release adds no further movement.
        for (int step = 1; step <= 4; ++step)
            kittest::mouse(surface, QEvent::MouseMove, start + QPoint(dx * step / 4, 0));
        kittest::mouse(surface, QEvent::MouseButtonRelease, start + QPoint(dx, 0));
    }

    // Stands still until a test advances it, so holding a tile takes no real waiting.
    VirtualTime time;
    QStandardItemModel* model = nullptr;
    KitTileListView* view = nullptr;
    KitTileGestures* gestures = nullptr;
    // The log in order of arrival; a test with two phases clears it in between.
    QStringList events;
};

TEST_F(TileGestures, ClickLongPressAndRightClick)
{
    kittest::click(view->viewport(), centre(1));
    kittest::mouse(view->viewport(), QEvent::MouseButtonPress, centre(2));
    // Advances by exactly the long-press time, so the press must count at that moment and not only
    // after it.
    time.advance(std::chrono::milliseconds(KitTileGestures::longPressMs));
    // The release after a long press must not click as well: the expected log has "long 2" and no
    // "click 2".
    kittest::mouse(view->viewport(), QEvent::MouseButtonRelease, centre(2));
    // A right click asks for the context menu alone and adds no click on row 0.
    kittest::click(view->viewport(), centre(0), Qt::RightButton);
    EXPECT_EQ(events, (QStringList{QStringLiteral("click 1"), QStringLiteral("long 2"), QStringLiteral("context 0")}));
}

// A part of a tile that a click reaches (its button) is reached by its key
// on the current row and, like the tile's press and menu, by an action of
// the row for assistive technology.
TEST_F(TileGestures, TheKeyboardAndAssistiveTechnologyReachATilesParts)
{
    // Refuses the hold on row 2. The effect shows further down, where that row offers no menu
    // action to assistive technology.
    gestures->setHoldAllowed([](const QModelIndex& index) { return index.row() != 2; });
    // Only row 1 has a part. The 7 is the id that comes back in partClicked, the text names its
    // action, and the key sequence triggers it while that row is current.
    gestures->setPartsOf([](const QModelIndex& index) {
        return index.row() == 1 ? QList<KitTilePart>{{7, QStringLiteral("Copy code \u00B7 1234"), QKeySequence::Copy}}
                                : QList<KitTilePart>{};
    });
    view->setFocus();
    kittest::key(view, Qt::Key_Home);
    // Home makes row 0 current and Down moves to row 1. The check that follows stops the test
    // here, because the keys after it act on the current row.
    kittest::key(view, Qt::Key_Down);
    ASSERT_EQ(view->currentIndex().row(), 1);
    kittest::key(view, Qt::Key_C, Qt::ControlModifier);
    kittest::key(view, Qt::Key_Menu);
    // Moves on to row 2, which has no part: the next copy key must log nothing, and Return then
    // clicks row 2.
    kittest::key(view, Qt::Key_Down);
    kittest::key(view, Qt::Key_C, Qt::ControlModifier);  // no part here
    kittest::key(view, Qt::Key_Return);
    EXPECT_EQ(events, (QStringList{QStringLiteral("part 7 of 1"), QStringLiteral("context 1"), QStringLiteral("click 2")}));
    events.clear();

    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(view);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->role(), QAccessible::List);
    // One child for each row of the model, so indexes in the accessible list match row numbers.
    ASSERT_EQ(list->childCount(), 3);
    QAccessibleInterface* row = list->child(1);
    ASSERT_TRUE(row && row->actionInterface());
    EXPECT_EQ(row->role(), QAccessible::ListItem);
    EXPECT_EQ(row->text(QAccessible::Name), QStringLiteral("Tile 1"));
    // Child, index and parent must agree in both directions, and asking for a row again must give
    // the same interface object, since these checks compare pointers.
    EXPECT_EQ(list->indexOfChild(row), 1);
    EXPECT_EQ(row->parent(), list);
    // The keyboard left row 2 current above, so that row is the focused child, not the one under
    // test.
    EXPECT_EQ(list->focusChild(), list->child(2));
    EXPECT_TRUE(list->child(2)->state().focused);
    // Hit testing works in screen coordinates, hence the mapping from the viewport to global.
    EXPECT_EQ(list->childAt(view->viewport()->mapToGlobal(centre(1)).x(), view->viewport()->mapToGlobal(centre(1)).y()),
              row);
    // Actions come in a fixed order: press, menu, then the row's parts, each named by its own
    // label. Row 1 gets all three because it may be held and has a part.
    QAccessibleActionInterface* actions = row->actionInterface();
    EXPECT_EQ(actions->actionNames(), (QStringList{QAccessibleActionInterface::pressAction(),
                                                   QAccessibleActionInterface::showMenuAction(),
                                                   QStringLiteral("Copy code \u00B7 1234")}));
    EXPECT_EQ(actions->keyBindingsForAction(QStringLiteral("Copy code \u00B7 1234")),
              QStringList{QKeySequence(QKeySequence::Copy).toString(QKeySequence::NativeText)});
    EXPECT_EQ(actions->localizedActionName(QStringLiteral("Copy code \u00B7 1234")), QStringLiteral("Copy code \u00B7 1234"));
    // Each action has to end in the same signal as its pointer gesture, so the log reads part,
    // context, click in the order the actions are done.
    actions->doAction(QStringLiteral("Copy code \u00B7 1234"));
    actions->doAction(QAccessibleActionInterface::showMenuAction());
    actions->doAction(QAccessibleActionInterface::pressAction());
    // Row 2 refuses the hold and has no part, so press is all that remains.
    EXPECT_EQ(list->child(2)->actionInterface()->actionNames(), QStringList{QAccessibleActionInterface::pressAction()});
    EXPECT_EQ(events, (QStringList{QStringLiteral("part 7 of 1"), QStringLiteral("context 1"), QStringLiteral("click 1")}));
    EXPECT_EQ(view->currentIndex().row(), 1) << "the keyboard goes on from the row pressed";

    // Rows that come or go leave no stale row behind.
    model->insertRow(0, new QStandardItem(QStringLiteral("New")));
    // Inserting at the front moves "Tile 1" from row 1 to row 2. The children are fetched again
    // here, since an interface taken before the insert belongs to the old numbering.
    EXPECT_EQ(list->childCount(), 4);
    EXPECT_EQ(list->child(0)->text(QAccessible::Name), QStringLiteral("New"));
    EXPECT_EQ(list->child(2)->text(QAccessible::Name), QStringLiteral("Tile 1"));
}

// The current row is marked while the keyboard moves it, not after a click.
TEST_F(TileGestures, TheCurrentRowIsMarkedWhileTheKeyboardMovesIt)
{
    view->setFocus();
    // Focus alone does not mark a row; it takes a key that moves the current one.
    EXPECT_FALSE(gestures->marksCurrent());
    kittest::key(view, Qt::Key_Down);
    EXPECT_TRUE(gestures->marksCurrent());
    // The click makes row 2 current but removes the mark, and the next arrow key brings it back.
    kittest::click(view->viewport(), centre(2));
    EXPECT_FALSE(gestures->marksCurrent());
    kittest::key(view, Qt::Key_Up);
    EXPECT_TRUE(gestures->marksCurrent());
    // Without focus the mark goes too, even though a key was the last input.
    view->clearFocus();
    EXPECT_FALSE(gestures->marksCurrent());
}

// A tap, a click on a tile's part or a long press on a row the list cuts off
// at its bottom makes it current where it is: scrolled into view, it would
// move from under the pointer. The keyboard's moves still scroll it in.
TEST_F(TileGestures, APointerLeavesACutOffRowWhereItIsAndTheKeyboardScrollsItIn)
{
    // Adds rows 3 to 11, twelve in all, to fill more than the 300 px view and have a row cut off
    // at the bottom.
    for (int i = 3; i < 12; ++i)
        model->appendRow(new QStandardItem(QStringLiteral("Tile %1").arg(i)));
    // Per-pixel scrolling lets the list move by less than a row, which is what bringing in a
    // partly hidden row takes.
    view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Splits each tile at x 300: a click at 100 hits the tile, one at 350 hits part 7, and 0
    // stands for no part.
    gestures->setPartAt([](const QModelIndex&, QPoint at) { return at.x() > 300 ? 7 : 0; });
    QApplication::processEvents();
    // QRect::bottom() is the last pixel inside the rectangle, hence the strict comparison: in a
    // viewport 300 px high a bottom of 299 is wholly visible and 300 is cut off.
    const auto wholly = [this](int row) {
        const QRect rect = view->visualRect(model->index(row, 0));
        return rect.top() >= 0 && rect.bottom() < view->viewport()->height();
    };
    // Walks down to the first row that does not fit. The loop needs the rows to be taller together
    // than the viewport, or it would find none.
    int cut = 0;
    while (wholly(cut))
        ++cut;
    const QRect before = view->visualRect(model->index(cut, 0));
    // Aims halfway between the row's top and the viewport's bottom: with a top of 270 and a height
    // of 300, y is 285. If hardly any of the row showed, y would not lie below its top and the
    // assertion after this would stop the test.
    const int y = (before.top() + view->viewport()->height()) / 2;
    ASSERT_LT(before.top(), y);
    // The gestures run in this order on the same spot, which fixes the order of the log checked
    // after the loop.
    const std::pair<const char*, std::function<void()>> pointer[] = {
        {"tap", [&] { kittest::click(view->viewport(), QPoint(100, y)); }},
        {"part", [&] { kittest::click(view->viewport(), QPoint(350, y)); }},
        {"long press", [&] {
             kittest::mouse(view->viewport(), QEvent::MouseButtonPress, QPoint(100, y));
             time.advance(std::chrono::milliseconds(KitTileGestures::longPressMs));
             kittest::mouse(view->viewport(), QEvent::MouseButtonRelease, QPoint(100, y));
         }},
    };
    for (const auto& [name, gesture] : pointer) {
        gesture();
        // A scroll may be carried out only once events are processed, so comparing before this
        // could miss it.
        QApplication::processEvents();
        EXPECT_EQ(view->visualRect(model->index(cut, 0)), before) << name;
    }
    EXPECT_EQ(events, (QStringList{QStringLiteral("click %1").arg(cut), QStringLiteral("part 7 of %1").arg(cut),
                                   QStringLiteral("long %1").arg(cut)}));
    EXPECT_EQ(view->currentIndex().row(), cut);

    view->setFocus();
    // The row is already current, so going up and back down is needed to make a real keyboard move
    // onto it; that move must scroll it wholly into view.
    kittest::key(view, Qt::Key_Up);
    kittest::key(view, Qt::Key_Down);
    ASSERT_EQ(view->currentIndex().row(), cut);
    EXPECT_TRUE(wholly(cut));
}

TEST_F(TileGestures, SwipesPastTheThresholdReportAndEveryTileSlidesBack)
{
    // Swiping is off until setSwipeAllowed says otherwise.
    drag(0, 300);  // allowed nowhere yet: no swipe, and no click after moving
    EXPECT_TRUE(events.isEmpty());
    gestures->setSwipeAllowed([](const QModelIndex& index) { return index.row() != 2; });
    const int width = view->visualRect(model->index(0, 0)).width();
    // For a tile 400 px wide these drags are 180, -180, 80 and -360 px. The threshold thus has to
    // lie above a fifth of the width and at or below 45 percent of it.
    drag(0, int(width * 0.45));
    drag(1, -int(width * 0.45));
    // Row 1 has just been swiped, so this short drag also shows that the earlier distance is not
    // carried over. It moved, so it is no click either.
    drag(1, int(width * 0.2));  // short of the threshold
    drag(2, -int(width * 0.9));  // this tile cannot be swiped
    EXPECT_EQ(events, (QStringList{QStringLiteral("swipe 0 end"), QStringLiteral("swipe 1 start")}));
    EXPECT_EQ(model->rowCount(), 3) << "a swipe only reports";
}

TEST_F(KitComponents, ResizeBarReportsDragsDoubleClicksAndKeys)
{
    auto* bar = new KitResizeBar(QStringLiteral("sidebar"), layers->pages());
    bar->resize(KitResizeBar::thickness, 400);
    bar->show();
    // The object name is a fixed prefix plus the key passed to the constructor, so bars with
    // different keys can be told apart.
    EXPECT_EQ(bar->objectName(), QStringLiteral("desktop-resize-sidebar"));
    EXPECT_EQ(bar->toolTip(), QStringLiteral("Drag to resize \u00b7 Double-click to collapse"));
    bar->setCollapsed(true);
    EXPECT_EQ(bar->toolTip(), QStringLiteral("Drag to resize \u00b7 Double-click to expand"));
    QList<double> deltas;
    int toggles = 0;
    QObject::connect(bar, &KitResizeBar::dragged, [&deltas](double d) { deltas.append(d); });
    QObject::connect(bar, &KitResizeBar::toggled, [&toggles] { ++toggles; });
    // Each delta is measured from the previous position, not from the press: x goes 5, 25, 15 and
    // gives +20, then -10. The 20 px downwards is ignored, and the release where the last move
    // ended reports nothing.
    kittest::mouse(bar, QEvent::MouseButtonPress, QPoint(5, 100));
    kittest::mouse(bar, QEvent::MouseMove, QPoint(25, 100));
    kittest::mouse(bar, QEvent::MouseMove, QPoint(15, 120));
    kittest::mouse(bar, QEvent::MouseButtonRelease, QPoint(15, 120));
    EXPECT_EQ(deltas, (QList<double>{20, -10}));
    // Sent by itself, without the press and release that come round a real double click, so the
    // only effect is one toggle.
    QMouseEvent twice(QEvent::MouseButtonDblClick, QPointF(5, 5), bar->mapToGlobal(QPointF(5, 5)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(bar, &twice);
    EXPECT_EQ(toggles, 1);
    // The keyboard's way: a step per arrow key, Enter or Space to toggle.
    for (const int key : {Qt::Key_Right, Qt::Key_Left, Qt::Key_Return, Qt::Key_Space})
        kittest::key(bar, key);
    // Right adds a step and Left takes one away, so the two cancel out; Return and Space raise the
    // toggles from 1 to 3 and leave the deltas alone.
    EXPECT_EQ(deltas, (QList<double>{20, -10, KitResizeBar::keyStep, -KitResizeBar::keyStep}));
    EXPECT_EQ(toggles, 3);
}

TEST_F(KitComponents, FloatingButtonKeepsToTheCornerOfItsHost)
{
    auto* host = new QWidget(layers->pages());
    host->resize(500, 400);
    host->show();
    int pressed = 0;
    auto* button = new KitFloatingActionButton(KitIcon::compose, QStringLiteral("Compose email"));
    QObject::connect(button, &QAbstractButton::clicked, [&pressed] { ++pressed; });
    // Makes the host the button's parent, so host coordinates apply to its geometry from here on.
    button->floatOver(host);
    EXPECT_EQ(button->parentWidget(), host);
    const QPoint before = button->geometry().bottomRight();
    host->resize(700, 500);
    QApplication::processEvents();
    // The host grew by 200 by 100, so the lower right corner of the button has to move by exactly
    // that and keep its distance from both edges.
    EXPECT_EQ(button->geometry().bottomRight(), before + QPoint(200, 100));
    EXPECT_EQ(button->toolTip(), QStringLiteral("Compose email"));
    button->click();
    EXPECT_EQ(pressed, 1);
}

// While a snack bar would cover it the button stands just above the bar,
// and it goes back to its corner when the bar goes.
TEST_F(KitComponents, FloatingButtonStandsAboveASnackBarThatWouldCoverIt)
{
    auto* host = new QWidget(layers->pages());
    host->resize(660, 600);
    host->show();
    auto* button = new KitFloatingActionButton(KitIcon::compose, QStringLiteral("Compose email"));
    button->floatOver(host, 20);
    QApplication::processEvents();
    const QRect corner = button->geometry();
    // The footprint reaches from the button's top left to the host's far corner, margins included.
    // A button at x 584 and y 524 in this 660 by 600 host would give 76 by 76.
    EXPECT_EQ(button->footprint(), QSize(host->width() - corner.x(), host->height() - corner.y()));
    KitSnackBarHost* bars = layers->snackBars();
    bars->show(KitSnackBar{.text = QStringLiteral("Message sent."), .duration = std::chrono::milliseconds(0),
                           .actionLabel = QStringLiteral("View Sent")});
    QApplication::processEvents();
    ASSERT_TRUE(bars->isVisible());
    // The snack bar has another parent than the button, so its rectangle is mapped into host
    // coordinates before the two are compared.
    const QRect bar(host->mapFromGlobal(bars->mapToGlobal(QPoint(0, 0))), bars->size());
    // A precondition: if the bar missed the corner, the button would have no reason to move and
    // the checks below would prove nothing.
    ASSERT_TRUE(bar.intersects(corner)) << "the bar would cover the corner";
    EXPECT_FALSE(bar.intersects(button->geometry()));
    EXPECT_LT(button->geometry().bottom(), bar.top());
    // The button gives way upwards only and keeps its column.
    EXPECT_EQ(button->x(), corner.x());
    bars->removeCurrent();
    QApplication::processEvents();
    EXPECT_EQ(button->geometry(), corner);
}

// A screen can name where its snack bars sit: at the bottom of that widget
// while it is shown, else at the window's bottom; of two shown, the later.
TEST_F(KitComponents, SnackBarsSitAtTheBottomOfTheirAnchorWhileItShows)
{
    auto* anchor = new QWidget(layers->pages());
    anchor->setGeometry(450, 100, 330, 300);
    anchor->show();
    KitSnackBarHost* bars = layers->snackBars();
    bars->addAnchor(anchor);
    bars->show(KitSnackBar{.text = QStringLiteral("Message sent."), .duration = std::chrono::milliseconds(0)});
    QApplication::processEvents();
    // Taken in the coordinates of layers, like the snack bar's geometry. It keeps the size the
    // anchor has now, so after the resize below only its top still holds.
    const QRect area(anchor->mapTo(layers, QPoint(0, 0)), anchor->size());
    EXPECT_TRUE(area.contains(bars->geometry())) << bars->geometry().x() << "," << bars->geometry().y();
    EXPECT_EQ(bars->geometry().bottom(), area.bottom() - 17) << "16 px above the anchor's bottom";
    // Allows one pixel because the centre of a rectangle with an even width is rounded.
    EXPECT_NEAR(bars->geometry().center().x(), area.center().x(), 1);

    anchor->resize(330, 200);
    QApplication::processEvents();
    // The anchor is now 200 px high, so its last pixel row is its top plus 199.
    EXPECT_EQ(bars->geometry().bottom(), area.top() + 199 - 17) << "it follows the anchor";

    // A page over it names its own part; while that shows, it wins.
    auto over = std::make_unique<QWidget>(layers->pages());
    // Owned by a unique_ptr despite having a parent, so the test can pick the moment it dies; a
    // widget takes itself off its parent when destroyed, so it is not deleted twice.
    over->setGeometry(0, 0, 400, 500);
    over->show();
    bars->addAnchor(over.get());
    bars->addAnchor(anchor);  // made again, as a view renders: the later shown one still wins
    bars->addAnchor(over.get());
    QApplication::processEvents();
    EXPECT_EQ(bars->anchor(), over.get());
    EXPECT_EQ(bars->geometry().bottom(), 499 - 17);
    // Hiding does not unregister: the choice falls back to the other anchor, and showing this one
    // again below makes it count once more.
    over->hide();
    QApplication::processEvents();
    EXPECT_EQ(bars->geometry().bottom(), area.top() + 199 - 17) << "the earlier anchor again";
    // Shown again first, so that it is destroyed while it is the anchor in use and the host must
    // let go of the pointer.
    over->show();
    over.reset();
    QApplication::processEvents();
    EXPECT_EQ(bars->anchor(), anchor) << "a destroyed anchor is forgotten";
    EXPECT_EQ(bars->geometry().bottom(), area.top() + 199 - 17);

    anchor->hide();
    QApplication::processEvents();
    // The registered anchor is hidden and the other is gone, so the whole of layers is the area
    // again.
    EXPECT_EQ(bars->geometry().bottom(), layers->height() - 1 - 17) << "the window's bottom again";
    // Shown again before it is removed, so that the fall-back can only come from the removal. The
    // anchor was added twice, and one removal has to be enough.
    anchor->show();
    bars->removeAnchor(anchor);
    QApplication::processEvents();
    EXPECT_EQ(bars->anchor(), nullptr);
    EXPECT_EQ(bars->geometry().bottom(), layers->height() - 1 - 17);
    bars->removeCurrent();
}

// A wheel turn over a drop-down or a slider scrolls the page it sits in and
// leaves the value alone; the keyboard still changes it while it has focus.
TEST_F(KitComponents, AWheelTurnOverAPickerScrollsThePageAndLeavesTheValue)
{
    auto* scroll = new QScrollArea(layers->pages());
    scroll->resize(400, 300);
    scroll->setWidgetResizable(true);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    auto* menu = new KitDropDown(QStringLiteral("picker"));
    menu->addItems({QStringLiteral("One"), QStringLiteral("Two"), QStringLiteral("Three")});
    auto* slider = new KitSlider(QStringLiteral("size"));
    slider->setRange(0, 100);
    slider->setValue(50);
    column->addWidget(menu);
    column->addWidget(slider);
    // Makes the content far taller than the 300 px view; without a range to scroll, the page could
    // not answer the wheel.
    column->addSpacing(2000);
    scroll->setWidget(content);
    scroll->show();
    QApplication::processEvents();
    int picked = 0;
    // QComboBox emits activated for a choice by the user, not for one set by code, so it counts
    // real picks even if the index ends up the same.
    QObject::connect(menu, &QComboBox::activated, [&picked](int) { ++picked; });
    int moved = 0;
    // Connected after setValue(50), so the count starts at zero.
    QObject::connect(slider, &QSlider::valueChanged, [&moved](int) { ++moved; });

    for (QWidget* picker : {static_cast<QWidget*>(menu), static_cast<QWidget*>(slider)}) {
        SCOPED_TRACE(picker->objectName().toStdString());
        // Read again for each picker, since the first turn has already scrolled the page.
        const int before = scroll->verticalScrollBar()->value();
        ASSERT_TRUE(testutil::wheelNotch(picker));
        EXPECT_GT(scroll->verticalScrollBar()->value(), before) << "the page scrolls";
        // StrongFocus takes Tab and click but not the wheel, unlike the WheelFocus a combo box has
        // by default.
        EXPECT_EQ(picker->focusPolicy(), Qt::StrongFocus) << "the wheel gives no focus";
    }
    EXPECT_EQ(menu->currentIndex(), 0);
    EXPECT_EQ(picked, 0);
    EXPECT_EQ(slider->value(), 50);
    EXPECT_EQ(moved, 0);

    // The same widgets that ignored the wheel must still answer keys: index 0 becomes 1 as one
    // pick, and the slider goes up one step from 50.
    kittest::key(menu, Qt::Key_Down);
    EXPECT_EQ(menu->currentIndex(), 1);
    EXPECT_EQ(picked, 1);
    kittest::key(slider, Qt::Key_Right);
    EXPECT_EQ(slider->value(), 51);
}

TEST_F(KitComponents, SpinnerHasTheSizeItWasGiven)
{
    KitSpinner spinner(24, 2.5);
    EXPECT_EQ(spinner.size(), QSize(24, 24));
    EXPECT_EQ(spinner.stroke(), 2.5);
}

TEST_F(KitComponents, TextAreaGrowsWithItsTextBetweenItsLineCounts)
{
    // The two numbers are the least and the most lines shown; the text decides in between.
    auto* area = new KitTextArea(2, 5, layers->pages());
    area->resize(400, area->height());
    area->show();
    QApplication::processEvents();
    // The empty height already holds two lines plus frame and margins. The checks below compare
    // differences from it, so they need not know those extras.
    const int empty = area->height();
    EXPECT_EQ(area->visibleLines(), 2);
    area->setPlainText(QStringLiteral("1\n2\n3\n4"));
    QApplication::processEvents();
    EXPECT_EQ(area->visibleLines(), 4);
    // Four lines are two more than the least, hence a growth of two line spacings.
    EXPECT_EQ(area->height() - empty, 2 * area->fontMetrics().lineSpacing());
    area->setPlainText(QStringLiteral("1\n2\n3\n4\n5\n6\n7\n8"));
    QApplication::processEvents();
    EXPECT_EQ(area->visibleLines(), 5);
    // Eight lines are held at the most, five, so the growth is three line spacings and the rest
    // has to scroll.
    EXPECT_EQ(area->height() - empty, 3 * area->fontMetrics().lineSpacing());
    // A long line wrapped by the width counts as the lines it takes.
    area->setPlainText(QString(400, QLatin1Char('w')).replace(QLatin1Char('w'), QStringLiteral("w ")));
    // The text is 400 times "w " with no line break, so counting breaks would give a single line.
    // Wrapped at 400 px it needs far more than five, and the maximum applies.
    QApplication::processEvents();
    EXPECT_EQ(area->visibleLines(), 5);
}

TEST_F(KitComponents, BusyButtonShowsASpinnerWhereItsIconWas)
{
    auto* button = new KitButton(QStringLiteral("Send reply"), KitButtonKind::filled, KitIcon::send, layers->pages());
    button->show();
    // No spinner exists until the button is first busy.
    EXPECT_FALSE(button->findChild<KitSpinner*>());
    button->setBusy(true);
    auto* spinner = button->findChild<KitSpinner*>(QStringLiteral("kit-button-spinner"));
    ASSERT_TRUE(spinner);
    EXPECT_TRUE(spinner->isVisible());
    // The spinner is a child of the button, so its geometry can be compared with the button's own
    // rectangle.
    EXPECT_TRUE(button->rect().contains(spinner->geometry()));
    button->setBusy(false);
    // The spinner is hidden rather than deleted on the spot, so the pointer taken above is still
    // good here.
    EXPECT_FALSE(spinner->isVisible());
}

TEST_F(KitComponents, DrawerIsAModalPanelAtTheStart)
{
    auto* content = new QWidget;
    auto* drawer = new KitModal(layers, KitModal::Placement::start, content);
    // open() already runs up to its wait for an answer, so the card can be inspected before the
    // task is run to its end.
    QCoro::Task<std::any> task = drawer->open();
    QApplication::processEvents();
    EXPECT_EQ(drawer->card()->objectName(), QStringLiteral("kit-drawer"));
    EXPECT_EQ(drawer->card()->geometry().left(), 0);
    EXPECT_EQ(drawer->card()->height(), layers->height());
    // Hits the modal near the far edge, beyond the card, which counts as dismissing it; the task
    // then gives an empty any.
    kittest::click(drawer, QPoint(layers->width() - 5, 100));
    EXPECT_FALSE(runTask(std::move(task)).has_value());
}

// Gives each test a port over layers with a root page in place, and a way to reach into whatever
// overlay the port has opened.
class KitPort : public KitWindowTest {
protected:
    void SetUp() override
    {
        KitWindowTest::SetUp();
        // The root goes in before the port is used: tests read it as the top page, and with it
        // alone on the stack canPop() is false.
        layers->pages()->setRoot(new KitPage);
        port = std::make_unique<KitUiPort>(layers);
    }
    // Processes events first, so that an overlay just opened has been laid out, then searches it
    // by type as well as name. Gives null if there is no overlay or no match; callers that use the
    // result directly rely on the control being there.
    template <class T>
    T* overlayChild(const QString& name)
    {
        QApplication::processEvents();
        return layers->topOverlay() ? layers->topOverlay()->findChild<T*>(name) : nullptr;
    }
    std::unique_ptr<KitUiPort> port;
};

TEST_F(KitPort, ConfirmIsTrueOnlyForTheConfirmingButton)
{
    for (const auto& [button, expected] : {std::pair{"kit-confirm-accept", true}, std::pair{"kit-confirm-cancel", false}}) {
        // The dialog is up as soon as confirm() returns its task. Running the task before the
        // click would wait for an answer that never comes.
        QCoro::Task<bool> task = port->confirm({.title = QStringLiteral("Sign out of this account?"),
                                                .confirmLabel = QStringLiteral("Sign out")});
        auto* control = overlayChild<QPushButton>(QString::fromLatin1(button));
        ASSERT_TRUE(control);
        control->click();
        EXPECT_EQ(runTask(std::move(task)), expected);
    }
    QCoro::Task<bool> dismissed = port->confirm({.title = QStringLiteral("Replace saved theme?")});
    // Dismissing counts as a refusal, the same false that the cancel button gives.
    layers->topOverlay()->requestDismiss();
    EXPECT_FALSE(runTask(std::move(dismissed)));
}

// The text prompt gives the text as typed (spaces and all), none when cancelled, and the field has the focus.
TEST_F(KitPort, ATextPromptGivesTheTextAsTyped)
{
    // A widget has focus only inside the active window, so the window is activated before the
    // prompt opens.
    QApplication::setActiveWindow(window.get());
    QCoro::Task<std::optional<QString>> typed = port->askText(
        {.title = QStringLiteral("Create folder"), .label = QStringLiteral("Folder name"),
         .confirmLabel = QStringLiteral("Create"), .objectName = QStringLiteral("create-folder-dialog")});
    auto* field = overlayChild<QLineEdit>(QStringLiteral("kit-text-field"));
    ASSERT_TRUE(field);
    EXPECT_EQ(field->accessibleName(), QStringLiteral("Folder name"));
    QApplication::processEvents();
    EXPECT_TRUE(field->hasFocus());
    // Spaces at both ends, a letter outside ASCII and markup: all of it must come back unchanged,
    // neither trimmed nor interpreted.
    field->setText(QStringLiteral(" Entwürfe <b>2026</b> "));
    overlayChild<QPushButton>(QStringLiteral("kit-text-accept"))->click();
    EXPECT_EQ(runTask(std::move(typed)), std::optional<QString>(QStringLiteral(" Entwürfe <b>2026</b> ")));

    QCoro::Task<std::optional<QString>> cancelled = port->askText({.title = QStringLiteral("Create folder")});
    // Text was entered, yet cancelling discards it. The result is nullopt, which a caller can tell
    // from an accepted empty string.
    overlayChild<QLineEdit>(QStringLiteral("kit-text-field"))->setText(QStringLiteral("Kept"));
    overlayChild<QPushButton>(QStringLiteral("kit-text-cancel"))->click();
    EXPECT_EQ(runTask(std::move(cancelled)), std::nullopt);
    EXPECT_FALSE(port->hasPage(QStringLiteral("compose")));
}

TEST_F(KitPort, ChoicesGiveTheRowOrTheTrailingButtonsValue)
{
    // One request with three kinds of target: a header action, the entries, and a trailing button
    // inside the first entry. Each has a value of its own, and that value is the answer; the
    // request is reused for four rounds.
    const UiChoiceRequest request{
        .heading = QStringLiteral("Your accounts"),
        .headerActions = {UiAction{.value = QStringLiteral("delete"), .label = QStringLiteral("Delete"), .icon = QStringLiteral("delete")}},
        .entries = {UiChoiceEntry{.value = QStringLiteral("0"), .label = QStringLiteral("ann@example.com"),
                                  .avatar = UiAvatar{QStringLiteral("G"), 0xFF4285F4, QStringLiteral("Google account")},
                                  .objectName = QStringLiteral("account-0"), .selected = true,
                                  .trailing = {UiAction{.value = QStringLiteral("signout:0"), .label = QStringLiteral("Sign out of ann@example.com"),
                                                        .objectName = QStringLiteral("profile-sign-out-ann@example.com"), .icon = QStringLiteral("close")}}},
                    UiChoiceEntry{.value = QStringLiteral("add"), .label = QStringLiteral("Add new account"),
                                  .subtitle = QStringLiteral("Connect another email address"), .icon = QStringLiteral("add"),
                                  .objectName = QStringLiteral("profile-add-new-account")}}};
    QCoro::Task<std::optional<QString>> row = port->choose(request);
    auto* add = overlayChild<KitChoiceRow>(QStringLiteral("profile-add-new-account"));
    ASSERT_TRUE(add);
    // The sheet stands flush with the bottom: its last pixel row is that of layers, one less than
    // the height.
    EXPECT_EQ(layers->topOverlay()->findChild<QFrame*>(QStringLiteral("kit-bottom-sheet"))->geometry().bottom(),
              layers->height() - 1);
    add->click();
    EXPECT_EQ(runTask(std::move(row)), QStringLiteral("add"));

    QCoro::Task<std::optional<QString>> trailing = port->choose(request);
    // The trailing button sits inside the row with value "0" but must answer with its own value,
    // so its click may not count as one on the row.
    overlayChild<QToolButton>(QStringLiteral("profile-sign-out-ann@example.com"))->click();
    EXPECT_EQ(runTask(std::move(trailing)), QStringLiteral("signout:0"));

    QCoro::Task<std::optional<QString>> header = port->choose(request);
    QApplication::processEvents();
    // The header action has no object name, so it is found by type. That works only while it is
    // the single QPushButton in the sheet, which the size check makes sure of.
    const QList<QPushButton*> buttons = layers->topOverlay()->findChildren<QPushButton*>();
    ASSERT_EQ(buttons.size(), 1);
    EXPECT_EQ(buttons.first()->width(), 150);
    buttons.first()->click();
    EXPECT_EQ(runTask(std::move(header)), QStringLiteral("delete"));

    QCoro::Task<std::optional<QString>> dismissed = port->choose(request);
    // The upper left of the overlay lies outside the sheet, so this click dismisses it and no
    // value is given.
    kittest::click(layers->topOverlay(), QPoint(5, 5));
    EXPECT_EQ(runTask(std::move(dismissed)), std::nullopt);
}

TEST_F(KitPort, PagesAreBuiltByNameAndAnUnknownNameFails)
{
    // The builder runs when the page is asked for and gets the arguments as std::any. The cast
    // needs exactly the type that was pushed, here a QString; another type would throw.
    port->registerPage(QStringLiteral("compose"), [](const std::any& arguments) {
        auto* page = new KitPage;
        page->setObjectName(std::any_cast<QString>(arguments));
        return page;
    });
    QCoro::Task<std::optional<bool>> task = port->pushPage<bool>(QStringLiteral("compose"), QStringLiteral("compose-page"));
    // The page is on the stack before the task is run, so it can be finished by hand below.
    auto* page = layers->pages()->top();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->objectName(), QStringLiteral("compose-page"));
    EXPECT_TRUE(port->canPop());
    // The value given to finish() becomes the result of the push, and the page leaves the stack,
    // so only the root is left.
    page->finish(true);
    EXPECT_EQ(runTask(std::move(task)), true);
    EXPECT_FALSE(port->canPop());
    // An unknown name shows up as a StateError from the task, not as an empty result, which would
    // look like a page closed without an answer.
    EXPECT_TRUE(testutil::isA<StateError>(testutil::failureOf(port->openPage({QStringLiteral("nothing"), {}}))));
}

TEST_F(KitPort, BlockingOperationsAndNoticesGoThroughTheKit)
{
    // What the operation returns is handed through unchanged as the result of the whole call.
    QCoro::Task<QString> task = port->runBlockingMailOperation<QString>(
        QStringLiteral("Updating mailbox"), [](UiProgressReport report) -> QCoro::Task<QString> {
            report(QStringLiteral("Deleting 3 of 120"));
            co_return QStringLiteral("done");
        });
    EXPECT_EQ(runTask(std::move(task)), QStringLiteral("done"));
    port->notice(QStringLiteral("Theme applied."));
    EXPECT_EQ(layers->snackBars()->currentText(), QStringLiteral("Theme applied."));
    port->clearSnackBars();
    EXPECT_FALSE(layers->snackBars()->hasCurrent());
}

// The file dialogs open without a nested loop; the test answers them as a user would.
QFileDialog* openFileDialog()
{
    // Gives the dialog its turn to appear before the search. Only a visible one counts, since a
    // closed dialog can stay among the top-level widgets until it is deleted. Null means none is
    // open.
    QApplication::processEvents();
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible())
            return dialog;
    }
    return nullptr;
}

TEST_F(KitPort, SaveWritesTheBytesWhereTheUserChoseAndOpenTellsTheSize)
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("My-theme.quillet-theme.json"));
    // The write and its read-back are the UI thread's to wait for, never to do.
    std::optional<readfaults::Picked> watched(std::in_place, QByteArrayLiteral(".saving-"));
    QCoro::Task<std::optional<QString>> saving = port->saveFile(
        {.title = QStringLiteral("Export theme"), .suggestedName = QStringLiteral("My-theme.quillet-theme.json"),
         .bytes = QByteArray("{\"format\": \"quillet-pro-theme\"}")});
    QFileDialog* dialog = openFileDialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    dialog->selectFile(target);
    // QFileDialog makes accept() protected, while QDialog has it public. The call is virtual, so
    // the file dialog's own version still runs.
    static_cast<QDialog*>(dialog)->accept();  // as the dialog's own button does
    EXPECT_EQ(runTask(std::move(saving)), target);
    // Copied out while the watch is still in place; the reset comes after the checks.
    const QSet<std::thread::id> readers = readfaults::readers();
    // Needed for the next check to mean anything: an empty set would not contain the UI thread
    // either.
    EXPECT_FALSE(readers.isEmpty()) << "the save was not read back";
    EXPECT_FALSE(readers.contains(std::this_thread::get_id())) << "the save was written on the UI thread";
    watched.reset();
    QFile written(target);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), QByteArray("{\"format\": \"quillet-pro-theme\"}"));

    QCoro::Task<std::optional<UiPickedFile>> opening = port->pickFileToOpen({.title = QStringLiteral("Import theme")});
    dialog = openFileDialog();
    ASSERT_TRUE(dialog);
    // Typed into the name field: the dialog's file list fills in on a thread of its own.
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_TRUE(name);
    name->setText(target);
    static_cast<QDialog*>(dialog)->accept();
    const auto picked = runTask(std::move(opening));
    ASSERT_TRUE(picked);
    // The name comes without its folder, and the size must match the file written above.
    EXPECT_EQ(picked->name, QStringLiteral("My-theme.quillet-theme.json"));
    EXPECT_EQ(picked->size, written.size());

    // Works without a title too; rejecting the dialog gives nullopt rather than a file with an
    // empty name.
    QCoro::Task<std::optional<UiPickedFile>> cancelled = port->pickFileToOpen({});
    dialog = openFileDialog();
    ASSERT_TRUE(dialog);
    dialog->reject();
    EXPECT_EQ(runTask(std::move(cancelled)), std::nullopt);
}

// Once a file dialog has closed, the control that opened it has the keyboard
// again where the person sees it: the pane round it, scrolled away meanwhile,
// brings it back into view.
TEST_F(KitPort, AFileDialogGivesTheKeyboardBackToItsControlInView)
{
    auto* column = new QVBoxLayout(layers->pages()->top());
    auto* pane = new QScrollArea;
    pane->setWidgetResizable(true);
    auto* content = new QWidget;
    auto* rows = new QVBoxLayout(content);
    // Forty rows above the button make the content taller than the pane, so the button can be
    // scrolled out of view.
    for (int i = 0; i < 40; ++i)
        rows->addWidget(new KitButton(QStringLiteral("Row %1").arg(i), KitButtonKind::text));
    auto* attach = new KitButton(QStringLiteral("Attach"), KitButtonKind::tonal);
    rows->addWidget(attach);
    pane->setWidget(content);
    column->addWidget(pane);
    bool done = false;
    QObject::connect(attach, &QPushButton::clicked, attach, [this, &done] {
        spawn([this, &done]() -> QCoro::Task<void> {
            co_await port->pickFileToOpen({.title = QStringLiteral("Attach files")});
            // Set only after the await returns, so it tells that the dialog has closed and the
            // port has finished with it.
            done = true;
        });
    });
    QApplication::setActiveWindow(window.get());
    QApplication::processEvents();
    attach->setFocus(Qt::TabFocusReason);
    pane->ensureWidgetVisible(attach);
    kittest::key(attach, Qt::Key_Return);
    QFileDialog* dialog = filedialogkeys::opened();
    ASSERT_TRUE(dialog);
    // Waits until the focus has really moved into the dialog. Otherwise it might never have left
    // the button, and finding it there at the end would prove nothing.
    ASSERT_TRUE(testutil::waitUntil([dialog] {
        const QWidget* focused = QApplication::focusWidget();
        return focused && focused->window() == dialog;
    }));
    // Scrolls to the top while the dialog is open, which takes the button, the last row, out of
    // view.
    pane->verticalScrollBar()->setValue(0);
    ASSERT_TRUE(filedialogkeys::cancel(dialog));
    ASSERT_TRUE(testutil::waitUntil([&done] { return done; }));
    // One more round of events, for focus or scrolling that is put off until after the dialog's
    // result.
    QApplication::processEvents();
    EXPECT_EQ(QApplication::focusWidget(), attach);
    // Mapped into the viewport, where visible means inside its rectangle. contains() asks for the
    // whole button, so one cut off at the edge fails.
    const QRect shown(attach->mapTo(pane->viewport(), QPoint(0, 0)), attach->size());
    EXPECT_TRUE(pane->viewport()->rect().contains(shown)) << "out of view, " << shown.y() << " px down";
}

// A control opens a sheet, and the sheet's entry a file dialog: once the
// dialog has closed, chosen or cancelled, the keyboard is back on the control
// that opened the sheet, not on the page that held it while the sheet went.
TEST_F(KitPort, AFileDialogFromASheetGivesTheKeyboardBackToWhatOpenedTheSheet)
{
    QTemporaryDir dir;
    KitPage* page = layers->pages()->top();
    auto* column = new QVBoxLayout(page);
    // Comes before the other button, so focus that merely fell to the first control of the page is
    // told apart from focus given back to the right one.
    auto* print = new KitButton(QStringLiteral("Print"), KitButtonKind::tonal);
    auto* more = new KitButton(QStringLiteral("More"), KitButtonKind::tonal);
    column->addWidget(print);
    column->addWidget(more);
    bool done = false;
    QObject::connect(more, &QPushButton::clicked, more, [this, &done, &dir] {
        spawn([this, &done, &dir]() -> QCoro::Task<void> {
            const std::optional<QString> chosen = co_await port->choose(
                {.entries = {UiChoiceEntry{.value = QStringLiteral("pdf"), .label = QStringLiteral("Save as PDF"),
                                           .objectName = QStringLiteral("save-as-pdf")}}});
            // Without a choice there is nothing to save, but done is still set below, so a
            // dismissed sheet does not leave the test waiting.
            if (chosen)
                co_await port->saveFile({.title = QStringLiteral("Save email as PDF"),
                                         .suggestedName = dir.filePath(QStringLiteral("Plans.pdf")),
                                         .bytes = QByteArray("%PDF-1.4")});
            done = true;
        });
    });
    QApplication::setActiveWindow(window.get());
    QApplication::processEvents();
    for (const bool choosing : {true, false}) {
        SCOPED_TRACE(choosing ? "chosen" : "cancelled");
        // The coroutine writes to this same variable, so it must be cleared before each round or
        // the wait below would end at once.
        done = false;
        more->setFocus(Qt::TabFocusReason);
        kittest::key(more, Qt::Key_Return);
        // Looked up as a plain QWidget, so the name alone decides and the entry's class does not
        // matter.
        auto* entry = overlayChild<QWidget>(QStringLiteral("save-as-pdf"));
        ASSERT_TRUE(entry);
        // The whole way runs over the keyboard: Return on the button opens the sheet, Return on
        // the entry opens the dialog. By then the sheet that had the focus is closing, so the
        // focus cannot simply go back to the entry.
        entry->setFocus(Qt::TabFocusReason);
        kittest::key(entry, Qt::Key_Return);
        QFileDialog* dialog = filedialogkeys::opened();
        ASSERT_TRUE(dialog);
        ASSERT_TRUE(choosing ? filedialogkeys::choose(dialog, dir.filePath(QStringLiteral("Plans.pdf")))
                             : filedialogkeys::cancel(dialog));
        ASSERT_TRUE(testutil::waitUntil([&done] { return done; }));
        QApplication::processEvents();
        QWidget* focused = QApplication::focusWidget();
        // On failure the message names the class that has the focus, or says "nothing" when the
        // pointer is null.
        EXPECT_EQ(focused, more) << "the focus is on "
                                 << (focused ? focused->metaObject()->className() : "nothing");
    }
    // The first round saved the file, and the cancelled second one must not have removed it.
    EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("Plans.pdf"))));
}

}  // namespace
