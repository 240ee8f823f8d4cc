// MIME mapping of the IMAP benchmark's two 50-message pages on one thread:
// the share of a page fetch that is ours alone, without the network.
#include "bench/bench_messages.h"
#include "data/mail/mime/mime_mapping.h"

#include <benchmark/benchmark.h>

namespace {

QList<FetchedMimeMessage> page(int minBytes, int maxBytes)
{
    constexpr int kMessages = 50;
    QList<FetchedMimeMessage> messages;
    for (int i = 0; i < kMessages; ++i) {
        FetchedMimeMessage message;
        // Counted from 1, because zero is not a valid IMAP UID.
        message.uid = i + 1;
        message.flags = {QStringLiteral("\\Seen")};
        message.internalDate = QStringLiteral("01-Mar-2024 09:00:00 +0000");
        // The raw message is built here, ahead of any timing; its size depends on its place in the
        // page and the two bounds.
        message.raw = mailseed::buildMessage(benchMessage(i, benchMessageBytes(i, kMessages, minBytes, maxBytes)));
        messages.append(message);
    }
    return messages;
}

// Times the mapping of one whole page per iteration, so the reported time is for all 50 messages,
// not for one.
void mapPage(benchmark::State& state, int minBytes, int maxBytes)
{
    const QList<FetchedMimeMessage> messages = page(minBytes, maxBytes);
    const QString account = QStringLiteral("alice@example.test");
    const QString folder = QStringLiteral("Bench");
    qint64 bytes = 0;
    // Sums the raw sizes once, outside the timed loop; the total is what one iteration gets
    // through.
    for (const FetchedMimeMessage& message : messages)
        bytes += message.raw.size();
    for (auto _ : state)
        for (const FetchedMimeMessage& message : messages)
            benchmark::DoNotOptimize(mapMimeMessage(message, account, folder, 7));
    // Bytes of one page times the pages mapped, which the library turns into a rate, so pages of
    // different sizes can be compared.
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}

void BM_MapBigPage(benchmark::State& state) { mapPage(state, 20 * 1024, 200 * 1024); }
void BM_MapSmallPage(benchmark::State& state) { mapPage(state, 2 * 1024, 5 * 1024); }
BENCHMARK(BM_MapBigPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapSmallPage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
