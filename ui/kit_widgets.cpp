/*
 * Small themed widgets: labels, buttons, cards and icon labels. Their look comes partly from
 * dynamic properties and theme roles, and partly from icons and shadows that are built with fixed
 * colours. For that second part each widget has one refresh method that rebuilds the result from
 * the stored fields. The constructor, the setters and the theme's changed signal lead there, so a
 * setter stores its value first and refreshes afterwards. KitButton also lays a hand-placed
 * spinner over the space of its icon.
 */
#include "ui/kit_widgets.h"

#include "ui/kit_focus.h"
#include "ui/spinner.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QGraphicsDropShadowEffect>

#include <algorithm>

KitLabel::KitLabel(const QString& text, MailTextRole role, KitTone tone, QWidget* parent) : QLabel(parent)
{
    // Set before the text, so that markup in it is shown as typed and never parsed as rich text.
    setTextFormat(Qt::PlainText);
    setText(text);
    KitTheme::setTextRole(this, role);
    KitTheme::setTone(this, tone);
}

void KitLabel::setRole(MailTextRole role) { KitTheme::setTextRole(this, role); }
void KitLabel::setTone(KitTone tone) { KitTheme::setTone(this, tone); }

QSize KitElidedLabel::minimumSizeHint() const
{
    const QSize hint = KitLabel::minimumSizeHint();
    // Only the ellipsis has to fit, so a layout may squeeze the label far below its text width;
    // the height stays that of a full line.
    return {fontMetrics().horizontalAdvance(QStringLiteral("\u2026")), hint.height()};
}

void KitElidedLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRect area = contentsRect();
    // Elided on each paint against the current width, so a resize needs no extra work and text()
    // keeps the whole string.
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, area.width());
    style()->drawItemText(&painter, area, int(alignment()), palette(), isEnabled(), shown, foregroundRole());
}

namespace {

QString kindName(KitButtonKind kind)
{
    switch (kind) {
    case KitButtonKind::filled:
        return QStringLiteral("filled");
    case KitButtonKind::tonal:
        return QStringLiteral("tonal");
    case KitButtonKind::outlined:
        return QStringLiteral("outlined");
    case KitButtonKind::text:
        return QStringLiteral("text");
    }
    // Reached only by a value outside the enum, which gives an empty name.
    return {};
}

}  // namespace

KitButton::KitButton(const QString& label, KitButtonKind kind, std::optional<KitIcon> icon, QWidget* parent)
    : QPushButton(label, parent), _kind(kind), _icon(icon)
{
    setCursor(Qt::PointingHandCursor);
    setProperty("kitButton", kindName(kind));
    // No accessible name of its own: assistive technology reads the label,
    // also after it changes.
    KitKeyboardFocus::marksFocusItself(this);
    refreshIcon();
    // The icon is built with its colour in it, so a theme change has to build it again.
    connect(&KitTheme::instance(), &KitTheme::changed, this, &KitButton::refreshIcon);
}

void KitButton::setKind(KitButtonKind kind)
{
    _kind = kind;
    KitTheme::setFlag(this, "kitButton", kindName(kind));
    refreshIcon();
}

void KitButton::setKitIcon(std::optional<KitIcon> icon)
{
    if (_icon == icon)
        return;
    _icon = icon;
    // Cleared here because refreshIcon returns early when there is no icon and would leave the old
    // one standing. On a busy button refreshIcon then puts the blank placeholder back.
    if (!_icon)
        setIcon(QIcon());
    refreshIcon();
}

void KitButton::changeEvent(QEvent* event)
{
    QPushButton::changeEvent(event);
    // The spinner's colour depends on whether the button is enabled.
    if (event->type() == QEvent::EnabledChange)
        refreshIcon();
}

void KitButton::resizeEvent(QResizeEvent* event)
{
    QPushButton::resizeEvent(event);
    // The spinner is in no layout, so it has to be centred again by hand.
    placeSpinner();
}

void KitButton::setFocusRingColor(const QColor& color)
{
    _ring = color;
    update();
}

