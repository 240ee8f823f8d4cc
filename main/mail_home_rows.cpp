#include "main/mail_home_rows.h"

#include "core/async.h"
#include "core/worker.h"
#include "data/mail/reading/mail_verification_code.h"
#include "data/mail/records/mail_conversations.h"
#include "data/mail/records/mail_presentation.h"
#include "main/mail_home_controller.h"
#include "main/mail_home_view_state.h"

#include <QHash>
#include <QHashFunctions>
#include <QPointer>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <atomic>

namespace {

std::atomic<int> runsInFlight{0};

// The threads that make the tiles' texts and codes, beside the worker that
// asks. Not Qt's global pool: the raster engine splits a large fill over that
// pool and the UI thread waits for every part, so thousands of HTML parses
// queued there held a start-up's first paint for 100-350 ms.
QThreadPool& fillPool()
{
    static QThreadPool* const pool = [] {
        auto* made = new QThreadPool;
        made->setMaxThreadCount(std::max(1, QThread::idealThreadCount() - 1));
        return made;
    }();
    return *pool;
}

// The text with every run of white space (as a regular expression's \\s
// reads it: tab, line feed, vertical tab, form feed, carriage return, space)
// made one blank, then trimmed.
QString collapsedSpaces(const QString& text)
{
    QString out(text.size(), Qt::Uninitialized);
    char16_t* d = reinterpret_cast<char16_t*>(out.data());
    char16_t* const begin = d;
    bool inSpace = false;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u' ' || (u >= u'\t' && u <= u'\r')) {
            inSpace = true;
            continue;
        }
        if (inSpace)
            *d++ = u' ';
        inSpace = false;
        *d++ = u;
    }
    if (inSpace)
        *d++ = u' ';
    out.truncate(d - begin);
    return out.trimmed();
}

// The rows of a list whose codes are sought before the list is first
// handed over: more than a screen holds, far fewer than a long folder has.
constexpr qsizetype codesFirst = 60;

// Blue, teal, purple, terracotta.
constexpr QRgb avatarColors[] = {0xFF2F6FD6, 0xFF12867C, 0xFF7B4DC4, 0xFFC2603E};

quint64 versionOf(const MailTileContent& c)
{
    return quint64(qHashMulti(0, c.avatarLetter, c.avatarColor.rgba(), c.sender, c.time, c.subject, c.preview, c.badge,
                              c.unread, c.starred, c.code.value_or(QString()), c.code.has_value(), c.accessibleName));
}

}  // namespace

MailTileContent MailTileContent::of(const MailItem& message, int count, bool selected, bool inSelection)
{
    MailTileContent content;
    const QString sender = message.sender().trimmed();
    content.avatarLetter = sender.isEmpty() ? QStringLiteral("?") : sender.left(1).toUpper();
    int sum = 0;
    for (const QChar unit : message.sender())
        sum += unit.unicode();
    content.avatarColor = QColor::fromRgba(avatarColors[sum % 4]);
    content.sender = message.sender();
    content.time = message.sentAt() ? formatInboxTimestamp(*message.sentAt()) : message.time();
    content.subject = message.subject().isEmpty() ? QStringLiteral("(No subject)") : message.subject();
    content.preview = collapsedSpaces(message.body());
    if (count > 1)
        content.badge = QString::number(count) + QStringLiteral(" replies");
    content.unread = message.unread();
    content.starred = message.starred();
    content.checked = inSelection;
    content.highlighted = selected || inSelection;
    content.accessibleName = QStringLiteral("Email from ") + message.sender() + QStringLiteral(". ")
                             + message.subject() + QStringLiteral(". ") + message.time();
    return content;
}

struct MailListRowsProducer::Input {
    QList<MailItem> messages;
    bool smart = false;  // the Inbox with a smart view other than all
    MailSmartPreferences preferences;
    QString account;
    MailSmartView view = MailSmartView::all;
    QString query;  // trimmed and lower-cased
    bool search = false;

    bool sameList(const Input& other) const
    {
        return messages.isSharedWith(other.messages) && smart == other.smart
               && (!smart || (view == other.view && account == other.account && preferences == other.preferences));
    }
    bool same(const Input& other) const
    {
        return sameList(other) && query == other.query && search == other.search;
    }
};

