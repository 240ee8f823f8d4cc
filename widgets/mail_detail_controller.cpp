/*
 * Carries out what the open message's screen asks for: composing, printing, moving, and handing
 * mailbox changes back through callbacks. Menu values enter at handleAction, which routes the ones
 * it knows to replyAll, print, openFlow or move and passes the rest to onAction. These run as
 * coroutines that suspend while another page, dialog or callback is busy, and the controller may
 * be destroyed meanwhile. Code after a wait therefore works on locals copied beforehand, or first
 * checks a QPointer to the controller.
 */
#include "widgets/mail_detail_controller.h"

#include "core/async.h"
#include "core/errors.h"
#include "data/diagnostics/mail_diagnostics.h"
#include "data/mail/reading/mail_pdf.h"
#include "data/mail/service/friendly_mail_error.h"
#include "ui/ui_port.h"
#include "widgets/choose_mail_pdf_style.h"
#include "widgets/mail_print_flow.h"
#include "widgets/mail_print_port.h"

#include <QPointer>

const QString MailDetailController::composePage = mailComposePageName;
const QString MailDetailController::attachmentsPage = QStringLiteral("attachments");
const QString MailDetailController::unsubscribeView = QStringLiteral("unsubscribe-options");

MailDetailController::MailDetailController(MailDetailPageArguments arguments, MailReadingServices services,
                                           QObject* parent)
    : QObject(parent), _arguments(std::move(arguments)), _services(std::move(services))
{
}

QString MailDetailController::title() const
{
    // An empty conversation and one holding a single message both give the plain title; three
    // messages give "Conversation (3)".
    const qsizetype count = _arguments.conversation.size();
    return count <= 1 ? QStringLiteral("Message") : QStringLiteral("Conversation (%1)").arg(count);
}

QList<MailItem> MailDetailController::otherMessages() const
{
    QList<MailItem> others;
    if (_arguments.conversation.size() < 2)
        return others;
    // The opened message is recognised by identity, not position, so it can stand anywhere in the
    // conversation.
    const QString opened = _arguments.item.identity();
    for (const MailItem& message : _arguments.conversation)
        if (message.identity() != opened)
            others.append(message);
    return others;
}

bool MailDetailController::isOwnMessage(const MailItem& message) const
{
    return message.senderAddress().compare(_arguments.account.email(), Qt::CaseInsensitive) == 0;
}

QList<MailDetailMenuEntry> MailDetailController::menuEntries() const
{
    return mailDetailMenuEntries(currentItem(), _arguments.folders);
}

void MailDetailController::reply()
{
    spawn(compose(buildMailComposeTemplate(_arguments.item, MailComposeKind::reply)));
}

void MailDetailController::forward()
{
    spawn(compose(buildMailComposeTemplate(_arguments.item, MailComposeKind::forward)));
}

QCoro::Task<void> MailDetailController::replyAll()
{
    MailComposeTemplate draft;
    try {
        // Building this draft can fail with FormatException, whose text becomes the notice. The
        // wait on compose stays outside the try, so an error from there is not shown as a bad
        // draft.
        draft = buildMailComposeTemplate(_arguments.item, MailComposeKind::replyAll, _arguments.account.email());
    } catch (const FormatException& error) {
        if (_services.ui)
            _services.ui->notice(error.message());
        co_return;
    }
    co_await compose(std::move(draft));
}

QCoro::Task<void> MailDetailController::compose(MailComposeTemplate draft)
{
    UiPort* ui = _services.ui;
    // Callback and port are copied before the wait: the compose page can stay open longer than
    // this controller lives, and nothing after the wait touches a member.
    const auto onSent = _arguments.onSent;
    MailComposeRequest request{_arguments.account, _arguments.service, std::move(draft)};
    std::optional<bool> sent;
    try {
        sent = co_await ui->pushPage<bool>(composePage, std::move(request));
    } catch (const StateError&) {
        co_return;  // a window without the compose page: nothing opens
    }
    // An empty answer and false both skip the callback.
    if (sent == true && onSent)
        co_await onSent();
}

QCoro::Task<void> MailDetailController::openFlow(QString name, bool page)
{
    UiPort* ui = _services.ui;
    UiViewRequest request{name, MailMessageRequest{_arguments.account, _arguments.service, _arguments.item}};
    try {
        if (page)
            co_await ui->openPage(std::move(request));
        else
            co_await ui->openDialog(std::move(request));
    } catch (const StateError&) {
        // Not part of this build yet: nothing opens.
    }
}

QCoro::Task<void> MailDetailController::handleAction(QString action)
{
    if (action == u"reply_all") {
        co_await replyAll();
    } else if (action == u"print" || action == u"save_pdf") {
        co_await print(action == u"save_pdf");
    } else if (action == u"attachments") {
        co_await openFlow(attachmentsPage, true);
    } else if (action == u"unsubscribe") {
        co_await openFlow(unsubscribeView, false);
    } else if (action == u"move") {
        co_await move();
    } else if (_arguments.onAction) {
        // Values such as "star" or "archive" end up here. Just a delete answered with true closes
        // the screen; an empty or false answer leaves it open.
        const QPointer<MailDetailController> self(this);
        const std::optional<bool> done = co_await _arguments.onAction(action);
        if (self && action == u"delete" && done == true)
            Q_EMIT self->closeRequested();
    }
}

QCoro::Task<void> MailDetailController::move()
{
    const QPointer<MailDetailController> self(this);
    UiPort* ui = _services.ui;
    const QList<MailFolder> targets = mailMoveTargets(_arguments.item, _arguments.folders);
    QList<UiFolderChoice> choices;
    for (const MailFolder& folder : targets)
        choices.append(UiFolderChoice{folder.path, folder.displayName, QStringLiteral("folder")});
    const std::optional<QString> path = co_await ui->pickFolder(QStringLiteral("Move to folder"), choices);
    if (!path || !self)
        co_return;
    // targets is a local list, so this iterator stays valid through the wait on onMove below. A
    // path that matches no target ends the move without a notice.
    const auto chosen = std::find_if(targets.cbegin(), targets.cend(),
                                     [&](const MailFolder& folder) { return folder.path == *path; });
    if (chosen == targets.cend() || !_arguments.onMove)
        co_return;
    // The local copy keeps the callable alive for the whole wait, even if the controller and its
    // _arguments go away first.
    const auto onMove = _arguments.onMove;
    try {
        co_await onMove(*chosen);
    } catch (...) {
        if (self)
            ui->notice(QStringLiteral("Could not move message: ") + friendlyMailError(std::current_exception()));
        co_return;
    }
    if (self)
        Q_EMIT self->closeRequested();
}

QCoro::Task<void> MailDetailController::print(bool saveAsPdf)
{
    const QPointer<MailDetailController> self(this);
    // The check holds the guarded pointer by value, so it can still be called once the controller
    // is gone, and then answers false.
    co_await printOrSaveMail(_services, _arguments.item, saveAsPdf, QStringLiteral("mail_print_pdf"),
                             [self] { return !self.isNull(); });
}
