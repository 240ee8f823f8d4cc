/*
 * Searches one folder on the mail server and opens a match in full, with form, results and
 * progress kept in a single State. The setters fill the form, `query()` turns it into a search,
 * and `search()` replaces or extends the results; `changed()` then tells the view to read the
 * state again. Each coroutine checks after a wait that the controller still exists before it
 * touches the state.
 */
#include "widgets/mail_server_search_controller.h"

#include "core/errors.h"
#include "data/mail/service/cpanel_mail_service.h"
#include "ui/date_picker.h"

#include <QPointer>

const QDate MailServerSearchController::firstDate(1980, 1, 1);
const QDate MailServerSearchController::lastDate(2100, 1, 1);
const QString MailServerSearchController::failedText =
    QStringLiteral("Server search failed. Check your connection and try a smaller date range or different filter.");
const QString MailServerSearchController::openFailedText =
    QStringLiteral("This message could not be loaded safely. Search again or open it from its folder.");

namespace {

DateTime localMidnight(const QDate& day) { return DateTime::local(day.year(), day.month(), day.day()); }

}  // namespace

MailServerSearchController::MailServerSearchController(MailServerSearchPageArguments arguments, UiPort* ui,
                                                       QObject* parent)
    : QObject(parent), _arguments(std::move(arguments)), _ui(ui)
{
}

// An answer still on its way finds the controller gone and is dropped.
MailServerSearchController::~MailServerSearchController() = default;

// The text setters do not emit `changed()`, unlike the read filter: the view takes no text from
// the state, so there is nothing to draw again.
void MailServerSearchController::setFrom(const QString& text) { _state.from = text; }
void MailServerSearchController::setSubject(const QString& text) { _state.subject = text; }
void MailServerSearchController::setText(const QString& text) { _state.text = text; }

void MailServerSearchController::setReadFilter(std::optional<bool> unread)
{
    _state.unread = unread;
    update();
}

MailServerSearchQuery MailServerSearchController::query() const
{
    // Unset dates leave their bound open. From 1 March until 7 March gives `since` 1 March 00:00
    // and `before` 8 March 00:00, local time.
    MailServerSearchQuery query{.from = _state.from, .subject = _state.subject, .text = _state.text};
    if (_state.startDate)
        query.since = localMidnight(*_state.startDate);
    // The query's end is exclusive: the chosen day is searched whole.
    if (_state.endDate)
        query.before = localMidnight(_state.endDate->addDays(1));
    query.unread = _state.unread;
    return query;
}

QString MailServerSearchController::dateText(const QDate& date)
{
    return QStringLiteral("%1-%2-%3").arg(date.year()).arg(date.month()).arg(date.day());
}

QString MailServerSearchController::startLabel() const
{
    return _state.startDate ? dateText(*_state.startDate) : QStringLiteral("From date");
}

QString MailServerSearchController::endLabel() const
{
    return _state.endDate ? dateText(*_state.endDate) : QStringLiteral("Until date");
}

std::optional<QString> MailServerSearchController::summary() const
{
    if (!_state.lastQuery || _state.searching)
        return std::nullopt;
    if (!_state.totalReported)
        return QStringLiteral("%1 shown").arg(_state.results.size());
    return QStringLiteral("%1 shown \u00b7 %2 server matches").arg(_state.results.size()).arg(_state.total);
}

QCoro::Task<void> MailServerSearchController::chooseDate(bool start)
{
    const QPointer<MailServerSearchController> self(this);
    const std::optional<QDate> current = start ? _state.startDate : _state.endDate;
    const std::optional<QDate> picked = co_await pickDate(*_ui, UiDateRequest{
        .initial = current.value_or(QDate::currentDate()),
        .first = firstDate,
        .last = lastDate,
    });
    if (!picked || !self)
        co_return;
    (start ? _state.startDate : _state.endDate) = *picked;
    update();
}

QCoro::Task<void> MailServerSearchController::search(bool more, bool repeatLast)
{
    if (busy())
        co_return;
    // The next page and a repeat use the stored query, not the form, so edits made since cannot
    // mix two searches in one list. Before the first success there is none, and the call ends
    // here.
    const std::optional<MailServerSearchQuery> query = more || repeatLast ? _state.lastQuery : this->query();
    if (!query)
        co_return;
    // Called only for its check: a query that cannot be expressed throws here, before the old
    // results are cleared or a request is sent.
    try {
        (void)query->imapCriteria();
    } catch (const FormatException& error) {
        _state.error = error.message();
        update();
        co_return;
    }

    const int generation = ++_state.generation;
    _state.searching = true;
    _state.error.reset();
    // A new search empties the list at once; a next page keeps it, and with 20 results shown asks
    // from offset 20.
    if (!more) {
        _state.results.clear();
        _state.total = 0;
        _state.totalReported = true;
        _state.hasMore = false;
    }
    update();

    const QPointer<MailServerSearchController> self(this);
    const auto service = _arguments.service;
    const int offset = more ? int(_state.results.size()) : 0;
    // `self` is tested first, because the generation can be read only while the controller lives.
    const auto current = [&] { return self && self->_state.generation == generation; };
    try {
        MailServerSearchPageResult page =
            co_await service->searchFolderPage(_arguments.account, _arguments.folderPath, *query, offset);
        if (!current())
            co_return;
        // Stored only on success, so a failed search never becomes the one that is continued or
        // repeated.
        _state.lastQuery = *query;
        if (more)
            _state.results.append(page.items);
        else
            _state.results = std::move(page.items);
        _state.total = page.totalCount;
        _state.totalReported = page.totalReported;
        _state.hasMore = page.hasMore;
        _state.searching = false;
        update();
    } catch (...) {
        // A failed next page leaves the earlier results and `hasMore` as they were, so it can be
        // asked for again.
        if (!current())
            co_return;
        _state.searching = false;
        _state.error = failedText;
        update();
    }
}

QCoro::Task<void> MailServerSearchController::open(MailItem result)
{
    if (_state.opening)
        co_return;
    const QPointer<MailServerSearchController> self(this);
    // Copied into the coroutine before the first wait: the controller and its members may be gone
    // when it resumes.
    UiPort* ui = _ui;
    const auto service = _arguments.service;
    const MailAccount account = _arguments.account;
    const auto onOpen = _arguments.onOpen;
    _state.opening = true;
    update();
    try {
        MailItem full = co_await service->openSearchedMail(account, std::move(result));
        if (self && onOpen)
            co_await onOpen(std::move(full));
    } catch (...) {
        if (self)
            ui->notice(openFailedText);
    }
    if (!self)
        co_return;
    _state.opening = false;
    update();
}
