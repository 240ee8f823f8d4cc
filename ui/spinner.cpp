/*
 * Draws an endless progress ring. A looping animation drives one phase value, and each change of
 * it repaints the arc whose length and angle paintEvent derives from that phase. The animation
 * runs between show and hide events, so a hidden ring costs no repaints.
 */
#include "ui/spinner.h"

#include "ui/kit_theme.h"

#include <QPainter>
#include <QVariantAnimation>

#include <cmath>

KitSpinner::KitSpinner(int diameter, double stroke, QWidget* parent)
    : QWidget(parent), _diameter(diameter), _stroke(stroke), _animation(new QVariantAnimation(this))
{
    setFixedSize(diameter, diameter);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleName(QStringLiteral("Loading"));
    // Start and end lie exactly one apart, so both reduce to phase 0.3 and the restart of the loop
    // shows the same picture.
    _animation->setStartValue(0.3);
    _animation->setEndValue(1.3);
    _animation->setDuration(1333);
    _animation->setLoopCount(-1);
    connect(_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        _phase = std::fmod(value.toDouble(), 1.0);
        update();
    });
    connect(&KitTheme::instance(), &KitTheme::changed, this, qOverload<>(&QWidget::update));
}

void KitSpinner::setColor(std::optional<QColor> color)
{
    _color = color;
    update();
}

void KitSpinner::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    _animation->start();
}

void KitSpinner::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    _animation->stop();
}

void KitSpinner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor color = _color.value_or(KitTheme::qcolor(KitTheme::instance().scheme().primary));
    QPen pen(color, _stroke, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    // Half the pen lies outside the path, so diameter 36 and stroke 4 give an inset of 2.5 and a
    // box 31 wide.
    const double inset = _stroke / 2 + 0.5;
    const QRectF box(inset, inset, _diameter - 2 * inset, _diameter - 2 * inset);
    // The arc's length breathes between 30 and 270 degrees while the whole turns.
    const double breathe = 0.5 - 0.5 * std::cos(_phase * 2 * M_PI);
    const double span = 30 + 240 * breathe;
    const double start = -360 * _phase * 1.5 - 120 * breathe;
    // Qt counts arc angles in sixteenths of a degree, and a negative span runs clockwise.
    painter.drawArc(box, int(start * 16), int(-span * 16));
}
