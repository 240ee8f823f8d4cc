/*
 * Shows checkable chips in a strip that scrolls sideways. setChips() rebuilds the buttons,
 * setSelected() stores the selected value, and refreshMarks() derives each chip's check state and
 * icon from that value. A click only emits chosen(); the marks move once the owner calls
 * setSelected().
 */
#include "ui/chip_row.h"

#include "ui/kit_focus.h"
#include "ui/kit_icons.h"
#include "ui/kit_theme.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QScrollBar>
#include <QToolButton>
#include <QWheelEvent>

namespace {

// A chip with the kit's focus ring along the inside of its outline.
class KitChipButton : public QToolButton {
public:
    explicit KitChipButton(QWidget* parent) : QToolButton(parent) { KitKeyboardFocus::marksFocusItself(this); }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        // The button is painted first so that the ring lies on top of it.
        QToolButton::paintEvent(event);
        if (!KitKeyboardFocus::shows(this))
            return;
        QPainter painter(this);
        paintKitFocusRing(painter, QRectF(rect()).adjusted(1, 1, -1, -1), 7);  // the style sheet's 8 px corners
    }
};

}  // namespace

KitChipRow::KitChipRow(QWidget* parent) : QScrollArea(parent), _strip(new QWidget), _layout(new QHBoxLayout(_strip))
{
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    // Scrolled by the wheel and by focus; a bar under the chips only crowds them.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Tab goes to the chips themselves, not first to the row round them.
    setFocusPolicy(Qt::NoFocus);
    viewport()->setAutoFillBackground(false);
    _strip->setAutoFillBackground(false);
    _layout->setContentsMargins(0, 2, 0, 2);
    _layout->setSpacing(8);
    // The stretch stays the last item and pushes the chips to the left.
    _layout->addStretch();
    setWidget(_strip);
    setProperty("kitClear", true);
    connect(&KitTheme::instance(), &KitTheme::changed, this, &KitChipRow::refreshMarks);
}

void KitChipRow::setChips(const QList<KitChip>& chips)
{
    // Deleting a button also takes it out of the layout, so just the stretch remains.
    for (auto& [value, button] : _chips)
        delete button;
    _chips.clear();
    for (const KitChip& chip : chips) {
        auto* button = new KitChipButton(_strip);
        button->setProperty("kitChip", true);
        button->setText(chip.label);
        button->setAccessibleName(chip.label);
        button->setCheckable(true);
        button->setCursor(Qt::PointingHandCursor);
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        button->setIconSize(QSize(18, 18));
        if (!chip.objectName.isEmpty())
            button->setObjectName(chip.objectName);
        const QString value = chip.value;
        connect(button, &QToolButton::clicked, this, [this, button, value] {
            // A checkable button has already toggled itself when clicked arrives, so its mark is
            // put back to match the stored selection.
            button->setChecked(value == _selected);  // the owner decides
            Q_EMIT chosen(value);
        });
        // Inserts before the stretch: with two chips present the count is 3 and the new chip goes
        // to index 2.
        _layout->insertWidget(_layout->count() - 1, button);
        _chips.append({chip.value, button});
    }
    refreshMarks();
    // Measured after the chips are in, since the strip's height follows from them.
    setFixedHeight(_strip->sizeHint().height());
}

void KitChipRow::setSelected(const QString& value)
{
    // Stored even if no chip has this value; a later setChips() then marks the matching chip.
    _selected = value;
    refreshMarks();
    if (QToolButton* shown = chip(value))
        ensureWidgetVisible(shown, 16, 0);
}

QToolButton* KitChipRow::chip(const QString& value) const
{
    for (const auto& [chipValue, button] : _chips) {
        if (chipValue == value)
            return button;
    }
    return nullptr;
}

void KitChipRow::refreshMarks()
{
    const QColor check = KitTheme::qcolor(KitTheme::instance().scheme().onSecondaryContainer);
    for (const auto& [value, button] : _chips) {
        const bool selected = value == _selected;
        // setChecked() does not emit clicked, so marking chips never triggers chosen().
        button->setChecked(selected);
        button->setIcon(selected ? KitIcons::icon(KitIcon::check, check, 18) : QIcon());
    }
}

void KitChipRow::wheelEvent(QWheelEvent* event)
{
    // A mouse wheel turns the row sideways.
    const int delta = event->angleDelta().y() != 0 ? event->angleDelta().y() : event->angleDelta().x();
    // The hidden bar still holds the position and limits it to its range. A usual wheel notch of
    // 120 moves the row by 60 px, to the left when turned up.
    horizontalScrollBar()->setValue(horizontalScrollBar()->value() - delta / 2);
    event->accept();
}
