/*
 * Holds the constant tables of palettes, fonts, layouts and presets, and the appearance value that
 * picks from them. Lookups by enum value index straight into a table, while lookups by name or
 * family scan it and give no value when nothing matches. A stored appearance is read by turning
 * names into enum values and written by turning them back, so the name column is the storage
 * format and the labels are only display text. The colour getters prefer the custom style when one
 * is set and otherwise read the palette's row.
 */
#include "data/appearance/mail_appearance.h"

#include "core/errors.h"

#include <array>

namespace {

// Rows must stand in the order of MailPalette, because infoIn uses the enum value as the index:
// graphite has value 4 and is the fifth row. A new palette needs its enumerator and its row at the
// same position, and the array size raised with them. The second column is what toJson writes, so
// renaming an entry makes appearances already stored under the old name load as pearl, unless
// fromJson maps that name as it does for graphite.
constexpr std::array<MailPaletteInfo, 22> kPalettes{{
    {MailPalette::pearl, "pearl", "Pearl", false, 0xFFF5F6FC, 0xFFFFFFFF, 0xFF5263DC},
    {MailPalette::frost, "frost", "Frost", false, 0xFFEAF6FB, 0xFFFFFFFF, 0xFF007F9C},
    {MailPalette::sand, "sand", "Sand", false, 0xFFFCF3EA, 0xFFFFFCF6, 0xFFA96335},
    {MailPalette::midnight, "midnight", "Midnight", true, 0xFF10182B, 0xFF1A2640, 0xFF899DFF},
    {MailPalette::graphite, "graphite", "Graphite", true, 0xFF16191D, 0xFF252B31, 0xFF94D2BA},
    {MailPalette::nebula, "nebula", "Nebula", true, 0xFF1C1634, 0xFF2B224A, 0xFFC4A1FF},
    {MailPalette::ocean, "ocean", "Ocean", true, 0xFF071F2B, 0xFF103341, 0xFF63D8CF},
    {MailPalette::lavender, "lavender", "Lavender", false, 0xFFF1EDFC, 0xFFFCFAFF, 0xFF7150AE},
    {MailPalette::mint, "mint", "Mint", false, 0xFFEAF5EE, 0xFFF9FFFB, 0xFF207A52},
    {MailPalette::rose, "rose", "Rose", false, 0xFFFCEEF1, 0xFFFFFAFB, 0xFFAE4269},
    {MailPalette::ember, "ember", "Ember", true, 0xFF211710, 0xFF32231A, 0xFFFFB777},
    {MailPalette::forest, "forest", "Forest", true, 0xFF0D2118, 0xFF183526, 0xFF88D6A3},
    {MailPalette::proLight, "proLight", "Studio Light", false, 0xFFF4F7FA, 0xFFFFFFFF, 0xFF155E9A},
    {MailPalette::proDark, "proDark", "Studio Dark", true, 0xFF111820, 0xFF202B36, 0xFF9CCBFF},
    {MailPalette::futureLight, "futureLight", "Aurora Light", false, 0xFFEAF7FB, 0xFFF9FEFF, 0xFF006B87},
    {MailPalette::futureDark, "futureDark", "Aurora Dark", true, 0xFF071A29, 0xFF102C40, 0xFF77D9F2},
    {MailPalette::arcadeLight, "arcadeLight", "Arcade Light", false, 0xFFF5EEFF, 0xFFFFFBFF, 0xFF6423A5},
    {MailPalette::arcadeDark, "arcadeDark", "Arcade Dark", true, 0xFF1A0D2C, 0xFF2A1740, 0xFFD2A8FF},
    {MailPalette::zizeVavaLight, "zizeVavaLight", "ZizeVava Light", false, 0xFFEAF3FB, 0xFFF8FBFF, 0xFF1769AA},
    {MailPalette::zizeVavaDark, "zizeVavaDark", "ZizeVava Dark", true, 0xFF0B1B2B, 0xFF142B42, 0xFF82C5FF},
    {MailPalette::gamerLight, "gamerLight", "Arcade Pop", false, 0xFFFFF3E8, 0xFFFFFCF7, 0xFF9A4200},
    {MailPalette::gamerDark, "gamerDark", "Arcade Neon", true, 0xFF191321, 0xFF292037, 0xFFFFB86B},
}};

// In MailFont order, with the six system choices first and the asset fonts from inter on.
// isMailAssetFont and kSystemFaces both depend on that split, so a new asset font belongs after
// inter and never among the first six. The last column is the family: generic names for the system
// choices, and "Quillet" followed by the entry's name for the asset fonts, the text that
// mailFontByFamily matches.
constexpr std::array<MailFontInfo, 36> kFonts{{
    {MailFont::modern, "modern", "Modern", "sans-serif"},
    {MailFont::bold, "bold", "Bold", "sans-serif-medium"},
    {MailFont::condensed, "condensed", "Condensed", "sans-serif-condensed"},
    {MailFont::airy, "airy", "Airy", "sans-serif-light"},
    {MailFont::editorial, "editorial", "Editorial", "serif"},
    {MailFont::mono, "mono", "Mono", "monospace"},
    {MailFont::inter, "inter", "Inter", "Quilletinter"},
    {MailFont::opensans, "opensans", "Open Sans", "Quilletopensans"},
    {MailFont::lato, "lato", "Lato", "Quilletlato"},
    {MailFont::montserrat, "montserrat", "Montserrat", "Quilletmontserrat"},
    {MailFont::poppins, "poppins", "Poppins", "Quilletpoppins"},
    {MailFont::raleway, "raleway", "Raleway", "Quilletraleway"},
    {MailFont::nunito, "nunito", "Nunito", "Quilletnunito"},
    {MailFont::nunitosans, "nunitosans", "Nunito Sans", "Quilletnunitosans"},
    {MailFont::worksans, "worksans", "Work Sans", "Quilletworksans"},
    {MailFont::dmsans, "dmsans", "DM Sans", "Quilletdmsans"},
    {MailFont::manrope, "manrope", "Manrope", "Quilletmanrope"},
    {MailFont::rubik, "rubik", "Rubik", "Quilletrubik"},
    {MailFont::quicksand, "quicksand", "Quicksand", "Quilletquicksand"},
    {MailFont::karla, "karla", "Karla", "Quilletkarla"},
    {MailFont::barlow, "barlow", "Barlow", "Quilletbarlow"},
    {MailFont::mulish, "mulish", "Mulish", "Quilletmulish"},
    {MailFont::outfit, "outfit", "Outfit", "Quilletoutfit"},
    {MailFont::jost, "jost", "Jost", "Quilletjost"},
    {MailFont::figtree, "figtree", "Figtree", "Quilletfigtree"},
    {MailFont::plusjakartasans, "plusjakartasans", "Plus Jakarta Sans", "Quilletplusjakartasans"},
    {MailFont::lora, "lora", "Lora", "Quilletlora"},
    {MailFont::merriweather, "merriweather", "Merriweather", "Quilletmerriweather"},
    {MailFont::playfairdisplay, "playfairdisplay", "Playfair Display", "Quilletplayfairdisplay"},
    {MailFont::librebaskerville, "librebaskerville", "Libre Baskerville", "Quilletlibrebaskerville"},
    {MailFont::cormorantgaramond, "cormorantgaramond", "Cormorant Garamond", "Quilletcormorantgaramond"},
    {MailFont::crimsontext, "crimsontext", "Crimson Text", "Quilletcrimsontext"},
    {MailFont::spectral, "spectral", "Spectral", "Quilletspectral"},
    {MailFont::bitter, "bitter", "Bitter", "Quilletbitter"},
    {MailFont::ibmplexmono, "ibmplexmono", "IBM Plex Mono", "Quilletibmplexmono"},
    {MailFont::spacegrotesk, "spacegrotesk", "Space Grotesk", "Quilletspacegrotesk"},
}};

// In MailLayout order; the name is stored, while the label and description are only shown.
constexpr std::array<MailLayoutInfo, 4> kLayouts{{
    {MailLayout::comfortable, "comfortable", "Comfort", "Spacious rows with previews"},
    {MailLayout::compact, "compact", "Compact", "More messages on screen"},
    {MailLayout::cards, "cards", "Cards", "Separated, readable cards"},
    {MailLayout::zizeVava, "zizeVava", "ZizeVava chat", "Clean blue conversation bubbles"},
}};

// In MailThemePreset order. A preset is only a bundle of palette, font and layout, and its name
// need not match its palette's: slate uses graphite and studioLight uses proLight. Some labels
// hold a "·" outside ASCII, so they have to be decoded as UTF-8.
constexpr std::array<MailThemePresetInfo, 22> kPresets{{
    {MailThemePreset::everyday, "everyday", "Everyday Inbox",
     "Clean, approachable email with spacious previews", MailPalette::pearl, MailFont::modern, MailLayout::comfortable},
    {MailThemePreset::workspace, "workspace", "Workspace Blue",
     "Focused message lists for busy inboxes", MailPalette::frost, MailFont::modern, MailLayout::compact},
    {MailThemePreset::warm, "warm", "Warm Minimal",
     "Soft neutrals and comfortable reading", MailPalette::sand, MailFont::modern, MailLayout::comfortable},
    {MailThemePreset::midnight, "midnight", "Midnight Focus",
     "Deep blue and clear high-contrast navigation", MailPalette::midnight, MailFont::modern, MailLayout::compact},
    {MailThemePreset::slate, "slate", "Slate Professional",
     "Quiet dark surfaces and readable messages", MailPalette::graphite, MailFont::modern, MailLayout::comfortable},
    {MailThemePreset::violet, "violet", "Violet Mail",
     "Expressive purple with organized message cards", MailPalette::nebula, MailFont::modern, MailLayout::cards},
    {MailThemePreset::ocean, "ocean", "Ocean Calm",
     "Deep ocean blue with clear teal accents", MailPalette::ocean, MailFont::modern, MailLayout::comfortable},
    {MailThemePreset::lavender, "lavender", "Lavender Notes",
     "Soft purple with calm white reading surfaces", MailPalette::lavender, MailFont::modern, MailLayout::cards},
    {MailThemePreset::mint, "mint", "Mint Fresh",
     "Light green with crisp, open message lists", MailPalette::mint, MailFont::modern, MailLayout::comfortable},
    {MailThemePreset::rose, "rose", "Rose Paper",
     "Warm pink accents on bright paper surfaces", MailPalette::rose, MailFont::modern, MailLayout::cards},
    {MailThemePreset::ember, "ember", "Ember Night",
     "Warm amber against deep brown surfaces", MailPalette::ember, MailFont::modern, MailLayout::comfortable},
    {MailThemePreset::forest, "forest", "Forest Quiet",
     "Deep woodland green with gentle mint accents", MailPalette::forest, MailFont::modern, MailLayout::compact},
    {MailThemePreset::studioLight, "studioLight", "Studio Professional · Light",
     "Balanced spacing and restrained blue accents", MailPalette::proLight, MailFont::modern, MailLayout::comfortable},
    {MailThemePreset::studioDark, "studioDark", "Studio Professional · Dark",
     "A precise, high-contrast dark workspace", MailPalette::proDark, MailFont::modern, MailLayout::compact},
    {MailThemePreset::auroraLight, "auroraLight", "Aurora · Light",
     "Cool, luminous surfaces with cyan accents", MailPalette::futureLight, MailFont::modern, MailLayout::cards},
    {MailThemePreset::auroraDark, "auroraDark", "Aurora · Dark",
     "Layered midnight blue with bright cyan detail", MailPalette::futureDark, MailFont::modern, MailLayout::compact},
    {MailThemePreset::arcadeLight, "arcadeLight", "Arcade · Light",
     "Playful violet surfaces with bold highlights", MailPalette::arcadeLight, MailFont::bold, MailLayout::cards},
    {MailThemePreset::arcadeDark, "arcadeDark", "Arcade · Dark",
     "Violet night surfaces with vivid lavender accents", MailPalette::arcadeDark, MailFont::bold, MailLayout::compact},
    {MailThemePreset::zizeVavaLight, "zizeVavaLight", "ZizeVava · Light",
     "Airy blue chat-style message conversations", MailPalette::zizeVavaLight, MailFont::modern, MailLayout::zizeVava},
    {MailThemePreset::zizeVavaDark, "zizeVavaDark", "ZizeVava · Dark",
     "Dark blue chat-style message conversations", MailPalette::zizeVavaDark, MailFont::modern, MailLayout::zizeVava},
    {MailThemePreset::gamerLight, "gamerLight", "Arcade Pop · Light",
     "Warm orange accents and lively card surfaces", MailPalette::gamerLight, MailFont::bold, MailLayout::cards},
    {MailThemePreset::gamerDark, "gamerDark", "Arcade Neon · Dark",
     "Warm neon accents over a deep gaming palette", MailPalette::gamerDark, MailFont::bold, MailLayout::compact},
}};

// The six system choices on the platforms that lack their generic family names.
struct SystemFaces {
    // Repeats the row's position for the reader; the lookup goes by index and does not read this
    // field.
    MailFont font;
    const char* windows;
    const char* linux;
    // Used for both macOS and iOS.
    const char* apple;
};
// Rows follow the first six MailFont values, since mailFontFamilyForPlatform indexes by the font's
// number: mono is 5 and takes the last row.
constexpr std::array<SystemFaces, 6> kSystemFaces{{
    {MailFont::modern, "Segoe UI", "Noto Sans", ".AppleSystemUIFont"},
    {MailFont::bold, "Arial", "DejaVu Sans", "Helvetica Neue"},
    {MailFont::condensed, "Arial Narrow", "Liberation Sans Narrow", "Helvetica Neue Condensed"},
    {MailFont::airy, "Segoe UI Light", "Ubuntu", "Avenir Next"},
    {MailFont::editorial, "Georgia", "DejaVu Serif", "Georgia"},
    {MailFont::mono, "Consolas", "DejaVu Sans Mono", "Menlo"},
}};

// A palette name of an earlier version, still accepted from the store.
constexpr auto kFormerGraphiteName = "zerirEvodUzad";

// Constant-time lookup that relies on each table being in enum order. There is no range check, so
// `value` must be a declared enumerator; text from outside goes through byNameIn first, which can
// only return values held in a table.
template <class Info, std::size_t N, class E>
const Info& infoIn(const std::array<Info, N>& table, E value)
{
    return table[static_cast<std::size_t>(value)];
}

// Serves all four tables: the result type is taken from the row's `value` field, so scanning
// kPalettes gives an optional MailPalette and scanning kFonts an optional MailFont. The caller
// decides what an unknown name means; fromJson replaces it with a default.
template <class Info, std::size_t N>
auto byNameIn(const std::array<Info, N>& table, const QString& name) -> std::optional<decltype(Info::value)>
{
    for (const Info& info : table) {
        if (name == QLatin1String(info.name))
            return info.value;
    }
    return std::nullopt;
}

// The member as text when it is a string, else nothing.
std::optional<QString> textMember(const Json& object, const char* key)
{
    // A missing key and a value of another type are treated alike, so "palette": 7 reads as if the
    // palette had not been given.
    const Json* value = json::member(object, key);
    if (!value || !value->is_string())
        return std::nullopt;
    // The string check above has to come first, because get_ref throws when the value holds
    // another type.
    return qstr(value->get_ref<const std::string&>());
}

}  // namespace

