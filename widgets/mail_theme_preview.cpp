/*
 * Paints a sample heading, a mail card and a reading sheet in a given appearance, stacked from top
 * to bottom. One routine, render(), does both layout and painting: with a null painter it just
 * adds up heights, which is how heightForWidth() gets its answer, and paintEvent() runs it again
 * with a real painter. Both passes must move down by the same amounts, or the content no longer
 * fits the widget. setAppearance() decides whether a change needs a new height or just a repaint.
 */
#include "widgets/mail_theme_preview.h"

#include "ui/kit_fonts.h"
#include "ui/kit_theme.h"

#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include <cmath>

const QString MailThemePreview::heading = QStringLiteral("YOUR MAIL WORKSPACE");
const QString MailThemePreview::cardText =
    QStringLiteral("Alex \u00b7 Your project is ready\nA clear, comfortable inbox preview.");
// The double line breaks matter: paragraphs() splits at each break and gives the empty piece
// between two of them a full line of height.
const QString MailThemePreview::paperText = QStringLiteral(
    "A better place to read\n\nHello,\nYour email keeps its original formatting. Your reading font and spacing make "
    "plain messages feel at home.\n\nThanks,\nThe team");

namespace {

constexpr double kPadding = 20;
constexpr double kCardPadding = 18;
constexpr double kPaperPadding = 20;

// The family as the appearance names it: generic names ("serif") go to the
// system's font matching; the program's own families are registered first.
QFont previewFont(const QString& family, double pixelSize, int weight)
{
    if (family.startsWith(QLatin1String("Quillet")))
        return KitFonts::font(family, pixelSize, weight);
    QFont font(family);
    // The size arrives in pixels and is set in points, so it is converted first.
    font.setPointSizeF(KitFonts::pointsForPixels(pixelSize));
    font.setWeight(QFont::Weight(weight));
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

// Lines of `text` wrapped to `width`, each `lineHeight` times the size tall;
// an empty line keeps its height. Paints them at (x, y) when `painter` is set.
double paragraphs(QPainter* painter, const QString& text, const QFont& font, double size, double lineHeight,
                  const QColor& color, double x, double y, double width)
{
    // Line spacing comes from the size asked for and not from the font's own metrics: size 14 with
    // a line height of 1.5 gives steps of 21 px in whatever family is used.
    const double step = size * lineHeight;
    double top = y;
    if (painter)
        painter->setPen(color);
    for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
        if (paragraph.isEmpty()) {
            top += step;
            continue;
        }
        QTextLayout layout(paragraph, font);
        layout.beginLayout();
        double lineTop = 0;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            // A very narrow widget can make the remaining width negative once the paddings are
            // taken off; the floor of 1 keeps the line breaking valid.
            line.setLineWidth(std::max(1.0, width));
            // Centres the line's natural height in its step: a 17 px line in a 21 px step starts 2
            // px down. When the step is smaller than the line the offset turns negative and
            // neighbouring lines move closer together.
            line.setPosition(QPointF(0, lineTop + (step - line.height()) / 2));
            lineTop += step;
        }
        layout.endLayout();
        if (painter)
            layout.draw(painter, QPointF(x, top));
        top += lineTop;
    }
    // The height is returned with or without a painter, so a measuring call and a painting call
    // with the same text, font, spacing and width agree.
    return top - y;
}

void paintShadow(QPainter& painter, const QRectF& box, double radius)
{
    // A soft shadow 4 down with a blur of 14: rings of falling opacity.
    constexpr int rings = 7;
    // Goes from the widest ring to the narrowest, and the fills overlap, so the shadow darkens
    // towards the box. The first ring reaches 7 px beyond it with alpha 1 (36 / 7 / 3, cut to a
    // whole number), the last 1 px with alpha 12.
    for (int i = rings; i >= 1; --i) {
        const double spread = 14.0 * i / rings;
        QColor color(0, 0, 0, int(0x24 * (1.0 - double(i - 1) / rings) / 3));
        QPainterPath path;
        path.addRoundedRect(box.translated(0, 4).adjusted(-spread / 2, -spread / 2, spread / 2, spread / 2),
                            radius + spread / 2, radius + spread / 2);
        painter.fillPath(path, color);
    }
}

}  // namespace

MailThemePreview::MailThemePreview(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("theme-preview"));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setAccessibleName(QStringLiteral("Live theme preview"));
    _appearance = _appearance.copyWith({.custom = _appearance.readerStyle()});
}

