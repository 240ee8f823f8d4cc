/*
 * Collects the raw messages of a page and maps them to records in batches. add() queues a message
 * and starts drain() once enough bytes wait; drain() takes the whole queue, awaits the mapping and
 * repeats; finish() lifts the size threshold and waits for the end. The State is shared with the
 * running coroutines, so it outlives the object if a batch is still out. It has no lock, so calls
 * and coroutine steps must stay on one thread.
 */
#include "data/mail/service/mail_page_mapping.h"

#include "core/async.h"

#include <QSet>

#include <deque>
#include <exception>
#include <utility>

struct MailPageMapping::State {
    QString accountEmail;
    QString mailboxPath;
    std::optional<qint64> uidValidity;
    std::function<void(bool)> setReadingPaused;

    std::deque<std::pair<quint32, FetchedMimeMessage>> queue;
    qint64 queuedBytes = 0;
    // Filled when a message is accepted, not when it is mapped, so has() is true for one still
    // queued.
    QSet<quint32> given;
    QMap<quint32, MailItem> mapped;
    bool paused = false;
    bool dropped = false;
    bool draining = false;
    bool finishing = false;

    // Once finishing is set, a remainder below kBatchBytes is ready too; otherwise it would stay
    // in the queue for good.
    bool batchReady() const { return !queue.empty() && (finishing || queuedBytes >= kBatchBytes); }
    SharedResult<void> run;

    void pause(bool on)
    {
        if (on == paused)
            return;
        paused = on;
        if (setReadingPaused)
            setReadingPaused(on);
    }
};

MailPageMapping::MailPageMapping(QString accountEmail, QString mailboxPath, std::optional<qint64> uidValidity,
                                 std::function<void(bool paused)> setReadingPaused)
    : _state(std::make_shared<State>())
{
    _state->accountEmail = std::move(accountEmail);
    _state->mailboxPath = std::move(mailboxPath);
    _state->uidValidity = uidValidity;
    _state->setReadingPaused = std::move(setReadingPaused);
}

MailPageMapping::~MailPageMapping()
{
    // A batch still on the worker finishes on its own; nothing is told of it.
    _state->setReadingPaused = nullptr;
    // Stops a running drain() after its present batch and keeps that batch's records out.
    _state->dropped = true;
    _state->queue.clear();
}

void MailPageMapping::add(quint32 sequence, FetchedMimeMessage message)
{
    State& state = *_state;
    if (state.dropped || state.given.contains(sequence))
        return;
    state.given.insert(sequence);
    state.queuedBytes += message.raw.size();
    state.queue.emplace_back(sequence, std::move(message));
    // Pausing makes sense only while a drain runs, because drain() is what lifts the pause when it
    // takes the queue.
    if (state.draining) {
        if (state.queuedBytes > kBacklogBytes)
            state.pause(true);
    } else {
        startDrain(_state);
    }
}

void MailPageMapping::addMapped(quint32 sequence, MailItem item)
{
    State& state = *_state;
    if (state.dropped || state.given.contains(sequence))
        return;
    state.given.insert(sequence);
    state.mapped.insert(sequence, std::move(item));
}

void MailPageMapping::startDrain(const std::shared_ptr<State>& state)
{
    if (state->draining || !state->batchReady())
        return;
    // Set before drain() is called: the coroutine starts at once and may clear the flag before it
    // returns, and setting it afterwards would block later batches.
    state->draining = true;
    state->run = SharedResult<void>(drain(state));
}

bool MailPageMapping::has(quint32 sequence) const { return _state->given.contains(sequence); }

qint64 MailPageMapping::backlogBytes() const { return _state->queuedBytes; }

const QMap<quint32, MailItem>& MailPageMapping::mapped() const { return _state->mapped; }

QCoro::Task<void> MailPageMapping::drain(std::shared_ptr<State> state)
{
    try {
        while (state->batchReady() && !state->dropped) {
            // Everything waiting goes in one batch: few trips to the worker for
            // a page of small messages, and a large one is alone in its batch
            // whenever reading had to wait for it.
            QList<quint32> sequences;
            QList<FetchedMimeMessage> batch;
            for (auto& [sequence, message] : state->queue) {
                sequences.append(sequence);
                batch.append(std::move(message));
            }
            // Emptied before the wait, so that messages arriving meanwhile count from zero towards
            // the next batch.
            state->queue.clear();
            state->queuedBytes = 0;
            state->pause(false);
            const QList<MailItem> items = co_await mapMimeMessagesAsync(std::move(batch), state->accountEmail,
                                                                        state->mailboxPath, state->uidValidity);
            if (state->dropped)
                break;
            // Records are paired with sequence numbers by position, so the mapping must keep the
            // order of the batch.
            for (qsizetype i = 0; i < items.size(); ++i)
                state->mapped.insert(sequences[i], items[i]);
        }
    } catch (...) {
        // Left set, the flag would keep startDrain() from ever starting another batch.
        state->draining = false;
        throw;
    }
    state->draining = false;
}

QCoro::Task<void> MailPageMapping::finish()
{
    // Held locally because the object may be destroyed while this waits.
    const std::shared_ptr<State> state = _state;
    state->finishing = true;
    startDrain(state);
    while (state->draining) {
        // A copy is awaited, since startDrain() may replace state->run in the meantime; the loop
        // then waits for that run too.
        const SharedResult<void> run = state->run;
        co_await run.wait();
    }
    state->pause(false);
}

QCoro::Task<void> MailPageMapping::abandon()
{
    const std::shared_ptr<State> state = _state;
    state->dropped = true;
    state->queue.clear();
    state->queuedBytes = 0;
    try {
        while (state->draining) {
            const SharedResult<void> run = state->run;
            co_await run.wait();
        }
    } catch (...) {
    }
    state->pause(false);
}
