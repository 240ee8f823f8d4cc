/*
 * Runs MailDraftStore against a real file-backed secure store in a temporary directory, wrapped in
 * a FaultySecureStore that counts calls and can fail or hold them. The draft store works through
 * the wrapper, while the tests prepare and inspect stored text through the inner store, so their
 * own access is neither counted nor disturbed. Each account has one key holding a JSON list of
 * drafts. The tests cover that key, the stored form and its limits, unreadable content, and the
 * order of overlapping calls for one account, even from separate MailDraftStore objects.
 * Asynchronous calls are completed with runTask, or with failureOf when an error is expected.
 */
#include "data/drafts/mail_draft_store.h"

#include "core/errors.h"
#include "core/virtual_time.h"
#include "data/accounts/mail_account.h"
#include "platform/file_secure_store.h"
#include "tests/support/coro.h"
#include "tests/support/faulty_secure_store.h"
#include "tests/support/qstring_printer.h"

#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using Op = FaultySecureStore::Operation;

// Reduces a captured exception to one text with its kind and message, such as "Bad state: ...", so
// one comparison checks both.
QString errorText(std::exception_ptr error) { return describeError(error).text; }

using testutil::failureOf;

// Sets up the two layers of storage. Members are initialized in the order declared: dir must come
// before real, which takes its paths from it, and real before faulty, which wraps it. Destruction
// goes the other way, so the directory outlives both.
class DraftStoreTest : public ::testing::Test {
protected:
    // Reads the inner store directly, so it still works while the wrapper is set to fail and
    // leaves the call counts alone.
    bool has(const QString& key) { return runTask(real->read(key)).has_value(); }

    QTemporaryDir dir;
    SecureStorePtr real =
        std::make_shared<FileSecureStore>(dir.filePath(QStringLiteral("store")), dir.filePath(QStringLiteral("store.key")));
    std::shared_ptr<FaultySecureStore> faulty = std::make_shared<FaultySecureStore>(real);
};

}  // namespace

TEST_F(DraftStoreTest, KeyIsTheEncodedTrimmedLowerCaseAddress)
{
    EXPECT_EQ(MailDraftStore::storageKey(QStringLiteral("  Ann@Example.ORG ")),
              QStringLiteral("quillet_pro.compose_drafts.v1.ann%40example.org"));
    // The plus sign and the at sign are percent-encoded while the apostrophe stays. A change in
    // this encoding would leave drafts already stored under keys that no longer match.
    EXPECT_EQ(MailDraftStore::storageKey(QStringLiteral("o'neil+x@a.org")),
              QStringLiteral("quillet_pro.compose_drafts.v1.o'neil%2Bx%40a.org"));
}

TEST_F(DraftStoreTest, KeyAgreesWithTheAccountIdForEveryTrimmedSpace)
{
    // The vault removes drafts by MailAccount::id; the compose screen keys them
    // by the address as entered. Both must name the same key, or drafts outlive
    // their account.
    for (const char16_t space : {u' ', u'\t', u'\u00A0', u'\u2003', u'\u3000', u'\uFEFF'}) {
        // Among these characters U+FEFF is one that QString::trimmed keeps, so trimming with that
        // alone in either place would produce a different key.
        const QString address = QString(QChar(space)) + QStringLiteral("Ann@Example.org") + QChar(space);
        // Prints the code point as a number, because the character itself would be invisible in
        // the output.
        SCOPED_TRACE(int(space));
        const QString id = MailAccount(MailAccount::Fields{.email = address}).id();
        EXPECT_EQ(MailDraftStore::storageKey(address).toStdString(), MailDraftStore::storageKey(id).toStdString());
        // The comparison above would also hold if both sides went wrong in the same way; the fixed
        // text rules that out.
        EXPECT_EQ(MailDraftStore::storageKey(address).toStdString(), "quillet_pro.compose_drafts.v1.ann%40example.org");
    }
    // An address with nothing left after trimming is an error, not a key without an address that
    // several accounts could share.
    EXPECT_THROW(MailDraftStore::storageKey(QStringLiteral("\uFEFF ")), ArgumentError);
}

