/*
 * Exercises the two places where otherwise unhandled errors end up: exceptions leaving a Qt event
 * handler and exceptions leaving a spawned coroutine. An object that throws on request is driven
 * through GuardedApplication::guardedNotify, first with no handler, then with a failing one, then
 * with the diagnostics hooks installed. The long test then reads the stored log to see that the
 * kinds and types arrived in order and the message texts did not. Handlers and the installed hooks
 * are process-wide, so the order of the steps matters.
 */
#include "core/async.h"
#include "core/errors.h"
#include "data/diagnostics/guarded_application.h"
#include "data/diagnostics/mail_diagnostics.h"
#include "platform/file_secure_store.h"
#include "platform/secure_store_keys_keyring.h"
#include "tests/diagnostics/diagnostics_fixture.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr auto kThrowEvent = QEvent::User;
// Qt leaves the numbers from QEvent::User upwards to applications, so neither value collides with
// an event of Qt's own.
constexpr auto kPlainEvent = static_cast<QEvent::Type>(QEvent::User + 1);

// Declares no Q_OBJECT, so its meta-object is that of QObject and the guard reports "QObject" as
// the receiver's class.
class ThrowingObject : public QObject {
public:
    int plainEvents = 0;

    bool event(QEvent* event) override
    {
        // The message holds a mail address and a host name on purpose: the export is searched for
        // pieces of them later.
        if (event->type() == kThrowEvent)
            throw StateError(QStringLiteral("Could not sync alice@example.com on imap.example.com"));
        if (event->type() == kPlainEvent) {
            ++plainEvents;
            return true;
        }
        return QObject::event(event);
    }
};

// Collects warnings while alive.
class WarningCapture {
public:
    // Replaces the handler for the whole process, so messages from other threads land here too
    // while the object lives.
    WarningCapture() { _previous = qInstallMessageHandler(&WarningCapture::handle); }
    ~WarningCapture()
    {
        // Puts the earlier handler back before clearing the lines, so a message logged in between
        // is not kept for the next capture.
        qInstallMessageHandler(_previous);
        lines().clear();
    }
    // Static because Qt takes a plain function pointer as message handler, which cannot carry an
    // object.
    static QStringList& lines()
    {
        static QStringList captured;
        return captured;
    }
    bool contains(const QString& text) const
    {
        for (const QString& line : lines()) {
            if (line.contains(text))
                return true;
        }
        return false;
    }

private:
    static void handle(QtMsgType, const QMessageLogContext&, const QString& message) { lines().append(message); }
    QtMessageHandler _previous = nullptr;
};

// Joins event, kind and type with slashes, as in "framework_error/state/StateError", so one string
// comparison checks content and order. A missing field leaves its place empty.
QStringList eventSummaries(const Json& events)
{
    QStringList out;
    for (const Json& event : events)
        out.append(field(event, "event") + u'/' + field(event, "kind") + u'/' + field(event, "type"));
    return out;
}

using HooksTest = DiagnosticsTest;

}  // namespace

TEST(GuardedApplication, FailureInAHandlerStopsAtTheGuard)
{
    struct Restore {
        // Setting a handler returns the one before it, so this line both clears the handler and
        // saves it. The destructor puts it back even when an ASSERT leaves the test early.
        FrameworkErrorHandler saved = GuardedApplication::setFrameworkErrorHandler({});
        ~Restore() { GuardedApplication::setFrameworkErrorHandler(std::move(saved)); }
    } restore;
    ThrowingObject receiver;
    QEvent plain(kPlainEvent);
    EXPECT_TRUE(GuardedApplication::guardedNotify(*qApp, &receiver, &plain));
    EXPECT_EQ(receiver.plainEvents, 1);

    {
        // No handler: the details go to the console.
        WarningCapture warnings;
        QEvent throwing(kThrowEvent);
        // False is the result for an event whose handler threw, while the plain event above
        // returned the receiver's own true.
        EXPECT_FALSE(GuardedApplication::guardedNotify(*qApp, &receiver, &throwing));
        EXPECT_TRUE(warnings.contains(QStringLiteral("Unhandled error in an event handler")))
            << str(warnings.lines().join(u'\n'));
    }

    std::vector<FrameworkErrorDetails> reported;
    GuardedApplication::setFrameworkErrorHandler([&](const FrameworkErrorDetails& details) {
        reported.push_back(details);
        // Thrown after the details are stored, so the test can see that the handler ran and that
        // its own failure did not leave guardedNotify either.
        throw StateError(QStringLiteral("a handler that fails itself"));
    });
    QEvent throwing(kThrowEvent);
    EXPECT_FALSE(GuardedApplication::guardedNotify(*qApp, &receiver, &throwing));
    // Exactly one report: the failure of the handler must not be handed to the handler again.
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].eventType, kThrowEvent);
    EXPECT_EQ(reported[0].receiverClass.toStdString(), "QObject");
    EXPECT_EQ(str(describeError(reported[0].error).typeName), "StateError");
}

