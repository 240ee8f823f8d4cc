/*
 * Pins down three layers that store OAuth sessions. The record tests cover the JSON form of
 * OAuthSession and its refresh rule, and the gate test covers per-key queuing with coroutines that
 * the test suspends itself. The storage tests drive save, load and forget through a
 * FaultySecureStore that wraps a file store in a temporary directory, so one call can be made to
 * fail or hang. Those tests also pass through the gate from OAuthMailAuth::sessionGate(), which
 * belongs to no single store.
 */
#include "data/accounts/oauth_mail_auth.h"
#include "data/accounts/oauth_session.h"

#include "core/errors.h"
#include "core/json.h"
#include "platform/file_secure_store.h"
#include "tests/support/coro.h"
#include "tests/support/faulty_secure_store.h"

#include <QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace std::chrono_literals;

namespace {

using Op = FaultySecureStore::Operation;

QString errorText(std::exception_ptr error) { return describeError(error).text; }

using testutil::failureOf;

// Baseline record with all six stored keys filled. The first JSON literal below repeats these
// values, so a change here must be made there too.
OAuthSession fullSession()
{
    OAuthSession s;
    s.providerId = QStringLiteral("gmail");
    s.accessToken = QStringLiteral("ya29.access");
    s.refreshToken = QStringLiteral("1//refresh");
    s.expiresAt = DateTime::utc(2024, 3, 5, 10, 20, 30, 123);
    s.accountEmail = QStringLiteral("ann@example.org");
    s.tokenResource = OAuthSession::legacyResource();
    return s;
}

}  // namespace

// --- the record

TEST(OAuthSession, WritesSixKeysInOrderWithUtcMillisecondsOrNull)
{
    OAuthSession s = fullSession();
    EXPECT_EQ(jsonText(s.toJson()),
              QStringLiteral(R"({"providerId":"gmail","accessToken":"ya29.access","refreshToken":"1//refresh",)"
                             R"("expiresAt":"2024-03-05T10:20:30.123Z","accountEmail":"ann@example.org",)"
                             R"("tokenResource":"legacy"})"));

    // toLocal() changes the zone but not the moment, so the text must still come out in UTC with a
    // Z. The extra 456 microseconds lengthen the fraction from .123 to .123456.
    s.expiresAt = DateTime::utc(2024, 3, 5, 10, 20, 30, 123, 456).toLocal();
    s.refreshToken.reset();
    s.accountEmail.reset();
    s.providerId = QStringLiteral("outlook");
    s.tokenResource = OAuthSession::graphResource();
    EXPECT_EQ(jsonText(s.toJson()),
              QStringLiteral(R"({"providerId":"outlook","accessToken":"ya29.access","refreshToken":null,)"
                             R"("expiresAt":"2024-03-05T10:20:30.123456Z","accountEmail":null,)"
                             R"("tokenResource":"microsoft_graph_v1"})"));

    // The refresh token and address are still unset from above, so this round trip covers three
    // nulls at once; the next one covers a full record.
    s.expiresAt.reset();
    EXPECT_EQ(OAuthSession::fromJson(s.toJson()), s);
    EXPECT_EQ(OAuthSession::fromJson(fullSession().toJson()), fullSession());
}

