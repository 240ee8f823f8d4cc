/*
 * Checks a mail search filter in its two forms, the readable criteria text and the bytes of an
 * IMAP UID SEARCH command, and the check of the folder path to search. Both forms are made from
 * the same query object and must agree on order, trimming and refusals, so the tables run each
 * query through both. Limits are tried at the last accepted length and one past it.
 */
#include "data/mail/records/mail_server_search_query.h"

#include "core/errors.h"
#include "data/mail/imap/imap_command.h"
#include "tests/support/scoped_time_zone.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// Lets a table row build its query in one expression, setting just the fields it is about; the
// others keep their defaults.
MailServerSearchQuery query(std::function<void(MailServerSearchQuery&)> fill)
{
    MailServerSearchQuery q;
    fill(q);
    return q;
}

// Uses the fixed tag a1, so that the whole command can be compared byte for byte.
QByteArray wire(const MailServerSearchQuery& q)
{
    ImapCommandBuilder command("UID SEARCH");
    command.search(q.imapSearch());
    return command.build("a1", {}).wire();
}

TEST(MailServerSearchQueryTest, CriteriaAndTheirWireForm)
{
    struct Case {
        const char* what;
        MailServerSearchQuery query;
        QString criteria;
        QByteArray wire;
    };
    const Case cases[] = {
        {"from, trimmed", query([](auto& q) { q.from = QStringLiteral("  ann@example.test "); }),
         QStringLiteral("FROM \"ann@example.test\""), "a1 UID SEARCH FROM ann@example.test\r\n"},
        {"subject with a quote and a backslash",
         query([](auto& q) { q.subject = QStringLiteral("say \"hi\" C:\\x"); }),
         QStringLiteral(R"(SUBJECT "say \"hi\" C:\\x")"), "a1 UID SEARCH SUBJECT \"say \\\"hi\\\" C:\\\\x\"\r\n"},
        {"text", query([](auto& q) { q.text = QStringLiteral("invoice"); }), QStringLiteral("TEXT \"invoice\""),
         "a1 UID SEARCH TEXT invoice\r\n"},
        {"only read messages", query([](auto& q) { q.unread = false; }), QStringLiteral("SEEN"),
         "a1 UID SEARCH SEEN\r\n"},
        {"only unread messages", query([](auto& q) { q.unread = true; }), QStringLiteral("UNSEEN"),
         "a1 UID SEARCH UNSEEN\r\n"},
        {"dates: the day without a leading zero",
         query([](auto& q) {
             // The time of day is dropped, since IMAP search dates are whole days.
             q.since = DateTime::utc(2024, 3, 5, 23, 30);
             q.before = DateTime::utc(2024, 12, 25);
         }),
         QStringLiteral("SINCE 5-Mar-2024 BEFORE 25-Dec-2024"), "a1 UID SEARCH SINCE 5-Mar-2024 BEFORE 25-Dec-2024\r\n"},
        {"everything, in order, blanks skipped",
         query([](auto& q) {
             // Set in the reverse of the expected order, because the output order belongs to the
             // query. The blank subject leaves no SUBJECT key behind.
             q.unread = true;
             q.text = QStringLiteral("x");
             q.subject = QStringLiteral("   ");
             q.from = QStringLiteral("bob");
         }),
         QStringLiteral("FROM \"bob\" TEXT \"x\" UNSEEN"), "a1 UID SEARCH FROM bob TEXT x UNSEEN\r\n"},
        {"non-ASCII goes as a literal under CHARSET UTF-8",
         query([](auto& q) { q.subject = QStringLiteral("Grüße"); }), QStringLiteral("SUBJECT \"Grüße\""),
         "a1 UID SEARCH CHARSET UTF-8 SUBJECT {7}\r\nGr\xC3\xBC\xC3\x9F" "e\r\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.query.imapCriteria(), c.criteria) << c.what;
        EXPECT_EQ(wire(c.query), c.wire) << c.what;
    }
}

TEST(MailServerSearchQueryTest, DatesAreOfTheirOwnCalendar)
{
    // Has to be in force before toLocal() is called, as the result depends on the process's time
    // zone.
    const ScopedTimeZone zone("America/New_York");
    // 02:00 UTC on the 6th is still the 5th in New York.
    const DateTime utc = DateTime::utc(2024, 3, 6, 2, 0);
    // Both values are the same moment. The date is read from the calendar the value carries,
    // without converting it, so the UTC value gives the 6th and the local one the 5th.
    EXPECT_EQ(MailServerSearchQuery::_date(utc), QStringLiteral("6-Mar-2024"));
    EXPECT_EQ(MailServerSearchQuery::_date(utc.toLocal()), QStringLiteral("5-Mar-2024"));
}

TEST(MailServerSearchQueryTest, Refusals)
{
    const QString invalid = QStringLiteral("Invalid mail search filter.");
    const QString exactly160 = QString(159, u'a') + QStringLiteral("😀");  // 160 code points, 161 UTF-16 units
    struct Case {
        const char* what;
        MailServerSearchQuery query;
        QString expected;  // empty: accepted
    };
    // The row with 160 code points would fail if UTF-16 units were counted. A field of blanks
    // counts as no filter, and the end must be later than the start, so equal moments are refused.
    const Case cases[] = {
        {"nothing", {}, QStringLiteral("Enter at least one search filter.")},
        {"only blanks", query([](auto& q) { q.from = QStringLiteral("  "); }),
         QStringLiteral("Enter at least one search filter.")},
        {"from of 160 code points", query([&](auto& q) { q.from = exactly160; }), {}},
        {"from of 161", query([&](auto& q) { q.from = exactly160 + u'b'; }), invalid},
        {"subject of 161", query([](auto& q) { q.subject = QString(161, u's'); }), invalid},
        {"text of 256", query([](auto& q) { q.text = QString(256, u't'); }), {}},
        {"text of 257", query([](auto& q) { q.text = QString(257, u't'); }), invalid},
        {"a tab inside", query([](auto& q) { q.text = QStringLiteral("a\tb"); }), invalid},
        {"DEL", query([](auto& q) { q.from = QStringLiteral("a\x7f"); }), invalid},
        {"a line break (CRLF injection)", query([](auto& q) { q.subject = QStringLiteral("x\r\nA2 DELETE INBOX"); }),
         invalid},
        {"start and end on the same moment",
         query([](auto& q) { q.since = q.before = DateTime::utc(2024, 1, 1); }),
         QStringLiteral("Search end date must be after start date.")},
        {"start after end",
         query([](auto& q) {
             q.since = DateTime::utc(2024, 2, 1);
             q.before = DateTime::utc(2024, 1, 1);
         }),
         QStringLiteral("Search end date must be after start date.")},
    };
    for (const Case& c : cases) {
        // Both forms are tried, because a check made in just one would let the other pass bad
        // input on.
        for (auto form : {std::function<void()>([&] { c.query.imapCriteria(); }),
                          std::function<void()>([&] { c.query.imapSearch(); })}) {
            try {
                form();
                // Reached only when nothing was thrown, which is right only for rows with an empty
                // sentence. An unexpected refusal fails in the handler, where its message meets
                // that empty string.
                EXPECT_TRUE(c.expected.isEmpty()) << c.what << ": accepted";
            } catch (const FormatException& error) {
                EXPECT_EQ(error.message(), c.expected) << c.what;
            }
        }
    }
    // The tab here is trimmed away and the result is empty, while a tab inside the text is
    // refused; trimming therefore comes before the check for control characters.
    EXPECT_EQ(MailServerSearchQuery::_argument(QStringLiteral(" \t "), 5), QString());
}

TEST(MailServerSearchQueryTest, FolderPaths)
{
    EXPECT_EQ(validatedMailSearchFolder(QStringLiteral("  INBOX.Work ")), QStringLiteral("INBOX.Work"));
    // 512 characters is the longest path accepted; 513 is among the refused ones below.
    EXPECT_EQ(validatedMailSearchFolder(QString(512, u'f')).size(), 512);
    for (const QString& bad : {QString(), QStringLiteral("   "), QString(513, u'f'), QStringLiteral("a\nb"),
                               QStringLiteral("a\x7f")}) {
        try {
            validatedMailSearchFolder(bad);
            // Records the failure and goes on, so the remaining paths are still tried.
            ADD_FAILURE() << "accepted " << bad.size();
        } catch (const FormatException& error) {
            EXPECT_EQ(error.message(), QStringLiteral("Choose a valid folder to search."));
        }
    }
}

}  // namespace
