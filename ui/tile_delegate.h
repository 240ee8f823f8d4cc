#pragma once

#include "core/clock.h"

#include <QModelIndex>
#include <QObject>
#include <QPersistentModelIndex>
#include <QPoint>
#include <QStyledItemDelegate>

#include <functional>
#include <memory>

class QAbstractItemView;
class QVariantAnimation;

enum class KitSwipeDirection { startToEnd, endToStart };

// The gestures of a list's tiles: click, long press, right click and, where
// allowed, a horizontal swipe. A swipe released past the threshold reports
// itself and the tile always slides back: the list changes only through the
// state update that the reported action makes.
class KitTileGestures : public QObject {
    Q_OBJECT
public:
    static constexpr int longPressMs = 500;
    static constexpr double swipeThreshold = 0.4;  // of the tile's width

    explicit KitTileGestures(QAbstractItemView* view, ITimerSource* timers = nullptr);

    // Which rows can be swiped (none by default).
    void setSwipeAllowed(std::function<bool(const QModelIndex&)> allowed) { _swipeAllowed = std::move(allowed); }

    // The row being swiped and how far (logical pixels, positive to the end).
    QPersistentModelIndex swipingIndex() const { return _swiping; }
    double swipeOffset() const { return _offset; }

Q_SIGNALS:
    void clicked(const QModelIndex& index);
    void longPressed(const QModelIndex& index);
    void contextRequested(const QModelIndex& index, const QPoint& globalPosition);
    void swiped(const QModelIndex& index, KitSwipeDirection direction);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void cancelLongPress();
    void slideBack();
    QAbstractItemView* _view;
    ITimerSource* _timers;
    std::function<bool(const QModelIndex&)> _swipeAllowed;
    QPersistentModelIndex _pressed;
    QPersistentModelIndex _swiping;
    QPoint _pressPosition;
    double _offset = 0;
    bool _longPressed = false;
    bool _moved = false;
    std::unique_ptr<TimerHandle> _longPressTimer;
    QVariantAnimation* _slide = nullptr;
};

// Paints a list's tiles: the swipe backgrounds (green with a mark-read icon
// from the start, red with a delete icon from the end) under the tile, which
// moves with the swipe. Screens override paintTile for their tiles.
class KitTileDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit KitTileDelegate(KitTileGestures* gestures, QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

protected:
    // The default tile: a card with the display text over the secondary text
    // (Qt::UserRole + 1), in the theme's type.
    virtual void paintTile(QPainter* painter, const QRectF& rect, const QStyleOptionViewItem& option,
                           const QModelIndex& index) const;

private:
    KitTileGestures* _gestures;
};
