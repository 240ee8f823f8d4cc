// The background unread sync end to end: a real Dovecot with three accounts,
// the real store, notifications on a scripted platform.

#include "data/background/mail_background_sync.h"

#include "core/installation_settings.h"
#include "core/json.h"
#include "core/virtual_time.h"
#include "data/accounts/secure_account_vault.h"
#include "data/automation/mail_smart_store.h"
#include "data/diagnostics/mail_diagnostics.h"
#include "data/mail/service/cpanel_mail_service.h"
#include "data/notifications/mail_notification_payload.h"
#include "platform/file_secure_store.h"
#include "tests/notifications/fake_notification_backend.h"
#include "tests/support/coro.h"
#include "tests/support/dovecot_server.h"
#include "tests/support/faulty_secure_store.h"
#include "tests/support/mail_seed.h"
#include "tests/support/postfix_server.h"
#include "tests/support/scoped_time_zone.h"
#include "tests/support/test_ca.h"

#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

using Op = FaultySecureStore::Operation;
using testutil::waitUntil;

void trustTestCa()
{
    InstallationSettings settings = InstallationSettings::defaults();
    settings.extraTrustedCertificates = {TestCa::shared().caCertificate()};
    InstallationSettings::setCurrent(settings);
}

std::string str(const QString& text)
{
    return text.toStdString();
}

// The real mail service, with hooks: a scripted status for chosen accounts
// (as a Graph inbox answers, without UIDs), a failing preview, something to do
// when an account's status is read, and a log of when each read starts and ends.
struct ScriptedInbox {
    MailBackgroundInbox real = MailBackgroundInbox::over(CpanelMailService());
    QMap<QString, InboxSnapshot> scripted;
    QStringList failPreview;
    std::function<QCoro::Task<void>(QString id)> onRead;
    QStringList log;
    QStringList previews;

    MailBackgroundInbox inbox()
    {
        return MailBackgroundInbox{
            .readInboxSnapshot = [this](MailAccount account) { return read(account); },
            .fetchInbox = [this](MailAccount account) { return fetch(account); },
        };
    }

    QCoro::Task<InboxSnapshot> read(MailAccount account)
    {
        const QString id = account.id();
        log.append("+" + id);
        if (onRead)
            co_await onRead(id);
        InboxSnapshot snapshot;
        if (scripted.contains(id)) {
            snapshot = scripted.value(id);
        } else {
            try {
                snapshot = co_await real.readInboxSnapshot(account);
            } catch (...) {
                log.append("-" + id);
                throw;
            }
        }
        log.append("-" + id);
        co_return snapshot;
    }

    QCoro::Task<QList<MailItem>> fetch(MailAccount account)
    {
        previews.append(account.id());
        if (failPreview.contains(account.id()))
            throw StateError(QStringLiteral("preview failed"));
        co_return co_await real.fetchInbox(account);
    }
};

class BackgroundSyncTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        trustTestCa();
        servers.start({}, false);
    }
    static void TearDownTestSuite() { servers.stop(); }

    void SetUp() override
    {
        QP_REQUIRE_REAL_MAIL_SERVERS();
        ASSERT_TRUE(servers.dovecot) << servers.error;
        trustTestCa();
        MailDiagnostics::setStore(diagnosticsStore);
        runTask(vault.replaceAll({account(TestMailUsers::alice()), account(TestMailUsers::bob()),
                                  account(TestMailUsers::carol())}));
    }
    void TearDown() override
    {
        runTask(MailDiagnostics::exportLocal());  // lets queued writes end
        auto sink = std::make_shared<FaultySecureStore>(nullptr);
        for (auto op : {Op::read, Op::write, Op::remove, Op::readAll})
            sink->failAll(op);
        MailDiagnostics::setStore(sink);
    }

    MailAccount account(const TestMailUser& user)
    {
        return MailAccount({.email = user.address,
                            .password = user.password,
                            .imapHost = servers.dovecot->host(),
                            .smtpHost = servers.dovecot->host(),
                            .useCustomServer = true,
                            .customImapPort = servers.dovecot->imapsPort()});
    }
    QString id(const TestMailUser& user) { return user.address; }

    void deliver(const TestMailUser& user, SeedMessage message)
    {
        message.to = user.address;
        mailseed::deliverLmtp(*servers.dovecot, user.address, mailseed::buildMessage(message));
    }

    MailBackgroundSyncEnvironment environment()
    {
        return MailBackgroundSyncEnvironment{
            .store = store,
            .inbox = inbox.inbox(),
            .notificationBackend = backend,
            .clipboard = std::make_shared<FakeClipboard>(),
            .clock = &time,
            .findVerificationCode = [this](QString subject, QString text) -> std::optional<QString> {
                codeSearches.append(subject + "|" + text);
                static const QRegularExpression sixDigits(QStringLiteral("\\b([0-9]{6})\\b"));
                const QRegularExpressionMatch match = sixDigits.match(text);
                return match.hasMatch() ? std::optional<QString>(match.captured(1)) : std::nullopt;
            },
        };
    }
    bool run(const QString& task = mailUnreadSyncTaskName)
    {
        return runTask(runMailBackgroundTask(task, Json::object(), [this] {
            ++prepared;
            return environment();
        }));
    }

    QStringList events()
    {
        QStringList names;
        const std::optional<QString> stored = runTask(diagnosticsStore->read(MailDiagnostics::eventsKey));
        if (stored) {
            for (const Json& event : parseJson(*stored))
                names.append(qstr(event["event"].get<std::string>()));
        }
        return names;
    }
    // Account id -> count of what was shown.
    QMap<QString, int> shownCounts()
    {
        QMap<QString, int> counts;
        for (const DesktopNotification& shown : backend->shown) {
            for (const TestMailUser& user : TestMailUsers::all()) {
                if (mailNotificationIdForAccount(user.address) == shown.id)
                    counts.insert(user.address, shown.title.section(' ', 0, 0).toInt());
            }
        }
        return counts;
    }

    static inline TestMailServers servers;

    ScopedTimeZone zone{"Europe/Berlin"};
    // 12:00 local time on 5 March 2024 (UTC+1).
    VirtualTime time{DateTime::utc(2024, 3, 5, 11).instant};
    QTemporaryDir dir;
    std::shared_ptr<FaultySecureStore> store = std::make_shared<FaultySecureStore>(std::make_shared<FileSecureStore>(
        dir.filePath(QStringLiteral("store")), dir.filePath(QStringLiteral("store.key"))));
    std::shared_ptr<SecureStore> diagnosticsStore =
        std::make_shared<FileSecureStore>(dir.filePath(QStringLiteral("diagnostics")), dir.filePath(QStringLiteral("diagnostics.key")));
    SecureAccountVault vault{store};
    std::shared_ptr<FakeNotificationBackend> backend = std::make_shared<FakeNotificationBackend>();
    ScriptedInbox inbox;
    QStringList codeSearches;
    int prepared = 0;
};

TEST_F(BackgroundSyncTest, OtherTasksAndNoAccountsTouchNothing)
{
    const int calls = store->calls().size();
    EXPECT_TRUE(run(QStringLiteral("some.other.task")));
    EXPECT_EQ(prepared, 0);
    EXPECT_EQ(store->calls().size(), calls);

    runTask(vault.replaceAll({}));
    const int writes = store->count(Op::write);
    EXPECT_TRUE(run());
    EXPECT_EQ(store->count(Op::write), writes);
    EXPECT_TRUE(inbox.log.isEmpty());
}

