#pragma once

#include "data/appearance/mail_appearance.h"
#include "data/appearance/mail_tonal_scheme.h"

#include <QString>
#include <QtGlobal>

#include <array>
#include <optional>

// What every screen draws with, built from an appearance: colours, the fifteen
// text styles, cards, inputs and the app bar. Pure data; the widget kit applies
// it (palette, fonts, one style sheet).

enum class MailTextRole {
    displayLarge, displayMedium, displaySmall,
    headlineLarge, headlineMedium, headlineSmall,
    titleLarge, titleMedium, titleSmall,
    bodyLarge, bodyMedium, bodySmall,
    labelLarge, labelMedium, labelSmall,
};
inline constexpr int kMailTextRoleCount = 15;

// "displayLarge", ...; the kit's style-sheet property uses these names.
QString mailTextRoleName(MailTextRole role);
std::optional<MailTextRole> mailTextRoleByName(const QString& name);

struct MailTextStyle {
    QString family;          // as the theme names it ("Segoe UI"); the kit resolves it to an installed face
    double size = 14;        // logical pixels, before text scaling
    int weight = 400;        // 100 .. 900
    double letterSpacing = 0;  // logical pixels
    double height = 1.43;    // line height as a multiple of the size
    MailColor color = 0xFF000000;

    friend bool operator==(const MailTextStyle&, const MailTextStyle&) = default;
};

struct MailCardTheme {
    MailColor color = 0xFFFFFFFF;
    double elevation = 0;
    double radius = 16;
    std::optional<MailColor> borderColor;  // a 1-pixel line when set
    double borderWidth = 0;

    friend bool operator==(const MailCardTheme&, const MailCardTheme&) = default;
};

struct MailInputTheme {
    MailColor fill = 0xFFFFFFFF;
    double radius = 16;
    bool visibleBorder = false;  // the border keeps its shape and draws no line
    bool floatingLabel = true;   // labels float automatically, aligned at the start
    bool dense = false;
    bool collapsed = false;
    bool alignLabelWithHint = false;

    friend bool operator==(const MailInputTheme&, const MailInputTheme&) = default;
};

struct MailAppTheme {
    bool dark = false;
    MailColor seed = 0;
    MailColorScheme scheme;
    std::array<MailTextStyle, kMailTextRoleCount> text{};
    QString fontFamily;
    double radius = 16;
    MailColor background = 0;
    MailColor appBarBackground = 0;
    MailColor appBarForeground = 0;
    double appBarElevation = 0;
    MailCardTheme card;
    MailInputTheme input;
    MailPlatform platform = MailPlatform::windows;
    // The one appearance extension every built theme carries.
    MailAppearance appearance;

    const MailTextStyle& textStyle(MailTextRole role) const { return text[static_cast<std::size_t>(role)]; }

    friend bool operator==(const MailAppTheme&, const MailAppTheme&) = default;
};

// Pure: the same appearance gives the same theme.
MailAppTheme buildMailAppTheme(const MailAppearance& appearance);

// The appearance a theme carries; the default appearance for no theme.
struct MailAppearanceTheme {
    static MailAppearance of(const MailAppTheme* theme) { return theme ? theme->appearance : MailAppearance{}; }
};

// The platform's own text scaling (the user's system text size): linear.
struct MailTextScaler {
    double factor = 1.0;
    double scale(double size) const { return size * factor; }
    double textScaleFactor() const { return factor; }
    friend bool operator==(const MailTextScaler&, const MailTextScaler&) = default;
};

// Every font size is multiplied by `factor` and then scaled by `base`:
// a custom interface size of 1.3 under a system scaling of 1.25 draws
// 14 as 14 x 1.3 x 1.25 = 22.75.
struct MailAppearanceTextScaler {
    MailTextScaler base;
    double factor = 1.0;

    // Built from the platform's scaler and the appearance's interface size.
    static MailAppearanceTextScaler forAppearance(const MailTextScaler& base, const MailAppearance& appearance)
    {
        return {base, appearance.textScale()};
    }
    double scale(double size) const { return base.scale(size * factor); }
    double textScaleFactor() const { return base.textScaleFactor() * factor; }
    friend bool operator==(const MailAppearanceTextScaler&, const MailAppearanceTextScaler&) = default;
};

size_t qHash(const MailTextScaler& scaler, size_t seed = 0);
size_t qHash(const MailAppearanceTextScaler& scaler, size_t seed = 0);
