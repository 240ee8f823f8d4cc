#pragma once

#include "core/clock.h"
#include "main/mail_home_rows.h"
#include "main/mail_home_tile.h"
#include "main/mail_tile_list_model.h"
#include "widgets/mail_reading_services.h"

#include <QCoroTask>
#include <QList>
#include <QSet>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class KitLabel;
class KitPullToRefresh;
class KitTileFades;
class KitTileGestures;
class QListView;
class QVariantAnimation;

// A message list: one list view inside a pull-to-refresh control, its rows
// painted by the tile delegate, no widget per row. Tap, long press, right
// click and (where the style allows) swipe on a tile, a click on its code
// chip copies the code, and the keyboard moves through the rows (Enter opens,
// the menu key asks for actions, the copy key copies the row's code), which
// assistive technology reaches as the rows' actions. The owner decides what
// each does.
class MailTileList : public QWidget {
    Q_OBJECT
public:
    struct Callbacks {
        std::function<void(const MailListRow&)> tapped;
        std::function<void(const MailListRow&)> longPressed;
        // The row's actions; `copyCode`, when the row has a one-time code, copies it.
        std::function<void(const MailListRow&, std::function<void()> copyCode)> context;
        std::function<void(const MailListRow&, bool towardsEnd)> swiped;
        std::function<void()> loadMore;
        std::function<void(bool canScroll, double pixelsBelow)> scrolled;
    };

    MailTileList(const QString& pullObjectName, std::function<QCoro::Task<void>()> onRefresh, Callbacks callbacks,
                 MailReadingServices services, ITimerSource* timers, QWidget* parent = nullptr);

    // The rows to show, highlighted by the previewed key and the selection.
    // `emptyText`, when given, stands alone, centred, while there is no row.
    void setRows(MailListRows rows, const QString& previewKey, const QSet<QString>& selection, MailTileListStyle style,
                 std::optional<MailLoadMoreRow> loadMore, std::optional<QString> emptyText = std::nullopt);

    MailTileListModel* model() const { return _model; }
    MailTileDelegate* delegate() const { return _delegate; }
    QListView* view() const { return _view; }
    KitPullToRefresh* pull() const { return _pull; }
    // The conversations shown, and where row `row`'s card is in the view's viewport.
    int count() const { return _model->conversations(); }
    const MailListRow& row(int row) const { return *_model->entry(row).row; }
    QRect tileRect(int row) const;
    QRect chipRect(int row) const;
    QRect loadMoreRect() const;

Q_SIGNALS:
    // The list is about to draw rows (a paint of its view with rows in it).
    void drawingRows();

private:
    // Keeps the first row in view where it was across a change above it.
    struct Anchor {
        bool atTop = true;                  // then it stays at the top
        QList<std::pair<QString, int>> rows;  // keys in view and their tops
    };
    Anchor anchor() const;
    void restore(const Anchor& anchor);
    void reportScroll();
    void copyCode(const QString& code);
    void widthChanged();
    bool eventFilter(QObject* watched, QEvent* event) override;

    Callbacks _callbacks;
    MailReadingServices _services;
    MailTileListModel* _model;
    QListView* _view;
    KitTileGestures* _gestures;
    KitTileFades* _fades;
    MailTileDelegate* _delegate;
    KitPullToRefresh* _pull;
    KitLabel* _empty = nullptr;
    QVariantAnimation* _spinner;
    // What setRows applied last.
    MailListRows _shownRows;
    QString _shownPreview;
    QSet<QString> _shownSelection;
    std::optional<QString> _shownEmpty;
};
