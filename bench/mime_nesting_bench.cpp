// Mapping a message that is mostly nesting, by depth, and listing its
// attachments; the anchor is a flat message of the same size, mapped in the
// same run. Past the depth cap the cost should stay that of the bytes.
// BM_GMimeParseWhole is what GMime alone takes for the whole message, the
// floor of what mapping it cost before the guard.
#include "data/mail/mime/mime_mapping.h"
#include "data/mail/mime/received_mail_attachments.h"
#include "tests/support/mime_reading.h"
#include "tests/support/nested_mime.h"

#include <benchmark/benchmark.h>

namespace {

using nestedmime::Container;

FetchedMimeMessage fetched(QByteArray raw)
{
    return {.uid = 1, .flags = {}, .internalDate = {}, .raw = std::move(raw)};
}

void mapEach(benchmark::State& state, const FetchedMimeMessage& message)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(mapMimeMessage(message, QStringLiteral("me@example.com"), QStringLiteral("INBOX"), 7));
    state.SetBytesProcessed(int64_t(state.iterations()) * message.raw.size());
    state.SetLabel(std::to_string(message.raw.size()) + " bytes");
}

void BM_MapNestedMultiparts(benchmark::State& state)
{
    mapEach(state, fetched(nestedmime::message(int(state.range(0)), Container::multipart, true)));
}

void BM_MapNestedMessages(benchmark::State& state)
{
    mapEach(state, fetched(nestedmime::message(int(state.range(0)), Container::message)));
}

// One text part as long as the nested message of that many levels.
void BM_MapFlatAnchor(benchmark::State& state)
{
    const qsizetype size = nestedmime::message(int(state.range(0)), Container::multipart, true).size();
    QByteArray raw = "From: Ann <ann@example.org>\r\nSubject: Flat\r\nContent-Type: text/plain\r\n\r\n";
    while (raw.size() < size)
        raw += "Plain words of a flat message, line after line.\r\n";
    mapEach(state, fetched(raw));
}

void BM_ListAttachmentsNested(benchmark::State& state)
{
    const ReceivedMailMessage message(nestedmime::message(int(state.range(0)), Container::multipart, true));
    for (auto _ : state)
        benchmark::DoNotOptimize(describeReceivedAttachments(message));
}

void BM_GMimeParseWhole(benchmark::State& state)
{
    const QByteArray raw = nestedmime::message(int(state.range(0)), Container::multipart, true);
    for (auto _ : state)
        benchmark::DoNotOptimize(mimetest::treeDepth(raw, nullptr));
}

void depths(benchmark::internal::Benchmark* bench)
{
    for (const int levels : {16, 64, 65, 200, 800, 3200})
        bench->Arg(levels);
    bench->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_MapFlatAnchor)->Apply(depths);
BENCHMARK(BM_MapNestedMultiparts)->Apply(depths);
BENCHMARK(BM_MapNestedMessages)->Apply(depths);
BENCHMARK(BM_ListAttachmentsNested)->Apply(depths);
BENCHMARK(BM_GMimeParseWhole)->Apply(depths);

}  // namespace

BENCHMARK_MAIN();
