// The folder cache's own reader and writer against the JSON library's: the
// same text out, the same messages (or the same refusal) in.

#include "data/mail/records/mail_cache_codec.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// Gives the expected text for the writer tests. Each item goes through its own toJson() and the
// whole array through jsonText(), so encodeMailCache() takes no part in producing what it is
// compared with.
QString libraryText(const QList<MailItem>& items)
{
    Json list = Json::array();
    for (const MailItem& item : items)
        list.push_back(item.toJson());
    return jsonText(list);
}

// The reference reader. It returns nullopt for text the library cannot parse, for a value that is
// not an array, and for a record that fromJson() throws on. One bad record therefore refuses the
// whole list; no partial list comes back.
std::optional<QList<MailItem>> libraryItems(const QString& text)
{
    try {
        const Json list = parseJson(text);
        // Text such as {} or null is valid JSON and parses without an exception, so the shape has
        // to be checked here to count as a refusal.
        if (!list.is_array())
            return std::nullopt;
        QList<MailItem> items;
        for (const Json& record : list)
            items.append(MailItem::fromJson(record));
        return items;
    } catch (...) {
        return std::nullopt;
    }
}

// A refused text and an empty array both give an empty list here, so a caller that must tell them
// apart has to compare has_value() as well, as expectSameReading() does.
QList<MailItem::Fields> fieldsOf(const std::optional<QList<MailItem>>& items)
{
    QList<MailItem::Fields> fields;
    for (const MailItem& item : items.value_or(QList<MailItem>()))
        fields.append(item.fields());
    return fields;
}

// Both readers agree on `text`: both refuse it, or both read the same fields.
// Whether it was read.
bool expectSameReading(const QString& text, const std::string& label)
{
    const std::optional<QList<MailItem>> ours = decodeMailCache(text);
    const std::optional<QList<MailItem>> theirs = libraryItems(text);
    EXPECT_EQ(ours.has_value(), theirs.has_value()) << label;
    EXPECT_EQ(fieldsOf(ours), fieldsOf(theirs)) << label;
    return ours.has_value();
}

QString allControls()
{
    QString text;
    // Runs from U+0000 to U+001F, the 32 characters JSON forbids raw inside a string. They are
    // appended one by one because a NUL inside a literal is easy to lose in a conversion.
    for (char16_t c = 0; c < 0x20; ++c)
        text.append(QChar(c));
    // DEL, the quote, the backslash and the slash sit at the edge of the escaping rules: JSON
    // requires an escape for the quote and the backslash, and none for DEL or the slash.
    return text + QStringLiteral("\u007f\"\\/ end");
}

QList<MailItem> trickyItems()
{
    // Sets a value in each field, with awkward ones among them: 4294967295 does not fit a signed
    // 32-bit integer, uidValidity is the lowest 64-bit value, the time carries microseconds, and
    // an empty address stands between two real ones.
    MailItem::Fields full{
        .sender = QStringLiteral("Ren\u00e9e \"R\" O'Neil"),
        .senderAddress = QStringLiteral("renee@example.org"),
        .subject = QStringLiteral("Gr\u00fc\u00dfe \U0001F600 \\o/"),
        .body = allControls(),
        .htmlBody = QStringLiteral("<p style=\"a\">Hi</p>\r\n\t</html>"),
        .time = QStringLiteral("Tue, Mar 5 \u00b7 10:20 AM"),
        .sentAt = DateTime::utc(2024, 3, 5, 10, 20, 30, 123, 456),
        .unread = true,
        .uid = 4294967295LL,
        .uidValidity = std::numeric_limits<qint64>::min(),
        .remoteId = QStringLiteral("AAMk\u00e9=="),
        .mailboxPath = QStringLiteral("INBOX/Projects"),
        .starred = true,
        .messageId = QStringLiteral("<m1@example.com>"),
        .inReplyTo = QStringLiteral("<m0@example.com>"),
        .references = QStringLiteral("<m-1@example.com> <m0@example.com>"),
        .replyToAddress = QStringLiteral("reply@example.com"),
        .toAddresses = {QStringLiteral("bob@example.com"), QString(), QStringLiteral("\u00e9@x")},
        .ccAddresses = {QStringLiteral("dee@example.com")},
        .listUnsubscribe = QStringLiteral("<mailto:leave@example.com>"),
        .listId = QStringLiteral("<news.example.com>"),
        .readReceiptRequested = true,
    };
    MailItem::Fields marks = full;
    // A leading byte-order mark and a NUL are characters of the text.
    marks.sender = QStringLiteral("\ufeffBOM first");
    // The NUL is added as a QChar so that it becomes a counted character of the body and does not
    // end it.
    marks.body = QString(QChar(0)) + QStringLiteral("after NUL");
    marks.uid = std::numeric_limits<qint64>::max();
    marks.uidValidity = 0;
    // One second before the epoch, so the time since the epoch is negative.
    marks.sentAt = DateTime::utc(1969, 12, 31, 23, 59, 59);
    marks.remoteId.reset();
    // Clears two fields explicitly, while the last record of the list keeps whatever a default
    // MailItem holds for them.
    MailItem::Fields empty;
    empty.subject.clear();
    empty.mailboxPath.clear();
    // The order matters to the damage test, which takes the first three records as its base text.
    return {MailItem(full), MailItem(marks), MailItem(empty), MailItem()};
}

