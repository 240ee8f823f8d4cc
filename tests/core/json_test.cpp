/*
 * Pins down the JSON layer: strict parsing, writing to text, and typed access to the members of an
 * object. Parsing refuses input that is not exact JSON in valid UTF-8 and reports it as a
 * FormatException without quoting the input. Writing is lenient instead and replaces text that is
 * not valid Unicode, so it does not fail. The getters work on a parsed record and raise a
 * TypeError when a value has the wrong type.
 */
#include "core/errors.h"
#include "core/json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Stops at the first NUL, as the text is a C string. Inputs that contain a NUL are therefore built
// with an explicit length in the table below.
QByteArray bytes(const char* text) { return QByteArray(text); }

TEST(JsonParse, KeepsKeyOrderAndTellsIntegersFromReals)
{
    // The keys are out of alphabetical order on purpose, so a sorting container would be caught.
    // The value of "big" is 2^64 - 1, which does not fit a signed 64-bit integer and must still
    // come back digit for digit.
    const Json value = parseJson(bytes(R"({"z":1,"a":1.0,"m":-3,"big":18446744073709551615})"));
    std::vector<std::string> keys;
    for (const auto& [key, unused] : value.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m", "big"}));
    EXPECT_TRUE(value["z"].is_number_integer());
    EXPECT_TRUE(value["a"].is_number_float());
    EXPECT_TRUE(value["m"].is_number_integer());
    EXPECT_EQ(jsonText(value), QStringLiteral(R"({"z":1,"a":1.0,"m":-3,"big":18446744073709551615})"));
}

TEST(JsonParse, SkipsALeadingByteOrderMarkOnly)
{
    // The mark is the three bytes EF BB BF. It is skipped at the very start; after the value, or
    // behind a space, it counts as stray input.
    EXPECT_TRUE(parseJson(bytes("\xef\xbb\xbf{}")).is_object());
    EXPECT_THROW(parseJson(bytes("{}\xef\xbb\xbf")), FormatException);
    EXPECT_THROW(parseJson(bytes(" \xef\xbb\xbf{}")), FormatException);
}

TEST(JsonParse, ReadsEscapedSurrogatePairsAndRawUtf8)
{
    // The doubled backslashes leave the escapes for the JSON parser. D83D and DE00 combine to
    // 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600. The second element holds the raw UTF-8 bytes of
    // two characters.
    const Json value = parseJson(bytes("[\"\\ud83d\\ude00\", \"\xc3\xa4\xe2\x82\xac\"]"));
    EXPECT_EQ(qstr(value[0].get<std::string>()), QStringLiteral("\U0001F600"));
    EXPECT_EQ(qstr(value[1].get<std::string>()), QStringLiteral("\u00e4\u20ac"));
}

struct BadInput {
    // Becomes part of the generated test name, so it must be unique and consist of letters, digits
    // or underscores.
    const char* name;
    QByteArray input;
};

class JsonParseRejects : public testing::TestWithParam<BadInput> {};

TEST_P(JsonParseRejects, WithFormatException)
{
    EXPECT_THROW(parseJson(GetParam().input), FormatException);
}

// The byte rows break UTF-8 in distinct ways: C0 AF is a two-byte form of "/", ED A0 80 encodes
// the surrogate D800, and F4 90 80 80 would be 0x110000, one past the last code point. 1e999 is
// beyond the range of a double. The length 10 in the NUL row counts the two braces, the NUL and
// the seven characters after it, so the parser sees the text behind the NUL.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonParseRejects,
    testing::Values(BadInput{"empty", QByteArray()}, BadInput{"whitespace", bytes("  \n")},
                    BadInput{"invalidByte", bytes("\"a\xff\"")},
                    BadInput{"overlongSlash", bytes("\"\xc0\xaf\"")},
                    BadInput{"encodedSurrogate", bytes("\"\xed\xa0\x80\"")},
                    BadInput{"truncatedSequence", bytes("\"\xe2\x82\"")},
                    BadInput{"aboveUnicode", bytes("\"\xf4\x90\x80\x80\"")},
                    BadInput{"latin1Text", bytes("\"caf\xe9\"")},
                    BadInput{"nonAsciiOutsideString", bytes("[1,\xc3\xa4]")},
                    BadInput{"loneHighEscape", bytes(R"(["\ud800"])")},
                    BadInput{"loneLowEscape", bytes(R"(["\udc00x"])")},
                    BadInput{"trailingGarbage", bytes("{} x")}, BadInput{"twoValues", bytes("1 2")},
                    BadInput{"trailingComma", bytes("[1,]")}, BadInput{"comment", bytes("[1] // c")},
                    BadInput{"singleQuotes", bytes("{'a':1}")}, BadInput{"nan", bytes("NaN")},
                    BadInput{"hugeExponent", bytes("1e999")}, BadInput{"unclosed", bytes("{\"a\":")},
                    BadInput{"controlCharInString", bytes("\"a\tb\"")},
                    BadInput{"nulAfterValue", QByteArray("{}\0{\"b\":1}", 10)},
                    BadInput{"nulAlone", QByteArray("\0", 1)}),
    [](const testing::TestParamInfo<BadInput>& param) { return std::string(param.param.name); });