// While the ring shows, the button is drawn 3 px inside its edge and the ring
// runs round it 1 px apart, as round the floating button: a ring on the fill
// itself would vanish on a filled button of a dark theme.
void KitButton::paintEvent(QPaintEvent* event)
{
    if (!KitKeyboardFocus::shows(this)) {
        QPushButton::paintEvent(event);
        return;
    }
    constexpr int room = 3;
    constexpr double pillRadius = 20;  // the style sheet's
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    // The label stays where it is; only the box shrinks.
    QStyleOptionButton label = option;
    // Measured from the full-size option; this must happen before the next step shrinks its
    // rectangle, or the label would shift when the ring appears.
    label.rect = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this);
    option.rect = rect().adjusted(room, room, -room, -room);
    // The style sheet draws corners too round for the smaller box square:
    // the box is cut to its own rounding.
    const double radius = std::min(pillRadius, option.rect.height() / 2.0);
    QPainterPath box;
    box.addRoundedRect(QRectF(option.rect), radius, radius);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setClipPath(box);
    painter.drawControl(QStyle::CE_PushButtonBevel, option);
    // The label and the ring are not bound to the box; the ring lies wholly outside it and would
    // be cut away.
    painter.setClipping(false);
    painter.drawControl(QStyle::CE_PushButtonLabel, label);
    // The ring's path is 2 px further out than the box, hence the larger radius. On a button 40 px
    // high the box is 34 px high with radius 17, and the ring 38 px high with radius 19.
    paintKitFocusRing(painter, QRectF(rect()).adjusted(1, 1, -1, -1), radius + 2, _ring);
}

void KitButton::setBusy(bool busy)
{
    if (busy == _busy) {
        placeSpinner();  // the label may have changed
        return;
    }
    _busy = busy;
    // Created on first use and then kept, hidden while the button is idle.
    if (busy && !_spinner) {
        _spinner = new KitSpinner(16, 2, this);
        _spinner->setObjectName(QStringLiteral("kit-button-spinner"));
    }
    if (_spinner)
        _spinner->setVisible(busy);
    refreshIcon();
}

// Where the icon would be: icon and label are centred together, 4 px apart.
void KitButton::placeSpinner()
{
    if (!_spinner)
        return;
    // An 18 px icon, the gap and the label. In a button 120 px wide with a 58 px label the group
    // is 80 px and starts at 20; a spinner 16 px wide is centred in the icon's 18 px and lands at
    // 21.
    const int group = 18 + 4 + fontMetrics().horizontalAdvance(text());
    const int x = (width() - group) / 2 + (18 - _spinner->width()) / 2;
    _spinner->move(x, (height() - _spinner->height()) / 2);
}

void KitButton::refreshIcon()
{
    const MailColorScheme& s = KitTheme::instance().scheme();
    MailColor color = s.primary;
    if (_kind == KitButtonKind::filled)
        color = s.onPrimary;
    else if (_kind == KitButtonKind::tonal)
        color = s.onSecondaryContainer;
    // Comes before the early returns below, so the spinner gets its colour and place whether or
    // not the button has an icon.
    if (_spinner) {
        QColor ink = KitTheme::qcolor(isEnabled() ? color : s.onSurface);
        if (!isEnabled())
            ink.setAlphaF(0.38);
        _spinner->setColor(ink);
        placeSpinner();
    }
    if (_busy) {
        // An empty icon keeps the label where it was.
        QPixmap blank(18, 18);
        // A new pixmap holds undefined pixels until it is filled.
        blank.fill(Qt::transparent);
        setIcon(QIcon(blank));
        setIconSize(QSize(18, 18));
        return;
    }
    if (!_icon)
        return;
    setIcon(KitIcons::icon(*_icon, KitTheme::qcolor(color), 18));
    setIconSize(QSize(18, 18));
}

KitIconButton::KitIconButton(KitIcon icon, const QString& tooltip, QWidget* parent) : QToolButton(parent), _icon(icon)
{
    setProperty("kitIconButton", true);
    setToolTip(tooltip);
    setAccessibleName(tooltip);
    _namedAfter = tooltip;
    setCursor(Qt::PointingHandCursor);
    // Has to precede refreshIcon, which takes the icon's pixel size from here.
    setIconSize(QSize(24, 24));
    KitKeyboardFocus::marksFocusItself(this);
    refreshIcon();
    connect(&KitTheme::instance(), &KitTheme::changed, this, &KitIconButton::refreshIcon);
}

