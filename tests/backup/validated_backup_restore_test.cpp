/*
 * Tests the checks a backup payload must pass before it is restored, and the result built from it.
 * Small builders assemble payloads as JSON, a table of cases feeds them to the restore code, and
 * each case expects either success or a particular kind of error. Further tests cover the merge
 * with existing accounts, where an existing account wins and its cached mail in the backup is not
 * taken over, and the asynchronous entry point, which must fail in the same way. The last test
 * covers the separate question of which backup accounts use a custom server that needs approval
 * first.
 */
#include "data/backup/validated_backup_restore.h"

#include "core/errors.h"
#include "data/accounts/secure_account_vault.h"
#include "data/mail/records/mail_item.h"
#include "tests/support/coro.h"

#include <gtest/gtest.h>

using testutil::failureOf;
using testutil::isA;

namespace {

MailAccount plain(const QString& email, const QString& password = QStringLiteral("pw"))
{
    return MailAccount({.email = email, .password = password});
}

// The defaults form a valid custom server, so a test changes just the part it is about. Calls with
// different addresses share the same server settings.
MailAccount custom(const QString& email, const QString& imap = QStringLiteral("imap.example.net"),
                   const QString& smtp = QStringLiteral("smtp.example.net"))
{
    return MailAccount({.email = email,
                        .password = QStringLiteral("pw"),
                        .imapHost = imap,
                        .smtpHost = smtp,
                        .useCustomServer = true,
                        .customImapPort = 993,
                        .customSmtpPort = 587,
                        .smtpStartTls = true});
}

// Builds user<from> up to user<from + count - 1>. For example, numbered(6, 20) gives user20 to
// user25, which does not overlap with numbered(20).
QList<MailAccount> numbered(int count, int from = 0)
{
    QList<MailAccount> list;
    for (int i = from; i < from + count; ++i)
        list.append(plain(QStringLiteral("user%1@example.org").arg(i)));
    return list;
}

Json records(const QList<MailAccount>& accounts)
{
    Json list = Json::array();
    for (const MailAccount& account : accounts)
        list.push_back(account.toJson());
    return list;
}

// Leaving out mailCache omits the key entirely, while passing Json(nullptr) writes an explicit
// null. The two are different inputs, and the case table uses both.
Json payload(Json accounts, std::optional<Json> mailCache = std::nullopt)
{
    Json out = Json::object();
    out["accounts"] = std::move(accounts);
    if (mailCache)
        out["mailCache"] = std::move(*mailCache);
    out["createdAt"] = "2024-03-05T10:20:30.000Z";
    return out;
}

// An empty object is a valid message because absent fields take defaults, so large counts can be
// built cheaply.
Json messages(qint64 count)
{
    Json list = Json::array();
    for (qint64 i = 0; i < count; ++i)
        list.push_back(Json::object());
    return list;
}

// The value may be of any JSON type, which lets a case put a number where text belongs.
Json messageWith(const char* key, Json value)
{
    Json record = Json::object();
    record[key] = std::move(value);
    return Json::array({record});
}

// The id is used as the key exactly as given, without trimming or lowercasing, so the caller must
// pass the normalised address if the entry is meant to match an account.
Json cacheOf(const char* id, const std::string& path, Json folder)
{
    Json folders = Json::object();
    folders[path] = std::move(folder);
    Json cache = Json::object();
    cache[id] = std::move(folders);
    return cache;
}

Json rawCustomRecord(bool approved, const char* imapHost)
{
    // The written record is edited directly, so the approval flag and the host reach the restore
    // exactly as the case states them.
    Json record = custom(QStringLiteral("ana@example.org")).toJson();
    record["customServerApproved"] = approved;
    record["imapHost"] = imapHost;
    return record;
}

// Expected result of a case: no error, a FormatException whose text is compared, a TypeError whose
// text is not compared, or the account limit error with its one fixed sentence.
enum class Outcome { ok, format, type, limit };

}  // namespace

