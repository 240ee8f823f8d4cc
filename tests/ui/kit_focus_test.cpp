// The kit's controls for a person at the keyboard and for assistive
// technology: the focus ring while the keyboard moves the focus, the Tab
// order, and the names read out.

#include "data/appearance/mail_custom_style.h"
#include "tests/support/coro.h"
#include "tests/ui/kit_test_support.h"
#include "ui/chip_row.h"
#include "ui/choice_sheet.h"
#include "ui/floating_action_button.h"
#include "ui/kit_focus.h"
#include "ui/kit_modal.h"
#include "ui/kit_switch.h"
#include "ui/kit_ui_port.h"
#include "ui/kit_widgets.h"
#include "ui/page_stack.h"
#include "ui/resize_bar.h"
#include "ui/snack_bar_host.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QImage>
#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include <functional>

namespace {

using kittest::KitWindowTest;

class KitFocus : public KitWindowTest {
protected:
    void SetUp() override
    {
        KitWindowTest::SetUp();
        page = new KitPage;
        column = new QVBoxLayout(page);
        column->setContentsMargins(24, 24, 24, 24);
        column->setSpacing(12);
        first = new QLineEdit;
        first->setObjectName(QStringLiteral("first"));
        column->addWidget(first);
        layers->pages()->setRoot(page);
        QApplication::setActiveWindow(window.get());
    }
    void TearDown() override
    {
        KitTheme::instance().apply(MailAppearance{});
        KitWindowTest::TearDown();
    }

    // The control gets the focus as Tab gives it: from the widget before it.
    static void tabInto(QWidget* control)
    {
        QWidget* before = control->previousInFocusChain();
        while (!before->isVisible())
            before = before->previousInFocusChain();
        before->setFocus();
        kittest::key(before, Qt::Key_Tab);
    }
    QWidget* focused() const { return QApplication::focusWidget(); }
    static QString nameOf(QWidget* widget)
    {
        QAccessibleInterface* node = QAccessible::queryAccessibleInterface(widget);
        return node ? node->text(QAccessible::Name) : QString();
    }

