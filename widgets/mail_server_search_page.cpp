/*
 * Draws the server search screen and passes input to its controller, which holds the state. The
 * constructor builds the form, the status lines, the result list and the next-page button, then
 * connects the controller's `changed()` to `render()`. From then on data goes one way round: a
 * control calls the controller, the controller changes its state and signals, and `render()`
 * copies the state into the widgets. Result cards are kept between draws and matched by message
 * identity.
 */
#include "widgets/mail_server_search_page.h"

#include "core/async.h"
#include "ui/kit_drop_down.h"
#include "ui/kit_focus.h"
#include "ui/kit_ui_port.h"
#include "ui/kit_widgets.h"
#include "ui/pull_to_refresh.h"
#include "ui/spinner.h"
#include "widgets/add_account_fields.h"
#include "widgets/mail_elided_label.h"
#include "widgets/mail_page_chrome.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

constexpr int kColumnWidth = 760;

// One match: the subject, the sender's name and a forward arrow; a press,
// or Enter or Space while it has the focus, opens it.
class ResultCard : public KitCard {
public:
    ResultCard(const MailItem& item, std::function<void()> onOpen) : _onOpen(std::move(onOpen))
    {
        setObjectName(QStringLiteral("server-search-result"));
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        // The labels inside are separate widgets, so the card itself carries the subject and
        // sender for a screen reader that lands on it.
        setAccessibleName(item.subject());
        setAccessibleDescription(item.sender());
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(16, 12, 12, 12);
        row->setSpacing(12);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* subject = new MailElidedLabel(item.subject(), MailTextRole::titleSmall);
        subject->setObjectName(QStringLiteral("server-search-result-subject"));
        KitTheme::setFlag(subject, "kitWeight", QStringLiteral("bold"));
        auto* sender = new MailElidedLabel(item.sender(), MailTextRole::bodySmall, KitTone::muted);
        sender->setObjectName(QStringLiteral("server-search-result-sender"));
        texts->addWidget(subject);
        texts->addWidget(sender);
        row->addLayout(texts, 1);
        row->addWidget(new KitIconLabel(KitIcon::chevronRight, 24, KitTone::muted));
    }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        // Acts on release inside the card, so a person can press, drag off and let go without
        // opening the message.
        if (event->button() == Qt::LeftButton && isEnabled() && rect().contains(event->position().toPoint()))
            _onOpen();
    }
    void keyPressEvent(QKeyEvent* event) override
    {
        // These keys end here and are not passed to the base class; other keys go on to it.
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
            if (isEnabled())
                _onOpen();
            return;
        }
        KitCard::keyPressEvent(event);
    }

private:
    std::function<void()> _onOpen;
};

}  // namespace

const QString MailServerSearchPage::pageName = QStringLiteral("server-search");

