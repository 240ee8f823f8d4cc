// A plain body selected with the keyboard, as in a text view: the arrows,
// Home, End and the page keys move a caret, with Shift they select.

#include "tests/support/coro.h"
#include "tests/support/qstring_printer.h"
#include "tests/widgets/reading_test_support.h"
#include "widgets/mail_link_text.h"

#include <QAccessible>
#include <QApplication>
#include <QKeyEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace {

// One key stroke with the modifiers held during it. They default to none, so {Qt::Key_Down} in a
// table is a plain move.
struct Key {
    int key;
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;
};

// Sends each key as a press and a release straight to the widget. sendEvent returns after the
// event is handled, so a caller can look at the selection at once, without running the event loop.
void press(QWidget* widget, const QList<Key>& keys)
{
    for (const Key& key : keys) {
        QKeyEvent down(QEvent::KeyPress, key.key, key.modifiers);
        QApplication::sendEvent(widget, &down);
        QKeyEvent up(QEvent::KeyRelease, key.key, key.modifiers);
        QApplication::sendEvent(widget, &up);
    }
}

class LinkTextKeys : public readingtest::ReadingTest {};

TEST_F(LinkTextKeys, ShiftWithTheMovementKeysSelects)
{
    MailLinkText view(QStringLiteral("First line of text\nSecond line here\nThird"), {}, {});
    view.resize(600, 200);
    view.show();
    QApplication::processEvents();
    ASSERT_TRUE(view.linksShown());
    view.setFocus();
    constexpr Qt::KeyboardModifiers shift = Qt::ShiftModifier;
    constexpr Qt::KeyboardModifiers ctrl = Qt::ControlModifier;
    const Key right{Qt::Key_Right, shift};
    const Key left{Qt::Key_Left, shift};
    // Each case starts with the caret at position 0. The lines start at 0, 19 and 36, because the
    // first holds 18 characters, the second 16, and each break counts as one. So Down and then two
    // Shift+Left go from 19 to 17 and select "t" and the break.
    const struct {
        const char* name;
        QList<Key> keys;
        QString selected;
    } cases[] = {
        {"characters", {right, right, right, right, right}, QStringLiteral("First")},
        {"to the line's end", {{Qt::Key_End, shift}}, QStringLiteral("First line of text")},
        {"a line down", {{Qt::Key_Down, shift}}, QStringLiteral("First line of text\n")},
        {"down and back up to the same place", {{Qt::Key_Down, shift}, {Qt::Key_Down, shift}, {Qt::Key_Up, shift}},
         QStringLiteral("First line of text\n")},
        {"a word, after a line down", {{Qt::Key_Down}, {Qt::Key_Right, ctrl | shift}}, QStringLiteral("Second ")},
        {"to the last line's start", {{Qt::Key_End, ctrl}, {Qt::Key_Home, shift}}, QStringLiteral("Third")},
        {"back over a line break", {{Qt::Key_Down}, left, left}, QStringLiteral("t\n")},
        {"back from a line's end", {{Qt::Key_End}, left, left, left, left}, QStringLiteral("text")},
        {"to the text's end", {{Qt::Key_Down}, {Qt::Key_End, ctrl | shift}}, QStringLiteral("Second line here\nThird")},
        {"a page, past the end", {{Qt::Key_PageDown, shift}}, QStringLiteral("First line of text\nSecond line here\nThird")},
        // A move without Shift ends the selection, Left at its start.
        {"a plain move, then Shift", {{Qt::Key_End, shift}, {Qt::Key_Left}, right}, QStringLiteral("F")},
        {"a plain move selects nothing", {{Qt::Key_End, shift}, {Qt::Key_Down}}, QString()},
    };
    for (const auto& c : cases) {
        // The cases share one view, so the caret goes back to the start and the last selection is
        // dropped. A selection left over would change what the next case extends.
        press(&view, {{Qt::Key_Home, ctrl}});
        ASSERT_FALSE(view.hasSelection()) << c.name;
        press(&view, c.keys);
        EXPECT_EQ(view.selectedText(), c.selected) << c.name;
    }

    // Assistive technology follows the caret.
    press(&view, {{Qt::Key_End, ctrl}});
    // After Ctrl+End the caret stands behind the last character: 18 + 1 + 16 + 1 + 5 = 41, which
    // is also the length of the text.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&view);
    ASSERT_TRUE(accessible && accessible->textInterface());
    EXPECT_EQ(accessible->textInterface()->cursorPosition(), view.toPlainText().size());
}

