/*
 * Runs a SecureAccountVault against a real file store in a temporary directory, with a wrapper in
 * between that logs each call and can fail or hold chosen ones. The tests work the vault through
 * that wrapper and mostly check the outcome on the file store directly, so that their own checks
 * neither meet an injected failure nor show up in the log. The first half covers what is stored
 * and how damaged text is read back: accounts, counts, watermarks, the start read, the selection
 * and the caches. The second half seeds two accounts and removes one, checking the order of the
 * steps, what a failing step leaves behind, and how a removal behaves beside other work on the
 * same store.
 */
#include "data/accounts/secure_account_vault.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/uri.h"
#include "data/accounts/oauth_mail_auth.h"
#include "data/drafts/mail_draft_store.h"
#include "platform/file_secure_store.h"
#include "tests/support/coro.h"
#include "tests/support/faulty_secure_store.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace {

using Op = FaultySecureStore::Operation;
using Call = FaultySecureStore::Call;

// An OAuth account gets an empty password, so the two kinds differ in the stored record as well as
// in the flag.
MailAccount account(const QString& email, bool oauth = false)
{
    return MailAccount({
        .email = email,
        .password = oauth ? QString() : QStringLiteral("pw"),
        .imapHost = QStringLiteral("imap.example.net"),
        .smtpHost = QStringLiteral("smtp.example.net"),
        .useCustomServer = true,
        .useOAuth2 = oauth,
    });
}

// The number in each address is also its index: accounts(25) gives user0 to user24, and tests rely
// on read[7] being user7.
QList<MailAccount> accounts(int count)
{
    QList<MailAccount> list;
    for (int i = 0; i < count; ++i)
        list.append(account(QStringLiteral("user%1@example.org").arg(i)));
    return list;
}

// Lets a test compare which accounts are listed, and in what order, without comparing whole
// records.
QStringList emails(const QList<MailAccount>& list)
{
    QStringList out;
    for (const MailAccount& a : list)
        out.append(a.email());
    return out;
}

// Readable failure output for lists of texts.
std::string lines(const QStringList& list) { return list.join(QLatin1Char('\n')).toStdString(); }

// The text describeError makes of the exception; for an injected store failure the tests expect
// "Bad state: Injected secure store failure".
QString errorText(std::exception_ptr error) { return describeError(error).text; }

using testutil::failureOf;
using testutil::isA;


// Lets queued events run without waiting for anything in particular.
void drainEvents()
{
    // A few bounded passes, because the callers want to show that nothing more happens while a
    // store call is held. There is no condition to wait for, and work that was wrongly let through
    // gets its chance to run here.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

using testutil::waitUntil;

// Only the access token varies, so a test can tell a newly saved session from the seeded one.
OAuthSession session(const QString& token = QStringLiteral("access-1"))
{
    OAuthSession s;
    s.providerId = QStringLiteral("gmail");
    s.accessToken = token;
    s.refreshToken = QStringLiteral("refresh-1");
    return s;
}

// The vault under test sits on the faulty wrapper, while the helpers below go to the file store
// underneath. Arranging and checking through them is not logged, counted, held or failed, which
// keeps call counts and call orders exact.
class VaultTest : public ::testing::Test {
protected:
    QMap<QString, QString> contents() { return runTask(real->readAll()); }
    void put(const QString& key, const QString& value) { runTask(real->write(key, value)); }
    // A missing key comes back as an empty string in an optional that is set, so this can't tell
    // absence; has() does.
    std::optional<QString> stored(const QString& key) { return contents().value(key); }
    bool has(const QString& key) { return contents().contains(key); }

    // The order of these members matters: each is built from the one above it, and destruction
    // runs the other way, so the directory is still there when the vault and the stores go.
    QTemporaryDir dir;
    SecureStorePtr real =
        std::make_shared<FileSecureStore>(dir.filePath(QStringLiteral("store")), dir.filePath(QStringLiteral("store.key")));
    std::shared_ptr<FaultySecureStore> faulty = std::make_shared<FaultySecureStore>(real);
    SecureAccountVault vault{faulty};
};

}  // namespace

// --- accounts

TEST_F(VaultTest, AccountsRoundTripInStoredOrder)
{
    // Both a key that was never written and one holding an empty text read as no accounts, not as
    // a format error.
    EXPECT_TRUE(runTask(vault.readAll()).isEmpty());
    put(SecureAccountVault::accountsKey, QString());
    EXPECT_TRUE(runTask(vault.readAll()).isEmpty());

    // b is added before a, so a list that came back sorted by address would fail the checks on the
    // order.
    const MailAccount b = account(QStringLiteral("b@example.org"));
    const MailAccount a = account(QStringLiteral("a@example.org"), true);
    runTask(vault.add(b));
    runTask(vault.add(a));
    const QList<MailAccount> read = runTask(vault.readAll());
    ASSERT_EQ(read.size(), 2);
    EXPECT_EQ(read[0], b);
    EXPECT_EQ(read[1], a);

    // Pins the stored form: a bare JSON array of the records, with nothing wrapped around it.
    Json expected = Json::array({b.toJson(), a.toJson()});
    EXPECT_EQ(*stored(SecureAccountVault::accountsKey), jsonText(expected));
}

