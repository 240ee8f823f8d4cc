/*
 * Pins down the text format that carries a click's target and a code, along with the plain
 * functions around it: account numbers, matching, alerts, titles and bodies. Most tests walk a
 * table that pairs inputs with expected results. A full payload consists of a head, a target and a
 * code joined by bars, such as mail:696780989|v2:i:SU5CT1g:7:42|otp:aB3dE9, where the last two
 * parts are optional. Building and parsing are first checked separately against literal text, so
 * that an error made alike in both directions cannot hide, and then together in a round trip.
 */
#include "data/notifications/mail_notification_payload.h"

#include <gtest/gtest.h>

#include <ostream>

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// its argument type, here the global one; inside the unnamed namespace below it would not be
// found. Without it a failed comparison would not show the string as readable text.
static void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

// Absent fields are printed as "-" or -1, so a missing path can be told from an empty one in a
// failure message.
void PrintTo(const MailNotificationTarget& t, std::ostream* out)
{
    *out << "{" << t.accountNumber << ", path " << (t.mailboxPath ? t.mailboxPath->toStdString() : "-") << ", remote "
         << (t.remoteId ? t.remoteId->toStdString() : "-") << ", uv " << (t.uidValidity ? *t.uidValidity : -1)
         << ", uid " << (t.uid ? *t.uid : -1) << "}";
}

namespace {

// A literal rather than a call to mailNotificationIdForAccount, so the payload tests do not depend
// on the hash being right.
constexpr qint64 kAlice = 696780989;  // alice@example.test, worked out independently

// The numbers must stay the same between runs and versions, since a payload identifies its account
// by nothing else. Surrounding blanks and letter case do not count: the second row gives the same
// number as the first. An empty address still yields a number.
TEST(MailNotificationIdTest, Fnv1aOverCodePointsOfTheAccountId)
{
    struct Case {
        QString address;
        int expected;
    };
    const Case cases[] = {
        {"alice@example.test", int(kAlice)},
        {"  Alice@Example.TEST \t", int(kAlice)},
        {"bob@example.test", 874461712},
        {QStringLiteral("jörg@bücher.test"), 630289762},
        {QStringLiteral("a\U0001F600@x.test"), 229180574},  // one code point, not two UTF-16 units
        {"", 18672613},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mailNotificationIdForAccount(c.address), c.expected) << c.address.toStdString();
        // The parser refuses account numbers below 20000, so a smaller result here would build
        // payloads that cannot be read back.
        EXPECT_GE(mailNotificationIdForAccount(c.address), 20000);
    }
}

