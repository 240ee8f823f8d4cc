// The program left open: its home screen (controller, page and reading pane,
// in a window offscreen) on virtual time over a real store, with three
// accounts on the test Dovecot, through minute checks. Before each check a
// new message reaches each inbox, so every check fetches the shown inbox's
// page of 50 messages of 20-200 KB again, maps it, stores it and shows it.
// After 30 checks and after every 50 more it prints one line
//
//   checks N rss_mb R live_mb L cpu_s C
//
// RSS of this process, the heap's live bytes (mallinfo2), and CPU seconds of
// this process since the first check (the deliveries excluded). The heap is
// set up as the program's main() sets it up, or not at all with
// --no-heap-setting. Needs root (Dovecot). Run by hand:
//
//   build/bench/home_soak_bench [--no-heap-setting] [--checks 300] [--detail] [--accounts 25]
//
// --detail adds, on the same occasions, the minor page faults and the
// number of malloc arenas. --accounts checks that many accounts (3 to 25),
// each with its own inbox and a new message in each before every check. At the
// end it prints the wall time of one check, from its timer's tick until it has
// stored what it found and shown the inbox (median and 90th percentile, in ms).
//
//   home_soak_bench serve   the same Dovecot and inboxes for the program
//       itself: the three accounts are stored in the program's own store
//       (XDG_DATA_HOME, XDG_CONFIG_HOME), a new message reaches each inbox
//       every minute of real time, until standard input closes (the
//       program's own run: bench/home_soak_program.sh)
#include "bench/bench_messages.h"
#include "core/app_assets.h"
#include "core/heap_reuse.h"
#include "core/virtual_time.h"
#include "data/accounts/secure_account_vault.h"
#include "data/automation/mail_smart_store.h"
#include "data/backup/local_auto_backup.h"
#include "data/diagnostics/mail_diagnostics.h"
#include "data/mail/reading/mail_verification_code.h"
#include "data/mail/service/cpanel_mail_service.h"
#include "data/notifications/mail_notifications.h"
#include "main/mail_home_controller.h"
#include "main/mail_home_page.h"
#include "main/mail_home_rows.h"
#include "platform/app_support.h"
#include "platform/file_secure_store.h"
#include "tests/notifications/fake_notification_backend.h"
#include "tests/support/coro.h"
#include "tests/support/dovecot_server.h"
#include "tests/support/fake_app_lifecycle.h"
#include "tests/support/fake_main_window.h"
#include "tests/support/fake_tray.h"
#include "tests/support/mail_seed.h"
#include "tests/support/test_mail_account.h"
#include "ui/kit_theme.h"
#include "ui/kit_ui_port.h"
#include "ui/page_stack.h"
#include "ui/window_layers.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

constexpr int kPage = 50;

struct Usage {
    double cpu = 0;
    long faults = 0;
    static Usage now()
    {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
        return {seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_minflt};
    }
};

double residentMb()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? double(fields[1].toLongLong()) * double(getpagesize()) / 1e6 : -1;
}

double liveMb()
{
    const struct mallinfo2 info = mallinfo2();
    return double(info.uordblks + info.hblkhd) / 1e6;
}

int arenaCount()
{
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    if (!out)
        return -1;
    malloc_info(0, out);
    std::fclose(out);
    const QByteArray info(text, qsizetype(size));
    std::free(text);
    return int(info.count("<heap nr="));
}

// Runs the event loop, sleeping between events, until `done` holds.
bool waitFor(const std::function<bool()>& done, int limitMs = 120'000)
{
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(10);
    bool met = done();
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done()) {
            met = true;
            loop.quit();
        }
    });
    QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
    if (!met) {
        poll.start();
        loop.exec();
    }
    return met;
}