TEST(MailCacheCodec, WritesWhatTheJsonLibraryWrites)
{
    const QList<MailItem> items = trickyItems();
    EXPECT_EQ(encodeMailCache({}), QStringLiteral("[]"));
    // Records are compared one at a time before the full list, so a mismatch points at a single
    // record. The full list then adds the separators between records.
    for (const MailItem& item : items)
        EXPECT_EQ(encodeMailCache({item}), libraryText({item}));
    EXPECT_EQ(encodeMailCache(items), libraryText(items));

    // A lone surrogate cannot be UTF-8: both write U+FFFD in its place.
    MailItem::Fields broken;
    // Three ways to be unpaired: a high half followed by an ordinary letter, a low half at the end
    // of the text, then below a high half with nothing after it, and a low half placed before a
    // high one.
    broken.sender = QString(QChar(0xD800)) + QStringLiteral("x") + QChar(0xDC00);
    broken.subject = QStringLiteral("end ") + QChar(0xD83D);
    broken.body = QString(QChar(0xDE00)) + QChar(0xD83D);
    EXPECT_EQ(encodeMailCache({MailItem(broken)}), libraryText({MailItem(broken)}));
}

TEST(MailCacheCodec, ReadsBackWhatItWrote)
{
    const QList<MailItem> items = trickyItems();
    const std::optional<QList<MailItem>> read = decodeMailCache(encodeMailCache(items));
    // Stops the test here on a refusal, since fieldsOf() would turn it into an empty list and
    // report a confusing second mismatch.
    ASSERT_TRUE(read);
    EXPECT_EQ(fieldsOf(read), fieldsOf(items));
    // The library has to accept the codec's text as well, which a round trip through the codec
    // alone would not show.
    expectSameReading(encodeMailCache(items), "round trip");
}