void MailThemePreview::setAppearance(const MailAppearance& appearance)
{
    if (appearance == _appearance)
        return;
    // True for a change in anything listed here that feeds the height, whether the result is
    // taller or shorter. Colours, radius and card style leave the height alone and need just a
    // repaint. A new style value that render() uses for sizes has to be added here, or the layout
    // keeps the old height.
    const bool taller = appearance.readerStyle().textScale != _appearance.readerStyle().textScale
                        || appearance.readerStyle().bodySize != _appearance.readerStyle().bodySize
                        || appearance.readerStyle().lineHeight != _appearance.readerStyle().lineHeight
                        || appearance.font != _appearance.font
                        || appearance.readerStyle().bodyFontFamily != _appearance.readerStyle().bodyFontFamily;
    _appearance = appearance;
    if (taller)
        updateGeometry();
    update();
}

// Rounded up, so a fractional height does not cut the last pixel row.
int MailThemePreview::heightForWidth(int width) const { return int(std::ceil(render(nullptr, width))); }

QSize MailThemePreview::sizeHint() const { return {480, heightForWidth(480)}; }

QSize MailThemePreview::minimumSizeHint() const { return {200, 0}; }

void MailThemePreview::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    render(&painter, width());
}

double MailThemePreview::render(QPainter* painter, double width) const
{
    const MailCustomStyle style = _appearance.readerStyle();
    // Two factors multiply: the appearance's own text scale and the program-wide one. The heading
    // and card sizes use both.
    const double scale = style.textScale * KitTheme::instance().textScaler().base.textScaleFactor();
    const QString appFamily = mailFontFamily(_appearance.font);
    const QString readerFamily = style.bodyFontFamily.value_or(appFamily);
    const double inner = width - 2 * kPadding;
    const MailColor surface = _appearance.surface();
    const double radius = style.radius;

    // The widget's height() is read just when painting. While measuring it would be the old
    // height, and the result must depend on the width alone.
    if (painter) {
        // A faint edge keeps the preview apart from a page of the same colour.
        QColor edge = KitTheme::qcolor(style.backgroundInk());
        edge.setAlphaF(0.14);
        painter->setPen(QPen(edge, 1));
        painter->setBrush(KitTheme::qcolor(style.background));
        painter->drawRoundedRect(QRectF(0.5, 0.5, width - 1, height() - 1), 12, 12);
    }
    double y = kPadding;

    const double headingSize = 14 * scale;
    y += paragraphs(painter, heading, previewFont(appFamily, headingSize, 700), headingSize, 1.3,
                    KitTheme::qcolor(style.backgroundInk()), kPadding, y, inner);
    y += 14;

    const double cardSize = 14 * scale;
    const QFont cardFont = previewFont(appFamily, cardSize, 400);
    // Measured before anything is drawn, because the card's background needs its height and has to
    // lie under the text. The painting call below must keep the same font, size, line height and
    // width.
    const double cardTextHeight =
        paragraphs(nullptr, cardText, cardFont, cardSize, 1.5, {}, 0, 0, inner - 2 * kCardPadding);
    const QRectF card(kPadding, y, inner, cardTextHeight + 2 * kCardPadding);
    if (painter) {
        if (style.cardStyle == MailCardStyle::elevated)
            paintShadow(*painter, card, radius);
        QPainterPath path;
        path.addRoundedRect(card, radius, radius);
        painter->fillPath(path, KitTheme::qcolor(surface));
        if (style.cardStyle == MailCardStyle::outlined) {
            QColor line = KitTheme::qcolor(style.backgroundInk());
            line.setAlphaF(0.3);
            painter->setPen(QPen(line, 1));
            painter->drawRoundedRect(card.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
        }
        paragraphs(painter, cardText, cardFont, cardSize, 1.5, KitTheme::qcolor(mailReadableInk(surface, style.text)),
                   card.left() + kCardPadding, card.top() + kCardPadding, inner - 2 * kCardPadding);
    }
    y = card.bottom() + 16;

    // Dividing by the style's text scale takes it out again, so the body size follows just the
    // program-wide factor. With a body size of 16, a text scale of 1.25 and a program factor of
    // 1.2, scale is 1.5 and the result 19.2, which is 16 × 1.2.
    const double bodySize = style.bodySize * scale / style.textScale;
    const QFont paperFont = previewFont(readerFamily, bodySize, 400);
    const double paperTextHeight =
        paragraphs(nullptr, paperText, paperFont, bodySize, style.lineHeight, {}, 0, 0, inner - 2 * kPaperPadding);
    const QRectF paper(kPadding, y, inner, paperTextHeight + 2 * kPaperPadding);
    if (painter) {
        QPainterPath path;
        path.addRoundedRect(paper, radius, radius);
        painter->fillPath(path, KitTheme::qcolor(style.readerBackground));
        paragraphs(painter, paperText, paperFont, bodySize, style.lineHeight, KitTheme::qcolor(style.readerInk()),
                   paper.left() + kPaperPadding, paper.top() + kPaperPadding, inner - 2 * kPaperPadding);
    }
    // The bottom padding is part of the result, so this is the full height the widget needs at
    // that width.
    return paper.bottom() + kPadding;
}
