#include "core/errors.h"
#include "core/time.h"
#include "core/virtual_time.h"
#include "data/accounts/microsoft_desktop_oauth_exception.h"
#include "data/diagnostics/mail_diagnostics.h"
#include "data/mail/imap/imap_errors.h"
#include "tests/diagnostics/diagnostics_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

using namespace std::chrono_literals;

namespace {

using LogTest = DiagnosticsTest;

std::exception_ptr someError() { return errorOf(StateError(QStringLiteral("x"))); }

QString compactEmptyExport()
{
    return QStringLiteral(R"({"format":"RudoDizo Mail anonymized diagnostics v1","events":[]})");
}

QStringList eventNames(const Json& events)
{
    QStringList names;
    for (const Json& event : events)
        names.append(field(event, "event"));
    return names;
}

QStringList keys(const Json& object)
{
    QStringList out;
    for (auto it = object.begin(); it != object.end(); ++it)
        out.append(qstr(it.key()));
    return out;
}

}  // namespace

TEST_F(LogTest, EventHoldsExactlyTheSafeFieldsInOrder)
{
    VirtualTime time(DateTime::utc(2024, 3, 5, 10, 20, 30, 123, 456).instant);
    MailDiagnostics::setClock(&time);
    record(QStringLiteral("account_connect"),
           errorOf(MicrosoftDesktopOAuthException(QStringLiteral("invalid_grant"), QStringLiteral("AADSTS50126"),
                                                  QStringLiteral("token_exchange"))));
    time.advance(1s);
    record(QStringLiteral("mail_refresh"), someError());

    const Json events = storedEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(str(keys(events[0]).join(u',')),
              "at,event,kind,type,platform,build,provider_stage,provider_code,provider_reference");
    EXPECT_EQ(str(field(events[0], "at")), "2024-03-05T10:20:30.123456Z");
    EXPECT_EQ(str(field(events[0], "provider_reference")), "AADSTS50126");
    EXPECT_EQ(str(keys(events[1]).join(u',')), "at,event,kind,type,platform,build");
    EXPECT_EQ(str(field(events[1], "at")), "2024-03-05T10:20:31.123456Z");
    EXPECT_EQ(str(field(events[1], "build")), "dev");
#if defined(Q_OS_WIN)
    EXPECT_EQ(str(field(events[1], "platform")), "windows");
#elif defined(Q_OS_LINUX)
    EXPECT_EQ(str(field(events[1], "platform")), "linux");
#endif
}

TEST_F(LogTest, KeepsTheNewestFortyInOrder)
{
    for (int i = 1; i <= 40; ++i)
        record(QStringLiteral("e%1").arg(i), someError());
    EXPECT_EQ(storedEvents().size(), 40u);
    record(QStringLiteral("e41"), someError());
    QStringList names = eventNames(storedEvents());
    ASSERT_EQ(names.size(), 40);
    EXPECT_EQ(str(names.first()), "e2");
    EXPECT_EQ(str(names.last()), "e41");

    for (int i = 42; i <= 100; ++i)
        record(QStringLiteral("e%1").arg(i), someError());
    QStringList expected;
    for (int i = 61; i <= 100; ++i)
        expected.append(QStringLiteral("e%1").arg(i));
    EXPECT_EQ(str(eventNames(storedEvents()).join(u' ')), str(expected.join(u' ')));
}

TEST_F(LogTest, EventsRecordedAtOnceAreAllKeptInCallOrder)
{
    // Without the chain each write would read the same old list and the last
    // one would win; the held read makes that interleaving certain.
    auto hold = faulty->holdOn(Op::read, 1);
    for (int i = 1; i <= 5; ++i)
        MailDiagnostics::recordLater(QStringLiteral("burst%1").arg(i), someError());
    runTask(hold->waitUntilReached());
    EXPECT_EQ(faulty->count(Op::read), 1);
    hold->release();
    runTask(MailDiagnostics::exportLocal());
    EXPECT_EQ(str(eventNames(storedEvents()).join(u' ')), "burst1 burst2 burst3 burst4 burst5");
}

TEST_F(LogTest, AFailedWriteLosesOnlyItsEvent)
{
    record(QStringLiteral("first"), someError());
    faulty->failOn(Op::write, 2);
    record(QStringLiteral("second"), someError());  // does not throw
    faulty->failOn(Op::read, 3);
    record(QStringLiteral("third"), someError());
    record(QStringLiteral("fourth"), someError());
    EXPECT_EQ(str(eventNames(storedEvents()).join(u' ')), "first fourth");
}

