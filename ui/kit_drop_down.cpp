#include "ui/kit_drop_down.h"

#include "ui/kit_icons.h"
#include "ui/kit_theme.h"

#include <QPainter>
#include <QWheelEvent>

KitDropDown::KitDropDown(const QString& key, QWidget* parent) : QComboBox(parent)
{
    setObjectName(key);
    setProperty("kitInput", true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    // The longest entry must not widen the whole form.
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    setMinimumContentsLength(12);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(&KitTheme::instance(), &KitTheme::changed, this, qOverload<>(&QWidget::update));
}

void KitDropDown::paintEvent(QPaintEvent* event)
{
    QComboBox::paintEvent(event);
    QColor color = KitTheme::qcolor(KitTheme::instance().scheme().onSurfaceVariant);
    if (!isEnabled())
        color.setAlphaF(0.38);
    const QPixmap arrow = KitIcons::pixmap(KitIcon::expandMore, color, 24);
    QPainter painter(this);
    painter.drawPixmap(QPoint(width() - 36, (height() - 24) / 2), arrow);
}

void KitDropDown::wheelEvent(QWheelEvent* event) { event->ignore(); }

KitSlider::KitSlider(const QString& key, QWidget* parent) : QSlider(Qt::Horizontal, parent)
{
    setObjectName(key);
    setFocusPolicy(Qt::StrongFocus);
}

void KitSlider::wheelEvent(QWheelEvent* event) { event->ignore(); }
