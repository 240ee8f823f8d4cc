/*
 * Paints a rounded accent button and keeps it in its host's bottom-right corner without a layout.
 * Events of the host and of the window's snack bars arrive through one event filter and lead to
 * place(), which works the position out afresh. The widget is 8 pixels larger than its visible
 * face in both directions to hold the shadow, and the position sums correct for that margin.
 */
#include "ui/floating_action_button.h"

#include "ui/kit_focus.h"
#include "ui/kit_theme.h"
#include "ui/snack_bar_host.h"
#include "ui/window_layers.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>

KitFloatingActionButton::KitFloatingActionButton(KitIcon icon, const QString& tooltip, Size size, QWidget* parent)
    : QAbstractButton(parent), _icon(icon), _size(size)
{
    setToolTip(tooltip);
    setAccessibleName(tooltip);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setFixedSize(sizeHint());
    // Keeps the shared focus frame off this button, as paintEvent draws a ring that follows the
    // rounded shape.
    KitKeyboardFocus::marksFocusItself(this);
    connect(&KitTheme::instance(), &KitTheme::changed, this, qOverload<>(&QWidget::update));
}

QSize KitFloatingActionButton::sizeHint() const
{
    const int side = _size == Size::small ? 40 : 56;
    return {side + 8, side + 8};  // room for the shadow
}

void KitFloatingActionButton::floatOver(QWidget* host, int margin)
{
    // Ends the watch on a former host before the new one takes its place.
    if (_host)
        _host->removeEventFilter(this);
    _host = host;
    _margin = margin;
    setParent(host);
    host->installEventFilter(this);
    place();
    // Changing the parent hides a widget, so it must be shown again, after it has been placed.
    show();
    raise();
}

// Mirrors the resting position in place(): a small button with margin 16 reaches 48 + 16 - 4 = 60
// pixels.
QSize KitFloatingActionButton::footprint() const { return {width() + _margin - 4, height() + _margin - 4}; }

bool KitFloatingActionButton::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (watched == _host && (type == QEvent::Resize || type == QEvent::Show))
        place();
    else if (watched == _snackBars
             && (type == QEvent::Move || type == QEvent::Resize || type == QEvent::Show || type == QEvent::Hide))
        place();
    return QAbstractButton::eventFilter(watched, event);
}

// Called from each placement that has a host, since the button may be built before its window has
// layers; once a host is found, later calls return at once.
void KitFloatingActionButton::watchSnackBars()
{
    if (_snackBars)
        return;
    KitWindowLayers* layers = KitWindowLayers::of(this);
    if (!layers)
        return;
    _snackBars = layers->snackBars();
    _snackBars->installEventFilter(this);
}

void KitFloatingActionButton::place()
{
    if (!_host)
        return;
    watchSnackBars();
    // In a host 800 wide, a small button with margin 16 lands at x = 800 - 48 - 16 + 4 = 740, and
    // its face ends at 784, 16 from the edge.
    QPoint at(_host->width() - width() - _margin + 4, _host->height() - height() - _margin + 4);
    if (_snackBars && _snackBars->isVisible()) {
        // Goes through global coordinates because the bar need not share the button's parent. The
        // test uses the resting place, not the current one, so the button comes down again once
        // the bar is gone.
        const QRect bar(_host->mapFromGlobal(_snackBars->mapToGlobal(QPoint(0, 0))), _snackBars->size());
        if (bar.intersects(QRect(at, size())))
            at.setY(bar.top() - height() - 4);
    }
    move(at);
    raise();
}

void KitFloatingActionButton::enterEvent(QEnterEvent* event)
{
    _hovered = true;
    update();
    QAbstractButton::enterEvent(event);
}

void KitFloatingActionButton::leaveEvent(QEvent* event)
{
    _hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void KitFloatingActionButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF button = QRectF(rect()).adjusted(4, 3, -4, -5);
    const double radius = _size == Size::small ? 12 : 16;
    // Largest and faintest layer first: alpha 14, then 28, then 42, so the shadow deepens towards
    // the button.
    for (int i = 3; i >= 1; --i) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 14 * (4 - i)));
        painter.drawRoundedRect(button.adjusted(-i + 1, -i + 2, i - 1, i), radius + i, radius + i);
    }
    const MailColor accent = KitTheme::instance().appearance().accent();
    QColor fill = KitTheme::qcolor(accent);
    if (isDown())
        fill = fill.darker(112);
    else if (_hovered)
        fill = fill.lighter(108);
    if (!isEnabled())
        fill.setAlphaF(0.38);
    // The pen is still off from the shadow loop, so the face gets no outline.
    painter.setBrush(fill);
    painter.drawRoundedRect(button, radius, radius);
    const int iconSize = _size == Size::small ? 20 : 24;
    const QPixmap icon = KitIcons::pixmap(_icon, Qt::white, iconSize);
    painter.drawPixmap(QPointF(button.center().x() - iconSize / 2.0, button.center().y() - iconSize / 2.0), icon);
    if (KitKeyboardFocus::shows(this))
        paintKitFocusRing(painter, button.adjusted(-2, -2, 2, 2), radius + 2);
}
