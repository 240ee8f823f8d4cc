/*
 * Checks the IMAP tokenizer by comparing what it reads with hand-built ImapValue trees and by
 * watching where the cursor stops. Two value tables run their inputs through both readValue and
 * skipValue, so reading and skipping must agree on where a value ends and which malformed input
 * raises ImapProtocolError. Separate tests cover very deep nesting, literals kept outside the
 * response, the number and string readers, and sequence sets. Readers that share one cursor run in
 * wire order, with expectSpace consuming the blank between values.
 */
#include "data/mail/imap/imap_errors.h"
#include "data/mail/imap/imap_tokenizer.h"

#include <gtest/gtest.h>

using namespace imap_token;

// found by gtest through ImapValue's namespace
void PrintTo(const ImapValue& value, std::ostream* out)
{
    switch (value.kind) {
    case ImapValue::Kind::atom: *out << "atom:" << value.text.constData(); break;
    // Strings go through toStdString because they may hold zero bytes, which a plain C string
    // print would stop at.
    case ImapValue::Kind::string: *out << "string:\"" << value.text.toStdString() << '"'; break;
    case ImapValue::Kind::nil: *out << "NIL"; break;
    case ImapValue::Kind::list:
        *out << '(';
        // Nested lists recurse, and a blank follows each item, so a list of atom a and NIL prints
        // as "(atom:a NIL )".
        for (const ImapValue& item : value.items) {
            PrintTo(item, out);
            *out << ' ';
        }
        *out << ')';
        break;
    }
}


namespace {

ImapValue atom(const char* text) { return {ImapValue::Kind::atom, text, {}}; }
// Takes a QByteArray rather than a C string, so a caller can pass an explicit length and keep an
// embedded zero byte, as the literal8 case does.
ImapValue str(QByteArray text) { return {ImapValue::Kind::string, std::move(text), {}}; }
ImapValue nil() { return {ImapValue::Kind::nil, {}, {}}; }
ImapValue list(std::vector<ImapValue> items) { return {ImapValue::Kind::list, {}, std::move(items)}; }


struct ValueCase {
    const char* name;
    QByteArray input;
    ImapValue expected;
    qsizetype endsAt;  // cursor position after reading
};

// Must stay in the namespace of ValueCase, where gtest finds it by argument-dependent lookup; a
// failure then shows the case name.
void PrintTo(const ValueCase& c, std::ostream* out) { *out << c.name; }

class ImapValueTable : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ImapValueTable, ReadsOneValue)
{
    const ValueCase& c = GetParam();
    ImapCursor cursor(c.input);
    const ImapValue value = readValue(cursor);
    EXPECT_EQ(value, c.expected);
    EXPECT_EQ(cursor.pos, c.endsAt);
    // Skipped, it ends where it is read to.
    ImapCursor skipped(c.input);
    // A fresh cursor is needed here, since readValue has already moved the first one past the
    // value.
    skipValue(skipped);
    EXPECT_EQ(skipped.pos, c.endsAt);
}

// endsAt counts bytes from zero and stops right after the value. For the literal case, "{5}" is 3
// bytes, the line break 2 and the content 5, so the cursor ends at 10 and " rest" stays unread.
// The case names become part of the gtest test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Values, ImapValueTable,
    ::testing::Values(
        ValueCase{"atom", "FLAGS rest", atom("FLAGS"), 5},
        ValueCase{"system_flag", "\\Seen)", atom("\\Seen"), 5},
        ValueCase{"nil_any_case", "nil ", nil(), 3},
        ValueCase{"quoted_with_escapes", R"("a \"b\" \\c" x)", str(R"(a "b" \c)"), 13},
        ValueCase{"empty_quoted", "\"\"", str(""), 2},
        ValueCase{"literal", "{5}\r\nhe\r\no rest", str("he\r\no"), 10},
        ValueCase{"literal_plus", "{2+}\r\nab", str("ab"), 8},
        ValueCase{"literal8", QByteArray("~{3}\r\na\0b", 9), str(QByteArray("a\0b", 3)), 9},
        ValueCase{"empty_literal", "{0}\r\n)", str(""), 5},
        ValueCase{"nested_list", "(a (b \"c\") NIL ()) tail",
                  list({atom("a"), list({atom("b"), str("c")}), nil(), list({})}), 18},
        ValueCase{"section_atom_with_blanks", "BODY[HEADER.FIELDS (SUBJECT FROM)]<0> {1}",
                  atom("BODY[HEADER.FIELDS (SUBJECT FROM)]<0>"), 37},
        ValueCase{"list_holding_literal", "({3}\r\nabc NIL)", list({str("abc"), nil()}), 14}),
    [](const auto& param) { return std::string(param.param.name); });

struct BadCase {
    const char* name;
    QByteArray input;
};