// The controller is created as a child of the page and lives no longer than it does. `arguments`
// is moved into it, so the rest of the constructor must read them from `arguments()`.
MailServerSearchPage::MailServerSearchPage(MailServerSearchPageArguments arguments, UiPort* ui, QWidget* parent)
    : KitPage(parent), _controller(new MailServerSearchController(std::move(arguments), ui, this))
{
    setObjectName(QStringLiteral("server-search-page"));
    KitTheme::setFlag(this, "kitPage", true);
    MailServerSearchController* controller = _controller;

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    QWidget* bar = mailPageTitleBar(this, QStringLiteral("Advanced server search"), QStringLiteral("server-search"));
    outer->addWidget(bar);
    // Gathers the form's parts in the order in which Tab is to reach them; a control added to the
    // form must be appended at its place.
    QList<QWidget*> form{bar};

    QVBoxLayout* column = nullptr;
    QScrollArea* scroll = mailPageColumn(QStringLiteral("server-search"), kColumnWidth, column);
    // Pulling down repeats the last successful search rather than reading the form, and the task
    // ends when that search does. Before a first success it ends at once.
    _pull = new KitPullToRefresh(scroll, [controller]() -> QCoro::Task<void> {
        co_await controller->search(false, true);
    });
    outer->addWidget(_pull, 1);
    addMailRefreshShortcut(this, [this] { _pull->triggerRefresh(); });

    const MailServerSearchPageArguments& args = _controller->arguments();
    auto* account = new KitLabel(QStringLiteral("Account: ") + args.account.email(), MailTextRole::labelSmall,
                                 KitTone::muted);
    account->setObjectName(QStringLiteral("server-search-account"));
    auto* folder = new KitLabel(QStringLiteral("Folder: ") + args.folderPath, MailTextRole::labelSmall, KitTone::muted);
    folder->setObjectName(QStringLiteral("server-search-folder"));
    auto* where = new QVBoxLayout;
    where->setSpacing(2);
    where->addWidget(account);
    where->addWidget(folder);
    column->addLayout(where);

    const struct {
        const char* key;
        const char* label;
        // A pointer to the controller's setter lets one loop build the three fields; another text
        // filter needs only a row here and its setter.
        void (MailServerSearchController::*set)(const QString&);
    } fields[] = {
        {"server-search-from", "From (sender)", &MailServerSearchController::setFrom},
        {"server-search-subject", "Subject contains", &MailServerSearchController::setSubject},
        {"server-search-text", "Message text contains", &MailServerSearchController::setText},
    };
    for (const auto& field : fields) {
        auto* input = new AddAccountTextField(QString::fromLatin1(field.key), QString::fromLatin1(field.label), {});
        const auto set = field.set;
        // `textEdited` reports only what the person types, not text set by the program.
        connect(input->input(), &QLineEdit::textEdited, controller,
                [controller, set](const QString& text) { (controller->*set)(text); });
        // The fields stay enabled during a search, so Enter can arrive at a bad time; `search()`
        // ignores it while the controller is busy.
        connect(input->input(), &QLineEdit::returnPressed, controller, [controller] { spawn(controller->search()); });
        column->addWidget(input);
        form.append(input);
    }

    auto* filters = new AddAccountButtonRow(QStringLiteral("server-search-filters"));
    _startDate = new KitButton(QString(), KitButtonKind::outlined);
    _startDate->setObjectName(QStringLiteral("server-search-start-date"));
    connect(_startDate, &QPushButton::clicked, controller, [controller] { spawn(controller->chooseDate(true)); });
    _endDate = new KitButton(QString(), KitButtonKind::outlined);
    _endDate->setObjectName(QStringLiteral("server-search-end-date"));
    connect(_endDate, &QPushButton::clicked, controller, [controller] { spawn(controller->chooseDate(false)); });
    _readStatus = new KitDropDown(QStringLiteral("server-search-read-status"));
    _readStatus->setAccessibleName(QStringLiteral("Read status"));
    _readStatus->addItems({QStringLiteral("All read statuses"), QStringLiteral("Unread only"),
                           QStringLiteral("Read only")});
    _readStatus->setMinimumContentsLength(16);
    _readStatus->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // `activated` fires only for a choice made by the person. `render()` sets the index itself,
    // and with `currentIndexChanged` that would call the controller again from inside a draw.
    connect(_readStatus, &QComboBox::activated, controller, [controller](int index) {
        // The positions must match the items above and the mapping back in `render()`: 1 is
        // unread, 2 is read, and the first entry means no filter.
        controller->setReadFilter(index == 1 ? std::optional<bool>(true)
                                  : index == 2 ? std::optional<bool>(false)
                                               : std::nullopt);
    });
    filters->addButton(_startDate);
    filters->addButton(_endDate);
    filters->addButton(_readStatus);
    column->addWidget(filters);
    form.append(filters);

    _submit = new KitButton(QStringLiteral("Search this folder on server"), KitButtonKind::filled, KitIcon::search);
    _submit->setObjectName(QStringLiteral("server-mail-search-submit"));
    connect(_submit, &QPushButton::clicked, controller, [controller] { spawn(controller->search()); });
    column->addWidget(_submit, 0, Qt::AlignLeft);
    form.append(_submit);

    _error = new KitLabel(QString(), MailTextRole::bodyMedium, KitTone::error);
    _error->setObjectName(QStringLiteral("server-search-error"));
    _error->setWordWrap(true);
    column->addWidget(_error);
    _progress = new KitSpinner(28, 3);
    _progress->setObjectName(QStringLiteral("server-search-progress"));
    column->addWidget(_progress, 0, Qt::AlignHCenter);
    _summary = new KitLabel(QString(), MailTextRole::labelLarge, KitTone::muted);
    _summary->setObjectName(QStringLiteral("server-search-summary"));
    column->addWidget(_summary);

    _results = new QVBoxLayout;
    _results->setSpacing(8);
    column->addLayout(_results);

    _loadNext = new KitButton(QStringLiteral("Load next 20 results"), KitButtonKind::tonal, KitIcon::expandMore);
    _loadNext->setObjectName(QStringLiteral("server-search-load-next"));
    connect(_loadNext, &QPushButton::clicked, controller, [controller] { spawn(controller->search(true)); });
    column->addWidget(_loadNext, 0, Qt::AlignHCenter);

    auto* note = new KitLabel(QStringLiteral("Search uses the selected mailbox on your email server. Message bodies "
                                             "are fetched only when you open a result. Some providers limit advanced "
                                             "search syntax."),
                              MailTextRole::bodySmall, KitTone::muted);
    note->setObjectName(QStringLiteral("server-search-note"));
    note->setWordWrap(true);
    column->addWidget(note);
    column->addStretch(1);

    // The result cards are made as results come: Tab reaches them where they stand.
    KitKeyboardFocus::keepTabOrder(this, [this, form] {
        QList<QWidget*> parts = form;
        parts.append(_cards);
        parts.append(_loadNext);
        return parts;
    });

    connect(_controller, &MailServerSearchController::changed, this, &MailServerSearchPage::render);
    // Nothing has signalled yet, so the first draw is made by hand; it also gives the date buttons
    // their captions and hides the parts that have nothing to show.
    render();
}

