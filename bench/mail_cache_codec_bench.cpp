// The folder cache's writing and reading of 10,000 ordinary messages, beside
// the JSON library's own parse and dump of the same text (the anchor), and
// beside the way through a JSON tree the cache took before.
#include "bench/home_mailbox.h"
#include "data/mail/records/mail_cache_codec.h"

#include <benchmark/benchmark.h>

namespace {

constexpr int kMessages = 10000;

const QList<MailItem>& items()
{
    static const QList<MailItem> list = benchmailbox::messages(kMessages, kMessages);
    return list;
}

const QString& text()
{
    static const QString cached = encodeMailCache(items());
    return cached;
}

const std::string& utf8()
{
    static const std::string bytes = text().toStdString();
    return bytes;
}

const Json& tree()
{
    static const Json parsed = Json::parse(utf8());
    return parsed;
}

void report(benchmark::State& state)
{
    state.SetBytesProcessed(state.iterations() * qint64(utf8().size()));
    state.counters["messages"] = kMessages;
}

// The anchor: the JSON library alone, over the same text.
void BM_JsonLibraryParse(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(Json::parse(utf8()));
    report(state);
}
BENCHMARK(BM_JsonLibraryParse)->Unit(benchmark::kMillisecond);

void BM_JsonLibraryDump(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(tree().dump(-1, ' ', false, Json::error_handler_t::replace));
    report(state);
}
BENCHMARK(BM_JsonLibraryDump)->Unit(benchmark::kMillisecond);

void BM_DecodeMailCache(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(decodeMailCache(text()));
    report(state);
}
BENCHMARK(BM_DecodeMailCache)->Unit(benchmark::kMillisecond);

void BM_EncodeMailCache(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(encodeMailCache(items()));
    report(state);
}
BENCHMARK(BM_EncodeMailCache)->Unit(benchmark::kMillisecond);

// Before: a JSON tree of MailItem records and the library's text of it.
void BM_DecodeThroughTree(benchmark::State& state)
{
    for (auto _ : state) {
        const Json list = parseJson(text());
        QList<MailItem> read;
        for (const Json& record : list)
            read.append(MailItem::fromJson(record));
        benchmark::DoNotOptimize(read);
    }
    report(state);
}
BENCHMARK(BM_DecodeThroughTree)->Unit(benchmark::kMillisecond);

void BM_EncodeThroughTree(benchmark::State& state)
{
    for (auto _ : state) {
        Json list = Json::array();
        for (const MailItem& item : items())
            list.push_back(item.toJson());
        benchmark::DoNotOptimize(jsonText(list));
    }
    report(state);
}
BENCHMARK(BM_EncodeThroughTree)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
