#include "platform/file_secure_store.h"
#include "tests/support/coro.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>

// Run by hand: build/bench/secure_store_bench. Each benchmark reports the median
// and 90th percentile of single calls (median_ms, p90_ms); the write benchmarks
// also report what one write hands to write(2) and what it sends to the disk, from
// /proc/self/io (wchar_per_write, disk_bytes_per_write), beside the value's size.

namespace {

constexpr int kValueSize = 500 * 1024;
constexpr int kTimedCalls = 60;

QString cacheKey(int key)
{
    return QStringLiteral("vorn_mail.cache.account%1@example.org.folder%2").arg(key % 25).arg(key);
}

// A folder cache as the mail layer writes it: JSON text with quotes, escapes and
// non-ASCII, 500 KB.
QString cacheValue(int key, int round)
{
    const QString piece = QStringLiteral(
        "{\"uid\":%1,\"from\":\"Ren\u00e9e <renee@example.org>\",\"subject\":\"Re: quarterly \\\"plan\\\"\","
        "\"body\":\"Hello,\\nsee the attached notes.\\n\",\"flags\":[\"\\\\Seen\"]},");
    QString text = QStringLiteral("[");
    for (int uid = 0; text.size() < kValueSize; ++uid)
        text += piece.arg(uid * 31 + key + round);
    text.truncate(kValueSize - 1);
    return text + QLatin1Char(']');
}

// A store holding `megabytes` of 500 KB values, made once per size and process.
struct FilledStore {
    QTemporaryDir root;
    QString folder = root.filePath(QStringLiteral("store"));
    QString keyFile = root.filePath(QStringLiteral("key/secure_store.key"));
    int values = 0;

    std::shared_ptr<FileSecureStore> open() const { return std::make_shared<FileSecureStore>(folder, keyFile); }

    static FilledStore& ofSize(int megabytes)
    {
        static std::map<int, std::unique_ptr<FilledStore>> stores;
        auto& slot = stores[megabytes];
        if (!slot) {
            slot = std::make_unique<FilledStore>();
            slot->values = megabytes * 1024 * 1024 / kValueSize;
            auto store = slot->open();
            for (int key = 0; key < slot->values; ++key)
                runTask(store->write(cacheKey(key), cacheValue(key, 0)));
        }
        return *slot;
    }
};

struct ProcIo {
    qint64 wchar = 0;
    qint64 writeBytes = 0;

    static ProcIo now()
    {
        ProcIo io;
        QFile file(QStringLiteral("/proc/self/io"));
        if (!file.open(QIODevice::ReadOnly))
            return io;
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (line.startsWith("wchar: "))
                io.wchar = line.mid(7).toLongLong();
            else if (line.startsWith("write_bytes: "))
                io.writeBytes = line.mid(13).toLongLong();
        }
        return io;
    }
};

// Times each call on its own; the benchmark's time is their sum.
class Samples {
public:
    template <class F>
    void time(benchmark::State& state, F&& call)
    {
        const auto start = std::chrono::steady_clock::now();
        call();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        _ms.push_back(took.count() * 1000);
    }
    void report(benchmark::State& state)
    {
        std::sort(_ms.begin(), _ms.end());
        state.counters["median_ms"] = _ms[_ms.size() / 2];
        state.counters["p90_ms"] = _ms[_ms.size() * 9 / 10];
    }

private:
    std::vector<double> _ms;
};

// Values that differ from what each key holds, made before the clock runs.
QList<QString> freshValues(int count, int round)
{
    QList<QString> values;
    for (int i = 0; i < count; ++i)
        values.append(cacheValue(i, round));
    return values;
}

void reportIo(benchmark::State& state, const ProcIo& before, qint64 writes, const QString& value)
{
    const ProcIo after = ProcIo::now();
    state.counters["value_bytes"] = double(value.toUtf8().size());
    state.counters["wchar_per_write"] = double(after.wchar - before.wchar) / double(writes);
    state.counters["disk_bytes_per_write"] = double(after.writeBytes - before.writeBytes) / double(writes);
}