// The spans view constant tables that live as long as the program, so callers may keep them and
// need not copy the rows.
std::span<const MailPaletteInfo> mailPalettes() { return kPalettes; }
std::span<const MailFontInfo> mailFonts() { return kFonts; }
std::span<const MailLayoutInfo> mailLayouts() { return kLayouts; }
std::span<const MailThemePresetInfo> mailThemePresets() { return kPresets; }

// These return references into the same constant tables, which therefore stay valid; the name,
// label and family getters below are built on them.
const MailPaletteInfo& mailPaletteInfo(MailPalette palette) { return infoIn(kPalettes, palette); }
const MailFontInfo& mailFontInfo(MailFont font) { return infoIn(kFonts, font); }
const MailLayoutInfo& mailLayoutInfo(MailLayout layout) { return infoIn(kLayouts, layout); }
const MailThemePresetInfo& mailThemePresetInfo(MailThemePreset preset) { return infoIn(kPresets, preset); }

// Names are plain ASCII identifiers, so Latin-1 decoding is exact. They are the keys that the
// ByName functions accept, so name and value convert both ways without loss.
QString mailPaletteName(MailPalette palette) { return QString::fromLatin1(mailPaletteInfo(palette).name); }
QString mailFontName(MailFont font) { return QString::fromLatin1(mailFontInfo(font).name); }
QString mailLayoutName(MailLayout layout) { return QString::fromLatin1(mailLayoutInfo(layout).name); }
QString mailThemePresetName(MailThemePreset preset) { return QString::fromLatin1(mailThemePresetInfo(preset).name); }
// Labels and descriptions are decoded as UTF-8: read as Latin-1, the two bytes of "·" would show
// as two characters.
QString mailPaletteLabel(MailPalette palette) { return QString::fromUtf8(mailPaletteInfo(palette).label); }
QString mailFontLabel(MailFont font) { return QString::fromUtf8(mailFontInfo(font).label); }
QString mailLayoutLabel(MailLayout layout) { return QString::fromUtf8(mailLayoutInfo(layout).label); }
QString mailLayoutDescription(MailLayout layout) { return QString::fromUtf8(mailLayoutInfo(layout).description); }
QString mailThemePresetLabel(MailThemePreset preset) { return QString::fromUtf8(mailThemePresetInfo(preset).label); }
QString mailThemePresetDescription(MailThemePreset preset)
{
    return QString::fromUtf8(mailThemePresetInfo(preset).description);
}

