/*
 * Turns an appearance into the colours, fonts and style sheet that the whole application shows.
 * apply() rebuilds the theme first, then the text scaler and the style sheet made from it, hands
 * them to QApplication and emits changed() last, so that widgets painting themselves read the new
 * values. The getters work out colours and sizes from that stored state on each call. The property
 * setters make a single widget match other style sheet rules.
 */
#include "ui/kit_theme.h"

#include "ui/kit_fonts.h"
#include "ui/kit_style.h"

#include <QApplication>
#include <QPainter>
#include <QPalette>
#include <QScreen>
#include <QStyle>
#include <QWidget>

namespace {

QPalette paletteOf(const MailAppTheme& theme)
{
    const MailColorScheme& s = theme.scheme;
    auto c = KitTheme::qcolor;
    QPalette palette;
    palette.setColor(QPalette::Window, c(theme.background));
    palette.setColor(QPalette::WindowText, c(theme.appBarForeground));
    palette.setColor(QPalette::Base, c(theme.input.fill));
    palette.setColor(QPalette::AlternateBase, c(s.surfaceContainerLow));
    palette.setColor(QPalette::Text, c(s.onSurface));
    palette.setColor(QPalette::Button, c(s.surfaceContainerHigh));
    palette.setColor(QPalette::ButtonText, c(s.onSurface));
    palette.setColor(QPalette::BrightText, c(s.onPrimary));
    palette.setColor(QPalette::Highlight, c(s.primary));
    palette.setColor(QPalette::HighlightedText, c(s.onPrimary));
    palette.setColor(QPalette::ToolTipBase, c(s.inverseSurface));
    palette.setColor(QPalette::ToolTipText, c(s.onInverseSurface));
    QColor placeholder = c(s.onSurface);
    placeholder.setAlphaF(0.6);
    palette.setColor(QPalette::PlaceholderText, placeholder);
    palette.setColor(QPalette::Link, c(s.primary));
    palette.setColor(QPalette::Light, c(s.surfaceContainerLowest));
    palette.setColor(QPalette::Midlight, c(s.surfaceContainerHigh));
    palette.setColor(QPalette::Mid, c(s.outlineVariant));
    palette.setColor(QPalette::Dark, c(s.outline));
    palette.setColor(QPalette::Shadow, c(s.shadow));
    // setColor() without a group writes all groups, so the disabled inks come last; set earlier,
    // they would be overwritten. Each is the normal ink at 38 % opacity.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        QColor disabled = palette.color(role);
        disabled.setAlphaF(0.38);
        palette.setColor(QPalette::Disabled, role, disabled);
    }
    return palette;
}

}  // namespace

KitTheme& KitTheme::instance()
{
    static KitTheme* theme = new KitTheme;  // lives as long as the process
    return *theme;
}

// A theme of the default appearance is in place from the start, so the getters have values before
// the first apply(); the style sheet stays empty until then.
KitTheme::KitTheme() : _theme(buildMailAppTheme(MailAppearance{})) {}

void KitTheme::apply(const MailAppearance& appearance, MailTextScaler platform)
{
    _theme = buildMailAppTheme(appearance);
    _scaler = MailAppearanceTextScaler::forAppearance(platform, appearance);
    _styleSheet = kitStyleSheet(_theme, _scaler);
    if (qApp) {
        // Once: every later theme reaches the style through the scheme.
        if (!_styleInstalled) {
            QApplication::setStyle(new KitStyle);
            _styleInstalled = true;
        }
        QApplication::setPalette(paletteOf(_theme));
        QApplication::setFont(font(MailTextRole::bodyMedium));
        qApp->setStyleSheet(_styleSheet);
    }
    Q_EMIT changed();
}

double KitTheme::scaledSize(MailTextRole role) const { return _scaler.scale(_theme.textStyle(role).size); }

