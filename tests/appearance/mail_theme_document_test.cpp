/*
 * Checks how a mail theme is written as JSON text and read back, from the exact characters
 * produced to the failure expected for bad input. document() splices raw JSON fragments into a
 * theme envelope, so a test can break one part and leave the rest valid. Decoded results are
 * compared directly, while failureOf() turns a thrown exception into a short text that a table row
 * can hold. The tests share no mutable state and do not depend on their order.
 */
#include "core/errors.h"
#include "data/appearance/mail_theme_document.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// Returns an empty string when run() completes, so an empty expected failure means success.
// Exceptions of other types are not caught here and reach GoogleTest, which fails the test.
QString failureOf(const std::function<void()>& run)
{
    try {
        run();
    } catch (const FormatException& error) {
        // A parse error is cut down to its fixed start, so the expected texts do not depend on the
        // detail that follows it. Other messages are compared whole.
        return error.message().startsWith(QStringLiteral("Invalid JSON")) ? QStringLiteral("Invalid JSON")
                                                                           : error.message();
    } catch (const TypeError&) {
        return QStringLiteral("TypeError");
    }
    return {};
}

// The arguments are JSON source, not plain values: a text name brings its own quotes, and passing
// 7 yields a name of the wrong type. The three-argument arg() fills all places in one pass, so a
// percent sign inside a fragment is not taken for a placeholder.
QString document(const QString& appearance, const QString& name = QStringLiteral("\"Work\""),
                 const QString& version = QStringLiteral("1"))
{
    return QStringLiteral(R"({"format":"quillet-pro-theme","version":%1,"name":%2,"appearance":%3})")
        .arg(version, name, appearance);
}

const QString kPlain = QStringLiteral(R"({"palette":"pearl","font":"modern","layout":"comfortable"})");

TEST(MailThemeDocument, EncodesTheExactIndentedLayout)
{
    MailCustomStyle custom;
    custom.bodyFontFamily = QStringLiteral("Quilletlora");
    // The output holds six hex digits, so the leading FF (alpha) is dropped and 0xFFAB12CD becomes
    // #AB12CD.
    custom.accent = 0xFFAB12CD;
    const MailAppearance appearance{
        .palette = MailPalette::mint, .font = MailFont::inter, .layout = MailLayout::cards, .ghostMode = true,
        .custom = custom};
    // The whole text is compared, which fixes key order, two-space indentation, the ".0" on whole
    // reals and the absence of a final newline. Ghost mode is on in the input but has no key in
    // the output.
    EXPECT_EQ(MailThemeDocument::encode(QStringLiteral("  Work  "), appearance), QStringLiteral(R"({
  "format": "quillet-pro-theme",
  "version": 1,
  "name": "Work",
  "appearance": {
    "palette": "mint",
    "font": "inter",
    "layout": "cards",
    "custom": {
      "background": "#F4F7FC",
      "surface": "#FFFFFF",
      "accent": "#AB12CD",
      "text": "#182238",
      "readerBackground": "#FFFFFF",
      "readerText": "#202B3D",
      "bodyFontFamily": "Quilletlora",
      "textScale": 1.0,
      "bodySize": 16.0,
      "lineHeight": 1.65,
      "radius": 18.0,
      "readerWidth": 780.0,
      "readerLayout": "paper",
      "cardStyle": "outlined"
    }
  }
})"));
    // With no custom style the "custom" key is left out rather than written as null.
    EXPECT_EQ(MailThemeDocument::encode(QStringLiteral("Plain"), MailAppearance{}), QStringLiteral(R"({
  "format": "quillet-pro-theme",
  "version": 1,
  "name": "Plain",
  "appearance": {
    "palette": "pearl",
    "font": "modern",
    "layout": "comfortable"
  }
})"));
}

TEST(MailThemeDocument, RoundTripDropsGhostModeAndTrimsTheName)
{
    MailCustomStyle custom;
    custom.radius = 3;
    custom.cardStyle = MailCardStyle::elevated;
    const MailAppearance appearance{.palette = MailPalette::ember, .font = MailFont::bitter,
                                    .layout = MailLayout::zizeVava, .ghostMode = true, .custom = custom};
    const auto [decoded, name] = MailThemeDocument::decode(MailThemeDocument::encode(QStringLiteral(" Ember "), appearance));
    EXPECT_EQ(name, QStringLiteral("Ember"));
    // Ghost mode is the one appearance field expected to change, because encoding does not write
    // it; the custom radius and card style must survive.
    EXPECT_EQ(decoded, appearance.copyWith({.ghostMode = false}));

    const auto [plain, plainName] = MailThemeDocument::decode(document(kPlain));
    EXPECT_FALSE(plain.custom);
    EXPECT_EQ(plainName, QStringLiteral("Work"));

    // Ghost mode is ignored on reading too, so a theme text cannot switch it on.
    const QString ghost = QStringLiteral(R"({"palette":"pearl","font":"modern","layout":"comfortable","ghostMode":true})");
    EXPECT_FALSE(MailThemeDocument::decode(document(ghost)).first.ghostMode);
    EXPECT_NO_THROW(MailThemeDocument::decode(document(kPlain, QStringLiteral("\"Work\""), QStringLiteral("1.0"))));
    // 60 characters before trimming are allowed and trimmed.
    const QString padded = QStringLiteral("\"  %1  \"").arg(QString(56, QLatin1Char('n')));
    // Two spaces, 56 letters and two spaces make exactly 60 characters.
    EXPECT_EQ(MailThemeDocument::decode(document(kPlain, padded)).second, QString(56, QLatin1Char('n')));
}