// One write of a 500 KB value into a store of state.range(0) MB, by the only writer.
void BM_Write(benchmark::State& state)
{
    FilledStore& fixture = FilledStore::ofSize(int(state.range(0)));
    auto store = fixture.open();
    const QList<QString> values = freshValues(8, 1 + int(state.range(0)));
    Samples samples;
    const ProcIo before = ProcIo::now();
    int round = 0;
    for (auto _ : state) {
        const int key = (round * 7) % fixture.values;
        const QString value = values[round % 8] + QString::number(round);
        ++round;
        samples.time(state, [&] { runTask(store->write(cacheKey(key), value)); });
    }
    reportIo(state, before, round, values[0]);
    samples.report(state);
}
BENCHMARK(BM_Write)->Arg(20)->Arg(200)->Iterations(kTimedCalls)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same write, each one right after another process wrote a 500 KB value of its own.
void BM_WriteAfterAnotherProcess(benchmark::State& state)
{
    FilledStore& fixture = FilledStore::ofSize(int(state.range(0)));
    auto store = fixture.open();
    QProcess other;
    other.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    other.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--writer"), fixture.folder, fixture.keyFile});
    if (!other.waitForStarted()) {
        state.SkipWithError("the other process did not start");
        return;
    }
    const QList<QString> values = freshValues(8, 2 + int(state.range(0)));
    Samples samples;
    const ProcIo before = ProcIo::now();
    int round = 0;
    for (auto _ : state) {
        other.write(QByteArray::number((round * 7 + 3) % fixture.values) + '\n');
        QByteArray answer;
        while (!answer.contains('\n') && other.waitForReadyRead(60'000))
            answer += other.readAllStandardOutput();
        const int key = (round * 7) % fixture.values;
        const QString value = values[round % 8] + QString::number(round);
        ++round;
        samples.time(state, [&] { runTask(store->write(cacheKey(key), value)); });
    }
    other.closeWriteChannel();
    other.waitForFinished(60'000);
    reportIo(state, before, round, values[0]);
    samples.report(state);
}
BENCHMARK(BM_WriteAfterAnotherProcess)
    ->Arg(20)
    ->Arg(200)
    ->Iterations(kTimedCalls)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One read of a 500 KB value from a store of state.range(0) MB.
void BM_Read(benchmark::State& state)
{
    FilledStore& fixture = FilledStore::ofSize(int(state.range(0)));
    auto store = fixture.open();
    Samples samples;
    int round = 0;
    for (auto _ : state) {
        const int key = (round++ * 7) % fixture.values;
        std::optional<QString> value;
        samples.time(state, [&] { value = runTask(store->read(cacheKey(key))); });
        benchmark::DoNotOptimize(value);
    }
    samples.report(state);
}
BENCHMARK(BM_Read)->Arg(20)->Arg(200)->Iterations(kTimedCalls)->UseManualTime()->Unit(benchmark::kMillisecond);

// readAll of a 20 MB store.
void BM_ReadAll(benchmark::State& state)
{
    FilledStore& fixture = FilledStore::ofSize(int(state.range(0)));
    auto store = fixture.open();
    Samples samples;
    for (auto _ : state) {
        QMap<QString, QString> all;  // freed outside the clock: that is the caller's cost
        samples.time(state, [&] { all = runTask(store->readAll()); });
        benchmark::DoNotOptimize(all);
    }
    samples.report(state);
}
BENCHMARK(BM_ReadAll)->Arg(20)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// What readAll's result alone costs, for comparison: the same 20 MB decoded from
// UTF-8 into fresh strings, with nothing read or decrypted. On a machine where
// touching fresh memory is slow, this is most of readAll.
void BM_DecodeTwentyMegabytesIntoFreshStrings(benchmark::State& state)
{
    QList<QByteArray> plain;
    for (int key = 0; key < 20 * 1024 * 1024 / kValueSize; ++key)
        plain.append(cacheValue(key, 0).toUtf8());
    Samples samples;
    for (auto _ : state) {
        QList<QString> strings;
        samples.time(state, [&] {
            for (const QByteArray& bytes : plain)
                strings.append(QString::fromUtf8(bytes));
        });
        benchmark::DoNotOptimize(strings);
    }
    samples.report(state);
}
BENCHMARK(BM_DecodeTwentyMegabytesIntoFreshStrings)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// The other process of BM_WriteAfterAnotherProcess: writes a fresh value under the
// key of each line it reads, and answers "ok" once it is committed.
int runWriter(const QString& folder, const QString& keyFile)
{
    FileSecureStore store(folder, keyFile);
    int round = 0;
    for (std::string line; std::getline(std::cin, line);) {
        runTask(store.write(cacheKey(std::stoi(line)), cacheValue(round % 8, 1000 + round)));
        ++round;
        std::fputs("ok\n", stdout);
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

// The store answers through an event loop, so the benchmarks need an application
// object: this file has its own main rather than the benchmark library's.
int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    if (argc == 4 && std::string(argv[1]) == "--writer")
        return runWriter(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