TEST_F(BackgroundSyncTest, NewMailSinceTheLastRunRaisesOneNotificationPerAccount)
{
    // First run: no watermark yet, so nothing counts as new; all three get one.
    EXPECT_TRUE(run());
    EXPECT_TRUE(backend->shown.isEmpty());
    const InboxUidWatermarks first = runTask(vault.readInboxUidWatermarks());
    EXPECT_EQ(first.keys(), (QStringList{id(TestMailUsers::alice()), id(TestMailUsers::bob()), id(TestMailUsers::carol())}));
    // Batches of two, then one: carol's read starts after both of the first batch ended.
    EXPECT_EQ(inbox.log.indexOf("+" + id(TestMailUsers::carol())),
              std::max(inbox.log.indexOf("-" + id(TestMailUsers::alice())), inbox.log.indexOf("-" + id(TestMailUsers::bob()))) + 1);
    EXPECT_LT(inbox.log.indexOf("+" + id(TestMailUsers::bob())), inbox.log.indexOf("-" + id(TestMailUsers::alice())));

    const UnreadCounts unreadBefore = runTask(vault.readUnreadCounts());
    deliver(TestMailUsers::bob(), {.subject = "First"});
    deliver(TestMailUsers::bob(), {.from = "Shop <orders@shop.test>", .subject = "Your sign-in",
                                   .textBody = "Hello", .htmlBody = "<p>Code: <b>482913</b></p>"});
    deliver(TestMailUsers::carol(), {.subject = "Only one"});

    EXPECT_TRUE(run());
    EXPECT_EQ(shownCounts(), (QMap<QString, int>{{id(TestMailUsers::bob()), 2}, {id(TestMailUsers::carol()), 1}}));
    const DesktopNotification* bob = nullptr;
    for (const DesktopNotification& shown : backend->shown)
        bob = shown.id == mailNotificationIdForAccount(id(TestMailUsers::bob())) ? &shown : bob;
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob->body, QStringLiteral("Latest: Your sign-in · From Shop"));
    // The code stood only in the HTML body, and still travels with the notification.
    EXPECT_EQ(codeSearches.filter(QStringLiteral("Your sign-in|Hello\n<p>Code: <b>482913</b></p>")).size(), 1)
        << str(codeSearches.join("\n"));
    EXPECT_EQ(mailNotificationOtpFromPayload(bob->payload), QStringLiteral("482913"));
    const auto target = mailNotificationTargetFromPayload(bob->payload);
    ASSERT_TRUE(target && target->hasMessage());
    EXPECT_EQ(target->mailboxPath, QStringLiteral("INBOX"));
    EXPECT_EQ(target->uid, runTask(vault.readInboxUidWatermarks()).value(id(TestMailUsers::bob())).uidNext - 1);

    const UnreadCounts unreadAfter = runTask(vault.readUnreadCounts());
    EXPECT_EQ(unreadAfter.value(id(TestMailUsers::bob())), unreadBefore.value(id(TestMailUsers::bob())) + 2);
    EXPECT_EQ(unreadAfter.value(id(TestMailUsers::carol())), unreadBefore.value(id(TestMailUsers::carol())) + 1);
    EXPECT_EQ(unreadAfter.value(id(TestMailUsers::alice())), unreadBefore.value(id(TestMailUsers::alice())));

    // Nothing new since: nothing shown.
    backend->shown.clear();
    EXPECT_TRUE(run());
    EXPECT_TRUE(backend->shown.isEmpty());
    EXPECT_TRUE(events().isEmpty()) << str(events().join(", "));
}

// The environment the worker's entry point runs on finds codes with the
// reader's own finder, in the HTML body too.
TEST_F(BackgroundSyncTest, TheRealEntryFindsTheCodeForTheNotification)
{
    const MailVerificationCodeFinder real = MailBackgroundSyncEnvironment::forInstallation().findVerificationCode;
    ASSERT_TRUE(real);
    EXPECT_TRUE(run());
    deliver(TestMailUsers::bob(), {.subject = "Your sign-in", .textBody = "Hello",
                                   .htmlBody = "<p>Your verification code is <b>482913</b></p>"});
    const bool done = runTask(runMailBackgroundTask(mailUnreadSyncTaskName, Json::object(), [&] {
        MailBackgroundSyncEnvironment env = environment();
        env.findVerificationCode = real;
        return env;
    }));
    EXPECT_TRUE(done);
    ASSERT_EQ(backend->shown.size(), 1);
    EXPECT_EQ(mailNotificationOtpFromPayload(backend->shown[0].payload), QStringLiteral("482913"));
}

