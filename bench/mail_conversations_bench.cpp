// Threading of a large loaded list: what the home list pays each time its list
// object changes.
#include "data/mail/records/mail_conversations.h"

#include <benchmark/benchmark.h>

#include <random>

#include <sys/resource.h>

namespace {

// Minor page faults so far: fresh memory costs one per page.
long pageFaults()
{
    // RUSAGE_SELF counts the whole process since its start, so callers take a reading before and
    // after their loop and use the difference.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Builds the same list on every run, since the generator has a fixed seed; reordering or adding
// random() calls changes all the data after them.
QList<MailItem> makeMessages(int count)
{
    std::mt19937 random(7);
    QList<MailItem> items;
    items.reserve(count);
    const DateTime start = DateTime::utc(2024, 1, 1);
    for (int i = 0; i < count; ++i) {
        MailItem::Fields f;
        // About four messages share each topic: a count of 1000 draws from 251 topics, 0 to 250.
        // The + 1 keeps the divisor above zero for a count under 4.
        const int thread = static_cast<int>(random() % static_cast<unsigned>(count / 4 + 1));
        const bool reply = random() % 3 != 0;
        f.subject = (reply ? QStringLiteral("Re: ") : QString()) + QStringLiteral("Topic number %1").arg(thread);
        f.senderAddress = QStringLiteral("person%1@example.com").arg(thread % 97);
        f.sender = QStringLiteral("Person %1").arg(thread % 97);
        f.body = QStringLiteral("Body text of message %1 about topic %2").arg(i).arg(thread);
        // Times are drawn at random over 365 days, so the list is not in date order and a reply
        // can be dated before the message it answers.
        f.sentAt = start.add(std::chrono::minutes(static_cast<int>(random() % (60 * 24 * 365))));
        f.uid = i + 1;
        f.messageId = QStringLiteral("<m%1@example.com>").arg(i);
        // The parent is drawn from the messages already made, so reply chains cannot loop; i > 0
        // also avoids a remainder by zero. The parent may carry another topic's subject.
        if (reply && i > 0)
            f.inReplyTo = QStringLiteral("<m%1@example.com>").arg(static_cast<int>(random() % static_cast<unsigned>(i)));
        items.append(MailItem(std::move(f)));
    }
    return items;
}

void BM_GroupConversations(benchmark::State& state)
{
    const QList<MailItem> items = makeMessages(static_cast<int>(state.range(0)));
    // Read after the messages are built, so their own memory stays out of the count.
    const long faults = pageFaults();
    for (auto _ : state)
        benchmark::DoNotOptimize(groupMailConversations(items));
    state.counters["faults"] = double(pageFaults() - faults) / double(state.iterations());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GroupConversations)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_IndexSearchTypingOn(benchmark::State& state)
{
    auto list = makeSharedMailList(makeMessages(10000));
    const long faults = pageFaults();
    for (auto _ : state) {
        // A new index each time round makes the first update start from nothing; the later ones
        // pass the same list with only the search text changed, as when someone types.
        MailListDerivedIndex index;
        index.update(list, QString());
        index.update(list, QStringLiteral("t"));
        index.update(list, QStringLiteral("to"));
        index.update(list, QStringLiteral("topic 12"));
        benchmark::DoNotOptimize(index.filteredItems.size());
    }
    state.counters["faults"] = double(pageFaults() - faults) / double(state.iterations());
}
BENCHMARK(BM_IndexSearchTypingOn)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