TEST_F(LogTest, DamagedListDropsEventsUntilCleared)
{
    for (const QString& damaged : {QStringLiteral("{\"a\":1}"), QStringLiteral("not json"), QStringLiteral("\"[]\"")}) {
        put(MailDiagnostics::eventsKey, damaged);
        record(QStringLiteral("dropped"), someError());
        EXPECT_EQ(str(*stored(MailDiagnostics::eventsKey)), str(damaged)) << "never repaired by record";
        EXPECT_EQ(str(runTask(MailDiagnostics::exportLocal())), str(compactEmptyExport()));
    }
    runTask(MailDiagnostics::clear());
    EXPECT_FALSE(stored(MailDiagnostics::eventsKey).has_value());
    record(QStringLiteral("kept"), someError());
    EXPECT_EQ(str(eventNames(storedEvents()).join(u' ')), "kept");
}

TEST_F(LogTest, ExportDocument)
{
    EXPECT_EQ(str(runTask(MailDiagnostics::exportLocal())),
              "{\n  \"format\": \"RudoDizo Mail anonymized diagnostics v1\",\n  \"events\": []\n}");

    VirtualTime time(DateTime::utc(2025, 1, 2, 3, 4, 5).instant);
    MailDiagnostics::setClock(&time);
    MailDiagnostics::recordLater(
        QStringLiteral("smtp_send"),
        errorOf(ImapException("LOGIN", ImapStatus::no, {}, QStringLiteral("Authentication failed."))));
    // exportLocal waits for the write queued before it.
    EXPECT_EQ(str(runTask(MailDiagnostics::exportLocal())),
              "{\n"
              "  \"format\": \"RudoDizo Mail anonymized diagnostics v1\",\n"
              "  \"events\": [\n"
              "    {\n"
              "      \"at\": \"2025-01-02T03:04:05.000Z\",\n"
              "      \"event\": \"smtp_send\",\n"
              "      \"kind\": \"unexpected\",\n"
              "      \"type\": \"ImapException\",\n"
              "      \"platform\": \"" + str(MailDiagnostics::platformName()) + "\",\n"
              "      \"build\": \"dev\",\n"
              "      \"imap_code\": \"imap_auth_rejected\"\n"
              "    }\n"
              "  ]\n"
              "}");

    faulty->failOn(Op::read, faulty->count(Op::read) + 1);
    EXPECT_EQ(str(runTask(MailDiagnostics::exportLocal())), str(compactEmptyExport()));
}

TEST_F(LogTest, NoTextAddressOrHostEverStored)
{
    const QString secret = QStringLiteral("alice.secret@example.com via imap.mailhost.example.net: Subject Hello");
    record(QStringLiteral("mail_refresh"), errorOf(SocketException(secret)));
    record(QStringLiteral("mail_action"), errorOf(ImapException("SELECT", ImapStatus::no, {}, secret)));
    record(QStringLiteral("account_connect"),
           errorOf(MicrosoftDesktopOAuthException(secret, secret, secret)));
    record(QStringLiteral("smtp_send"), errorOf(MailConnectionException(secret)));
    record(QStringLiteral("mail_print_pdf"), errorOf(std::runtime_error(secret.toStdString())));

    const QString exported = runTask(MailDiagnostics::exportLocal());
    ASSERT_EQ(storedEvents().size(), 5u);
    for (const char* word : {"alice", "secret", "example", "mailhost", "Hello", "@"})
        EXPECT_FALSE(exported.contains(QLatin1String(word), Qt::CaseInsensitive)) << word << "\n" << str(exported);
}

TEST_F(LogTest, ClearWaitsForQueuedWritesAndPassesStoreFailuresOn)
{
    record(QStringLiteral("old"), someError());
    auto hold = faulty->holdOn(Op::write, 2);
    MailDiagnostics::recordLater(QStringLiteral("queued"), someError());
    bool cleared = false;
    auto clearing = [&]() -> QCoro::Task<void> {
        co_await MailDiagnostics::clear();
        cleared = true;
    };
    auto task = clearing();
    runTask(hold->waitUntilReached());
    EXPECT_FALSE(cleared);
    hold->release();
    runTask(std::move(task));
    EXPECT_TRUE(cleared);
    EXPECT_FALSE(stored(MailDiagnostics::eventsKey).has_value());

    faulty->failAll(Op::remove);
    EXPECT_THROW(runTask(MailDiagnostics::clear()), StateError);
}
