#pragma once

// The home controller in tests: real vault, notifications, smart store and
// scheduled backups over a store in memory that the test can hold or fail,
// the real mail service against the test Dovecot behind gates the test opens,
// a scripted interaction port, fake lifecycle, window and tray, and virtual time.

#include "core/app_assets.h"
#include "core/errors.h"
#include "core/installation_settings.h"
#include "core/json.h"
#include "core/virtual_time.h"
#include "data/accounts/mail_account.h"
#include "data/accounts/secure_account_vault.h"
#include "data/automation/mail_smart_store.h"
#include "data/backup/local_auto_backup.h"
#include "data/diagnostics/mail_diagnostics.h"
#include "data/mail/service/cpanel_mail_service.h"
#include "data/notifications/mail_notification_payload.h"
#include "data/notifications/mail_notifications.h"
#include "main/mail_home_controller.h"
#include "tests/notifications/fake_notification_backend.h"
#include "tests/support/coro.h"
#include "tests/support/dovecot_server.h"
#include "tests/support/fake_app_lifecycle.h"
#include "tests/support/fake_main_window.h"
#include "tests/support/fake_tray.h"
#include "tests/support/faulty_secure_store.h"
#include "tests/support/mail_seed.h"
#include "tests/support/memory_secure_store.h"
#include "tests/support/postfix_server.h"
#include "tests/support/qstring_printer.h"
#include "tests/support/scripted_ui_port.h"
#include "tests/support/test_mail_account.h"
#include "ui/kit_completion.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>

using namespace std::chrono_literals;

inline std::string str(const QString& text) { return text.toStdString(); }

// The mail operations the controller waits on: the real service, with a log
// of every call and gates that make chosen calls wait until the test opens
// them (or fail them), so the test orders what completes when.
class GatedMail {
public:
    enum class Kind { fetch, status, folders };

    struct Gate {
        KitCompletion open;
        bool reached = false;
        std::exception_ptr failure;  // thrown instead of calling the service
        void release() { open.complete(); }
        void fail(std::exception_ptr error)
        {
            failure = std::move(error);
            open.complete();
        }
    };
    using GatePtr = std::shared_ptr<Gate>;

    QStringList log;  // "fetch <id> <path> <count> <offset>", "status <id>", "status-end <id>", "folders <id>"
    // Scripted answers instead of the server's.
    QMap<QString, InboxSnapshot> statusFor;
    std::exception_ptr failFetches;
    // Pages the next fetches give instead of the server's, in turn.
    QList<MailFetchPage> nextPages;
    // Folder paths left out of every folder list, as a server without them would.
    QStringList hideFolders;

    // The next call of `kind` (for `accountId`, when given) waits for the gate.
    GatePtr hold(Kind kind, const QString& accountId = {})
    {
        auto gate = std::make_shared<Gate>();
        _gates.push_back({kind, accountId, gate});
        return gate;
    }
    void releaseAll()
    {
        for (auto& waiting : _gates)
            waiting.gate->release();
        _gates.clear();
    }
    // Calls still running and not parked; the fixture waits for them, since they use this object.
    int inFlight() const { return _inFlight; }
    int count(const QString& prefix) const
    {
        int n = 0;
        for (const QString& line : log)
            n += line.startsWith(prefix) ? 1 : 0;
        return n;
    }

    MailHomeMail operations()
    {
        return MailHomeMail{
            .fetchFolderPage =
                [this](MailAccount account, QString path, int count, int offset) {
                    return fetch(std::move(account), std::move(path), count, offset);
                },
            .readInboxSnapshot = [this](MailAccount account) { return status(std::move(account)); },
            .listFolders = [this](MailAccount account) { return folders(std::move(account)); },
        };
    }

private:
    struct Waiting {
        Kind kind;
        QString accountId;
        GatePtr gate;
    };

