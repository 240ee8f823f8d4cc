// A response head of short lines read in the pieces a server chooses: one
// byte at a time against the anchor of the whole head in one piece. The cost
// per byte should not grow with the head.
#include "core/http_response_reader.h"

#include <benchmark/benchmark.h>

namespace {

QByteArray headOfShortLines(qsizetype bytes)
{
    QByteArray head = "HTTP/1.1 200 OK\r\n";
    while (head.size() + 8 + 21 < bytes)
        head += "X-1: 1\r\n";
    return head + "Content-Length: 2\r\n\r\nok";
}

void readInPieces(benchmark::State& state, qsizetype piece)
{
    const QByteArray raw = headOfShortLines(state.range(0) * 1024);
    for (auto _ : state) {
        HttpResponseReader reader(1024);
        for (qsizetype at = 0; at < raw.size(); at += piece)
            reader.feed(QByteArrayView(raw).sliced(at, std::min(piece, raw.size() - at)));
        if (reader.state() != HttpResponseReader::State::done)
            state.SkipWithError("the head did not read");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * raw.size());
}

void BM_HeadWhole(benchmark::State& state) { readInPieces(state, 1 << 30); }
void BM_HeadByteByByte(benchmark::State& state) { readInPieces(state, 1); }
void BM_HeadIn16BytePieces(benchmark::State& state) { readInPieces(state, 16); }

BENCHMARK(BM_HeadWhole)->Arg(4)->Arg(16)->Arg(63)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HeadByteByByte)->Arg(4)->Arg(16)->Arg(63)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HeadIn16BytePieces)->Arg(4)->Arg(16)->Arg(63)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
