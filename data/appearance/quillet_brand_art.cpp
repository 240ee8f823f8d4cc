/*
 * Paints an envelope symbol from vector shapes, and a rounded tile with a soft shadow that carries
 * the symbol. The symbol is drawn in its own fixed coordinates and scaled to the target rectangle,
 * with later shapes covering earlier ones. The shadow is drawn as a mask into an image at device
 * resolution, blurred there on its alpha alone and placed under the tile. Both painting functions
 * save and restore the painter, so the caller's pen, brush, opacity and transform survive.
 */
#include "data/appearance/quillet_brand_art.h"

#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// fromRgba keeps the alpha byte; constructing a QColor straight from a QRgb would ignore it.
QColor color(MailColor argb) { return QColor::fromRgba(argb); }

// Colours spread evenly from start to end, clamped beyond them.
QLinearGradient gradient(QPointF start, QPointF end, std::initializer_list<MailColor> stops)
{
    QLinearGradient g(start, end);
    g.setSpread(QGradient::PadSpread);
    const int count = int(stops.size());
    int i = 0;
    // Three stops land at 0, 0.5 and 1. A single stop is put at 0, which avoids a division by
    // zero.
    for (MailColor stop : stops)
        g.setColorAt(count == 1 ? 0 : double(i++) / (count - 1), color(stop));
    return g;
}

QLinearGradient leftToRight(QRectF r, std::initializer_list<MailColor> stops)
{
    return gradient({r.left(), r.center().y()}, {r.right(), r.center().y()}, stops);
}
QLinearGradient topLeftToBottomRight(QRectF r, std::initializer_list<MailColor> stops)
{
    return gradient(r.topLeft(), r.bottomRight(), stops);
}
QLinearGradient topToBottom(QRectF r, std::initializer_list<MailColor> stops)
{
    return gradient({r.center().x(), r.top()}, {r.center().x(), r.bottom()}, stops);
}
// Takes corners rather than a size: ltrb(90, 344, 181, 365) is 91 wide and 21 high.
QRectF ltrb(double l, double t, double r, double b) { return QRectF(QPointF(l, t), QPointF(r, b)); }

// Blur radius as the design system means it: the Gaussian's sigma is about
// 0.577 x radius + 0.5.
double sigmaFor(double blurRadius) { return blurRadius > 0 ? blurRadius * 0.57735 + 0.5 : 0; }

// Three box blurs approximate a Gaussian of the given sigma, on the alpha channel.
void blurAlpha(QImage& image, double sigma)
{
    // A zero sigma leaves the image untouched, while any positive one blurs by at least one pixel.
    // A sigma of 6.27 gives 5.79, rounded to a radius of 6: a window of 13 pixels, whose three
    // passes have a variance of 42 and so a sigma of about 6.5.
    if (sigma <= 0)
        return;
    // Three passes of width w give a variance of 3 (w^2 - 1) / 12.
    const int radius = std::max(1, int(std::lround((std::sqrt(4 * sigma * sigma + 1) - 1) / 2)));
    const int width = image.width();
    const int height = image.height();
    std::vector<int> alpha(size_t(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            alpha[size_t(y) * width + x] = qAlpha(image.pixel(x, y));
    std::vector<int> scratch(alpha.size());
    // A pass reads alpha and writes scratch, then swaps them so that the next pass starts from its
    // result. Writing in place would feed already blurred values into the running sum.
    auto pass = [&](bool horizontal) {
        const int lines = horizontal ? height : width;
        const int length = horizontal ? width : height;
        for (int line = 0; line < lines; ++line) {
            auto at = [&](int i) -> int& {
                return horizontal ? alpha[size_t(line) * width + i] : alpha[size_t(i) * width + line];
            };
            auto out = [&](int i) -> int& {
                return horizontal ? scratch[size_t(line) * width + i] : scratch[size_t(i) * width + line];
            };
            // The first window is centred on pixel 0. Pixels outside the image count as 0 but the
            // divisor stays the full width, so alpha fades towards the edges.
            int sum = 0;
            for (int i = -radius; i <= radius; ++i)
                sum += (i >= 0 && i < length) ? at(i) : 0;
            for (int i = 0; i < length; ++i) {
                out(i) = sum / (2 * radius + 1);
                // Sliding the window costs one addition and one subtraction, whatever the radius.
                // With radius 2 at i = 5 the window 3..7 loses 3 and gains 8, ready for i = 6.
                const int leaving = i - radius;
                const int entering = i + radius + 1;
                sum += (entering < length ? at(entering) : 0) - (leaving >= 0 ? at(leaving) : 0);
            }
        }
        alpha.swap(scratch);
    };
    // A horizontal pass followed by a vertical one makes a square box blur, and three rounds bring
    // it close to a round Gaussian.
    for (int round = 0; round < 3; ++round) {
        pass(true);
        pass(false);
    }
    // Expects one colour throughout the image, and takes it from the corner even when that pixel
    // is fully transparent. This needs a format that is not premultiplied, which would lose the
    // colour at alpha 0.
    const QRgb base = image.pixel(0, 0) & 0x00FFFFFF;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, base | (QRgb(std::clamp(alpha[size_t(y) * width + x], 0, 255)) << 24));
}

}  // namespace

