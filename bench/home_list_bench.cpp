// The home screen's list where a person waits on it, in the real window on
// an X server, over a real secure store and a mail service that answers at
// once (so the server's part is aside): a page of older mail (1,000 to
// 1,050 rows), a refresh that changes 3 of 1,000 rows, and scrolling 5,000
// rows from top to bottom. Each wait ends at the painted rows. Reported: the
// UI thread's busy time from the request to that frame, its longest busy
// stretch, and for scrolling the frame times. Run by hand:
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/bench/home_list_bench
#include "bench/home_mailbox.h"
#include "core/app_assets.h"
#include "core/async.h"
#include "data/accounts/secure_account_vault.h"
#include "data/mail/records/mail_cache_codec.h"
#include "data/mail/service/cpanel_mail_service.h"
#include "main/mail_home_controller.h"
#include "main/mail_home_list.h"
#include "main/mail_home_page.h"
#include "main/mail_home_rows.h"
#include "main/mail_home_views.h"
#include "platform/file_secure_store.h"
#include "tests/support/coro.h"
#include "tests/support/fake_app_lifecycle.h"
#include "tests/support/fake_main_window.h"
#include "ui/kit_theme.h"
#include "ui/kit_ui_port.h"
#include "ui/page_stack.h"
#include "ui/window_layers.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QListView>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

// How busy the UI thread is: the processor time it took (however much the
// machine's other work held it up), and its longest stretch without turning
// the event loop, from a 1 ms timer that fires late by that much.
class UiBusy : public QObject {
public:
    UiBusy()
    {
        _beat.setTimerType(Qt::PreciseTimer);
        _beat.setInterval(1);
        connect(&_beat, &QTimer::timeout, this, [this] {
            const double now = _clock.nsecsElapsed() / 1e6;
            _longest = std::max(_longest, now - _last - 1);
            _last = now;
        });
    }
    void start()
    {
        _cpu = threadCpuMs();
        _longest = 0;
        _clock.start();
        _last = 0;
        _beat.start();
    }
    // Up to now; the stretch still running counts.
    double total() const { return threadCpuMs() - _cpu; }
    double longest() const { return std::max(_longest, _clock.nsecsElapsed() / 1e6 - _last - 1); }

private:
    static double threadCpuMs()
    {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
    }
    QTimer _beat;
    QElapsedTimer _clock;
    double _cpu = 0;
    double _last = 0;
    double _longest = 0;
};

// Waits until `list` has been painted with `done` true, then until that frame was flushed.
class PaintedWhen : public QObject {
public:
    PaintedWhen(MailTileList* list, std::function<bool()> done) : _done(std::move(done))
    {
        list->view()->viewport()->installEventFilter(this);
    }
    // The event loop runs (and waits when it has nothing to do) until then.
    bool wait()
    {
        if (!_flushed) {
            QTimer::singleShot(30000, &_loop, &QEventLoop::quit);
            _loop.exec();
        }
        return _flushed;
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !_painted && _done()) {
            _painted = true;
            QMetaObject::invokeMethod(this, [this] {
                _flushed = true;
                _loop.quit();
            }, Qt::QueuedConnection);
        }
        return false;
    }

private:
    std::function<bool()> _done;
    QEventLoop _loop;
    bool _painted = false;
    bool _flushed = false;
};