TEST_F(DraftStoreTest, DeletesOnlyThatAccountsDrafts)
{
    const QString ann = MailDraftStore::storageKey(QStringLiteral("ann@example.org"));
    const QString bob = MailDraftStore::storageKey(QStringLiteral("bob@example.org"));
    // Written to the inner store, so the tests for deletion do not depend on save.
    runTask(real->write(ann, QStringLiteral("[]")));
    runTask(real->write(bob, QStringLiteral("[]")));

    runTask(MailDraftStore(faulty).deleteAllForAccount(QStringLiteral(" ANN@example.org")));
    EXPECT_FALSE(has(ann));
    EXPECT_TRUE(has(bob));
    // Nothing stored is not an error.
    runTask(MailDraftStore(faulty).deleteAllForAccount(QStringLiteral("ann@example.org")));
}

TEST_F(DraftStoreTest, AMissingAccountFailsAtOnceAndAStoreFailureKeepsTheDrafts)
{
    for (const QString& blank : {QString(), QStringLiteral(" \t ")}) {
        // Both a null string and one made of spaces are refused with the same error.
        EXPECT_EQ(errorText(failureOf(MailDraftStore(faulty).deleteAllForAccount(blank))),
                  QStringLiteral("Invalid argument(s): Missing draft account"));
    }
    // The check comes before any storage call, so a blank account cannot touch stored data.
    EXPECT_TRUE(faulty->calls().isEmpty());

    const QString ann = MailDraftStore::storageKey(QStringLiteral("ann@example.org"));
    runTask(real->write(ann, QStringLiteral("[]")));
    // Only removal fails. The error must reach the caller, who otherwise would take the drafts for
    // deleted while they are still stored.
    faulty->failAll(Op::remove);
    EXPECT_TRUE(failureOf(MailDraftStore(faulty).deleteAllForAccount(QStringLiteral("ann@example.org"))));
    EXPECT_TRUE(has(ann));
}

TEST_F(DraftStoreTest, OneAccountsOperationsQueueAcrossStoreInstances)
{
    // Makes the first removal stop inside the store until release is called, which keeps the first
    // account's operation unfinished while the others start.
    auto hold = faulty->holdOn(Op::remove, 1);
    MailDraftStore first(faulty);
    QCoro::Task<void> a1 = first.deleteAllForAccount(QStringLiteral("ann@example.org"));
    // Without this wait the later calls might start before the first removal reaches the store,
    // and the count below would prove nothing.
    runTask(hold->waitUntilReached());

    // A second store for the same account waits; another account does not.
    QCoro::Task<void> a2 = MailDraftStore(faulty).deleteAllForAccount(QStringLiteral("Ann@example.org"));
    // This must finish while Ann's removal is still held. With one queue shared by all accounts it
    // could not, and the test would hang here.
    runTask(MailDraftStore(faulty).deleteAllForAccount(QStringLiteral("bob@example.org")));
    // The two calls are the held one and Bob's. Ann's second removal has been requested but has
    // not reached the store, although it came from another MailDraftStore and with different
    // capitals.
    EXPECT_EQ(faulty->count(Op::remove), 2);

    hold->release();
    runTask(std::move(a1));
    // The store object that started this task was a temporary and is long gone, so a pending
    // operation must not depend on it.
    runTask(std::move(a2));
    EXPECT_EQ(faulty->count(Op::remove), 3);
}

