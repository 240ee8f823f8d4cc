/*
 * Covers the stored form of a mail message, the identity string that names it, copies with changed
 * flags, and the watermark of an inbox snapshot. Most tests start from one fully filled message,
 * take its fields, change a few and build a new item, because an item is read through accessors
 * and changed only by making another. Comparing fields() as a whole checks every member at once.
 * The JSON tests show which faulty values are tolerated and which make a record unreadable.
 */
#include "core/errors.h"
#include "data/mail/records/mail_item.h"
#include "data/mail/records/mail_records.h"

#include <gtest/gtest.h>

namespace {

// Parsing real text keeps the number types as written, so 42 and 42.0 reach fromJson as different
// kinds of value.
Json record(const char* text) { return parseJson(QByteArray(text)); }

// Everything but remoteId differs from its default, so a field lost on the way to or from JSON
// shows up in a comparison. The uid 4294967295 is the largest unsigned 32-bit value and would not
// fit a signed 32-bit integer.
MailItem fullItem()
{
    return MailItem({
        .sender = QStringLiteral("Ann Example"),
        .senderAddress = QStringLiteral("ann@example.com"),
        .subject = QStringLiteral("Gr\u00fc\u00dfe \U0001F600"),
        .body = QStringLiteral("Hello\nthere"),
        .htmlBody = QStringLiteral("<p>Hello</p>"),
        .time = QStringLiteral("10:20"),
        .sentAt = DateTime::utc(2024, 3, 5, 10, 20, 30, 123, 456),
        .unread = true,
        .uid = 4294967295LL,
        .uidValidity = 7,
        .remoteId = std::nullopt,
        .mailboxPath = QStringLiteral("INBOX/Projects"),
        .starred = true,
        .messageId = QStringLiteral("<m1@example.com>"),
        .inReplyTo = QStringLiteral("<m0@example.com>"),
        .references = QStringLiteral("<m-1@example.com> <m0@example.com>"),
        .replyToAddress = QStringLiteral("reply@example.com"),
        .toAddresses = {QStringLiteral("bob@example.com"), QStringLiteral("cy@example.com")},
        .ccAddresses = {QStringLiteral("dee@example.com")},
        .listUnsubscribe = QStringLiteral("<mailto:leave@example.com>"),
        .listId = QStringLiteral("<news.example.com>"),
        .readReceiptRequested = true,
    });
}

TEST(MailItemJson, EmptyRecordReadsAsDefaults)
{
    const MailItem item = MailItem::fromJson(Json::object());
    EXPECT_EQ(item.sender(), QString());
    // Subject and mailbox path are the two texts whose defaults are not empty.
    EXPECT_EQ(item.subject(), QStringLiteral("(no subject)"));
    EXPECT_EQ(item.body(), QString());
    EXPECT_FALSE(item.unread());
    EXPECT_FALSE(item.starred());
    EXPECT_EQ(item.mailboxPath(), QStringLiteral("INBOX"));
    EXPECT_EQ(item.uid(), std::nullopt);
    EXPECT_EQ(item.uidValidity(), std::nullopt);
    EXPECT_EQ(item.remoteId(), std::nullopt);
    EXPECT_EQ(item.sentAt(), std::nullopt);
    EXPECT_TRUE(item.toAddresses().isEmpty());
    EXPECT_TRUE(item.ccAddresses().isEmpty());
    EXPECT_FALSE(item.readReceiptRequested());
    EXPECT_EQ(item.fields(), MailItem().fields());
}

TEST(MailItemJson, NullsReadAsDefaultsToo)
{
    Json nulls = Json::object();
    const Json full = fullItem().toJson();
    // Taking the keys from a written record covers each key that toJson produces, including ones
    // added later.
    for (const auto& [key, unused] : full.items())
        nulls[key] = nullptr;
    EXPECT_EQ(MailItem::fromJson(nulls).fields(), MailItem().fields());
    // An empty stored subject is kept: only missing or null takes "(no subject)".
    EXPECT_EQ(MailItem::fromJson(record(R"({"subject":""})")).subject(), QString());
}

TEST(MailItemJson, WritesTwentyTwoKeysInFieldOrder)
{
    // Comparing the text, not the parsed value, also fixes the key order, the unescaped non-ASCII
    // letters and the six decimals of the time.
    EXPECT_EQ(jsonText(fullItem().toJson()),
              QStringLiteral(
                  "{\"sender\":\"Ann Example\",\"senderAddress\":\"ann@example.com\","
                  "\"subject\":\"Gr\u00fc\u00dfe \U0001F600\",\"body\":\"Hello\\nthere\",\"htmlBody\":\"<p>Hello</p>\","
                  "\"time\":\"10:20\",\"sentAt\":\"2024-03-05T10:20:30.123456Z\",\"unread\":true,"
                  "\"uid\":4294967295,\"uidValidity\":7,\"remoteId\":null,\"mailboxPath\":\"INBOX/Projects\","
                  "\"starred\":true,\"messageId\":\"<m1@example.com>\",\"inReplyTo\":\"<m0@example.com>\","
                  "\"references\":\"<m-1@example.com> <m0@example.com>\",\"replyToAddress\":\"reply@example.com\","
                  "\"toAddresses\":[\"bob@example.com\",\"cy@example.com\"],\"ccAddresses\":[\"dee@example.com\"],"
                  "\"listUnsubscribe\":\"<mailto:leave@example.com>\",\"listId\":\"<news.example.com>\","
                  "\"readReceiptRequested\":true}"));
    const Json bare = MailItem().toJson();
    // Unset values are written as null and empty lists as arrays, so a bare item has as many keys
    // as a full one.
    EXPECT_EQ(bare.size(), 22u);
    EXPECT_TRUE(bare["sentAt"].is_null());
    EXPECT_TRUE(bare["uid"].is_null());
    EXPECT_TRUE(bare["uidValidity"].is_null());
    EXPECT_TRUE(bare["remoteId"].is_null());
    EXPECT_TRUE(bare["toAddresses"].is_array());
}

TEST(MailItemJson, RoundTripsEveryField)
{
    // Times before 1970 have negative counts, where rounding towards zero would shift them, and a
    // lone microsecond is lost if only milliseconds are stored.
    const DateTime times[] = {
        DateTime::utc(2024, 3, 5, 10, 20, 30, 123, 456),
        DateTime::fromMicrosecondsSinceEpoch(-1001),
        DateTime::utc(1969, 7, 20, 20, 17, 40, 0, 1),
    };
    for (const DateTime& sentAt : times) {
        MailItem::Fields fields = fullItem().fields();
        fields.sentAt = sentAt;
        const MailItem item(fields);
        // Going through text and back, not just through the Json value, also tests the writer and
        // the parser.
        const MailItem back = MailItem::fromJson(parseJson(jsonText(item.toJson())));
        EXPECT_EQ(back.fields(), item.fields()) << sentAt.toIso8601().toStdString();
    }
    // The other kind of message: it is known by a remoteId and has neither uid nor date, so the
    // nulls must come back as unset.
    MailItem::Fields graph = fullItem().fields();
    graph.uid.reset();
    graph.uidValidity.reset();
    graph.remoteId = QStringLiteral("AAMkAD=");
    graph.sentAt.reset();
    EXPECT_EQ(MailItem::fromJson(MailItem(graph).toJson()).fields(), graph);
}

TEST(MailItemJson, AddressListsKeepOnlyTextOfArrays)
{
    // Numbers and nulls within the array are skipped and the order of the rest is kept. A plain
    // string where an array belongs gives an empty list, not a one-element list and not an error.
    const MailItem item = MailItem::fromJson(
        record(R"({"toAddresses":[1,"a@example.com",null,"b@example.com"],"ccAddresses":"c@example.com"})"));
    EXPECT_EQ(item.toAddresses(), (QStringList{QStringLiteral("a@example.com"), QStringLiteral("b@example.com")}));
    EXPECT_TRUE(item.ccAddresses().isEmpty());
}

TEST(MailItemJson, SentAtIsReadLeniently)
{
    // A value that cannot be read as a date gives no date instead of failing the record. An offset
    // is converted: 10:20:30 at +02:00 is 08:20:30 UTC. The last case is 1001 microseconds before
    // the epoch, hence -1001.
    const std::pair<const char*, std::optional<DateTime>> cases[] = {
        {R"({"sentAt":"not a date"})", std::nullopt},
        {R"({"sentAt":""})", std::nullopt},
        {R"({"sentAt":12345})", std::nullopt},
        {R"({"sentAt":{}})", std::nullopt},
        {R"({"sentAt":"2024-03-05T10:20:30+02:00"})", DateTime::utc(2024, 3, 5, 8, 20, 30)},
        {R"({"sentAt":"1969-12-31T23:59:59.998999Z"})", DateTime::fromMicrosecondsSinceEpoch(-1001)},
    };
    for (const auto& [text, sentAt] : cases)
        EXPECT_EQ(MailItem::fromJson(record(text)).sentAt(), sentAt) << text;
}

TEST(MailItemJson, WrongTypesMakeTheRecordUnreadable)
{
    // No value is converted to fit: 1 is not true, "42" is not a number and 42.0 is not an
    // integer. 18446744073709551615 is beyond the signed 64-bit range and is refused rather than
    // wrapped. The last case is a record that is no object at all.
    const char* cases[] = {
        R"({"unread":"true"})",       R"({"unread":1})",          R"({"starred":"false"})",
        R"({"readReceiptRequested":0})", R"({"sender":5})",       R"({"subject":["x"]})",
        R"({"body":{}})",             R"({"htmlBody":true})",     R"({"time":1.5})",
        R"({"senderAddress":7})",     R"({"uid":4.5})",           R"({"uid":42.0})",
        R"({"uid":"42"})",            R"({"uidValidity":"7"})",   R"({"uidValidity":true})",
        R"({"remoteId":5})",          R"({"mailboxPath":false})", R"({"messageId":1})",
        R"({"inReplyTo":[]})",        R"({"references":2})",      R"({"replyToAddress":3})",
        R"({"listUnsubscribe":4})",   R"({"listId":5})",          R"({"uid":18446744073709551615})",
        R"([])",
    };
    for (const char* text : cases)
        EXPECT_THROW(MailItem::fromJson(record(text)), TypeError) << text;
}

TEST(MailItemIdentity, Forms)
{
    const auto identity = [](MailItem::Fields fields) { return MailItem(std::move(fields)).identity(); };
    // The parts are chosen in order: a remoteId first, then a uid, then address, subject and time.
    // "legacy" fills the place of a missing uidValidity. What counts is whether a value is set, so
    // uid 0, validity 0 and an empty remoteId are all used.
    EXPECT_EQ(identity({.uid = 42}), QStringLiteral("INBOX|legacy|42"));
    EXPECT_EQ(identity({.uid = 42, .uidValidity = 7}), QStringLiteral("INBOX|7|42"));
    EXPECT_EQ(identity({.uid = 0, .uidValidity = 0}), QStringLiteral("INBOX|0|0"));
    EXPECT_EQ(identity({.uid = 42, .uidValidity = 7, .remoteId = QStringLiteral("X"), .mailboxPath = QStringLiteral("inbox")}),
              QStringLiteral("inbox|graph|X"));
    EXPECT_EQ(identity({.remoteId = QString()}), QStringLiteral("INBOX|graph|"));
    EXPECT_EQ(identity({.senderAddress = QStringLiteral("a@b.cd"), .subject = QStringLiteral("Hi"),
                        .time = QStringLiteral("Yesterday")}),
              QStringLiteral("INBOX|a@b.cd|Hi|Yesterday"));
    // A set date replaces the display time by milliseconds since the epoch. The 999 microseconds
    // are dropped, so the number ends in 001.
    EXPECT_EQ(identity({.senderAddress = QStringLiteral("a@b.cd"), .subject = QStringLiteral("Hi"),
                        .time = QStringLiteral("Yesterday"), .sentAt = DateTime::utc(2024, 3, 5, 0, 0, 0, 1, 999)}),
              QStringLiteral("INBOX|a@b.cd|Hi|1709596800001"));
    // Milliseconds are rounded down, not towards zero: -1001 microseconds become -2, not -1.
    EXPECT_EQ(identity({.subject = QStringLiteral("Old"), .sentAt = DateTime::fromMicrosecondsSinceEpoch(-1001)}),
              QStringLiteral("INBOX||Old|-2"));
    // The same moment seen in local time has the same identity.
    EXPECT_EQ(identity({.sentAt = DateTime::fromMicrosecondsSinceEpoch(5000).toLocal()}),
              QStringLiteral("INBOX||(no subject)|5"));
}

TEST(MailItemCopyWith, ReplacesOnlyTheGivenFlags)
{
    const MailItem item = fullItem();
    // The first argument is starred and the second unread; nullopt keeps the current value.
    const MailItem read = item.copyWith(std::nullopt, false);
    MailItem::Fields expected = item.fields();
    expected.unread = false;
    EXPECT_EQ(read.fields(), expected);
    EXPECT_TRUE(item.unread());

    const MailItem both = item.copyWith(false, false);
    EXPECT_FALSE(both.starred());
    EXPECT_FALSE(both.unread());
    EXPECT_EQ(item.copyWith().fields(), item.fields());
    // Flags are no part of the identity, so marking a message read leaves it the same message.
    EXPECT_EQ(read.identity(), item.identity());
}

TEST(InboxWatermark, KeepsOnlyPositiveValuesInOrder)
{
    // Zero and negative values are left out just like missing ones, and the message counts are not
    // written. Values above 32 bits pass unchanged.
    const std::pair<InboxSnapshot, const char*> cases[] = {
        {{.unreadCount = 3, .uidNext = 10, .uidValidity = 5, .totalCount = 9}, R"({"uidNext":10,"uidValidity":5})"},
        {{.uidNext = 0, .uidValidity = 5}, R"({"uidValidity":5})"},
        {{.uidNext = 10}, R"({"uidNext":10})"},
        {{.uidNext = -1, .uidValidity = -5}, "{}"},
        {{.unreadCount = 2, .totalCount = 4}, "{}"},
        {{.uidNext = 4294967296LL, .uidValidity = 4294967295LL}, R"({"uidNext":4294967296,"uidValidity":4294967295})"},
    };
    for (const auto& [snapshot, text] : cases)
        EXPECT_EQ(jsonText(snapshot.watermark()).toStdString(), text);
    // A snapshot with nothing to store still gives an empty object, not null.
    EXPECT_TRUE(InboxSnapshot{}.watermark().is_object());
}

}  // namespace

namespace {

// Lists, caches and conversations copy every message many times over.
TEST(MailItemCopies, ShareTheirFieldsAndStayReadableAfterAMove)
{
    const MailItem item(MailItem::Fields{.subject = QStringLiteral("Shared"), .uid = 7});
    MailItem copy = item;
    // Equal addresses mean the copy refers to the same stored fields, so copying a message does
    // not copy its texts.
    EXPECT_EQ(&copy.fields(), &item.fields());
    const MailItem moved = std::move(copy);
    EXPECT_EQ(&moved.fields(), &item.fields());
    // A moved-from item keeps its fields, so code that still holds one can read it.
    EXPECT_EQ(copy.subject(), QStringLiteral("Shared"));  // NOLINT(bugprone-use-after-move)
    const MailItem starred = item.copyWith(true);
    // A changed flag needs fields of its own; writing to the shared ones would star the original
    // too.
    EXPECT_NE(&starred.fields(), &item.fields());
    EXPECT_FALSE(item.starred());
    EXPECT_EQ(MailItem().subject(), QStringLiteral("(no subject)"));
}

}  // namespace
