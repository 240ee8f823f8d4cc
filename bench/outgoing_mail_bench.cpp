// What a send does on this machine before the bytes leave: building and
// rendering the message twice (with and without Bcc) and making the DATA
// payload, for up to the 20 MiB attachment limit. The submission has one
// 25-second step for the network; this is the part that is ours.
#include "data/mail/mime/outgoing_mail_message.h"
#include "data/mail/smtp/smtp_command.h"

#include <benchmark/benchmark.h>

namespace {

OutgoingMailContent contentWith(qint64 attachmentBytes)
{
    QByteArray bytes(attachmentBytes, '\0');
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 131) >> 3);
    return OutgoingMailContent{.from = QStringLiteral("me@example.com"),
                               .recipients = MailRecipientGroups(QStringLiteral("you@example.net"), QString(),
                                                                 QStringLiteral("hidden@example.org")),
                               .subject = QStringLiteral("Quarterly report"),
                               .body = QStringLiteral("Hello,\nthe report is attached.\n").repeated(20),
                               .attachments = {{QStringLiteral("report.pdf"), bytes}}};
}

void BM_RenderOutgoingMail(benchmark::State& state)
{
    const OutgoingMailContent content = contentWith(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(renderOutgoingMail(content));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RenderOutgoingMail)->RangeMultiplier(8)->Range(64 << 10, 20 << 20)->Unit(benchmark::kMillisecond);

void BM_SmtpDataPayload(benchmark::State& state)
{
    const QByteArray message = renderOutgoingMail(contentWith(state.range(0))).transmitted;
    for (auto _ : state)
        benchmark::DoNotOptimize(smtpDataPayload(message));
    state.SetBytesProcessed(int64_t(state.iterations()) * message.size());
}
BENCHMARK(BM_SmtpDataPayload)->RangeMultiplier(8)->Range(64 << 10, 20 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