// A home screen in a real window, over a real store, with one account whose
// folder of `total` messages the mail service hands out at once (or, with
// `hold`, never: the stored list stays).
struct Home {
    Home(int total, QSize size, bool hold, int stored = 0)
        : folderTotal(total), holdFetch(hold), folder(benchmailbox::messages(total, total, 0, false))
    {
        store = std::make_shared<FileSecureStore>(dir.filePath(QStringLiteral("store")),
                                                  dir.filePath(QStringLiteral("key/secure_store.key")));
        vault = std::make_shared<SecureAccountVault>(store);
        const MailAccount account = benchmailbox::account(0);
        runTask(vault->replaceAll({account}));
        runTask(vault->writeUnreadCounts({{account.id(), 0}}));
        if (stored > 0)
            runTask(vault->writeMailCache(account.id(), QStringLiteral("INBOX"),
                                          encodeMailCache(folder.mid(0, stored))));
        MailHomeMail mail{
            .fetchFolderPage = [this](MailAccount, QString, int count, int offset) -> QCoro::Task<MailFetchPage> {
                if (holdFetch)
                    co_await never.wait();
                // New records, as a server's answer is: the server's part is
                // made once, beforehand.
                QList<MailItem> items;
                for (int i = offset; i < offset + count && i < folderTotal; ++i) {
                    MailItem::Fields fields = folder[i].fields();
                    if (changed.contains(i))
                        fields.unread = !fields.unread;
                    items.append(MailItem(std::move(fields)));
                }
                co_return MailFetchPage{.items = items, .totalCount = folderTotal};
            },
            .readInboxSnapshot = [](MailAccount) -> QCoro::Task<InboxSnapshot> { co_return InboxSnapshot{}; },
            .listFolders = [](MailAccount) -> QCoro::Task<QList<MailFolder>> { co_return QList<MailFolder>{}; },
        };
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        layers = new KitWindowLayers;
        layout->addWidget(layers);
        ui = std::make_unique<KitUiPort>(layers);
        home = std::make_unique<MailHomeController>(
            MailHomeServices{.vault = vault, .service = std::make_shared<const CpanelMailService>(), .mail = mail},
            MailHomePorts{.ui = ui.get(), .lifecycle = &lifecycle, .window = &mainWindow});
        auto* root = new KitPage;
        auto* rootLayout = new QVBoxLayout(root);
        rootLayout->setContentsMargins(0, 0, 0, 0);
        page = new MailHomePage(home.get(), ui.get(), MailReadingServices{.ui = ui.get()});
        rootLayout->addWidget(page);
        layers->pages()->setRoot(root);
        window->resize(size);
        window->show();
        // The window's first exposure and paint are over before anything is measured.
        if (!QTest::qWaitForWindowExposed(window.get()))
            qWarning("the window was never exposed");
        home->start();
        runTask(home->started());
        settle();
    }
    ~Home()
    {
        never.complete();
        home.reset();
        window.reset();
        settle();
    }
    MailTileList* list() const
    {
        return page->desktopMode() ? page->desktop()->list() : page->narrow()->list();
    }
    void settle()
    {
        testutil::waitUntil([this] {
            return (!home || ((!home->state().syncing || holdFetch) && !home->state().loadingOlder))
                   && MailListRowsProducer::running() == 0;
        });
        for (int i = 0; i < 5; ++i)
            QApplication::processEvents();
    }
    // Older pages until `count` messages are shown.
    void loadUntil(int count)
    {
        while (int(home->state().messages.size()) < count) {
            runTask(home->_loadMore());
            settle();
        }
    }

    QTemporaryDir dir;
    std::shared_ptr<FileSecureStore> store;
    std::shared_ptr<SecureAccountVault> vault;
    int folderTotal;
    bool holdFetch;
    QList<MailItem> folder;  // the server's, newest first
    QSet<int> changed;  // positions whose unread flag the server flips
    KitCompletion never;
    FakeAppLifecycle lifecycle;
    FakeMainWindow mainWindow;
    std::unique_ptr<QWidget> window;
    KitWindowLayers* layers = nullptr;
    std::unique_ptr<KitUiPort> ui;
    std::unique_ptr<MailHomeController> home;
    MailHomePage* page = nullptr;
};

QSize sizeOf(const benchmark::State& state)
{
    return state.range(0) ? QSize(1280, 720) : QSize(800, 640);
}

void report(benchmark::State& state, const std::vector<double>& busy, const std::vector<double>& longest,
            const std::vector<double>& wall)
{
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    };
    state.counters["ui_busy_ms"] = median(busy);
    state.counters["ui_longest_ms"] = median(longest);
    state.counters["to_painted_ms"] = median(wall);
    state.SetLabel(state.range(0) ? "desktop 1280x720" : "narrow 800x640");
}

// What one list update cost, from the request to its painted rows.
struct Update {
    std::vector<double> busy, longest, wall;

    // Runs `request` and waits for `list` painted with `done`; false when it never was.
    bool measure(benchmark::State& state, MailTileList* list, std::function<bool()> done, const char* name,
                 const std::function<void()>& request)
    {
        PaintedWhen painted(list, std::move(done));
        UiBusy ui;
        QElapsedTimer clock;
        const bool trace = qEnvironmentVariableIsSet("QP_BENCH_SLOW_EVENTS");
        state.ResumeTiming();
        clock.start();
        ui.start();
        if (trace)
            std::fprintf(stderr, "-- %s\n", name);
        request();
        if (!painted.wait()) {
            state.SkipWithError("the rows never came");
            return false;
        }
        wall.push_back(clock.nsecsElapsed() / 1e6);
        busy.push_back(ui.total());
        longest.push_back(ui.longest());
        state.PauseTiming();
        if (trace)
            std::fprintf(stderr, "-- painted: busy %.1f ms, longest %.1f ms\n", busy.back(), longest.back());
        return true;
    }
};