// Three sigmas hold nearly all of a Gaussian, so the blur is not visibly cut off. A blur radius of
// 10 has a sigma of 6.27 and gives a margin of 19.
double QuilletBrandMarkMetrics::shadowMargin() const { return std::ceil(3 * sigmaFor(shadowBlur())); }

void paintQuilletSymbol(QPainter& painter, const QRectF& rect)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Points pass through these calls from the last to the first: times 1.2, minus (25, 100), then
    // from a 1000-unit square to the rectangle. The point (238, 296) becomes (260.6, 255.2), or
    // about (26, 25.5) in a rectangle 100 wide and high. A rectangle that is not square stretches
    // the symbol.
    painter.translate(rect.topLeft());
    painter.scale(rect.width() / 1000, rect.height() / 1000);
    painter.translate(-25, -100);
    painter.scale(1.2, 1.2);
    painter.setPen(Qt::NoPen);

    // Speed marks.
    painter.setBrush(leftToRight(ltrb(50, 250, 350, 490), {0xFF076FFE, 0xFF00D8FA}));
    // The marks and the dot share one brush that runs from x = 50 to 350, so each shows its own
    // part of a single colour run.
    painter.drawRoundedRect(ltrb(90, 344, 181, 365), 12, 12);
    painter.drawRoundedRect(ltrb(115, 400, 191, 420), 10, 10);
    painter.drawRoundedRect(ltrb(155, 460, 213, 479), 10, 10);
    painter.drawEllipse(QPointF(77, 413), 13, 13);

    // Envelope body.
    QPainterPath body(QPointF(238, 296));
    // Straight sides joined by quadTo curves that round the corners. The folds and the flap are
    // painted over this shape, so their order matters.
    body.lineTo(748, 296);
    body.quadTo(764, 298, 751, 322);
    body.lineTo(524, 695);
    body.quadTo(495, 738, 471, 692);
    body.lineTo(236, 319);
    body.quadTo(226, 302, 238, 296);
    body.closeSubpath();
    painter.setBrush(topLeftToBottomRight(ltrb(230, 295, 770, 730), {0xFF04D1FB, 0xFF0774F9, 0xFF1234BA}));
    painter.drawPath(body);

    // Left fold.
    QPainterPath left(QPointF(246, 326));
    left.lineTo(494, 533);
    left.lineTo(490, 714);
    left.closeSubpath();
    painter.setBrush(topLeftToBottomRight(ltrb(240, 320, 494, 715), {0xFF00C8FF, 0xFF057CF6}));
    painter.drawPath(left);

    // Right fold.
    QPainterPath right(QPointF(494, 533));
    // Starts at (494, 533), the point where the left fold turns; moving it in one path alone opens
    // a gap between the folds or makes them overlap.
    right.lineTo(740, 324);
    right.lineTo(513, 703);
    right.quadTo(499, 727, 490, 711);
    right.closeSubpath();
    painter.setBrush(topLeftToBottomRight(ltrb(490, 321, 740, 714), {0xFF197DFB, 0xFF132AAA}));
    painter.drawPath(right);

    // Top flap.
    QPainterPath flap(QPointF(251, 292));
    flap.lineTo(732, 292);
    flap.quadTo(749, 293, 743, 311);
    flap.lineTo(508, 512);
    flap.quadTo(496, 522, 482, 511);
    flap.lineTo(244, 309);
    flap.quadTo(239, 297, 251, 292);
    flap.closeSubpath();
    painter.setBrush(topToBottom(ltrb(240, 291, 750, 515), {0xFFFFFFFF, 0xFFF6FBFF, 0xFFB1DDFB}));
    painter.drawPath(flap);

    // Top edge.
    QPen edge(color(0xFF03C7FA), 11, Qt::SolidLine, Qt::RoundCap);
    // The pen scales with the symbol: 11 units come to 11 x 1.2 x 0.1 = 1.32 in a rectangle 100
    // wide. The round caps reach 5.5 units past both ends of the line.
    painter.setPen(edge);
    painter.setBrush(Qt::NoBrush);
    painter.drawLine(QPointF(259, 292), QPointF(730, 292));
    painter.restore();
}

