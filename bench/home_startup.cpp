// Start-up of the real program to the first painted frame of its message
// list, on homes written through the program's own vault and cache code,
// beside a bare list view painting the same rows' sender and subject (the
// anchor) and a bare window; with the UI thread's longest stall from the
// window's mapping until two seconds after the list was painted, and the
// resident memory after 10 s. Run by hand under an X server:
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/bench/home_startup_bench [rounds] [accounts x messages ...]
//
// Each measurement is its own process; the driver prints every run and the medians.
//
// To count instructions instead (callgrind counts the same on a loaded
// machine), run one program process to its painted list under valgrind:
//
//   QP_BENCH_END_AT_PAINT=1 valgrind --tool=callgrind build/bench/home_startup_bench program
//
// with HOME and XDG_*_HOME at a home the driver's "seed" mode wrote. Valgrind
// 3.19 cannot read clang 16's DWARF 5: give it copies made with objcopy
// --strip-debug, the application's in the folder QP_BENCH_DATA_DIR names.
#include "bench/home_mailbox.h"
#include "core/heap_reuse.h"
#include "core/worker.h"
#include "data/accounts/secure_account_vault.h"
#include "data/mail/records/mail_cache_codec.h"
#include "platform/app_support.h"
#include "runner/main_window_host.h"
#include "runner/runner_application.h"
#include "tests/support/coro.h"

#include <QAbstractItemView>
#include <QAbstractListModel>
#include <QApplication>
#include <QFile>
#include <QListView>
#include <QMainWindow>
#include <QPainter>
#include <QProcess>
#include <QStyledItemDelegate>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <unistd.h>

namespace {

qint64 monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

qint64 residentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// Watches one process: when its window is mapped, when a visible list named
// "mail-tile-list" with rows has been painted and flushed, and how long the UI
// thread runs at a stretch from the mapping until two seconds after that paint. At 10 s after the driver started it, it
// prints what it saw and ends the process; with QP_BENCH_END_AT_PAINT set, right after that paint.
class Probe : public QObject {
public:
    explicit Probe(qint64 spawnedNs) : _spawned(spawnedNs), _endAtPaint(qEnvironmentVariableIsSet("QP_BENCH_END_AT_PAINT"))
    {
        qApp->installEventFilter(this);
        // The UI thread's stalls: a 1 ms timer that fires late by as long as the
        // thread was busy elsewhere.
        auto* beat = new QTimer(this);
        beat->setTimerType(Qt::PreciseTimer);
        beat->setInterval(1);
        connect(beat, &QTimer::timeout, this, [this] {
            const qint64 now = monotonicNs();
            if (_mapped >= 0 && _beat >= 0 && (_painted < 0 || now < _painted + 2000000000LL))
                _longest = std::max(_longest, now - _beat - 1000000);
            _beat = now;
        });
        beat->start();
        if (_endAtPaint)
            return;
        const qint64 left = std::max<qint64>(0, 10000 - (monotonicNs() - _spawned) / 1000000);
        QTimer::singleShot(int(left), this, [this] { report(); });
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Expose && _mapped < 0) {
            if (auto* window = qobject_cast<QWindow*>(watched); window && window->isExposed())
                _mapped = monotonicNs();
        } else if (event->type() == QEvent::Paint && !_listPainted) {
            auto* surface = qobject_cast<QWidget*>(watched);
            auto* view = surface ? qobject_cast<QAbstractItemView*>(surface->parentWidget()) : nullptr;
            if (view && view->viewport() == surface && view->objectName() == QLatin1String("mail-tile-list")
                && view->isVisible() && view->model() && view->model()->rowCount() > 0) {
                _listPainted = true;
                // After this paint the frame is flushed; the next turn of the loop comes after that.
                QTimer::singleShot(0, this, [this] {
                    _painted = monotonicNs();
                    if (_endAtPaint)
                        report();
                });
            }
        }
        return false;
    }

private:
    void report() const
    {
        std::printf("RESULT mapped=%lld painted=%lld longest=%lld rss=%lld\n", _mapped < 0 ? -1LL : _mapped - _spawned,
                    _painted < 0 ? -1LL : _painted - _spawned, _longest, residentKb());
        std::fflush(stdout);
        _exit(0);
    }

    qint64 _spawned;
    bool _endAtPaint;
    qint64 _beat = -1;
    qint64 _mapped = -1;
    qint64 _painted = -1;
    qint64 _longest = 0;
    bool _listPainted = false;
};

// ---- the anchor: a bare list of the same rows

class BareModel : public QAbstractListModel {
public:
    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(items.size()); }
    QVariant data(const QModelIndex&, int) const override { return {}; }
    void show(QList<MailItem> rows)
    {
        beginResetModel();
        items = std::move(rows);
        endResetModel();
    }
    QList<MailItem> items;
};