void BM_LoadMore1000To1050(benchmark::State& state)
{
    Update update;
    for (auto _ : state) {
        state.PauseTiming();
        Home home(2000, sizeOf(state), false);
        home.loadUntil(1000);
        MailTileList* list = home.list();
        if (!update.measure(state, list, [list] { return list->count() == 1050; }, "load more",
                            [&home] { spawn(home.home->_loadMore()); }))
            break;
        home.settle();
        state.ResumeTiming();
    }
    report(state, update.busy, update.longest, update.wall);
}
BENCHMARK(BM_LoadMore1000To1050)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_RefreshChanging3Of1000(benchmark::State& state)
{
    Update update;
    for (auto _ : state) {
        state.PauseTiming();
        Home home(2000, sizeOf(state), false);
        home.loadUntil(1000);
        runTask(home.home->_refresh());
        home.settle();
        home.changed = {10, 500, 990};
        MailTileList* list = home.list();
        const QString key = benchmailbox::message(500, 2000, false).identity();
        const bool before = benchmailbox::message(500, 2000, false).unread();
        const auto changed = [list, key, before] {
            const int row = list->model()->rowOfKey(key);
            return row >= 0 && list->row(row).content.unread != before;
        };
        if (!update.measure(state, list, changed, "refresh", [&home] { spawn(home.home->_refresh()); }))
            break;
        home.settle();
        state.ResumeTiming();
    }
    report(state, update.busy, update.longest, update.wall);
}
BENCHMARK(BM_RefreshChanging3Of1000)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);

// One frame per wheel notch (120 px) from the top to the bottom of 5,000
// rows; a frame is the scroll and the viewport painted and flushed.
void BM_Scroll5000(benchmark::State& state)
{
    std::vector<double> frames;
    for (auto _ : state) {
        state.PauseTiming();
        Home home(5000, sizeOf(state), true, 5000);
        MailTileList* list = home.list();
        PaintedWhen painted(list, [list] { return list->count() == 5000; });
        painted.wait();
        QScrollBar* bar = list->view()->verticalScrollBar();
        QWidget* viewport = list->view()->viewport();
        state.ResumeTiming();
        for (int value = 0; value < bar->maximum();) {
            value = std::min(bar->maximum(), value + 120);
            QElapsedTimer frame;
            frame.start();
            bar->setValue(value);
            viewport->repaint();
            frames.push_back(frame.nsecsElapsed() / 1e6);
        }
    }
    std::sort(frames.begin(), frames.end());
    const auto at = [&frames](double share) { return frames[std::min(frames.size() - 1, std::size_t(share * frames.size()))]; };
    state.counters["frames"] = double(frames.size());
    state.counters["p50_ms"] = at(0.5);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = frames.back();
    state.SetLabel(state.range(0) ? "desktop 1280x720" : "narrow 800x640");
}
BENCHMARK(BM_Scroll5000)->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

// With QP_BENCH_SLOW_EVENTS set, every event the UI thread took longer than
// that many milliseconds to handle is named on standard error: where a
// stall comes from.
class TimedApplication : public QApplication {
public:
    TimedApplication(int& argc, char** argv)
        : QApplication(argc, argv), _slowNs(qEnvironmentVariableIntValue("QP_BENCH_SLOW_EVENTS") * 1000000LL)
    {
    }
    bool notify(QObject* receiver, QEvent* event) override
    {
        if (_slowNs <= 0 || _depth > 0)
            return QApplication::notify(receiver, event);
        ++_depth;
        QElapsedTimer took;
        took.start();
        const QByteArray name = receiver->metaObject()->className() + QByteArray(" ") + receiver->objectName().toUtf8();
        const int type = int(event->type());
        const bool handled = QApplication::notify(receiver, event);
        --_depth;
        if (took.nsecsElapsed() > _slowNs)
            std::fprintf(stderr, "slow event %d to %s: %.1f ms\n", type, name.constData(), took.nsecsElapsed() / 1e6);
        return handled;
    }

private:
    qint64 _slowNs;
    int _depth = 0;
};

int main(int argc, char** argv)
{
    AppAssets::setDataDir(QStringLiteral(QP_BUILT_DATA_DIR));
    TimedApplication application(argc, argv);
    KitTheme::instance().apply(MailAppearance{});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