// The program's home screen as app_entry makes it, with virtual time and a
// store in a folder of its own.
struct Home {
    explicit Home(const QList<MailAccount>& accounts)
    {
        store = std::make_shared<FileSecureStore>(dir.filePath(QStringLiteral("store")),
                                                  dir.filePath(QStringLiteral("key/secure_store.key")));
        MailDiagnostics::setStore(store);
        MailDiagnostics::setClock(&time);
        vault = std::make_shared<SecureAccountVault>(store);
        runTask(vault->replaceAll(accounts));
        UnreadCounts counts;
        for (const MailAccount& account : accounts)
            counts.insert(account.id(), 0);
        runTask(vault->writeUnreadCounts(counts));
        runTask(vault->writeSelectedAccountId(accounts.first().id()));

        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        layers = new KitWindowLayers;
        layout->addWidget(layers);
        ui = std::make_unique<KitUiPort>(layers);
        MailHomeServices services{
            .vault = vault,
            .service = std::make_shared<const CpanelMailService>(),
            .mail = {},
            .notifications = std::make_shared<MailNotifications>(std::make_shared<FakeNotificationBackend>(),
                                                                 std::make_shared<FakeClipboard>()),
            .autoBackup = std::make_shared<LocalAutoBackup>(store, dir.filePath(QStringLiteral("support")), time),
            .smartStore = std::make_shared<MailSmartStore>(store),
            .findVerificationCode = findMailVerificationCode,
        };
        home = std::make_unique<MailHomeController>(std::move(services),
                                                    MailHomePorts{.ui = ui.get(),
                                                                  .lifecycle = &lifecycle,
                                                                  .window = &mainWindow,
                                                                  .tray = &tray,
                                                                  .clock = &time,
                                                                  .timers = &time});
        auto* root = new KitPage;
        auto* rootLayout = new QVBoxLayout(root);
        rootLayout->setContentsMargins(0, 0, 0, 0);
        rootLayout->addWidget(new MailHomePage(home.get(), ui.get(), MailReadingServices{.ui = ui.get()}));
        layers->pages()->setRoot(root);
        window->resize(1280, 720);
        window->show();
        home->start();
        runTask(home->started());
    }
    ~Home()
    {
        home.reset();
        window.reset();
        time.settle();
        MailDiagnostics::setClock(nullptr);
    }

    // Nothing the screen started is still running: no check, no rows being
    // made, no worker busy.
    bool idle() const
    {
        return !home->state().syncing && !home->state().loading && MailListRowsProducer::running() == 0
               && QThreadPool::globalInstance()->activeThreadCount() == 0;
    }
    bool settle()
    {
        // Twice idle in a row: a worker's result may start the next step.
        int quiet = 0;
        return waitFor([&] {
            time.settle();
            quiet = idle() ? quiet + 1 : 0;
            return quiet >= 3;
        });
    }

    QTemporaryDir dir;
    VirtualTime time{Instant{std::chrono::sys_days{std::chrono::year{2026} / 3 / 2}} + 9h};
    std::shared_ptr<FileSecureStore> store;
    std::shared_ptr<SecureAccountVault> vault;
    FakeAppLifecycle lifecycle;
    FakeMainWindow mainWindow;
    FakeTrayPort tray;
    std::unique_ptr<QWidget> window;
    KitWindowLayers* layers = nullptr;
    std::unique_ptr<KitUiPort> ui;
    std::unique_ptr<MailHomeController> home;
};

// The message of minute `minute`: a new one, of a size from the page's range.
SeedMessage minuteMessage(int minute)
{
    return benchMessage(kPage + minute, benchMessageBytes(minute % kPage, kPage, 20 * 1024, 200 * 1024));
}