// The builder never fails on poor input: it leaves out the part that cannot be built and keeps the
// rest, so a click can at least open the account.
TEST(MailNotificationPayloadTest, Builds)
{
    const QString head = QStringLiteral("mail:%1").arg(kAlice);
    struct Case {
        // Printed when a row fails, as the loop gives no other hint which row it was.
        const char* what;
        MailNotificationMessage message;
        QString expected;
    };
    // A usable path is needed for any target. Then a remote id that is not blank wins, and
    // otherwise the UID together with a validity above 0. Path and remote id are trimmed before
    // encoding: " INBOX " gives the same SU5CT1g as "INBOX". The encoding is base64url without
    // padding. Codes need a digit and ASCII letters or digits throughout; lengths 4 and 6 pass, 3
    // and 9 do not. In the last row 3000 path characters encode to 4000, which with the head
    // exceeds the limit, so the target goes and the code stays.
    const Case cases[] = {
        {"nothing but the account", {}, head},
        {"remote id wins over UIDs", {.mailboxPath = " INBOX ", .remoteId = " AAMkAD== ", .uid = 5, .uidValidity = 9},
         head + "|v2:g:SU5CT1g:QUFNa0FEPT0"},
        {"UIDs", {.mailboxPath = QStringLiteral("INBOX/Sübfolder"), .uid = 42, .uidValidity = 7},
         head + "|v2:i:SU5CT1gvU8O8YmZvbGRlcg:7:42"},
        {"blank remote id falls back to UIDs", {.mailboxPath = "INBOX", .remoteId = "  ", .uid = 1, .uidValidity = 2},
         head + "|v2:i:SU5CT1g:2:1"},
        {"UID validity 0: no target", {.mailboxPath = "INBOX", .uid = 42, .uidValidity = 0}, head},
        {"no UID: no target", {.mailboxPath = "INBOX", .uidValidity = 7}, head},
        {"blank path: no target", {.mailboxPath = "  ", .remoteId = "r1"}, head},
        {"code", {.mailboxPath = "INBOX", .uid = 42, .uidValidity = 7, .code = "aB3dE9"},
         head + "|v2:i:SU5CT1g:7:42|otp:aB3dE9"},
        {"code alone", {.code = "1234"}, head + "|otp:1234"},
        {"code of 3", {.code = "123"}, head},
        {"code of 9", {.code = "123456789"}, head},
        {"code of letters only", {.code = "ABCDEF"}, head},
        {"code with a hyphen", {.code = "12-345"}, head},
        {"code with a non-ASCII digit", {.code = QStringLiteral("12٣45")}, head},
        {"path too long for the payload: head and code only",
         {.mailboxPath = QString(3000, 'p'), .remoteId = "r", .code = "9876"}, head + "|otp:9876"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mailNotificationPayload("alice@example.test", c.message), c.expected) << c.what;

    // Just under the limit the target stays: 4,000 characters exactly.
    const QString base = mailNotificationPayload("alice@example.test", {.mailboxPath = "INBOX", .remoteId = "r"});
    // The base has 30 characters: 14 for the head, 6 for "|v2:g:", 7 for the path, a colon, and 2
    // for the encoded "r". That leaves 3970.
    const qsizetype room = 4000 - base.size();
    // Base64 turns 3 bytes into 4 characters, so the filler is 3970 / 4 * 3 = 992 * 3 = 2976
    // bytes, a multiple of 3 that adds exactly 3968 characters.
    const QString fitting = QString(room / 4 * 3, 'r');
    const QString payload = mailNotificationPayload("alice@example.test", {.mailboxPath = "INBOX", .remoteId = "r" + fitting});
    // 30 + 3968 gives 3998 characters, and one more group of four would pass the limit.
    EXPECT_LE(payload.size(), 4000);
    EXPECT_TRUE(payload.contains("|v2:g:"));

    // This form carries a code without an account head. A code with no digit, or no code at all,
    // gives no payload.
    EXPECT_EQ(mailOtpNotificationPayload(QStringLiteral("x9y8")), QStringLiteral("otp:x9y8"));
    EXPECT_EQ(mailOtpNotificationPayload(QStringLiteral("xyzw")), std::nullopt);
    EXPECT_EQ(mailOtpNotificationPayload(std::nullopt), std::nullopt);
}

// Where the builder drops a bad part, the parser refuses the whole payload, so a damaged text does
// not open something that merely resembles its target.
TEST(MailNotificationPayloadTest, ParsesStrictly)
{
    const QString head = QStringLiteral("mail:%1").arg(kAlice);
    const MailNotificationTarget accountOnly{.accountNumber = kAlice};
    struct Case {
        const char* what;
        std::optional<QString> payload;
        std::optional<MailNotificationTarget> expected;
    };
    // The target has to come before the code; after a code it is ignored and the account alone
    // remains. A code is checked for its form but is not part of the result. The row with the line
    // feed matters because $ in a QRegularExpression also matches just before a final line feed.
    // The number beyond 64 bits consists of digits alone, so matching the pattern is not enough:
    // the conversion can fail as well.
    const Case cases[] = {
        {"none", std::nullopt, std::nullopt},
        {"head", head, accountOnly},
        {"lowest number", QStringLiteral("mail:20000"), MailNotificationTarget{.accountNumber = 20000}},
        {"below the lowest number", QStringLiteral("mail:19999"), std::nullopt},
        {"number beyond 64 bits", QStringLiteral("mail:99999999999999999999"), std::nullopt},
        {"no digits", QStringLiteral("mail:"), std::nullopt},
        {"other scheme", QStringLiteral("msg:20000"), std::nullopt},
        {"trailing line feed", head + "\n", std::nullopt},
        {"trailing bar", head + "|", std::nullopt},
        {"unknown part", head + "|x:1", std::nullopt},
        {"code of 3 in the payload", head + "|otp:123", std::nullopt},
        {"code only", head + "|otp:1234", accountOnly},
        {"code before a target: account only", head + "|otp:1234|v2:g:SU5CT1g:cjE", accountOnly},
        {"by remote id", head + "|v2:g:SU5CT1g:QUFNa0FEPT0",
         MailNotificationTarget{.accountNumber = kAlice, .mailboxPath = "INBOX", .remoteId = "AAMkAD=="}},
        {"by remote id with padding left in", head + "|v2:g:SU5CT1g=:cjE",
         std::nullopt},
        {"remote id not base64url", head + "|v2:g:SU5CT1g:r+1/", std::nullopt},
        {"remote id of one character too many", head + "|v2:g:SU5CT1g:cjEx2", std::nullopt},
        {"remote id not UTF-8", head + "|v2:g:SU5CT1g:_w", std::nullopt},
        {"empty remote id", head + "|v2:g:SU5CT1g:", std::nullopt},
        {"by UID with a code", head + "|v2:i:SU5CT1gvU8O8YmZvbGRlcg:7:42|otp:aB3dE9",
         MailNotificationTarget{.accountNumber = kAlice, .mailboxPath = QStringLiteral("INBOX/Sübfolder"),
                                .uidValidity = 7, .uid = 42}},
        {"UID 0", head + "|v2:i:SU5CT1g:7:0", std::nullopt},
        {"UID not decimal", head + "|v2:i:SU5CT1g:7:0x2", std::nullopt},
        {"negative UID validity", head + "|v2:i:SU5CT1g:-7:2", std::nullopt},
        {"UID form with a missing field", head + "|v2:i:SU5CT1g:7", std::nullopt},
        {"other form", head + "|v2:x:SU5CT1g:7:2", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mailNotificationTargetFromPayload(c.payload), c.expected) << c.what;
    // The account key is read from the head alone, so it is available even when the rest is not a
    // well-formed target.
    EXPECT_EQ(mailNotificationAccountKey(QStringLiteral("mail:20000|v2:anything")), 20000);
}

TEST(MailNotificationPayloadTest, BuildAndParseGiveBackTheMessage)
{
    // Blanks at both ends, one inside and letters outside ASCII: the ends are trimmed, the rest
    // has to survive the encoding unchanged.
    const QString path = QStringLiteral("  Archive/Ünïcödé 2024 ");
    // The slash, plus and equals sign in the remote id are not allowed as such in the payload's
    // fields, so they come back only if the id was encoded. The blank and the capital in the
    // address must not change the account number.
    const auto byRemote = mailNotificationTargetFromPayload(
        mailNotificationPayload(" Alice@example.test", {.mailboxPath = path, .remoteId = " AQMk/+=x ", .code = "77aa"}));
    ASSERT_TRUE(byRemote);
    EXPECT_EQ(*byRemote, (MailNotificationTarget{.accountNumber = kAlice, .mailboxPath = path.trimmed(),
                                                 .remoteId = "AQMk/+=x"}));
    EXPECT_TRUE(byRemote->hasMessage());

    // 4294967295 is the largest 32-bit UID. It does not fit a signed 32-bit integer, so building
    // and parsing both need the wider type.
    const QString byUidPayload =
        mailNotificationPayload("alice@example.test", {.mailboxPath = path, .uid = 4294967295LL, .uidValidity = 1, .code = "77aa"});
    const auto byUid = mailNotificationTargetFromPayload(byUidPayload);
    ASSERT_TRUE(byUid);
    EXPECT_EQ(*byUid, (MailNotificationTarget{.accountNumber = kAlice, .mailboxPath = path.trimmed(),
                                              .uidValidity = 1, .uid = 4294967295LL}));
    EXPECT_EQ(mailNotificationOtpFromPayload(byUidPayload), QStringLiteral("77aa"));
}

// Reads codes from both forms, the one with an account head and the bare "otp:" one, and applies
// the same rules for a valid code as the builder.
TEST(MailNotificationPayloadTest, CodeFromPayload)
{
    const QString head = QStringLiteral("mail:%1").arg(kAlice);
    struct Case {
        std::optional<QString> payload;
        std::optional<QString> expected;
    };
    // Between head and code there is room for a single part: with two of them no code is found,
    // though the code itself is valid.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {head, std::nullopt},
        {head + "|otp:123456", "123456"},
        {head + "|v2:i:SU5CT1g:7:42|otp:Ab12", "Ab12"},
        {head + "|otp:abcd", std::nullopt},
        {head + "|otp:123456789", std::nullopt},
        {head + "|v2:i:SU5CT1g:7:42", std::nullopt},
        {head + "|v2:a|v2:b|otp:1234", std::nullopt},
        {"otp:9z9z", "9z9z"},
        {"otp:9z-9z", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mailNotificationOtpFromPayload(c.payload), c.expected) << c.payload.value_or("<none>").toStdString();
}

TEST(MailNotificationTargetTest, MatchesAMessage)
{
    // A target with a remote id is compared by that id and the path, and UIDs given for the
    // message are ignored. A target without one needs UID and validity to agree as well as the
    // path.
    const MailNotificationTarget byRemote{.accountNumber = kAlice, .mailboxPath = "INBOX", .remoteId = "r1"};
    const MailNotificationTarget byUid{.accountNumber = kAlice, .mailboxPath = "INBOX", .uidValidity = 7, .uid = 42};
    // It names a folder but no message. Its row passes no ids either, which checks that two absent
    // values do not count as equal.
    const MailNotificationTarget noMessage{.accountNumber = kAlice, .mailboxPath = "INBOX"};
    struct Case {
        const char* what;
        MailNotificationTarget target;
        QString path;
        std::optional<QString> remoteId;
        // Here the UID comes before its validity, as in the call below, while
        // MailNotificationTarget declares them the other way round. Both are qint64, so swapped
        // values would compile without complaint.
        std::optional<qint64> uid, uidValidity;
        bool matches;
    };
    const Case cases[] = {
        {"same remote id", byRemote, "INBOX", "r1", std::nullopt, std::nullopt, true},
        {"same remote id, UIDs ignored", byRemote, "INBOX", "r1", 1, 1, true},
        {"other remote id", byRemote, "INBOX", "r2", std::nullopt, std::nullopt, false},
        {"other folder", byRemote, "Archive", "r1", std::nullopt, std::nullopt, false},
        {"same UIDs", byUid, "INBOX", std::nullopt, 42, 7, true},
        {"other UID validity", byUid, "INBOX", std::nullopt, 42, 8, false},
        {"no UIDs", byUid, "INBOX", std::nullopt, std::nullopt, std::nullopt, false},
        {"folder path differs in case", byUid, "inbox", std::nullopt, 42, 7, false},
        {"target without a message", noMessage, "INBOX", std::nullopt, std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mailNotificationTargetMatches(c.path, c.remoteId, c.target, c.uid, c.uidValidity), c.matches) << c.what;
    // An empty remote id counts as none, and a remote id without a path is not enough to find a
    // message.
    EXPECT_FALSE((MailNotificationTarget{.accountNumber = 1, .mailboxPath = "INBOX", .remoteId = ""}.hasMessage()));
    EXPECT_FALSE((MailNotificationTarget{.accountNumber = 1, .remoteId = "r"}.hasMessage()));
}

TEST(MailNotificationAlertsTest, ConnectedAccountsWithNewMailInOrder)
{
    // One account has no new mail and another is no longer connected; both must drop out.
    const MailNewMailCounts counts = {{"c@x.test", 2}, {"a@x.test", 0}, {"gone@x.test", 5}, {"b@x.test", 1}};
    // The result follows the order of the counts, not that of the connected accounts: c stays
    // ahead of b.
    EXPECT_EQ(newMailAlertsForConnectedAccounts(counts, {"a@x.test", "b@x.test", "c@x.test"}),
              (MailNewMailCounts{{"c@x.test", 2}, {"b@x.test", 1}}));
    EXPECT_TRUE(newMailAlertsForConnectedAccounts(counts, {}).isEmpty());
}

TEST(MailNotificationTextTest, TitleAndBody)
{
    // 48 letters and the 12 characters of the domain part make 60, long enough to be cut.
    const QString address60 = QString(48, 'a') + "@example.com";
    ASSERT_EQ(address60.size(), 60);
    struct TitleCase {
        QString address;
        int count;
        QString expected;
    };
    // The long address keeps 53 characters and gains an ellipsis, 54 in all. The noun is singular
    // for a count of 1.
    const TitleCase titles[] = {
        {"me@x.test", 1, QStringLiteral("1 new email · me@x.test")},
        {"me@x.test", 3, QStringLiteral("3 new emails · me@x.test")},
        {address60, 2, QStringLiteral("2 new emails · ") + address60.left(53) + QStringLiteral("…")},
    };
    for (const TitleCase& c : titles)
        EXPECT_EQ(newMailNotificationTitle(c.address, c.count), c.expected);
    EXPECT_EQ(newMailNotificationTitle(address60, 1).size(), QStringLiteral("1 new email · ").size() + 54);

    struct BodyCase {
        const char* what;
        int count;
        QString sender, subject;
        QString expected;
    };
    // With one mail the sender comes first, with several the latest subject does. Text made of
    // blanks counts as missing. A run of white space becomes one space, even if it includes a
    // no-break space, but a single no-break space is kept. The long subject has 91 characters; cut
    // after 89 it ends in a space, which is dropped, leaving 88 and the ellipsis. The 70-character
    // sender keeps 59 and the ellipsis.
    const BodyCase bodies[] = {
        {"one, both", 1, "Sam", "Lunch", QStringLiteral("From Sam · Lunch")},
        {"several, both", 4, "Sam", "Lunch", QStringLiteral("Latest: Lunch · From Sam")},
        {"one, subject only", 1, "", "Lunch", "Lunch"},
        {"several, subject only", 2, " ", "Lunch", "Latest: Lunch"},
        {"sender only", 2, "Sam", "", "From Sam"},
        {"neither", 2, "", "\t\n", "In me@x.test"},
        {"line breaks and tabs", 1, "", "  Your\r\n\r\ncode\t\tis \u00A0 here  ", "Your code is here"},
        {"a single no-break space stays", 1, "", QStringLiteral("a\u00A0b"), QStringLiteral("a\u00A0b")},
        {"cut subject drops the space before the ellipsis", 1, "", QString(88, 'x') + " yz",
         QString(88, 'x') + QStringLiteral("…")},
        {"cut sender", 1, QString(70, 's'), "Hi", "From " + QString(59, 's') + QStringLiteral("… · Hi")},
    };
    for (const BodyCase& c : bodies)
        EXPECT_EQ(newMailNotificationBody("me@x.test", c.count, c.sender, c.subject), c.expected) << c.what;
}

}  // namespace