TEST(OAuthSession, ReadsStoredRecords)
{
    struct Case {
        const char* name;
        const char* json;
        std::optional<OAuthSession> expected;  // none: TypeError
    };
    // Optional fields and tokenResource stay at their defaults. The two-key record and the one
    // with explicit nulls must both read back as this value, so a missing key and a null mean the
    // same.
    OAuthSession minimal;
    minimal.providerId = QStringLiteral("yahoo");
    minimal.accessToken = QStringLiteral("t");
    OAuthSession offset = minimal;
    // 10:20:30 at +02:00 is 08:20:30 in UTC.
    offset.expiresAt = DateTime::utc(2024, 3, 5, 8, 20, 30);
    const Case cases[] = {
        {"two keys", R"({"providerId":"yahoo","accessToken":"t"})", minimal},
        {"nulls", R"({"providerId":"yahoo","accessToken":"t","refreshToken":null,"expiresAt":null,)"
                  R"("accountEmail":null,"tokenResource":null})",
         minimal},
        {"an expiry that does not parse", R"({"providerId":"yahoo","accessToken":"t","expiresAt":"soon"})", minimal},
        {"an expiry with an offset", R"({"providerId":"yahoo","accessToken":"t","expiresAt":"2024-03-05T10:20:30+02:00"})",
         offset},
        {"no provider", R"({"accessToken":"t"})", std::nullopt},
        {"a numeric token", R"({"providerId":"yahoo","accessToken":5})", std::nullopt},
        {"a numeric refresh token", R"({"providerId":"yahoo","accessToken":"t","refreshToken":5})", std::nullopt},
        {"a numeric expiry", R"({"providerId":"yahoo","accessToken":"t","expiresAt":1700000000})", std::nullopt},
        {"a flag as address", R"({"providerId":"yahoo","accessToken":"t","accountEmail":true})", std::nullopt},
        {"a list as resource", R"({"providerId":"yahoo","accessToken":"t","tokenResource":[]})", std::nullopt},
        {"not an object", R"(["yahoo","t"])", std::nullopt},
    };
    // A string that is not a date merely loses the expiry, while a value of the wrong JSON type
    // rejects the whole record.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json record = parseJson(QByteArray(c.json));
        if (c.expected) {
            EXPECT_EQ(OAuthSession::fromJson(record), *c.expected);
        } else {
            // ADD_FAILURE is reached only if fromJson returns. An exception of another type leaves
            // the test body and fails it as well.
            try {
                OAuthSession::fromJson(record);
                ADD_FAILURE() << "accepted";
            } catch (const TypeError& error) {
                // Never the token itself.
                EXPECT_FALSE(error.toString().contains(QLatin1String("\"t\"")));
            }
        }
    }
}

TEST(OAuthSession, NeedsRefreshWithLessThanTwoMinutesLeftOrNoExpiry)
{
    const Instant now = DateTime::utc(2024, 6, 1, 12).instant;
    struct Case {
        std::optional<std::chrono::microseconds> left;
        bool refresh;
    };
    // The limit is exclusive: exactly 120 s left is still fresh, one microsecond less is not. A
    // time already past and a missing expiry both ask for a refresh.
    const Case cases[] = {
        {121s, false}, {120s, false}, {119s, true}, {120s - 1us, true}, {-5s, true}, {std::nullopt, true},
    };
    for (const Case& c : cases) {
        OAuthSession s = fullSession();
        s.expiresAt = c.left ? std::optional<DateTime>(DateTime(now + *c.left)) : std::nullopt;
        // The message gives the remaining time in microseconds, or -1 for no expiry.
        EXPECT_EQ(s.needsRefresh(now), c.refresh) << (c.left ? c.left->count() : -1);
    }
}

// --- the gate