void paintQuilletBrandMark(QPainter& painter, const QRectF& tile)
{
    // Corner radius and shadow follow from the tile's width alone; the height plays no part in
    // them.
    const QuilletBrandMarkMetrics metrics{tile.width()};
    const double radius = metrics.cornerRadius();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);

    // The shadow: the tile's shape blurred, without offset or spread.
    const double margin = metrics.shadowMargin();
    // The shadow image is made in device pixels to stay sharp on dense screens. With a ratio of 2,
    // a tile of 40 and a margin of 19, the 78 units become 156 pixels. Without a device the ratio
    // is 1.
    const double ratio = painter.device() ? std::max(1.0, painter.device()->devicePixelRatioF()) : 1.0;
    const QSizeF shadowSize(tile.width() + 2 * margin, tile.height() + 2 * margin);
    QImage shadow((shadowSize * ratio).toSize(), QImage::Format_ARGB32);
    // Filled with the shadow's colour at alpha 0, because blurAlpha takes the colour from a corner
    // pixel.
    shadow.fill(QColor::fromRgba(QuilletBrandMarkMetrics::shadowColor & 0x00FFFFFF));
    {
        // The inner scope ends this painter before blurAlpha reads and writes the image's pixels.
        QPainter mask(&shadow);
        mask.setRenderHint(QPainter::Antialiasing);
        mask.scale(ratio, ratio);
        mask.setPen(Qt::NoPen);
        mask.setBrush(color(QuilletBrandMarkMetrics::shadowColor));
        mask.drawRoundedRect(QRectF(margin, margin, tile.width(), tile.height()), radius, radius);
    }
    // The blur counts device pixels, so sigma grows with the ratio.
    blurAlpha(shadow, sigmaFor(metrics.shadowBlur()) * ratio);
    // Set only now: had the image carried its ratio earlier, the mask painter would have scaled by
    // it on top of its own scale call. From here on the image draws at its logical size.
    shadow.setDevicePixelRatio(ratio);
    painter.setOpacity(QuilletBrandMarkMetrics::shadowOpacity);
    painter.drawImage(tile.topLeft() - QPointF(margin, margin), shadow);
    // Back to full opacity, so that the shadow's opacity does not thin the border and the tile.
    painter.setOpacity(1);

    painter.setPen(QPen(color(QuilletBrandMarkMetrics::borderColor), 1));
    painter.setBrush(color(QuilletBrandMarkMetrics::tileColor));
    // A pen one unit wide is centred on its path, so insetting by half a unit keeps the border
    // inside the tile.
    painter.drawRoundedRect(tile.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    painter.restore();

    // Comes last so that the symbol lies on top of the tile; it sets up its own painter state.
    paintQuilletSymbol(painter, tile);
}