    KitPage* page = nullptr;
    QVBoxLayout* column = nullptr;
    QLineEdit* first = nullptr;
};

bool near(const QColor& a, const QColor& b)
{
    const auto close = [](int x, int y) { return std::abs(x - y) <= 8; };
    return close(a.red(), b.red()) && close(a.green(), b.green()) && close(a.blue(), b.blue());
}

MailColor argb(const QColor& color) { return MailColor(color.rgba()) | 0xFF000000u; }

// Each kind of control the kit paints, where its ring runs (a pixel on the
// ring's straight top edge and one just outside it), and on which surface it
// stands.
struct ControlKind {
    const char* name;
    std::function<QWidget*(QVBoxLayout* column, KitSnackBarHost* snackBars)> make;
    int ringRow = 1;       // the ring's top edge, from the control's top
    bool inverse = false;  // on the snack bar's inverse surface
};

QWidget* placed(QVBoxLayout* column, QWidget* widget)
{
    column->addWidget(widget, 0, Qt::AlignLeft);
    return widget;
}

QWidget* snackBarButton(KitSnackBarHost* bars, const QString& actionLabel, const QString& key)
{
    bars->show({.text = QStringLiteral("Moved to Trash."),
                .duration = std::chrono::milliseconds(0),
                .actionLabel = actionLabel});
    return bars->findChild<QWidget*>(key);
}

const ControlKind kControlKinds[] = {
    {"filled button", [](QVBoxLayout* c, KitSnackBarHost*) {
         return placed(c, new KitButton(QStringLiteral("Save")));
     }},
    {"tonal button", [](QVBoxLayout* c, KitSnackBarHost*) {
         return placed(c, new KitButton(QStringLiteral("Add"), KitButtonKind::tonal, KitIcon::add));
     }},
    {"outlined button", [](QVBoxLayout* c, KitSnackBarHost*) {
         return placed(c, new KitButton(QStringLiteral("Cancel"), KitButtonKind::outlined));
     }},
    {"text button", [](QVBoxLayout* c, KitSnackBarHost*) {
         return placed(c, new KitButton(QStringLiteral("Skip"), KitButtonKind::text));
     }},
    {"icon button", [](QVBoxLayout* c, KitSnackBarHost*) {
         return placed(c, new KitIconButton(KitIcon::close, QStringLiteral("Close")));
     }},
    {"choice row", [](QVBoxLayout* c, KitSnackBarHost*) {
         return placed(c, new KitChoiceRow({.value = QStringLiteral("a"), .label = QStringLiteral("Archive")}));
     }, 3},
    {"selected choice row", [](QVBoxLayout* c, KitSnackBarHost*) {
         return placed(c, new KitChoiceRow({.value = QStringLiteral("a"), .label = QStringLiteral("Newest first"),
                                            .icon = QStringLiteral("check"), .selected = true}));
     }, 3},
    {"chip", [](QVBoxLayout* c, KitSnackBarHost*) {
         auto* row = new KitChipRow;
         row->setChips({{QStringLiteral("all"), QStringLiteral("All"), QStringLiteral("chip-all")},
                        {QStringLiteral("new"), QStringLiteral("Unread"), QStringLiteral("chip-new")}});
         row->setSelected(QStringLiteral("all"));
         c->addWidget(row);
         return static_cast<QWidget*>(row->chip(QStringLiteral("all")));
     }},
    {"switch", [](QVBoxLayout* c, KitSnackBarHost*) {
         auto* tile = new KitSwitchTile(QStringLiteral("Notifications"));
         c->addWidget(tile);
         return static_cast<QWidget*>(tile->switchButton());
     }},
    {"floating button", [](QVBoxLayout* c, KitSnackBarHost*) {
         return placed(c, new KitFloatingActionButton(KitIcon::add, QStringLiteral("Compose")));
     }},
    {"resize bar", [](QVBoxLayout* c, KitSnackBarHost*) {
         auto* bar = new KitResizeBar(QStringLiteral("list"));
         bar->setFixedHeight(120);
         return placed(c, bar);
     }},
    {"snack bar action", [](QVBoxLayout*, KitSnackBarHost* bars) {
         return snackBarButton(bars, QStringLiteral("Undo"), QStringLiteral("kit-snack-bar-action"));
     }, 1, true},
    {"snack bar close", [](QVBoxLayout*, KitSnackBarHost* bars) {
         return snackBarButton(bars, QString(), QStringLiteral("kit-snack-bar-close"));
     }, 1, true},
};

// Every kind of control shows the kit's ring (2 px in the ink of the surface
// it stands on, at least 3:1 against that surface) while the keyboard brought
// it the focus, in every palette, light and dark; a click leaves no ring.
TEST_F(KitFocus, EveryControlShowsTheRingWhileTheKeyboardBroughtTheFocus)
{
    for (const ControlKind& kind : kControlKinds) {
        for (const MailPaletteInfo& palette : mailPalettes()) {
            SCOPED_TRACE(testing::Message() << kind.name << ", " << palette.name);
            KitTheme::instance().apply(MailAppearance{.palette = palette.value});
            QWidget* control = kind.make(column, layers->snackBars());
            ASSERT_TRUE(control);
            QApplication::processEvents();
            const MailColorScheme& scheme = KitTheme::instance().scheme();
            const QColor ink = KitTheme::qcolor(kind.inverse ? scheme.onInverseSurface : scheme.onSurface);
            const QPoint onRing = control->mapTo(window.get(), QPoint(control->width() / 2, kind.ringRow));
            const QPoint outside = onRing - QPoint(0, 2);
            // The column through the ring: outside it at the top, on it at the bottom.
            const auto shot = [&] { return window->grab(QRect(outside, QSize(1, 3))).toImage(); };
            const QPoint ringPixel(0, 2);

            EXPECT_FALSE(near(shot().pixelColor(ringPixel), ink)) << "no ring before the focus";
            tabInto(control);
            ASSERT_EQ(focused(), control);
            EXPECT_TRUE(KitKeyboardFocus::shows(control));
            const QImage ringed = shot();
            EXPECT_TRUE(near(ringed.pixelColor(ringPixel), ink));
            EXPECT_GE(mailContrast(argb(ringed.pixelColor(ringPixel)), argb(ringed.pixelColor(0, 0))), 3.0);

            // Pressed (a click on a snack bar's button would close the bar).
            kittest::mouse(control, QEvent::MouseButtonPress, control->rect().center());
            QApplication::processEvents();
            EXPECT_FALSE(KitKeyboardFocus::shows(control));
            EXPECT_FALSE(near(shot().pixelColor(ringPixel), ink)) << "a click leaves no ring";
            kittest::mouse(control, QEvent::MouseButtonRelease, control->rect().center());

            layers->snackBars()->clearAll();
            if (QLayoutItem* item = column->takeAt(1)) {
                delete item->widget();
                delete item;
            }
        }
    }
}

// Qt sends a focus change to the widget's style as well, an object that is no
// widget: the kit takes it for no control (read as one, it was read past its end).
TEST_F(KitFocus, AFocusChangeSentToAnObjectThatIsNoWidgetIsNoControl)
{
    auto* pane = new QScrollArea;
    column->addWidget(pane);
    auto* inner = new QWidget;
    pane->setWidget(inner);
    QApplication::processEvents();
    const int before = pane->verticalScrollBar()->value();
    QObject notAWidget(pane);
    QFocusEvent in(QEvent::FocusIn, Qt::TabFocusReason);
    QApplication::sendEvent(&notAWidget, &in);
    EXPECT_EQ(pane->verticalScrollBar()->value(), before);
    QApplication::sendEvent(QApplication::style(), &in);
}

// Tab reaches every control a click reaches, once each and in order, with a
// name for assistive technology, and nothing else (no row or list round the
// controls takes a turn); in an open sheet it goes round the sheet's own
// controls both ways, never to the page under the scrim.
TEST_F(KitFocus, TabReachesEachControlOnceAndGoesRoundAnOpenSheet)
{
    auto* save = new KitButton(QStringLiteral("Save"));
    auto* close = new KitIconButton(KitIcon::close, QStringLiteral("Close"));
    auto* chips = new KitChipRow;
    chips->setChips({{QStringLiteral("all"), QStringLiteral("All"), QStringLiteral("chip-all")},
                     {QStringLiteral("new"), QStringLiteral("Unread"), QStringLiteral("chip-new")}});
    auto* notifications = new KitSwitchTile(QStringLiteral("Notifications"), QStringLiteral("New mail"));
    auto* row = new KitChoiceRow(
        {.value = QStringLiteral("a"), .label = QStringLiteral("Archive"), .subtitle = QStringLiteral("Keep it")});
    auto* bar = new KitResizeBar(QStringLiteral("list"));
    bar->setFixedHeight(40);
    for (QWidget* control : std::initializer_list<QWidget*>{save, close, chips, notifications, row, bar})
        column->addWidget(control);
    QApplication::processEvents();
    ASSERT_EQ(QApplication::activeWindow(), window.get()) << "no control was a window of its own for a moment";
    const QList<QWidget*> order{first,
                                save,
                                close,
                                chips->chip(QStringLiteral("all")),
                                chips->chip(QStringLiteral("new")),
                                notifications->switchButton(),
                                row,
                                bar};
    const auto walk = [this](int steps, bool forward) {
        QList<QWidget*> met;
        for (int i = 0; i < steps; ++i) {
            kittest::key(focused(), forward ? Qt::Key_Tab : Qt::Key_Backtab);
            met.append(focused());
        }
        return met;
    };
    first->setFocus();
    EXPECT_EQ(walk(int(order.size()), true), order.mid(1) + order.mid(0, 1));
    QList<QWidget*> back = order.mid(0, order.size() - 1);
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(walk(int(order.size()), false), QList<QWidget*>{order.last()} + back);
    for (QWidget* control : order.mid(1))
        EXPECT_FALSE(nameOf(control).isEmpty()) << control->metaObject()->className();
    EXPECT_EQ(nameOf(row), QStringLiteral("Archive, Keep it"));

    KitUiPort ui(layers);
    QCoro::Task<std::optional<QString>> chosen = ui.choose({
        .heading = QStringLiteral("Move to"),
        .headerActions = {{.value = QStringLiteral("new"), .label = QStringLiteral("New folder")}},
        .entries = {{.value = QStringLiteral("work"), .label = QStringLiteral("Work")},
                    {.value = QStringLiteral("home"), .label = QStringLiteral("Home"),
                     .trailing = {{.value = QStringLiteral("rename"), .label = QStringLiteral("Rename Home")}}}},
    });
    QApplication::processEvents();
    auto* sheet = qobject_cast<KitModal*>(layers->topOverlay());
    ASSERT_TRUE(sheet);
    QList<QWidget*> inSheet;
    for (const QString& name : {QStringLiteral("New folder"), QStringLiteral("Work"), QStringLiteral("Home"),
                                QStringLiteral("Rename Home")}) {
        for (QAbstractButton* button : sheet->findChildren<QAbstractButton*>())
            if (nameOf(button) == name)
                inSheet.append(button);
    }
    ASSERT_EQ(inSheet.size(), 4);
    EXPECT_EQ(walk(8, true), inSheet + inSheet);
    QList<QWidget*> sheetBack = inSheet.mid(0, 3);
    std::reverse(sheetBack.begin(), sheetBack.end());
    EXPECT_EQ(walk(4, false), sheetBack + QList<QWidget*>{inSheet.last()});
    kittest::key(focused(), Qt::Key_Escape);
    EXPECT_EQ(runTask(std::move(chosen)), std::nullopt);
}

// A screen's own control that paints no ring of its own: a row with a label.
class PlainRow : public QAbstractButton {
public:
    explicit PlainRow(const QString& label)
    {
        setAccessibleName(label);
        setFocusPolicy(Qt::StrongFocus);
        setFixedSize(240, 48);
        auto* row = new QHBoxLayout(this);
        row->addWidget(new QLabel(label));
    }

protected:
    void paintEvent(QPaintEvent*) override {}
};

// A control that draws no ring gets the kit's ring over it while the keyboard
// brought the focus, and none after a click; a page holding the focus gets
// none. The ring is no part of the control for assistive technology. A pane that scrolls controls is no Tab
// stop; Tab brings what it reaches into view even from outside the pane.
TEST_F(KitFocus, ControlsWithoutARingOfTheirOwnGetTheKits)
{
    for (const MailPaletteInfo& palette : {mailPaletteInfo(MailPalette::pearl), mailPaletteInfo(MailPalette::midnight)}) {
        SCOPED_TRACE(palette.name);
        KitTheme::instance().apply(MailAppearance{.palette = palette.value});
        auto* row = new PlainRow(QStringLiteral("Inbox"));
        column->addWidget(row, 0, Qt::AlignLeft);
        QApplication::processEvents();
        QAccessibleInterface* node = QAccessible::queryAccessibleInterface(row);
        const int parts = node->childCount();
        const QColor ink = KitTheme::qcolor(KitTheme::instance().scheme().onSurface);
        const auto ringPixel = [&] {
            return window->grab(QRect(row->mapTo(window.get(), QPoint(row->width() / 2, 1)), QSize(1, 1)))
                .toImage()
                .pixelColor(0, 0);
        };
        EXPECT_FALSE(near(ringPixel(), ink));
        tabInto(row);
        ASSERT_EQ(focused(), row);
        EXPECT_TRUE(near(ringPixel(), ink)) << "the kit's ring along the row's top edge";
        EXPECT_EQ(node->childCount(), parts) << "the ring is no part of the row";
        kittest::mouse(row, QEvent::MouseButtonPress, row->rect().center());
        kittest::mouse(row, QEvent::MouseButtonRelease, row->rect().center());
        QApplication::processEvents();
        EXPECT_FALSE(near(ringPixel(), ink)) << "a click leaves no ring";
        // A page that takes the focus as it opens, right after a key, is no stop to ring.
        tabInto(row);
        page->setFocus();
        QApplication::processEvents();
        EXPECT_EQ(focused(), page);
        EXPECT_FALSE(near(window->grab(QRect(page->mapTo(window.get(), QPoint(page->width() / 2, 1)), QSize(1, 1)))
                              .toImage()
                              .pixelColor(0, 0),
                          ink));
        delete row;
    }

    auto* pane = new QScrollArea;
    pane->setWidgetResizable(true);
    pane->setFixedHeight(120);
    auto* content = new QWidget;
    auto* inside = new QVBoxLayout(content);
    auto* top = new KitButton(QStringLiteral("Top"));
    inside->addWidget(top);
    inside->addSpacing(400);
    auto* bottom = new KitButton(QStringLiteral("Bottom"));
    inside->addWidget(bottom);
    pane->setWidget(content);
    column->addWidget(pane);
    auto* after = new KitButton(QStringLiteral("After"));
    column->addWidget(after);
    QApplication::processEvents();
    first->setFocus();
    kittest::key(focused(), Qt::Key_Tab);
    EXPECT_EQ(focused(), top) << "Tab goes into the pane, not to it";
    kittest::key(focused(), Qt::Key_Tab);
    ASSERT_EQ(focused(), bottom);
    kittest::key(focused(), Qt::Key_Tab);
    ASSERT_EQ(focused(), after);
    // Back into the pane from below it, and round to its top from the field above it.
    kittest::key(focused(), Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_EQ(focused(), bottom);
    first->setFocus();
    EXPECT_TRUE(top->visibleRegion().isEmpty()) << "the pane is scrolled to its end";
    kittest::key(focused(), Qt::Key_Tab);
    ASSERT_EQ(focused(), top);
    EXPECT_EQ(top->visibleRegion().boundingRect(), top->rect()) << "Tab brought it into view";
}

// Enter and keypad Enter press a focused button as Space does, whatever kind
// it is; with Ctrl they are left to the screen's shortcuts, and a disabled
// button takes no key.
TEST_F(KitFocus, EnterPressesAFocusedButtonAsSpaceDoes)
{
    auto* chips = new KitChipRow;
    chips->setChips({{QStringLiteral("all"), QStringLiteral("All"), QStringLiteral("chip-all")}});
    auto* tile = new KitSwitchTile(QStringLiteral("Notifications"));
    const QList<QAbstractButton*> buttons{
        new KitButton(QStringLiteral("Save")),
        new KitIconButton(KitIcon::close, QStringLiteral("Close")),
        static_cast<QAbstractButton*>(chips->chip(QStringLiteral("all"))),
        tile->switchButton(),
        new KitChoiceRow({.value = QStringLiteral("a"), .label = QStringLiteral("Archive")}),
        new KitFloatingActionButton(KitIcon::add, QStringLiteral("Compose")),
        new PlainRow(QStringLiteral("Inbox")),
    };
    for (QAbstractButton* button : buttons) {
        if (button->parentWidget() == nullptr)
            column->addWidget(button, 0, Qt::AlignLeft);
    }
    column->addWidget(chips);
    column->addWidget(tile);
    QApplication::processEvents();
    const struct {
        const char* name;
        int key;
        Qt::KeyboardModifiers modifiers;
        int clicks;
    } presses[] = {
        {"Space", Qt::Key_Space, Qt::NoModifier, 1},
        {"Enter", Qt::Key_Return, Qt::NoModifier, 1},
        {"keypad Enter", Qt::Key_Enter, Qt::KeypadModifier, 1},
        {"Ctrl+Enter", Qt::Key_Return, Qt::ControlModifier, 0},
    };
    for (QAbstractButton* button : buttons) {
        for (const auto& press : presses) {
            SCOPED_TRACE(testing::Message() << button->metaObject()->className() << ", " << press.name);
            int clicks = 0;
            const QMetaObject::Connection counting =
                QObject::connect(button, &QAbstractButton::clicked, button, [&clicks] { ++clicks; });
            tabInto(button);
            ASSERT_EQ(focused(), button);
            QKeyEvent down(QEvent::KeyPress, press.key, press.modifiers, press.key == Qt::Key_Space ? QStringLiteral(" ") : QString());
            QApplication::sendEvent(button, &down);
            EXPECT_EQ(clicks, 0) << "pressed, not yet clicked";
            QKeyEvent up(QEvent::KeyRelease, press.key, press.modifiers);
            QApplication::sendEvent(button, &up);
            EXPECT_EQ(clicks, press.clicks);
            button->setEnabled(false);
            kittest::key(button, press.key, press.modifiers);
            EXPECT_EQ(clicks, press.clicks) << "disabled";
            button->setEnabled(true);
            QObject::disconnect(counting);
        }
    }
}

// Assistive technology reads a button's label and an icon button's tooltip
// as they are now, also after they changed.
TEST_F(KitFocus, NamesFollowTheLabelAndTheTooltip)
{
    KitButton save(QStringLiteral("Save"));
    save.setText(QStringLiteral("Saved"));
    EXPECT_EQ(nameOf(&save), QStringLiteral("Saved"));
    KitIconButton visibility(KitIcon::visibility, QStringLiteral("Show password"));
    visibility.setToolTip(QStringLiteral("Hide password"));
    EXPECT_EQ(nameOf(&visibility), QStringLiteral("Hide password"));
    KitIconButton named(KitIcon::send, QStringLiteral("Send"));
    named.setAccessibleName(QStringLiteral("Send the message"));
    named.setToolTip(QStringLiteral("Send now"));
    EXPECT_EQ(nameOf(&named), QStringLiteral("Send the message")) << "a name a screen gave stays";
}

}  // namespace
