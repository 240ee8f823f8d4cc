#include "main/mail_home_list.h"

#include "main/mail_home_tile.h"
#include "ui/kit_widgets.h"
#include "ui/pull_to_refresh.h"
#include "ui/spinner.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

bool operator==(const MailTileRow& a, const MailTileRow& b)
{
    if (a.selected != b.selected || a.inSelection != b.inSelection || a.conversation.size() != b.conversation.size())
        return false;
    const MailItem& x = a.message;
    const MailItem& y = b.message;
    return x.identity() == y.identity() && x.unread() == y.unread() && x.starred() == y.starred()
           && x.subject() == y.subject() && x.sender() == y.sender() && x.body() == y.body();
}

MailTileList::MailTileList(const QString& pullObjectName, std::function<QCoro::Task<void>()> onRefresh,
                           Callbacks callbacks, MailReadingServices services, ITimerSource* timers, QWidget* parent)
    : QWidget(parent), _callbacks(std::move(callbacks)), _services(std::move(services)), _timers(timers),
      _scroll(new QScrollArea)
{
    _scroll->setWidgetResizable(true);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->setProperty("kitPage", true);
    _scroll->viewport()->setAutoFillBackground(false);
    _pull = new KitPullToRefresh(_scroll, std::move(onRefresh));
    _pull->setObjectName(pullObjectName);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_pull);
    connect(_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, &MailTileList::reportScroll);
    connect(_scroll->verticalScrollBar(), &QScrollBar::rangeChanged, this, &MailTileList::reportScroll);
}

void MailTileList::setRows(QList<MailTileRow> rows, MailTileListStyle style, std::optional<MailLoadMoreRow> loadMore,
                           QString emptyText)
{
    if (_built && rows == _rows && style == _style && loadMore == _loadMoreRow && emptyText == _emptyText)
        return;
    // The same conversations in the same order: the tiles change in place,
    // so a press or the scroll position survives a change of flags or marks.
    bool sameTiles = _built && rows.size() == _tiles.size() && style == _style && emptyText == _emptyText
                     && loadMore.has_value() == _loadMoreRow.has_value();
    for (qsizetype i = 0; sameTiles && i < rows.size(); ++i) {
        const MailItem& next = rows[i].message;
        const MailItem& shown = _tiles[i]->message();
        sameTiles = next.identity() == shown.identity() && next.subject() == shown.subject()
                    && next.sender() == shown.sender() && next.body() == shown.body()
                    && next.htmlBody() == shown.htmlBody();
    }
    _rows = std::move(rows);
    _style = style;
    _loadMoreRow = std::move(loadMore);
    _emptyText = std::move(emptyText);
    if (!sameTiles) {
        rebuild();
        return;
    }
    for (qsizetype i = 0; i < _rows.size(); ++i) {
        const MailTileRow& row = _rows[i];
        _tiles[i]->setMessage(row.message, int(std::max<qsizetype>(1, row.conversation.size())), row.selected,
                              row.inSelection);
    }
    if (_loadMore && _loadMoreRow) {
        _loadMore->setText(_loadMoreRow->label);
        _loadMore->setEnabled(_loadMoreRow->enabled);
        _loadMore->setBusy(_loadMoreRow->busy);
    }
}

void MailTileList::rebuild()
{
    _built = true;
    const int scrolled = _scroll->verticalScrollBar()->value();
    // The old column may hold the tile whose tap led here: it goes later.
    if (QWidget* old = _scroll->takeWidget()) {
        old->hide();
        old->deleteLater();
    }
    _tiles.clear();
    _loadMore = nullptr;

    auto* outer = new QWidget;
    outer->setObjectName(QStringLiteral("mail-tile-column"));
    auto* centre = new QHBoxLayout(outer);
    centre->setContentsMargins(_style.padding);
    _column = new QWidget;
    if (_style.maxWidth > 0)
        _column->setMaximumWidth(_style.maxWidth);
    centre->addWidget(_column);
    auto* column = new QVBoxLayout(_column);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(_style.spacing);
    for (qsizetype i = 0; i < _rows.size(); ++i) {
        const MailTileRow& row = _rows[i];
        auto* tile = new MailTile(row.message, int(std::max<qsizetype>(1, row.conversation.size())), _style.compactTiles,
                                  row.selected, row.inSelection, _services, _timers);
        tile->setSwipeAllowed(_style.swipe);
        connect(tile, &MailTile::tapped, this, [this, i] {
            if (_callbacks.tapped && i < _rows.size())
                _callbacks.tapped(_rows[i]);
        });
        connect(tile, &MailTile::longPressed, this, [this, i] {
            if (_callbacks.longPressed && i < _rows.size())
                _callbacks.longPressed(_rows[i]);
        });
        connect(tile, &MailTile::contextRequested, this, [this, i](QPoint) {
            if (_callbacks.context && i < _rows.size())
                _callbacks.context(_rows[i]);
        });
        connect(tile, &MailTile::swiped, this, [this, i](bool towardsEnd) {
            if (_callbacks.swiped && i < _rows.size())
                _callbacks.swiped(_rows[i], towardsEnd);
        });
        column->addWidget(tile);
        _tiles.append(tile);
    }
    if (_rows.isEmpty() && !_emptyText.isEmpty()) {
        auto* empty = new KitLabel(_emptyText, MailTextRole::bodyLarge, KitTone::muted);
        empty->setObjectName(QStringLiteral("mail-list-empty"));
        empty->setAlignment(Qt::AlignCenter);
        empty->setWordWrap(true);
        column->addSpacing(48);
        column->addWidget(empty);
    }
    if (_loadMoreRow) {
        _loadMore = new KitButton(_loadMoreRow->label, KitButtonKind::tonal, KitIcon::expandMore);
        _loadMore->setBusy(_loadMoreRow->busy);
        _loadMore->setObjectName(QStringLiteral("load-more-messages"));
        _loadMore->setEnabled(_loadMoreRow->enabled);
        connect(_loadMore, &QPushButton::clicked, this, [this] {
            if (_callbacks.loadMore)
                _callbacks.loadMore();
        });
        column->addSpacing(6);
        column->addWidget(_loadMore, 0, Qt::AlignHCenter);
    }
    column->addStretch();
    _scroll->setWidget(outer);
    _scroll->verticalScrollBar()->setValue(scrolled);
}

void MailTileList::reportScroll()
{
    if (!_callbacks.scrolled)
        return;
    const QScrollBar* bar = _scroll->verticalScrollBar();
    _callbacks.scrolled(bar->maximum() > 0, double(bar->maximum() - bar->value()));
}
