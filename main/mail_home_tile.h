#pragma once

#include "data/appearance/mail_appearance.h"
#include "data/mail/records/mail_item.h"
#include "main/mail_home_rows.h"
#include "ui/tile_delegate.h"

#include <QColor>
#include <QFont>
#include <QFontMetricsF>
#include <QHash>
#include <QMargins>
#include <QStaticText>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>

class MailTileListModel;

// The sizes of a message tile, by the list layout and whether the list asks
// for a compact tile.
struct MailTileMetrics {
    int avatar = 46;
    int padX = 15;
    int padY = 15;
    int avatarGap = 12;
    double senderSize = 15;
    double subjectSize = 14;
    double previewSize = 12;
    int gapUnderFirstRow = 6;
    int gapAboveLastRow = 6;
    int radius = 17;
    int previewLines = 2;

    static MailTileMetrics of(MailLayout layout, bool compactTile);
};

// The code chip's label, also the name of its action for assistive technology.
QString mailTileChipLabel(const QString& code);

// The fill of a tile's card and its outline, from its marks and the appearance.
QColor mailTileCardColor(bool highlighted, bool unread);
std::optional<QColor> mailTileBorderColor(bool highlighted);

// Paints a message list's rows: the tiles (avatar, sender, time, unread dot,
// subject, one-time code chip, reply badge, preview, star and check, on a
// card in the appearance's card style, with the fill fading over 200 ms) and
// the load-more row. Fonts are resolved once per appearance; each row's
// height and text layout are made once per row, width and style, and kept
// until one of them changes. Heights come without shaping the preview where
// its width alone tells how many lines it needs, so that a list of thousands
// is laid out in a few milliseconds.
class MailTileDelegate : public KitTileDelegate {
    Q_OBJECT
public:
    // The parts of a row that take their own click.
    enum Part { tile = 0, codeChip = 1, loadMoreButton = 2 };

    MailTileDelegate(MailTileListModel* model, KitTileGestures* gestures, KitTileFades* fades, QObject* parent);

    void setStyle(const MailTileListStyle& style);
    const MailTileListStyle& style() const { return _style; }
    const MailTileMetrics& metrics() const { return _metrics; }
    // The appearance changed: fonts and every layout are made again.
    void themeChanged();
    // The width rows are laid out for.
    void setWidth(int width);
    int width() const { return _width; }
    // Where the load-more button's spinner is in its turn, 0 to 1.
    void setSpinnerPhase(double phase) { _spinnerPhase = phase; }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QRectF tileRect(const QRect& row, const QModelIndex& index) const override;
    double tileRadius(const QModelIndex& index) const override;
    // The part of row `index` (its rectangle `row`) at `position`.
    int partAt(const QRect& row, const QModelIndex& index, QPoint position) const;

    // Where the load-more button is in its row.
    QRectF loadMoreRect(const QRect& row, const QModelIndex& index) const;
    // Where the code chip is on a card, if it has one.
    QRectF chipRect(const QRectF& card, const MailTileContent& content) const;
    // The height of a tile (card only) for `content` at a card width.
    int tileHeight(const MailTileContent& content, int cardWidth) const;

protected:
    void paintTile(QPainter* painter, const QRectF& rect, const QStyleOptionViewItem& option,
                   const QModelIndex& index) const override;

private:
    struct Fonts {
        QFont sender, senderUnread, time, timeUnread, subject, subjectUnread, preview, badge, avatar, button;
        double senderLine = 0, subjectLine = 0, timeLine = 0, previewLine = 0, buttonLine = 0;
        double previewSpace = 0;
        // Advances of the preview font for the first code units, made on demand.
        mutable std::array<float, 0x300> advances{};
        mutable std::array<bool, 0x300> measured{};
    };
    // The painted layout of one tile at one width.
    // Glyphs laid out once and drawn as they are on every paint.
    struct TextLayout {
        QStaticText sender;
        QStaticText subject;
        QStaticText time;
        QList<QStaticText> preview;
        double timeWidth = 0;
        double badgeWidth = 0;
    };
    struct Cached {
        quint64 version = 0;
        int width = -1;
        int generation = -1;
        int height = 0;
        std::optional<TextLayout> text;
    };

    void makeFonts();
    int cardWidth(int rowWidth) const;
    QRectF cardRect(const QRect& row, int modelRow) const;
    double previewWidth(const MailTileContent& content, double textWidth) const;
    int previewLines(const MailTileContent& content, double width, QStringList* lines) const;
    QStringList wrapPreview(const QString& text, double width) const;
    QSizeF chipSize(const MailTileContent& content) const;
    Cached& cached(const MailListRow& row, int width) const;
    const TextLayout& textLayout(const MailListRow& row, int width) const;
    void paintCard(QPainter* painter, const QRectF& rect, const QModelIndex& index, bool focused) const;
    void paintLoadMore(QPainter* painter, const QRect& row, const QModelIndex& index, bool focused) const;

    MailTileListModel* _model;
    KitTileFades* _fades;
    MailTileListStyle _style;
    MailTileMetrics _metrics;
    Fonts _fonts;
    int _width = 0;
    int _generation = 0;  // fonts and style: a new one invalidates every layout
    double _spinnerPhase = 0;
    mutable QHash<QString, Cached> _cache;
};
