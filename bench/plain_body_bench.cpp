// Showing a plain message body, from handing it to the reading view to the
// first painted frame of its text with the link chips in place, in a window
// as the reader has it (a scrolling column, the body as tall as its text).
// Bodies of 16 KB to 2 MB of five kinds: prose with a link every few lines,
// one link closed by a run of brackets, one link followed by a run of full
// stops, words of 20,000 letters, and a link in every word.
//
// Run by hand under a display or with -platform offscreen:
//   build/bench/plain_body_bench -platform offscreen
// Reports medians of single shows: frame_ms, the wall time to the first
// frame that shows the text; complete_ms, to the first frame with all of it
// laid out; ui_ms, the UI thread's CPU time until then; and budget_ms, one
// frame (16 ms) for each 100 KB begun. The anchor, in the same
// run: Qt's own QTextBrowser showing 100 KB of the prose with setPlainText,
// to its first frame.
#include "core/app_assets.h"
#include "ui/kit_theme.h"
#include "widgets/mail_link_text.h"
#include "widgets/mail_message_body.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPaintEvent>
#include <QScrollArea>
#include <QTextBrowser>
#include <QVBoxLayout>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace {

enum Kind { prose, brackets, fullStops, longWords, manyLinks };
constexpr const char* kKindNames[] = {"prose", "brackets", "full_stops", "long_words", "many_links"};

// `variant` changes a letter so that each show gets a text of its own.
QString body(Kind kind, qsizetype size, int variant)
{
    const QChar mark = QChar(u'a' + variant % 26);
    QString text;
    text.reserve(size + 200);
    switch (kind) {
    case prose:
        for (int line = 0; text.size() < size; ++line) {
            text += QStringLiteral("Thanks for the notes %1. The venue is booked for Thursday, and the agenda "
                                   "follows below; reply with any changes before noon.\n")
                        .arg(mark);
            if (line % 4 == 3)
                text += QStringLiteral("Details: https://events.example.com/agenda/%1?id=%2\n").arg(mark).arg(line);
        }
        break;
    case brackets:
        text = QStringLiteral("See (https://example.com/wiki/Mail_(%1)").arg(mark);
        text += QString(size - text.size(), u')');
        break;
    case fullStops:
        text = QStringLiteral("See https://example.com/notes/%1").arg(mark);
        text += QString(size - text.size(), u'.');
        break;
    case longWords:
        while (text.size() < size)
            text += QString(20000, mark) + u' ';
        break;
    case manyLinks:
        for (int n = 0; text.size() < size; ++n)
            text += QStringLiteral("https://l%1.example.com/%2 ").arg(n).arg(mark);
        break;
    }
    text.truncate(size);
    return text;
}

// The wall time of one show and what the UI thread spent on it: its own CPU
// time, which a loaded machine stretches far less than the wall time.
class ShowClock {
public:
    void start()
    {
        _wall.start();
        _cpuFrom = threadCpuNs();
    }
    double elapsedMs() const { return double(_wall.nsecsElapsed()) / 1e6; }
    double uiMs() const { return double(threadCpuNs() - _cpuFrom) / 1e6; }

private:
    static qint64 threadCpuNs()
    {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
    }
    QElapsedTimer _wall;
    qint64 _cpuFrom = 0;
};

// Calls `onPaint` for each paint of a widget.
class PaintWatch : public QObject {
public:
    PaintWatch(QWidget* widget, std::function<void()> onPaint) : _onPaint(std::move(onPaint))
    {
        widget->installEventFilter(this);
    }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const bool result = QObject::eventFilter(watched, event);
        if (event->type() == QEvent::Paint)
            _onPaint();
        return result;
    }

private:
    std::function<void()> _onPaint;
};