namespace {

const QString kAnn = QStringLiteral("ann@example.org");

// A valid draft of kAnn's account. The default time is fixed, so drafts made without a time
// compare as equally new and are listed in stored order.
MailComposeDraft draft(const QString& id, const QString& subject = QStringLiteral("Hello"),
                       DateTime at = DateTime::utc(2024, 3, 5, 10, 20, 30, 123))
{
    return MailComposeDraft({.id = id, .accountId = kAnn, .updatedAt = at, .to = QStringLiteral("bob@example.org"),
                             .subject = subject, .body = QStringLiteral("Line one\nLine two")});
}

// One stored record as JSON text, with `change` applied to its members.
QString record(const QString& id, const std::function<void(Json&)>& change = {})
{
    // Starts from a valid record, so a test that changes one member knows that this member causes
    // the result.
    Json value = draft(id).toJson();
    // A default-constructed std::function is empty and calling it would throw, so an omitted
    // change is skipped.
    if (change)
        change(value);
    return jsonText(value);
}

// Joins record texts directly, which allows lists that save would refuse to write, such as 21
// records or a repeated id.
QString listOf(const QStringList& records) { return QLatin1Char('[') + records.join(QLatin1Char(',')) + QLatin1Char(']'); }

QStringList ids(const QList<MailComposeDraft>& drafts)
{
    QStringList out;
    for (const MailComposeDraft& one : drafts)
        out.append(one.id());
    return out;
}

// Adds a draft store and direct access to the text stored for kAnn. The base class is built first,
// so faulty already exists when drafts is initialized from it.
class DraftListTest : public DraftStoreTest {
protected:
    // The marker keeps a missing key apart from stored text in comparisons and failure messages.
    QString stored() { return runTask(real->read(key)).value_or(QStringLiteral("<none>")); }
    void store(const QString& text) { runTask(real->write(key, text)); }

    MailDraftStore drafts{faulty};
    const QString key = MailDraftStore::storageKey(kAnn);
};

}  // namespace

TEST_F(DraftListTest, ARecordIsWrittenCompactlyInItsFixedFormAndReadBack)
{
    MailComposeDraft::Fields fields = draft(QStringLiteral("1-a")).fields();
    // The spaces around the address must survive: draft fields are stored as entered, and only the
    // account is normalized for the key.
    fields.cc = QStringLiteral(" carol@example.org ");
    fields.body = QStringLiteral("Gr\u00fc\u00dfe \"quoted\" \\ tab\there");
    fields.inReplyTo = QStringLiteral("<m1@example.org>");
    fields.references = QString();  // an empty thread value stays empty, not none
    // A time with microseconds is written with six decimals; with whole milliseconds, as in the
    // second save, only three are written.
    fields.updatedAt = DateTime::utc(2024, 3, 5, 10, 20, 30, 123, 456);
    runTask(drafts.save(MailComposeDraft(fields)));
    // Pins the key order and the escaping: umlauts stay as they are, while quotation marks,
    // backslashes and tabs are escaped. Unset optional values are written as null, so they stay
    // distinct from the empty text in references.
    EXPECT_EQ(stored(),
              QStringLiteral("[{\"id\":\"1-a\",\"accountId\":\"ann@example.org\",\"updatedAt\":\"2024-03-05T10:20:30.123456Z\","
                             "\"to\":\"bob@example.org\",\"cc\":\" carol@example.org \",\"bcc\":\"\",\"subject\":\"Hello\","
                             "\"body\":\"Gr\u00fc\u00dfe \\\"quoted\\\" \\\\ tab\\there\",\"inReplyTo\":\"<m1@example.org>\","
                             "\"references\":\"\",\"replyToRemoteId\":null,\"forwardOfRemoteId\":null}]"));
    const QList<MailComposeDraft> listed = runTask(drafts.listForAccount(QStringLiteral(" ANN@example.org ")));
    ASSERT_EQ(listed.size(), 1);
    // The null QString in references comes back as text without characters; Qt treats null and
    // empty strings as equal.
    EXPECT_EQ(listed.first(), MailComposeDraft(fields));

    // Whole milliseconds are written with three digits.
    runTask(drafts.save(draft(QStringLiteral("2-b"))));
    EXPECT_TRUE(stored().contains(QStringLiteral("\"updatedAt\":\"2024-03-05T10:20:30.123Z\""))) << stored().toStdString();
}