TEST(ValidatedBackupRestoreTest, EveryDefectIsRefusedWithItsOwnSentence)
{
    struct Case {
        const char* name;
        Json payload;
        QList<MailAccount> existing;
        Outcome outcome;
        // Used for format outcomes alone; the other kinds leave it empty.
        QString message = {};
    };
    const Json ana = records({plain(QStringLiteral("ana@example.org"))});
    const QString badServer = QStringLiteral("Backup has invalid email server settings.");
    const QString damagedFolder = QStringLiteral("Backup has a damaged mail folder.");
    const QString tooMany = QStringLiteral("Backup has too many cached messages.");
    const QString oversized = QStringLiteral("Backup contains an oversized email.");
    // Messages under an existing account count towards the limit even though that account's cache
    // is not restored: 25,000 + 25,000 = 50,000 passes.
    Json split = Json::object();  // 25,000 messages under an existing account, 25,000 under a new one
    split["old@example.org"] = Json::object({{"INBOX", messages(25000)}});
    split["ana@example.org"] = Json::object({{"INBOX", messages(25000)}});
    // This is a copy, so split keeps its 50,000 messages while this one reaches 50,001.
    Json splitOver = split;
    splitOver["ana@example.org"]["Archive"] = messages(1);
    const QList<MailAccount> old{plain(QStringLiteral("old@example.org"))};
    const Json anaAndOld = records({plain(QStringLiteral("ana@example.org")), plain(QStringLiteral("old@example.org"))});

    // The cases come in pairs around each bound. Accounts are counted after merging by id: 20
    // existing plus 6 new make 26 and fail, while 25 existing plus the same 25 stay at 25 and
    // pass. Cache entries whose key matches no account id in the backup are ignored before their
    // content is looked at, so even the number 5 is accepted there. In the last case the added x
    // brings 8,388,608 units to 8,388,609, although the text has only 4,194,305 characters.
    const Case cases[] = {
        {"no account list", Json::object(), {}, Outcome::format, QStringLiteral("Backup has no valid account list.")},
        {"accounts an object", payload(Json::object()), {}, Outcome::format,
         QStringLiteral("Backup has no valid account list.")},
        {"account not an object", payload(Json::array({"ana@example.org"})), {}, Outcome::format,
         QStringLiteral("Backup contains an invalid account.")},
        {"address not text", payload(Json::array({Json::object({{"email", 5}, {"password", "pw"}})})), {},
         Outcome::type},
        {"invalid address", payload(records({plain(QStringLiteral("not an address"))})), {}, Outcome::format, badServer},
        {"invalid IMAP host", payload(Json::array({rawCustomRecord(true, "bad host")})), {}, Outcome::format, badServer},
        {"invalid SMTP host", payload(records({custom(QStringLiteral("ana@example.org"), QStringLiteral("imap.example.net"),
                                                       QStringLiteral("smtp/example"))})),
         {}, Outcome::format, badServer},
        {"unapproved server's host is not looked at", payload(Json::array({rawCustomRecord(false, "bad host")})), {},
         Outcome::ok},
        {"duplicate by case and spaces",
         payload(records({plain(QStringLiteral(" Ana@Example.ORG ")), plain(QStringLiteral("ana@example.org"))})), {},
         Outcome::format, QStringLiteral("Backup includes duplicate accounts.")},
        {"26 accounts", payload(records(numbered(26))), {}, Outcome::limit},
        {"20 existing and 6 new", payload(records(numbered(6, 20))), numbered(20), Outcome::limit},
        {"25 existing and the same 25", payload(records(numbered(25))), numbered(25), Outcome::ok},
        {"mail cache an array", payload(ana, Json::array()), {}, Outcome::format,
         QStringLiteral("Backup mail cache has invalid structure.")},
        {"mail cache null", payload(ana, Json(nullptr)), {}, Outcome::ok},
        {"folder list not an object", payload(ana, Json::object({{"ana@example.org", Json::array()}})), {},
         Outcome::format, QStringLiteral("Backup has a damaged mail folder list.")},
        {"orphan entry however malformed", payload(ana, Json::object({{"ghost@example.org", 5}})), {}, Outcome::ok},
        {"entry key must equal the id", payload(ana, Json::object({{"Ana@example.org", 5}})), {}, Outcome::ok},
        {"path of 512", payload(ana, cacheOf("ana@example.org", std::string(512, 'p'), messages(1))), {}, Outcome::ok},
        {"path of 513", payload(ana, cacheOf("ana@example.org", std::string(513, 'p'), messages(1))), {},
         Outcome::format, damagedFolder},
        {"empty path", payload(ana, cacheOf("ana@example.org", "", messages(1))), {}, Outcome::format, damagedFolder},
        {"messages not an array", payload(ana, cacheOf("ana@example.org", "INBOX", Json::object())), {},
         Outcome::format, damagedFolder},
        {"message not an object", payload(ana, cacheOf("ana@example.org", "INBOX", Json::array({1}))), {},
         Outcome::format, QStringLiteral("Backup contains invalid email data.")},
        {"message field of the wrong type", payload(ana, cacheOf("ana@example.org", "INBOX", messageWith("subject", 5))),
         {}, Outcome::type},
        {"50,000 messages with an existing account's", payload(anaAndOld, split), old, Outcome::ok},
        {"50,001 messages with an existing account's", payload(anaAndOld, splitOver), old, Outcome::format, tooMany},
        {"plain body at the limit",
         payload(ana, cacheOf("ana@example.org", "INBOX", messageWith("body", std::string(8388608, 'b')))), {},
         Outcome::ok},
        {"plain body over the limit",
         payload(ana, cacheOf("ana@example.org", "INBOX", messageWith("body", std::string(8388609, 'b')))), {},
         Outcome::format, oversized},
        {"HTML body at the limit",
         payload(ana, cacheOf("ana@example.org", "INBOX", messageWith("htmlBody", std::string(524288, 'h')))), {},
         Outcome::ok},
        {"HTML body over the limit",
         payload(ana, cacheOf("ana@example.org", "INBOX", messageWith("htmlBody", std::string(524289, 'h')))), {},
         Outcome::format, oversized},
        // UTF-16 units: 4,194,304 characters outside the BMP are 8,388,608 units.
        {"limit counts UTF-16 units",
         payload(ana, cacheOf("ana@example.org", "INBOX",
                              messageWith("body", QString(QStringLiteral("🌍")).repeated(4194304).append(u'x').toStdString()))),
         {}, Outcome::format, oversized},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stays null when nothing is thrown, which is how the ok outcome is recognised.
        std::exception_ptr error;
        try {
            ValidatedBackupRestore::fromPayload(c.payload, c.existing);
        } catch (...) {
            error = std::current_exception();
        }
        switch (c.outcome) {
        case Outcome::ok:
            // The streamed text is evaluated only if the check fails, so describeError is not
            // called with a null error here.
            EXPECT_FALSE(error) << describeError(error).text.toStdString();
            break;
        case Outcome::format:
            // ASSERT leaves the whole test at once, so the remaining cases do not run after an
            // error of the wrong kind. The text comparison below makes sense only for the right
            // kind.
            ASSERT_TRUE(isA<FormatException>(error));
            EXPECT_EQ(describeError(error).text, QStringLiteral("FormatException: ") + c.message);
            break;
        case Outcome::type:
            EXPECT_TRUE(isA<TypeError>(error));
            break;
        case Outcome::limit:
            ASSERT_TRUE(isA<AccountLimitReachedException>(error));
            EXPECT_EQ(describeError(error).text, QStringLiteral("A maximum of 25 accounts is allowed."));
            break;
        }
    }
}