// install() works once per process, so both hooks are checked in this one test.
TEST_F(HooksTest, BothHooksRecordThenPassTheErrorOn)
{
    // Set up once per process (repeated runs reuse it); the handler installed
    // before stays reachable for the rest of the process.
    static const auto earlier = [] {
        // Shared between the handler and this static, so the list stays valid for as long as
        // either refers to it.
        auto reported = std::make_shared<std::vector<FrameworkErrorDetails>>();
        GuardedApplication::setFrameworkErrorHandler(
            [reported](const FrameworkErrorDetails& details) { reported->push_back(details); });
        // Must come after the handler above is set, because the hook passes errors on to the
        // handler it finds when installed.
        MailDiagnostics::install();
        return reported;
    }();
    // On a repeated run the list still holds the earlier run's reports, which would upset the
    // count of one below.
    earlier->clear();
    // A second hook on top of the first would record the same failure twice and break the exact
    // list of events below.
    MailDiagnostics::install();  // does nothing more

    ThrowingObject receiver;
    QEvent throwing(kThrowEvent);
    EXPECT_FALSE(GuardedApplication::guardedNotify(*qApp, &receiver, &throwing));
    ASSERT_EQ(earlier->size(), 1u) << "the handler installed before gets the error";
    EXPECT_EQ(str(describeError(earlier->front().error).typeName), "StateError");

    WarningCapture warnings;
    CancellationSource source;
    // Throws only after cancel() resumes it, so it covers a failure past a suspension. The next
    // coroutine covers one that fails without ever waiting.
    spawn([token = source.token()]() -> QCoro::Task<void> {
        co_await token.whenCancelled();
        throw SocketException(QStringLiteral("Failed host lookup: 'imap.example.com' for bob@example.com"));
    });
    source.cancel();
    spawn([]() -> QCoro::Task<void> {
        throw TimeoutException(QStringLiteral("greeting"), std::chrono::seconds(20));
        // Never reached, but without it the lambda would hold no coroutine keyword and would throw
        // as an ordinary function.
        co_return;
    });
    EXPECT_TRUE(warnings.contains(QStringLiteral("Uncaught async error: SocketException")))
        << str(warnings.lines().join(u'\n'));
    // From a worker thread the event is handed to the UI thread's loop.
    std::thread worker([] { reportUncaughtAsyncError(std::make_exception_ptr(FormatException(QStringLiteral("x")))); });
    // Joining first makes sure the worker has handed its event over before the loop is run once to
    // take it.
    worker.join();
    QCoreApplication::processEvents();

    // Exporting also waits for writes still queued, so it comes before the stored events are read.
    const QString exported = runTask(MailDiagnostics::exportLocal());
    EXPECT_EQ(str(eventSummaries(storedEvents()).join(u' ')),
              "framework_error/state/StateError uncaught_async_error/network/SocketException "
              "uncaught_async_error/timeout/TimeoutException uncaught_async_error/parsing/FormatException");
    // Fragments of the messages thrown above. Finding one would mean that message text had reached
    // the export.
    for (const char* word : {"alice", "bob", "example", "Could", "greeting"})
        EXPECT_FALSE(exported.contains(QLatin1String(word))) << word;

    // Without a desktop keyring the store's key stays in its file, and the log
    // says so once, however often the key is looked for (once per process).
    static bool toldBefore = false;
    QTemporaryDir root;
    // Two stores over the same files stand for two program starts, and the key is looked for in
    // each.
    for (int start = 0; start < 2; ++start) {
        const QString folder = root.filePath(QStringLiteral("data"));
        const QString keyFile = root.filePath(QStringLiteral("config/secure_store.key"));
        auto store = std::make_shared<FileSecureStore>(
            folder, keyFile,
            std::make_shared<SecretServiceKeyKeeper>(folder, keyFile,
                                                     QStringLiteral("unix:path=") + root.filePath(QStringLiteral("no-bus"))));
        // A store needs its key to write, so this sends it to the keeper, whose bus address leads
        // to a path in the new folder where nothing listens.
        runTask(store->write(QStringLiteral("k"), QStringLiteral("v")));
    }
    // Lets notices handed to the UI loop be recorded before the export below waits for their
    // writes.
    QCoreApplication::processEvents();
    runTask(MailDiagnostics::exportLocal());  // lets the queued write end
    const QStringList events = eventSummaries(storedEvents());
    // One notice is expected for both starts together, and none when the test is repeated in the
    // same process.
    EXPECT_EQ(events.count(QStringLiteral("secure_store_key_file/state/StateError")), toldBefore ? 0 : 1)
        << str(events.join(u' '));
    toldBefore = true;
}
