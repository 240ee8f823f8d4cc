// Throughput of the HTML sanitiser over newsletter-like bodies (nested layout
// tables, inline styles, tracking links, images) from 16 KiB up to the size
// limit. Bytes processed are input characters (the bodies are ASCII).
#include "data/mail/html/html_sanitizer.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QString>

#include <gumbo.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <vector>

#include <sys/resource.h>

namespace {

// Minor page faults so far: fresh memory costs one per page, and on some
// machines that costs more than the parse.
long pageFaults()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

QString newsletterBlock(int n)
{
    static const QString text = QStringLiteral(
        "Our spring collection has arrived, with lighter fabrics, brighter colours and a few classics "
        "brought back by popular demand. Members get early access this week &amp; free delivery on orders "
        "over fifty pounds. Browse the lookbook, save your favourites and we will remind you when your size "
        "is back in stock. Prices shown include VAT; offers end Sunday at midnight &mdash; while stocks last. ");
    return QStringLiteral(
               "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" "
               "style=\"border-collapse:collapse;background-color:#ffffff;font-family:Helvetica, Arial, "
               "sans-serif\"><tr><td align=\"left\" valign=\"top\" bgcolor=\"#ffffff\" class=\"m-%1\" "
               "style=\"padding:16px 24px;color:#333333;font-size:15px;line-height:22px;mso-line-height-rule:"
               "exactly\"><h2 style=\"margin:0 0 8px 0;font-size:20px;color:#111111\">Headline number %1</h2>"
               "<p style=\"margin:0 0 12px 0\">%2<a href=\"https://news.example.com/track?id=%1&amp;u=5f2c9a\" "
               "target=\"_blank\" style=\"color:#0066cc;text-decoration:underline\">Read more</a></p>"
               "<img src=\"https://img.example.com/campaign/%1.png\" alt=\"Picture %1\" width=\"552\" "
               "style=\"display:block;width:100%\"><!--[if mso]></td></tr></table><![endif]--></td></tr>"
               "</table>\n")
        .arg(n)
        .arg(text);
}

QString newsletter(qsizetype size)
{
    QString html = QStringLiteral("<div style=\"background-color:#f4f4f4;padding:0\"><center>");
    const QString end = QStringLiteral("</center></div>");
    for (int n = 0;; ++n) {
        const QString block = newsletterBlock(n);
        if (html.size() + block.size() + end.size() > size)
            break;
        html += block;
    }
    html += end;
    return html;
}

void sanitize(benchmark::State& state, bool allowRemoteImages)
{
    const qsizetype size = state.range(0) == 0 ? kMaxSanitizedHtmlLength : state.range(0) << 10;
    const QString html = newsletter(size);
    sanitizeMailHtml(html, allowRemoteImages);  // fails here, not in the loop, if a limit is hit
    const long faults = pageFaults();
    for (auto _ : state)
        benchmark::DoNotOptimize(sanitizeMailHtml(html, allowRemoteImages));
    state.counters["faults"] = double(pageFaults() - faults) / double(state.iterations());
    state.SetBytesProcessed(state.iterations() * html.size());
    state.counters["chars"] = static_cast<double>(html.size());
}

void BM_SanitizeNewsletter(benchmark::State& state) { sanitize(state, true); }
void BM_SanitizeNewsletterImagesBlocked(benchmark::State& state) { sanitize(state, false); }

// gumbo alone, as the sanitiser calls it: UTF-8 in, a body fragment, no
// errors recorded, the tree freed.
class BareGumbo {
public:
    explicit BareGumbo(const QString& html) : _utf8(html.toUtf8())
    {
        _options.fragment_context = GUMBO_TAG_BODY;
        _options.fragment_namespace = GUMBO_NAMESPACE_HTML;
        _options.max_errors = 0;
    }
    void parse()
    {
        GumboOutput* output = gumbo_parse_with_options(&_options, _utf8.constData(), size_t(_utf8.size()));
        benchmark::DoNotOptimize(output->root);
        gumbo_destroy_output(&_options, output);
    }

private:
    QByteArray _utf8;
    GumboOptions _options = kGumboDefaultOptions;
};

// The same bodies through gumbo alone, the yardstick for the sanitiser's own
// overhead: divide the two bytes_per_second figures.
void BM_GumboParseNewsletter(benchmark::State& state)
{
    const qsizetype size = state.range(0) == 0 ? kMaxSanitizedHtmlLength : state.range(0) << 10;
    const QString html = newsletter(size);
    BareGumbo gumbo(html);
    const long faults = pageFaults();
    for (auto _ : state)
        gumbo.parse();
    state.counters["faults"] = double(pageFaults() - faults) / double(state.iterations());
    state.SetBytesProcessed(state.iterations() * html.size());
    state.counters["chars"] = static_cast<double>(html.size());
}

// Both in turn on the same body, so a load that comes and goes weighs on
// both alike: gumbo's share of the sanitiser's time, the figure to keep at
// 0.8 or above (what the sanitiser adds is 1 - share of its time).
void BM_SanitizerShareOfGumbo(benchmark::State& state)
{
    const qsizetype size = state.range(0) == 0 ? kMaxSanitizedHtmlLength : state.range(0) << 10;
    const QString html = newsletter(size);
    BareGumbo bare(html);
    using Clock = std::chrono::steady_clock;
    std::vector<double> gumbo;
    std::vector<double> sanitizer;
    for (auto _ : state) {
        const auto start = Clock::now();
        bare.parse();
        const auto parsed = Clock::now();
        benchmark::DoNotOptimize(sanitizeMailHtml(html, true));
        const auto sanitized = Clock::now();
        gumbo.push_back(std::chrono::duration<double>(parsed - start).count());
        sanitizer.push_back(std::chrono::duration<double>(sanitized - parsed).count());
    }
    const auto median = [](std::vector<double> times) {
        std::nth_element(times.begin(), times.begin() + std::ptrdiff_t(times.size() / 2), times.end());
        return times[times.size() / 2];
    };
    state.counters["share"] = median(gumbo) / median(sanitizer);
    state.counters["gumbo_ms"] = median(gumbo) * 1e3;
    state.counters["sanitizer_ms"] = median(sanitizer) * 1e3;
}

// Sizes in KiB; 0 is the size limit itself.
BENCHMARK(BM_SanitizerShareOfGumbo)->Arg(16)->Arg(64)->Arg(256)->Arg(512)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SanitizeNewsletter)->Arg(16)->Arg(64)->Arg(256)->Arg(512)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GumboParseNewsletter)->Arg(16)->Arg(64)->Arg(256)->Arg(512)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SanitizeNewsletterImagesBlocked)->Arg(64)->Arg(0)->Unit(benchmark::kMillisecond);