bool KitIconButton::event(QEvent* event)
{
    // A new tooltip ("Show password", then "Hide password") renames the
    // button, unless a screen named it otherwise.
    if (event->type() == QEvent::ToolTipChange) {
        // A name equal to the last tooltip still counts as derived and follows the new one. A name
        // a screen set itself, such as "Reveal", differs and stays.
        if (accessibleName().isEmpty() || accessibleName() == _namedAfter)
            setAccessibleName(toolTip());
        _namedAfter = toolTip();
    }
    return QToolButton::event(event);
}

void KitIconButton::setFocusRingColor(const QColor& color)
{
    _ring = color;
    update();
}

void KitIconButton::paintEvent(QPaintEvent* event)
{
    QToolButton::paintEvent(event);
    if (!KitKeyboardFocus::shows(this))
        return;
    QPainter painter(this);
    const QRectF ring = QRectF(rect()).adjusted(1, 1, -1, -1);
    // Half the shorter side makes the ring a circle on a square button: 40 px gives a 38 px ring
    // with radius 19.
    paintKitFocusRing(painter, ring, std::min(ring.width(), ring.height()) / 2, _ring);
}

void KitIconButton::setKitIcon(KitIcon icon)
{
    _icon = icon;
    refreshIcon();
}

void KitIconButton::setIconColor(std::optional<QColor> color)
{
    _color = color;
    refreshIcon();
}

void KitIconButton::changeEvent(QEvent* event)
{
    QToolButton::changeEvent(event);
    if (event->type() == QEvent::EnabledChange)
        refreshIcon();
}

void KitIconButton::refreshIcon()
{
    // The fallback is looked up on every refresh and so follows the theme, while a colour set by a
    // screen survives theme changes.
    setIcon(KitIcons::icon(_icon, _color.value_or(KitTheme::qcolor(KitTheme::instance().scheme().onSurfaceVariant)),
                           iconSize().width()));
}

KitCard::KitCard(QWidget* parent) : QFrame(parent)
{
    setProperty("kitCard", QStringLiteral("true"));
    refreshElevation();
    connect(&KitTheme::instance(), &KitTheme::changed, this, &KitCard::refreshElevation);
}

void KitCard::setTinted(bool tinted)
{
    KitTheme::setFlag(this, "kitCard", tinted ? QStringLiteral("tinted") : QStringLiteral("true"));
    // The elevation depends on the property just changed, so it is worked out afterwards.
    refreshElevation();
}

void KitCard::setRaised(bool raised)
{
    _raised = raised;
    refreshElevation();
}

void KitCard::refreshElevation()
{
    constexpr double kRaisedElevation = 6;
    // Only a card marked "true" takes the theme's elevation; a tinted one starts from 0 and has a
    // shadow only when raised.
    double elevation = property("kitCard") == QLatin1String("true") ? KitTheme::instance().theme().card.elevation : 0;
    // Raising never lowers a card: a theme elevation of 1 becomes 6, one of 8 stays 8.
    if (_raised)
        elevation = std::max(elevation, kRaisedElevation);
    if (elevation <= 0) {
        setGraphicsEffect(nullptr);
        return;
    }
    auto* shadow = new QGraphicsDropShadowEffect(this);
    // Blur and offset grow with the elevation: at 6 the blur is 24 px and the shadow falls 4 px
    // down.
    shadow->setBlurRadius(elevation * 4);
    shadow->setOffset(0, elevation / 2 + 1);
    QColor color = KitTheme::qcolor(KitTheme::instance().scheme().shadow);
    color.setAlphaF(KitTheme::instance().dark() ? 0.5 : 0.18);
    shadow->setColor(color);
    // QWidget deletes the effect it held before, so repeated refreshes do not pile up shadows.
    setGraphicsEffect(shadow);
}

KitIconLabel::KitIconLabel(KitIcon icon, int size, KitTone tone, QWidget* parent)
    : QLabel(parent), _icon(icon), _size(size), _tone(tone)
{
    setFixedSize(size, size);
    refresh();
    connect(&KitTheme::instance(), &KitTheme::changed, this, &KitIconLabel::refresh);
}

void KitIconLabel::setTone(KitTone tone)
{
    _tone = tone;
    refresh();
}

// The tone is stored, not its colour, so each refresh picks up the current theme's colour for it.
void KitIconLabel::refresh() { setPixmap(KitIcons::pixmap(_icon, KitTheme::instance().toneColor(_tone), _size)); }