TEST_F(BackgroundSyncTest, MutedAccountsAndQuietHoursStaySilentButStayCurrent)
{
    EXPECT_TRUE(run());
    MailSmartStore smart(store);
    runTask(smart.save(MailSmartPreferences(MailSmartPreferences::Fields{.mutedAccounts = {id(TestMailUsers::carol())}})));
    deliver(TestMailUsers::alice(), {.subject = "For alice"});
    deliver(TestMailUsers::carol(), {.subject = "For carol"});
    EXPECT_TRUE(run());
    EXPECT_EQ(shownCounts(), (QMap<QString, int>{{id(TestMailUsers::alice()), 1}}));

    // Quiet from 11:00 to 13:00 local time; it is noon.
    runTask(smart.save(MailSmartPreferences(MailSmartPreferences::Fields{
        .quietHoursEnabled = true, .quietStartMinute = 660, .quietEndMinute = 780})));
    backend->shown.clear();
    deliver(TestMailUsers::alice(), {.subject = "Quiet"});
    const UnreadCounts before = runTask(vault.readUnreadCounts());
    EXPECT_TRUE(run());
    EXPECT_TRUE(backend->shown.isEmpty());
    EXPECT_EQ(runTask(vault.readUnreadCounts()).value(id(TestMailUsers::alice())), before.value(id(TestMailUsers::alice())) + 1);

    // The silent runs moved the watermarks on: nothing is announced late.
    runTask(smart.save(MailSmartPreferences::defaults()));
    EXPECT_TRUE(run());
    EXPECT_TRUE(backend->shown.isEmpty());
}

TEST_F(BackgroundSyncTest, FailuresOfOneAccountOrOneStepAreRecordedAndTheRestGoesOn)
{
    EXPECT_TRUE(run());
    const InboxUidWatermarks watermarks = runTask(vault.readInboxUidWatermarks());
    const UnreadCounts counts = runTask(vault.readUnreadCounts());

    // Alice's password changed on the server's side; bob's preview cannot be fetched;
    // carol's notification is refused by the platform.
    MailAccount::Fields wrong = account(TestMailUsers::alice()).fields();
    wrong.password = QStringLiteral("not-the-password");
    runTask(vault.add(MailAccount(wrong)));
    inbox.failPreview = {id(TestMailUsers::bob())};
    backend->failShowFor = {mailNotificationIdForAccount(id(TestMailUsers::carol()))};
    deliver(TestMailUsers::alice(), {.subject = "Unseen"});
    deliver(TestMailUsers::bob(), {.subject = "No preview"});
    deliver(TestMailUsers::carol(), {.subject = "Refused"});

    EXPECT_TRUE(run());
    QStringList recorded = events();
    recorded.sort();
    EXPECT_EQ(recorded, (QStringList{"background_mail_notification", "background_mail_sync",
                                     "background_notification_preview"}));
    // Alice keeps what was stored for her; bob's notification comes without details.
    EXPECT_EQ(runTask(vault.readInboxUidWatermarks()).value(id(TestMailUsers::alice())),
              watermarks.value(id(TestMailUsers::alice())));
    EXPECT_EQ(runTask(vault.readUnreadCounts()).value(id(TestMailUsers::alice())), counts.value(id(TestMailUsers::alice())));
    ASSERT_EQ(backend->shown.size(), 1);
    EXPECT_EQ(backend->shown[0].id, mailNotificationIdForAccount(id(TestMailUsers::bob())));
    EXPECT_EQ(backend->shown[0].body, QStringLiteral("In bob@example.test"));
    EXPECT_EQ(backend->shown[0].payload, QStringLiteral("mail:%1").arg(mailNotificationIdForAccount(id(TestMailUsers::bob()))));
}

