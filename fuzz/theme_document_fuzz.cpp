// A theme file picked from anywhere, read as the theme editor imports it:
// strict UTF-8, then the document. It is refused with a format or type error,
// or gives an appearance without Ghost Mode and a trimmed name of at most 60
// characters that encode and decode back unchanged.
#include "core/errors.h"
#include "core/utf8.h"
#include "data/appearance/mail_theme_document.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::optional<QString> text =
        decodeStrictUtf8(QByteArrayView(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    if (!text)
        return 0;
    std::pair<MailAppearance, QString> decoded;
    try {
        decoded = MailThemeDocument::decode(*text);
    } catch (const FormatException&) {
        return 0;
    } catch (const TypeError&) {
        return 0;
    }
    const auto& [appearance, name] = decoded;
    if (appearance.ghostMode || name.isEmpty() || name != name.trimmed()
        || name.size() > MailThemeDocument::maxNameLength)
        __builtin_trap();
    if (text->toUtf8().size() > MailThemeDocument::maxBytes)
        __builtin_trap();
    const auto again = MailThemeDocument::decode(MailThemeDocument::encode(name, appearance));
    if (!(again.first == appearance) || again.second != name)
        __builtin_trap();
    return 0;
}
