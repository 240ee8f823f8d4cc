/*
 * Puts nlohmann's JSON behind Qt strings and two kinds of failure: FormatException for text that
 * is not acceptable JSON, TypeError for a value of the wrong type. Text is checked for broken
 * UTF-16 and turned into bytes; bytes are checked for NUL and for nesting depth, and only then
 * reach the parser, whose exceptions are reworded so that they do not quote the input. The typed
 * reads look their key up through member() and convert texts with qstr(), so they treat missing
 * keys and encoding alike.
 */
#include "core/json.h"

#include "core/errors.h"

#include <QStringDecoder>

#include <cstring>

namespace {

// Deeper documents are refused: our own records are a few levels deep, and
// copying or writing a hostile nesting would recurse without bound.
constexpr int maxNestingDepth = 512;

// nlohmann's parse error texts end in "; last read: '<input>'" – that part may
// quote a stored secret, so only the fixed text before it is kept.
QString safeParseErrorText(const char* what)
{
    std::string text(what);
    const auto prefixEnd = text.find("] ");
    if (text.rfind("[json.exception.", 0) == 0 && prefixEnd != std::string::npos)
        text.erase(0, prefixEnd + 2);
    // Searched after the prefix is gone, since that erase shifts the offsets. Everything to the
    // end goes, including any "expected" part behind the quoted input.
    const auto lastRead = text.find("; last read:");
    if (lastRead != std::string::npos)
        text.erase(lastRead);
    return QString::fromStdString(text);
}

// The nesting is measured on the bytes before parsing: nlohmann's callback
// parser could do it, but it rescans the enclosing array each time an element
// closes, which makes a long array of records quadratic to read.
void checkNesting(const char* begin, const char* end)
{
    // Counts the brackets open at once: 512 pass and the 513th throws.
    int depth = 0;
    bool inString = false;
    for (const char* p = begin; p < end; ++p) {
        // Comparing single bytes is enough in UTF-8, because every byte of a multi-byte character
        // is 0x80 or above and cannot look like a quote or a bracket.
        const char c = *p;
        if (inString) {
            // The byte after a backslash is skipped so that an escaped quote does not end the
            // string: ["a\"["] counts one level, not two.
            if (c == '\\')
                ++p;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxNestingDepth)
                throw FormatException(QStringLiteral("Invalid JSON: nested deeper than %1 levels").arg(maxNestingDepth));
        } else if (c == ']' || c == '}') {
            // A stray closer can take the depth below zero. That does not let deep nesting
            // through, because the parser stops at the same stray bracket.
            --depth;
        }
    }
}

Json parseUtf8(const char* begin, const char* end)
{
    // The parser takes a NUL byte for the end of the input and would accept
    // whatever follows it; JSON text never holds one.
    if (const void* nul = std::memchr(begin, 0, size_t(end - begin)))
        throw FormatException(QStringLiteral("Invalid JSON: a NUL byte at byte %1")
                                  .arg(static_cast<const char*>(nul) - begin));
    checkNesting(begin, end);
    // The derived exception types come before Json::exception, which would otherwise catch them
    // first and lose the detail.
    try {
        return Json::parse(begin, end, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    } catch (const Json::parse_error& error) {
        throw FormatException(QStringLiteral("Invalid JSON: ") + safeParseErrorText(error.what()));
    } catch (const Json::out_of_range&) {
        // nlohmann's own text quotes the number here, so it is left out. 1e999, too large for a
        // double, ends up in this branch.
        throw FormatException(QStringLiteral("Invalid JSON: a number is out of range"));
    } catch (const Json::exception&) {
        throw FormatException(QStringLiteral("Invalid JSON"));
    }
}

// Only builds the text; the caller throws it. An example is: "port" holds text where an integer
// was expected.
QString typeError(std::string_view key, const Json& found, const char* expected)
{
    return QStringLiteral("\"%1\" holds %2 where %3 was expected")
        .arg(QString::fromUtf8(key.data(), qsizetype(key.size())), jsonTypeName(found),
             QString::fromLatin1(expected));
}

}  // namespace

Json parseJson(const QByteArray& utf8)
{
    return parseUtf8(utf8.constData(), utf8.constData() + utf8.size());
}

Json parseJson(const QString& text)
{
    // This has to run before toUtf8(), which would replace a lone surrogate and let altered text
    // parse. Positions count UTF-16 units: in "a", a surrogate pair, then a lone surrogate, the
    // error names 3.
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            ++i;
        } else if (c.isSurrogate()) {
            throw FormatException(
                QStringLiteral("Invalid JSON: lone surrogate at character %1").arg(i));
        }
    }
    return parseJson(text.toUtf8());
}

QByteArray jsonBytes(const Json& value, int indent)
{
    // Any negative indent becomes -1, the compact form, while 0 still breaks lines but adds no
    // spaces. The replace handler matters because the default one throws on invalid UTF-8.
    const std::string text = value.dump(indent < 0 ? -1 : indent, ' ', /*ensure_ascii=*/false,
                                        Json::error_handler_t::replace);
    return QByteArray(text.data(), qsizetype(text.size()));
}

QString jsonText(const Json& value, int indent)
{
    return QString::fromUtf8(jsonBytes(value, indent));
}