    GatePtr take(Kind kind, const QString& accountId)
    {
        for (auto it = _gates.begin(); it != _gates.end(); ++it) {
            if (it->kind == kind && (it->accountId.isEmpty() || it->accountId == accountId)) {
                GatePtr gate = it->gate;
                _gates.erase(it);
                gate->reached = true;
                return gate;
            }
        }
        return nullptr;
    }
    static QCoro::Task<void> pass(GatePtr gate)
    {
        if (!gate)
            co_return;
        co_await gate->open.wait();
        if (gate->failure)
            std::rethrow_exception(gate->failure);
    }

    QCoro::Task<MailFetchPage> fetch(MailAccount account, QString path, int count, int offset)
    {
        const Flight flight(_inFlight);
        log.append(QStringLiteral("fetch %1 %2 %3 %4").arg(account.id(), path).arg(count).arg(offset));
        co_await parkedAt(take(Kind::fetch, account.id()));
        if (failFetches)
            std::rethrow_exception(failFetches);
        if (!nextPages.isEmpty())
            co_return nextPages.takeFirst();
        co_return co_await _service.fetchFolderPage(account, path, count, offset);
    }
    QCoro::Task<InboxSnapshot> status(MailAccount account)
    {
        const Flight flight(_inFlight);
        const QString id = account.id();
        log.append(QStringLiteral("status ") + id);
        co_await parkedAt(take(Kind::status, id));
        InboxSnapshot snapshot = statusFor.contains(id) ? statusFor.value(id)
                                                        : co_await _service.readInboxSnapshot(account);
        log.append(QStringLiteral("status-end ") + id);
        co_return snapshot;
    }
    QCoro::Task<QList<MailFolder>> folders(MailAccount account)
    {
        const Flight flight(_inFlight);
        log.append(QStringLiteral("folders ") + account.id());
        co_await parkedAt(take(Kind::folders, account.id()));
        QList<MailFolder> listed = co_await _service.listFolders(account);
        listed.removeIf([this](const MailFolder& folder) { return hideFolders.contains(folder.path); });
        co_return listed;
    }

    // A call parked at a gate nobody opens never comes back, so it is not waited for.
    QCoro::Task<void> parkedAt(GatePtr gate)
    {
        --_inFlight;
        try {
            co_await pass(std::move(gate));
        } catch (...) {
            ++_inFlight;
            throw;
        }
        ++_inFlight;
    }
    struct Flight {
        explicit Flight(int& count) : _count(count) { ++_count; }
        ~Flight() { --_count; }
        Flight(const Flight&) = delete;
        Flight& operator=(const Flight&) = delete;
        int& _count;
    };

    const CpanelMailService _service;
    std::deque<Waiting> _gates;
    int _inFlight = 0;
};

class HomeTest : public ::testing::Test {
protected:
    using Op = FaultySecureStore::Operation;
    using Kind = GatedMail::Kind;

    HomeTest()
    {
        AppAssets::setDataDir(QStringLiteral(QP_BUILT_DATA_DIR));
        MailDiagnostics::setStore(diagnostics);
        MailDiagnostics::setClock(&time);
    }
    ~HomeTest() override
    {
        home.reset();
        mail.releaseAll();
        store->clearRules();
        store->releaseAll();
        time.settle();
        // A server call the controller left running must not outlive the fake it uses.
        testutil::waitUntil([this] {
            time.settle();
            return mail.inFlight() == 0;
        });
        runTask(MailDiagnostics::exportLocal());
        MailDiagnostics::setStore(std::make_shared<MemorySecureStore>());
        MailDiagnostics::setClock(nullptr);
    }