// Only the current names in the tables are known here; the former graphite name is handled in
// fromJson and gives no value from this function.
std::optional<MailPalette> mailPaletteByName(const QString& name) { return byNameIn(kPalettes, name); }
std::optional<MailFont> mailFontByName(const QString& name) { return byNameIn(kFonts, name); }
std::optional<MailLayout> mailLayoutByName(const QString& name) { return byNameIn(kLayouts, name); }
std::optional<MailThemePreset> mailThemePresetByName(const QString& name) { return byNameIn(kPresets, name); }

QString mailFontFamily(MailFont font) { return QString::fromLatin1(mailFontInfo(font).family); }

// Compares with the family column, not with the platform faces: "serif" gives editorial and
// "Quilletlora" gives lora, but "Georgia" gives no value even though editorial is drawn with it on
// Windows.
std::optional<MailFont> mailFontByFamily(const QString& family)
{
    for (const MailFontInfo& info : kFonts) {
        if (family == QLatin1String(info.family))
            return info.value;
    }
    return std::nullopt;
}

// Compares positions in the enum: inter is 6, the first asset font, and everything from there on
// counts as one. Moving a system choice behind inter would make it count as an asset font too.
bool isMailAssetFont(MailFont font) { return static_cast<int>(font) >= static_cast<int>(MailFont::inter); }