// Hostile bodies: each repeats one piece up to the given size (0: the size
// limit). Whether the sanitiser returns or refuses ("HTML too complex"), the
// time must stay linear in the length; the worst at the limit is the figure.
struct Hostile {
    const char* name;
    QString (*make)(qsizetype size);
};

QString repeatedTo(const QString& piece, qsizetype size, const QString& head = {}, const QString& tail = {})
{
    QString html = head;
    while (html.size() + piece.size() + tail.size() <= size)
        html += piece;
    return html + tail;
}

const Hostile kHostile[] = {
    {"misnested formatting", [](qsizetype n) { return repeatedTo(QStringLiteral("<b><i><u><s>x</b>"), n); }},
    {"misnested link", [](qsizetype n) { return repeatedTo(QStringLiteral("<a><b>x</a>"), n); }},
    {"formatting closed out of order", [](qsizetype n) { return repeatedTo(QStringLiteral("<b><i>x</b></i>"), n); }},
    {"formatting across paragraphs", [](qsizetype n) { return repeatedTo(QStringLiteral("<p><b><i>x</p>"), n); }},
    {"unclosed formatting", [](qsizetype n) { return repeatedTo(QStringLiteral("<b>x"), n); }},
    {"unclosed tables", [](qsizetype n) { return repeatedTo(QStringLiteral("<table><tr><td>x"), n); }},
    {"formatting fostered out of tables",
     [](qsizetype n) { return repeatedTo(QStringLiteral("<b>x"), n, QStringLiteral("<table>")); }},
    {"deep lists", [](qsizetype n) { return repeatedTo(QStringLiteral("<ul><li>"), n); }},
    {"deep divs", [](qsizetype n) { return repeatedTo(QStringLiteral("<div>"), n); }},
    {"huge attribute", [](qsizetype n) {
         return repeatedTo(QStringLiteral("a"), n - 16, QStringLiteral("<p title=\""), QStringLiteral("\">x</p>"));
     }},
    {"many attributes", [](qsizetype n) { return repeatedTo(QStringLiteral(" a=b"), n - 8, QStringLiteral("<p"), QStringLiteral(">x</p>")); }},
    // Nothing wrong but the count: more nodes than the cleaner takes.
    {"paragraphs", [](qsizetype n) { return repeatedTo(QStringLiteral("<p>x</p>"), n); }},
    {"paragraphs in a dropped form", [](qsizetype n) {
         return repeatedTo(QStringLiteral("<p>x</p>"), n - 13, QStringLiteral("<form>"), QStringLiteral("</form>"));
     }},
    {"line breaks", [](qsizetype n) { return repeatedTo(QStringLiteral("x<br>"), n); }},
    {"empty formatting", [](qsizetype n) { return repeatedTo(QStringLiteral("<i></i>"), n); }},
    {"comments", [](qsizetype n) { return repeatedTo(QStringLiteral("<!---->"), n); }},
    {"stray end tags under deep nesting", [](qsizetype n) {
         return repeatedTo(QStringLiteral("</x>"), n, QStringLiteral("<span>").repeated(45));
     }},
    // End tags make no node; in table context each costs the most.
    {"stray end tags in a table",
     [](qsizetype n) { return repeatedTo(QStringLiteral("</x>"), n, QStringLiteral("<table><tr>")); }},
    // Every <html> tag's attributes are merged into the root one by one.
    {"attributes merged into the root", [](qsizetype n) {
         QString html;
         for (int i = 0;; ++i) {
             const QString tag = QStringLiteral("<html a%1>").arg(i);
             if (html.size() + tag.size() > n)
                 return html;
             html += tag;
         }
     }},
    // Text gumbo reads slowest, character by character.
    {"ampersands", [](qsizetype n) { return repeatedTo(QStringLiteral("&"), n); }},
    {"NULs in a table", [](qsizetype n) { return repeatedTo(QString(QChar(0)), n, QStringLiteral("<table>")); }},
    // Just inside the parse budgets, so the body is parsed and cleaned.
    {"dropped form just under the node budget", [](qsizetype n) {
         const QString form = QStringLiteral("<form>") + QStringLiteral("<p>x</p>").repeated(22400)
             + QStringLiteral("</form>");
         return form + QString(std::max<qsizetype>(0, n - form.size()), u'y');
     }},
    {"stray end tags just under the work budget", [](qsizetype n) {
         const QString tags = QStringLiteral("<span>").repeated(45) + QStringLiteral("</x>").repeated(10500);
         return tags + QString(std::max<qsizetype>(0, n - tags.size()), u'y');
     }},
    {"end tags in a table just under their budget, then NULs", [](qsizetype n) {
         const QString tags = QStringLiteral("<table><tr>") + QStringLiteral("</x>").repeated(44990);
         return tags + QString(std::max<qsizetype>(0, n - tags.size()), QChar(0));
     }},
};

void BM_SanitizeHostile(benchmark::State& state)
{
    const Hostile& hostile = kHostile[state.range(0)];
    const qsizetype size = state.range(1) == 0 ? kMaxSanitizedHtmlLength : state.range(1) << 10;
    const QString html = hostile.make(size);
    state.SetLabel(hostile.name);
    bool refused = false;
    const long faults = pageFaults();
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(sanitizeMailHtml(html, true));
        } catch (const std::exception&) {
            refused = true;
        }
    }
    state.counters["refused"] = refused ? 1 : 0;
    state.counters["faults"] = double(pageFaults() - faults) / double(state.iterations());
    state.SetBytesProcessed(state.iterations() * html.size());
}
BENCHMARK(BM_SanitizeHostile)
    ->ArgsProduct({benchmark::CreateDenseRange(0, int(std::size(kHostile)) - 1, 1), {128, 0}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
