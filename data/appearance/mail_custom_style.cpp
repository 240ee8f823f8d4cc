/*
 * Turns a custom mail style into JSON and back, and works out which text colours can be read on
 * its backgrounds. Reading passes each key through a small typed helper: a missing key gives the
 * default, while a present but bad value throws and names the key. Two name tables serve both
 * directions, so an option is written and read with the same word. The colour half goes from sRGB
 * channels to luminance, from two luminances to a contrast ratio, and from that ratio to a choice
 * of ink.
 */
#include "data/appearance/mail_custom_style.h"

#include "core/errors.h"

#include <QColor>

#include <array>
#include <cmath>
#include <string_view>

namespace {

// These words are what toJson stores, so renaming one makes fromJson refuse styles saved with the
// old word. A new enumerator needs an entry here and a larger array size; without the entry its
// name comes out null.
constexpr std::array<std::pair<MailReaderLayout, const char*>, 4> kReaderLayouts{{
    {MailReaderLayout::original, "original"},
    {MailReaderLayout::paper, "paper"},
    {MailReaderLayout::spacious, "spacious"},
    {MailReaderLayout::focused, "focused"},
}};
constexpr std::array<std::pair<MailCardStyle, const char*>, 3> kCardStyles{{
    {MailCardStyle::flat, "flat"},
    {MailCardStyle::outlined, "outlined"},
    {MailCardStyle::elevated, "elevated"},
}};

template <class E, std::size_t N>
QString nameIn(const std::array<std::pair<E, const char*>, N>& table, E value)
{
    // A linear scan is enough for three or four entries. A value without an entry falls through to
    // the null string below.
    for (const auto& [entry, name] : table) {
        if (entry == value)
            return QString::fromLatin1(name);
    }
    return {};
}

template <class E, std::size_t N>
std::optional<E> byNameIn(const std::array<std::pair<E, const char*>, N>& table, const QString& name)
{
    // The comparison is exact: "paper" finds its entry, "Paper" gives nullopt, which readOption
    // turns into an exception.
    for (const auto& [entry, entryName] : table) {
        if (name == QLatin1String(entryName))
            return entry;
    }
    return std::nullopt;
}

double linearised(int component)
{
    // Undoes the sRGB transfer curve for one channel of 0..255. Channels up to 10 (10 / 255 =
    // 0.0392) take the straight segment, 11 and above the power curve; 255 gives 1.
    const double c = component / 255.0;
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// "#" and six hexadecimal digits, nothing before or after (a trailing newline too).
std::optional<MailColor> parseHexColor(const std::string& text)
{
    // The length is checked first, so text[0] is read only from a string of seven bytes. Short
    // forms such as "#FFF" are refused.
    if (text.size() != 7 || text[0] != '#')
        return std::nullopt;
    MailColor rgb = 0;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        // Each digit pushes the earlier ones up four bits: "#3657D6" grows as 0x3, 0x36, 0x365 and
        // so on to 0x3657D6, and the return below adds the opaque alpha to make 0xFF3657D6.
        rgb = (rgb << 4) | MailColor(digit);
    }
    return 0xFF000000u | rgb;
}

QString keyText(std::string_view key) { return QString::fromLatin1(key.data(), qsizetype(key.size())); }

MailColor readColor(const Json& object, std::string_view key, MailColor fallback)
{
    // Only an absent key gives the fallback. A null, a number or a malformed string is present and
    // therefore reaches the throw at the end.
    const auto it = object.find(key);
    if (it == object.end())
        return fallback;
    if (it->is_string()) {
        if (auto color = parseHexColor(it->get_ref<const std::string&>()))
            return *color;
    }
    throw FormatException(QStringLiteral("Invalid theme color: ") + keyText(key));
}

double readNumber(const Json& object, std::string_view key, double fallback, double low, double high)
{
    const auto it = object.find(key);
    if (it == object.end())
        return fallback;
    // Integers and reals are both accepted, so 16 and 16.0 read alike.
    if (it->is_number()) {
        const double value = it->get<double>();
        // Both bounds are inclusive: for a text scale of 0.85 to 1.3, 1.3 passes and 1.31 throws.
        // Nothing is clamped into range.
        if (std::isfinite(value) && value >= low && value <= high)
            return value;
    }
    throw FormatException(QStringLiteral("Theme value out of range: ") + keyText(key));
}

// The look-up function passed in fixes E, so the fallback and the result have the same enum type
// as the table behind byName.
template <class E>
E readOption(const Json& object, std::string_view key, E fallback, std::optional<E> (*byName)(const QString&))
{
    const auto it = object.find(key);
    if (it == object.end())
        return fallback;
    if (it->is_string()) {
        if (auto value = byName(qstr(it->get_ref<const std::string&>())))
            return *value;
    }
    throw FormatException(QStringLiteral("Invalid theme option: ") + keyText(key));
}

}  // namespace