// What the worker keeps between runs; only the one running run touches it.
struct MailListRowsProducer::Work {
    MailListDerivedIndex shown;  // the smart view and the search text
    MailListDerivedIndex all;    // every loaded message
    std::optional<Input> lastList;
    SharedMailList allSource;
    SharedMailList shownSource;
    // The rows of the last run by key, in the lists that run made (kept here):
    // pointers, not copies, so a run holds its rows once.
    QHash<QString, const MailListRow*> made;
    std::vector<MailListRows> madeLists;
    bool _allCodes = false;
    bool _codesLeft = false;  // a row of the last run has not had its code sought

    // `allCodes`: every row's code is sought, else only the first rows' of each list.
    MailListDigest run(const Input& in, bool allCodes)
    {
        _allCodes = allCodes;
        _codesLeft = false;
        // The same list object keeps the indexes' keys (and their narrowing as
        // the user types); a new one is grouped afresh.
        if (!lastList || !lastList->sameList(in)) {
            allSource = makeSharedMailList(in.messages);
            shownSource = in.smart ? makeSharedMailList(in.preferences.filter(in.account, in.messages, in.view))
                                   : allSource;
            lastList = in;
        }
        shown.update(shownSource, in.query);
        QHash<QString, const MailListRow*> next;
        std::vector<MailListRows> nextLists;
        MailListDigest digest;
        digest.rows = rowsOf(shown.filteredConversations, next, nextLists);
        if (in.smart) {
            all.update(allSource, in.search ? in.query : QString());
            digest.allConversations = all.totalConversations();
            digest.searchRows = in.search ? rowsOf(all.filteredConversations, next, nextLists)
                                          : std::make_shared<const QList<MailListRow>>();
        } else {
            all.clear();
            digest.allConversations = shown.totalConversations();
            digest.searchRows = digest.rows;
        }
        made = std::move(next);
        madeLists = std::move(nextLists);
        digest.codesLeft = _codesLeft;
        return digest;
    }

    MailListRows rowsOf(const QList<MailConversation>& conversations, QHash<QString, const MailListRow*>& next,
                        std::vector<MailListRows>& nextLists)
    {
        auto rows = std::make_shared<QList<MailListRow>>();
        rows->reserve(conversations.size());
        std::vector<qsizetype> fresh;   // rows whose content is made below
        std::vector<qsizetype> codes;   // rows whose code is sought below
        for (const MailConversation& conversation : conversations) {
            const MailItem& latest = conversation.latest();
            QString key = latest.identity();
            if (const auto known = next.constFind(key); known != next.cend()) {
                rows->append(**known);
                rows->last().conversation = conversation.messages;
                continue;
            }
            MailListRow row;
            // A message fetched again is a new record with the same fields.
            const auto before = made.constFind(key);
            const MailListRow* const was = before != made.cend() ? *before : nullptr;
            if (was && was->conversation.size() == conversation.messages.size()
                && (&was->message.fields() == &latest.fields() || was->message.fields() == latest.fields())) {
                row = *was;
                row.message = latest;
                if (!row.codeSought)
                    codes.push_back(rows->size());
            } else {
                row.key = key;
                row.message = latest;
                fresh.push_back(rows->size());
                codes.push_back(rows->size());
            }
            row.conversation = conversation.messages;
            rows->append(std::move(row));
        }
        // The first rows' codes now, the rest in the run's second part.
        std::sort(codes.begin(), codes.end());
        if (!_allCodes) {
            const auto past = std::lower_bound(codes.begin(), codes.end(), codesFirst);
            _codesLeft = _codesLeft || past != codes.end();
            codes.erase(past, codes.end());
        }
        // The tiles' texts and one-time codes (an HTML parse each) on every core.
        MailListRow* const filled = rows->data();
        QtConcurrent::blockingMap(&fillPool(), fresh, [filled](qsizetype at) {
            MailListRow& row = filled[at];
            row.content = MailTileContent::of(row.message, int(row.conversation.size()), false, false);
        });
        QtConcurrent::blockingMap(&fillPool(), codes, [filled](qsizetype at) {
            MailListRow& row = filled[at];
            row.content.code = findMailVerificationCode(row.message.subject(),
                                                        row.message.body() + QLatin1Char('\n') + row.message.htmlBody());
            row.codeSought = true;
        });
        for (qsizetype at : fresh)
            filled[at].version = versionOf(filled[at].content);
        for (qsizetype at : codes)
            filled[at].version = versionOf(filled[at].content);
        // The list is complete: it moves no more, and the pointers into it hold.
        for (const MailListRow& row : std::as_const(*rows))
            next.insert(row.key, &row);
        nextLists.push_back(rows);
        return rows;
    }
};

