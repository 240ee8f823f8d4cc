/*
 * Builds the drawing values of a theme from a chosen appearance, using a constant table of text
 * sizes. The builder first resolves surface, ink and accent, then derives the colour scheme, the
 * text styles, and the card, input and app bar settings from those few values, so a change to one
 * of them reaches several parts of the theme. It keeps no state between calls. The name lookups
 * and the text styles share one table, whose row order has to follow the role enum.
 */
#include "data/appearance/mail_app_theme.h"

#include <QHashFunctions>

namespace {

// One row of the type scale; mailTextRoleName finds a row by the role's number, so rows stand in
// enum order.
struct RoleDefaults {
    MailTextRole role;
    const char* name;
    double size;
    int weight;
    double letterSpacing;
    double lineHeight;  // logical pixels
};

// The Material 3 type scale.
constexpr std::array<RoleDefaults, kMailTextRoleCount> kRoles{{
    {MailTextRole::displayLarge, "displayLarge", 57, 400, -0.25, 64},
    {MailTextRole::displayMedium, "displayMedium", 45, 400, 0, 52},
    {MailTextRole::displaySmall, "displaySmall", 36, 400, 0, 44},
    {MailTextRole::headlineLarge, "headlineLarge", 32, 400, 0, 40},
    {MailTextRole::headlineMedium, "headlineMedium", 28, 400, 0, 36},
    {MailTextRole::headlineSmall, "headlineSmall", 24, 400, 0, 32},
    {MailTextRole::titleLarge, "titleLarge", 22, 400, 0, 28},
    {MailTextRole::titleMedium, "titleMedium", 16, 500, 0.15, 24},
    {MailTextRole::titleSmall, "titleSmall", 14, 500, 0.1, 20},
    {MailTextRole::bodyLarge, "bodyLarge", 16, 400, 0.5, 24},
    {MailTextRole::bodyMedium, "bodyMedium", 14, 400, 0.25, 20},
    {MailTextRole::bodySmall, "bodySmall", 12, 400, 0.4, 16},
    {MailTextRole::labelLarge, "labelLarge", 14, 500, 0.1, 20},
    {MailTextRole::labelMedium, "labelMedium", 12, 500, 0.5, 16},
    {MailTextRole::labelSmall, "labelSmall", 11, 500, 0.5, 16},
}};

}  // namespace

QString mailTextRoleName(MailTextRole role) { return QString::fromLatin1(kRoles[static_cast<std::size_t>(role)].name); }

// The comparison is exact: "bodyLarge" is found, while "BodyLarge" or an empty name gives no
// value.
std::optional<MailTextRole> mailTextRoleByName(const QString& name)
{
    for (const RoleDefaults& entry : kRoles) {
        if (name == QLatin1String(entry.name))
            return entry.role;
    }
    return std::nullopt;
}

MailAppTheme buildMailAppTheme(const MailAppearance& appearance)
{
    const std::optional<MailCustomStyle>& custom = appearance.custom;
    MailAppTheme theme;
    theme.appearance = appearance;
    theme.dark = appearance.isDark();
    const MailColor surface = appearance.surface();
    const MailColor ink = custom ? mailReadableInk(surface, custom->text) : mailReadableInk(surface);
    const MailColor accent = appearance.accent();
    theme.seed = accent;

    // The whole scheme is assigned first; the overrides below would be lost if they came before
    // it.
    theme.scheme = mailTonalScheme(accent, theme.dark);
    theme.scheme.surface = surface;
    theme.scheme.onSurface = ink;
    theme.scheme.onSurfaceVariant = ink;
    theme.scheme.surfaceContainerHighest = mailBlend(surface, accent, 0.09);

    theme.fontFamily = mailFontFamilyForPlatform(appearance.font, MailPlatform::windows);
    for (const RoleDefaults& entry : kRoles) {
        MailTextStyle& style = theme.text[static_cast<std::size_t>(entry.role)];
        style.family = theme.fontFamily;
        style.size = entry.size;
        style.weight = entry.weight;
        style.letterSpacing = entry.letterSpacing;
        // Pixels become a multiple of the size here: bodyMedium gives 20 / 14, about 1.43.
        style.height = entry.lineHeight / entry.size;
        style.color = ink;
    }

    theme.radius = custom ? custom->radius : 16;
    theme.background = appearance.background();
    theme.appBarBackground = theme.background;
    // The bar lies on the background, not on a card, so its ink is worked out against that colour
    // and can differ from `ink`.
    theme.appBarForeground = custom ? mailReadableInk(theme.background, custom->text) : mailReadableInk(theme.background);
    theme.appBarElevation = 0;

    theme.card.color = surface;
    theme.card.radius = theme.radius;
    // Without a custom style cards are flat: elevation 0 and no border.
    const MailCardStyle cardStyle = custom ? custom->cardStyle : MailCardStyle::flat;
    theme.card.elevation = cardStyle == MailCardStyle::elevated ? 3 : 0;
    if (cardStyle == MailCardStyle::outlined) {
        theme.card.borderColor = theme.scheme.outlineVariant;
        theme.card.borderWidth = 1;
    }

    theme.input.fill = surface;
    theme.input.radius = theme.radius;
    theme.platform = MailPlatform::windows;
    return theme;
}

size_t qHash(const MailTextScaler& scaler, size_t seed) { return ::qHash(scaler.factor, seed); }

// Hashes the same two fields that operator== compares, so equal scalers hash equally.
size_t qHash(const MailAppearanceTextScaler& scaler, size_t seed)
{
    return qHashMulti(seed, scaler.base.factor, scaler.factor);
}