TEST_F(DraftListTest, StoredListsThatCannotBeReadFailEveryOperationUntilTheAccountGoes)
{
    // An empty failure text means that only the type of the error is compared.
    struct Case {
        const char* name;
        QString stored;
        QString failure;  // the text form
    };
    // One record more than the twenty an account may hold, so even a list of well-formed records
    // is refused.
    QStringList twentyOne;
    for (int i = 0; i < 21; ++i)
        twentyOne.append(record(QString::number(i)));
    // Most rows give a FormatException, but an updatedAt of the wrong JSON type gives a TypeError,
    // whereas text that is no date does not. In the size row the body alone has 256 * 1024 =
    // 262144 characters, so the rest of the record takes the list over the limit.
    const Case cases[] = {
        {"21 records", listOf(twentyOne), QStringLiteral("FormatException: Saved drafts have an invalid structure.")},
        {"an object, not a list", record(QStringLiteral("1")), QStringLiteral("FormatException: Saved drafts have an invalid structure.")},
        {"a list element that is text", QStringLiteral("[\"draft\"]"), QStringLiteral("FormatException: Saved draft is invalid.")},
        {"a number where text belongs", listOf({record(QStringLiteral("1"), [](Json& r) { r["cc"] = 5; })}),
         QStringLiteral("FormatException: Invalid saved draft content.")},
        {"a thread value that is a list", listOf({record(QStringLiteral("1"), [](Json& r) { r["references"] = Json::array(); })}),
         QStringLiteral("FormatException: Invalid saved draft thread data.")},
        {"another account's record",
         listOf({record(QStringLiteral("1")), record(QStringLiteral("2"), [](Json& r) { r["accountId"] = "bob@example.org"; })}),
         QStringLiteral("FormatException: Saved drafts have invalid ownership.")},
        {"a repeated id", listOf({record(QStringLiteral("1")), record(QStringLiteral("1"))}),
         QStringLiteral("FormatException: Saved drafts have invalid ownership.")},
        {"no updatedAt", listOf({record(QStringLiteral("1"), [](Json& r) { r.erase("updatedAt"); })}),
         QStringLiteral("FormatException: Invalid saved draft record.")},
        {"an updatedAt that is no date", listOf({record(QStringLiteral("1"), [](Json& r) { r["updatedAt"] = "yesterday"; })}),
         QStringLiteral("FormatException: Invalid saved draft record.")},
        {"an updatedAt that is a number", listOf({record(QStringLiteral("1"), [](Json& r) { r["updatedAt"] = 1700000000; })}),
         QStringLiteral("TypeError: \"updatedAt\" holds an integer where text was expected")},
        {"an empty id", listOf({record(QStringLiteral("1"), [](Json& r) { r["id"] = ""; })}),
         QStringLiteral("FormatException: Invalid saved draft record.")},
        {"over 256 KiB", listOf({record(QStringLiteral("1"), [](Json& r) { r["body"] = std::string(262144, 'x'); })}),
         QStringLiteral("FormatException: Saved drafts exceed the storage limit.")},
        {"not JSON", QStringLiteral("[{\"id\":"), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Goes to the inner store, so this write is not part of the counts taken next.
        store(c.stored);
        const int writes = faulty->count(Op::write) + faulty->count(Op::remove);
        // Saving and deleting have to read the list first, so they fail like listing does.
        // Carrying on with an empty list instead would overwrite drafts that might still be
        // recoverable.
        const std::exception_ptr failures[] = {
            failureOf(drafts.save(draft(QStringLiteral("new")))),
            failureOf(drafts.deleteDraft(kAnn, QStringLiteral("1"))),
            failureOf(drafts.listForAccount(kAnn)),
        };
        for (const std::exception_ptr& failure : failures) {
            // Ends the test before a null exception pointer is passed to describeError.
            ASSERT_TRUE(failure);
            // For broken JSON the wording is left open and only the type is fixed.
            if (c.failure.isEmpty())
                EXPECT_EQ(describeError(failure).typeName, QStringLiteral("FormatException")) << errorText(failure).toStdString();
            else
                EXPECT_EQ(errorText(failure), c.failure);
        }
        // No write or removal was even attempted, which is stronger than finding the same text
        // afterwards.
        EXPECT_EQ(faulty->count(Op::write) + faulty->count(Op::remove), writes);
        EXPECT_EQ(stored(), c.stored);
        // Deleting the whole account does not need a readable list, so it still works and clears
        // the bad content.
        runTask(drafts.deleteAllForAccount(kAnn));
        EXPECT_FALSE(has(key));
    }
}

TEST_F(DraftListTest, LenientReadsOfMissingTextsOtherTimeFormsAndCase)
{
    store(listOf({record(QStringLiteral("1"),
                         [](Json& r) {
                             // A missing or null text reads as empty, but a missing thread value
                             // reads as none.
                             r.erase("to");
                             r["body"] = nullptr;
                             r.erase("inReplyTo");
                             // Ownership is compared without regard to case, so this record still
                             // belongs to kAnn.
                             r["accountId"] = "Ann@Example.ORG";
                             // A space in place of the T and an offset are accepted: 12:20:30 at
                             // +02:00 is 10:20:30 UTC, the moment expected below.
                             r["updatedAt"] = "2024-03-05 12:20:30+02:00";
                         }),
                  record(QStringLiteral("2"), [](Json& r) { r["updatedAt"] = "2024-03-06"; })}));
    const QList<MailComposeDraft> listed = runTask(drafts.listForAccount(kAnn));
    ASSERT_EQ(ids(listed), (QStringList{QStringLiteral("2"), QStringLiteral("1")}));
    // The newer record comes first in the listing, so the record stored first is now at index 1.
    const MailComposeDraft& first = listed[1];
    EXPECT_EQ(first.to(), QString());
    EXPECT_EQ(first.body(), QString());
    EXPECT_EQ(first.inReplyTo(), std::nullopt);
    EXPECT_TRUE(first.updatedAt().isAtSameMomentAs(DateTime::utc(2024, 3, 5, 10, 20, 30)));
}

TEST_F(DraftListTest, TwentyDraftsPerAccountAndAResaveKeepsItsPlace)
{
    for (int i = 0; i < 20; ++i)
        runTask(drafts.save(draft(QStringLiteral("d%1").arg(i))));
    // Kept to show that the refused save leaves the stored text unchanged to the last character.
    const QString twenty = stored();
    const std::exception_ptr refused = failureOf(drafts.save(draft(QStringLiteral("d20"))));
    EXPECT_EQ(errorText(refused), QStringLiteral("Bad state: This account has reached the draft limit."));
    EXPECT_EQ(stored(), twenty);

    // At the limit an existing id can still be saved, because it replaces its record and the count
    // stays at twenty.
    runTask(drafts.save(draft(QStringLiteral("d3"), QStringLiteral("Changed"))));
    // Reads the stored list instead of listForAccount, since the position in storage is what is
    // checked here.
    const Json list = parseJson(stored());
    ASSERT_EQ(list.size(), 20u);
    EXPECT_EQ(list[3]["id"], "d3");
    EXPECT_EQ(list[3]["subject"], "Changed");

    // Another account is not limited by this one.
    runTask(drafts.save(MailComposeDraft({.id = QStringLiteral("b1"), .accountId = QStringLiteral("bob@example.org"),
                                          .subject = QStringLiteral("x")})));
}

TEST_F(DraftListTest, TheSizeLimitCountsTheExactBytesWritten)
{
    // Keeps everything but the body fixed, so size differences come from the body alone.
    const auto withBody = [](const QString& body) {
        MailComposeDraft::Fields fields = draft(QStringLiteral("big")).fields();
        fields.body = body;
        return MailComposeDraft(fields);
    };
    // Measures a draft in the shape it is stored in, as a list with one record, so brackets and
    // member names are counted too. UTF-8 bytes count, not characters.
    const auto bytesOf = [](const MailComposeDraft& one) { return jsonText(Json::array({one.toJson()})).toUtf8().size(); };
    // Escapes cost what they take in the text: a line feed two bytes, U+0001
    // six ("\u0001"), a quotation mark two; an e with acute two (UTF-8).
    const QString tail = QStringLiteral("\n\u0001\"\u00e9");
    // The four characters cost 2 + 6 + 2 + 2 = 12 bytes. Taking away the size with an empty body
    // leaves just their share.
    EXPECT_EQ(bytesOf(withBody(tail)) - bytesOf(withBody(QString())), 12);

    // The room left for plain letters at one byte each. If the limit were 1000 and the list with
    // only the tail took 300, exact would be 700 and the list would come to exactly 1000.
    const qsizetype exact = MailDraftStore::maxStoredBytes - bytesOf(withBody(tail));
    const MailComposeDraft fits = withBody(QString(exact, QLatin1Char('a')) + tail);
    runTask(drafts.save(fits));
    // A list of exactly the maximum size is allowed, and the next line shows that reading accepts
    // it as well. If reading were stricter, a saved draft could lock its account.
    EXPECT_EQ(stored().toUtf8().size(), MailDraftStore::maxStoredBytes);
    EXPECT_EQ(runTask(drafts.listForAccount(kAnn)).first().body(), fits.body());

    const QString before = stored();
    // One more letter takes the list a single byte over. Saving refuses this as a bad state, while
    // a stored list that is too large is a format error on reading.
    const std::exception_ptr refused = failureOf(drafts.save(withBody(QString(exact + 1, QLatin1Char('a')) + tail)));
    EXPECT_EQ(errorText(refused), QStringLiteral("Bad state: This draft is too large to save securely."));
    EXPECT_EQ(stored(), before);
}

TEST_F(DraftListTest, DeletingTheLastDraftRemovesTheKey)
{
    // Nothing stored: the delete succeeds and stores nothing.
    runTask(drafts.deleteDraft(kAnn, QStringLiteral("none")));
    EXPECT_FALSE(has(key));
    EXPECT_TRUE(runTask(drafts.listForAccount(kAnn)).isEmpty());

    runTask(drafts.save(draft(QStringLiteral("1"))));
    runTask(drafts.save(draft(QStringLiteral("2"))));
    // The account is given with capitals here and still finds the drafts saved under the
    // lower-case address.
    runTask(drafts.deleteDraft(QStringLiteral("Ann@Example.org"), QStringLiteral("1")));
    EXPECT_EQ(ids(runTask(drafts.listForAccount(kAnn))), QStringList{QStringLiteral("2")});
    runTask(drafts.deleteDraft(kAnn, QStringLiteral("2")));
    // After the last draft the key is removed; an empty list is not left behind in the store.
    EXPECT_FALSE(has(key));
    EXPECT_TRUE(runTask(drafts.listForAccount(kAnn)).isEmpty());
}

TEST_F(DraftListTest, NewestFirstAndEqualTimesInStoredOrder)
{
    const DateTime early = DateTime::utc(2024, 1, 1);
    const DateTime late = DateTime::utc(2024, 6, 1);
    // The empty braces pass an empty subject, which is needed to reach the time argument.
    runTask(drafts.save(draft(QStringLiteral("a"), {}, early)));
    runTask(drafts.save(draft(QStringLiteral("b"), {}, late)));
    runTask(drafts.save(draft(QStringLiteral("c"), {}, early)));
    runTask(drafts.save(draft(QStringLiteral("d"), {}, late)));
    // Stored as a, b, c, d. The late pair b and d comes first and the early pair a and c follows,
    // each in stored order, so the sort must be stable.
    EXPECT_EQ(ids(runTask(drafts.listForAccount(kAnn))),
              (QStringList{QStringLiteral("b"), QStringLiteral("d"), QStringLiteral("a"), QStringLiteral("c")}));
}

TEST_F(DraftListTest, CallsOfOneTurnRunInCallOrder)
{
    // Save then delete: the delete sees the saved record. Delete then save: it stays.
    QCoro::Task<void> save = drafts.save(draft(QStringLiteral("1")));
    // Started through another store object before the save has been awaited, so only the queue for
    // the account keeps the two in order.
    QCoro::Task<void> erase = MailDraftStore(faulty).deleteDraft(kAnn, QStringLiteral("1"));
    // Awaited in reverse on purpose: the order of the calls decides which runs first, not the
    // order of waiting.
    runTask(std::move(erase));
    runTask(std::move(save));
    // If the delete had run before the save, the draft would still be stored.
    EXPECT_FALSE(has(key));

    QCoro::Task<void> eraseFirst = drafts.deleteDraft(kAnn, QStringLiteral("2"));
    QCoro::Task<void> saveAfter = MailDraftStore(faulty).save(draft(QStringLiteral("2")));
    // Queued behind the delete and the save, so waiting for the list alone is enough to see the
    // result of both.
    QCoro::Task<QList<MailComposeDraft>> list = drafts.listForAccount(kAnn);
    EXPECT_EQ(ids(runTask(std::move(list))), QStringList{QStringLiteral("2")});
    runTask(std::move(eraseFirst));
    runTask(std::move(saveAfter));

    // A failed call does not stop the next one; whenIdle waits for both.
    faulty->failOn(Op::write, faulty->count(Op::write) + 1);
    // The write set to fail is the next one, which belongs to this save; the save after it must go
    // through.
    QCoro::Task<void> failing = drafts.save(draft(QStringLiteral("3")));
    QCoro::Task<void> next = drafts.save(draft(QStringLiteral("4")));
    // Takes only the account, as the queue is not tied to a store object. It returns normally
    // although one of the operations failed.
    runTask(MailDraftStore::whenIdle(kAnn));
    // The failure stays with its own task and is still delivered when that task is awaited after
    // the queue has emptied.
    EXPECT_EQ(errorText(failureOf(std::move(failing))), QStringLiteral("Bad state: Injected secure store failure"));
    runTask(std::move(next));
    // Draft 3 is missing because its write failed, and the save of 4 started from the list without
    // it.
    EXPECT_EQ(ids(runTask(drafts.listForAccount(kAnn))), (QStringList{QStringLiteral("2"), QStringLiteral("4")}));
}

TEST_F(DraftListTest, AMissingAccountFailsEveryOperationBeforeTheStore)
{
    MailComposeDraft::Fields fields = draft(QStringLiteral("1")).fields();
    // The account comes from the draft itself when saving, so the check has to look there and not
    // at an argument.
    fields.accountId = QStringLiteral("  ");
    EXPECT_EQ(errorText(failureOf(drafts.save(MailComposeDraft(fields)))),
              QStringLiteral("Invalid argument(s): Missing draft account"));
    EXPECT_TRUE(failureOf(drafts.deleteDraft(QString(), QStringLiteral("1"))));
    EXPECT_TRUE(failureOf(drafts.listForAccount(QStringLiteral("\t"))));
    // None of the three operations got as far as reading the store.
    EXPECT_TRUE(faulty->calls().isEmpty());
}

TEST(DraftIds, TimeInMicrosecondsThenARandomHexNumber)
{
    // A clock that stands still keeps the first part of the id constant, so ids made in the loop
    // can differ only in their random part.
    VirtualTime time(Instant(std::chrono::microseconds(1709634030123456)));
    // The anchors make sure that nothing comes before the time or after one to eight lower-case
    // hex digits.
    const QRegularExpression form(QStringLiteral("^1709634030123456-([0-9a-f]{1,8})$"));
    QSet<QString> seen;
    for (int i = 0; i < 50; ++i) {
        const QString id = MailDraftStore::generateDraftId(time);
        const QRegularExpressionMatch match = form.match(id);
        ASSERT_TRUE(match.hasMatch()) << id.toStdString();
        // The number is not padded with zeros: a leading zero is allowed only when the number is 0
        // itself.
        EXPECT_FALSE(match.captured(1).startsWith(QLatin1Char('0')) && match.captured(1).size() > 1);
        // The upper bound is exclusive, so the largest value is 0x7FFFFFFE.
        EXPECT_LT(match.captured(1).toULongLong(nullptr, 16), 0x7FFFFFFFull);
        seen.insert(id);
    }
    // Repeats are possible with random numbers, so the test does not ask for 50 distinct ids. With
    // about two billion values even one repeat is very unlikely, while a poor source would fall
    // below the mark.
    EXPECT_GT(seen.size(), 45);
}