TEST(OAuthSessionOperationGate, OneKeyInCallOrderPastFailuresOtherKeysFree)
{
    // The promise keeps a1 suspended in the middle of its work, so a2 has to queue behind it while
    // b1, under another key, can finish.
    OAuthSessionOperationGate gate;
    QStringList log;
    auto first = std::make_shared<QPromise<void>>();
    first->start();

    // The captures live in the closure, not in the coroutine frame, so the gate has to keep the
    // closure alive until the operation ends. Otherwise the log line after the co_await would use
    // a dead object.
    QCoro::Task<int> a1 = gate.run(QStringLiteral("a"), [&log, first]() -> QCoro::Task<int> {
        log << QStringLiteral("a1 start");
        co_await first->future();
        log << QStringLiteral("a1 end");
        throw StateError(QStringLiteral("a1 failed"));
    });
    QCoro::Task<int> a2 = gate.run(QStringLiteral("a"), [&log]() -> QCoro::Task<int> {
        log << QStringLiteral("a2");
        co_return 2;
    });
    QCoro::Task<int> b1 = gate.run(QStringLiteral("b"), [&log]() -> QCoro::Task<int> {
        log << QStringLiteral("b1");
        co_return 3;
    });

    EXPECT_EQ(runTask(std::move(b1)), 3);
    EXPECT_TRUE(gate.isBusy(QStringLiteral("a")));
    // The running a1 is not counted as waiting; the 1 is a2.
    EXPECT_EQ(gate.waiting(QStringLiteral("a")), 1u);
    first->finish();
    // The failure goes to the caller of a1 alone; a2 still runs and returns its own value.
    EXPECT_EQ(errorText(failureOf(std::move(a1))), QStringLiteral("Bad state: a1 failed"));
    EXPECT_EQ(runTask(std::move(a2)), 2);
    EXPECT_EQ(log, (QStringList{"a1 start", "b1", "a1 end", "a2"}));
    EXPECT_FALSE(gate.isBusy(QStringLiteral("a")));
}

// --- storage

class OAuthStorageTest : public ::testing::Test {
protected:
    // Reads the underlying store directly, so a check adds nothing to the recorded calls and
    // cannot hit an injected failure.
    std::optional<QString> stored(const QString& key) { return runTask(real->read(key)); }

    // Must stay declared before the stores: members are initialised in this order, and real takes
    // its paths from dir. Destruction runs in reverse, so the directory goes last.
    QTemporaryDir dir;
    SecureStorePtr real =
        std::make_shared<FileSecureStore>(dir.filePath(QStringLiteral("store")), dir.filePath(QStringLiteral("store.key")));
    std::shared_ptr<FaultySecureStore> faulty = std::make_shared<FaultySecureStore>(real);
};

TEST_F(OAuthStorageTest, SaveLoadAndForgetUnderTheNormalisedId)
{
    const QString key = QStringLiteral("vorn_mail.oauth.v1.ann%40example.org");
    // The id is trimmed and lowercased before percent-encoding, which turns @ into %40. Changing
    // this mapping would make sessions already stored unreachable.
    EXPECT_EQ(OAuthMailAuth::storageKey(QStringLiteral("  Ann@Example.ORG ")), key);
    EXPECT_EQ(OAuthMailAuth::storageKey(QStringLiteral("a+b c@x.org")), QStringLiteral("vorn_mail.oauth.v1.a%2Bb%20c%40x.org"));

    // Save, load and forget each get a different spelling of the address, and all must meet at the
    // same key.
    runTask(OAuthMailAuth::save(faulty, QStringLiteral("  Ann@Example.ORG "), fullSession()));
    EXPECT_EQ(stored(key), jsonText(fullSession().toJson()));
    EXPECT_EQ(runTask(OAuthMailAuth::load(faulty, QStringLiteral("ann@example.org"))), fullSession());

    runTask(OAuthMailAuth::forget(faulty, QStringLiteral("ANN@example.org")));
    EXPECT_EQ(stored(key), std::nullopt);
    EXPECT_EQ(runTask(OAuthMailAuth::load(faulty, QStringLiteral("ann@example.org"))), std::nullopt);

    // A damaged session is reported, not taken as none.
    runTask(real->write(key, QStringLiteral(R"({"providerId":"gmail"})")));
    std::exception_ptr error = failureOf(OAuthMailAuth::load(faulty, QStringLiteral("ann@example.org")));
    EXPECT_EQ(describeError(error).typeName, QStringLiteral("TypeError"));
}

