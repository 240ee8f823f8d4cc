/*
 * Paints the brand symbol and the word mark and stacks them, centred, as one block. The symbol has
 * a fixed size and comes from a small shared cache of pixmaps, while the word mark is measured and
 * drawn from the current theme each time. The combined widget places both children by hand from
 * their size hints, so its own size hint and its placement have to use the same arithmetic.
 */
#include "widgets/quillet_brand_mark.h"

#include "data/appearance/quillet_brand_art.h"
#include "ui/kit_fonts.h"
#include "ui/kit_theme.h"

#include <QHash>
#include <QPainter>
#include <QPixmap>

#include <cmath>
#include <utility>

QuilletBrandMark::QuilletBrandMark(double size, QWidget* parent)
    : QWidget(parent), _size(size), _margin(int(QuilletBrandMarkMetrics{size}.shadowMargin()))
{
    setObjectName(QStringLiteral("quillet-brand-symbol"));
    setFixedSize(sizeHint());
    setAttribute(Qt::WA_TranslucentBackground);
}

// A fractional size is rounded up before the margin is added on both sides: size 47.5 with a
// margin of 10 gives 48 + 20 = 68.
QSize QuilletBrandMark::sizeHint() const
{
    const int side = int(std::ceil(_size)) + 2 * _margin;
    return {side, side};
}

QRectF QuilletBrandMark::tileRect() const { return QRectF(_margin, _margin, _size, _size); }

namespace {

// The mark drawn once per size and screen ratio: its blurred shadow is the
// costly part, and it depends on nothing else.
QPixmap brandMarkArt(double size, QSize widgetSize, QRectF tile, qreal ratio)
{
    // Shared by all marks without a lock, so it belongs to the GUI thread. The key leaves out
    // widgetSize and tile because both follow from size; if either came to depend on something
    // else, it would have to join the key.
    static QHash<std::pair<double, qreal>, QPixmap> art;
    const auto key = std::make_pair(size, ratio);
    if (const auto found = art.constFind(key); found != art.constEnd())
        return *found;
    // The pixmap is allocated in device pixels, so a 68 px widget at ratio 1.5 gets 102. Setting
    // the ratio lets the painter below keep using logical coordinates.
    QPixmap pixmap((QSizeF(widgetSize) * ratio).toSize());
    pixmap.setDevicePixelRatio(ratio);
    // A new pixmap has undefined content, and the area around the tile must stay see-through.
    pixmap.fill(Qt::transparent);
    {
        // The inner scope ends the painter before the pixmap is copied into the cache.
        QPainter painter(&pixmap);
        paintQuilletBrandMark(painter, tile);
    }
    // Keeps at most eight pixmaps: the ninth combination empties the cache first, and marks still
    // in use are drawn again at their next paint.
    if (art.size() >= 8)
        art.clear();
    art.insert(key, pixmap);
    return pixmap;
}

}  // namespace

void QuilletBrandMark::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // The ratio is read at each paint, so a window moved to a screen of another density gets a
    // matching pixmap.
    painter.drawPixmap(0, 0, brandMarkArt(_size, size(), tileRect(), devicePixelRatioF()));
}

QuilletWordmarkView::QuilletWordmarkView(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("quillet-brand-wordmark"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // A theme change can alter the font and so the size hint, which the layout must hear about, as
    // well as the colours, which need a repaint.
    connect(&KitTheme::instance(), &KitTheme::changed, this, [this] {
        updateGeometry();
        update();
    });
}

QFont QuilletWordmarkView::wordmarkFont() const
{
    const KitTheme& theme = KitTheme::instance();
    return KitFonts::font(theme.theme().fontFamily, theme.textScaler().scale(QuilletWordmark::fontSize),
                          QuilletWordmark::weight, QuilletWordmark::letterSpacing);
}

QSize QuilletWordmarkView::sizeHint() const
{
    const QFontMetricsF metrics(wordmarkFont());
    const QString all = QuilletWordmark::name() + QuilletWordmark::suffix();
    // The 4 extra pixels leave about 2 on either side once paintEvent centres the text.
    return {int(std::ceil(metrics.horizontalAdvance(all))) + 4, int(std::ceil(metrics.height()))};
}

void QuilletWordmarkView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const QFont font = wordmarkFont();
    painter.setFont(font);
    const QFontMetricsF metrics(font);
    const QString name = QuilletWordmark::name();
    const QString suffix = QuilletWordmark::suffix();
    const double total = metrics.horizontalAdvance(name + suffix);
    const double nameWidth = metrics.horizontalAdvance(name);
    const double x = (width() - total) / 2;
    // drawText takes the baseline, not the top: with a height of 30, a text height of 28 and an
    // ascent of 22 it lies at 1 + 22 = 23.
    const double baseline = (height() - metrics.height()) / 2 + metrics.ascent();
    painter.setPen(KitTheme::qcolor(QuilletWordmark::nameColor(KitTheme::instance().dark())));
    painter.drawText(QPointF(x, baseline), name);
    painter.setPen(KitTheme::qcolor(QuilletWordmark::pro));
    painter.drawText(QPointF(x + nameWidth, baseline), suffix);
}

// The word mark is created after the symbol and so stacks above it, which keeps the text on top
// where the two widgets overlap.
QuilletBrandIdentity::QuilletBrandIdentity(double size, QWidget* parent)
    : QWidget(parent), _mark(new QuilletBrandMark(size, this)), _wordmark(new QuilletWordmarkView(this))
{
    setObjectName(QStringLiteral("quillet-brand-identity"));
    setAccessibleName(QuilletWordmark::accessibleName());
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // The word mark's hint can change while this widget keeps its size; no resize event would come
    // then, so the children are placed again here.
    connect(&KitTheme::instance(), &KitTheme::changed, this, [this] {
        updateGeometry();
        placeChildren();
    });
}

// The mark's shadow may fall under the word mark; the 2 px gap is measured
// from the tile itself.
QSize QuilletBrandIdentity::sizeHint() const
{
    const QSize mark = _mark->sizeHint();
    const QSize words = _wordmark->sizeHint();
    const int shadow = int(_mark->tileRect().top());
    // With a mark of 68, a shadow margin of 10, a gap of 2 and words 30 high, the height is 68 -
    // 10 + 2 + 30 = 90.
    return {std::max(mark.width(), words.width()),
            mark.height() - shadow + int(QuilletWordmark::gapUnderMark) + words.height()};
}

QSize QuilletBrandIdentity::minimumSizeHint() const { return sizeHint(); }

void QuilletBrandIdentity::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placeChildren();
}

void QuilletBrandIdentity::placeChildren()
{
    const QSize mark = _mark->sizeHint();
    const QSize words = _wordmark->sizeHint();
    const int shadow = int(_mark->tileRect().top());
    // Centres the block in whatever height is given. With the sizes above and a height of 110, top
    // is 10, the mark ends at 78 and the words run from 70 to 100, over the lower part of the
    // shadow margin.
    const int top = (height() - sizeHint().height()) / 2;
    _mark->setGeometry((width() - mark.width()) / 2, top, mark.width(), mark.height());
    _wordmark->setGeometry((width() - words.width()) / 2,
                           top + mark.height() - shadow + int(QuilletWordmark::gapUnderMark), words.width(),
                           words.height());
}
