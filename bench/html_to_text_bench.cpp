// htmlMailToText on hostile markup of growing size. Time per byte should stay
// flat (the fitted complexity reads O(N)); a backtracking step would show N^2.
#include "data/mail/html/html_to_text.h"

#include <benchmark/benchmark.h>

namespace {

QString repeatedTo(const char* piece, qint64 size)
{
    const QString unit = QString::fromLatin1(piece);
    // Whole copies only, so the text ends up at or just under the size asked for: 16384 with the
    // 12-character link piece gives 1365 copies, 16380 characters. The max keeps one copy when the
    // piece is longer than the size.
    return unit.repeated(qsizetype(std::max<qint64>(1, size / unit.size())));
}

void renderHtml(benchmark::State& state, const char* piece)
{
    // Built before the timed loop, so only the conversion is measured.
    const QString html = repeatedTo(piece, state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(htmlMailToText(html));
    // The real length, not the requested one, since rounding to whole pieces can make it shorter.
    state.SetComplexityN(html.size());
    // QString holds UTF-16, two bytes for each unit that size() counts.
    state.SetBytesProcessed(int64_t(state.iterations()) * html.size() * 2);
}

// Runs at 16Ki, 64Ki, 256Ki and 1Mi characters; the spread lets the fit tell linear from
// quadratic.
#define QP_HTML_BENCH(name, piece)                                                                     \
    void name(benchmark::State& state) { renderHtml(state, piece); }                                  \
    BENCHMARK(name)->RangeMultiplier(4)->Range(16 << 10, 1 << 20)->Complexity(benchmark::oN)        \
        ->Unit(benchmark::kMillisecond)

QP_HTML_BENCH(BM_UnclosedLinks, "<a href='x'>");
QP_HTML_BENCH(BM_UnclosedSafeLinks, "<a href=\"https://example.com\">label ");
QP_HTML_BENCH(BM_OpenAngles, "<");
QP_HTML_BENCH(BM_UnclosedComments, "<!--");
QP_HTML_BENCH(BM_UnclosedScripts, "<script>");
QP_HTML_BENCH(BM_LongBlankRun, " \t");
// Well-formed markup with its tags closed, as a baseline for the hostile pieces above.
QP_HTML_BENCH(BM_OrdinaryMail,
              "<p>Hello <b>there</b>, see <a href=\"https://example.com/a?b=1&amp;c=2\">the page</a>."
              "<br>Regards&nbsp;&#8212; us</p>\n<!-- tracking --><style>p{}</style>");

}  // namespace

BENCHMARK_MAIN();