class BareDelegate : public QStyledItemDelegate {
public:
    explicit BareDelegate(BareModel* model) : _model(model) {}
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override { return {300, 48}; }
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const MailItem& item = _model->items[index.row()];
        const QRect r = option.rect.adjusted(12, 4, -12, -4);
        painter->drawText(QRect(r.left(), r.top(), r.width(), r.height() / 2), Qt::AlignLeft | Qt::AlignVCenter, item.sender());
        painter->drawText(QRect(r.left(), r.center().y(), r.width(), r.height() / 2), Qt::AlignLeft | Qt::AlignVCenter,
                          item.subject());
    }

private:
    BareModel* _model;
};

QCoro::Task<void> fillAnchor(BareModel* model)
{
    SecureAccountVault vault(defaultSecureStore());
    const QList<MailAccount> accounts = co_await vault.readAll();
    const std::optional<QString> selected = co_await vault.readSelectedAccountId();
    const QString id = selected.value_or(accounts.isEmpty() ? QString() : accounts.first().id());
    const std::optional<QString> stored = co_await vault.readMailCache(id, QStringLiteral("INBOX"));
    if (!stored)
        co_return;
    std::optional<QList<MailItem>> items = co_await decodeMailCacheOnWorker(*stored);
    model->show(items.value_or(QList<MailItem>()));
}

int runAnchor(int argc, char** argv, qint64 spawned, bool withList)
{
    QApplication application(argc, argv);
    Probe probe(spawned);
    QMainWindow window;
    window.setGeometry(10, 10, 1280, 720);
    if (withList) {
        auto* model = new BareModel;
        auto* view = new QListView;
        view->setObjectName(QStringLiteral("mail-tile-list"));
        view->setModel(model);
        view->setItemDelegate(new BareDelegate(model));
        view->setUniformItemSizes(true);
        window.setCentralWidget(view);
        spawn(fillAnchor(model));
    }
    window.show();
    return QApplication::exec();
}

// With QP_BENCH_SLOW_EVENTS set, every event the UI thread took longer than
// that many milliseconds to handle is named on standard error, with when it
// ended (ms after the start): where a stall comes from.
class TimedApplication : public RunnerApplication {
public:
    TimedApplication(int& argc, char** argv, qint64 spawned)
        : RunnerApplication(argc, argv), _spawned(spawned),
          _slowNs(qEnvironmentVariableIntValue("QP_BENCH_SLOW_EVENTS") * 1000000LL)
    {
    }
    bool notify(QObject* receiver, QEvent* event) override
    {
        if (_slowNs <= 0 || _depth > 0)
            return RunnerApplication::notify(receiver, event);
        ++_depth;
        const qint64 start = monotonicNs();
        const QByteArray name = receiver->metaObject()->className() + QByteArray(" ") + receiver->objectName().toUtf8();
        const int type = int(event->type());
        const bool handled = RunnerApplication::notify(receiver, event);
        const qint64 took = monotonicNs() - start;
        --_depth;
        if (took > _slowNs)
            std::fprintf(stderr, "slow event %d to %s: %.1f ms, ended at %.1f ms\n", type, name.constData(), took / 1e6,
                         (monotonicNs() - _spawned) / 1e6);
        return handled;
    }

private:
    qint64 _spawned;
    qint64 _slowNs;
    int _depth = 0;
};

int runProgram(int argc, char** argv, qint64 spawned, const QString& dataDir)
{
    // As the program's main() does first.
    keepFreedHeapForReuse();
    TimedApplication application(argc, argv, spawned);
    QApplication::setQuitOnLastWindowClosed(false);
    Probe probe(spawned);
    return runVornMail(dataDir, {});
}

int seed(int accounts, int messages)
{
    int count = 1;
    char name[] = "seed";
    char* names[] = {name, nullptr};
    QCoreApplication application(count, names);
    SecureAccountVault vault(defaultSecureStore());
    QList<MailAccount> list;
    UnreadCounts counts;
    for (int i = 0; i < accounts; ++i) {
        list.append(benchmailbox::account(i));
        counts.insert(list.last().id(), 0);
    }
    runTask(vault.replaceAll(list));
    runTask(vault.writeUnreadCounts(counts));
    runTask(vault.writeSelectedAccountId(list.first().id()));
    for (const MailAccount& account : list) {
        const QList<MailItem> items = benchmailbox::messages(messages, messages);
        runTask(vault.writeMailCache(account.id(), QStringLiteral("INBOX"), encodeMailCache(items)));
    }
    return 0;
}

// ---- the driver

struct Run {
    double mapped = -1;   // ms after the process was started
    double painted = -1;  // ms after the process was started
    double longest = -1;  // ms
    double rss = -1;      // MB
};

QProcessEnvironment homeEnvironment(const QString& home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    // No session bus: notifications fail at once, as the program allows.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/bus"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    return env;
}