MailListRowsProducer::MailListRowsProducer(QObject* parent)
    : QObject(parent), _work(std::make_shared<Work>()), _restTimer(new QTimer(this))
{
    _digest.rows = std::make_shared<const QList<MailListRow>>();
    _digest.searchRows = _digest.rows;
    // No list drew the rows (a window kept hidden): the rest waits a second at most.
    _restTimer->setSingleShot(true);
    connect(_restTimer, &QTimer::timeout, this, &MailListRowsProducer::seekRest);
}

MailListRowsProducer::~MailListRowsProducer()
{
    if (_rest)
        --runsInFlight;
}

int MailListRowsProducer::running() { return runsInFlight.load(); }

void MailListRowsProducer::request(const MailHomeController& home, bool search)
{
    const MailHomeController::State& state = home.state();
    auto input = std::make_unique<Input>();
    input->messages = state.messages;
    const std::optional<MailAccount> account = home.activeAccount();
    input->smart = account && MailHomeViewState::inboxOpen(state) && state.smartView != MailSmartView::all;
    if (input->smart) {
        input->preferences = state.smartPreferences;
        input->account = account->email().trimmed().toLower();
        input->view = state.smartView;
    }
    input->query = state.searchText.trimmed().toLower();
    input->search = search;
    if (_asked && _asked->same(*input))
        return;
    _asked = std::make_unique<Input>(*input);
    _current = false;
    _waiting = std::move(input);
    if (!_running && !_held)
        startNext();
}

void MailListRowsProducer::hold() { _held = true; }

void MailListRowsProducer::release()
{
    _held = false;
    if (!_running && _waiting)
        startNext();
    else if (_restDue)
        seekRest();
}

void MailListRowsProducer::drawn()
{
    // After the paint under way, not beside it.
    if (_rest)
        _restTimer->start(0);
}

void MailListRowsProducer::dropRest()
{
    if (!_rest)
        return;
    _rest.reset();
    _restDue = false;
    _restTimer->stop();
    --runsInFlight;
}

void MailListRowsProducer::seekRest()
{
    // A newer request makes its rows, codes and all, instead.
    if (!_rest || _running || _waiting)
        return;
    if (_held) {
        _restDue = true;
        return;
    }
    _restDue = false;
    _restTimer->stop();
    Input input = std::move(*_rest);
    _rest.reset();
    run(std::move(input), true);  // still counted in flight since its first part
}

void MailListRowsProducer::startNext()
{
    dropRest();
    ++runsInFlight;
    // Taken before the run starts: a run whose worker is done at once ends
    // before spawn returns, and must not find its own input still waiting.
    Input input = std::move(*_waiting);
    _waiting.reset();
    run(std::move(input), false);
}

void MailListRowsProducer::run(Input input, bool allCodes)
{
    _running = true;
    const QPointer<MailListRowsProducer> self(this);
    spawn([](QPointer<MailListRowsProducer> producer, std::shared_ptr<Work> work, Input input,
             bool allCodes) -> QCoro::Task<void> {
        std::optional<MailListDigest> made;
        try {
            made = co_await runOnWorker([work, input, allCodes] { return work->run(input, allCodes); });
        } catch (...) {
            // Nothing new to show; the lists keep what they have.
        }
        if (!producer) {
            --runsInFlight;
            co_return;
        }
        producer->_running = false;
        if (producer->_waiting) {
            --runsInFlight;
            producer->startNext();
            co_return;
        }
        if (made)
            producer->_digest = std::move(*made);
        producer->_current = true;
        // The first rows are shown at once; the other rows' codes follow.
        if (made && producer->_digest.codesLeft) {
            producer->_rest = std::make_unique<Input>(std::move(input));
            producer->_restTimer->start(1000);
        } else {
            --runsInFlight;
        }
        Q_EMIT producer->ready();
    }(self, _work, std::move(input), allCodes));
}
