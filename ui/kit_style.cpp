/*
 * Paints check boxes in the theme's colours and hands other elements to the base style.
 * pixelMetric() fixes the box size, drawPrimitive() paints box, mark and focus ring, and
 * drawControl() sends a box without text or icon straight there, in the rectangle that
 * subElementRect() centres. The scheme is read at each paint, so no colours are stored here.
 */
#include "ui/kit_style.h"

#include "ui/kit_theme.h"

#include <QPainter>
#include <QPainterPath>
#include <QStyleOption>

KitStyle::KitStyle() : QProxyStyle(nullptr) {}

int KitStyle::pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const
{
    if (metric == PM_IndicatorWidth || metric == PM_IndicatorHeight)
        return indicatorSize;
    return QProxyStyle::pixelMetric(metric, option, widget);
}

namespace {

// The cast gives null for any other kind of option, so a true result also means that drawControl()
// can dereference the same cast.
bool boxAlone(const QStyleOption* option)
{
    const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
    return button && button->text.isEmpty() && button->icon.isNull();
}

}  // namespace

QRect KitStyle::subElementRect(SubElement element, const QStyleOption* option, const QWidget* widget) const
{
    if (element == SE_CheckBoxIndicator && boxAlone(option)) {
        QRect box(0, 0, indicatorSize, indicatorSize);
        // In a room 40 pixels wide from 0, the box starts at 11 and leaves 11 on the other side.
        box.moveCenter(option->rect.center());
        return box;
    }
    return QProxyStyle::subElementRect(element, option, widget);
}

void KitStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                           const QWidget* widget) const
{
    // The base style places the box at the start of the room whatever its own rectangle says.
    if (element == CE_CheckBox && boxAlone(option)) {
        QStyleOptionButton box = *qstyleoption_cast<const QStyleOptionButton*>(option);
        // The copied option keeps the state flags, so checked, disabled and focus still reach
        // drawPrimitive(); only the rectangle changes.
        box.rect = subElementRect(SE_CheckBoxIndicator, option, widget);
        drawPrimitive(PE_IndicatorCheckBox, &box, painter, widget);
        return;
    }
    QProxyStyle::drawControl(element, option, painter, widget);
}

void KitStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                             const QWidget* widget) const
{
    if (element != PE_IndicatorCheckBox) {
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        return;
    }
    const MailColorScheme& scheme = KitTheme::instance().scheme();
    const bool enabled = option->state & State_Enabled;
    const bool on = option->state & State_On;
    const bool partly = option->state & State_NoChange;
    QColor box = KitTheme::qcolor((on || partly) ? scheme.primary : scheme.onSurfaceVariant);
    QColor mark = KitTheme::qcolor(scheme.onPrimary);
    // Replaces the colours chosen above, so a disabled box looks the same in hue whether checked
    // or not.
    if (!enabled) {
        box = KitTheme::qcolor(scheme.onSurface);
        box.setAlphaF(0.38);
        mark = KitTheme::qcolor(scheme.surface);
    }

    // A smaller room shrinks the box: 14 by 20 gives 14.
    const int side = std::min({option->rect.width(), option->rect.height(), indicatorSize});
    QRectF square(0, 0, side, side);
    square.moveCenter(QRectF(option->rect).center());
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // The ring shows only when the focus came by keyboard. It reaches 4 pixels beyond the box: 3
    // of offset and half of the 2 pixel pen.
    if ((option->state & State_HasFocus) && (option->state & State_KeyboardFocusChange)) {
        QColor ring = KitTheme::qcolor(scheme.primary);
        painter->setPen(QPen(ring, 2));
        painter->setBrush(Qt::NoBrush);
        painter->drawRoundedRect(square.adjusted(-3, -3, 3, 3), 5, 5);
    }
    if (on || partly) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(box);
        painter->drawRoundedRect(square, 2.5, 2.5);
        QPen pen(mark, std::max(2.0, side / 9.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter->setPen(pen);
        painter->setBrush(Qt::NoBrush);
        const double s = square.width();
        const QPointF o = square.topLeft();
        if (partly) {
            painter->drawLine(o + QPointF(s * 0.27, s * 0.5), o + QPointF(s * 0.73, s * 0.5));
        } else {
            QPainterPath tick;
            // The points are fractions of the side, so the tick scales with the box; at 18 the
            // first is (4.32, 9.36).
            tick.moveTo(o + QPointF(s * 0.24, s * 0.52));
            tick.lineTo(o + QPointF(s * 0.42, s * 0.70));
            tick.lineTo(o + QPointF(s * 0.77, s * 0.32));
            painter->drawPath(tick);
        }
    } else {
        painter->setPen(QPen(box, 2));
        painter->setBrush(Qt::NoBrush);
        // Moved in by half the pen, so the outline's outer edge matches that of the filled box.
        painter->drawRoundedRect(square.adjusted(1, 1, -1, -1), 2, 2);
    }
    painter->restore();
}