TEST(MailCacheCodec, ReadsAndRefusesWhatTheJsonLibraryDoes)
{
    // The cases carry no expected result, because the library's answer is the expectation. A new
    // case needs just its text. The strings end at their NUL terminator, so a text containing a
    // raw NUL cannot be listed here and is built further down.
    const char16_t* const cases[] = {
        // shapes
        u"", u" ", u"[]", u" [ ] ", u"\ufeff[]", u"\ufeff\ufeff[]", u"[]x", u"[] \n\t\r", u"[],", u"{}", u"\"x\"",
        u"null", u"[null]", u"[1]", u"[[]]", u"[{}]", u"[{},{}]", u"[{},]", u"[,{}]", u"[{}", u"[{}}", u"[{] }",
        // members
        u"[{\"sender\":\"a\"}]", u"[{\"sender\":5}]", u"[{\"sender\":null}]", u"[{\"subject\":null}]",
        u"[{\"sender\":5,\"sender\":\"b\"}]", u"[{\"sender\":\"b\",\"sender\":5}]", u"[{\"sender\":[\"x\"]}]",
        u"[{\"s\\u0065nder\":\"escaped key\"}]", u"[{\"Sender\":\"case\"}]", u"[{\"sender\" : \"sp\" , \"body\":\"x\" }]",
        u"[{\"sender\":\"a\" \"body\":\"b\"}]", u"[{\"sender\"\"a\"}]", u"[{sender:\"a\"}]", u"[{\"sender\":'a'}]",
        u"[{\"unread\":true,\"starred\":false,\"readReceiptRequested\":null}]", u"[{\"unread\":1}]",
        u"[{\"unread\":\"true\"}]", u"[{\"unread\":tru}]", u"[{\"unread\":True}]", u"[{\"remoteId\":\"r\"}]",
        u"[{\"remoteId\":7}]", u"[{\"remoteId\":null}]", u"[{\"mailboxPath\":null}]",
        u"[{\"toAddresses\":[\"a\",1,null,[\"b\"],{\"c\":\"d\"},\"e\"]}]", u"[{\"toAddresses\":\"a\"}]",
        u"[{\"ccAddresses\":{\"a\":\"b\"}}]", u"[{\"toAddresses\":[\"a\",]}]",
        u"[{\"extra\":{\"deep\":[1,2,{\"x\":[true,false,null]}]},\"sender\":\"k\"}]", u"[{\"extra\":{\"a\" 1}}]",
        // times
        u"[{\"sentAt\":\"2024-03-05T10:20:30.123Z\"}]", u"[{\"sentAt\":\"2024-03-05T10:20:30+02:00\"}]",
        u"[{\"sentAt\":\"2024-03-05T10:20:30\"}]", u"[{\"sentAt\":\"yesterday\"}]", u"[{\"sentAt\":12}]",
        u"[{\"sentAt\":{\"a\":1}}]", u"[{\"sentAt\":\"2024-03-05T10:20:30Z\",\"sentAt\":null}]",
        // numbers
        u"[{\"uid\":0}]", u"[{\"uid\":-0}]", u"[{\"uid\":-1}]", u"[{\"uid\":01}]", u"[{\"uid\":1.0}]", u"[{\"uid\":1e2}]",
        u"[{\"uid\":1E+2}]", u"[{\"uid\":1.}]", u"[{\"uid\":.5}]", u"[{\"uid\":+1}]", u"[{\"uid\":-}]", u"[{\"uid\":1e}]",
        u"[{\"uid\":9223372036854775807}]", u"[{\"uid\":9223372036854775808}]", u"[{\"uid\":18446744073709551615}]",
        u"[{\"uid\":18446744073709551616}]", u"[{\"uid\":-9223372036854775808}]", u"[{\"uid\":-9223372036854775809}]",
        u"[{\"uid\":\"7\"}]", u"[{\"x\":1e400}]", u"[{\"x\":-1e400}]", u"[{\"x\":1e-400}]", u"[{\"x\":123456789012345678901234567890}]",
        u"[{\"x\":0.000000000000000000000000000000000000000000000000000000001e-300}]", u"[{\"x\":1.5,\"uid\":2}]",
        // strings
        u"[{\"sender\":\"\\u0041\\u00e9\\u20AC\"}]", u"[{\"sender\":\"\\uD83D\\uDE00\"}]", u"[{\"sender\":\"\\ud83d\\ude00\"}]",
        u"[{\"sender\":\"\\uD83D\"}]", u"[{\"sender\":\"\\uDE00\"}]", u"[{\"sender\":\"\\uD83D\\u0041\"}]",
        u"[{\"sender\":\"\\uD83Dx\"}]", u"[{\"sender\":\"\\u00\"}]", u"[{\"sender\":\"\\u00g0\"}]", u"[{\"sender\":\"\\x41\"}]",
        u"[{\"sender\":\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"}]", u"[{\"sender\":\"\\u0000\"}]", u"[{\"sender\":\"tab\there\"}]",
        u"[{\"sender\":\"unterminated}]", u"[{\"sender\":\"\\\"}]", u"[{\"sender\":\"\u00e9\U0001F600\"}]",
        u"[{\"sender\":\"\ufeff\"}]", u"[{\"body\":\"\u2028\u2029\u007f\"}]",
    };
    // The text also serves as the label, so a failure prints the case that caused it.
    for (const char16_t* text : cases)
        expectSameReading(QString::fromUtf16(text), QString::fromUtf16(text).toStdString());

    // Raw characters JSON text never holds, inside and outside strings.
    const QString nul = QStringLiteral("[{\"sender\":\"a") + QChar(0) + QStringLiteral("b\"}]");
    expectSameReading(nul, "raw NUL");
    // The surrogates below are joined on as QChar values, since a lone half is not a valid
    // character to write in a literal.
    expectSameReading(QStringLiteral("[{\"sender\":\"") + QChar(0xD800) + QStringLiteral("\"}]"), "lone high surrogate");
    expectSameReading(QStringLiteral("[{\"sender\":\"") + QChar(0xDC00) + QStringLiteral("\"}]"), "lone low surrogate");
    expectSameReading(QStringLiteral("[{}]") + QChar(0xD800), "surrogate after the value");
    expectSameReading(QStringLiteral("[{\"sender\":\"\\u") + QChar(0xD800) + QStringLiteral("\"}]"), "surrogate in an escape");

    // Nesting: 512 levels are read, 513 are refused before reading.
    for (int depth : {510, 511, 512, 513}) {
        QString deep = QStringLiteral("[{\"extra\":");
        // The outer array and the object account for two levels, so depth - 2 brackets are added:
        // for 512 that is 510 inner arrays.
        deep += QString(depth - 2, u'[') + QString(depth - 2, u']') + QStringLiteral("}]");
        expectSameReading(deep, "depth " + std::to_string(depth));
    }
    // Brackets inside strings do not count; an escaped quote does not end one.
    QString quoted = QStringLiteral("[{\"body\":\"") + QString(600, u'[') + QStringLiteral("\\\"") + QString(600, u'{')
                     + QStringLiteral("\"}]");
    // Each run of 600 brackets is longer than the 512 levels allowed, so counting either the run
    // before the escaped quote or the one after it would refuse the text.
    expectSameReading(quoted, "brackets in a string");
}