TEST_F(VaultTest, AddReplacesTheSameIdInPlaceAndStopsAtTwentyFive)
{
    // Fills the list to the limit, so the next add with a new id is refused, while one with a
    // known id still has to work.
    runTask(vault.replaceAll(accounts(25)));
    const QString before = *stored(SecureAccountVault::accountsKey);

    std::exception_ptr error = failureOf(vault.add(account(QStringLiteral("new@example.org"))));
    ASSERT_TRUE(isA<AccountLimitReachedException>(error));
    EXPECT_EQ(errorText(error), QStringLiteral("A maximum of 25 accounts is allowed."));
    EXPECT_EQ(describeError(error).typeName, QStringLiteral("AccountLimitReachedException"));
    // The comparison is on the stored text, so a refused add may not even rewrite the list in
    // another form.
    EXPECT_EQ(*stored(SecureAccountVault::accountsKey), before);

    // Same address in another case and with spaces: replaced where it stood.
    MailAccount::Fields changed = account(QStringLiteral("  USER7@Example.ORG ")).fields();
    changed.password = QStringLiteral("new-password");
    runTask(vault.add(MailAccount(changed)));
    const QList<MailAccount> read = runTask(vault.readAll());
    ASSERT_EQ(read.size(), 25);
    EXPECT_EQ(read[7].password(), QStringLiteral("new-password"));
    EXPECT_EQ(read[7].id(), QStringLiteral("user7@example.org"));
    EXPECT_EQ(read[8].email(), QStringLiteral("user8@example.org"));
}

TEST_F(VaultTest, ReplaceAllRefusesTooManyAndDuplicateIdsWithoutWriting)
{
    runTask(vault.replaceAll(accounts(25)));
    EXPECT_EQ(runTask(vault.readAll()).size(), 25);
    const QString before = *stored(SecureAccountVault::accountsKey);

    QList<MailAccount> duplicate = accounts(2);
    duplicate.append(account(QStringLiteral(" USER1@example.org")));
    for (const QList<MailAccount>& list : {accounts(26), duplicate}) {
        // Writes are counted as well as the text compared, because a write of the same text would
        // leave no trace in the store.
        const int writes = faulty->count(Op::write);
        EXPECT_TRUE(isA<AccountLimitReachedException>(failureOf(vault.replaceAll(list))));
        EXPECT_EQ(faulty->count(Op::write), writes);
        EXPECT_EQ(*stored(SecureAccountVault::accountsKey), before);
    }

    // A shorter list takes the place of the 25 stored ones; nothing of the old list is merged in.
    runTask(vault.replaceAll(accounts(3)));
    EXPECT_EQ(emails(runTask(vault.readAll())),
              (QStringList{"user0@example.org", "user1@example.org", "user2@example.org"}));
}

TEST_F(VaultTest, AnUnreadableAccountListFailsTheWholeRead)
{
    // A good record comes first in the last two cases, to show that one bad element fails the
    // whole list instead of being skipped with the rest kept.
    const Json good = account(QStringLiteral("a@example.org")).toJson();
    struct Case {
        const char* name;
        QString text;
        std::function<bool(std::exception_ptr)> expected;
    };
    const Case cases[] = {
        {"not JSON", QStringLiteral("[{"), isA<FormatException>},
        {"an object", QStringLiteral("{}"), isA<TypeError>},
        {"an element that is not a record", QStringLiteral("[%1, 1]").arg(jsonText(good)), isA<TypeError>},
        {"a record fromJson refuses", QStringLiteral("[%1, {\"email\": 5}]").arg(jsonText(good)), isA<TypeError>},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(SecureAccountVault::accountsKey, c.text);
        std::exception_ptr error = failureOf(vault.readAll());
        ASSERT_TRUE(error);
        EXPECT_TRUE(c.expected(error)) << errorText(error).toStdString();
        // Neither add nor remove change anything on top of it.
        EXPECT_TRUE(failureOf(vault.add(account(QStringLiteral("b@example.org")))));
        // The id is one that the last two texts do list, so the refusal comes from the unreadable
        // list and not from an unknown account.
        EXPECT_TRUE(failureOf(vault.remove(QStringLiteral("a@example.org"))));
        EXPECT_EQ(*stored(SecureAccountVault::accountsKey), c.text);
    }
}

// --- unread counts and watermarks

