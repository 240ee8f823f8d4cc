/*
 * Draws one theme preset as a selectable card in that preset's own colours, not in those of the
 * running theme. Fonts, the corner radius and text sizes do come from the running theme, so a
 * theme change measures and repaints the tile again. heightForWidth() and paintEvent() wrap the
 * same texts to the same textWidth(), and that agreement is what makes the painted texts fit the
 * height the layout gave. The chosen state is fixed at construction: a click reports through the
 * callback and leaves the tile looking as it did.
 */
#include "widgets/mail_theme_preset_tile.h"

#include "ui/kit_focus.h"
#include "ui/kit_icons.h"
#include "ui/kit_theme.h"

#include <QEvent>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QPainter>

#include <algorithm>

namespace {

constexpr int kPadding = 14;
constexpr int kSwatch = 44;
constexpr int kMark = 24;
constexpr int kGap = 14;
constexpr int kLineGap = 2;

const MailPaletteInfo& paletteOf(MailThemePreset preset) { return mailPaletteInfo(mailThemePresetInfo(preset).palette); }

}  // namespace

MailThemePresetTile::MailThemePresetTile(MailThemePreset preset, bool selected, std::function<void()> onTap,
                                         QColor outlineColor, QWidget* parent)
    : QAbstractButton(parent), _preset(preset), _selected(selected), _outline(outlineColor)
{
    setObjectName(QStringLiteral("theme-preset-") + mailThemePresetName(preset));
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);  // repainted as the pointer comes and goes
    setFocusPolicy(Qt::StrongFocus);
    KitKeyboardFocus::marksFocusItself(this);
    setCheckable(true);
    setChecked(selected);
    setText(mailThemePresetLabel(preset));
    setAccessibleName(mailThemePresetLabel(preset) + QStringLiteral(" theme"));
    setAccessibleDescription(mailThemePresetDescription(preset));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // The chosen state follows the screen, not the click.
    connect(this, &QAbstractButton::clicked, this, [this, onTap = std::move(onTap)] {
        // A checkable button has already toggled itself when clicked arrives, so tapping the
        // chosen tile would uncheck it. Putting _selected back keeps the announced state equal to
        // the painted one. No method changes _selected later, so showing another choice takes a
        // new tile.
        setChecked(_selected);
        if (onTap)
            onTap();
    });
    // The fonts are read from KitTheme and not from the widget's own font, so a theme change need
    // not arrive as a FontChange event. The wrapped height may differ afterwards, hence the new
    // geometry as well as the repaint.
    connect(&KitTheme::instance(), &KitTheme::changed, this, [this] {
        updateGeometry();
        update();
    });
}

QColor MailThemePresetTile::inkColor() const
{
    return paletteOf(_preset).isDark ? QColor(Qt::white) : KitTheme::qcolor(0xFF111827);
}

QFont MailThemePresetTile::labelFont() const
{
    QFont font = KitTheme::instance().font(MailTextRole::titleSmall);
    font.setWeight(QFont::Bold);
    return font;
}

QFont MailThemePresetTile::descriptionFont() const { return KitTheme::instance().font(MailTextRole::bodySmall); }

int MailThemePresetTile::textWidth(int width) const
{
    // Takes off both paddings, the swatch, the mark and the two gaps, 124 px together: a 420 px
    // tile leaves 296 px and a 220 px tile 96 px. Below 164 px the floor of 40 applies, so
    // wrapping never gets a zero or negative width.
    return std::max(40, width - 2 * kPadding - kSwatch - kMark - 2 * kGap);
}

int MailThemePresetTile::heightForWidth(int width) const
{
    const int textW = textWidth(width);
    const QFontMetrics label(labelFont());
    const QFontMetrics description(descriptionFont());
    // The 10000 px tall box leaves the height open, so the result is the full wrapped height.
    // paintEvent() measures with the same box, flags and fonts; change both together or the texts
    // can be cut off.
    const int labelHeight =
        label.boundingRect(QRect(0, 0, textW, 10000), Qt::TextWordWrap, mailThemePresetLabel(_preset)).height();
    const int descriptionHeight =
        description.boundingRect(QRect(0, 0, textW, 10000), Qt::TextWordWrap, mailThemePresetDescription(_preset))
            .height();
    // The swatch sets the lower limit: however short the texts, the tile is at least 44 + 28 = 72
    // px tall.
    return std::max(kSwatch, labelHeight + kLineGap + descriptionHeight) + 2 * kPadding;
}

QSize MailThemePresetTile::sizeHint() const { return {420, heightForWidth(420)}; }

QSize MailThemePresetTile::minimumSizeHint() const { return {220, heightForWidth(220)}; }