TEST(JsonParse, ErrorTextNeverQuotesTheInput)
{
    // Three different faults near the same word: an invalid byte after it, no quotes around it,
    // and an unclosed string.
    const QByteArray inputs[] = {bytes("{\"password\":\"hunter2\xff\"}"), bytes("{\"password\":hunter2}"),
                                 bytes("{\"password\":\"hunter2")};
    for (const QByteArray& input : inputs) {
        try {
            parseJson(input);
            ADD_FAILURE() << "parsed";
        } catch (const FormatException& error) {
            EXPECT_FALSE(error.message().contains(QStringLiteral("hunter2"))) << error.message().toStdString();
            EXPECT_TRUE(error.message().startsWith(QStringLiteral("Invalid JSON"))) << error.message().toStdString();
        }
    }
}

TEST(JsonParse, RefusesHostileNestingButReadsOrdinaryDepth)
{
    // Such depth must end in an ordinary exception; a parser that recursed without a bound could
    // exhaust the stack.
    EXPECT_THROW(parseJson(QByteArray(100000, '[') + QByteArray(100000, ']')), FormatException);
    const Json deep = parseJson(QByteArray(200, '[') + QByteArray(200, ']'));
    EXPECT_TRUE(deep.is_array());
}

TEST(JsonParse, NestingLimitCountsContainersNotBracketsInText)
{
    // The edge is exact: 512 nested arrays are read and 513 are refused.
    EXPECT_TRUE(parseJson(QByteArray(512, '[') + QByteArray(512, ']')).is_array());
    EXPECT_THROW(parseJson(QByteArray(513, '[') + QByteArray(513, ']')), FormatException);
    // The string holds 600 opening brackets, above the limit, then an escaped quote and a brace.
    // Code that took the escaped quote for the end of the string would count the brace as a
    // container. The decoded length is 600 + 2 = 602.
    const QByteArray brackets = "\"" + QByteArray(600, '[') + "\\\"{\"";
    EXPECT_EQ(parseJson("[" + brackets + "]")[0].get<std::string>().size(), 602u);
}

TEST(JsonParse, TextWithLoneSurrogateIsAFormatError)
{
    QString text = QStringLiteral("[\"a\"]");
    // Index 2 lies just inside the quotes, so the text is well formed except for the unpaired
    // surrogate.
    text.insert(2, QChar(0xD800));
    EXPECT_THROW(parseJson(text), FormatException);
    EXPECT_EQ(parseJson(QStringLiteral("[\"\U0001F600\"]"))[0].get<std::string>(), "\xf0\x9f\x98\x80");
}

TEST(JsonText, WritesCompactAndIndentedForms)
{
    // Members are added as b, a, e, l, c and must be written in that order. The real 16.0 keeps
    // its ".0", so it reads back as a real, and the slash is left unescaped.
    Json value = Json::object();
    value["b"] = 16.0;
    value["a"] = Json::array({1, "x\u00e4", nullptr, true});
    value["e"] = Json::object();
    value["l"] = Json::array();
    value["c"] = "line\nbreak\x01\"/";
    EXPECT_EQ(jsonText(value),
              QStringLiteral("{\"b\":16.0,\"a\":[1,\"x\u00e4\",null,true],\"e\":{},\"l\":[],"
                             "\"c\":\"line\\nbreak\\u0001\\\"/\"}"));
    // The second argument is the indent width, so nested levels start at two and four spaces.
    EXPECT_EQ(jsonText(Json::object({{"k", Json::array({1, 2})}}), 2),
              QStringLiteral("{\n  \"k\": [\n    1,\n    2\n  ]\n}"));
    EXPECT_EQ(jsonBytes(Json("\u00e4")), QByteArray("\"\xc3\xa4\""));
}

TEST(JsonText, NeverFailsOnTextThatIsNotUtf8)
{
    // A low surrogate without its partner has no valid UTF-8 form, so it must come out as U+FFFD.
    // The raw byte FF further down is handled the same way when written, though the parser would
    // refuse it.
    QString lone = QStringLiteral("a");
    lone.append(QChar(0xDC00));
    const Json fromQt = toStdString(lone);
    EXPECT_EQ(jsonText(fromQt), QStringLiteral("\"a\uFFFD\""));
    const Json raw = std::string("b\xff");
    EXPECT_EQ(jsonText(raw), QStringLiteral("\"b\uFFFD\""));
}

TEST(JsonText, RoundTripsThroughConversions)
{
    // The text begins with U+FEFF, which is content here. Neither the conversions nor the parser
    // may drop it: in the JSON text it stands behind the opening quote, not at the start of the
    // input.
    const QString text = QStringLiteral("\uFEFFGr\u00fc\u00dfe \U0001F600 \u20ac");
    EXPECT_EQ(qstr(toStdString(text)), text);
    EXPECT_EQ(qstr(parseJson(jsonText(Json(toStdString(text)))).get<std::string>()), text);
}