TEST(MailThemeDocument, DecodeFailures)
{
    const QString unsupported = QStringLiteral("Not a supported Quillet Pro theme");
    const QString n61 = QStringLiteral("\"%1\"").arg(QString(61, QLatin1Char('n')));
    // One space, 58 letters and two spaces make 61 characters. The name is refused although it
    // would trim to 58, so the length must be checked before trimming.
    const QString trimsTo58 = QStringLiteral("\" %1  \"").arg(QString(58, QLatin1Char('n')));
    struct Case {
        QString text;
        QString failure;
    };
    // A missing value fails like an unknown one, and names match by exact case. With both font and
    // layout missing, the font is reported, so it is checked first. The last row expects no
    // failure: "sans-serif" is accepted where "Arial" is not.
    const Case cases[] = {
        {QStringLiteral("{not json"), QStringLiteral("Invalid JSON")},
        {QStringLiteral("[]"), unsupported},
        {QStringLiteral(R"({"format":"Quillet-Pro-Theme","version":1,"name":"W","appearance":{}})"), unsupported},
        {document(kPlain, QStringLiteral("\"Work\""), QStringLiteral("2")), unsupported},
        {document(kPlain, QStringLiteral("\"Work\""), QStringLiteral("\"1\"")), unsupported},
        {document(kPlain, QStringLiteral("\"   \"")), unsupported},
        {document(kPlain, QStringLiteral("7")), unsupported},
        {QStringLiteral(R"({"format":"quillet-pro-theme","version":1,"appearance":{}})"), unsupported},
        {document(kPlain, n61), unsupported},
        {document(kPlain, trimsTo58), unsupported},
        {document(QStringLiteral("[]")), unsupported},
        {document(QStringLiteral(R"({"palette":"pearl"})")), QStringLiteral("Unknown theme font")},
        {document(QStringLiteral(R"({"font":"modern","layout":"cards"})")), QStringLiteral("Unknown theme palette")},
        {document(QStringLiteral(R"({"font":"modern","palette":"zerirEvodUzad","layout":"cards"})")),
         QStringLiteral("Unknown theme palette")},
        {document(QStringLiteral(R"({"font":"modern","palette":"pearl","layout":null})")),
         QStringLiteral("Unknown theme layout")},
        {document(QStringLiteral(R"({"font":"Modern","palette":"pearl","layout":"cards"})")),
         QStringLiteral("Unknown theme font")},
        {document(QStringLiteral(R"({"font":"modern","palette":"pearl","layout":"cards","custom":[]})")),
         QStringLiteral("TypeError")},
        {document(QStringLiteral(R"({"font":"modern","palette":"pearl","layout":"cards","custom":{"surface":"#12"}})")),
         QStringLiteral("Invalid theme color: surface")},
        {document(QStringLiteral(R"({"font":"modern","palette":"pearl","layout":"cards","custom":{"bodyFontFamily":"Arial"}})")),
         QStringLiteral("Unknown reader font")},
        {document(QStringLiteral(R"({"font":"modern","palette":"pearl","layout":"cards","custom":{"bodyFontFamily":"sans-serif"}})")),
         QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(failureOf([&] { MailThemeDocument::decode(c.text); }), c.failure);
    }
}

// Pads a valid document with spaces (outside the JSON value) to `bytes` in UTF-8;
// `wide` puts a three-byte character into the name as well.
QString documentOfSize(qsizetype bytes, bool wide)
{
    QString text = document(kPlain, wide ? QStringLiteral("\"W\u20AC\"") : QStringLiteral("\"W\""));
    // A space is one byte in UTF-8, so the number of missing bytes is also the number of spaces to
    // add. The requested size must not be below that of the unpadded document.
    text += QString(bytes - text.toUtf8().size(), QLatin1Char(' '));
    return text;
}

TEST(MailThemeDocument, SizeLimitCountsUtf8Bytes)
{
    for (bool wide : {false, true}) {
        const QString fits = documentOfSize(65536, wide);
        // Confirms the padding first; if it were off, the two checks below would not sit on either
        // side of the limit.
        ASSERT_EQ(fits.toUtf8().size(), 65536);
        EXPECT_NO_THROW(MailThemeDocument::decode(fits));
        const QString over = documentOfSize(65537, wide);
        EXPECT_EQ(failureOf([&] { MailThemeDocument::decode(over); }), QStringLiteral("Theme file is too large"));
    }
    // Counted in UTF-8 bytes, not characters: fewer than 65,536 characters can be too many bytes.
    QString wideName = document(kPlain, QStringLiteral("\"W\""));
    // Each added letter takes two bytes, and the extra one makes up for the rounding down. From a
    // 100-byte document, 65437 / 2 + 1 gives 32719 letters, or 65538 bytes in total. The letters
    // follow the JSON value and would not parse, so the expected message also requires the size
    // check to come before parsing.
    wideName += QString((65537 - wideName.toUtf8().size()) / 2 + 1, QChar(0x00E9));
    EXPECT_LT(wideName.size(), 65536);
    EXPECT_EQ(failureOf([&] { MailThemeDocument::decode(wideName); }), QStringLiteral("Theme file is too large"));
}

}  // namespace
