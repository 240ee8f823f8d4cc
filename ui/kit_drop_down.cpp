/*
 * Gives the drop-down and the slider accessible objects of their own and leaves wheel turns to
 * whatever surrounds them. Constructing a picker installs a factory, which Qt asks by class name
 * when an accessible object is needed; that object reads its answers from the live widget. A
 * slider may carry a second set of numbers: setShownRange starts it, setShownValue updates and
 * announces it, and the accessible object converts between those numbers and raw positions.
 */
#include "ui/kit_drop_down.h"

#include "ui/kit_icons.h"
#include "ui/kit_theme.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace {

// Qt names a drop-down on Linux by its current entry, whatever its own
// accessible name says: a form of them reads as a list of values. Here the
// name is the label and the entry is the value, also as read-only text, which
// is where a Linux screen reader looks for a drop-down's value.
class KitDropDownAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit KitDropDownAccessible(KitDropDown* box) : QAccessibleWidget(box, QAccessible::ComboBox) {}

    // Qt finds extra interfaces through this call, so inheriting the text interface is not enough
    // to offer it.
    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QString text(QAccessible::Text type) const override
    {
        if (type == QAccessible::Value)
            return box()->currentText();
        const QString own = QAccessibleWidget::text(type);
        // A box with neither a name nor a label falls back to its entry, so it is not announced as
        // nameless.
        return type == QAccessible::Name && own.isEmpty() ? box()->currentText() : own;
    }
    // The open list, as Qt's own drop-down gives it.
    int childCount() const override { return 1; }
    QAccessibleInterface* child(int index) const override
    {
        return index == 0 ? QAccessible::queryAccessibleInterface(box()->view()) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        return child && child->object() == box()->view() ? 0 : -1;
    }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QStringList actionNames() const override { return {showMenuAction(), pressAction()}; }
    // Both actions toggle the list; other names are ignored.
    void doAction(const QString& name) override
    {
        if (name != showMenuAction() && name != pressAction())
            return;
        if (box()->view()->isVisible())
            box()->hidePopup();
        else
            box()->showPopup();
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

    // Offsets are clamped to the entry and a negative end means its end: for "Modern", (2, -1)
    // gives "dern", while (4, 2) gives an empty string because the end may not fall before the
    // start.
    QString text(int startOffset, int endOffset) const override
    {
        const QString shown = box()->currentText();
        const int start = std::clamp(startOffset, 0, int(shown.size()));
        const int end = endOffset < 0 ? int(shown.size()) : std::clamp(endOffset, start, int(shown.size()));
        return shown.mid(start, end - start);
    }
    int characterCount() const override { return int(box()->currentText().size()); }
    // The text is read-only, with no selection or caret, so the required members from here on give
    // neutral answers.
    void selection(int, int* startOffset, int* endOffset) const override { *startOffset = *endOffset = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    // Reports the whole entry as a single run without attributes.
    QString attributes(int, int* startOffset, int* endOffset) const override
    {
        *startOffset = 0;
        *endOffset = characterCount();
        return {};
    }

private:
    QComboBox* box() const { return static_cast<QComboBox*>(widget()); }
};

// Speaks in the page's numbers once the slider has a shown range, and in raw positions until then.
// Every getter has to make the same choice, or value, ends and step would be on different scales.
class KitSliderAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit KitSliderAccessible(KitSlider* slider) : QAccessibleWidget(slider, QAccessible::Slider) {}

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QString text(QAccessible::Text type) const override
    {
        if (type != QAccessible::Value)
            return QAccessibleWidget::text(type);
        return slider()->shown() ? slider()->shown()->text : QString::number(slider()->value());
    }

    QVariant currentValue() const override
    {
        return slider()->shown() ? QVariant(slider()->shown()->value) : QVariant(slider()->value());
    }
    void setCurrentValue(const QVariant& value) override
    {
        const std::optional<KitSlider::Shown>& shown = slider()->shown();
        if (!shown) {
            slider()->setValue(value.toInt());
            return;
        }
        const double span = shown->maximum - shown->minimum;
        // With a shown range of 0.5 to 2.0 on positions 0 to 30, a value of 1.25 is half the span
        // and moves the slider to 15. An empty span maps to the minimum instead of dividing by
        // zero.
        const double part = span == 0 ? 0 : (value.toDouble() - shown->minimum) / span;
        // Rounds to the nearest position; QSlider itself bounds a result beyond its ends.
        slider()->setValue(slider()->minimum() + int(std::lround(part * positions())));
    }
    QVariant maximumValue() const override
    {
        return slider()->shown() ? QVariant(slider()->shown()->maximum) : QVariant(slider()->maximum());
    }
    QVariant minimumValue() const override
    {
        return slider()->shown() ? QVariant(slider()->shown()->minimum) : QVariant(slider()->minimum());
    }
    QVariant minimumStepSize() const override
    {
        const std::optional<KitSlider::Shown>& shown = slider()->shown();
        if (!shown || positions() == 0)
            return slider()->singleStep();
        // One slider step in shown numbers: 0.5 to 2.0 over 30 positions with a single step of 1
        // gives 0.05. A slider without positions returned its raw step above, which avoids a
        // division by zero.
        return (shown->maximum - shown->minimum) * slider()->singleStep() / positions();
    }

private:
    KitSlider* slider() const { return static_cast<KitSlider*>(widget()); }
    int positions() const { return slider()->maximum() - slider()->minimum(); }
};