// Asset fonts leave at once with their own family. A system choice takes its face from
// kSystemFaces, or its generic family where the platform has no column there. For bold that means
// "Arial" on Windows, "DejaVu Sans" on Linux, "Helvetica Neue" on macOS and iOS, and
// "sans-serif-medium" on Android.
QString mailFontFamilyForPlatform(MailFont font, MailPlatform platform)
{
    // This test must come before the array access below: kSystemFaces has six rows, and the first
    // asset font already has the number 6.
    if (isMailAssetFont(font))
        return mailFontFamily(font);
    const SystemFaces& faces = kSystemFaces[static_cast<std::size_t>(font)];
    switch (platform) {
    case MailPlatform::windows:
        return QString::fromLatin1(faces.windows);
    case MailPlatform::linux:
        return QString::fromLatin1(faces.linux);
    case MailPlatform::macOS:
    case MailPlatform::iOS:
        return QString::fromLatin1(faces.apple);
    // No column exists for these two, so they leave the switch and take the generic family from
    // kFonts.
    case MailPlatform::android:
    case MailPlatform::fuchsia:
        break;
    }
    return mailFontFamily(font);
}

// Only palette, font and layout come from the preset; Ghost Mode is off and there is no custom
// style in the result. Someone applying a preset to an existing appearance has to carry Ghost Mode
// over, for instance with copyWith. The preset itself is not recorded: slate simply gives
// graphite, modern and comfortable.
MailAppearance MailAppearance::fromPreset(MailThemePreset preset)
{
    const MailThemePresetInfo& info = mailThemePresetInfo(preset);
    MailAppearance appearance;
    appearance.palette = info.palette;
    appearance.font = info.font;
    appearance.layout = info.layout;
    return appearance;
}