TEST_F(OAuthStorageTest, AnEmptyTokenFailsAtOnceAndQueuesNothing)
{
    OAuthSession empty = fullSession();
    empty.accessToken.clear();
    // The token is checked before the gate and the store are involved, hence no recorded call and
    // no busy key.
    std::exception_ptr error = failureOf(OAuthMailAuth::save(faulty, QStringLiteral("ann@example.org"), empty));
    EXPECT_EQ(errorText(error), QStringLiteral("Invalid argument(s): Missing token"));
    EXPECT_TRUE(faulty->calls().isEmpty());
    EXPECT_FALSE(OAuthMailAuth::sessionGate().isBusy(QStringLiteral("ann@example.org")));
}

TEST_F(OAuthStorageTest, StoreFailuresReachTheCallerAndTheQueueMovesOn)
{
    const QString id = QStringLiteral("ann@example.org");
    runTask(OAuthMailAuth::save(faulty, id, fullSession()));

    // The number picks the nth call of that operation, counted from the creation of the store, so
    // this hits the first remove.
    faulty->failOn(Op::remove, 1);
    EXPECT_EQ(errorText(failureOf(OAuthMailAuth::forget(faulty, id))), QStringLiteral("Bad state: Injected secure store failure"));
    EXPECT_TRUE(stored(OAuthMailAuth::storageKey(id)));

    // The save at the top was write 1, so the next save is write 2 and fails. The earlier session
    // must survive it.
    faulty->failOn(Op::write, 2);
    OAuthSession other = fullSession();
    other.accessToken = QStringLiteral("second");
    EXPECT_TRUE(failureOf(OAuthMailAuth::save(faulty, id, other)));
    EXPECT_EQ(runTask(OAuthMailAuth::load(faulty, id)), fullSession());
    // This is the second remove, past the injected failure, so it succeeds and shows that the
    // account's queue was not left blocked.
    runTask(OAuthMailAuth::forget(faulty, id));
    EXPECT_FALSE(stored(OAuthMailAuth::storageKey(id)));
}

TEST_F(OAuthStorageTest, OperationsOnOneAccountRunOneAtATimeInCallOrder)
{
    const QString id = QStringLiteral("ann@example.org");
    // Stops the first save inside the store, which keeps the account's turn occupied while the
    // other operations are started.
    auto hold = faulty->holdOn(Op::write, 1);
    // The capital A matters: the two later calls use lowercase, and they queue behind this save
    // only if the gate key is normalised too.
    QCoro::Task<void> saving = OAuthMailAuth::save(faulty, QStringLiteral("Ann@example.org"), fullSession());
    QCoro::Task<void> forgetting = OAuthMailAuth::forget(faulty, id);
    QCoro::Task<std::optional<OAuthSession>> loading = OAuthMailAuth::load(faulty, id);
    // Another account is not held up.
    runTask(OAuthMailAuth::save(faulty, QStringLiteral("bob@example.org"), fullSession()));

    // Waits until the held write has really arrived; the checks that follow describe the state
    // while it hangs.
    runTask(hold->waitUntilReached());
    EXPECT_EQ(faulty->count(Op::remove), 0);
    // Forget and load are waiting; the save holds the turn and is not counted.
    EXPECT_EQ(OAuthMailAuth::sessionGate().waiting(id), 2u);
    hold->release();
    runTask(std::move(saving));
    runTask(std::move(forgetting));
    // The load was queued after the forget, so it finds nothing although the save succeeded.
    EXPECT_EQ(runTask(std::move(loading)), std::nullopt);

    QStringList order;
    for (const auto& call : faulty->calls())
        order << FaultySecureStore::operationName(call.operation) + QLatin1Char(' ') + call.key;
    // Bob's write comes second because it arrived while Ann's was held. Joining the calls into one
    // string makes a mismatch readable in the test output.
    EXPECT_EQ(order.join(QLatin1Char('\n')).toStdString(),
              QStringList({"write vorn_mail.oauth.v1.ann%40example.org", "write vorn_mail.oauth.v1.bob%40example.org",
                           "remove vorn_mail.oauth.v1.ann%40example.org", "read vorn_mail.oauth.v1.ann%40example.org"})
                  .join(QLatin1Char('\n'))
                  .toStdString());
}
