/*
 * Draws a narrow, focusable strip and turns mouse and keyboard input into two signals, dragged and
 * toggled. It resizes nothing itself: whoever receives the signals moves the panes and reports the
 * outcome through setCollapsed, which sets the wording of the tip. Hover and drag flags steer the
 * painting.
 */
#include "ui/resize_bar.h"

#include "ui/kit_focus.h"
#include "ui/kit_theme.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

KitResizeBar::KitResizeBar(const QString& name, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("desktop-resize-") + name);
    setFixedWidth(thickness);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    setCursor(Qt::SplitHCursor);
    setFocusPolicy(Qt::TabFocus);
    KitKeyboardFocus::marksFocusItself(this);
    // The flag is already false; the call is here to set the first tool tip and accessible name.
    setCollapsed(false);
    connect(&KitTheme::instance(), &KitTheme::changed, this, qOverload<>(&QWidget::update));
}

void KitResizeBar::setCollapsed(bool collapsed)
{
    _collapsed = collapsed;
    const QString tip = QStringLiteral("Drag to resize \u00b7 Double-click to ")
                        + (collapsed ? QStringLiteral("expand") : QStringLiteral("collapse"));
    setToolTip(tip);
    setAccessibleName(tip);
}

void KitResizeBar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const MailColorScheme& scheme = KitTheme::instance().scheme();
    // Dragging counts as well as hovering, so the line stays highlighted when the pointer runs
    // ahead of the strip.
    QColor line = KitTheme::qcolor(_hovered || _dragging ? scheme.primary : scheme.outlineVariant);
    const double x = width() / 2.0;
    painter.setPen(QPen(line, _hovered || _dragging ? 2 : 1));
    painter.drawLine(QPointF(x, 0), QPointF(x, height()));
    if (KitKeyboardFocus::shows(this))
        paintKitFocusRing(painter, QRectF(rect()).adjusted(1, 1, -1, -1), 2);
}

void KitResizeBar::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Left:
        Q_EMIT dragged(-keyStep);
        break;
    case Qt::Key_Right:
        Q_EMIT dragged(keyStep);
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        Q_EMIT toggled();
        break;
    default:
        // Returns before accept(), so that keys the strip does not use can go on to its parent.
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
}

void KitResizeBar::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    _dragging = true;
    // Global coordinates, because the strip itself moves as its pane is resized and local ones
    // would shift with it.
    _lastX = event->globalPosition().x();
    update();
}

void KitResizeBar::mouseMoveEvent(QMouseEvent* event)
{
    if (!_dragging)
        return;
    const double x = event->globalPosition().x();
    const double delta = x - _lastX;
    // Each signal carries the movement since the last event, not since the press: positions 100,
    // 107, 105 give 7, then -2.
    _lastX = x;
    if (delta != 0)
        Q_EMIT dragged(delta);
}

void KitResizeBar::mouseReleaseEvent(QMouseEvent* event)
{
    Q_UNUSED(event);
    _dragging = false;
    update();
}

// Does not call the base class, whose default handling passes a double click on as a press and
// would start a drag.
void KitResizeBar::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        Q_EMIT toggled();
}

void KitResizeBar::enterEvent(QEnterEvent* event)
{
    _hovered = true;
    update();
    QWidget::enterEvent(event);
}

void KitResizeBar::leaveEvent(QEvent* event)
{
    _hovered = false;
    update();
    QWidget::leaveEvent(event);
}