std::optional<Run> measure(const QString& mode, const QString& home)
{
    QProcess child;
    child.setProcessEnvironment(homeEnvironment(home));
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const qint64 spawned = monotonicNs();
    child.start(QCoreApplication::applicationFilePath(), {mode, QString::number(spawned)});
    if (!child.waitForFinished(30000)) {
        child.kill();
        child.waitForFinished();
        return std::nullopt;
    }
    for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
        if (!line.startsWith("RESULT "))
            continue;
        std::map<QByteArray, qint64> values;
        for (const QByteArray& pair : line.mid(7).split(' ')) {
            const qsizetype eq = pair.indexOf('=');
            values[pair.left(eq)] = pair.mid(eq + 1).toLongLong();
        }
        Run run;
        run.mapped = values["mapped"] < 0 ? -1 : values["mapped"] / 1e6;
        run.painted = values["painted"] < 0 ? -1 : values["painted"] / 1e6;
        run.longest = values["longest"] / 1e6;
        run.rss = values["rss"] / 1024.0;
        return run;
    }
    return std::nullopt;
}

double median(std::vector<double> values)
{
    values.erase(std::remove(values.begin(), values.end(), -1.0), values.end());
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).section(u' ', 0, 2) : QString();
}

void printRuns(const char* name, const std::vector<Run>& runs)
{
    std::vector<double> mapped, painted, after, longest, rss;
    for (const Run& run : runs) {
        mapped.push_back(run.mapped);
        painted.push_back(run.painted);
        after.push_back(run.painted < 0 || run.mapped < 0 ? -1 : run.painted - run.mapped);
        longest.push_back(run.longest);
        rss.push_back(run.rss);
        std::printf("  %-22s mapped %7.1f ms  list painted %7.1f ms (%+7.1f after mapping)  longest stall %6.1f ms  RSS %6.1f MB\n",
                    name, run.mapped, run.painted, run.painted < 0 ? -1 : run.painted - run.mapped, run.longest, run.rss);
    }
    std::printf("= %-22s mapped %7.1f ms  list painted %7.1f ms (%+7.1f after mapping)  longest stall %6.1f ms  RSS %6.1f MB  (medians of %zu)\n",
                name, median(mapped), median(painted), median(after), median(longest), median(rss), runs.size());
}

int drive(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QStringList arguments = application.arguments().mid(1);
    int rounds = 5;
    if (!arguments.isEmpty() && arguments.first().toInt() > 0)
        rounds = arguments.takeFirst().toInt();
    QList<std::pair<int, int>> cases;
    for (const QString& spec : arguments) {
        const QStringList parts = spec.split(u'x');
        if (parts.size() == 2)
            cases.append({parts[0].toInt(), parts[1].toInt()});
    }
    if (cases.isEmpty())
        cases = {{25, 300}, {1, 5000}};

    std::printf("load before: %s\n", qPrintable(loadAverage()));
    QTemporaryDir empty;
    std::vector<Run> bare;
    std::map<std::pair<int, int>, std::vector<Run>> anchors, programs;
    std::map<std::pair<int, int>, std::unique_ptr<QTemporaryDir>> homes;
    for (const auto& c : cases) {
        auto home = std::make_unique<QTemporaryDir>();
        QProcess seeder;
        seeder.setProcessEnvironment(homeEnvironment(home->path()));
        seeder.setProcessChannelMode(QProcess::ForwardedChannels);
        seeder.start(QCoreApplication::applicationFilePath(),
                     {QStringLiteral("seed"), QString::number(c.first), QString::number(c.second)});
        seeder.waitForFinished(600000);
        homes[c] = std::move(home);
    }
    for (int round = 0; round < rounds; ++round) {
        if (const std::optional<Run> run = measure(QStringLiteral("bare"), empty.path()))
            bare.push_back(*run);
        for (const auto& c : cases) {
            const QString home = homes[c]->path();
            if (const std::optional<Run> run = measure(QStringLiteral("anchor"), home))
                anchors[c].push_back(*run);
            if (const std::optional<Run> run = measure(QStringLiteral("program"), home))
                programs[c].push_back(*run);
        }
    }
    printRuns("bare window", bare);
    for (const auto& c : cases) {
        std::printf("%d account(s) x %d cached messages\n", c.first, c.second);
        printRuns("anchor (bare list)", anchors[c]);
        printRuns("Quillet Pro", programs[c]);
    }
    std::printf("load after: %s\n", qPrintable(loadAverage()));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    const qint64 spawned = argc > 2 ? QByteArray(argv[2]).toLongLong() : monotonicNs();
    int childArgc = 1;
    if (mode == "seed")
        return seed(QByteArray(argv[2]).toInt(), QByteArray(argv[3]).toInt());
    if (mode == "bare")
        return runAnchor(childArgc, argv, spawned, false);
    if (mode == "anchor")
        return runAnchor(childArgc, argv, spawned, true);
    if (mode == "program")
        return runProgram(childArgc, argv, spawned,
                          qEnvironmentVariableIsSet("QP_BENCH_DATA_DIR") ? qEnvironmentVariable("QP_BENCH_DATA_DIR")
                                                                          : QStringLiteral(QP_PROGRAM_DATA_DIR));
    return drive(argc, argv);
}