TEST_F(BackgroundSyncTest, NotificationsThatCannotStartLeaveTheCountsWritten)
{
    EXPECT_TRUE(run());
    backend->failInitialize = true;
    deliver(TestMailUsers::bob(), {.subject = "Nobody sees this"});
    const UnreadCounts before = runTask(vault.readUnreadCounts());
    EXPECT_TRUE(run());
    EXPECT_EQ(events(), QStringList{"notification_initialization"});
    EXPECT_EQ(runTask(vault.readUnreadCounts()).value(id(TestMailUsers::bob())), before.value(id(TestMailUsers::bob())) + 1);
}

TEST_F(BackgroundSyncTest, StoreFailuresEndTheRunAsFailed)
{
    struct Case {
        const char* what;
        FaultySecureStore::Predicate fails;
    };
    const Case cases[] = {
        {"reading the accounts", [](const FaultySecureStore::Call& c) {
             return c.operation == Op::read && c.key == SecureAccountVault::accountsKey; }},
        {"writing the unread counts", [](const FaultySecureStore::Call& c) {
             return c.operation == Op::write && c.key == SecureAccountVault::unreadCountsKey; }},
        {"writing the watermarks", [](const FaultySecureStore::Call& c) {
             return c.operation == Op::write && c.key == SecureAccountVault::watermarksKey; }},
    };
    for (const Case& c : cases) {
        store->clearRules();
        runTask(diagnosticsStore->remove(MailDiagnostics::eventsKey));
        store->failWhen(c.fails);
        EXPECT_FALSE(run()) << c.what;
        EXPECT_EQ(events(), QStringList{"background_task"}) << c.what;
    }
}

TEST_F(BackgroundSyncTest, GraphAccountsAreCountedWithoutNotifications)
{
    MailAccount::Fields graph = account(TestMailUsers::carol()).fields();
    graph.useOAuth2 = true;
    graph.oauthTransport = MailAccount::graphTransport();
    runTask(vault.add(MailAccount(graph)));
    inbox.scripted.insert(id(TestMailUsers::carol()), InboxSnapshot{.unreadCount = 5, .totalCount = 9});
    EXPECT_TRUE(run());
    inbox.scripted[id(TestMailUsers::carol())].unreadCount = 6;
    EXPECT_TRUE(run());
    EXPECT_EQ(runTask(vault.readUnreadCounts()).value(id(TestMailUsers::carol())), 6);
    EXPECT_FALSE(runTask(vault.readInboxUidWatermarks()).contains(id(TestMailUsers::carol())));
    EXPECT_TRUE(backend->shown.isEmpty());
}