TEST(ValidatedBackupRestoreTest, ExistingAccountsWinAndOnlyNewAccountsBringTheirCache)
{
    const MailAccount kept = custom(QStringLiteral("Old@Example.org"), QStringLiteral("imap.mine.net"));
    const MailAccount other = plain(QStringLiteral("zed@example.org"));
    Json backup = records({plain(QStringLiteral("new@example.org"), QStringLiteral("new-pw")),
                           plain(QStringLiteral(" old@example.org"), QStringLiteral("backup-pw")),
                           plain(QStringLiteral("empty@example.org"))});
    Json cache = Json::object();
    Json newer = Json::object();
    // Sent is added before INBOX on purpose: sorting would reverse them, so the order check
    // further down can tell the two apart.
    newer["Sent"] = Json::array({Json::object({{"subject", "Hi"}, {"uid", 7}})});
    newer["INBOX"] = Json::array();
    cache["new@example.org"] = newer;
    cache["old@example.org"] = Json::object({{"INBOX", messages(2)}});
    // A new account with an empty folder list, as opposed to one with no entry at all.
    cache["empty@example.org"] = Json::object();

    const ValidatedBackupRestore result =
        runTask(ValidatedBackupRestore::prepare(payload(backup, cache), {kept, other}));

    ASSERT_EQ(result.accounts().size(), 4);
    // Comparing the whole account shows that the existing password, server and spelling of the
    // address survive, and that nothing is merged in from the backup.
    EXPECT_EQ(result.accounts()[0], kept);
    EXPECT_EQ(result.accounts()[1], other);
    // Existing accounts come first in their own order, followed by the new ones in backup order.
    EXPECT_EQ(result.accounts()[2].password(), QStringLiteral("new-pw"));
    EXPECT_EQ(result.accounts()[3].email(), QStringLiteral("empty@example.org"));

    ASSERT_EQ(result.mailCache().size(), 2);
    EXPECT_EQ(result.mailCache()[0].first, QStringLiteral("new@example.org"));
    EXPECT_EQ(result.mailCache()[1].first, QStringLiteral("empty@example.org"));
    // folders() gives an empty list both for an account with an empty entry and for one without an
    // entry; only mailCache() shows the difference.
    EXPECT_TRUE(result.folders(QStringLiteral("empty@example.org")).isEmpty());
    EXPECT_TRUE(result.folders(QStringLiteral("old@example.org")).isEmpty());

    const ValidatedBackupRestore::Folders folders = result.folders(QStringLiteral("new@example.org"));
    ASSERT_EQ(folders.size(), 2);
    EXPECT_EQ(folders[0].first, QStringLiteral("Sent"));  // payload order, not sorted
    EXPECT_EQ(folders[1].first, QStringLiteral("INBOX"));
    EXPECT_EQ(folders[1].second, QStringLiteral("[]"));
    // Rewritten through the message record: every key, with its default.
    const Json sent = parseJson(folders[0].second);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], MailItem::fromJson(Json::object({{"subject", "Hi"}, {"uid", 7}})).toJson());
    // The default is INBOX even though the message sits in Sent: the rewrite fills absent fields
    // without looking at the folder path.
    EXPECT_EQ(sent[0]["mailboxPath"], "INBOX");
    // Writing the parsed records again must give the same text, so the stored form is already the
    // one jsonText produces.
    EXPECT_EQ(folders[0].second, jsonText(sent));
}

