/*
 * Paints an on/off switch from the theme's current scheme and builds the row that puts a title and
 * subtitle beside it. The checked state lives in the switch alone: the row reads it, sets it and
 * forwards clicks to it. A click on the row calls click(), the switch flips and emits clicked, and
 * the row passes the new state on as toggled(). Values set through the row's setChecked() are not
 * reported.
 */
#include "ui/kit_switch.h"

#include "ui/kit_focus.h"
#include "ui/kit_theme.h"
#include "ui/kit_widgets.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QSignalBlocker>
#include <QVBoxLayout>

KitSwitch::KitSwitch(QWidget* parent) : QAbstractButton(parent)
{
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setFixedSize(sizeHint());
    KitKeyboardFocus::marksFocusItself(this);
    // paintEvent() reads the colours afresh each time, so a repaint is all that a new theme needs.
    connect(&KitTheme::instance(), &KitTheme::changed, this, qOverload<>(&QWidget::update));
}

void KitSwitch::paintEvent(QPaintEvent*)
{
    const MailColorScheme& s = KitTheme::instance().scheme();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // With the focus ring the switch is drawn smaller, so the ring runs round it 1 px apart.
    const bool ring = KitKeyboardFocus::shows(this);
    const double room = ring ? 3 : 1;
    // Without the ring the 52 by 32 widget leaves a track of 50 by 30 with radius 15; with it the
    // track is 46 by 26 with radius 13.
    const QRectF track = QRectF(rect()).adjusted(room, room, -room, -room);
    const double radius = track.height() / 2;
    const bool on = isChecked();
    QColor trackColor = KitTheme::qcolor(on ? s.primary : s.surfaceContainerHighest);
    QColor thumbColor = KitTheme::qcolor(on ? s.onPrimary : s.outline);
    QColor border = KitTheme::qcolor(on ? s.primary : s.outline);
    if (!isEnabled()) {
        // Still telling on from off: a faint track, and the thumb in the surface colour when on.
        trackColor = KitTheme::qcolor(on ? s.onSurface : s.surfaceContainerHighest);
        trackColor.setAlphaF(on ? 0.12 : 0.12);
        thumbColor = KitTheme::qcolor(on ? s.surface : s.onSurface);
        thumbColor.setAlphaF(on ? 1.0 : 0.38);
        border = KitTheme::qcolor(s.onSurface);
        border.setAlphaF(on ? 0.0 : 0.12);
    }
    painter.setPen(QPen(border, 2));
    painter.setBrush(trackColor);
    // The 2 px pen is centred on its path, so the path lies 1 px further in to keep the border's
    // outer edge on the track's edge.
    painter.drawRoundedRect(track.adjusted(1, 1, -1, -1), radius - 1, radius - 1);
    // A track 30 px high gives a thumb of 22 px when on and 16 px when off, centred one radius
    // from the track's end: x is 36 or 16.
    const double thumb = on ? track.height() - 8 : track.height() - 14;
    const double cx = on ? track.right() - radius : track.left() + radius;
    painter.setPen(Qt::NoPen);
    painter.setBrush(thumbColor);
    painter.drawEllipse(QPointF(cx, track.center().y()), thumb / 2, thumb / 2);
    if (ring)
        paintKitFocusRing(painter, QRectF(rect()).adjusted(1, 1, -1, -1), radius + 2);
}

KitSwitchTile::KitSwitchTile(const QString& title, const QString& subtitle, QWidget* parent)
    : QWidget(parent),
      // Made inside the tile: a subtitle shown while it had no parent would
      // be a window of its own, and take the window's activation and focus.
      _title(new KitLabel(title, MailTextRole::bodyLarge, KitTone::normal, this)),
      _subtitle(new KitLabel(subtitle, MailTextRole::bodySmall, KitTone::muted, this)),
      _switch(new KitSwitch(this))
{
    setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 6, 0, 6);
    row->setSpacing(16);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    _title->setWordWrap(true);
    _subtitle->setWordWrap(true);
    _subtitle->setVisible(!subtitle.isEmpty());
    texts->addWidget(_title);
    texts->addWidget(_subtitle);
    row->addLayout(texts, 1);
    row->addWidget(_switch, 0, Qt::AlignVCenter);
    _switch->setAccessibleName(title);
    _switch->setAccessibleDescription(subtitle);
    // clicked comes from a person's action or from click(), not from setChecked(), which the
    // button's own toggled would report too.
    connect(_switch, &QAbstractButton::clicked, this, [this](bool checked) { Q_EMIT toggled(checked); });
}

bool KitSwitchTile::isChecked() const { return _switch->isChecked(); }

void KitSwitchTile::setChecked(bool checked)
{
    // Keeps whoever is connected to the button through switchButton() from hearing of this change;
    // the button still repaints.
    const QSignalBlocker quiet(_switch);
    _switch->setChecked(checked);
}

void KitSwitchTile::setSubtitle(const QString& subtitle)
{
    _subtitle->setText(subtitle);
    _subtitle->setVisible(!subtitle.isEmpty());
    _switch->setAccessibleDescription(subtitle);
}

QString KitSwitchTile::subtitle() const { return _subtitle->text(); }

void KitSwitchTile::mouseReleaseEvent(QMouseEvent* event)
{
    // The release is delivered to where the press began even when the pointer has left, so letting
    // go outside the row cancels the click.
    if (event->button() == Qt::LeftButton && isEnabled() && rect().contains(event->position().toPoint())) {
        _switch->click();
        event->accept();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void KitSwitchTile::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::EnabledChange)
        setCursor(isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
}