std::string toStdString(const QString& text)
{
    // Qt would write "?" for a lone surrogate; U+FFFD says plainly that something was lost.
    QString repaired;
    // Points at the caller's text until the first lone surrogate is met, so text without one is
    // not modified or detached.
    const QString* source = &text;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            ++i;
        } else if (c.isSurrogate()) {
            if (source == &text) {
                repaired = text;
                source = &repaired;
            }
            // One unit replaces one unit, so positions in the copy keep matching those in the text
            // being scanned.
            repaired[i] = QChar(QChar::ReplacementCharacter);
        }
    }
    const QByteArray utf8 = source->toUtf8();
    return std::string(utf8.constData(), size_t(utf8.size()));
}

QString qstr(const std::string& utf8)
{
    // QString::fromUtf8 would drop a leading U+FEFF, losing a character of stored text.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    // The decoder returns a proxy that does the decoding when it is converted to QString. The
    // declared return type forces that here, while the decoder and the bytes still exist.
    return decoder(QByteArrayView(utf8.data(), qsizetype(utf8.size())));
}

QString jsonTypeName(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::null: return QStringLiteral("null");
    case Json::value_t::object: return QStringLiteral("an object");
    case Json::value_t::array: return QStringLiteral("an array");
    case Json::value_t::string: return QStringLiteral("text");
    case Json::value_t::boolean: return QStringLiteral("a boolean");
    // nlohmann parses a non-negative integer as unsigned and a negative one as signed; the error
    // texts do not tell them apart.
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return QStringLiteral("an integer");
    case Json::value_t::number_float: return QStringLiteral("a real number");
    case Json::value_t::binary: return QStringLiteral("binary data");
    case Json::value_t::discarded: break;
    }
    return QStringLiteral("nothing");
}

namespace json {

// The pointer leads into `object`, so it must not outlive it or be kept while members are added or
// removed. A member holding JSON null gives a non-null pointer, which is why callers test for
// both.
const Json* member(const Json& object, std::string_view key)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &*it;
}

void requireObject(const Json& value, const QString& what)
{
    if (!value.is_object())
        throw TypeError(QStringLiteral("%1 is %2, not an object").arg(what, jsonTypeName(value)));
}

// A non-object is reported as a missing key here; call requireObject first when the two must be
// told apart. A null member gets the type error.
QString requiredString(const Json& object, std::string_view key)
{
    const Json* value = member(object, key);
    if (value == nullptr)
        throw TypeError(QStringLiteral("\"%1\" is missing").arg(QString::fromUtf8(key.data(), qsizetype(key.size()))));
    if (!value->is_string())
        throw TypeError(typeError(key, *value, "text"));
    return qstr(value->get_ref<const std::string&>());
}

// Only missing or null takes the fallback; an empty text is returned as it is.
QString optionalString(const Json& object, std::string_view key, const QString& fallback)
{
    std::optional<QString> text = optionalNullableString(object, key);
    return text ? *text : fallback;
}

std::optional<QString> optionalNullableString(const Json& object, std::string_view key)
{
    const Json* value = member(object, key);
    if (value == nullptr || value->is_null())
        return std::nullopt;
    if (!value->is_string())
        throw TypeError(typeError(key, *value, "text"));
    return qstr(value->get_ref<const std::string&>());
}

// Nothing is coerced: 0, 1 and "true" all throw.
bool optionalBool(const Json& object, std::string_view key, bool fallback)
{
    const Json* value = member(object, key);
    if (value == nullptr || value->is_null())
        return fallback;
    if (!value->is_boolean())
        throw TypeError(typeError(key, *value, "a boolean"));
    return value->get<bool>();
}

bool isTrue(const Json& object, std::string_view key)
{
    const Json* value = member(object, key);
    // The type test must come before get, which throws on a value that is not a boolean.
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::optional<qint64> optionalInt(const Json& object, std::string_view key)
{
    const Json* value = member(object, key);
    if (value == nullptr || value->is_null())
        return std::nullopt;
    // Must come before the is_number_integer test, which is true for unsigned values as well.
    // There 9223372036854775808 would turn into a negative number instead of being refused.
    if (value->is_number_unsigned()) {
        const auto n = value->get<std::uint64_t>();
        if (n > std::uint64_t(std::numeric_limits<qint64>::max()))
            throw TypeError(QStringLiteral("\"%1\" holds an integer beyond the 64-bit range")
                                .arg(QString::fromUtf8(key.data(), qsizetype(key.size()))));
        return qint64(n);
    }
    if (value->is_number_integer())
        return qint64(value->get<std::int64_t>());
    // An integer too large even for 64 unsigned bits also ends here, because nlohmann parses it as
    // a real.
    throw TypeError(typeError(key, *value, "an integer"));
}

QStringList stringElements(const Json& object, std::string_view key)
{
    QStringList result;
    const Json* value = member(object, key);
    if (value == nullptr || !value->is_array())
        return result;
    for (const Json& element : *value) {
        // Other elements are dropped without a gap: ["a", 1, "b"] gives "a", "b", so positions in
        // the result need not match those in the array.
        if (element.is_string())
            result.append(qstr(element.get_ref<const std::string&>()));
    }
    return result;
}

}  // namespace json
