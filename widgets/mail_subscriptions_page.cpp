/*
 * Shows the mailing lists found in loaded mail, with a tick box and an unsubscribe button on each
 * row. User actions go to the page's MailSubscriptionsController, whose changed signal leads back
 * to render(), the one place that brings the widgets in line with the state. Rows are rebuilt only
 * when the lists differ, and otherwise just their ticks are updated. The registration function at
 * the end makes the page, the email confirmation and the unsubscribe flow available to the UI port
 * by name.
 */
#include "widgets/mail_subscriptions_page.h"

#include "core/async.h"
#include "ui/kit_focus.h"
#include "ui/kit_ui_port.h"
#include "ui/kit_widgets.h"
#include "ui/pull_to_refresh.h"
#include "ui/show_mail_dialog.h"
#include "widgets/mail_detail_controller.h"
#include "widgets/mail_elided_label.h"
#include "widgets/mail_page_chrome.h"
#include "widgets/mail_unsubscribe_options.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

// Shared by the note, the selection card and the column of rows, so their widths stay in step.
constexpr int kColumnWidth = 760;

// The confirmation of an unsubscribe message: the kit's alert with the
// sender's name in bold above its text and a send icon on its button.
QWidget* unsubscribeEmailPrompt(KitModal& dialog, const std::any& arguments)
{
    // The value form of any_cast throws when the dialog is opened with arguments of another type.
    const auto prompt = std::any_cast<MailUnsubscribeEmailPrompt>(arguments);
    QWidget* content = buildMailAlert(
        dialog, QStringLiteral("Send unsubscribe email?"), prompt.text,
        {MailDialogButton{QStringLiteral("Cancel"), QStringLiteral("cancel"), false, QStringLiteral("unsubscribe-email-cancel")},
         MailDialogButton{QStringLiteral("Send unsubscribe email"), QStringLiteral("send"), true,
                          QStringLiteral("send-unsubscribe-email")}});
    auto* sender = new KitLabel(prompt.sender, MailTextRole::titleSmall);
    sender->setObjectName(QStringLiteral("unsubscribe-email-sender"));
    sender->setWordWrap(true);
    KitTheme::setFlag(sender, "kitWeight", QStringLiteral("bold"));
    // Position 1 puts the name after the first entry of the alert's column.
    if (auto* column = qobject_cast<QVBoxLayout*>(content->layout()))
        column->insertWidget(1, sender);
    // The button is looked up by the object name given to it above, so the two strings have to
    // stay equal.
    if (auto* send = content->findChild<KitButton*>(QStringLiteral("send-unsubscribe-email")))
        send->setKitIcon(KitIcon::send);
    return content;
}

// Both parameters are taken by value, so they live in the coroutine while the options are open; a
// reference could outlast the caller's objects.
QCoro::Task<std::any> unsubscribeFlow(MailReadingServices services, MailMessageRequest request)
{
    co_await showUnsubscribeOptions(services.ui, services.openLink, request.message, request.account,
                                    request.service);
    // A dialog flow has to return a value; the empty one says there is no answer to read.
    co_return std::any();
}

}  // namespace

const QString MailSubscriptionsPage::pageName = QStringLiteral("subscriptions");

