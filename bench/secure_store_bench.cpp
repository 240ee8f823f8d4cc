#include "platform/file_secure_store.h"
#include "tests/support/coro.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

constexpr int kKeys = 40;
constexpr int kValueSize = 500 * 1024;

QString cacheKey(int key)
{
    return QStringLiteral("vorn_mail.cache.account.folder%1").arg(key);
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

struct TwentyMegabyteStore {
    QTemporaryDir root;
    QString folder = root.filePath(QStringLiteral("store"));
    QString keyFile = root.filePath(QStringLiteral("key/secure_store.key"));
    std::shared_ptr<FileSecureStore> open() const { return std::make_shared<FileSecureStore>(folder, keyFile); }

    TwentyMegabyteStore()
    {
        auto store = open();
        for (int key = 0; key < kKeys; ++key)
            runTask(store->write(cacheKey(key), cacheValue(key, 0)));
    }
};

// One write into a store that already holds 20 MB (40 values of 500 KB), by the
// only process using it.
void BM_WriteIntoTwentyMegabyteStore(benchmark::State& state)
{
    TwentyMegabyteStore fixture;
    auto store = fixture.open();
    QList<QString> values;
    for (int key = 0; key < kKeys; ++key)
        values.append(cacheValue(key, 1));
    int round = 0;
    for (auto _ : state) {
        const int key = round++ % kKeys;
        runTask(store->write(cacheKey(key), values[key] + QString::number(round)));
    }
}
BENCHMARK(BM_WriteIntoTwentyMegabyteStore)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same, but every write follows one by another instance (another process),
// so each must read, decrypt and parse the whole file again.
void BM_WriteIntoTwentyMegabyteStoreAfterAnotherWriter(benchmark::State& state)
{
    TwentyMegabyteStore fixture;
    auto stores = std::array{fixture.open(), fixture.open()};
    QList<QString> values;
    for (int key = 0; key < kKeys; ++key)
        values.append(cacheValue(key, 1));
    int round = 0;
    for (auto _ : state) {
        const int key = round % kKeys;
        runTask(stores[size_t(round % 2)]->write(cacheKey(key), values[key] + QString::number(round)));
        ++round;
    }
}
BENCHMARK(BM_WriteIntoTwentyMegabyteStoreAfterAnotherWriter)->Unit(benchmark::kMillisecond)->UseRealTime();

// One read of a 500 KB value from that store.
void BM_ReadFromTwentyMegabyteStore(benchmark::State& state)
{
    TwentyMegabyteStore fixture;
    auto store = fixture.open();
    int round = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(runTask(store->read(cacheKey(round++ % kKeys))));
}
BENCHMARK(BM_ReadFromTwentyMegabyteStore)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The store answers through an event loop, so the benchmarks need an application
// object: this file has its own main rather than the benchmark library's.
int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