QString mailReaderLayoutName(MailReaderLayout layout) { return nameIn(kReaderLayouts, layout); }
QString mailCardStyleName(MailCardStyle style) { return nameIn(kCardStyles, style); }
std::optional<MailReaderLayout> mailReaderLayoutByName(const QString& name) { return byNameIn(kReaderLayouts, name); }
std::optional<MailCardStyle> mailCardStyleByName(const QString& name) { return byNameIn(kCardStyles, name); }

double mailRelativeLuminance(MailColor color)
{
    // The weights add up to 1, so black gives 0 and white gives 1. Green counts most and blue
    // least.
    return 0.2126 * linearised(qRed(color)) + 0.7152 * linearised(qGreen(color)) + 0.0722 * linearised(qBlue(color));
}

double mailContrast(MailColor a, MailColor b)
{
    // Sorting the two luminances makes the argument order irrelevant. Black against white is 1.05
    // / 0.05 = 21, the largest ratio; equal colours give 1.
    const double la = mailRelativeLuminance(a);
    const double lb = mailRelativeLuminance(b);
    const double lighter = std::max(la, lb);
    const double darker = std::min(la, lb);
    return (lighter + 0.05) / (darker + 0.05);
}

MailColor mailReadableInk(MailColor background, std::optional<MailColor> preferred)
{
    // Grey 0x777777 on white reaches only about 4.48, so it is turned down and black is returned
    // instead.
    if (preferred && mailContrast(background, *preferred) >= 4.5)
        return *preferred;
    constexpr MailColor black = 0xFF000000;
    constexpr MailColor white = 0xFFFFFFFF;
    // The contrasts with black and with white multiply to 21, so the larger is at least the square
    // root of 21, about 4.58. The fallback therefore also meets the 4.5 limit. The choice tips to
    // black at a background luminance of about 0.179.
    return mailContrast(background, black) >= mailContrast(background, white) ? black : white;
}

MailCustomStyle MailCustomStyle::copyWith(const Changes& changes) const
{
    // Starting from a full copy keeps whatever the changes leave out. Values go in as given; the
    // range checks are in fromJson.
    MailCustomStyle next = *this;
    next.background = changes.background.value_or(background);
    next.surface = changes.surface.value_or(surface);
    next.accent = changes.accent.value_or(accent);
    next.text = changes.text.value_or(text);
    next.readerBackground = changes.readerBackground.value_or(readerBackground);
    next.readerText = changes.readerText.value_or(readerText);
    // The field is itself optional, so value_or, which yields a plain QString, does not fit here.
    // An absent change leaves the copied font, or its absence, as it is.
    if (changes.bodyFontFamily)
        next.bodyFontFamily = changes.bodyFontFamily;
    next.textScale = changes.textScale.value_or(textScale);
    next.bodySize = changes.bodySize.value_or(bodySize);
    next.lineHeight = changes.lineHeight.value_or(lineHeight);
    next.radius = changes.radius.value_or(radius);
    next.readerWidth = changes.readerWidth.value_or(readerWidth);
    next.readerLayout = changes.readerLayout.value_or(readerLayout);
    next.cardStyle = changes.cardStyle.value_or(cardStyle);
    return next;
}