    // The controller over the fixture; start() is the screen's set-up.
    MailHomeController& make()
    {
        MailHomeServices services{
            .vault = vault,
            .service = std::make_shared<const CpanelMailService>(),
            .mail = mail.operations(),
            .notifications = notifications,
            .autoBackup = autoBackup,
            .smartStore = smartStore,
            .findVerificationCode = findCode,
        };
        home = std::make_unique<MailHomeController>(std::move(services), portsWith(&ui));
        return *home;
    }
    // The fixture's window, tray, lifecycle and virtual time, with `port` to reach the user.
    MailHomePorts portsWith(UiPort* port)
    {
        return MailHomePorts{
            .ui = port,
            .lifecycle = &lifecycle,
            .window = &window,
            .tray = &tray,
            .clock = &time,
            .timers = &time,
            .trayImagePath = QStringLiteral("assets/rudodizo-mark.png"),
        };
    }
    MailHomeController& started()
    {
        make().start();
        runTask(home->started());
        return *home;
    }
    const MailHomeController::State& state() const { return home->state(); }
    // As the fixture's end does: nothing the controller started outlives it.
    void stopHome()
    {
        home.reset();
        mail.releaseAll();
        testutil::waitUntil([this] {
            time.settle();
            return mail.inFlight() == 0;
        });
    }

    // Waits (real time) until nothing the controller started is still fetching.
    bool settled()
    {
        return testutil::waitUntil([this] {
            time.settle();
            return !state().syncing && !state().loadingOlder;
        });
    }

    // Whether a deletion has done its server part and waits for a refresh to
    // end, looking every 100 ms of virtual time: the one wait of a deletion
    // that moving the clock on serves.
    bool deletionWaitsForRefresh() const
    {
        if (!state().deleting)
            return false;
        const QList<ScriptedUiPort::Call> blocking = ui.callsOf(ScriptedUiPort::Kind::blocking);
        const std::optional<std::chrono::microseconds> due = time.nextDue();
        return !blocking.isEmpty() && !blocking.last().blockingClosed && !blocking.last().reports.isEmpty()
               && blocking.last().reports.last().startsWith(u"Refreshing ") && due && *due <= 100ms;
    }

    // Runs an action to its end. A deletion waiting for a running refresh is
    // let look again only once that refresh has ended: the clock never moves
    // while real work (the refresh, the server's part) runs, so however slow
    // the machine, the deletion does not give up on a refresh that is on its way.
    template <class T>
    T finish(QCoro::Task<T> task)
    {
        auto result = std::make_shared<std::optional<T>>();
        spawn([](QCoro::Task<T> running, std::shared_ptr<std::optional<T>> into) -> QCoro::Task<void> {
            *into = co_await std::move(running);
        }(std::move(task), result));
        EXPECT_TRUE(testutil::waitUntil([&] {
            if (!state().syncing && deletionWaitsForRefresh())
                time.advance(100ms);
            return result->has_value();
        }));
        return result->value_or(T{});
    }

    // The diagnostics events recorded so far, oldest first.
    QStringList events()
    {
        const Json document = parseJson(runTask(MailDiagnostics::exportLocal()));
        QStringList names;
        for (const Json& event : document.at("events"))
            names.append(qstr(event.at("event").get<std::string>()));
        return names;
    }