TEST(ValidatedBackupRestoreTest, PrepareRunsTheSameChecksAndPassesTheirErrorsOn)
{
    const Json backup = payload(records(numbered(26)));
    // The error comes out of the task, so a caller sees it when the task is run or awaited.
    EXPECT_TRUE(isA<AccountLimitReachedException>(failureOf(ValidatedBackupRestore::prepare(backup, {}))));
    // An empty account list is valid and gives an empty result; only a missing list or one that is
    // not an array is refused.
    const ValidatedBackupRestore none = runTask(ValidatedBackupRestore::prepare(payload(Json::array()), {}));
    EXPECT_TRUE(none.accounts().isEmpty());
    EXPECT_TRUE(none.mailCache().isEmpty());
}

TEST(ValidatedBackupRestoreTest, ServersNeedApprovalUnlessTheSameCustomServerExists)
{
    const MailAccount existing = custom(QStringLiteral("ana@example.org"));
    // Copies the fields of the existing account and applies one edit, so each case differs from it
    // only in what the edit touches.
    const auto changed = [&](const std::function<void(MailAccount::Fields&)>& edit) {
        MailAccount::Fields f = existing.fields();
        edit(f);
        return MailAccount(f);
    };
    struct Case {
        const char* name;
        MailAccount backup;
        bool needsApproval;
    };
    // Spaces around hosts and the case of the address do not count as a change, but the case of a
    // host does: IMAP.example.net needs approval again. A difference in any one host, port or
    // STARTTLS setting is enough, and a built-in server needs no approval even for a new account.
    const Case cases[] = {
        {"the same server", existing, false},
        {"hosts differing only by surrounding spaces",
         changed([](auto& f) { f.imapHost = QStringLiteral(" imap.example.net "); f.smtpHost = QStringLiteral("smtp.example.net\t"); }),
         false},
        {"address in another case", changed([](auto& f) { f.email = QStringLiteral("ANA@example.org "); }), false},
        {"new account on a custom server", custom(QStringLiteral("new@example.org")), true},
        {"new account on the built-in server", plain(QStringLiteral("new@example.org")), false},
        {"IMAP host", changed([](auto& f) { f.imapHost = QStringLiteral("imap.evil.net"); }), true},
        {"IMAP host case", changed([](auto& f) { f.imapHost = QStringLiteral("IMAP.example.net"); }), true},
        {"IMAP port", changed([](auto& f) { f.customImapPort = 143; }), true},
        {"SMTP host", changed([](auto& f) { f.smtpHost = QStringLiteral("smtp.evil.net"); }), true},
        {"SMTP port only", changed([](auto& f) { f.customSmtpPort = 465; }), true},
        {"STARTTLS", changed([](auto& f) { f.smtpStartTls = false; }), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One backup account against one existing account, so the result holds either that account
        // or nothing.
        const QList<MailAccount> result = backupServersRequiringApproval({c.backup}, {existing});
        EXPECT_EQ(result.size(), c.needsApproval ? 1 : 0);
    }

    // An existing account on the built-in server does not vouch for a custom one;
    // the later of two existing records with one id is the one compared.
    EXPECT_EQ(backupServersRequiringApproval({existing}, {plain(QStringLiteral("ana@example.org"))}).size(), 1);
    // The custom record comes last and is the one compared, so the servers match. With the two
    // swapped, the built-in one would be compared and approval would be needed.
    EXPECT_TRUE(backupServersRequiringApproval({existing}, {plain(QStringLiteral("ana@example.org")), existing}).isEmpty());
    // The matching account in the middle is dropped, and the others keep their backup order, b
    // before a, instead of being sorted.
    const QList<MailAccount> order = backupServersRequiringApproval(
        {custom(QStringLiteral("b@example.org")), existing, custom(QStringLiteral("a@example.org"))}, {existing});
    ASSERT_EQ(order.size(), 2);
    EXPECT_EQ(order[0].email(), QStringLiteral("b@example.org"));
    EXPECT_EQ(order[1].email(), QStringLiteral("a@example.org"));
}