// The controller is a child of the page and is deleted with it. The widgets are all built once
// here; later changes only show, hide or fill them, apart from the rows, which renderRows() makes
// again.
MailSubscriptionsPage::MailSubscriptionsPage(MailSubscriptionsPageArguments arguments, MailReadingServices services,
                                             QWidget* parent)
    : KitPage(parent),
      _controller(new MailSubscriptionsController(std::move(arguments), services.ui, services.openLink, this))
{
    setObjectName(QStringLiteral("subscriptions-page"));
    KitTheme::setFlag(this, "kitPage", true);
    MailSubscriptionsController* controller = _controller;

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    QWidget* bar = mailPageTitleBar(this, QStringLiteral("Subscriptions"), QStringLiteral("subscriptions"));
    outer->addWidget(bar);
    auto* note = new KitLabel(QStringLiteral("Mailing lists detected in downloaded messages. This is a smart view, not "
                                             "a server folder. Unsubscribe mail is sent only after confirmation; web "
                                             "links are opened only after you approve."),
                              MailTextRole::bodySmall, KitTone::muted);
    note->setObjectName(QStringLiteral("subscriptions-note"));
    note->setWordWrap(true);
    note->setMaximumWidth(kColumnWidth);
    auto* noteHolder = new QWidget;
    auto* noteRow = new QHBoxLayout(noteHolder);
    noteRow->setContentsMargins(16, 0, 16, 8);
    noteRow->addWidget(note);
    // The note stays; the selection row below it keeps its room while no list
    // is ticked, so ticking one moves no row from under the pointer.
    auto* top = new QWidget;
    top->setObjectName(QStringLiteral("subscriptions-top"));
    auto* topColumn = new QVBoxLayout(top);
    topColumn->setContentsMargins(0, 0, 0, 0);
    topColumn->setSpacing(0);
    topColumn->addWidget(noteHolder);
    outer->addWidget(top);

    // mailPageColumn() fills this pointer through its reference parameter; the rows and the empty
    // text go into that column.
    QVBoxLayout* column = nullptr;
    QScrollArea* scroll = mailPageColumn(QStringLiteral("subscriptions"), kColumnWidth, column);
    _pull = new KitPullToRefresh(scroll, [controller]() -> QCoro::Task<void> { co_await controller->refresh(); });
    outer->addWidget(_pull, 1);
    // The shortcut goes through the pull widget instead of calling the controller, so both ways of
    // refreshing take the same path.
    addMailRefreshShortcut(this, [this] { _pull->triggerRefresh(); });

    _selectionRow = new KitCard;
    _selectionRow->setObjectName(QStringLiteral("subscriptions-selection"));
    static_cast<KitCard*>(_selectionRow)->setTinted(true);
    auto* selection = new QHBoxLayout(_selectionRow);
    selection->setContentsMargins(16, 8, 8, 8);
    _selectionCount = new KitLabel(QString(), MailTextRole::titleSmall);
    _selectionCount->setObjectName(QStringLiteral("subscriptions-selected-count"));
    selection->addWidget(_selectionCount, 1);
    auto* review = new KitButton(QStringLiteral("Review selected"), KitButtonKind::filled);
    review->setObjectName(QStringLiteral("subscriptions-review-selected"));
    // With the controller as context object, Qt drops the connection when the controller is
    // destroyed, so the captured pointer is not used after that.
    connect(review, &QPushButton::clicked, controller, [controller] { spawn(controller->reviewSelected()); });
    selection->addWidget(review);
    _selectionRow->setMaximumWidth(kColumnWidth);
    _selectionHolder = new QWidget;
    QSizePolicy reserved = _selectionHolder->sizePolicy();
    // A Qt layout gives a hidden widget no space unless this flag is set. The holder is what
    // render() hides, so the flag belongs on it and not on the card inside.
    reserved.setRetainSizeWhenHidden(true);
    _selectionHolder->setSizePolicy(reserved);
    auto* selectionLine = new QHBoxLayout(_selectionHolder);
    selectionLine->setContentsMargins(16, 0, 16, 8);
    selectionLine->addWidget(_selectionRow);
    topColumn->addWidget(_selectionHolder);

    _rowsHolder = new QWidget;
    _rows = new QVBoxLayout(_rowsHolder);
    _rows->setContentsMargins(0, 0, 0, 0);
    _rows->setSpacing(8);
    column->addWidget(_rowsHolder);
    _empty = new KitLabel(QStringLiteral("No recognized mailing lists in loaded mail."), MailTextRole::bodyLarge,
                          KitTone::muted);
    _empty->setObjectName(QStringLiteral("subscriptions-empty"));
    _empty->setAlignment(Qt::AlignCenter);
    _empty->setWordWrap(true);
    _empty->setMinimumHeight(160);
    column->addWidget(_empty);
    // Takes up the spare height, so a few rows stay at the top instead of spreading over the page.
    column->addStretch(1);

    // A direct child of the page outside any layout, so that it floats over the list;
    // placeFloating() has to give it its position.
    _floating = new KitButton(QStringLiteral("Unsubscribe"), KitButtonKind::filled, KitIcon::send, this);
    _floating->setObjectName(QStringLiteral("subscriptions-unsubscribe-fab"));
    connect(_floating, &QPushButton::clicked, controller, [controller] {
        // The list is looked up at the click, not when the button was shown, so nothing happens
        // unless exactly one list is there at that moment.
        if (const auto only = controller->onlyList())
            spawn(controller->unsubscribe(only->message));
    });

    // The rows are made as the lists change: Tab reaches them where they
    // stand, and the floating button after them.
    KitKeyboardFocus::keepTabOrder(this,
                                   [this, bar, top] { return QList<QWidget*>{bar, top, _rowsHolder, _floating}; });

    connect(_controller, &MailSubscriptionsController::changed, this, &MailSubscriptionsPage::render);
    // The constructor of the controller emits no signal, so the first drawing is asked for here,
    // after the widgets it uses exist.
    render();
}

