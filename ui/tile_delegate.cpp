#include "ui/tile_delegate.h"

#include "ui/kit_icons.h"
#include "ui/kit_theme.h"

#include <QAbstractItemView>
#include <QEasingCurve>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QVariantAnimation>

KitTileGestures::KitTileGestures(QAbstractItemView* view, ITimerSource* timers)
    : QObject(view), _view(view), _timers(timers ? timers : &systemTimers())
{
    view->viewport()->installEventFilter(this);
    view->installEventFilter(this);
    // Moves without a button tell which tile is under the pointer.
    view->viewport()->setMouseTracking(true);
}

void KitTileGestures::cancelLongPress() { _longPressTimer.reset(); }

int KitTileGestures::partAt(const QModelIndex& index, QPoint position) const
{
    return index.isValid() && _partAt ? _partAt(index, position) : 0;
}

void KitTileGestures::hover(const QPoint& position)
{
    const QModelIndex index = _view->indexAt(position);
    const int part = partAt(index, position);
    if (index == _hovered && part == _hoveredPart)
        return;
    const QPersistentModelIndex before = _hovered;
    _hovered = index;
    _hoveredPart = part;
    _view->viewport()->setCursor(index.isValid() && part >= 0 ? Qt::PointingHandCursor : Qt::ArrowCursor);
    if (before.isValid())
        _view->update(before);
    if (index.isValid())
        _view->update(index);
}

bool KitTileGestures::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _view->viewport())
        return viewportEvent(event);
    if (watched == _view && event->type() == QEvent::KeyPress)
        return keyEvent(static_cast<QKeyEvent*>(event));
    return false;
}

bool KitTileGestures::keyEvent(QKeyEvent* event)
{
    const QModelIndex current = _view->currentIndex();
    if (!current.isValid())
        return false;
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        Q_EMIT clicked(current);
        return true;
    case Qt::Key_Menu:
        break;
    case Qt::Key_F10:
        if (event->modifiers() != Qt::ShiftModifier)
            return false;
        break;
    default:
        return false;
    }
    if (!_holdAllowed || _holdAllowed(current))
        Q_EMIT contextRequested(current, _view->viewport()->mapToGlobal(_view->visualRect(current).center()));
    return true;
}

bool KitTileGestures::viewportEvent(QEvent* event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        const QModelIndex index = _view->indexAt(mouse->position().toPoint());
        const bool holds = index.isValid() && (!_holdAllowed || _holdAllowed(index));
        if (mouse->button() == Qt::RightButton) {
            if (holds)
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
        _pressedPart = partAt(index, mouse->position().toPoint());
        _pressPosition = mouse->position().toPoint();
        _longPressed = false;
        _moved = false;
        if (holds && _pressedPart == 0) {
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
        if (!(mouse->buttons() & Qt::LeftButton) || !_pressed.isValid()) {
            hover(mouse->position().toPoint());
            return false;
        }
        const QPoint moved = mouse->position().toPoint() - _pressPosition;
        if (moved.manhattanLength() > 8) {
            _moved = true;
            cancelLongPress();
        }
        if ((_swiping.isValid() && _swiping == _pressed)
            || (_pressedPart == 0 && std::abs(moved.x()) > 8 && std::abs(moved.x()) > 2 * std::abs(moved.y())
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
        const QPoint at = mouse->position().toPoint();
        // Moves another filter took (a pull to refresh) still make this no click.
        _moved = _moved || (at - _pressPosition).manhattanLength() > 8;
        if (!_longPressed && !_moved && pressed.isValid() && _view->indexAt(at) == pressed) {
            const int part = partAt(pressed, at);
            if (part != _pressedPart || part < 0)
                return true;
            // The keyboard goes on from the tile last clicked.
            if (_view->selectionModel())
                _view->selectionModel()->setCurrentIndex(pressed, QItemSelectionModel::NoUpdate);
            if (part > 0)
                Q_EMIT partClicked(pressed, part);
            else
                Q_EMIT clicked(pressed);
        }
        return true;
    }
    case QEvent::MouseButtonDblClick:
        return true;
    case QEvent::Leave:
        if (_hovered.isValid()) {
            const QPersistentModelIndex before = _hovered;
            _hovered = QPersistentModelIndex();
            _hoveredPart = 0;
            _view->update(before);
        }
        return false;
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

QRectF KitTileDelegate::tileRect(const QRect& row, const QModelIndex& index) const
{
    Q_UNUSED(index);
    return QRectF(row).adjusted(0, 2, 0, -2);
}

double KitTileDelegate::tileRadius(const QModelIndex& index) const
{
    Q_UNUSED(index);
    return 14;
}

void KitTileDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    QRectF tile = tileRect(option.rect, index);
    const bool swiping = _gestures && _gestures->swipingIndex() == index && _gestures->swipeOffset() != 0;
    if (swiping) {
        const double offset = _gestures->swipeOffset();
        const bool toEnd = offset > 0;
        const QColor background = toEnd ? QColor(0x2E, 0x7D, 0x32) : QColor(0xC6, 0x28, 0x28);
        const double radius = tileRadius(index);
        painter->setPen(Qt::NoPen);
        painter->setBrush(background);
        painter->drawRoundedRect(tile, radius, radius);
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

KitTileFades::KitTileFades(QWidget* surface, int durationMs)
    : QObject(surface), _surface(surface), _durationMs(durationMs), _timer(new QTimer(this))
{
    _clock.start();
    _timer->setInterval(16);
    connect(_timer, &QTimer::timeout, this, &KitTileFades::tick);
}

void KitTileFades::start(const QString& key, const QColor& from)
{
    if (_durationMs <= 0)
        return;
    _fades.insert(key, Fade{from, _clock.elapsed()});
    if (!_timer->isActive())
        _timer->start();
}

QColor KitTileFades::shown(const QString& key, const QColor& target) const
{
    const auto it = _fades.constFind(key);
    if (it == _fades.cend())
        return target;
    const double t = double(_clock.elapsed() - it->startMs) / _durationMs;
    if (t >= 1)
        return target;
    static const QEasingCurve curve(QEasingCurve::OutCubic);
    const double k = curve.valueForProgress(std::max(0.0, t));
    const QColor& a = it->from;
    return QColor::fromRgbF(a.redF() + (target.redF() - a.redF()) * k, a.greenF() + (target.greenF() - a.greenF()) * k,
                            a.blueF() + (target.blueF() - a.blueF()) * k,
                            a.alphaF() + (target.alphaF() - a.alphaF()) * k);
}

void KitTileFades::tick()
{
    const qint64 now = _clock.elapsed();
    for (auto it = _fades.begin(); it != _fades.end();) {
        if (now - it->startMs >= _durationMs)
            it = _fades.erase(it);
        else
            ++it;
    }
    if (_fades.isEmpty())
        _timer->stop();
    _surface->update();
}

void KitTileFades::clear()
{
    _fades.clear();
    _timer->stop();
}
