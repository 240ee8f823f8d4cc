#include "core/json.h"
#include "data/backup/encrypted_mail_backup.h"
#include "data/backup/mail_cache_snapshot.h"

#include <benchmark/benchmark.h>

namespace {

// A cached folder of `count` messages as the home screen stores it: every key
// of the record, a short plain body.
QString cachedFolder(int count)
{
    Json list = Json::array();
    for (int i = 0; i < count; ++i) {
        list.push_back(Json::object({{"sender", "Renée Martin"},
                                     {"senderAddress", "renee@example.org"},
                                     {"subject", "Re: quarterly \"plan\""},
                                     {"body", "Hello,\nsee the attached notes.\n"},
                                     {"sentAt", "2024-06-01T08:00:00.000Z"},
                                     {"uid", i + 1},
                                     {"uidValidity", 7},
                                     {"toAddresses", Json::array({"ana@example.org"})}}));
    }
    return jsonText(list);
}

// Reading grows with the number of records, not with its square.
void BM_ParseCachedFolder(benchmark::State& state)
{
    const QByteArray text = cachedFolder(int(state.range(0))).toUtf8();
    for (auto _ : state)
        benchmark::DoNotOptimize(parseJson(text));
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(qint64(state.iterations()) * text.size());
}
BENCHMARK(BM_ParseCachedFolder)->RangeMultiplier(4)->Range(1000, 64000)->Complexity()->Unit(benchmark::kMillisecond);

// The whole restore limit of cached mail in one folder.
void BM_CacheSnapshotOfTheMessageLimit(benchmark::State& state)
{
    QMap<QString, QString> caches;
    caches.insert(QStringLiteral("INBOX"), cachedFolder(50000));
    for (auto _ : state)
        benchmark::DoNotOptimize(safeMailCacheSnapshot(caches));
}
BENCHMARK(BM_CacheSnapshotOfTheMessageLimit)->Unit(benchmark::kMillisecond);

// Key derivation plus AES-GCM over a payload of that size.
void BM_EncryptBackup(benchmark::State& state)
{
    Json payload = Json::object({{"accounts", Json::array()}, {"mailCache", parseJson(cachedFolder(int(state.range(0))))}});
    const qint64 bytes = jsonBytes(payload).size();
    for (auto _ : state)
        benchmark::DoNotOptimize(EncryptedMailBackup::_encrypt(payload, QStringLiteral("bench passphrase")));
    state.SetBytesProcessed(qint64(state.iterations()) * bytes);
}
BENCHMARK(BM_EncryptBackup)->Arg(0)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
