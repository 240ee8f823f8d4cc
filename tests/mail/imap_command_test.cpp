/*
 * Checks the exact bytes and the log line that IMAP commands are turned into, and how message
 * numbers shift as a server expunges messages. The command cases sit in one table, and a
 * parameterised test builds them with tag a1 and compares the segments, the wait flags and the log
 * line. Further tests cover refused input, the fetch item grammar, and the text forms of dates and
 * sequence sets. The last test feeds expunges in order to a renumbering object and then asks it
 * for numbers in both directions.
 */
#include "core/errors.h"
#include "data/mail/imap/imap_command.h"
#include "data/mail/imap/imap_renumbering.h"
#include "data/mail/imap/imap_utf7.h"

#include <QTimeZone>

#include <gtest/gtest.h>

#include <functional>

namespace {

// The builder is kept as a function, so its calls run inside the test body. An exception thrown
// while building then fails that one case instead of breaking the creation of the table.
struct BuildCase {
    const char* name;
    std::function<ImapCommandBuilder()> make;
    ImapWriteOptions options;
    std::vector<QByteArray> segments;  // wire bytes, cut where "+" is awaited
    // Secrets appear here as *** and other literals as a byte count, so the log can differ from
    // the segments.
    QString log;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// BuildCase. Without it a failure would dump the raw bytes of the struct.
void PrintTo(const BuildCase& c, std::ostream* out) { *out << c.name; }

// The two flags are positional. With both off, a literal is announced as {9} and the segment ends
// there to wait for the server. The first flag sends {9+} and the data in the same segment. The
// second does so for 9 bytes but still waits for 5000, which is above the 4096 that LITERAL-
// allows.
const ImapWriteOptions sync{false, false};
const ImapWriteOptions plus{true, false};
const ImapWriteOptions minus{false, true};

ImapCommandBuilder cmd(const char* name) { return ImapCommandBuilder(name); }

std::vector<BuildCase> cases()
{
    // Literal sizes count bytes, not characters: "pässword" has 8 characters but takes 9 bytes in
    // UTF-8, hence {9}. The closing line break comes after the literal's data and is not part of
    // its size. When adding cases, remember that a \x escape swallows any hex digits after it, so
    // a byte followed by a letter from a to f needs a split string.
    return {
        // Mailboxes and logins are quoted even where an atom would do.
        {"never_an_atom", [] { return std::move(cmd("SELECT").mailbox("INBOX")); }, sync, {"a1 SELECT \"INBOX\"\r\n"},
         "a1 SELECT \"INBOX\""},
        {"inbox_any_case", [] { return std::move(cmd("SELECT").mailbox("inBox")); }, sync, {"a1 SELECT \"INBOX\"\r\n"},
         "a1 SELECT \"INBOX\""},
        {"quoted_blank", [] { return std::move(cmd("SELECT").mailbox("Sent Items")); }, sync,
         {"a1 SELECT \"Sent Items\"\r\n"}, "a1 SELECT \"Sent Items\""},
        {"quoted_escapes", [] { return std::move(cmd("SELECT").mailbox("a\"b\\c")); }, sync,
         {"a1 SELECT \"a\\\"b\\\\c\"\r\n"}, "a1 SELECT \"a\\\"b\\\\c\""},
        {"empty_is_quoted", [] { return std::move(cmd("LIST").mailbox("").mailbox("*")); }, sync,
         {"a1 LIST \"\" \"*\"\r\n"}, "a1 LIST \"\" \"*\""},
        {"nil_is_quoted", [] { return std::move(cmd("SELECT").mailbox("NIL")); }, sync, {"a1 SELECT \"NIL\"\r\n"},
         "a1 SELECT \"NIL\""},
        {"wire_form_kept", [] { return std::move(cmd("SELECT").mailbox("INBOX.Entw&APw-rfe")); }, sync,
         {"a1 SELECT \"INBOX.Entw&APw-rfe\"\r\n"}, "a1 SELECT \"INBOX.Entw&APw-rfe\""},
        // A path is the bytes the server listed: UTF-8 it sent stays UTF-8, and
        // bytes that are no UTF-8 go back unchanged.
        {"utf8_path_sent_as_listed", [] { return std::move(cmd("SELECT").mailbox(QStringLiteral("Entwürfe"))); }, sync,
         {"a1 SELECT {9}\r\n", "Entw\xc3\xbcrfe\r\n"}, "a1 SELECT {9} <9 bytes>"},
        {"latin1_path_sent_as_listed",
         [] { return std::move(cmd("SELECT").mailbox(imapPathFromWire("Caf\xe9("))); }, sync,
         {"a1 SELECT {5}\r\n", "Caf\xe9(\r\n"}, "a1 SELECT {5} <5 bytes>"},
        {"secret_quoted_and_redacted",
         [] { return std::move(cmd("LOGIN").secret("me@example.com").secret(QStringLiteral("pa ss\"word"))); }, sync,
         {"a1 LOGIN \"me@example.com\" \"pa ss\\\"word\"\r\n"}, "a1 LOGIN *** ***"},
        {"secret_non_ascii_sync_literal",
         [] { return std::move(cmd("LOGIN").secret("me").secret(QStringLiteral("pässword"))); }, sync,
         {"a1 LOGIN \"me\" {9}\r\n", "p\xc3\xa4ssword\r\n"}, "a1 LOGIN *** {9} ***"},
        {"literal_plus", [] { return std::move(cmd("LOGIN").secret("me").secret(QStringLiteral("pässword"))); }, plus,
         {"a1 LOGIN \"me\" {9+}\r\np\xc3\xa4ssword\r\n"}, "a1 LOGIN *** {9+} ***"},
        {"literal_minus_small", [] { return std::move(cmd("LOGIN").secret("me").secret(QStringLiteral("pässword"))); },
         minus, {"a1 LOGIN \"me\" {9+}\r\np\xc3\xa4ssword\r\n"}, "a1 LOGIN *** {9+} ***"},
        {"literal_minus_large_syncs", [] { return std::move(cmd("APPEND").mailbox("Sent").literal(QByteArray(5000, 'x'))); },
         minus, {"a1 APPEND \"Sent\" {5000}\r\n", QByteArray(5000, 'x') + "\r\n"}, "a1 APPEND \"Sent\" {5000} <5000 bytes>"},
        {"line_break_goes_literal", [] { return std::move(cmd("SEARCH").search(ImapSearch().text("a\r\nb"))); }, sync,
         {"a1 SEARCH TEXT {4}\r\n", "a\r\nb\r\n"}, "a1 SEARCH TEXT {4} <4 bytes>"},
        {"long_text_goes_literal", [] { return std::move(cmd("SEARCH").search(ImapSearch().text(QString(1001, 'a')))); },
         plus, {"a1 SEARCH TEXT {1001+}\r\n" + QByteArray(1001, 'a') + "\r\n"}, "a1 SEARCH TEXT {1001+} <1001 bytes>"},
        {"search_utf8_charset",
         [] { return std::move(cmd("UID SEARCH").search(ImapSearch().text(QStringLiteral("café")).unseen())); }, sync,
         {"a1 UID SEARCH CHARSET UTF-8 TEXT {5}\r\n", "caf\xc3\xa9 UNSEEN\r\n"},
         "a1 UID SEARCH CHARSET UTF-8 TEXT {5} <5 bytes> UNSEEN"},
        {"search_keys",
         [] {
             // Keys come out in call order. Unlike a mailbox, a search string stays bare if it
             // can: the address needs no quotes, while the subject has blanks and quotes and so is
             // quoted and escaped.
             return std::move(cmd("UID SEARCH")
                                  .search(ImapSearch()
                                              .from("ann@example.com")
                                              .subject("Re: \"x\"")
                                              .since(QDate(2024, 1, 5))
                                              .before(QDate(2024, 12, 25))
                                              .seen()));
         },
         sync, {"a1 UID SEARCH FROM ann@example.com SUBJECT \"Re: \\\"x\\\"\" SINCE 5-Jan-2024 BEFORE 25-Dec-2024 SEEN\r\n"},
         "a1 UID SEARCH FROM ann@example.com SUBJECT \"Re: \\\"x\\\"\" SINCE 5-Jan-2024 BEFORE 25-Dec-2024 SEEN"},
        {"search_uid_not_or",
         [] {
             // Nested searches are put in parentheses even when they hold a single key, so NOT and
             // OR keep their operands whole if a nested search has several keys.
             return std::move(cmd("SEARCH").search(ImapSearch()
                                                       .uid(ImapSequenceSet::single(42))
                                                       .not_(ImapSearch().deleted())
                                                       .or_(ImapSearch().from("a b"), ImapSearch().flagged())));
         },
         sync, {"a1 SEARCH UID 42 NOT (DELETED) OR (FROM \"a b\") (FLAGGED)\r\n"},
         "a1 SEARCH UID 42 NOT (DELETED) OR (FROM \"a b\") (FLAGGED)"},
        {"fetch_items",
         [] {
             // The numbers are sorted, the duplicate 3 is dropped and neighbours are joined, so 5,
             // 1, 2, 3, 3 becomes 1:3,5.
             return std::move(cmd("UID FETCH")
                                  .sequenceSet(ImapSequenceSet::of({5, 1, 2, 3, 3}))
                                  .fetchItems("(UID FLAGS INTERNALDATE BODY.PEEK[] BODY.PEEK[HEADER.FIELDS (SUBJECT LIST-ID)]<0.100>)"));
         },
         sync, {"a1 UID FETCH 1:3,5 (UID FLAGS INTERNALDATE BODY.PEEK[] BODY.PEEK[HEADER.FIELDS (SUBJECT LIST-ID)]<0.100>)\r\n"},
         "a1 UID FETCH 1:3,5 (UID FLAGS INTERNALDATE BODY.PEEK[] BODY.PEEK[HEADER.FIELDS (SUBJECT LIST-ID)]<0.100>)"},
        {"store_flags",
         [] { return std::move(cmd("UID STORE").sequenceSet(ImapSequenceSet::range(7, std::nullopt)).atom("+FLAGS.SILENT").flagList({"\\Seen", "$Label1"})); },
         sync, {"a1 UID STORE 7:* +FLAGS.SILENT (\\Seen $Label1)\r\n"}, "a1 UID STORE 7:* +FLAGS.SILENT (\\Seen $Label1)"},
        {"append_with_date",
         [] {
             // The literal is 16 bytes: 10 for the header, 4 for the two line breaks and 2 for the
             // body. The day is padded to 07 here, while search dates are not padded.
             return std::move(cmd("APPEND")
                                  .mailbox("Sent")
                                  .flagList({"\\Seen"})
                                  .quotedDateTime(QDateTime(QDate(2024, 3, 7), QTime(9, 5, 1), QTimeZone(-7 * 3600)))
                                  .literal("Subject: x\r\n\r\nhi"));
         },
         sync, {"a1 APPEND \"Sent\" (\\Seen) \"07-Mar-2024 09:05:01 -0700\" {16}\r\n", "Subject: x\r\n\r\nhi\r\n"},
         "a1 APPEND \"Sent\" (\\Seen) \"07-Mar-2024 09:05:01 -0700\" {16} <16 bytes>"},
    };
}

class ImapBuildTable : public ::testing::TestWithParam<BuildCase> {};

TEST_P(ImapBuildTable, BuildsWireBytesAndRedactedLog)
{
    const BuildCase& c = GetParam();
    const ImapCommand command = c.make().build("a1", c.options);
    std::vector<QByteArray> segments;
    for (size_t i = 0; i < command.segments.size(); ++i) {
        segments.push_back(command.segments[i].bytes);
        // Every segment but the last must wait: with two segments, the first gives 1 < 2 and the
        // second 2 < 2.
        EXPECT_EQ(command.segments[i].waitForContinuation, i + 1 < command.segments.size());
    }
    EXPECT_EQ(segments, c.segments);
    EXPECT_EQ(command.logLine, c.log);
}

// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Commands, ImapBuildTable, ::testing::ValuesIn(cases()),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(ImapCommandBuilder, RefusesUnsafeInput)
{
    // A line break in a mailbox is refused, although search text with one is sent as a literal.
    // The NUL is added as a QChar so that no C string conversion can cut the text before it.
    for (const QString& bad : {QStringLiteral("a\nb"), QStringLiteral("a\rb"), QString(QChar(0)) + QStringLiteral("x")})
        EXPECT_THROW(cmd("SELECT").mailbox(bad), ArgumentError);
    EXPECT_THROW(cmd("LOGIN").secret(QStringLiteral("pw") + QChar(0)), ArgumentError);
    // An atom is written without quotes, so a blank would split it into two arguments and an empty
    // one would leave a gap.
    EXPECT_THROW(cmd("SELECT").atom("a b"), ArgumentError);
    EXPECT_THROW(cmd("SELECT").atom(""), ArgumentError);
    // The bracket would close the flag list early.
    EXPECT_THROW(cmd("STORE").flagList({"\\Seen)"}), ArgumentError);
    EXPECT_THROW(cmd("STORE").flagList({"a b"}), ArgumentError);
    EXPECT_THROW(ImapCommandBuilder("SELECT\r\nX"), ArgumentError);
    // IMAP numbers messages from 1, so 0 names none.
    EXPECT_THROW(ImapSequenceSet::single(0), ArgumentError);
    EXPECT_THROW(ImapSequenceSet().toBytes(), ArgumentError);
    EXPECT_THROW(cmd("SEARCH").search(ImapSearch()), ArgumentError);
    EXPECT_THROW(ImapSearch().keyword("a b"), ArgumentError);
}

TEST(ImapCommandBuilder, FetchItemGrammar)
{
    // Accepted are one bare item or a parenthesised list with single blanks between items. A
    // partial range may be just an offset, as in <0>.
    for (const char* good : {"FLAGS", "(UID)", "(UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODYSTRUCTURE)",
                             "BODY.PEEK[]", "(UID BODY.PEEK[1.2.MIME])", "BODY[HEADER.FIELDS (SUBJECT)]<0>",
                             "(BODY.PEEK[HEADER.FIELDS.NOT (X-A X-B)])"})
        EXPECT_TRUE(isValidImapFetchItems(good)) << good;
    // Near misses of the accepted forms: a doubled blank, unbalanced brackets, empty lists, a
    // partial range without its number, and anything after a complete item.
    for (const char* bad : {"", "()", "(UID", "UID)", "(UID  FLAGS)", "BODY[", "BODY[] x", "(UID\r\nFLAGS)",
                            "BODY[HEADER.FIELDS ()]", "BODY[HEADER.FIELDS (A\"B)]", "BODY[]<>", "BODY[]<1.>",
                            "(UID) FLAGS", "UID*"})
        EXPECT_FALSE(isValidImapFetchItems(bad)) << bad;
}

TEST(ImapCommandBuilder, DatesAndSets)
{
    EXPECT_EQ(imapSearchDate(QDate(2023, 11, 30)), QByteArray("30-Nov-2023"));
    EXPECT_EQ(imapSearchDate(QDate(2024, 2, 1)), QByteArray("1-Feb-2024"));
    EXPECT_THROW(imapSearchDate(QDate()), ArgumentError);
    // The offset is given in seconds: 5 * 3600 + 1800 is five and a half hours, written +0530.
    EXPECT_EQ(imapDateTime(QDateTime(QDate(1996, 7, 17), QTime(2, 44, 25), QTimeZone(5 * 3600 + 1800))),
              QByteArray("17-Jul-1996 02:44:25 +0530"));
    EXPECT_EQ(ImapSequenceSet::of({9, 8, 7, 1}).toBytes(), QByteArray("1,7:9"));
    EXPECT_EQ(ImapSequenceSet::range(71, 120).toBytes(), QByteArray("71:120"));
    // A missing upper end is written as *. The 4 stays separate because 5 is not in the set.
    EXPECT_EQ(ImapSequenceSet::single(4).add(6, std::nullopt).toBytes(), QByteArray("4,6:*"));
}

}  // namespace

// Numbers of a command's messages as they were when it started: each EXPUNGE
// moves the later ones down by one; of those below the set only a count is
// kept, and those above change nothing in it.
TEST(ImapRenumbering, FollowsExpungesAsRfc3501Numbers)
{
    struct Case {
        const char* name;
        ImapSequenceSet set;
        QList<quint32> expunges;  // as the server sends them, in order
        // Pairs read from left to right as question and expected answer; an empty optional in the
        // list below means the message was expunged.
        QList<std::pair<quint32, std::optional<quint32>>> originalOf;  // now -> at the start
        QList<std::pair<quint32, std::optional<quint32>>> currentOf;   // at the start -> now
    };
    // In "below, then in it", expunging 1 moves 5 to 8 down to 4 to 7. The next expunge, 5,
    // therefore hits the message that began as 6, and the one that began as 7 is now 5.
    const Case cases[] = {
        {"none", ImapSequenceSet::range(71, 120), {}, {{71, 71}, {120, 120}}, {{71, 71}}},
        {"one in the set", ImapSequenceSet::range(71, 120), {80}, {{79, 79}, {80, 81}, {119, 120}}, {{80, {}}, {81, 80}}},
        {"one below it", ImapSequenceSet::range(71, 120), {3}, {{70, 71}, {119, 120}}, {{71, 70}, {120, 119}}},
        {"one above it", ImapSequenceSet::range(71, 120), {500}, {{71, 71}, {120, 120}}, {{120, 120}}},
        {"the same number twice", ImapSequenceSet::range(1, 3), {1, 1}, {{1, 3}}, {{1, {}}, {2, {}}, {3, 1}}},
        {"below, then in it", ImapSequenceSet::range(5, 8), {1, 5}, {{4, 5}, {5, 7}}, {{5, 4}, {6, {}}, {7, 5}}},
        {"up to the highest", ImapSequenceSet::range(1, std::nullopt), {2}, {{2, 3}}, {{2, {}}, {3, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the lowest and highest numbers are passed on, not the set itself.
        const auto [low, high] = c.set.bounds();
        ImapRenumbering numbers(low, high);
        // Order matters, because each number refers to the mailbox as the earlier expunges left
        // it.
        for (const quint32 expunged : c.expunges)
            numbers.expunge(expunged);
        // An expunge above the set must not count as renumbering. The row is recognised by its
        // name, so renaming it means changing this line too; std::string makes this compare text
        // rather than pointers.
        EXPECT_EQ(numbers.renumbered(), !c.expunges.isEmpty() && c.name != std::string("one above it"));
        for (const auto& [now, start] : c.originalOf)
            EXPECT_EQ(numbers.original(now), start) << now;
        for (const auto& [start, now] : c.currentOf)
            EXPECT_EQ(numbers.current(start), now) << start;
    }
}
