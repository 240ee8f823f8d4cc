/*
 * Writes an appearance as a named, versioned JSON theme and reads such a text back under strict
 * checks. Decoding goes from the outside in: size, JSON syntax, envelope fields, the names of
 * font, palette and layout, and then the appearance itself. The first check that fails throws, so
 * a result is returned only when the whole document has passed. Ghost mode does not travel with a
 * theme: encoding removes it and decoding forces it off.
 */
#include "data/appearance/mail_theme_document.h"

#include "core/errors.h"

const QString MailThemeDocument::format = QStringLiteral("quillet-pro-theme");

namespace {

const QString kUnsupported = QStringLiteral("Not a supported Quillet Pro theme");

bool isVersionOne(const Json& value)
{
    // Integers and reals are tested apart because converting 1.5 to an integer would cut it to 1.
    // So 1 and 1.0 pass, while 1.5 and the string "1" do not.
    if (value.is_number_integer() || value.is_number_unsigned())
        return value.get<long long>() == 1;
    return value.is_number_float() && value.get<double>() == 1.0;
}

// The value must be the exact name of a table entry.
template <class E>
void requireKnownName(const Json& appearance, const char* key, std::optional<E> (*byName)(const QString&))
{
    // A missing key, a value that is not a string and an unlisted name all give the same error, so
    // none of them can pass as a default.
    const Json* value = json::member(appearance, key);
    if (!value || !value->is_string() || !byName(qstr(value->get_ref<const std::string&>())))
        throw FormatException(QStringLiteral("Unknown theme ") + QLatin1String(key));
}

}  // namespace

QString MailThemeDocument::encode(const QString& name, const MailAppearance& appearance)
{
    Json appearanceJson = appearance.toJson();
    appearanceJson.erase("ghostMode");
    Json document = Json::object();
    document["format"] = toStdString(format);
    document["version"] = version;
    document["name"] = toStdString(name.trimmed());
    document["appearance"] = std::move(appearanceJson);
    return jsonText(document, 2);
}

std::pair<MailAppearance, QString> MailThemeDocument::decode(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    // The limit counts UTF-8 bytes, not characters, and is tested before parsing so that an
    // oversized text costs no parse. Exactly 65536 bytes still pass.
    if (utf8.size() > maxBytes)
        throw FormatException(QStringLiteral("Theme file is too large"));
    const Json document = parseJson(utf8);

    if (!document.is_object())
        throw FormatException(kUnsupported);
    const Json* formatValue = json::member(document, "format");
    const Json* versionValue = json::member(document, "version");
    const Json* nameValue = json::member(document, "name");
    const Json* appearanceValue = json::member(document, "appearance");
    if (!formatValue || !formatValue->is_string() || qstr(formatValue->get_ref<const std::string&>()) != format)
        throw FormatException(kUnsupported);
    if (!versionValue || !isVersionOne(*versionValue))
        throw FormatException(kUnsupported);
    if (!nameValue || !nameValue->is_string())
        throw FormatException(kUnsupported);
    const QString name = qstr(nameValue->get_ref<const std::string&>());
    // The length is taken before trimming, so surrounding spaces count towards the 60, while a
    // name of spaces alone is refused.
    if (name.trimmed().isEmpty() || name.size() > maxNameLength)
        throw FormatException(kUnsupported);
    if (!appearanceValue || !appearanceValue->is_object())
        throw FormatException(kUnsupported);

    // The document is const, so the appearance is copied before ghost mode is overwritten below.
    Json appearanceJson = *appearanceValue;
    requireKnownName<MailFont>(appearanceJson, "font", &mailFontByName);
    requireKnownName<MailPalette>(appearanceJson, "palette", &mailPaletteByName);
    requireKnownName<MailLayout>(appearanceJson, "layout", &mailLayoutByName);
    appearanceJson["ghostMode"] = false;
    const MailAppearance appearance = MailAppearance::fromJson(appearanceJson);
    // The custom style's own reading limits only the type and length of the font; here the family
    // must also be one that mailFontByFamily knows.
    if (appearance.custom && appearance.custom->bodyFontFamily
        && !mailFontByFamily(*appearance.custom->bodyFontFamily))
        throw FormatException(QStringLiteral("Unknown reader font"));
    return {appearance, name.trimmed()};
}