// Typed getters: missing/null fall back, other types fail naming the key only.
TEST(JsonGetters, StringsFallBackOrFail)
{
    const Json record = parseJson(bytes(R"({"s":"v","n":null,"i":5,"l":["x"],"secret":7})"));
    EXPECT_EQ(json::requiredString(record, "s"), QStringLiteral("v"));
    EXPECT_THROW(json::requiredString(record, "missing"), TypeError);
    EXPECT_THROW(json::requiredString(record, "n"), TypeError);
    EXPECT_THROW(json::requiredString(record, "i"), TypeError);
    EXPECT_EQ(json::optionalString(record, "missing", QStringLiteral("fb")), QStringLiteral("fb"));
    EXPECT_EQ(json::optionalString(record, "n", QStringLiteral("fb")), QStringLiteral("fb"));
    // A fallback covers absent and null values; a value of another type is an error even for the
    // optional getters.
    EXPECT_THROW(json::optionalString(record, "i"), TypeError);
    EXPECT_THROW(json::optionalString(record, "l"), TypeError);
    EXPECT_EQ(json::optionalNullableString(record, "n"), std::nullopt);
    EXPECT_EQ(json::optionalNullableString(record, "s"), QStringLiteral("v"));
    try {
        json::requiredString(record, "secret");
        ADD_FAILURE();
    } catch (const TypeError& error) {
        EXPECT_TRUE(error.message().contains(QStringLiteral("\"secret\"")));
        // The stored value 7 must stay out of the message, while the key is named so that the
        // fault can be found.
        EXPECT_FALSE(error.message().contains(QStringLiteral("7")));
    }
}

TEST(JsonGetters, FlagsAndIntegers)
{
    const Json record = parseJson(bytes(
        R"({"t":true,"f":false,"ts":"true","one":1,"n":null,"i":42,"neg":-7,"r":42.0,"s":"42",)"
        R"("u32":4294967295,"huge":18446744073709551615})"));
    EXPECT_TRUE(json::optionalBool(record, "t"));
    // The fallback is true, so a false result proves that the stored value wins over it.
    EXPECT_FALSE(json::optionalBool(record, "f", true));
    EXPECT_TRUE(json::optionalBool(record, "n", true));
    EXPECT_TRUE(json::optionalBool(record, "missing", true));
    EXPECT_THROW(json::optionalBool(record, "ts"), TypeError);
    EXPECT_THROW(json::optionalBool(record, "one"), TypeError);

    EXPECT_TRUE(json::isTrue(record, "t"));
    // isTrue does not throw: the text "true", the number 1, null and an absent key all count as
    // false.
    for (const char* key : {"f", "ts", "one", "n", "missing"})
        EXPECT_FALSE(json::isTrue(record, key)) << key;

    EXPECT_EQ(json::optionalInt(record, "i"), 42);
    EXPECT_EQ(json::optionalInt(record, "neg"), -7);
    // 4294967295 exceeds a signed 32-bit integer, so the result must be wider than that.
    EXPECT_EQ(json::optionalInt(record, "u32"), 4294967295LL);
    EXPECT_EQ(json::optionalInt(record, "n"), std::nullopt);
    EXPECT_EQ(json::optionalInt(record, "missing"), std::nullopt);
    // 42.0 is refused although its value is whole, because its type is real. "huge" fails below
    // since it is above 9223372036854775807, the largest signed 64-bit value.
    EXPECT_THROW(json::optionalInt(record, "r"), TypeError);
    EXPECT_THROW(json::optionalInt(record, "s"), TypeError);
    EXPECT_THROW(json::optionalInt(record, "t"), TypeError);
    EXPECT_THROW(json::optionalInt(record, "huge"), TypeError);
}

TEST(JsonGetters, StringElementsKeepOnlyTextOfArrays)
{
    const Json record = parseJson(bytes(R"({"a":[1,"x",null,"y",["z"]],"s":"x","o":{"k":"v"}})"));
    // Numbers, null and the nested array are skipped without an error, and "z" is not lifted out
    // of its array.
    EXPECT_EQ(json::stringElements(record, "a"), (QStringList{QStringLiteral("x"), QStringLiteral("y")}));
    // A plain string is not treated as a list of one, so the result is empty.
    EXPECT_TRUE(json::stringElements(record, "s").isEmpty());
    EXPECT_TRUE(json::stringElements(record, "o").isEmpty());
    EXPECT_TRUE(json::stringElements(record, "missing").isEmpty());
}

TEST(JsonGetters, NonObjectsHaveNoMembers)
{
    const Json array = Json::array({1});
    // Looking up a member in an array gives a null pointer instead of an exception; requireObject
    // is the call that rejects such a value.
    EXPECT_EQ(json::member(array, "a"), nullptr);
    EXPECT_THROW(json::requireObject(array, QStringLiteral("the record")), TypeError);
    EXPECT_NO_THROW(json::requireObject(Json::object(), QStringLiteral("the record")));
}

}  // namespace