// From a chip reached by Tab, Shift selects on from the chip; the link's
// address is what it copies.
TEST_F(LinkTextKeys, SelectingGoesOnFromAFocusedChip)
{
    MailLinkText view(QStringLiteral("See https://docs.example.com/guide now"), {}, {});
    view.resize(600, 100);
    view.show();
    QApplication::setActiveWindow(&view);
    QApplication::processEvents();
    // Showing the window may already have focused the view, and setting focus again would then
    // send no event. Clearing it first makes the next call a real arrival by Tab.
    view.clearFocus();
    view.setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(view.hasFocus());
    // The chip is one character of the shown text, so the first step takes the whole link and the
    // second the space after it. "See " stays out, because the selection starts at the chip.
    press(&view, {{Qt::Key_Right, Qt::ShiftModifier}, {Qt::Key_Right, Qt::ShiftModifier}});
    EXPECT_EQ(view.selectedText(), QStringLiteral("https://docs.example.com/guide "));
}

// The page keys go a column's height at a time, and the column follows.
TEST_F(LinkTextKeys, ThePageKeysSelectAPageAndTheColumnFollows)
{
    QStringList lines;
    for (int i = 1; i <= 80; ++i)
        lines.append(QStringLiteral("Line %1").arg(i));
    QScrollArea area;
    area.setWidgetResizable(true);
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    auto* view = new MailLinkText(lines.join(u'\n'), {}, {});
    layout->addWidget(view);
    layout->addStretch();
    area.setWidget(column);
    area.resize(400, 240);
    area.show();
    QScrollBar* bar = area.verticalScrollBar();
    // A page is measured by the column's visible height, so the keys have to wait until the text
    // is shown and its full height has reached the scroll bar.
    ASSERT_TRUE(testutil::waitUntil([&] { return view->linksShown() && bar->maximum() > 1000; }));
    // Counts the line breaks inside the selection. With the anchor at the text's start, this is
    // the number of lines the caret has moved down.
    const auto selectedLines = [&] { return view->selectedText().count(u'\n'); };

    press(view, {{Qt::Key_PageDown, Qt::ShiftModifier}});
    const int page = selectedLines();
    EXPECT_TRUE(view->selectedText().startsWith(QStringLiteral("Line 1\nLine 2\n")));
    EXPECT_GE(page, 4);
    EXPECT_LE(page, 12);
    press(view, {{Qt::Key_PageDown, Qt::ShiftModifier}, {Qt::Key_PageDown, Qt::ShiftModifier}});
    // Three pages may fall up to two lines short of three times the first. With a page of 8 lines,
    // at least 22 must be selected.
    EXPECT_GE(selectedLines(), 3 * page - 2);
    EXPECT_GT(bar->value(), 0) << "the column follows the caret";
    // The anchor stays at the text's start, so paging up with Shift shortens the selection.
    press(view, {{Qt::Key_PageUp, Qt::ShiftModifier}});
    EXPECT_LT(selectedLines(), 3 * page - 2);
    // The first and the last line come into view whole.
    press(view, {{Qt::Key_End, Qt::ControlModifier | Qt::ShiftModifier}});
    EXPECT_EQ(view->selectedText(), lines.join(u'\n'));
    // Both points are in the viewport's coordinates. The view's lower edge must not lie below the
    // viewport, and a point 20 pixels above that edge must still be under the viewport's top.
    EXPECT_LE(view->mapTo(area.viewport(), QPoint(0, view->height())).y(), area.viewport()->height());
    EXPECT_GT(view->mapTo(area.viewport(), QPoint(0, view->height() - 20)).y(), 0);
    press(view, {{Qt::Key_Home, Qt::ControlModifier}});
    EXPECT_GE(view->mapTo(area.viewport(), QPoint()).y(), 0);
    EXPECT_LT(view->mapTo(area.viewport(), QPoint(0, 20)).y(), area.viewport()->height());
}

}  // namespace