TEST(MailCacheCodec, ReadsDamagedTextAsTheJsonLibraryDoes)
{
    // Random damage to real records: both readers must agree every time.
    const QString base = encodeMailCache(trickyItems().mid(0, 3)) ;
    // Mostly characters that mean something to a JSON reader: brackets, quotes, and the letters of
    // literals, numbers and escapes. The damage then lands on grammar rules more often than random
    // letters would. The four added characters are two lone surrogates, a NUL and a byte-order
    // mark.
    const QString alphabet = QStringLiteral("[]{}\",:\\ \tnulltruefalse0123456789-+.eEu/bfnrt\u00e9") + QChar(0xD800)
                             + QChar(0xDC00) + QChar(0) + QChar(0xFEFF);
    // The fixed seed repeats the same damage on each run of a build, so the round number in a
    // failure label is enough to find the text again.
    std::mt19937 random(20240305);
    int read = 0;
    for (int round = 0; round < 4000; ++round) {
        QString text = base;
        const int edits = 1 + int(random() % 4);
        // A removal can leave nothing, and the modulo by text.size() below would then divide by
        // zero.
        for (int e = 0; e < edits && !text.isEmpty(); ++e) {
            const qsizetype at = qsizetype(random() % quint32(text.size()));
            switch (random() % 4) {
            case 0: text.remove(at, 1 + qsizetype(random() % 3)); break;
            case 1: text.insert(at, alphabet[qsizetype(random() % quint32(alphabet.size()))]); break;
            case 2: text[at] = alphabet[qsizetype(random() % quint32(alphabet.size()))]; break;
            // Copies 1 to 12 characters from one place to another, which can repeat a piece of a
            // key, a bracket or part of a number.
            default: text.insert(at, text.mid(qsizetype(random() % quint32(text.size())), 1 + qsizetype(random() % 12))); break;
            }
        }
        read += expectSameReading(text, "round " + std::to_string(round)) ? 1 : 0;
        // Ends at the first disagreement, as the rounds after it would bury the useful message.
        if (HasFailure())
            return;
    }
    // The damage leaves some texts readable, so both outcomes are compared.
    EXPECT_GT(read, 200);
    // With 4000 rounds, the two bounds ask for more than 5% readable and more than 5% refused
    // texts. A change to the alphabet or to the number of edits can move the share past them.
    EXPECT_LT(read, 3800);
}

}  // namespace
