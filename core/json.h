#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

// Every JSON value of the program: keys keep the order they were written in,
// integers stay distinct from reals (16.0 is written as "16.0").
using Json = nlohmann::ordered_json;

// Reads one JSON document. Bytes must be valid UTF-8 (no U+FFFD repair), a
// string escape must not name a lone surrogate, and nothing but white space
// may follow the value; a UTF-8 byte-order mark before it is skipped (files
// saved by Windows editors carry one). Throws FormatException whose text says what was wrong
// and at which byte; the text never quotes the input.
Json parseJson(const QByteArray& utf8);
// The same for text; a lone surrogate in the text is a FormatException too.
Json parseJson(const QString& text);

// The JSON text of `value`: compact when indent < 0, else pretty with that many
// spaces per level. Non-ASCII is written as is. A std::string that is not valid
// UTF-8 (it cannot come from toStdString) is written with U+FFFD in place of the
// bad bytes rather than failing.
QString jsonText(const Json& value, int indent = -1);
QByteArray jsonBytes(const Json& value, int indent = -1);

// UTF-8 conversions between Qt text and the strings nlohmann holds (a leading
// U+FEFF is kept as a character). A lone
// surrogate in `text` becomes U+FFFD, so a Json never holds invalid UTF-8.
std::string toStdString(const QString& text);
QString qstr(const std::string& utf8);

// The JSON type name used in error texts ("string", "number", "object", ...).
QString jsonTypeName(const Json& value);

// Typed reads of object members with one strictness everywhere: a missing key
// or a JSON null takes the fallback; a value of another type throws TypeError
// naming the key and the types, never the value itself (it may be a secret).
namespace json {

// The member `key` of `object`, or null when `object` is not an object or has no such key.
const Json* member(const Json& object, std::string_view key);

// Throws TypeError unless `value` is a JSON object; `what` names it in the text.
void requireObject(const Json& value, const QString& what);

// Text that must be present: missing, null or another type throws TypeError.
QString requiredString(const Json& object, std::string_view key);
// Text that may be missing or null (-> fallback); another type throws TypeError.
QString optionalString(const Json& object, std::string_view key, const QString& fallback = {});
// Like optionalString, but missing or null gives no value.
std::optional<QString> optionalNullableString(const Json& object, std::string_view key);
// A flag that may be missing or null (-> fallback); another type throws TypeError.
bool optionalBool(const Json& object, std::string_view key, bool fallback = false);
// True only when the member is the JSON boolean true; never throws.
bool isTrue(const Json& object, std::string_view key);
// A whole number that may be missing or null (-> no value). A real (even 42.0),
// text or any other type throws TypeError, as does an integer beyond qint64.
std::optional<qint64> optionalInt(const Json& object, std::string_view key);
// The text elements of the member when it is an array, in order; anything else
// (missing, null, text, object) gives an empty list. Never throws.
QStringList stringElements(const Json& object, std::string_view key);

}  // namespace json