QFont KitTheme::font(MailTextRole role) const
{
    const MailTextStyle& style = _theme.textStyle(role);
    return KitFonts::font(style.family, scaledSize(role), style.weight, style.letterSpacing);
}

QColor KitTheme::color(MailTextRole role, KitTone tone) const
{
    // Here the normal tone means the role's own ink, while toneColor() answers it with the
    // scheme's on-surface colour.
    return tone == KitTone::normal ? qcolor(_theme.textStyle(role).color) : toneColor(tone);
}

QColor KitTheme::toneColor(KitTone tone) const
{
    switch (tone) {
    case KitTone::normal:
        return qcolor(_theme.scheme.onSurface);
    case KitTone::muted:
        return ActiveAppearance::muted();
    case KitTone::accent:
        return qcolor(_theme.seed);
    case KitTone::onAccent:
        return qcolor(mailReadableInk(_theme.seed));
    case KitTone::error:
        return qcolor(_theme.scheme.error);
    case KitTone::brand:
        // A fixed colour that follows no appearance; its leading FF is the alpha, which qcolor()
        // keeps.
        return qcolor(0xFF0794FA);
    }
    return {};
}

MailTextScaler KitTheme::platformTextScaler()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    const double dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
    // 96 dpi gives 1.0 and 144 dpi gives 1.5; 384 dpi would give 4 and is held at 3.0. With no
    // screen, or a dpi of 0, the scale is 1.0.
    return MailTextScaler{dpi > 0 ? qBound(0.5, dpi / 96.0, 3.0) : 1.0};
}

QString KitTheme::toneName(KitTone tone)
{
    switch (tone) {
    case KitTone::normal:
        return {};
    case KitTone::muted:
        return QStringLiteral("muted");
    case KitTone::accent:
        return QStringLiteral("accent");
    case KitTone::onAccent:
        return QStringLiteral("onAccent");
    case KitTone::error:
        return QStringLiteral("error");
    case KitTone::brand:
        return QStringLiteral("brand");
    }
    return {};
}

void KitTheme::setFlag(QWidget* widget, const char* property, const QVariant& value)
{
    // A property that was never set reads as an invalid QVariant, so clearing it counts as no
    // change and costs no re-polish.
    if (!widget || widget->property(property) == value)
        return;
    widget->setProperty(property, value);
    // Property selectors are matched when a widget is polished, so a later change needs a new
    // round; a widget not yet polished picks the value up when it is first shown.
    if (widget->isVisible() || widget->testAttribute(Qt::WA_WState_Polished)) {
        widget->style()->unpolish(widget);
        widget->style()->polish(widget);
        widget->update();
    }
}

void KitTheme::setTextRole(QWidget* widget, MailTextRole role) { setFlag(widget, "kitText", mailTextRoleName(role)); }

void KitTheme::setTone(QWidget* widget, KitTone tone)
{
    // An invalid QVariant removes the property, so the colour falls back to that of the role.
    setFlag(widget, "kitTone", tone == KitTone::normal ? QVariant() : QVariant(toneName(tone)));
}

QColor ActiveAppearance::orange() { return KitTheme::qcolor(get().accent()); }

QColor ActiveAppearance::sky() { return KitTheme::qcolor(mailBlend(get().accent(), 0xFFFFFFFF, 0.28)); }

QColor ActiveAppearance::muted() { return KitTheme::qcolor(get().isDark() ? 0xFFB7C6D8 : 0xFF4A5667); }

QColor ActiveAppearance::panel() { return KitTheme::qcolor(get().surface()); }

void paintKitFocusRing(QPainter& painter, const QRectF& ring, double radius, const QColor& ink)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(ink.isValid() ? ink : KitTheme::qcolor(KitTheme::instance().scheme().onSurface), 2));
    // A radius that went below zero after a caller's inset is drawn as square corners.
    painter.drawRoundedRect(ring, std::max(0.0, radius), std::max(0.0, radius));
    painter.restore();
}