void PrintTo(const BadCase& c, std::ostream* out) { *out << c.name; }

class ImapBadValueTable : public ::testing::TestWithParam<BadCase> {};

TEST_P(ImapBadValueTable, Refuses)
{
    ImapCursor cursor(GetParam().input);
    EXPECT_THROW(readValue(cursor), ImapProtocolError);
    ImapCursor skipped(GetParam().input);
    EXPECT_THROW(skipValue(skipped), ImapProtocolError);
}

// Skipping builds nothing, so it has no depth to refuse, and a literal that
// came apart from the response is not looked for in it.
TEST(ImapTokenizer, SkipsValuesOfAnyDepth)
{
    // The brackets inside the quoted string and the two-byte literal must not count towards the
    // nesting; if they did, the skip would end before " tail".
    const QByteArray deep = QByteArray(100'000, '(') + "\"a)\" {2}\r\n))" + QByteArray(100'000, ')') + " tail";
    ImapCursor cursor(deep);
    skipValue(cursor);
    EXPECT_EQ(cursor.rest(), " tail");
    // One closing bracket short, so the outermost list never ends.
    const QByteArray open = QByteArray(100'000, '(') + QByteArray(99'999, ')');
    ImapCursor unended(open);
    EXPECT_THROW(skipValue(unended), ImapProtocolError);

    // The 6 is the offset where the literal's content would have started: "(" is 1 byte, "{5}" is
    // 3 and the line break 2. The text there goes straight on with " x)", so a skip that took five
    // bytes from it would run past the closing bracket.
    const QList<ImapDetachedLiteral> detached{{6, QByteArray(5, 'x')}};
    ImapCursor apart("({5}\r\n x) tail");
    apart.detached = &detached;
    skipValue(apart);
    EXPECT_EQ(apart.rest(), " tail");
}

// Both functions must refuse each input. The too_deep case also lacks its closing brackets, which
// gives skipValue a reason to refuse it without a depth limit.
INSTANTIATE_TEST_SUITE_P(
    Values, ImapBadValueTable,
    ::testing::Values(BadCase{"unterminated_quote", "\"abc"}, BadCase{"line_break_in_quote", "\"a\r\nb\""},
                      BadCase{"literal_past_end", "{10}\r\nabc"}, BadCase{"literal_without_crlf", "{3}abc"},
                      BadCase{"unterminated_list", "(a b"}, BadCase{"unbalanced_section", "BODY[TEXT"},
                      BadCase{"huge_literal_size", "{99999999999999999999999}\r\n"},
                      BadCase{"empty", ""}, BadCase{"too_deep", QByteArray(100, '(')}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(ImapTokenizer, NumbersAndStrings)
{
    // 4294967295 is the largest 32-bit unsigned value; the next number must throw instead of
    // wrapping to 0.
    ImapCursor cursor("4294967295 4294967296 x");
    EXPECT_EQ(readNumber32(cursor), 4294967295u);
    expectSpace(cursor);
    EXPECT_THROW(readNumber32(cursor), ImapProtocolError);

    ImapCursor nstring("NIL \"x\" {1}\r\ny");
    EXPECT_EQ(readNString(nstring), std::nullopt);
    expectSpace(nstring);
    EXPECT_EQ(readNString(nstring), QByteArray("x"));
    expectSpace(nstring);
    EXPECT_EQ(readNString(nstring), QByteArray("y"));
    EXPECT_TRUE(nstring.atEnd());

    ImapCursor astring("INBOX \"Sent Items\"");
    EXPECT_EQ(readAString(astring), QByteArray("INBOX"));
    expectSpace(astring);
    EXPECT_EQ(readAString(astring), QByteArray("Sent Items"));

    ImapCursor text("[ALERT] Mailbox almost full\r\n");
    EXPECT_EQ(readText(text), QByteArray("[ALERT] Mailbox almost full"));
}

TEST(ImapTokenizer, SequenceSets)
{
    EXPECT_EQ(parseSequenceSet("5"), (QList<quint32>{5}));
    // A reversed range counts as the same range, so 10:9 gives 9 and 10 in ascending order.
    EXPECT_EQ(parseSequenceSet("1:3,7,10:9"), (QList<quint32>{1, 2, 3, 7, 9, 10}));
    EXPECT_THROW(parseSequenceSet("1:*"), ImapProtocolError);
    EXPECT_THROW(parseSequenceSet("0"), ImapProtocolError);
    EXPECT_THROW(parseSequenceSet(""), ImapProtocolError);
    EXPECT_THROW(parseSequenceSet("1,"), ImapProtocolError);
    // a range that would expand to billions of numbers is refused, not allocated
    EXPECT_THROW(parseSequenceSet("1:4294967295"), ImapProtocolError);
}

}  // namespace
