/*
 * Finds the mailing lists in loaded messages and runs unsubscribing from them, singly or as a
 * reviewed selection. The lists are worked out from _state.source on each request, while the
 * selection holds just their keys, so the two are matched by key whenever they are used together.
 * Changes to either end in update().
 */
#include "widgets/mail_subscriptions_controller.h"

#include "core/errors.h"
#include "data/mail/records/mail_unsubscribe.h"
#include "ui/ui_port.h"
#include "widgets/mail_unsubscribe_options.h"

#include <QPointer>

QList<MailSubscriptionList> findMailSubscriptionLists(const QList<MailItem>& messages)
{
    QList<MailSubscriptionList> lists;
    QSet<QString> seen;
    for (const MailItem& message : messages) {
        if (!message.isSubscription())
            continue;
        // This key also identifies the list in the selection. Lower case makes "News.Example" and
        // "news.example" one list; a message with neither a List-Id nor a sender address is left
        // out.
        const QString key = (message.listId().isEmpty() ? message.senderAddress() : message.listId()).toLower();
        if (key.isEmpty() || seen.contains(key))
            continue;
        seen.insert(key);
        lists.append({key, message});
    }
    return lists;
}

MailSubscriptionsController::MailSubscriptionsController(MailSubscriptionsPageArguments arguments, UiPort* ui,
                                                         BrowserLauncher openLink, QObject* parent)
    : QObject(parent), _arguments(std::move(arguments)), _ui(ui), _openLink(std::move(openLink))
{
    _state.source = _arguments.items;
}

std::optional<MailSubscriptionList> MailSubscriptionsController::onlyList() const
{
    const QList<MailSubscriptionList> found = lists();
    if (found.size() != 1)
        return std::nullopt;
    return found.first();
}

void MailSubscriptionsController::toggle(const QString& key)
{
    // remove() reports whether the key was there, so one lookup decides between unticking and
    // ticking.
    if (!_state.selection.remove(key))
        _state.selection.insert(key);
    update();
}

void MailSubscriptionsController::replaceItems(QList<MailItem> items)
{
    // Kept in the arguments too, because refresh() falls back to them when the reload gives no
    // list.
    _arguments.items = std::move(items);
    _state.source = _arguments.items;
    update();
}

QCoro::Task<void> MailSubscriptionsController::unsubscribe(MailItem message)
{
    const QPointer<MailSubscriptionsController> self(this);
    co_await showUnsubscribeOptions(_ui, _openLink, std::move(message), _arguments.account, _arguments.service,
                                    [self] { return !self.isNull(); });
}

QCoro::Task<void> MailSubscriptionsController::reviewSelected()
{
    // Copies of the chosen lists, so a refresh during the dialogs cannot change what is being
    // walked. Ticked keys that are no longer listed drop out here and do not count towards the
    // limit.
    QList<MailSubscriptionList> chosen;
    for (const MailSubscriptionList& list : lists())
        if (_state.selection.contains(list.key))
            chosen.append(list);
    if (chosen.size() > maxReview) {
        _ui->notice(QStringLiteral(
            "Open a maximum of 5 lists at once to avoid spam or accidentally confirming suspicious links."));
        co_return;
    }
    const QPointer<MailSubscriptionsController> self(this);
    const std::optional<QString> answer = co_await _ui->showMailDialog(UiDialogRequest{
        .title = QStringLiteral("Review unsubscribe requests"),
        .text = QStringLiteral("Open unsubscribe options for %1 list(s), one by one? You must individually approve "
                               "each destination.")
                    .arg(chosen.size()),
        .actions = {UiAction{.value = QStringLiteral("cancel"), .label = QStringLiteral("Cancel")},
                    UiAction{.value = QStringLiteral("review"),
                             .label = QStringLiteral("Review"),
                             .emphasis = UiAction::Emphasis::filled,
                             .objectName = QStringLiteral("review-unsubscribe-requests")}},
        .objectName = QStringLiteral("review-unsubscribe-dialog"),
    });
    // A dismissed dialog gives no value, which differs from "review" as well; the selection is
    // then kept.
    if (answer != QStringLiteral("review"))
        co_return;
    for (const MailSubscriptionList& list : chosen) {
        if (!self)
            co_return;
        co_await self->unsubscribe(list.message);
    }
    if (!self)
        co_return;
    _state.selection.clear();
    update();
}

QCoro::Task<void> MailSubscriptionsController::refresh()
{
    const QPointer<MailSubscriptionsController> self(this);
    UiPort* ui = _ui;
    // A copy, so the callback and what it captured outlive the controller during the wait.
    const auto onRefresh = _arguments.onRefresh;
    try {
        if (!onRefresh)
            throw StateError(QStringLiteral("No reload"));
        std::optional<QList<MailItem>> answer = co_await onRefresh();
        if (!self)
            co_return;
        // None restores the list from the arguments; an empty list is a real answer and clears the
        // screen.
        _state.source = answer ? std::move(*answer) : _arguments.items;
        _state.selection.clear();
        update();
    } catch (...) {
        if (self)
            ui->notice(QStringLiteral("Could not refresh mailing lists. Try again."));
    }
}
