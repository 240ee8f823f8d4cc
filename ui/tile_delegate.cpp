#include "ui/tile_delegate.h"

#include "ui/kit_icons.h"
#include "ui/kit_theme.h"

#include <QAbstractItemView>
#include <QMouseEvent>
#include <QPointer>
#include <QPainter>
#include <QVariantAnimation>

KitTileGestures::KitTileGestures(QAbstractItemView* view, ITimerSource* timers)
    : QObject(view), _view(view), _timers(timers ? timers : &systemTimers())
{
    view->viewport()->installEventFilter(this);
    view->viewport()->setMouseTracking(false);
}

void KitTileGestures::cancelLongPress() { _longPressTimer.reset(); }

bool KitTileGestures::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != _view->viewport())
        return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        const QModelIndex index = _view->indexAt(mouse->position().toPoint());
        if (mouse->button() == Qt::RightButton) {
            if (index.isValid())
                Q_EMIT contextRequested(index, mouse->globalPosition().toPoint());
            return true;
        }
        if (mouse->button() != Qt::LeftButton)
            return false;
        if (_slide)
            _slide->stop();
        _swiping = QPersistentModelIndex();
        _offset = 0;
        _pressed = index;
        _pressPosition = mouse->position().toPoint();
        _longPressed = false;
        _moved = false;
        if (index.isValid()) {
            QPointer<KitTileGestures> self(this);
            _longPressTimer = _timers->start(std::chrono::milliseconds(longPressMs), [self] {
                if (!self || !self->_pressed.isValid())
                    return;
                self->_longPressed = true;
                Q_EMIT self->longPressed(self->_pressed);
            });
        }
        return true;
    }
    case QEvent::MouseMove: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (!(mouse->buttons() & Qt::LeftButton) || !_pressed.isValid())
            return false;
        const QPoint moved = mouse->position().toPoint() - _pressPosition;
        if (moved.manhattanLength() > 8) {
            _moved = true;
            cancelLongPress();
        }
        if ((_swiping.isValid() && _swiping == _pressed) || (std::abs(moved.x()) > 8 && std::abs(moved.x()) > 2 * std::abs(moved.y())
                                   && _swipeAllowed && _swipeAllowed(_pressed))) {
            _swiping = _pressed;
            _offset = moved.x();
            _view->viewport()->update();
            return true;
        }
        return false;
    }
    case QEvent::MouseButtonRelease: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton)
            return false;
        cancelLongPress();
        const QPersistentModelIndex pressed = _pressed;
        _pressed = QPersistentModelIndex();
        if (_swiping.isValid()) {
            const double width = _view->visualRect(_swiping).width();
            const QModelIndex index = _swiping;
            const double offset = _offset;
            slideBack();
            if (width > 0 && std::abs(offset) >= swipeThreshold * width)
                Q_EMIT swiped(index, offset > 0 ? KitSwipeDirection::startToEnd : KitSwipeDirection::endToStart);
            return true;
        }
        if (!_longPressed && !_moved && pressed.isValid() && _view->indexAt(mouse->position().toPoint()) == pressed)
            Q_EMIT clicked(pressed);
        return true;
    }
    case QEvent::MouseButtonDblClick:
        return true;
    default:
        return false;
    }
}

void KitTileGestures::slideBack()
{
    if (!_slide) {
        _slide = new QVariantAnimation(this);
        connect(_slide, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            _offset = value.toDouble();
            _view->viewport()->update();
        });
        connect(_slide, &QVariantAnimation::finished, this, [this] {
            _swiping = QPersistentModelIndex();
            _offset = 0;
            _view->viewport()->update();
        });
    }
    _slide->stop();
    _slide->setStartValue(_offset);
    _slide->setEndValue(0.0);
    _slide->setDuration(200);
    _slide->start();
}

KitTileDelegate::KitTileDelegate(KitTileGestures* gestures, QObject* parent)
    : QStyledItemDelegate(parent), _gestures(gestures)
{
}

QSize KitTileDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    Q_UNUSED(index);
    const KitTheme& theme = KitTheme::instance();
    const int height = int(theme.scaledSize(MailTextRole::titleMedium) * 1.5 + theme.scaledSize(MailTextRole::bodyMedium) * 1.5 + 28);
    return {option.rect.width(), height};
}

void KitTileDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    QRectF tile = QRectF(option.rect).adjusted(0, 2, 0, -2);
    const bool swiping = _gestures && _gestures->swipingIndex() == index && _gestures->swipeOffset() != 0;
    if (swiping) {
        const double offset = _gestures->swipeOffset();
        const bool toEnd = offset > 0;
        const QColor background = toEnd ? QColor(0x2E, 0x7D, 0x32) : QColor(0xC6, 0x28, 0x28);
        painter->setPen(Qt::NoPen);
        painter->setBrush(background);
        painter->drawRoundedRect(tile, 14, 14);
        const QPixmap icon = KitIcons::pixmap(toEnd ? KitIcon::markRead : KitIcon::deleteOutline, Qt::white, 24);
        const double y = tile.center().y() - 12;
        painter->drawPixmap(QPointF(toEnd ? tile.left() + 20 : tile.right() - 44, y), icon);
        tile.translate(offset, 0);
    }
    paintTile(painter, tile, option, index);
    painter->restore();
}

void KitTileDelegate::paintTile(QPainter* painter, const QRectF& rect, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const
{
    const KitTheme& theme = KitTheme::instance();
    const MailAppTheme& app = theme.theme();
    const bool selected = option.state & QStyle::State_Selected;
    painter->setPen(app.card.borderColor ? QPen(KitTheme::qcolor(*app.card.borderColor), 1) : Qt::NoPen);
    painter->setBrush(KitTheme::qcolor(selected ? mailBlend(app.card.color, app.seed, 0.14) : app.card.color));
    const double radius = std::min(app.card.radius, rect.height() / 2);
    painter->drawRoundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    const QRectF text = rect.adjusted(16, 10, -16, -10);
    painter->setPen(theme.color(MailTextRole::titleMedium));
    painter->setFont(theme.font(MailTextRole::titleMedium));
    const QString title = index.data(Qt::DisplayRole).toString();
    const QFontMetricsF titleMetrics(painter->font());
    painter->drawText(QRectF(text.left(), text.top(), text.width(), titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      titleMetrics.elidedText(title, Qt::ElideRight, text.width()));
    painter->setPen(theme.toneColor(KitTone::muted));
    painter->setFont(theme.font(MailTextRole::bodyMedium));
    const QFontMetricsF bodyMetrics(painter->font());
    painter->drawText(QRectF(text.left(), text.top() + titleMetrics.height() + 2, text.width(), bodyMetrics.height()),
                      Qt::AlignLeft | Qt::AlignVCenter,
                      bodyMetrics.elidedText(index.data(Qt::UserRole + 1).toString(), Qt::ElideRight, text.width()));
}
