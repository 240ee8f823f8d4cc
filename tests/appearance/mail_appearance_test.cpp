/*
 * Checks the appearance model: reading and writing its JSON, copying with changes, contrast and
 * ink choice, font families, and the constant tables behind palettes, fonts, presets and layouts.
 * The readers differ in strictness, as MailAppearance forgives unknown names while MailCustomStyle
 * rejects a bad value with a message naming the field. Failures are turned into text by failureOf,
 * so good and bad input can share one table. The constant tables are held against a copy in text
 * form, which rows() splits into cells. A change to a table must therefore be made here as well.
 */
#include "core/errors.h"
#include "data/appearance/mail_appearance.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QStringList>

#include <exception>
#include <functional>

namespace {

Json parse(const char* text) { return parseJson(QByteArray(text)); }

// The message of a FormatException thrown by `read`, "TypeError" for a type error,
// "" when nothing was thrown.
QString failureOf(const std::function<void()>& read)
{
    // Other exception types are not caught, so they escape and fail the running test instead of
    // being mistaken for one of these results.
    try {
        read();
    } catch (const FormatException& error) {
        return error.message();
    } catch (const TypeError&) {
        return QStringLiteral("TypeError");
    }
    return {};
}

// Palette, font and layout never fail a reading: an unknown name, a name in the wrong case or a
// value that is no string gives the default. ghostMode and custom accept null as if the key were
// missing, but another wrong type is a TypeError. An error inside the custom style passes through
// with its own message.
TEST(MailAppearanceJson, LenientFieldsAndTypeErrors)
{
    struct Case {
        const char* json;
        MailPalette palette;
        MailFont font;
        MailLayout layout;
        bool ghost;
        bool hasCustom;
        const char* failure;  // "" when the reading succeeds
    };
    // In the failing rows the enum fields are left as {} because they are not compared. The second
    // row shows that graphite can be reached by a name other than its own. An empty custom object
    // still counts as a custom style, made up of defaults, which is different from null.
    const Case cases[] = {
        {R"({})", MailPalette::pearl, MailFont::modern, MailLayout::comfortable, false, false, ""},
        {R"({"palette":"zerirEvodUzad"})", MailPalette::graphite, MailFont::modern, MailLayout::comfortable, false,
         false, ""},
        {R"({"palette":"frost","font":"lora","layout":"cards","ghostMode":true})", MailPalette::frost,
         MailFont::lora, MailLayout::cards, true, false, ""},
        {R"({"palette":"Frost","font":"Lora","layout":"Cards"})", MailPalette::pearl, MailFont::modern,
         MailLayout::comfortable, false, false, ""},
        {R"({"palette":3,"font":false,"layout":null})", MailPalette::pearl, MailFont::modern,
         MailLayout::comfortable, false, false, ""},
        {R"({"palette":"midnight","ghostMode":null,"custom":null})", MailPalette::midnight, MailFont::modern,
         MailLayout::comfortable, false, false, ""},
        {R"({"custom":{}})", MailPalette::pearl, MailFont::modern, MailLayout::comfortable, false, true, ""},
        {R"({"ghostMode":"yes"})", {}, {}, {}, false, false, "TypeError"},
        {R"({"ghostMode":0})", {}, {}, {}, false, false, "TypeError"},
        {R"({"custom":[]})", {}, {}, {}, false, false, "TypeError"},
        {R"({"custom":"dark"})", {}, {}, {}, false, false, "TypeError"},
        {R"({"custom":{"radius":29}})", {}, {}, {}, false, false, "Theme value out of range: radius"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        MailAppearance appearance;
        // The assignment happens only when reading succeeds. After an exception the appearance
        // still holds its defaults and says nothing about the input.
        const QString failure = failureOf([&] { appearance = MailAppearance::fromJson(parse(c.json)); });
        EXPECT_EQ(failure, QString::fromLatin1(c.failure));
        // The remaining columns have a meaning only for a successful reading.
        if (!failure.isEmpty())
            continue;
        EXPECT_EQ(appearance.palette, c.palette);
        EXPECT_EQ(appearance.font, c.font);
        EXPECT_EQ(appearance.layout, c.layout);
        EXPECT_EQ(appearance.ghostMode, c.ghost);
        EXPECT_EQ(appearance.custom.has_value(), c.hasCustom);
    }
}

// A key that is present must be valid, and null does not stand for the default, except for
// bodyFontFamily, where null means no font. The first fault ends the reading, so the order of the
// checks decides which message appears. The rows with several faults pin that order.
TEST(MailCustomStyleJson, StrictReadingTable)
{
    // These lengths lie on either side of the limit for a font family: 80 characters pass and 81
    // fail.
    const QString s80(80, QLatin1Char('f'));
    const QString s81(81, QLatin1Char('f'));
    struct Case {
        QString json;
        QString failure;
    };
    // The limits themselves are valid: text scales 0.85 and 1.3 pass, 0.84 and 1.31 do not. A
    // colour is a hash sign with exactly six digits in either case, so three digits, eight digits
    // and plain numbers fail. In the raw string \n is a JSON escape that becomes a real line break
    // after the sixth digit, which a pattern with a loose end anchor would let through.
    const Case cases[] = {
        {QStringLiteral(R"({"background":"#abcdef"})"), {}},
        {QStringLiteral(R"({"background":"#ABCDEF12"})"), QStringLiteral("Invalid theme color: background")},
        {QStringLiteral(R"({"background":"abcdef"})"), QStringLiteral("Invalid theme color: background")},
        {QStringLiteral(R"({"background":"#abc"})"), QStringLiteral("Invalid theme color: background")},
        {QStringLiteral(R"({"background":"#abcdef\n"})"), QStringLiteral("Invalid theme color: background")},
        {QStringLiteral(R"({"readerText":null})"), QStringLiteral("Invalid theme color: readerText")},
        {QStringLiteral(R"({"accent":4278190080})"), QStringLiteral("Invalid theme color: accent")},
        {QStringLiteral(R"({"textScale":1.3})"), {}},
        {QStringLiteral(R"({"textScale":0.85})"), {}},
        {QStringLiteral(R"({"textScale":1.31})"), QStringLiteral("Theme value out of range: textScale")},
        {QStringLiteral(R"({"textScale":0.84})"), QStringLiteral("Theme value out of range: textScale")},
        {QStringLiteral(R"({"bodySize":16})"), {}},
        {QStringLiteral(R"({"bodySize":"16"})"), QStringLiteral("Theme value out of range: bodySize")},
        {QStringLiteral(R"({"lineHeight":null})"), QStringLiteral("Theme value out of range: lineHeight")},
        {QStringLiteral(R"({"radius":0})"), {}},
        {QStringLiteral(R"({"readerWidth":1100.5})"), QStringLiteral("Theme value out of range: readerWidth")},
        {QStringLiteral(R"({"readerLayout":"Paper"})"), QStringLiteral("Invalid theme option: readerLayout")},
        {QStringLiteral(R"({"readerLayout":null})"), QStringLiteral("Invalid theme option: readerLayout")},
        {QStringLiteral(R"({"cardStyle":"elevated"})"), {}},
        {QStringLiteral(R"({"cardStyle":1})"), QStringLiteral("Invalid theme option: cardStyle")},
        {QStringLiteral(R"({"bodyFontFamily":"%1"})").arg(s80), {}},
        {QStringLiteral(R"({"bodyFontFamily":"%1"})").arg(s81), QStringLiteral("Invalid reader font")},
        {QStringLiteral(R"({"bodyFontFamily":12})"), QStringLiteral("Invalid reader font")},
        {QStringLiteral(R"({"bodyFontFamily":null})"), {}},
        // The reader font is read before the colours.
        {QStringLiteral(R"({"surface":"red","bodyFontFamily":"%1"})").arg(s81), QStringLiteral("Invalid reader font")},
        // Colours before numbers, numbers before options, each group in its key order.
        {QStringLiteral(R"({"cardStyle":"x","radius":99,"text":"x","surface":"x"})"),
         QStringLiteral("Invalid theme color: surface")},
        {QStringLiteral(R"({"cardStyle":"x","readerWidth":1,"bodySize":1})"),
         QStringLiteral("Theme value out of range: bodySize")},
        {QStringLiteral(R"({"cardStyle":"x","readerLayout":"x"})"), QStringLiteral("Invalid theme option: readerLayout")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json.toStdString());
        // A null and an empty QString compare equal, so the {} of a passing row matches the {}
        // that failureOf returns.
        EXPECT_EQ(failureOf([&] { MailCustomStyle::fromJson(parseJson(c.json)); }), c.failure);
    }
}

TEST(MailCustomStyleJson, DefaultsForMissingKeys)
{
    // An empty object must give the same style as the default constructor. The literals that
    // follow then pin the defaults themselves, as changing one would alter the look of stored
    // styles that lack the key.
    const MailCustomStyle style = MailCustomStyle::fromJson(parse("{}"));
    EXPECT_EQ(style, MailCustomStyle{});
    EXPECT_EQ(style.background, 0xFFF4F7FCu);
    EXPECT_EQ(style.accent, 0xFF3657D6u);
    EXPECT_EQ(style.readerText, 0xFF202B3Du);
    EXPECT_EQ(style.textScale, 1.0);
    EXPECT_EQ(style.bodySize, 16.0);
    EXPECT_EQ(style.lineHeight, 1.65);
    EXPECT_EQ(style.radius, 18.0);
    EXPECT_EQ(style.readerWidth, 780.0);
    EXPECT_EQ(style.readerLayout, MailReaderLayout::paper);
    EXPECT_EQ(style.cardStyle, MailCardStyle::outlined);
    EXPECT_FALSE(style.bodyFontFamily.has_value());
}

// The input has its keys in a different order, lower-case colours, whole numbers and several keys
// missing. The output must be the normal form: fixed key order, upper-case digits, 16 written as
// 16.0 and 0 as 0.0, and missing fields filled with their defaults.
TEST(MailAppearanceJson, RoundTripWritesRealsUpperCaseColoursAndFixedKeyOrder)
{
    const Json input = parse(R"({"custom":{"cardStyle":"flat","bodySize":16,"background":"#abcdef",
        "bodyFontFamily":"Quilletlora","radius":0,"readerLayout":"focused"},
        "ghostMode":true,"layout":"compact","font":"inter","palette":"ocean"})");
    const MailAppearance appearance = MailAppearance::fromJson(input);
    EXPECT_EQ(jsonText(appearance.toJson()),
              QStringLiteral(R"({"palette":"ocean","font":"inter","layout":"compact","ghostMode":true,"custom":)"
                             R"({"background":"#ABCDEF","surface":"#FFFFFF","accent":"#3657D6","text":"#182238",)"
                             R"("readerBackground":"#FFFFFF","readerText":"#202B3D","bodyFontFamily":"Quilletlora",)"
                             R"("textScale":1.0,"bodySize":16.0,"lineHeight":1.65,"radius":0.0,"readerWidth":780.0,)"
                             R"("readerLayout":"focused","cardStyle":"flat"}})"));
    // Reading the normal form again must lose nothing, the real numbers and the optional font
    // included.
    EXPECT_EQ(MailAppearance::fromJson(appearance.toJson()), appearance);

    // Absence is written in two ways. Without a custom style the custom key is left out, while a
    // custom style without a reader font writes the key with null. The reader accepts both.
    const MailAppearance plain;
    EXPECT_EQ(jsonText(plain.toJson()),
              QStringLiteral(R"({"palette":"pearl","font":"modern","layout":"comfortable","ghostMode":false})"));
    EXPECT_EQ(jsonText(MailCustomStyle{}.toJson()).contains(QStringLiteral(R"("bodyFontFamily":null)")), true);
}

TEST(MailCustomStyle, ColorHexPadsAndDropsAlpha)
{
    EXPECT_EQ(MailCustomStyle::colorHex(0xFF000000), QStringLiteral("#000000"));
    // Small values need the leading zero, or the text would have five digits and the strict reader
    // would refuse it. Alpha is dropped, so colours that differ only in alpha give the same text.
    EXPECT_EQ(MailCustomStyle::colorHex(0x00012345), QStringLiteral("#012345"));
    EXPECT_EQ(MailCustomStyle::colorHex(0x80ABCDEF), QStringLiteral("#ABCDEF"));
}

// copyWith takes a set of optional fields, and one left empty keeps the current value. The preset
// starts out with the cards layout, so compact can come only from the change.
TEST(MailCopyWith, KeepsWhatIsNotGiven)
{
    MailAppearance appearance = MailAppearance::fromPreset(MailThemePreset::violet);
    const MailAppearance changed = appearance.copyWith({.layout = MailLayout::compact, .ghostMode = true});
    EXPECT_EQ(changed.palette, MailPalette::nebula);
    EXPECT_EQ(changed.font, MailFont::modern);
    EXPECT_EQ(changed.layout, MailLayout::compact);
    EXPECT_TRUE(changed.ghostMode);
    EXPECT_FALSE(changed.custom);

    MailCustomStyle custom;
    custom.bodyFontFamily = QStringLiteral("serif");
    // The style is passed as an optional field, in which empty already means keep, so there is no
    // value left to ask for removal.
    const MailAppearance styled = changed.copyWith({.custom = custom});
    ASSERT_TRUE(styled.custom);
    // A custom style can be replaced but not removed through copyWith.
    EXPECT_TRUE(styled.copyWith({}).custom);
    // Replacing one number must not reset the optional font, which would be lost if the copy were
    // built from defaults.
    const MailCustomStyle radiusOnly = custom.copyWith({.radius = 4});
    EXPECT_EQ(radiusOnly.radius, 4);
    EXPECT_EQ(radiusOnly.bodyFontFamily, QStringLiteral("serif"));
    EXPECT_EQ(radiusOnly.copyWith({.bodyFontFamily = QStringLiteral("monospace")}).bodyFontFamily,
              QStringLiteral("monospace"));
}

// The ratio is (lighter + 0.05) / (darker + 0.05) in relative luminance. It runs from 1 for equal
// colours to 1.05 / 0.05 = 21 for black and white, and the order of the arguments does not matter.
TEST(MailInk, ContrastAndReadableInkVectors)
{
    EXPECT_NEAR(mailContrast(0xFF000000, 0xFFFFFFFF), 21.0, 1e-9);
    EXPECT_NEAR(mailContrast(0xFFFFFFFF, 0xFF000000), 21.0, 1e-9);
    EXPECT_DOUBLE_EQ(mailContrast(0xFF5263DC, 0xFF5263DC), 1.0);
    // These two neighbouring greys are where the better ink changes: 0x76 is read better with
    // black (4.62 to 4.54), 0x75 with white (4.61 to 4.56). The two ratios of a colour multiply to
    // 21, so the better one is at least the square root of 21, about 4.58. Black or white
    // therefore reaches 4.5 on any opaque background.
    EXPECT_NEAR(mailContrast(0xFF767676, 0xFF000000), 4.62, 0.01);
    EXPECT_NEAR(mailContrast(0xFF767676, 0xFFFFFFFF), 4.54, 0.01);
    EXPECT_NEAR(mailContrast(0xFF757575, 0xFF000000), 4.56, 0.01);
    EXPECT_NEAR(mailContrast(0xFF757575, 0xFFFFFFFF), 4.61, 0.01);

    struct Case {
        MailColor background;
        std::optional<MailColor> preferred;
        MailColor ink;
    };
    // A preferred ink is kept while it reads well, even if black or white would read better.
    // Otherwise, or without a preference, the better of black and white is taken. The same
    // 0xFF182238 is kept on white but replaced by white on the dark 0xFF10182B, so the answer
    // depends on the pair and not on the ink alone.
    const Case cases[] = {
        {0xFF767676, std::nullopt, 0xFF000000},
        {0xFF757575, std::nullopt, 0xFFFFFFFF},
        {0xFFFFFFFF, 0xFF182238, 0xFF182238},     // reads well: kept
        {0xFFFFFFFF, 0xFF999999, 0xFF000000},     // 2.8:1: replaced
        {0xFF10182B, 0xFF182238, 0xFFFFFFFF},
        {0xFF10182B, 0xFFB7C6D8, 0xFFB7C6D8},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mailReadableInk(c.background, c.preferred), c.ink) << std::hex << c.background;
}

TEST(MailAppearanceColours, DarknessSurfaceAndReaderStyle)
{
    MailCustomStyle grey;
    grey.background = 0xFF757575;
    // Darkness switches at the same pair of greys as the ink: 0x75, which takes white ink, is dark
    // and 0x76 is not. Moving one limit without the other would make isDark() and the chosen ink
    // disagree.
    EXPECT_TRUE(MailAppearance{.custom = grey}.isDark());
    grey.background = 0xFF767676;
    EXPECT_FALSE(MailAppearance{.custom = grey}.isDark());
    EXPECT_TRUE(MailAppearance{.palette = MailPalette::midnight}.isDark());
    // A custom style decides darkness, not the palette.
    EXPECT_FALSE((MailAppearance{.palette = MailPalette::midnight, .custom = MailCustomStyle{}}.isDark()));

    MailCustomStyle lowContrast;
    lowContrast.background = 0xFFFFFFFF;
    lowContrast.text = 0xFF000000;
    lowContrast.surface = 0xFF595959;  // about 3:1 against black
    EXPECT_EQ(MailAppearance{.custom = lowContrast}.surface(), 0xFFFFFFFFu);
    // 0xEE reaches about 18:1 against the black text, so this surface is kept where the grey
    // before it gave way to the background.
    lowContrast.surface = 0xFFEEEEEE;
    EXPECT_EQ(MailAppearance{.custom = lowContrast}.surface(), 0xFFEEEEEEu);
    EXPECT_EQ(MailAppearance{.palette = MailPalette::sand}.surface(), 0xFFFFFCF6u);

    // Without a custom style the reader style is put together from the palette: background,
    // surface and accent are pearl's, and the reader background is its surface. The reader text is
    // the ink chosen for that surface. The text field is not adapted and keeps the custom style's
    // default, 0xFF182238.
    const MailCustomStyle reader = MailAppearance{}.readerStyle();
    EXPECT_EQ(reader.background, 0xFFF5F6FCu);
    EXPECT_EQ(reader.surface, 0xFFFFFFFFu);
    EXPECT_EQ(reader.readerBackground, 0xFFFFFFFFu);
    EXPECT_EQ(reader.accent, 0xFF5263DCu);
    EXPECT_EQ(reader.text, 0xFF182238u);
    EXPECT_EQ(reader.readerText, 0xFF000000u);
    // The ink follows the dark surface and turns white, so the black of the pearl case is not a
    // constant.
    EXPECT_EQ(MailAppearance{.palette = MailPalette::midnight}.readerStyle().readerText, 0xFFFFFFFFu);
    // An existing custom style comes back unchanged, its text and reader colours included.
    EXPECT_EQ(MailAppearance{.custom = lowContrast}.readerStyle(), lowContrast);

    EXPECT_EQ(MailAppearance::fromPreset(MailThemePreset::arcadeDark),
              (MailAppearance{.palette = MailPalette::arcadeDark, .font = MailFont::bold, .layout = MailLayout::compact}));
}

// Fonts with a Quillet family keep that name on the platforms tried here. The others are generic
// in the table and are mapped to a face for each platform, for example editorial from serif to
// Georgia on Windows.
TEST(MailFontFamilies, PlatformFacesAndLookUps)
{
    EXPECT_EQ(mailFontFamilyForPlatform(MailFont::inter, MailPlatform::windows), QStringLiteral("Quilletinter"));
    EXPECT_EQ(mailFontFamilyForPlatform(MailFont::inter, MailPlatform::macOS), QStringLiteral("Quilletinter"));
    EXPECT_EQ(mailFontFamilyForPlatform(MailFont::editorial, MailPlatform::windows), QStringLiteral("Georgia"));
    EXPECT_EQ(mailFontFamilyForPlatform(MailFont::modern, MailPlatform::windows), QStringLiteral("Segoe UI"));
    EXPECT_EQ(mailFontFamilyForPlatform(MailFont::condensed, MailPlatform::linux),
              QStringLiteral("Liberation Sans Narrow"));
    EXPECT_EQ(mailFontFamilyForPlatform(MailFont::mono, MailPlatform::iOS), QStringLiteral("Menlo"));
    EXPECT_EQ(mailFontFamilyForPlatform(MailFont::airy, MailPlatform::android), QStringLiteral("sans-serif-light"));
    EXPECT_EQ(mailFontFamilyForPlatform(MailFont::bold, MailPlatform::fuchsia), QStringLiteral("sans-serif-medium"));
    EXPECT_EQ(mailFontByFamily(QStringLiteral("serif")), MailFont::editorial);
    // The lookup knows the generic family and not the platform face, so a name returned by
    // mailFontFamilyForPlatform may not lead back to its font. Names are matched with case, which
    // is why Inter finds nothing while inter would.
    EXPECT_EQ(mailFontByFamily(QStringLiteral("Georgia")), std::nullopt);
    EXPECT_EQ(mailFontByName(QStringLiteral("Inter")), std::nullopt);
    EXPECT_FALSE(isMailAssetFont(MailFont::mono));
    EXPECT_TRUE(isMailAssetFont(MailFont::inter));
}

// A second transcription of the constant tables, typed in their original
// table form and parsed here, so that a slip in either copy shows.
QList<QStringList> rows(const char* table)
{
    QList<QStringList> result;
    // Skipping empty parts drops the line break right after the opening of the raw string.
    // Non-ASCII characters in the preset labels need the source to be UTF-8, as the text is
    // decoded that way.
    for (const QString& line : QString::fromUtf8(table).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // A line starts and ends with a bar, so the split yields an empty cell at either end. Both
        // are removed, and index 0 is then the first real column. A bar inside a cell would shift
        // the columns after it.
        QStringList cells = line.trimmed().split(QLatin1Char('|'));
        cells.removeFirst();
        cells.removeLast();
        for (QString& cell : cells) {
            cell = cell.trimmed();
            // Cutting one character from each side assumes that a cell with an opening mark has a
            // closing one too. Numbers, yes or no, and colours carry no marks and stay as they
            // are.
            if (cell.startsWith(QLatin1Char('`')) || cell.startsWith(QLatin1Char('"')))
                cell = cell.mid(1, cell.size() - 2);
        }
        result.append(cells);
    }
    return result;
}

// Base 16 accepts the 0x prefix of the cells. Text that is no number gives 0, which no palette
// colour equals, so a mistyped cell shows up as a mismatch.
MailColor hex(const QString& text) { return MailColor(text.toUInt(nullptr, 16)); }

// The columns are enum value, name, label and family. The name is also the text written under the
// font key of a stored appearance, so renaming one makes stored settings fall back to the default
// font.
TEST(MailTables, FontsMatchTheirSecondTranscription)
{
    const auto expected = rows(R"(
| 0 | `modern` | "Modern" | "sans-serif" |
| 1 | `bold` | "Bold" | "sans-serif-medium" |
| 2 | `condensed` | "Condensed" | "sans-serif-condensed" |
| 3 | `airy` | "Airy" | "sans-serif-light" |
| 4 | `editorial` | "Editorial" | "serif" |
| 5 | `mono` | "Mono" | "monospace" |
| 6 | `inter` | "Inter" | "Quilletinter" |
| 7 | `opensans` | "Open Sans" | "Quilletopensans" |
| 8 | `lato` | "Lato" | "Quilletlato" |
| 9 | `montserrat` | "Montserrat" | "Quilletmontserrat" |
| 10 | `poppins` | "Poppins" | "Quilletpoppins" |
| 11 | `raleway` | "Raleway" | "Quilletraleway" |
| 12 | `nunito` | "Nunito" | "Quilletnunito" |
| 13 | `nunitosans` | "Nunito Sans" | "Quilletnunitosans" |
| 14 | `worksans` | "Work Sans" | "Quilletworksans" |
| 15 | `dmsans` | "DM Sans" | "Quilletdmsans" |
| 16 | `manrope` | "Manrope" | "Quilletmanrope" |
| 17 | `rubik` | "Rubik" | "Quilletrubik" |
| 18 | `quicksand` | "Quicksand" | "Quilletquicksand" |
| 19 | `karla` | "Karla" | "Quilletkarla" |
| 20 | `barlow` | "Barlow" | "Quilletbarlow" |
| 21 | `mulish` | "Mulish" | "Quilletmulish" |
| 22 | `outfit` | "Outfit" | "Quilletoutfit" |
| 23 | `jost` | "Jost" | "Quilletjost" |
| 24 | `figtree` | "Figtree" | "Quilletfigtree" |
| 25 | `plusjakartasans` | "Plus Jakarta Sans" | "Quilletplusjakartasans" |
| 26 | `lora` | "Lora" | "Quilletlora" |
| 27 | `merriweather` | "Merriweather" | "Quilletmerriweather" |
| 28 | `playfairdisplay` | "Playfair Display" | "Quilletplayfairdisplay" |
| 29 | `librebaskerville` | "Libre Baskerville" | "Quilletlibrebaskerville" |
| 30 | `cormorantgaramond` | "Cormorant Garamond" | "Quilletcormorantgaramond" |
| 31 | `crimsontext` | "Crimson Text" | "Quilletcrimsontext" |
| 32 | `spectral` | "Spectral" | "Quilletspectral" |
| 33 | `bitter` | "Bitter" | "Quilletbitter" |
| 34 | `ibmplexmono` | "IBM Plex Mono" | "Quilletibmplexmono" |
| 35 | `spacegrotesk` | "Space Grotesk" | "Quilletspacegrotesk" |
)");
    // Both sizes are asserted before the loop, because a shorter table on either side would be
    // read past its end. The suffixes match the unsigned size of the table and the signed size of
    // the QList.
    ASSERT_EQ(mailFonts().size(), 36u);
    ASSERT_EQ(expected.size(), 36);
    for (int i = 0; i < 36; ++i) {
        const MailFontInfo& font = mailFonts()[size_t(i)];
        // Entry i must hold the font with enum value i, so the table keeps the order of the enum
        // and a new font needs the same place in both.
        EXPECT_EQ(int(font.value), expected[i][0].toInt());
        EXPECT_EQ(mailFontName(font.value), expected[i][1]);
        EXPECT_EQ(mailFontLabel(font.value), expected[i][2]);
        EXPECT_EQ(mailFontFamily(font.value), expected[i][3]);
        // The way back from the name must find the same entry, which fails when two fonts share a
        // name.
        EXPECT_EQ(mailFontByName(expected[i][1]), font.value);
    }
}

// The columns are enum value, name, label, dark or not, then background, surface and accent as
// opaque ARGB. With no custom style the accent also seeds the theme's colour scheme, so a change
// to it reaches further than this table.
TEST(MailTables, PalettesMatchTheirSecondTranscription)
{
    const auto expected = rows(R"(
| 0 | `pearl` | "Pearl" | no | 0xFFF5F6FC | 0xFFFFFFFF | 0xFF5263DC |
| 1 | `frost` | "Frost" | no | 0xFFEAF6FB | 0xFFFFFFFF | 0xFF007F9C |
| 2 | `sand` | "Sand" | no | 0xFFFCF3EA | 0xFFFFFCF6 | 0xFFA96335 |
| 3 | `midnight` | "Midnight" | yes | 0xFF10182B | 0xFF1A2640 | 0xFF899DFF |
| 4 | `graphite` | "Graphite" | yes | 0xFF16191D | 0xFF252B31 | 0xFF94D2BA |
| 5 | `nebula` | "Nebula" | yes | 0xFF1C1634 | 0xFF2B224A | 0xFFC4A1FF |
| 6 | `ocean` | "Ocean" | yes | 0xFF071F2B | 0xFF103341 | 0xFF63D8CF |
| 7 | `lavender` | "Lavender" | no | 0xFFF1EDFC | 0xFFFCFAFF | 0xFF7150AE |
| 8 | `mint` | "Mint" | no | 0xFFEAF5EE | 0xFFF9FFFB | 0xFF207A52 |
| 9 | `rose` | "Rose" | no | 0xFFFCEEF1 | 0xFFFFFAFB | 0xFFAE4269 |
| 10 | `ember` | "Ember" | yes | 0xFF211710 | 0xFF32231A | 0xFFFFB777 |
| 11 | `forest` | "Forest" | yes | 0xFF0D2118 | 0xFF183526 | 0xFF88D6A3 |
| 12 | `proLight` | "Studio Light" | no | 0xFFF4F7FA | 0xFFFFFFFF | 0xFF155E9A |
| 13 | `proDark` | "Studio Dark" | yes | 0xFF111820 | 0xFF202B36 | 0xFF9CCBFF |
| 14 | `futureLight` | "Aurora Light" | no | 0xFFEAF7FB | 0xFFF9FEFF | 0xFF006B87 |
| 15 | `futureDark` | "Aurora Dark" | yes | 0xFF071A29 | 0xFF102C40 | 0xFF77D9F2 |
| 16 | `arcadeLight` | "Arcade Light" | no | 0xFFF5EEFF | 0xFFFFFBFF | 0xFF6423A5 |
| 17 | `arcadeDark` | "Arcade Dark" | yes | 0xFF1A0D2C | 0xFF2A1740 | 0xFFD2A8FF |
| 18 | `zizeVavaLight` | "ZizeVava Light" | no | 0xFFEAF3FB | 0xFFF8FBFF | 0xFF1769AA |
| 19 | `zizeVavaDark` | "ZizeVava Dark" | yes | 0xFF0B1B2B | 0xFF142B42 | 0xFF82C5FF |
| 20 | `gamerLight` | "Arcade Pop" | no | 0xFFFFF3E8 | 0xFFFFFCF7 | 0xFF9A4200 |
| 21 | `gamerDark` | "Arcade Neon" | yes | 0xFF191321 | 0xFF292037 | 0xFFFFB86B |
)");
    ASSERT_EQ(mailPalettes().size(), 22u);
    ASSERT_EQ(expected.size(), 22);
    for (int i = 0; i < 22; ++i) {
        const MailPaletteInfo& palette = mailPalettes()[size_t(i)];
        // Names the palette in failure output, as the index alone would have to be counted out in
        // the table.
        SCOPED_TRACE(palette.name);
        EXPECT_EQ(int(palette.value), expected[i][0].toInt());
        EXPECT_EQ(mailPaletteName(palette.value), expected[i][1]);
        EXPECT_EQ(mailPaletteLabel(palette.value), expected[i][2]);
        // Darkness is stored as a flag of its own beside the colours, so changing a background
        // from light to dark needs the flag changed along with it.
        EXPECT_EQ(palette.isDark, expected[i][3] == QLatin1String("yes"));
        EXPECT_EQ(palette.background, hex(expected[i][4]));
        EXPECT_EQ(palette.surface, hex(expected[i][5]));
        EXPECT_EQ(palette.accent, hex(expected[i][6]));
        EXPECT_EQ(mailPaletteByName(expected[i][1]), palette.value);
    }
}

// A preset combines a palette, a font and a layout under its own name, label and description.
// Preset and palette names are separate sets that overlap only in part: slate uses graphite and
// violet uses nebula, while midnight names both. Looking one up as the other would work for some
// presets and quietly give the default for others.
TEST(MailTables, PresetsAndLayoutsMatchTheirSecondTranscription)
{
    const auto expected = rows(R"(
| 0 | `everyday` | "Everyday Inbox" | "Clean, approachable email with spacious previews" | `pearl` | `modern` | `comfortable` |
| 1 | `workspace` | "Workspace Blue" | "Focused message lists for busy inboxes" | `frost` | `modern` | `compact` |
| 2 | `warm` | "Warm Minimal" | "Soft neutrals and comfortable reading" | `sand` | `modern` | `comfortable` |
| 3 | `midnight` | "Midnight Focus" | "Deep blue and clear high-contrast navigation" | `midnight` | `modern` | `compact` |
| 4 | `slate` | "Slate Professional" | "Quiet dark surfaces and readable messages" | `graphite` | `modern` | `comfortable` |
| 5 | `violet` | "Violet Mail" | "Expressive purple with organized message cards" | `nebula` | `modern` | `cards` |
| 6 | `ocean` | "Ocean Calm" | "Deep ocean blue with clear teal accents" | `ocean` | `modern` | `comfortable` |
| 7 | `lavender` | "Lavender Notes" | "Soft purple with calm white reading surfaces" | `lavender` | `modern` | `cards` |
| 8 | `mint` | "Mint Fresh" | "Light green with crisp, open message lists" | `mint` | `modern` | `comfortable` |
| 9 | `rose` | "Rose Paper" | "Warm pink accents on bright paper surfaces" | `rose` | `modern` | `cards` |
| 10 | `ember` | "Ember Night" | "Warm amber against deep brown surfaces" | `ember` | `modern` | `comfortable` |
| 11 | `forest` | "Forest Quiet" | "Deep woodland green with gentle mint accents" | `forest` | `modern` | `compact` |
| 12 | `studioLight` | "Studio Professional · Light" | "Balanced spacing and restrained blue accents" | `proLight` | `modern` | `comfortable` |
| 13 | `studioDark` | "Studio Professional · Dark" | "A precise, high-contrast dark workspace" | `proDark` | `modern` | `compact` |
| 14 | `auroraLight` | "Aurora · Light" | "Cool, luminous surfaces with cyan accents" | `futureLight` | `modern` | `cards` |
| 15 | `auroraDark` | "Aurora · Dark" | "Layered midnight blue with bright cyan detail" | `futureDark` | `modern` | `compact` |
| 16 | `arcadeLight` | "Arcade · Light" | "Playful violet surfaces with bold highlights" | `arcadeLight` | `bold` | `cards` |
| 17 | `arcadeDark` | "Arcade · Dark" | "Violet night surfaces with vivid lavender accents" | `arcadeDark` | `bold` | `compact` |
| 18 | `zizeVavaLight` | "ZizeVava · Light" | "Airy blue chat-style message conversations" | `zizeVavaLight` | `modern` | `zizeVava` |
| 19 | `zizeVavaDark` | "ZizeVava · Dark" | "Dark blue chat-style message conversations" | `zizeVavaDark` | `modern` | `zizeVava` |
| 20 | `gamerLight` | "Arcade Pop · Light" | "Warm orange accents and lively card surfaces" | `gamerLight` | `bold` | `cards` |
| 21 | `gamerDark` | "Arcade Neon · Dark" | "Warm neon accents over a deep gaming palette" | `gamerDark` | `bold` | `compact` |
)");
    ASSERT_EQ(mailThemePresets().size(), 22u);
    ASSERT_EQ(expected.size(), 22);
    for (int i = 0; i < 22; ++i) {
        const MailThemePresetInfo& preset = mailThemePresets()[size_t(i)];
        SCOPED_TRACE(preset.name);
        EXPECT_EQ(int(preset.value), expected[i][0].toInt());
        EXPECT_EQ(mailThemePresetName(preset.value), expected[i][1]);
        EXPECT_EQ(mailThemePresetLabel(preset.value), expected[i][2]);
        EXPECT_EQ(mailThemePresetDescription(preset.value), expected[i][3]);
        // The last three columns are compared by name, so a row can be read without knowing the
        // enum numbers.
        EXPECT_EQ(mailPaletteName(preset.palette), expected[i][4]);
        EXPECT_EQ(mailFontName(preset.font), expected[i][5]);
        EXPECT_EQ(mailLayoutName(preset.layout), expected[i][6]);
        // A preset replaces the whole appearance: ghost mode is off and there is no custom style,
        // which would otherwise hide the preset's palette.
        const MailAppearance appearance = MailAppearance::fromPreset(preset.value);
        EXPECT_FALSE(appearance.ghostMode);
        EXPECT_FALSE(appearance.custom);
    }

    // These rows have no number column, so the name is at index 0 here and the position in the
    // list stands in for the enum value.
    const auto layouts = rows(R"(
| `comfortable` | "Comfort" | "Spacious rows with previews" |
| `compact` | "Compact" | "More messages on screen" |
| `cards` | "Cards" | "Separated, readable cards" |
| `zizeVava` | "ZizeVava chat" | "Clean blue conversation bubbles" |
)");
    ASSERT_EQ(mailLayouts().size(), 4u);
    for (int i = 0; i < 4; ++i) {
        const MailLayout layout = mailLayouts()[size_t(i)].value;
        // As in the other tables, the place in the list has to equal the enum value.
        EXPECT_EQ(int(layout), i);
        EXPECT_EQ(mailLayoutName(layout), layouts[i][0]);
        EXPECT_EQ(mailLayoutLabel(layout), layouts[i][1]);
        EXPECT_EQ(mailLayoutDescription(layout), layouts[i][2]);
    }
    // Reader layouts and card styles have no text table, so one lookup by name and one by value
    // stand for them here. Both names also appear in the JSON of a custom style.
    EXPECT_EQ(mailReaderLayoutByName(QStringLiteral("spacious")), MailReaderLayout::spacious);
    EXPECT_EQ(mailCardStyleName(MailCardStyle::elevated), QStringLiteral("elevated"));
}

}  // namespace
