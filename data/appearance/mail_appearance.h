#pragma once

#include "data/appearance/mail_custom_style.h"

#include <QList>
#include <QString>

#include <optional>
#include <span>

// The look the user chose for the whole program, and the constant tables of
// choices. Values only: nothing here stores or draws anything.

enum class MailPalette {
    pearl, frost, sand, midnight, graphite, nebula, ocean, lavender, mint, rose, ember, forest,
    proLight, proDark, futureLight, futureDark, arcadeLight, arcadeDark, zizeVavaLight, zizeVavaDark,
    gamerLight, gamerDark,
};

// Six system choices, then the 30 fonts the program ships as assets.
enum class MailFont {
    modern, bold, condensed, airy, editorial, mono,
    inter, opensans, lato, montserrat, poppins, raleway, nunito, nunitosans, worksans, dmsans, manrope,
    rubik, quicksand, karla, barlow, mulish, outfit, jost, figtree, plusjakartasans, lora, merriweather,
    playfairdisplay, librebaskerville, cormorantgaramond, crimsontext, spectral, bitter, ibmplexmono,
    spacegrotesk,
};

enum class MailLayout { comfortable, compact, cards, zizeVava };

enum class MailThemePreset {
    everyday, workspace, warm, midnight, slate, violet, ocean, lavender, mint, rose, ember, forest,
    studioLight, studioDark, auroraLight, auroraDark, arcadeLight, arcadeDark, zizeVavaLight, zizeVavaDark,
    gamerLight, gamerDark,
};

// The platforms a font choice can name a face for.
enum class MailPlatform { windows, linux, macOS, iOS, android, fuchsia };

struct MailPaletteInfo {
    MailPalette value;
    const char* name;
    const char* label;  // UTF-8
    bool isDark;
    MailColor background;
    MailColor surface;
    MailColor accent;
};

struct MailFontInfo {
    MailFont value;
    const char* name;
    const char* label;
    const char* family;
};

struct MailLayoutInfo {
    MailLayout value;
    const char* name;
    const char* label;
    const char* description;
};

struct MailThemePresetInfo {
    MailThemePreset value;
    const char* name;
    const char* label;        // UTF-8 (some hold " · ")
    const char* description;
    MailPalette palette;
    MailFont font;
    MailLayout layout;
};

// The tables in declaration order.
std::span<const MailPaletteInfo> mailPalettes();
std::span<const MailFontInfo> mailFonts();
std::span<const MailLayoutInfo> mailLayouts();
std::span<const MailThemePresetInfo> mailThemePresets();

const MailPaletteInfo& mailPaletteInfo(MailPalette palette);
const MailFontInfo& mailFontInfo(MailFont font);
const MailLayoutInfo& mailLayoutInfo(MailLayout layout);
const MailThemePresetInfo& mailThemePresetInfo(MailThemePreset preset);

QString mailPaletteName(MailPalette palette);
QString mailFontName(MailFont font);
QString mailLayoutName(MailLayout layout);
QString mailThemePresetName(MailThemePreset preset);
QString mailPaletteLabel(MailPalette palette);
QString mailFontLabel(MailFont font);
QString mailLayoutLabel(MailLayout layout);
QString mailLayoutDescription(MailLayout layout);
QString mailThemePresetLabel(MailThemePreset preset);
QString mailThemePresetDescription(MailThemePreset preset);

// The first value whose name equals `name` exactly (case matters).
std::optional<MailPalette> mailPaletteByName(const QString& name);
std::optional<MailFont> mailFontByName(const QString& name);
std::optional<MailLayout> mailLayoutByName(const QString& name);
std::optional<MailThemePreset> mailThemePresetByName(const QString& name);

// The font's own family ("sans-serif", "Quilletinter", ...).
QString mailFontFamily(MailFont font);
// The first font whose family equals `family` exactly; how a stored reader font
// is turned back into one of the program's choices.
std::optional<MailFont> mailFontByFamily(const QString& family);
// Whether the font is one of the 30 that the program registers from its assets.
bool isMailAssetFont(MailFont font);
// The family to draw the font with on `platform`: asset fonts give their own
// family everywhere; the six system choices name a face of that platform.
QString mailFontFamilyForPlatform(MailFont font, MailPlatform platform);

class MailAppearance {
public:
    MailPalette palette = MailPalette::pearl;
    MailFont font = MailFont::modern;
    MailLayout layout = MailLayout::comfortable;
    bool ghostMode = false;  // opening a message does not mark it read
    std::optional<MailCustomStyle> custom;

    friend bool operator==(const MailAppearance&, const MailAppearance&) = default;

    // Palette pearl, font modern, layout comfortable, Ghost Mode off, no custom style.
    static MailAppearance defaults() { return {}; }
    static MailAppearance fromPreset(MailThemePreset preset);

    // A missing argument keeps the current value; the palette is always kept,
    // and a custom style can be replaced here but not removed.
    struct Changes {
        std::optional<MailFont> font;
        std::optional<MailLayout> layout;
        std::optional<bool> ghostMode;
        std::optional<MailCustomStyle> custom;
    };
    MailAppearance copyWith(const Changes& changes) const;

    // Lenient on palette, font and layout (unknown -> the default); "ghostMode"
    // that is not a boolean or null, or "custom" that is not an object or null,
    // throws TypeError; a bad custom style throws its FormatException.
    static MailAppearance fromJson(const Json& object);
    // "palette", "font", "layout", "ghostMode" and, with a custom style, "custom".
    Json toJson() const;

    // The custom style's darkness, else the palette's flag.
    bool isDark() const;
    // The effective card surface: the custom surface only while the app text
    // reads on it at 4.5:1, else the custom background.
    MailColor surface() const;
    // The accent: the custom style's, else the palette's.
    MailColor accent() const;
    // The app background: the custom style's, else the palette's.
    MailColor background() const;
    // The reading style, never absent: the custom style, or one derived from the palette.
    MailCustomStyle readerStyle() const;
    // The custom style's interface size, else 1.0.
    double textScale() const { return custom ? custom->textScale : 1.0; }
};