TEST_F(VaultTest, UnreadCountsReadLeniently)
{
    struct Case {
        const char* name;
        QString stored;
        UnreadCounts expected;
    };
    // A value that is no usable count keeps its key and reads as 0: -3, "-3", "abc", 7.0, true and
    // null all do. Text is trimmed and may carry a sign, so " 12 " gives 12 and "+4" gives 4.
    // 99999999999 is capped at 2147483647, the largest 32-bit int. Text that is no JSON object
    // gives an empty map.
    const Case cases[] = {
        {"integers and their text", QStringLiteral(R"({"a":7,"b":"7","c":"-3","d":-3,"e":"abc","f":0})"),
         {{"a", 7}, {"b", 7}, {"c", 0}, {"d", 0}, {"e", 0}, {"f", 0}}},
        {"other JSON types", QStringLiteral(R"({"r":7.0,"t":true,"n":null,"o":{},"s":" 12 ","p":"+4"})"),
         {{"r", 0}, {"t", 0}, {"n", 0}, {"o", 0}, {"s", 12}, {"p", 4}}},
        {"beyond int", QStringLiteral(R"({"big":99999999999})"), {{"big", 2147483647}}},
        {"not JSON", QStringLiteral("{oops"), {}},
        {"not an object", QStringLiteral("[1,2]"), {}},
        {"empty", QString(), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(SecureAccountVault::unreadCountsKey, c.stored);
        EXPECT_EQ(runTask(vault.readUnreadCounts()), c.expected);
    }

    // b is given first but a is stored first: the keys are written in sorted order, so equal
    // counts give equal text. A count of 0 is written too, not left out.
    runTask(vault.writeUnreadCounts({{"b@example.org", 3}, {"a@example.org", 0}}));
    EXPECT_EQ(*stored(SecureAccountVault::unreadCountsKey), QStringLiteral(R"({"a@example.org":0,"b@example.org":3})"));
    EXPECT_EQ(runTask(vault.readUnreadCounts()), (UnreadCounts{{"a@example.org", 0}, {"b@example.org", 3}}));

    // Calls are numbered from 1 for each operation, so count + 1 means the next read. Leniency
    // covers only the stored text: when the store itself fails, the caller hears of it.
    faulty->failOn(Op::read, faulty->count(Op::read) + 1);
    EXPECT_TRUE(failureOf(vault.readUnreadCounts()));
}

TEST_F(VaultTest, WatermarksKeepOnlyPositiveIntegerPairs)
{
    struct Case {
        const char* name;
        QString stored;
        InboxUidWatermarks expected;
    };
    // Unlike a bad count, which becomes 0, a bad watermark is dropped with its key. Only a
    // survives, its extra field ignored. b has a number as text, c a zero, d lacks uidValidity, e
    // is an array, and f has 5.0, which is not an integer.
    const Case cases[] = {
        {"valid and invalid entries",
         QStringLiteral(R"({"a":{"uidValidity":9,"uidNext":42,"extra":1},"b":{"uidNext":"42","uidValidity":9},)"
                        R"("c":{"uidNext":0,"uidValidity":9},"d":{"uidNext":5},"e":[5,9],"f":{"uidNext":5.0,"uidValidity":9}})"),
         {{"a", {42, 9}}}},
        {"not JSON", QStringLiteral("nope"), {}},
        {"not an object", QStringLiteral("17"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(SecureAccountVault::watermarksKey, c.stored);
        EXPECT_EQ(runTask(vault.readInboxUidWatermarks()), c.expected);
    }

    // The pair is uidNext first, then uidValidity: {42, 9} is stored as uidNext 42 and uidValidity
    // 9.
    runTask(vault.writeInboxUidWatermarks({{"a@example.org", {42, 9}}}));
    EXPECT_EQ(*stored(SecureAccountVault::watermarksKey),
              QStringLiteral(R"({"a@example.org":{"uidNext":42,"uidValidity":9}})"));

    // Even the store's own failure reads as no watermarks.
    faulty->failOn(Op::read, faulty->count(Op::read) + 1);
    EXPECT_TRUE(runTask(vault.readInboxUidWatermarks()).isEmpty());
}

// --- the home screen's start

// One turn of the store gives what the reads one by one give, through the
// file store's own turn and through the one-by-one default (the faulty wrapper).
TEST_F(VaultTest, TheStartReadGivesWhatEachReadGives)
{
    const QList<MailAccount> three = accounts(3);
    runTask(vault.replaceAll(three));
    // Each cache text names its account, so reading the cache of the wrong account can't pass
    // unnoticed.
    for (const MailAccount& a : three)
        runTask(vault.writeMailCache(a.id(), QStringLiteral("INBOX"), QStringLiteral("cache of ") + a.id()));
    // The count and the watermark belong to the second account, so they also show that these maps
    // come back whole and not just for the first account.
    runTask(vault.writeUnreadCounts({{three[1].id(), 4}}));
    runTask(vault.writeInboxUidWatermarks({{three[1].id(), {42, 9}}}));
    struct Case {
        const char* name;
        std::function<void()> arrange;
        QString cacheOf;  // whose cache is read
    };
    // The cases run in this order and build on each other: the last one doesn't touch the
    // selection, so it still has none from the case before and expects the first account's cache.
    // A selection that isn't listed falls back to the first account as well.
    const QList<Case> cases = {
        {"the selected account", [&] { runTask(vault.writeSelectedAccountId(three[1].id())); }, three[1].id()},
        {"a selection no longer listed", [&] { runTask(vault.writeSelectedAccountId(QStringLiteral("gone"))); }, three[0].id()},
        {"no selection", [&] { runTask(vault.writeSelectedAccountId(std::nullopt)); }, three[0].id()},
        {"counts and watermarks unreadable",
         [&] {
             put(SecureAccountVault::unreadCountsKey, QStringLiteral("{oops"));
             put(SecureAccountVault::watermarksKey, QStringLiteral("nope"));
         },
         three[0].id()},
    };
    // The same cases run on both stores, because the file store and the wrapper reach the result
    // by different ways and have to agree.
    for (const SecureStorePtr& store : {real, SecureStorePtr(faulty)}) {
        SecureAccountVault reader(store);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            c.arrange();
            // The separate reads below serve as the expected values, so the two ways of reading
            // can't drift apart. Only the choice of the cache account is spelled out by the case.
            const SecureAccountVault::StartRead start = runTask(reader.readStart(QStringLiteral("INBOX")));
            EXPECT_EQ(emails(start.accounts), emails(runTask(reader.readAll())));
            EXPECT_EQ(start.selectedAccountId, runTask(reader.readSelectedAccountId()));
            EXPECT_EQ(start.unreadCounts, runTask(reader.readUnreadCounts()));
            EXPECT_EQ(start.watermarks, runTask(reader.readInboxUidWatermarks()));
            EXPECT_EQ(start.cacheAccountId, c.cacheOf);
            EXPECT_EQ(start.cache, QStringLiteral("cache of ") + c.cacheOf);
            EXPECT_FALSE(start.cacheFailure);
        }
    }

    // A cache that cannot be read is given as such; the accounts' failure fails the read.
    faulty->failWhen([](const Call& call) { return call.key.startsWith(SecureAccountVault::cacheKeyPrefix); });
    // With just the cache keys failing, the read still succeeds: the three accounts are there,
    // cacheFailure is set and cache stays empty. A start without a cache is thus told apart from
    // one whose cache couldn't be read.
    const SecureAccountVault::StartRead start = runTask(vault.readStart(QStringLiteral("INBOX")));
    EXPECT_EQ(start.accounts.size(), 3);
    EXPECT_TRUE(start.cacheFailure);
    EXPECT_FALSE(start.cache);
    // The cache rule has to go first, so that the next failure can come only from the account
    // list.
    faulty->clearRules();
    faulty->failWhen([](const Call& call) { return call.key == SecureAccountVault::accountsKey; });
    EXPECT_EQ(errorText(failureOf(vault.readStart(QStringLiteral("INBOX")))), errorText(failureOf(vault.readAll())));
    faulty->clearRules();

    // With no accounts there is no account to fall back to, so no cache is chosen at all.
    runTask(vault.replaceAll({}));
    const SecureAccountVault::StartRead none = runTask(vault.readStart(QStringLiteral("INBOX")));
    EXPECT_TRUE(none.accounts.isEmpty());
    EXPECT_TRUE(none.cacheAccountId.isEmpty());
    EXPECT_FALSE(none.cache);
}

// --- selected account

TEST_F(VaultTest, SelectedAccountWritesRunInCallOrderPastAFailure)
{
    // Nothing was ever selected, which reads as no value.
    EXPECT_EQ(runTask(vault.readSelectedAccountId()), std::nullopt);

    // The second write fails; the third still runs after it.
    const int firstWrite = faulty->count(Op::write) + 1;
    // With no write made yet, firstWrite is 1: write 1 will be held and write 2 will fail. Both
    // rules must be in place before the first call, since its write can reach the store at once.
    faulty->failOn(Op::write, firstWrite + 1);
    auto hold = faulty->holdOn(Op::write, firstWrite);
    // A QCoro task starts running when it is called, so these three lines fix the order of the
    // queue before any result is waited for.
    QCoro::Task<void> a = vault.writeSelectedAccountId(QStringLiteral("a@example.org"));
    QCoro::Task<void> failing = vault.writeSelectedAccountId(QStringLiteral("x@example.org"));
    QCoro::Task<void> b = vault.writeSelectedAccountId(QStringLiteral("b@example.org"));

    runTask(hold->waitUntilReached());
    // Gives the second and third write the chance to overtake the held one, which the count below
    // would then show.
    drainEvents();
    // Only the first has reached the store; a read does not wait for the queue.
    EXPECT_EQ(faulty->count(Op::write), firstWrite);
    // The held write hasn't landed yet, so the read still sees no selection. It would hang here if
    // reads queued behind writes.
    EXPECT_EQ(runTask(vault.readSelectedAccountId()), std::nullopt);
    hold->release();

    runTask(std::move(a));
    // The failure goes to the caller of that one write; the tasks before and after it finish
    // normally.
    EXPECT_EQ(errorText(failureOf(std::move(failing))), QStringLiteral("Bad state: Injected secure store failure"));
    runTask(std::move(b));

    QStringList order;
    for (const Call& call : faulty->calls(Op::write))
        order.append(*call.value);
    EXPECT_EQ(order, (QStringList{"a@example.org", "x@example.org", "b@example.org"}));
    EXPECT_EQ(runTask(vault.readSelectedAccountId()), QStringLiteral("b@example.org"));
    // Plain text, not JSON.
    EXPECT_EQ(*stored(SecureAccountVault::selectedAccountKey), QStringLiteral("b@example.org"));
}

TEST_F(VaultTest, SelectingNoAccountDeletesTheKeyInTurn)
{
    QCoro::Task<void> a = vault.writeSelectedAccountId(QStringLiteral("a@example.org"));
    QCoro::Task<void> none = vault.writeSelectedAccountId(std::nullopt);
    runTask(std::move(a));
    runTask(std::move(none));
    EXPECT_FALSE(has(SecureAccountVault::selectedAccountKey));
    QStringList order;
    // The log is compared before the last read adds to it; has() above goes round the wrapper and
    // leaves no entry. Exactly two calls also means that neither change reads the old selection
    // first.
    for (const Call& call : faulty->calls())
        order.append(FaultySecureStore::operationName(call.operation));
    EXPECT_EQ(order, (QStringList{"write", "remove"}));
    EXPECT_EQ(runTask(vault.readSelectedAccountId()), std::nullopt);
}

// --- caches

TEST_F(VaultTest, CacheKeysAreEncodedAndNamesComeBackDecoded)
{
    // A key is the prefix, the encoded id, a dot and the encoded folder name. "@" becomes %40, "/"
    // becomes %2F, "ü" becomes its two UTF-8 bytes %C3%BC, and parentheses stay as they are.
    const QString id = QStringLiteral("ann@example.org");
    EXPECT_EQ(SecureAccountVault::_cacheKey(id, QStringLiteral("INBOX")),
              QStringLiteral("vorn_mail.cache.ann%40example.org.INBOX"));
    EXPECT_EQ(SecureAccountVault::_cacheKey(id, QStringLiteral("Sent Items/2024 (old)")),
              QStringLiteral("vorn_mail.cache.ann%40example.org.Sent%20Items%2F2024%20(old)"));
    EXPECT_EQ(SecureAccountVault::_cacheKey(QStringLiteral("a+b@x.org"), QStringLiteral("Entw\u00fcrfe")),
              QStringLiteral("vorn_mail.cache.a%2Bb%40x.org.Entw%C3%BCrfe"));

    runTask(vault.add(account(id)));
    const QStringList names = {QStringLiteral("INBOX"), QStringLiteral("Sent Items/2024 (old)"),
                               QStringLiteral("Entw\u00fcrfe"), QStringLiteral("../../etc")};
    // Each text repeats its folder name, so a name decoded wrongly or paired with another folder's
    // cache shows up below.
    for (const QString& name : names)
        runTask(vault.writeMailCache(id, name, QStringLiteral("[\"%1\"]").arg(name)));
    // Another account with a folder of the same name: it must not be counted among Ann's caches,
    // and it must outlive the deletion of her INBOX.
    runTask(vault.writeMailCache(QStringLiteral("bob@example.org"), QStringLiteral("INBOX"), QStringLiteral("[]")));

    const QMap<QString, QString> caches = runTask(vault.readMailCaches(id));
    ASSERT_EQ(caches.size(), names.size());
    for (const QString& name : names)
        EXPECT_EQ(caches.value(name), QStringLiteral("[\"%1\"]").arg(name)) << name.toStdString();

    EXPECT_EQ(runTask(vault.readMailCache(id, QStringLiteral("INBOX"))), QStringLiteral("[\"INBOX\"]"));
    runTask(vault.deleteMailCache(id, QStringLiteral("INBOX")));
    EXPECT_EQ(runTask(vault.readMailCache(id, QStringLiteral("INBOX"))), std::nullopt);
    EXPECT_EQ(runTask(vault.readMailCache(QStringLiteral("bob@example.org"), QStringLiteral("INBOX"))),
              QStringLiteral("[]"));

    // A name with no UTF-8 form fails the call instead of sharing a key.
    EXPECT_TRUE(isA<ArgumentError>(failureOf(vault.writeMailCache(id, QString(QChar(0xD800)), QString()))));
}

TEST_F(VaultTest, OwnershipOfNestedPrefixesGoesToTheLongerStoredAccount)
{
    const QString shortId = QStringLiteral("user@example.com");
    const QString longId = QStringLiteral("user@example.com.au");
    const QString longInbox = SecureAccountVault::_cacheKey(longId, QStringLiteral("INBOX"));
    // The shorter account's folder "au.INBOX" is the very same key.
    ASSERT_EQ(SecureAccountVault::_cacheKey(shortId, QStringLiteral("au.INBOX")), longInbox);

    // The last entry is no cache key and must not be owned by anyone.
    const QStringList keys = {SecureAccountVault::_cacheKey(shortId, QStringLiteral("INBOX")), longInbox,
                              SecureAccountVault::_cacheKey(longId, QStringLiteral("Sent")),
                              SecureAccountVault::_cacheKey(shortId, QStringLiteral("Archive")),
                              QStringLiteral("vorn_mail.accounts.v1")};
    const QList<MailAccount> both = {account(shortId), account(longId)};
    struct Case {
        const char* name;
        QString id;
        QList<MailAccount> stored;
        QStringList owned;
    };
    // With both stored, keys 1 and 2 match both prefixes and go to the longer id, which leaves 0
    // and 3 to the shorter. Once the longer account is not listed, nothing else claims them and
    // the shorter owns all four. The owned keys keep the order of the input.
    const Case cases[] = {
        {"shorter, both stored", shortId, both, {keys[0], keys[3]}},
        {"longer, both stored", longId, both, {keys[1], keys[2]}},
        {"shorter, once the longer is gone", shortId, {account(shortId)}, {keys[0], keys[1], keys[2], keys[3]}},
        {"longer, alone", longId, {account(longId)}, {keys[1], keys[2]}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SecureAccountVault::_ownedCacheKeys(c.id, keys, c.stored), c.owned);
    }
}

TEST_F(VaultTest, NestedAccountsReadAndRemoveOnlyTheirOwnCaches)
{
    const QString shortId = QStringLiteral("user@example.com");
    const QString longId = QStringLiteral("user@example.com.au");
    runTask(vault.add(account(shortId)));
    runTask(vault.add(account(longId)));
    // Both accounts have an INBOX, so a mix-up would show in the text and not only in the number
    // of caches.
    runTask(vault.writeMailCache(shortId, QStringLiteral("INBOX"), QStringLiteral("short-inbox")));
    runTask(vault.writeMailCache(shortId, QStringLiteral("Archive"), QStringLiteral("short-archive")));
    runTask(vault.writeMailCache(longId, QStringLiteral("INBOX"), QStringLiteral("long-inbox")));
    runTask(vault.writeMailCache(longId, QStringLiteral("Sent"), QStringLiteral("long-sent")));

    EXPECT_EQ(runTask(vault.readMailCaches(shortId)),
              (QMap<QString, QString>{{"Archive", "short-archive"}, {"INBOX", "short-inbox"}}));
    EXPECT_EQ(runTask(vault.readMailCaches(longId)),
              (QMap<QString, QString>{{"INBOX", "long-inbox"}, {"Sent", "long-sent"}}));

    // Deleting by prefix alone would take the longer account's caches along here.
    runTask(vault.remove(shortId));
    EXPECT_EQ(runTask(vault.readMailCaches(longId)),
              (QMap<QString, QString>{{"INBOX", "long-inbox"}, {"Sent", "long-sent"}}));
    EXPECT_EQ(runTask(vault.readMailCache(longId, QStringLiteral("INBOX"))), QStringLiteral("long-inbox"));
    EXPECT_EQ(runTask(vault.readMailCache(shortId, QStringLiteral("INBOX"))), std::nullopt);

    // The other way round: the longer account's removal takes every key of its prefix.
    runTask(vault.add(account(shortId)));
    runTask(vault.writeMailCache(shortId, QStringLiteral("INBOX"), QStringLiteral("short-inbox")));
    runTask(vault.remove(longId));
    EXPECT_EQ(runTask(vault.readMailCaches(shortId)), (QMap<QString, QString>{{"INBOX", "short-inbox"}}));
    // Looks at the raw keys, because readMailCaches would hide a leftover that now counts as the
    // shorter account's.
    for (const QString& key : contents().keys())
        EXPECT_FALSE(key.startsWith(SecureAccountVault::_accountCachePrefix(longId))) << key.toStdString();
}

// --- removal

namespace {

// The two accounts and the keys of their drafts and sessions. The keys come from the functions of
// the classes that own the data, so the tests follow if the key format changes.
struct Seeded {
    QString id = QStringLiteral("ann@example.org");
    QString other = QStringLiteral("bob@example.org");
    QString draftsKey = MailDraftStore::storageKey(QStringLiteral("ann@example.org"));
    QString otherDraftsKey = MailDraftStore::storageKey(QStringLiteral("bob@example.org"));
    QString sessionKey = OAuthMailAuth::storageKey(QStringLiteral("ann@example.org"));
    QString otherSessionKey = OAuthMailAuth::storageKey(QStringLiteral("bob@example.org"));
};

}  // namespace

class VaultRemoveTest : public VaultTest {
protected:
    // Ann (OAuth) and Bob, each with two caches, drafts, a session, a count and a watermark.
    void seed(bool annUsesOAuth = true)
    {
        // annUsesOAuth changes only what Ann's record says; a session is stored for both accounts
        // either way.
        runTask(vault.replaceAll({account(s.id, annUsesOAuth), account(s.other, true)}));
        for (const QString& id : {s.id, s.other}) {
            runTask(vault.writeMailCache(id, QStringLiteral("INBOX"), QStringLiteral("[]")));
            // The second folder name has a space, so its key needs encoding, and the removal has
            // to find more than one cache.
            runTask(vault.writeMailCache(id, QStringLiteral("Sent Items"), QStringLiteral("[]")));
            runTask(OAuthMailAuth::save(real, id, session()));
        }
        put(s.draftsKey, QStringLiteral("[]"));
        put(s.otherDraftsKey, QStringLiteral("[]"));
        runTask(vault.writeUnreadCounts({{s.id, 4}, {s.other, 2}}));
        runTask(vault.writeInboxUidWatermarks({{s.id, {10, 1}}, {s.other, {20, 2}}}));
        // Must stay the last step: what the wrapper logged while seeding is cut off here, so that
        // removalCalls() starts with the removal.
        baseline = faulty->calls().size();
    }

    // Everything logged since seed(), including reads the test itself makes through the vault.
    // Take the list before making such reads.
    QList<Call> removalCalls() const { return faulty->calls().mid(baseline); }

    Seeded s;
    qsizetype baseline = 0;
};

TEST_F(VaultRemoveTest, RemovesEverythingOfTheAccountInOrderAndNothingElse)
{
    seed();
    const QMap<QString, QString> before = contents();

    // The id is given in another form than the stored one; the removal has to bring it to trimmed
    // lower case, or it would look for keys that don't exist.
    runTask(vault.remove(QStringLiteral("  Ann@Example.ORG ")));
    const QList<Call> calls = removalCalls();

    const QMap<QString, QString> after = contents();
    // Caches, drafts and sessions all carry the encoded id in their key, so one search over the
    // keys finds a leftover of any kind.
    const QString encoded = encodeUriComponent(s.id);
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        EXPECT_FALSE(it.key().contains(encoded)) << it.key().toStdString();
        // The loop sees only the keys that are left, so it shows that Bob's values are unchanged
        // but not that none are missing. His drafts and session are therefore checked by name
        // below.
        if (it.key().contains(encodeUriComponent(s.other))) {
            EXPECT_EQ(it.value(), before.value(it.key())) << it.key().toStdString();
        }
    }
    EXPECT_EQ(emails(runTask(vault.readAll())), QStringList{s.other});
    EXPECT_EQ(*stored(SecureAccountVault::unreadCountsKey), QStringLiteral(R"({"bob@example.org":2})"));
    EXPECT_EQ(*stored(SecureAccountVault::watermarksKey),
              QStringLiteral(R"({"bob@example.org":{"uidNext":20,"uidValidity":2}})"));
    EXPECT_TRUE(has(s.otherDraftsKey));
    EXPECT_TRUE(has(s.otherSessionKey));

    // Caches, drafts, session, record, count, watermark; each after the one before.
    QStringList steps;
    // readAll has no key, so its entry ends in a space.
    for (const Call& call : calls)
        steps.append(FaultySecureStore::operationName(call.operation) + QLatin1Char(' ') + call.key);
    // The order matters when a step fails: the record goes after the caches, drafts and session,
    // so an account whose data couldn't be deleted is still listed and can be removed again.
    EXPECT_EQ(lines(steps), lines(QStringList{
                         "read vorn_mail.accounts.v1",
                         "readAll ",
                         "remove vorn_mail.cache.ann%40example.org.INBOX",
                         "remove vorn_mail.cache.ann%40example.org.Sent%20Items",
                         "remove quillet_pro.compose_drafts.v1.ann%40example.org",
                         "remove vorn_mail.oauth.v1.ann%40example.org",
                         // The list as it is now, so that an account added meanwhile stays.
                         "read vorn_mail.accounts.v1",
                         "write vorn_mail.accounts.v1",
                         "read vorn_mail.unread_counts.v1",
                         "write vorn_mail.unread_counts.v1",
                         "read vorn_mail.uid_watermarks.v1",
                         "write vorn_mail.uid_watermarks.v1",
                     }));
}

TEST_F(VaultRemoveTest, ForgetsTheSessionOfAPasswordAccountToo)
{
    // Ann's record says password, but a session from before an edit is still stored.
    seed(/*annUsesOAuth=*/false);
    ASSERT_TRUE(has(s.sessionKey));
    // The removal doesn't go by the kind of login in the record, or this session would stay behind
    // without an account.
    runTask(vault.remove(s.id));
    EXPECT_FALSE(has(s.sessionKey));
    EXPECT_TRUE(has(s.otherSessionKey));
}

TEST_F(VaultRemoveTest, RemovingAnUnlistedIdStillClearsItsData)
{
    seed();
    // Takes Ann off the list first; the next two lines then put data back under her id, as late
    // writes could.
    runTask(vault.remove(s.id));
    runTask(vault.writeMailCache(s.id, QStringLiteral("INBOX"), QStringLiteral("[]")));
    runTask(vault.writeUnreadCounts({{s.id, 1}, {s.other, 2}}));
    const QString list = *stored(SecureAccountVault::accountsKey);

    runTask(vault.remove(s.id));
    // The list is compared as text and holds only Bob; removing an id that isn't in it must leave
    // it as it was.
    EXPECT_EQ(*stored(SecureAccountVault::accountsKey), list);
    EXPECT_EQ(runTask(vault.readMailCaches(s.id)), (QMap<QString, QString>{}));
    EXPECT_EQ(runTask(vault.readUnreadCounts()), (UnreadCounts{{s.other, 2}}));
}

TEST_F(VaultRemoveTest, AnEmptyStoreEndsWithEmptyObjectsForCountsAndWatermarks)
{
    // Nothing is seeded here. The removal still writes all three values, so they exist afterwards
    // as an empty array and two empty objects.
    runTask(vault.remove(s.id));
    EXPECT_EQ(*stored(SecureAccountVault::accountsKey), QStringLiteral("[]"));
    EXPECT_EQ(*stored(SecureAccountVault::unreadCountsKey), QStringLiteral("{}"));
    EXPECT_EQ(*stored(SecureAccountVault::watermarksKey), QStringLiteral("{}"));
}

TEST_F(VaultRemoveTest, AFailingStepStopsTheRemovalWhereItStood)
{
    // reported says whether the caller gets the error; the other fields describe what is left of
    // Ann, with cachesLeft out of two.
    struct Case {
        const char* name;
        std::function<bool(const Call&, const Seeded&)> fails;
        bool reported;
        int cachesLeft;
        bool draftsLeft;
        bool sessionLeft;
        bool listed;
        bool countLeft;
        bool annWatermarkLeft;
    };
    auto is = [](Op op, QString key) {
        // Captures the key by value, because the returned function outlives this call.
        return [op, key](const Call& call, const Seeded&) { return call.operation == op && call.key == key; };
    };
    // Up to the write of the account list a failure is reported and the later steps don't run, so
    // Ann stays listed. When the second cache can't be deleted, one of two is left and all else
    // remains. After that write she is gone from the list and failures are kept quiet: failing
    // counts keep her count, yet her watermark is still removed.
    const Case cases[] = {
        {"reading the accounts", is(Op::read, SecureAccountVault::accountsKey), true, 2, true, true, true, true, true},
        {"reading the store's names", [](const Call& c, const Seeded&) { return c.operation == Op::readAll; }, true,
         2, true, true, true, true, true},
        {"deleting the second cache",
         is(Op::remove, SecureAccountVault::_cacheKey(QStringLiteral("ann@example.org"), QStringLiteral("Sent Items"))),
         true, 1, true, true, true, true, true},
        {"deleting the drafts",
         [](const Call& c, const Seeded& seeded) { return c.operation == Op::remove && c.key == seeded.draftsKey; }, true, 0,
         true, true, true, true, true},
        {"deleting the session",
         [](const Call& c, const Seeded& seeded) { return c.operation == Op::remove && c.key == seeded.sessionKey; }, true, 0,
         false, true, true, true, true},
        {"writing the account list", is(Op::write, SecureAccountVault::accountsKey), true, 0, false, false, true, true,
         true},
        {"reading the counts", is(Op::read, SecureAccountVault::unreadCountsKey), false, 0, false, false, false, true,
         false},
        {"writing the counts", is(Op::write, SecureAccountVault::unreadCountsKey), false, 0, false, false, false, true,
         false},
        // The mended fault: a failed read must not wipe every other watermark.
        {"reading the watermarks", is(Op::read, SecureAccountVault::watermarksKey), false, 0, false, false, false,
         false, true},
        {"writing the watermarks", is(Op::write, SecureAccountVault::watermarksKey), false, 0, false, false, false,
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A rule left from the case before would also hit the writes of seed().
        faulty->clearRules();
        // Each case starts without the account list of the one before; seed() then stores again
        // what the last removal took.
        runTask(real->remove(SecureAccountVault::accountsKey));
        seed();
        const Seeded seeded = s;
        faulty->failWhen([&c, seeded](const Call& call) { return c.fails(call, seeded); });

        std::exception_ptr error = failureOf(vault.remove(s.id));
        EXPECT_EQ(bool(error), c.reported);
        if (error) {
            EXPECT_EQ(errorText(error), QStringLiteral("Bad state: Injected secure store failure"));
        }

        // The checks below read through the vault and so through the wrapper; with the rule still
        // set they would fail themselves.
        faulty->clearRules();
        EXPECT_EQ(runTask(vault.readMailCaches(s.id)).size(), c.cachesLeft);
        EXPECT_EQ(has(s.draftsKey), c.draftsLeft);
        EXPECT_EQ(has(s.sessionKey), c.sessionLeft);
        EXPECT_EQ(emails(runTask(vault.readAll())).contains(s.id), c.listed);
        EXPECT_EQ(runTask(vault.readUnreadCounts()).contains(s.id), c.countLeft);
        const InboxUidWatermarks marks = runTask(vault.readInboxUidWatermarks());
        EXPECT_EQ(marks.contains(s.id), c.annWatermarkLeft);
        // Bob keeps everything in every case.
        EXPECT_EQ(marks.value(s.other), (InboxUidWatermark{20, 2}));
        // Counts and watermarks share one stored value between the accounts, so a careless rewrite
        // after a failed read would cost Bob his entries too.
        EXPECT_EQ(runTask(vault.readUnreadCounts()).value(s.other), 2);
        EXPECT_EQ(runTask(vault.readMailCaches(s.other)).size(), 2);
        EXPECT_TRUE(has(s.otherSessionKey));
        EXPECT_TRUE(has(s.otherDraftsKey));
    }
}

// Another copy of the program adds an account while a removal runs: the
// removal writes the list as it is then, without the removed account only.
TEST_F(VaultRemoveTest, AnAccountAddedWhileARemovalRunsStays)
{
    seed();
    // The session is deleted after the first read of the account list and before the second, so
    // the add below falls exactly between the two.
    auto hold = faulty->holdWhen([this](const Call& call) { return call.key == s.sessionKey; });
    QCoro::Task<void> removal = vault.remove(s.id);
    runTask(hold->waitUntilReached());
    // A second vault on the file store itself shares neither the hold nor any state in memory with
    // the first, as another process would not.
    SecureAccountVault otherCopy(real);
    runTask(otherCopy.add(account(QStringLiteral("cid@example.org"))));
    hold->release();
    runTask(std::move(removal));
    EXPECT_EQ(emails(runTask(vault.readAll())), (QStringList{s.other, QStringLiteral("cid@example.org")}));
}

TEST_F(VaultRemoveTest, EachStepWaitsForTheOneBefore)
{
    // Hold each store call of a removal in turn: nothing after it may start.
    const QStringList heldKeys = {
        SecureAccountVault::accountsKey,
        QString(),  // readAll
        SecureAccountVault::_cacheKey(QStringLiteral("ann@example.org"), QStringLiteral("INBOX")),
        s.draftsKey,
        s.sessionKey,
        SecureAccountVault::unreadCountsKey,
        SecureAccountVault::watermarksKey,
    };
    // The empty key stands for readAll, which is logged without one. For the account list, counts
    // and watermarks the first call on the key is their read.
    for (const QString& key : heldKeys) {
        SCOPED_TRACE(key.toStdString());
        faulty->clearRules();
        runTask(real->remove(SecureAccountVault::accountsKey));
        seed();
        // Set only after seed(), whose own writes use the same keys and would otherwise be caught.
        auto hold = faulty->holdWhen([key](const Call& call) { return call.key == key; });

        QCoro::Task<void> removal = vault.remove(s.id);
        runTask(hold->waitUntilReached());
        drainEvents();
        // A held call is already in the log, so it has to be the last entry; a later step that had
        // started would stand behind it.
        const QList<Call> calls = removalCalls();
        ASSERT_FALSE(calls.isEmpty());
        EXPECT_EQ(calls.last().key, key);
        EXPECT_EQ(hold->reached(), 1);
        hold->release();
        // Once let go, the removal must run to its end, which shows that the hold only delayed it.
        runTask(std::move(removal));
        EXPECT_FALSE(has(s.sessionKey));
    }
}

TEST_F(VaultRemoveTest, TheSessionIsDeletedInsideTheAccountsSessionGate)
{
    seed();
    // A save of Ann's session is under way; the removal must queue behind it.
    auto hold = faulty->holdWhen(
        [this](const Call& call) { return call.operation == Op::write && call.key == s.sessionKey; });
    // Saved under another case of the address, so this also shows that saving and removing meet at
    // the gate under the same id, the one in lower case.
    QCoro::Task<void> saving = OAuthMailAuth::save(faulty, QStringLiteral("ANN@example.org"), session(QStringLiteral("new")));
    runTask(hold->waitUntilReached());

    QCoro::Task<void> removal = vault.remove(s.id);
    // One waiter means that the removal has done its earlier steps and now queues behind the save,
    // which holds the gate. Waiting for that makes the check below independent of timing.
    ASSERT_TRUE(waitUntil([this] { return OAuthMailAuth::sessionGate().waiting(s.id) == 1; }));
    // If the removal went ahead of the gate, the delete would come first and the held write would
    // then store the session of a removed account.
    for (const Call& call : removalCalls())
        EXPECT_FALSE(call.operation == Op::remove && call.key == s.sessionKey);

    hold->release();
    runTask(std::move(saving));
    runTask(std::move(removal));
    EXPECT_FALSE(has(s.sessionKey));
    // The gate is reached without an object and so outlives this test; left busy, it would block
    // later work on the same id.
    EXPECT_FALSE(OAuthMailAuth::sessionGate().isBusy(s.id));
}
