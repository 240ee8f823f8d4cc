// 50-message pages (messages of 20-200 KB, and of 2-5 KB) from a test Dovecot
// over loopback TLS: our IMAP client against Python's imaplib in the same run,
// and the mail service's whole page (fetch plus MIME mapping on a worker).
// Each round is a whole session: connect, log in, SELECT, FETCH, LOGOUT. The
// figure that tells clients apart is each one's own CPU per session (the wall
// time is mostly the server's). Two server set-ups: Dovecot's default, where
// every connection has a fresh login process (no TLS session can be resumed),
// and one long-lived login process, which resumes them as most large
// providers do. Needs root (Dovecot) and python3. Prints its figures; never
// fails on speed.

#include "bench/bench_messages.h"
#include "bench/imap_bench_session.h"
#include "core/heap_reuse.h"
#include "core/installation_settings.h"
#include "data/accounts/mail_account.h"
#include "data/mail/imap/imap_client.h"
#include "data/mail/service/cpanel_mail_service.h"
#include "tests/support/coro.h"
#include "tests/support/dovecot_server.h"
#include "tests/support/mail_seed.h"
#include "tests/support/test_ca.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTimeZone>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <sys/resource.h>

namespace {

constexpr int kMessages = 50;
constexpr int kRounds = 5;  // sessions per run
constexpr int kRuns = 16;  // the machine is shared: more runs, steadier medians

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double mean(const std::vector<double>& values)
{
    double sum = 0;
    for (double value : values)
        sum += value;
    return values.empty() ? 0 : sum / double(values.size());
}

// This process's CPU time (all threads) and context switches so far.
struct Usage {
    double cpu = 0;
    double switches = 0;
    static Usage now()
    {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
        return {seconds(usage.ru_utime) + seconds(usage.ru_stime), double(usage.ru_nvcsw + usage.ru_nivcsw)};
    }
};

// Per-session figures of one client: one mean per run of kRounds sessions.
struct Series {
    std::vector<double> cpu, wall, switches;
    void addRun(const std::vector<double>& runCpu, const std::vector<double>& runWall,
                const std::vector<double>& runSwitches)
    {
        cpu.push_back(mean(runCpu));
        wall.push_back(mean(runWall));
        switches.push_back(mean(runSwitches));
    }
};

// Runs one session kRounds times, measuring each with getrusage and a clock.
template <typename Session>
void measureRun(Series& series, Session session)
{
    std::vector<double> cpu, wall, switches;
    for (int round = 0; round < kRounds; ++round) {
        const Usage before = Usage::now();
        QElapsedTimer timer;
        timer.start();
        session();
        const double elapsed = timer.nsecsElapsed() / 1e9;
        const Usage after = Usage::now();
        cpu.push_back(after.cpu - before.cpu);
        wall.push_back(elapsed);
        switches.push_back(after.switches - before.switches);
    }
    series.addRun(cpu, wall, switches);
}

QCoro::Task<qint64> ourClientRound(QString host, quint16 port, TestMailUser user, QString folder)
{
    return benchImapSession(std::move(host), port, std::move(user), std::move(folder), kMessages);
}

// The imaplib side: one python3 process for the whole run, asked for kRounds
// sessions of a folder at a time.
class PythonClient {
public:
    PythonClient(const DovecotServer& server, const TestMailUser& user)
    {
        _process.start(QStringLiteral("python3"),
                       {QStringLiteral(QP_SOURCE_DIR "/bench/imap_fetch_bench.py"), server.host(),
                        QString::number(server.imapsPort()), TestCa::shared().caCertPath, QString::number(kMessages)});
        _process.write((user.address + QLatin1Char('\n') + user.password + QLatin1Char('\n')).toUtf8());
    }
    ~PythonClient()
    {
        _process.write("\n");
        _process.closeWriteChannel();
        _process.waitForFinished(10'000);
    }

    // A plain program with nothing else to run: blocking here is fine.
    QJsonObject run(const QString& folder, int rounds)
    {
        _process.write((folder + QLatin1Char(' ') + QString::number(rounds) + QLatin1Char('\n')).toUtf8());
        while (!_process.canReadLine()) {
            if (!_process.waitForReadyRead(300'000)) {
                std::printf("imap_fetch_bench: python3 failed: %s\n", _process.readAllStandardError().constData());
                std::exit(1);
            }
        }
        return QJsonDocument::fromJson(_process.readLine()).object();
    }

private:
    QProcess _process;
};

std::vector<double> numbers(const QJsonObject& object, const char* key)
{
    std::vector<double> out;
    for (const QJsonValue value : object.value(QLatin1String(key)).toArray())
        out.push_back(value.toDouble());
    return out;
}

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("unknown");
    return QString::fromLatin1(file.readAll().split(' ').mid(0, 3).join(' '));
}

struct Shape {
    const char* name;
    QString folder;
    int minBytes, maxBytes;
    Series ours, service, python;
    qint64 ourBytes = 0, pythonBytes = 0;
    int mapped = 0;
};

}  // namespace

// One server set-up: seeds it, then prints the tables (in profile mode it
// only runs sessions).
void benchServer(const char* title, bool resumesTlsSessions, const QByteArray& profile)
{
    DovecotServer server({.resumesTlsSessions = resumesTlsSessions});
    const TestMailUser alice = TestMailUsers::alice();
    std::vector<Shape> shapes;
    shapes.push_back({"50 x 20-200 KB", QStringLiteral("Bench"), 20 * 1024, 200 * 1024, {}, {}, {}});
    shapes.push_back({"50 x 2-5 KB", QStringLiteral("BenchSmall"), 2 * 1024, 5 * 1024, {}, {}, {}});
    for (const Shape& shape : shapes) {
        QList<SeedMessage> seed;
        for (int i = 0; i < kMessages; ++i)
            seed.append(benchMessage(i, benchMessageBytes(i, kMessages, shape.minBytes, shape.maxBytes)));
        mailseed::appendMessages(server, alice.address, shape.folder, seed);
    }
    const MailAccount account({.email = alice.address,
                               .password = alice.password,
                               .imapHost = server.host(),
                               .smtpHost = server.host(),
                               .useCustomServer = true,
                               .customImapPort = server.imapsPort()});
    const CpanelMailService service;
    PythonClient python(server, alice);

    const QString loadBefore = loadAverage();
    // Warm-up: one session of each kind per shape.
    for (Shape& shape : shapes) {
        shape.ourBytes = runTask(ourClientRound(server.host(), server.imapsPort(), alice, shape.folder));
        shape.mapped = runTask(service.fetchFolderPage(account, shape.folder, kMessages)).items.size();
        shape.pythonBytes = qint64(python.run(shape.folder, 1).value(QStringLiteral("bytes")).toDouble());
    }
    if (!profile.isEmpty()) {
        const Shape& shape = shapes[profile.endsWith("-small") ? 1 : 0];
        const int rounds = qEnvironmentVariableIsSet("IMAP_FETCH_BENCH_ROUNDS")
                               ? qEnvironmentVariableIntValue("IMAP_FETCH_BENCH_ROUNDS")
                               : 100;
        for (int round = 0; round < rounds; ++round) {
            if (profile.startsWith("ours"))
                runTask(ourClientRound(server.host(), server.imapsPort(), alice, shape.folder));
            else
                runTask(service.fetchFolderPage(account, shape.folder, kMessages));
        }
        return;
    }
    // The clients take turns within each run, so a change in the machine's load
    // falls on all of them.
    for (int run = 0; run < kRuns; ++run) {
        for (Shape& shape : shapes) {
            measureRun(shape.ours, [&] { runTask(ourClientRound(server.host(), server.imapsPort(), alice, shape.folder)); });
            measureRun(shape.service, [&] { runTask(service.fetchFolderPage(account, shape.folder, kMessages)); });
            const QJsonObject result = python.run(shape.folder, kRounds);
            shape.python.addRun(numbers(result, "cpu"), numbers(result, "wall"), numbers(result, "switches"));
        }
    }
    const QString loadAfter = loadAverage();

    std::printf("## %s\n\n", title);
    std::printf("Medians of %d runs of %d sessions. Load average before: %s, after: %s\n\n", kRuns, kRounds,
                qPrintable(loadBefore), qPrintable(loadAfter));
    std::printf("| page | ImapClient CPU | fetchFolderPage CPU (all threads) | imaplib CPU |\n|---|---|---|---|\n");
    for (const Shape& shape : shapes) {
        const double theirs = median(shape.python.cpu);
        std::printf("| %s (%.2f MB) | %.1f ms (%.2fx) | %.1f ms (%.2fx) | %.1f ms |\n", shape.name, shape.ourBytes / 1e6,
                    median(shape.ours.cpu) * 1e3, median(shape.ours.cpu) / theirs, median(shape.service.cpu) * 1e3,
                    median(shape.service.cpu) / theirs, theirs * 1e3);
    }
    std::printf("\n| page | ImapClient wall | fetchFolderPage wall | imaplib wall | context switches ours / service / imaplib |\n"
                "|---|---|---|---|---|\n");
    for (const Shape& shape : shapes) {
        std::printf("| %s | %.1f ms | %.1f ms | %.1f ms | %.0f / %.0f / %.0f |\n", shape.name,
                    median(shape.ours.wall) * 1e3, median(shape.service.wall) * 1e3, median(shape.python.wall) * 1e3,
                    median(shape.ours.switches), median(shape.service.switches), median(shape.python.switches));
    }
    for (const Shape& shape : shapes) {
        if (shape.ourBytes != shape.pythonBytes || shape.mapped != kMessages)
            std::printf("\nwarning: %s: ours fetched %lld bytes, imaplib %lld; %d mapped\n", shape.name,
                        static_cast<long long>(shape.ourBytes), static_cast<long long>(shape.pythonBytes), shape.mapped);
    }
    std::printf("\n");
}

int main(int argc, char** argv)
{
    keepFreedHeapForReuse();  // as the program does at start
    QCoreApplication application(argc, argv);
    const QString why = DovecotServer::unavailableReason();
    if (!why.isEmpty()) {
        std::printf("imap_fetch_bench: skipped: %s\n", qPrintable(why));
        return 0;
    }
    InstallationSettings settings = InstallationSettings::defaults();
    settings.extraTrustedCertificates = {TestCa::shared().caCertificate()};
    InstallationSettings::setCurrent(settings);

    // IMAP_FETCH_BENCH_PROFILE=ours|service[-small]: many sessions of one kind
    // (IMAP_FETCH_BENCH_ROUNDS, 100 by default) and nothing else, to run under
    // a profiler; IMAP_FETCH_BENCH_RESUMING=1 runs them against the server
    // that resumes TLS sessions.
    const QByteArray profile = qgetenv("IMAP_FETCH_BENCH_PROFILE");
    if (!profile.isEmpty()) {
        benchServer("", qEnvironmentVariableIntValue("IMAP_FETCH_BENCH_RESUMING") == 1, profile);
        return 0;
    }
    std::printf("Per session (connect, LOGIN, SELECT, FETCH 50 x (UID FLAGS INTERNALDATE BODY.PEEK[]), LOGOUT);\n"
                "CPU = user+system of the client's own process (getrusage), Dovecot excluded.\n\n");
    benchServer("Dovecot with a login process per connection (its default): every handshake in full", false, {});
    benchServer("Dovecot with one long-lived login process: it takes its TLS session tickets back", true, {});
    return 0;
}
