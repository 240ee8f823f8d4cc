#pragma once

#include "core/clock.h"

#include <QColor>
#include <QElapsedTimer>
#include <QHash>
#include <QKeySequence>
#include <QListView>
#include <QModelIndex>
#include <QObject>
#include <QPersistentModelIndex>
#include <QPoint>
#include <QStyledItemDelegate>

#include <functional>
#include <memory>

class QAbstractItemView;
class QKeyEvent;
class QTimer;
class QVariantAnimation;

enum class KitSwipeDirection { startToEnd, endToStart };

// A part of a tile that acts on its own (a button painted on it): its number
// as setPartAt gives it, its label for assistive technology, and the key that
// acts on it while its row is the current one.
struct KitTilePart {
    int part = 0;
    QString label;
    QKeySequence key;
};

// A list of tiles. Assistive technology reads it as a list whose items are
// the rows, named by their Qt::AccessibleTextRole and described by their
// Qt::AccessibleDescriptionRole, each with the actions its KitTileGestures
// offer: press, the menu and the row's parts.
class KitTileListView : public QListView {
    Q_OBJECT
public:
    explicit KitTileListView(QWidget* parent = nullptr);
};

// The gestures of a list's tiles: click, long press, right click and, where
// allowed, a horizontal swipe; the keyboard's Enter, Space and menu key on
// the current tile; and which tile the pointer is over. A swipe released past
// the threshold reports itself and the tile always slides back: the list
// changes only through the state update that the reported action makes.
class KitTileGestures : public QObject {
    Q_OBJECT
public:
    static constexpr int longPressMs = 500;
    static constexpr double swipeThreshold = 0.4;  // of the tile's width

    explicit KitTileGestures(QAbstractItemView* view, ITimerSource* timers = nullptr);

    // Which rows can be swiped (none by default).
    void setSwipeAllowed(std::function<bool(const QModelIndex&)> allowed) { _swipeAllowed = std::move(allowed); }
    // Which rows take a long press and a right click (all by default).
    void setHoldAllowed(std::function<bool(const QModelIndex&)> allowed) { _holdAllowed = std::move(allowed); }
    // A part of a tile that takes its own click (a button on it): its number,
    // 0 for the tile itself, or below 0 where a click does nothing, at a
    // point of the viewport.
    void setPartAt(std::function<int(const QModelIndex&, QPoint)> partAt) { _partAt = std::move(partAt); }
    // The parts of a row that a key and assistive technology reach (none by default).
    void setPartsOf(std::function<QList<KitTilePart>(const QModelIndex&)> parts) { _partsOf = std::move(parts); }
    QList<KitTilePart> partsOf(const QModelIndex& index) const;
    bool holds(const QModelIndex& index) const { return index.isValid() && (!_holdAllowed || _holdAllowed(index)); }

    // What the keyboard and assistive technology do to a row: press it, ask
    // for its menu, press one of its parts.
    void press(const QModelIndex& index);
    void requestContext(const QModelIndex& index);
    void pressPart(const QModelIndex& index, int part);

    // The current row is marked while the list has the focus and the
    // keyboard brought it there or moved it last; a click clears the mark.
    bool marksCurrent() const { return _keyboard && _view->hasFocus(); }

    // The row being swiped and how far (logical pixels, positive to the end).
    QPersistentModelIndex swipingIndex() const { return _swiping; }
    double swipeOffset() const { return _offset; }
    // The row under the pointer, and the part of it.
    QPersistentModelIndex hoveredIndex() const { return _hovered; }
    int hoveredPart() const { return _hoveredPart; }

Q_SIGNALS:
    void clicked(const QModelIndex& index);
    // A click on a part of a tile (partAt gave a number above 0).
    void partClicked(const QModelIndex& index, int part);
    void longPressed(const QModelIndex& index);
    void contextRequested(const QModelIndex& index, const QPoint& globalPosition);
    void swiped(const QModelIndex& index, KitSwipeDirection direction);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool viewportEvent(QEvent* event);
    bool keyEvent(QKeyEvent* event);
    void setKeyboard(bool keyboard);
    void hover(const QPoint& position);
    void cancelLongPress();
    void slideBack();
    int partAt(const QModelIndex& index, QPoint position) const;
    QAbstractItemView* _view;
    ITimerSource* _timers;
    std::function<bool(const QModelIndex&)> _swipeAllowed;
    std::function<bool(const QModelIndex&)> _holdAllowed;
    std::function<int(const QModelIndex&, QPoint)> _partAt;
    std::function<QList<KitTilePart>(const QModelIndex&)> _partsOf;
    bool _keyboard = false;
    QPersistentModelIndex _pressed;
    int _pressedPart = 0;
    QPersistentModelIndex _swiping;
    QPersistentModelIndex _hovered;
    int _hoveredPart = 0;
    QPoint _pressPosition;
    double _offset = 0;
    bool _longPressed = false;
    bool _moved = false;
    std::unique_ptr<TimerHandle> _longPressTimer;
    QVariantAnimation* _slide = nullptr;
};

// Paints a list's tiles: the swipe backgrounds (green with a mark-read icon
// from the start, red with a delete icon from the end) under the tile, which
// moves with the swipe. Screens override paintTile for their tiles, and
// tileRect and tileRadius where a tile does not fill its row.
class KitTileDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit KitTileDelegate(KitTileGestures* gestures, QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // The card of the row within the row's rectangle.
    virtual QRectF tileRect(const QRect& row, const QModelIndex& index) const;
    virtual double tileRadius(const QModelIndex& index) const;

protected:
    // The default tile: a card with the display text over the secondary text
    // (Qt::UserRole + 1), in the theme's type.
    virtual void paintTile(QPainter* painter, const QRectF& rect, const QStyleOptionViewItem& option,
                           const QModelIndex& index) const;
    KitTileGestures* gestures() const { return _gestures; }

private:
    KitTileGestures* _gestures;
};

// Fills that change fade from the old colour to the new one: per tile key,
// the colour it had when the change came, mixed into the new one over the
// duration. One timer repaints the view while a fade runs.
class KitTileFades : public QObject {
    Q_OBJECT
public:
    KitTileFades(QWidget* surface, int durationMs);

    // Starts a fade of `key` from `from` (from what it shows now when a fade
    // of it still runs, which `shown` gives).
    void start(const QString& key, const QColor& from);
    // What `key` shows now when its settled colour is `target`.
    QColor shown(const QString& key, const QColor& target) const;
    bool running() const { return !_fades.isEmpty(); }
    void clear();

private:
    struct Fade {
        QColor from;
        qint64 startMs = 0;
    };
    void tick();
    QWidget* _surface;
    int _durationMs;
    QElapsedTimer _clock;
    QHash<QString, Fade> _fades;
    QTimer* _timer;
};