MailAppearance MailAppearance::copyWith(const Changes& changes) const
{
    // Starting from a full copy is what carries the palette along, as Changes has no field for it.
    MailAppearance next = *this;
    next.font = changes.font.value_or(font);
    next.layout = changes.layout.value_or(layout);
    next.ghostMode = changes.ghostMode.value_or(ghostMode);
    // An empty optional means "keep", so it cannot also mean "remove"; dropping a custom style
    // takes a freshly built appearance, such as one from fromPreset.
    if (changes.custom)
        next.custom = changes.custom;
    return next;
}

// Starts from the defaults and overwrites what the object holds, so an empty object gives the
// default appearance. The result is returned only after every member has been read; when one of
// the strict members throws, the caller gets no half-filled value.
MailAppearance MailAppearance::fromJson(const Json& object)
{
    json::requireObject(object, QStringLiteral("appearance"));
    MailAppearance appearance;
    // The former name has to be tested before the table lookup: kPalettes does not hold it, so the
    // lookup alone would turn a stored graphite into pearl. toJson writes "graphite", so the old
    // name disappears at the next save.
    if (const auto name = textMember(object, "palette")) {
        if (*name == QLatin1String(kFormerGraphiteName))
            appearance.palette = MailPalette::graphite;
        else
            appearance.palette = mailPaletteByName(*name).value_or(MailPalette::pearl);
    }
    // Two paths lead to the default: a member that is no string skips the assignment and keeps the
    // initial value, and an unknown string falls back through value_or. The fallback should
    // therefore stay equal to the field's initial value in the class.
    if (const auto name = textMember(object, "font"))
        appearance.font = mailFontByName(*name).value_or(MailFont::modern);
    if (const auto name = textMember(object, "layout"))
        appearance.layout = mailLayoutByName(*name).value_or(MailLayout::comfortable);
    appearance.ghostMode = json::optionalBool(object, "ghostMode", false);
    // An explicit null counts as no custom style, the same as a missing key. Any other value that
    // is no object, such as an array or a string, is an error and not silently dropped.
    if (const Json* custom = json::member(object, "custom"); custom && !custom->is_null()) {
        if (!custom->is_object())
            throw TypeError(QStringLiteral("\"custom\" is %1, not an object").arg(jsonTypeName(*custom)));
        appearance.custom = MailCustomStyle::fromJson(*custom);
    }
    return appearance;
}

