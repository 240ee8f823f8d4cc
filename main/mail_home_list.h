#pragma once

#include "core/clock.h"
#include "data/mail/records/mail_item.h"
#include "widgets/mail_reading_services.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QWidget>

#include <functional>

class KitButton;
class KitPullToRefresh;
class MailTile;
class QScrollArea;
class QVBoxLayout;

// One row of a message list: a conversation's latest message.
struct MailTileRow {
    MailItem message;
    QList<MailItem> conversation;  // oldest first
    bool selected = false;         // the previewed conversation
    bool inSelection = false;
    friend bool operator==(const MailTileRow& a, const MailTileRow& b);
};

// How a list lays out its tiles.
struct MailTileListStyle {
    bool compactTiles = false;
    bool swipe = false;
    int maxWidth = 0;  // 0: the whole width
    int spacing = 7;
    QMargins padding;
    friend bool operator==(const MailTileListStyle&, const MailTileListStyle&) = default;
};

// The load-more row after the last tile.
struct MailLoadMoreRow {
    QString label;
    bool busy = false;
    bool enabled = true;
    friend bool operator==(const MailLoadMoreRow&, const MailLoadMoreRow&) = default;
};

// A scrolling column of message tiles inside a pull-to-refresh control. It
// makes its tiles again only when what they show changed, so the scroll
// position and focus survive the controller's other updates.
class MailTileList : public QWidget {
    Q_OBJECT
public:
    struct Callbacks {
        std::function<void(const MailTileRow&)> tapped;
        std::function<void(const MailTileRow&)> longPressed;
        std::function<void(const MailTileRow&)> context;
        std::function<void(const MailTileRow&, bool towardsEnd)> swiped;
        std::function<void()> loadMore;
        std::function<void(bool canScroll, double pixelsBelow)> scrolled;
    };

    MailTileList(const QString& pullObjectName, std::function<QCoro::Task<void>()> onRefresh, Callbacks callbacks,
                 MailReadingServices services, ITimerSource* timers, QWidget* parent = nullptr);

    // `emptyText` stands alone, centred, when there is no row.
    void setRows(QList<MailTileRow> rows, MailTileListStyle style, std::optional<MailLoadMoreRow> loadMore,
                 QString emptyText = {});
    QList<MailTile*> tiles() const { return _tiles; }
    KitButton* loadMoreButton() const { return _loadMore; }
    QScrollArea* scrollArea() const { return _scroll; }
    KitPullToRefresh* pull() const { return _pull; }

private:
    void rebuild();
    void reportScroll();

    Callbacks _callbacks;
    MailReadingServices _services;
    ITimerSource* _timers;
    KitPullToRefresh* _pull;
    QScrollArea* _scroll;
    QWidget* _column = nullptr;
    QList<MailTile*> _tiles;
    KitButton* _loadMore = nullptr;
    QList<MailTileRow> _rows;
    MailTileListStyle _style;
    std::optional<MailLoadMoreRow> _loadMoreRow;
    QString _emptyText;
    bool _built = false;
};