void MailThemePresetTile::changeEvent(QEvent* event)
{
    QAbstractButton::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        updateGeometry();
}

void MailThemePresetTile::focusInEvent(QFocusEvent* event)
{
    QAbstractButton::focusInEvent(event);
    // Only Tab and Shift+Tab count as keyboard focus here, so focus gained by a mouse click does
    // not bring the stronger wash in paintEvent().
    _keyboardFocus = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    update();
}

void MailThemePresetTile::focusOutEvent(QFocusEvent* event)
{
    QAbstractButton::focusOutEvent(event);
    _keyboardFocus = false;
    update();
}

void MailThemePresetTile::paintEvent(QPaintEvent*)
{
    const MailPaletteInfo& palette = paletteOf(_preset);
    const QColor surface = KitTheme::qcolor(palette.surface);
    const QColor accent = KitTheme::qcolor(palette.accent);
    const QColor ink = inkColor();
    const double radius = std::min(18.0, KitTheme::instance().radius());

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double border = _selected ? 2.5 : 1.0;
    // With the keyboard's focus the card draws 3 px inside its edge and the
    // page's ring runs round it: on the card's own colours a ring could vanish.
    const bool ringed = KitKeyboardFocus::shows(this);
    const double room = ringed ? 3 : 0;
    // A pen is centred on its path, so half the border is added to the inset to keep the whole
    // stroke inside. A chosen card is inset by 1.25 px, or by 4.25 px when the ring is shown.
    const QRectF card =
        QRectF(rect()).adjusted(room + border / 2, room + border / 2, -room - border / 2, -room - border / 2);
    painter.setPen(QPen(_selected ? accent : _outline, border));
    painter.setBrush(surface);
    painter.drawRoundedRect(card, radius, radius);
    if (underMouse() || _keyboardFocus) {
        QColor wash = accent;
        // Keyboard focus wins over hover when both apply. The wash goes on before the swatch,
        // texts and mark, so it tints the card and not them.
        wash.setAlphaF(_keyboardFocus ? 0.12 : 0.06);
        painter.setPen(Qt::NoPen);
        painter.setBrush(wash);
        painter.drawRoundedRect(card, radius, radius);
    }

    const int h = height();
    const QRectF swatch(kPadding, (h - kSwatch) / 2.0, kSwatch, kSwatch);
    painter.setPen(QPen(accent, 2));
    painter.setBrush(KitTheme::qcolor(palette.background));
    painter.drawRoundedRect(swatch.adjusted(1, 1, -1, -1), 12, 12);
    const int mailSize = 22;
    painter.drawPixmap(QPointF(swatch.center().x() - mailSize / 2.0, swatch.center().y() - mailSize / 2.0),
                       KitIcons::pixmap(KitIcon::mail, accent, mailSize));

    const int textX = kPadding + kSwatch + kGap;
    const int textW = textWidth(width());
    const QFontMetrics labelMetrics(labelFont());
    const QFontMetrics descriptionMetrics(descriptionFont());
    const QString label = mailThemePresetLabel(_preset);
    const QString description = mailThemePresetDescription(_preset);
    const QRect labelRect = labelMetrics.boundingRect(QRect(0, 0, textW, 10000), Qt::TextWordWrap, label);
    const QRect descriptionRect =
        descriptionMetrics.boundingRect(QRect(0, 0, textW, 10000), Qt::TextWordWrap, description);
    const int block = labelRect.height() + kLineGap + descriptionRect.height();
    // Label and description are centred as one block, so a description that wraps to more lines
    // moves the label up too.
    const int top = (h - block) / 2;
    painter.setPen(ink);
    painter.setFont(labelFont());
    painter.drawText(QRect(textX, top, textW, labelRect.height()), Qt::TextWordWrap | Qt::AlignLeft, label);
    painter.setFont(descriptionFont());
    painter.drawText(QRect(textX, top + labelRect.height() + kLineGap, textW, descriptionRect.height()),
                     Qt::TextWordWrap | Qt::AlignLeft, description);

    // Placed from the right edge, which matches textWidth(): at 420 px the texts run from 72 to
    // 368, and after the 14 px gap the mark starts at 382.
    const QPointF mark(width() - kPadding - kMark, (h - kMark) / 2.0);
    painter.drawPixmap(mark, KitIcons::pixmap(_selected ? KitIcon::checkCircle : KitIcon::radioUnchecked,
                                              _selected ? accent : ink, kMark));
    // Drawn last and near the widget's edge, in the room the card left free above; the slightly
    // larger radius lets its corners follow the card's.
    if (ringed)
        paintKitFocusRing(painter, QRectF(rect()).adjusted(1, 1, -1, -1), radius + 2);
}