// Enum values are written as names and not as numbers, so reordering an enum together with its
// table leaves stored appearances readable.
Json MailAppearance::toJson() const
{
    Json object = Json::object();
    object["palette"] = toStdString(mailPaletteName(palette));
    object["font"] = toStdString(mailFontName(font));
    object["layout"] = toStdString(mailLayoutName(layout));
    object["ghostMode"] = ghostMode;
    // Without a custom style the key is left out altogether; fromJson reads its absence as none,
    // so both directions agree.
    if (custom)
        object["custom"] = custom->toJson();
    return object;
}

// A custom style decides alone: with one set, the flag of the palette is ignored, even though the
// palette is still stored and written.
bool MailAppearance::isDark() const { return custom ? custom->dark() : mailPaletteInfo(palette).isDark; }

// Palette surfaces are returned as they stand; only a custom surface has to pass the contrast
// test.
MailColor MailAppearance::surface() const
{
    if (!custom)
        return mailPaletteInfo(palette).surface;
    // The ink tested is the one the custom style gives for its background. At a ratio of exactly
    // 4.5 the custom surface is kept; at 4.4 the background replaces it, and cards then have the
    // same colour as the page behind them. buildMailAppTheme takes card, input and scheme surfaces
    // from this result, so they change together.
    return mailContrast(custom->surface, custom->backgroundInk()) >= 4.5 ? custom->surface : custom->background;
}

MailColor MailAppearance::accent() const { return custom ? custom->accent : mailPaletteInfo(palette).accent; }

MailColor MailAppearance::background() const
{
    return custom ? custom->background : mailPaletteInfo(palette).background;
}

// A custom style is returned whole and unchanged. Otherwise one is put together from the palette
// on each call, and the appearance itself stays without a custom style, so isDark, surface and
// toJson are not affected.
MailCustomStyle MailAppearance::readerStyle() const
{
    if (custom)
        return *custom;
    const MailPaletteInfo& info = mailPaletteInfo(palette);
    // No custom style is set at this point, so surface() gives the palette's own surface without
    // the contrast test.
    const MailColor paper = surface();
    // Fields not assigned below keep the defaults that MailCustomStyle declares.
    MailCustomStyle style;
    style.background = info.background;
    style.surface = paper;
    style.accent = info.accent;
    style.text = 0xFF182238;
    style.readerBackground = paper;
    // Worked out from the paper and not fixed, since palettes range from pearl's white surface to
    // midnight's 0xFF1A2640 and no single ink reads on both.
    style.readerText = mailReadableInk(paper);
    return style;
}