int serve(QApplication& application, const DovecotServer& server, const QList<TestMailUser>& users,
          const QList<MailAccount>& accounts)
{
    SecureAccountVault vault(defaultSecureStore());
    runTask(vault.replaceAll(accounts));
    runTask(vault.writeSelectedAccountId(accounts.first().id()));
    std::printf("serving: imaps port %d, CA %s\n", server.imapsPort(), qPrintable(TestCa::shared().caCertPath));
    std::fflush(stdout);
    int minute = 0;
    QTimer deliveries;
    deliveries.setInterval(60'000);
    QObject::connect(&deliveries, &QTimer::timeout, [&] {
        const QByteArray raw = mailseed::buildMessage(minuteMessage(++minute));
        for (const TestMailUser& user : users)
            mailseed::deliverLmtp(server, user.address, raw);
    });
    deliveries.start();
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
            application.quit();
    });
    return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv)
{
    bool heapSetting = true;
    bool detail = false;
    bool serving = false;
    int checks = 300;
    int accountCount = 3;
    for (int i = 1; i < argc; ++i) {
        const QByteArray argument(argv[i]);
        if (argument == "serve")
            serving = true;
        else if (argument == "--no-heap-setting")
            heapSetting = false;
        else if (argument == "--detail")
            detail = true;
        else if (argument == "--checks" && i + 1 < argc)
            checks = QByteArray(argv[++i]).toInt();
        else if (argument == "--accounts" && i + 1 < argc)
            accountCount = std::clamp(QByteArray(argv[++i]).toInt(), 3, 25);
    }
    if (heapSetting)
        keepFreedHeapForReuse();  // as the program's main() does first
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const QString why = DovecotServer::unavailableReason();
    if (!why.isEmpty()) {
        std::printf("home_soak_bench: skipped: %s\n", qPrintable(why));
        return 0;
    }
    AppAssets::setDataDir(QStringLiteral(QP_BUILT_DATA_DIR));
    KitTheme::instance().apply(MailAppearance{});
    trustTestCaForMail();

    QList<TestMailUser> users = {TestMailUsers::alice(), TestMailUsers::bob(), TestMailUsers::carol()};
    for (int i = int(users.size()); i < accountCount; ++i)
        users.append({QStringLiteral("user%1@example.test").arg(i), QStringLiteral("user-Secret-%1").arg(i)});
    DovecotOptions options;
    options.users = users;
    DovecotServer server(options);
    QList<MailAccount> accounts;
    QList<SeedMessage> page;
    for (int i = 0; i < kPage; ++i)
        page.append(benchMessage(i, benchMessageBytes(i, kPage, 20 * 1024, 200 * 1024)));
    for (const TestMailUser& user : users) {
        mailseed::appendMessages(server, user.address, QStringLiteral("INBOX"), page);
        accounts.append(testMailAccount(server, user));
    }
    if (serving)
        return serve(application, server, users, accounts);
    std::printf("home_soak_bench: %d checks of %d accounts, heap %s\n", checks, accountCount,
                heapSetting ? "set up as the program does" : "left as glibc sets it");
    std::fflush(stdout);

    Home home(accounts);
    if (!home.settle() || home.home->state().messages.size() != kPage) {
        std::printf("home_soak_bench: the inbox never showed its %d messages\n", kPage);
        return 1;
    }
    double delivering = 0;
    // A check's wall time: from its tick until it clears the syncing flag.
    QElapsedTimer checkClock;
    bool checking = false;
    std::vector<double> checkMs;
    QObject::connect(home.home.get(), &MailHomeController::changed, [&] {
        if (checking && !home.home->state().syncing) {
            checking = false;
            checkMs.push_back(double(checkClock.nsecsElapsed()) / 1e6);
        }
    });
    const Usage start = Usage::now();
    for (int check = 1; check <= checks; ++check) {
        const Usage before = Usage::now();
        // One new message a minute in each inbox, of a size from the same range.
        const SeedMessage message = minuteMessage(check);
        const QByteArray raw = mailseed::buildMessage(message);
        for (const TestMailUser& user : users)
            mailseed::deliverLmtp(server, user.address, raw);
        delivering += Usage::now().cpu - before.cpu;
        checkClock.start();
        checking = true;
        home.time.advance(60s);
        if (!home.settle()) {
            std::printf("home_soak_bench: check %d never ended\n", check);
            return 1;
        }
        const QString newest = home.home->state().messages.isEmpty() ? QString()
                                                                     : home.home->state().messages.first().subject();
        if (newest != message.subject) {
            std::printf("home_soak_bench: check %d shows \"%s\" first, not the new message\n", check, qPrintable(newest));
            return 1;
        }
        if (check == 30 || (check > 30 && (check - 30) % 50 == 0) || check == checks) {
            const Usage now = Usage::now();
            std::printf("checks %d rss_mb %.1f live_mb %.1f cpu_s %.2f\n", check, residentMb(), liveMb(),
                        now.cpu - start.cpu - delivering);
            if (detail)
                std::printf("  minor_faults %ld arenas %d\n", now.faults - start.faults, arenaCount());
            std::fflush(stdout);
        }
    }
    std::sort(checkMs.begin(), checkMs.end());
    if (!checkMs.empty())
        std::printf("check_ms median %.1f p90 %.1f of %zu checks\n", checkMs[checkMs.size() / 2],
                    checkMs[std::min(checkMs.size() - 1, checkMs.size() * 9 / 10)], checkMs.size());
    return 0;
}
