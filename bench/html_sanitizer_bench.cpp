// Throughput of the HTML sanitiser over newsletter-like bodies (nested layout
// tables, inline styles, tracking links, images) from 16 KiB up to the size
// limit. Bytes processed are input characters (the bodies are ASCII).
#include "data/mail/html_sanitizer.h"

#include <benchmark/benchmark.h>

#include <QString>

namespace {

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
    for (auto _ : state)
        benchmark::DoNotOptimize(sanitizeMailHtml(html, allowRemoteImages));
    state.SetBytesProcessed(state.iterations() * html.size());
    state.counters["chars"] = static_cast<double>(html.size());
}

void BM_SanitizeNewsletter(benchmark::State& state) { sanitize(state, true); }
void BM_SanitizeNewsletterImagesBlocked(benchmark::State& state) { sanitize(state, false); }

// Sizes in KiB; 0 is the size limit itself.
BENCHMARK(BM_SanitizeNewsletter)->Arg(16)->Arg(64)->Arg(256)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SanitizeNewsletterImagesBlocked)->Arg(64)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