// Copies the whole state into the widgets on every change. It must not call back into anything
// that signals `changed()`, or it would run again inside itself.
void MailServerSearchPage::render()
{
    const MailServerSearchController::State& state = _controller->state();
    _startDate->setText(_controller->startLabel());
    _endDate->setText(_controller->endLabel());
    // An empty optional equals neither true nor false, so no filter falls through to index 0.
    _readStatus->setCurrentIndex(state.unread == true ? 1 : state.unread == false ? 2 : 0);
    _readStatus->setEnabled(!state.searching);
    _submit->setEnabled(_controller->canSubmit());
    _error->setText(state.error.value_or(QString()));
    _error->setVisible(state.error.has_value());
    // `busy()` covers opening as well as searching, so the spinner also turns while a message is
    // fetched and its reader is open.
    _progress->setVisible(_controller->busy());
    const std::optional<QString> summary = _controller->summary();
    _summary->setText(summary.value_or(QString()));
    _summary->setVisible(summary.has_value());
    renderResults();
    // Comes after `renderResults()` so that cards made in this draw are covered too; while one
    // match is opening, no other can be pressed.
    for (QWidget* card : _cards)
        card->setEnabled(!state.opening);
    _loadNext->setVisible(_controller->showsLoadNext());
}

void MailServerSearchPage::renderResults()
{
    // Compares identities to find how many leading cards can stay. With 20 shown and 40 in the
    // state, `keep` reaches 20 and cards 20 to 39 are added; an empty result list gives 0 and
    // removes them all.
    QStringList identities;
    for (const MailItem& item : _controller->state().results)
        identities.append(item.identity());
    // Most changes, such as a new date, leave the results alone. Opening a match does too, so the
    // card that was pressed is not deleted while its own handler may still be running.
    if (identities == _shownIdentities)
        return;
    // Cards already shown stay; a new first page replaces them all.
    qsizetype keep = 0;
    while (keep < _shownIdentities.size() && keep < identities.size() && _shownIdentities[keep] == identities[keep])
        ++keep;
    // Taken from the end, so the kept cards hold their places in the layout and new ones can
    // simply be appended.
    while (_cards.size() > keep)
        delete _cards.takeLast();
    MailServerSearchController* controller = _controller;
    const QList<MailItem>& results = _controller->state().results;
    for (qsizetype i = keep; i < results.size(); ++i) {
        // Copied, because the card's callback outlives this call and the list in the state is
        // replaced by the next search.
        const MailItem item = results[i];
        auto* card = new ResultCard(item, [controller, item] { spawn(controller->open(item)); });
        _results->addWidget(card);
        _cards.append(card);
    }
    // Recorded last, so that it describes exactly the cards now in `_cards`; the next comparison
    // depends on the two having the same length and order.
    _shownIdentities = identities;
}

void registerMailServerSearchPage(KitUiPort& ui)
{
    // The factory keeps this pointer for each page it makes, so the port must outlive them. The
    // arguments must hold exactly MailServerSearchPageArguments, since `any_cast` throws for
    // another type.
    KitUiPort* port = &ui;
    ui.registerPage(MailServerSearchPage::pageName, [port](const std::any& arguments) -> KitPage* {
        return new MailServerSearchPage(std::any_cast<MailServerSearchPageArguments>(arguments), port);
    });
}