MailCustomStyle MailCustomStyle::fromJson(const Json& object)
{
    json::requireObject(object, QStringLiteral("custom style"));
    MailCustomStyle style;
    // The reader font is read first: its failure wins over any other.
    if (const auto it = object.find("bodyFontFamily"); it != object.end() && !it->is_null()) {
        // An absent or null font has already been skipped and leaves the field empty, which is how
        // toJson writes "no font". Other non-string types throw.
        if (!it->is_string())
            throw FormatException(QStringLiteral("Invalid reader font"));
        const QString family = qstr(it->get_ref<const std::string&>());
        // The length counts UTF-16 units, and 80 is still allowed. Whether the family is a known
        // one is not checked here; the theme document's decode does that.
        if (family.size() > maxBodyFontFamilyLength)
            throw FormatException(QStringLiteral("Invalid reader font"));
        style.bodyFontFamily = family;
    }
    style.background = readColor(object, "background", defaultBackground);
    style.surface = readColor(object, "surface", defaultSurface);
    style.accent = readColor(object, "accent", defaultAccent);
    style.text = readColor(object, "text", defaultText);
    style.readerBackground = readColor(object, "readerBackground", defaultReaderBackground);
    style.readerText = readColor(object, "readerText", defaultReaderText);
    // The fallbacks from here down repeat the member defaults in the class. Change both together,
    // or a style read from an empty object will differ from a default-constructed one.
    style.textScale = readNumber(object, "textScale", 1.0, 0.85, 1.3);
    style.bodySize = readNumber(object, "bodySize", 16, 13, 24);
    style.lineHeight = readNumber(object, "lineHeight", 1.65, 1.25, 2.0);
    style.radius = readNumber(object, "radius", 18, 0, 28);
    style.readerWidth = readNumber(object, "readerWidth", 780, 560, 1100);
    style.readerLayout = readOption(object, "readerLayout", MailReaderLayout::paper, &mailReaderLayoutByName);
    style.cardStyle = readOption(object, "cardStyle", MailCardStyle::outlined, &mailCardStyleByName);
    return style;
}

Json MailCustomStyle::toJson() const
{
    Json object = Json::object();
    object["background"] = toStdString(colorHex(background));
    object["surface"] = toStdString(colorHex(surface));
    object["accent"] = toStdString(colorHex(accent));
    object["text"] = toStdString(colorHex(text));
    object["readerBackground"] = toStdString(colorHex(readerBackground));
    object["readerText"] = toStdString(colorHex(readerText));
    // The key is written even without a font, as null, which fromJson reads back as no font.
    object["bodyFontFamily"] = bodyFontFamily ? Json(toStdString(*bodyFontFamily)) : Json(nullptr);
    object["textScale"] = textScale;
    object["bodySize"] = bodySize;
    object["lineHeight"] = lineHeight;
    object["radius"] = radius;
    object["readerWidth"] = readerWidth;
    object["readerLayout"] = toStdString(mailReaderLayoutName(readerLayout));
    object["cardStyle"] = toStdString(mailCardStyleName(cardStyle));
    return object;
}

QString MailCustomStyle::colorHex(MailColor color)
{
    // The mask drops alpha, so a translucent colour comes back opaque after a round trip. Zero
    // padding keeps six digits: 0xFF00000A gives "#00000A", which parseHexColor can read.
    return QStringLiteral("#%1").arg(color & 0xFFFFFFu, 6, 16, QLatin1Char('0')).toUpper();
}

// The limit lies close to the luminance of about 0.179 where mailReadableInk changes from white to
// black.
bool MailCustomStyle::dark() const { return mailRelativeLuminance(background) < 0.18; }
MailColor MailCustomStyle::backgroundInk() const { return mailReadableInk(background, text); }
MailColor MailCustomStyle::readerInk() const { return mailReadableInk(readerBackground, readerText); }