TEST_F(BackgroundSyncTest, AccountsRemovedWhileTheTaskRunsKeepNothing)
{
    EXPECT_TRUE(run());
    ASSERT_TRUE(runTask(vault.readUnreadCounts()).contains(id(TestMailUsers::carol())));

    // Removed between the first reading of the accounts and the scan: skipped.
    int accountReads = 0;
    FaultySecureStore::HoldPtr hold = store->holdWhen([&](const FaultySecureStore::Call& c) {
        return c.operation == Op::read && c.key == SecureAccountVault::accountsKey && ++accountReads == 2;
    });
    deliver(TestMailUsers::bob(), {.subject = "Still here"});
    auto task = runMailBackgroundTask(mailUnreadSyncTaskName, Json::object(), [this] { return environment(); });
    ASSERT_TRUE(waitUntil([&] { return hold->reached() > 0; }));
    runTask(store->inner()->write(SecureAccountVault::accountsKey,
                                  jsonText(Json::array({account(TestMailUsers::alice()).toJson(),
                                                        account(TestMailUsers::bob()).toJson()}))));
    inbox.log.clear();
    hold->release();
    EXPECT_TRUE(runTask(std::move(task)));
    EXPECT_FALSE(inbox.log.contains("+" + id(TestMailUsers::carol())));
    EXPECT_FALSE(runTask(vault.readUnreadCounts()).contains(id(TestMailUsers::carol())));
    EXPECT_FALSE(runTask(vault.readInboxUidWatermarks()).contains(id(TestMailUsers::carol())));
    EXPECT_EQ(shownCounts(), (QMap<QString, int>{{id(TestMailUsers::bob()), 1}}));

    // Removed during the scan (by the program, while bob's inbox is read): it
    // loses its count and watermark and gets no notification.
    store->clearRules();
    backend->shown.clear();
    runTask(vault.add(account(TestMailUsers::carol())));
    EXPECT_TRUE(run());
    deliver(TestMailUsers::alice(), {.subject = "For alice"});
    inbox.onRead = [this](QString readId) -> QCoro::Task<void> {
        if (readId == id(TestMailUsers::bob()))
            co_await vault.remove(id(TestMailUsers::alice()));
    };
    EXPECT_TRUE(run());
    EXPECT_FALSE(runTask(vault.readUnreadCounts()).contains(id(TestMailUsers::alice())));
    EXPECT_FALSE(runTask(vault.readInboxUidWatermarks()).contains(id(TestMailUsers::alice())));
    EXPECT_TRUE(runTask(vault.readUnreadCounts()).contains(id(TestMailUsers::carol())));
    EXPECT_TRUE(backend->shown.isEmpty());

    // Removed after the counts were written and before the last look at the
    // accounts: what was just written for it goes again. Nothing else removes
    // an account in this run, so only that last look can drop carol.
    store->clearRules();
    inbox.onRead = nullptr;
    runTask(vault.add(account(TestMailUsers::alice())));
    EXPECT_TRUE(run());
    deliver(TestMailUsers::carol(), {.subject = "For carol"});
    int watermarkWrites = 0;
    FaultySecureStore::HoldPtr afterWrites = store->holdWhen([&](const FaultySecureStore::Call& c) {
        return c.operation == Op::write && c.key == SecureAccountVault::watermarksKey && ++watermarkWrites == 1;
    });
    auto late = runMailBackgroundTask(mailUnreadSyncTaskName, Json::object(), [this] { return environment(); });
    ASSERT_TRUE(waitUntil([&] { return afterWrites->reached() > 0; }));
    runTask(store->inner()->write(SecureAccountVault::accountsKey,
                                  jsonText(Json::array({account(TestMailUsers::alice()).toJson(),
                                                        account(TestMailUsers::bob()).toJson()}))));
    afterWrites->release();
    backend->shown.clear();
    EXPECT_TRUE(runTask(std::move(late)));
    EXPECT_FALSE(runTask(vault.readUnreadCounts()).contains(id(TestMailUsers::carol())));
    EXPECT_FALSE(runTask(vault.readInboxUidWatermarks()).contains(id(TestMailUsers::carol())));
    EXPECT_TRUE(runTask(vault.readUnreadCounts()).contains(id(TestMailUsers::bob())));
    EXPECT_TRUE(backend->shown.isEmpty());
}

// The worker's entry point hands a body that serves the one task name.
class CapturingRunner : public MailBackgroundTaskRunner {
public:
    MailBackgroundTaskBody body;
    void executeTask(MailBackgroundTaskBody given) override { body = std::move(given); }
};

TEST(BackgroundDispatcherTest, HandsTheBodyToTheRunner)
{
    CapturingRunner runner;
    mailBackgroundCallbackDispatcher(runner);
    ASSERT_TRUE(runner.body);
    EXPECT_TRUE(runTask(runner.body(QStringLiteral("another.task"), Json::object())));
}

}  // namespace