// Runs on each change of the controller and may be called again at no cost to the rows: they are
// compared with what was last shown, and the remaining steps set values that follow from the
// state.
void MailSubscriptionsPage::render()
{
    const MailSubscriptionsController::State& state = _controller->state();
    _selectionHolder->setVisible(!state.selection.isEmpty());
    _selectionCount->setText(QStringLiteral("%1 lists selected").arg(state.selection.size()));

    const QList<MailSubscriptionList> lists = _controller->lists();
    // The message identity is part of the comparison because a row's button holds its message: a
    // newer message for the same list needs a new row. A tick leaves these texts alike, so the box
    // is not deleted while its own clicked signal is still being delivered.
    QStringList shown;
    for (const MailSubscriptionList& list : lists)
        shown.append(list.key + QLatin1Char('\n') + list.message.identity());
    // Ticking a list keeps its row, and the focus on its box.
    if (shown != _shownLists)
        renderRows(lists);
    _shownLists = shown;
    // Box i belongs to list i, as renderRows() adds them in the same order. setChecked() does not
    // emit clicked, so this does not call toggle() again.
    for (qsizetype i = 0; i < _checks.size() && i < lists.size(); ++i)
        _checks[i]->setChecked(state.selection.contains(lists[i].key));
    _rowsHolder->setVisible(!lists.isEmpty());
    _empty->setVisible(lists.isEmpty());
    _floating->setVisible(lists.size() == 1);
    placeFloating();
}

void MailSubscriptionsPage::renderRows(const QList<MailSubscriptionList>& lists)
{
    // takeAt() only removes the entry from the layout, so the widget and the layout item both have
    // to be deleted here. Deleting a row takes its box, labels and button along.
    while (QLayoutItem* item = _rows->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // The boxes went with their rows, so these pointers must be dropped before new ones are added.
    _checks.clear();
    MailSubscriptionsController* controller = _controller;
    for (const MailSubscriptionList& list : lists) {
        auto* row = new KitCard;
        row->setObjectName(QStringLiteral("subscription-row"));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(8, 8, 8, 8);
        line->setSpacing(8);
        auto* check = new QCheckBox;
        check->setObjectName(QStringLiteral("subscription-select"));
        // The box has no text of its own; this name tells a screen reader which sender it stands
        // for.
        check->setAccessibleName(QStringLiteral("Select ") + list.message.sender());
        // Room round the box for its focus ring, and a wider target.
        check->setFixedSize(40, 40);
        KitKeyboardFocus::marksFocusItself(check);
        _checks.append(check);
        // `list` refers into the caller's list, which ends with render(); the handlers run later
        // and need their own copies of the key and, below, the message.
        const QString key = list.key;
        connect(check, &QCheckBox::clicked, controller, [controller, key] { controller->toggle(key); });
        line->addWidget(check);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* title = new MailElidedLabel(list.message.sender(), MailTextRole::titleSmall);
        title->setObjectName(QStringLiteral("subscription-sender"));
        KitTheme::setFlag(title, "kitWeight", QStringLiteral("bold"));
        // Makes the same choice as the list's key, List-Id before sender address, but keeps the
        // original case for reading.
        const QString subtitleText = list.message.listId().isEmpty() ? list.message.senderAddress()
                                                                     : list.message.listId();
        auto* subtitle = new MailElidedLabel(subtitleText, MailTextRole::bodySmall, KitTone::muted, 2);
        subtitle->setObjectName(QStringLiteral("subscription-list"));
        texts->addWidget(title);
        texts->addWidget(subtitle);
        line->addLayout(texts, 1);
        auto* leave = new KitIconButton(KitIcon::send, QStringLiteral("Send unsubscribe email"));
        leave->setObjectName(QStringLiteral("subscription-unsubscribe"));
        const MailItem message = list.message;
        connect(leave, &QToolButton::clicked, controller, [controller, message] { spawn(controller->unsubscribe(message)); });
        line->addWidget(leave);
        _rows->addWidget(row);
    }
}

// No layout moves the floating button, so each new page size has to place it again.
void MailSubscriptionsPage::resizeEvent(QResizeEvent* event)
{
    KitPage::resizeEvent(event);
    placeFloating();
}

// Keeps the button 24 from the right and bottom edges and at least 48 high. On a page of 800 by
// 600, a hint of 140 by 40 becomes 140 by 48 and lands at 636, 528. It is raised so that the
// sibling widgets do not cover it.
void MailSubscriptionsPage::placeFloating()
{
    const QSize hint = _floating->sizeHint().expandedTo(QSize(0, 48));
    _floating->setGeometry(width() - hint.width() - 24, height() - hint.height() - 24, hint.width(), hint.height());
    _floating->raise();
}

// The handlers capture `services` by value, since they are called long after this function has
// returned. Each expects its own argument type, and any_cast throws on another.
void registerMailSubscriptionsPage(KitUiPort& ui, MailReadingServices services)
{
    ui.registerPage(MailSubscriptionsPage::pageName, [services](const std::any& arguments) -> KitPage* {
        return new MailSubscriptionsPage(std::any_cast<MailSubscriptionsPageArguments>(arguments), services);
    });
    ui.registerDialog(unsubscribeEmailView, &unsubscribeEmailPrompt);
    // Registered under the detail controller's name, so an unsubscribe asked for from a single
    // message runs the same options flow without this page.
    ui.registerDialogFlow(MailDetailController::unsubscribeView, [services](const std::any& arguments) {
        return unsubscribeFlow(services, std::any_cast<MailMessageRequest>(arguments));
    });
}