struct Show {
    double ui = 0;
    double frame = 0;
    double complete = 0;
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void report(benchmark::State& state, const std::vector<Show>& shows, qsizetype size)
{
    std::vector<double> ui, frame, complete;
    for (const Show& s : shows) {
        ui.push_back(s.ui);
        frame.push_back(s.frame);
        complete.push_back(s.complete);
    }
    state.counters["ui_ms"] = median(ui);
    state.counters["frame_ms"] = median(frame);
    state.counters["complete_ms"] = median(complete);
    // One frame for each 100 KB begun.
    state.counters["budget_ms"] = 16.0 * std::ceil(double(size) / 102400.0);
    state.counters["kb"] = double(size) / 1024.0;
}

// A window as the reader lays a message out.
struct ReaderWindow {
    QWidget window;
    QScrollArea* scroll = new QScrollArea(&window);
    MailMessageBody* body = nullptr;

    ReaderWindow()
    {
        window.resize(1280, 720);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(scroll);
        scroll->setWidgetResizable(true);
        auto* column = new QWidget;
        auto* columnLayout = new QVBoxLayout(column);
        body = new MailMessageBody(QString(), QString(), MailReadingServices{});
        columnLayout->addWidget(body);
        columnLayout->addStretch(1);
        scroll->setWidget(column);
        window.show();
        settle();
    }
    static void settle()
    {
        for (int i = 0; i < 5; ++i)
            QApplication::processEvents();
    }
};

void BM_ShowPlainBody(benchmark::State& state)
{
    const auto kind = Kind(state.range(0));
    const qsizetype size = state.range(1) * 1024;
    state.SetLabel(kKindNames[kind]);
    ReaderWindow reader;
    MailLinkText* plain = reader.body->plainView();
    ShowClock clock;
    std::vector<Show> shows;
    int variant = 0;
    for (auto _ : state) {
        const QString text = body(kind, size, ++variant);
        Show show;
        PaintWatch watch(plain, [&] {
            if (plain->text() != text || plain->toPlainText().isEmpty())
                return;
            if (show.frame == 0)
                show.frame = clock.elapsedMs();
            if (plain->linksShown() && show.complete == 0) {
                show.complete = clock.elapsedMs();
                show.ui = clock.uiMs();
            }
        });
        clock.start();
        reader.body->setMessage(text, QString());
        while (show.complete == 0)
            QApplication::processEvents(QEventLoop::WaitForMoreEvents);
        shows.push_back(show);
        state.SetIterationTime(clock.elapsedMs() / 1000);
        ReaderWindow::settle();
    }
    report(state, shows, size);
}

void kinds(benchmark::internal::Benchmark* bench)
{
    for (int kind = prose; kind <= manyLinks; ++kind)
        for (int kb : {16, 64, 256, 1024, 2048})
            bench->Args({kind, kb});
}
BENCHMARK(BM_ShowPlainBody)->Apply(kinds)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// The link search alone, as the worker runs it.
void BM_FindMailLinks(benchmark::State& state)
{
    const auto kind = Kind(state.range(0));
    const qsizetype size = state.range(1) * 1024;
    state.SetLabel(kKindNames[kind]);
    const QString text = body(kind, size, 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(findMailLinks(text));
    state.counters["kb"] = double(size) / 1024.0;
}
BENCHMARK(BM_FindMailLinks)->Apply(kinds)->Unit(benchmark::kMillisecond);

// The anchor: Qt's own view, plain text, 100 KB of the prose.
void BM_AnchorQtPlainText100KB(benchmark::State& state)
{
    QTextBrowser view;
    view.resize(1280, 720);
    view.show();
    ReaderWindow::settle();
    ShowClock clock;
    std::vector<Show> shows;
    int variant = 0;
    for (auto _ : state) {
        const QString text = body(prose, 100 * 1024, ++variant);
        Show show;
        PaintWatch watch(view.viewport(), [&] {
            if (show.frame == 0 && view.document()->characterCount() > 1)
                show = {clock.uiMs(), clock.elapsedMs(), clock.elapsedMs()};
        });
        clock.start();
        view.setPlainText(text);
        while (show.frame == 0)
            QApplication::processEvents(QEventLoop::WaitForMoreEvents);
        shows.push_back(show);
        state.SetIterationTime(clock.elapsedMs() / 1000);
        view.clear();
        ReaderWindow::settle();
    }
    report(state, shows, 100 * 1024);
}
BENCHMARK(BM_AnchorQtPlainText100KB)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    AppAssets::setDataDir(QStringLiteral(QP_BUILT_DATA_DIR));
    KitTheme::instance();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
