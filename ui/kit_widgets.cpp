#include "ui/kit_widgets.h"

#include "ui/spinner.h"

#include <QEvent>
#include <QPainter>
#include <QStyle>
#include <QGraphicsDropShadowEffect>

#include <algorithm>

KitLabel::KitLabel(const QString& text, MailTextRole role, KitTone tone, QWidget* parent) : QLabel(parent)
{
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
    return {fontMetrics().horizontalAdvance(QStringLiteral("\u2026")), hint.height()};
}

void KitElidedLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRect area = contentsRect();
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
    return {};
}

}  // namespace

KitButton::KitButton(const QString& label, KitButtonKind kind, std::optional<KitIcon> icon, QWidget* parent)
    : QPushButton(label, parent), _kind(kind), _icon(icon)
{
    setCursor(Qt::PointingHandCursor);
    setProperty("kitButton", kindName(kind));
    setAccessibleName(label);
    refreshIcon();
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
    if (!_icon)
        setIcon(QIcon());
    refreshIcon();
}

void KitButton::changeEvent(QEvent* event)
{
    QPushButton::changeEvent(event);
    if (event->type() == QEvent::EnabledChange)
        refreshIcon();
}

void KitButton::resizeEvent(QResizeEvent* event)
{
    QPushButton::resizeEvent(event);
    placeSpinner();
}

void KitButton::setBusy(bool busy)
{
    if (busy == _busy) {
        placeSpinner();  // the label may have changed
        return;
    }
    _busy = busy;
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
    setCursor(Qt::PointingHandCursor);
    setIconSize(QSize(24, 24));
    refreshIcon();
    connect(&KitTheme::instance(), &KitTheme::changed, this, &KitIconButton::refreshIcon);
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
    double elevation = property("kitCard") == QLatin1String("true") ? KitTheme::instance().theme().card.elevation : 0;
    if (_raised)
        elevation = std::max(elevation, kRaisedElevation);
    if (elevation <= 0) {
        setGraphicsEffect(nullptr);
        return;
    }
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(elevation * 4);
    shadow->setOffset(0, elevation / 2 + 1);
    QColor color = KitTheme::qcolor(KitTheme::instance().scheme().shadow);
    color.setAlphaF(KitTheme::instance().dark() ? 0.5 : 0.18);
    shadow->setColor(color);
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

void KitIconLabel::refresh() { setPixmap(KitIcons::pixmap(_icon, KitTheme::instance().toneColor(_tone), _size)); }