// The class names must match the Q_OBJECT classes exactly, as the casts rely on them. Null tells
// Qt to look elsewhere for other widgets.
QAccessibleInterface* accessiblePicker(const QString& className, QObject* object)
{
    if (className == QLatin1String("KitDropDown"))
        return new KitDropDownAccessible(static_cast<KitDropDown*>(object));
    if (className == QLatin1String("KitSlider"))
        return new KitSliderAccessible(static_cast<KitSlider*>(object));
    return nullptr;
}

void installAccessiblePickers()
{
    // A function-local static runs its initializer once, so later pickers do not install the
    // factory again.
    static const bool installed = [] {
        QAccessible::installFactory(&accessiblePicker);
        return true;
    }();
    Q_UNUSED(installed);
}

}  // namespace

KitDropDown::KitDropDown(const QString& key, QWidget* parent) : QComboBox(parent)
{
    installAccessiblePickers();
    setObjectName(key);
    // The keyboard focus tracker also reads this property and draws no frame of its own over such
    // a widget.
    setProperty("kitInput", true);
    setCursor(Qt::PointingHandCursor);
    // Accepts focus by Tab and click but not by wheel, which a combo box would otherwise take.
    setFocusPolicy(Qt::StrongFocus);
    // The longest entry must not widen the whole form.
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    setMinimumContentsLength(12);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(&KitTheme::instance(), &KitTheme::changed, this, qOverload<>(&QWidget::update));
}

void KitDropDown::paintEvent(QPaintEvent* event)
{
    // The base paints first, so the arrow lands on top of the finished box.
    QComboBox::paintEvent(event);
    QColor color = KitTheme::qcolor(KitTheme::instance().scheme().onSurfaceVariant);
    if (!isEnabled())
        color.setAlphaF(0.38);
    const QPixmap arrow = KitIcons::pixmap(KitIcon::expandMore, color, 24);
    QPainter painter(this);
    // The 24 pixel arrow starts 36 from the right, leaving 12 beside it, and is centred
    // vertically.
    painter.drawPixmap(QPoint(width() - 36, (height() - 24) / 2), arrow);
}

// An ignored wheel event passes on to the parent, so the page scrolls; the base handler, which
// would change the entry, is not called.
void KitDropDown::wheelEvent(QWheelEvent* event) { event->ignore(); }

KitSlider::KitSlider(const QString& key, QWidget* parent) : QSlider(Qt::Horizontal, parent)
{
    installAccessiblePickers();
    setObjectName(key);
    setFocusPolicy(Qt::StrongFocus);
}

// The first call starts the value at the minimum, with that number as its text. Later calls change
// just the ends and keep the value and text, so a page that rescales must follow with
// setShownValue.
void KitSlider::setShownRange(double minimum, double maximum)
{
    Shown shown = _shown.value_or(Shown{});
    shown.minimum = minimum;
    shown.maximum = maximum;
    if (!_shown) {
        shown.value = minimum;
        shown.text = QString::number(minimum);
    }
    _shown = shown;
}

void KitSlider::setShownValue(double value, const QString& text)
{
    // Does nothing before setShownRange, and an unchanged pair is not announced again. A new text
    // for the same number still is.
    if (!_shown || (_shown->value == value && _shown->text == text))
        return;
    _shown->value = value;
    _shown->text = text;
    // Told once the text is the page's: the move itself was told with the raw position.
    QAccessibleValueChangeEvent event(this, value);
    QAccessible::updateAccessibility(&event);
}

void KitSlider::wheelEvent(QWheelEvent* event) { event->ignore(); }