    void storeAccounts(const QList<MailAccount>& accounts) { runTask(vault->replaceAll(accounts)); }
    // With a stored unread count each, so the start reads no status behind the test's back.
    void storeCountedAccounts(const QList<MailAccount>& accounts)
    {
        storeAccounts(accounts);
        UnreadCounts counts;
        for (const MailAccount& stored : accounts)
            counts.insert(stored.id(), 0);
        runTask(vault->writeUnreadCounts(counts));
    }
    void storeCache(const QString& accountId, const QString& folder, const QList<MailItem>& items)
    {
        runTask(vault->writeMailCache(accountId, folder, MailHomeController::mailCacheText(items)));
    }
    std::optional<QString> stored(const QString& key) const
    {
        return memory->values.contains(key) ? std::optional<QString>(memory->values.value(key)) : std::nullopt;
    }
    QStringList keysOf(const QString& accountId) const
    {
        QStringList keys;
        const QString prefix = SecureAccountVault::_accountCachePrefix(accountId);
        for (auto it = memory->values.cbegin(); it != memory->values.cend(); ++it) {
            if (it.key().startsWith(prefix))
                keys.append(it.key());
        }
        return keys;
    }
    static QStringList subjects(const QList<MailItem>& items)
    {
        QStringList list;
        for (const MailItem& item : items)
            list.append(item.subject());
        return list;
    }
    static MailItem message(const QString& subject, qint64 uid, const QString& path = QStringLiteral("INBOX"))
    {
        MailItem::Fields fields;
        fields.subject = subject;
        fields.sender = QStringLiteral("Sam");
        fields.senderAddress = QStringLiteral("sam@sender.test");
        fields.uid = uid;
        fields.uidValidity = 1;
        fields.mailboxPath = path;
        return MailItem(fields);
    }
    static MailAccount offlineAccount(const QString& address)
    {
        return MailAccount({.email = address,
                            .password = QStringLiteral("secret"),
                            .imapHost = QStringLiteral("127.0.0.1"),
                            .smtpHost = QStringLiteral("127.0.0.1"),
                            .useCustomServer = true,
                            .customImapPort = mailharness::refusedLoopbackPort()});
    }
    static QString notificationPayload(const QString& address, MailNotificationMessage target = {})
    {
        return mailNotificationPayload(address, target);
    }

    VirtualTime time{Instant{std::chrono::sys_days{std::chrono::year{2026} / 3 / 2}} + 9h};
    std::shared_ptr<MemorySecureStore> memory = std::make_shared<MemorySecureStore>();
    std::shared_ptr<FaultySecureStore> store = std::make_shared<FaultySecureStore>(memory);
    std::shared_ptr<MemorySecureStore> diagnostics = std::make_shared<MemorySecureStore>();
    std::shared_ptr<SecureAccountVault> vault = std::make_shared<SecureAccountVault>(store);
    std::shared_ptr<FakeNotificationBackend> backend = std::make_shared<FakeNotificationBackend>();
    std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
    std::shared_ptr<MailNotifications> notifications = std::make_shared<MailNotifications>(backend, clipboard);
    QTemporaryDir supportFolder;
    std::shared_ptr<LocalAutoBackup> autoBackup =
        std::make_shared<LocalAutoBackup>(store, supportFolder.path(), time);
    std::shared_ptr<MailSmartStore> smartStore = std::make_shared<MailSmartStore>(store);
    MailVerificationCodeFinder findCode;
    GatedMail mail;
    ScriptedUiPort ui;
    FakeAppLifecycle lifecycle;
    FakeMainWindow window;
    FakeTrayPort tray;
    std::unique_ptr<MailHomeController> home;
};

// `Base` against a Dovecot of its own (alice, bob, carol, dave, erin).
template <class Base>
class WithOwnDovecot : public Base {
protected:
    static void SetUpTestSuite()
    {
        trustTestCaForMail();
        servers.start({}, false);
    }
    static void TearDownTestSuite() { servers.stop(); }
    void SetUp() override
    {
        QP_REQUIRE_REAL_MAIL_SERVERS();
        ASSERT_TRUE(servers.dovecot) << servers.error;
        trustTestCaForMail();
    }

    DovecotServer& server() { return *servers.dovecot; }
    MailAccount account(const TestMailUser& user = TestMailUsers::alice()) const
    {
        return testMailAccount(*servers.dovecot, user);
    }
    static QString alice() { return TestMailUsers::alice().address; }
    static QString bob() { return TestMailUsers::bob().address; }
    // "<prefix> 1" ... "<prefix> count", oldest first, into the user's folder.
    QList<quint32> seed(const QString& user, const QString& folder, int count,
                        const QString& prefix = QStringLiteral("Message"))
    {
        return mailseed::appendMessages(server(), user, folder, mailseed::numberedMessages(count, prefix));
    }

    static inline TestMailServers servers;
};
using HomeDovecotTest = WithOwnDovecot<HomeTest>;
