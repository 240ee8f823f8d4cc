/*
 * Holds the text and progress of one reply and sends it in a coroutine. send checks the text and
 * the address, raises the sending flag, awaits the mail service, clears the text and awaits the
 * callback before the flag drops. The controller may be destroyed during either wait, so a guarded
 * pointer is checked before its members are touched again.
 */
#include "widgets/inline_reply_box_controller.h"

#include "core/errors.h"
#include "data/mail/records/mail_compose_template.h"
#include "data/mail/records/mail_recipients.h"
#include "data/mail/service/cpanel_mail_service.h"
#include "widgets/mail_send_failure_notice.h"

#include <QPointer>

using namespace std::chrono_literals;

InlineReplyBoxController::InlineReplyBoxController(MailAccount account, std::shared_ptr<const CpanelMailService> service,
                                                   MailItem message, SentCallback onSent, UiPort* ui, QObject* parent)
    : QObject(parent), _account(std::move(account)), _service(std::move(service)), _message(std::move(message)),
      _onSent(std::move(onSent)), _ui(ui)
{
}

QString InlineReplyBoxController::recipient() const
{
    return _message.replyToAddress().isEmpty() ? _message.senderAddress() : _message.replyToAddress();
}

void InlineReplyBoxController::setReply(const QString& text)
{
    // A repeat of the same text emits nothing and leaves the sent mark up.
    if (text == _state.reply)
        return;
    _state.reply = text;
    _state.sent = false;
    Q_EMIT changed();
}

QCoro::Task<void> InlineReplyBoxController::send()
{
    // Only this copy is trimmed; the state keeps the text as typed.
    const QString text = _state.reply.trimmed();
    const QString to = recipient();
    if (text.isEmpty() || _state.sending)
        co_return;
    UiPort* ui = _ui;
    if (!isValidMailAddress(to)) {
        // The parser words what is wrong with the address; a silent button would leave the user guessing.
        try {
            // Built only for its exception: if the parser accepts what the check above refused,
            // the general notice is shown instead.
            const MailRecipientGroups recipients(to);
            ui->notice(QStringLiteral("Invalid recipient email address: ") + to);
        } catch (const FormatException& error) {
            ui->notice(error.message());
        }
        co_return;
    }
    QPointer<InlineReplyBoxController> self(this);
    _state.sending = true;
    Q_EMIT changed();

    // These copies keep the service and the callback alive until the coroutine ends, even if the
    // controller goes first.
    std::shared_ptr<const CpanelMailService> service = _service;
    SentCallback onSent = _onSent;
    MailSendOutcome outcome;
    try {
        // Thrown inside the try, so that a missing service ends like a failed send, with a notice
        // and the flag reset.
        if (!service)
            throw StateError(QStringLiteral("The reply box has no mail service"));
        outcome = co_await service->send(_account, text, mailReplySubject(_message.subject()), to,
                                         {.inReplyTo = _message.messageId(),
                                          .references = _message.references(),
                                          .replyToRemoteId = _message.remoteId()});
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        if (!self)
            co_return;
        // The reply text is not cleared on this path, so the user can send it again.
        ui->showSnackBar(mailSendFailureNotice(failure, QStringLiteral("Reply not sent: ")));
        _state.sending = false;
        Q_EMIT changed();
        co_return;
    }
    if (!self)
        co_return;
    // The sending flag stays up until the callback is done, so the mark can show while the field
    // is still disabled.
    _state.reply.clear();
    _state.sent = true;
    Q_EMIT changed();
    if (!outcome.savedToSent && outcome.notice)
        ui->showSnackBar(UiSnackBar{.text = *outcome.notice, .duration = 9s});
    if (onSent) {
        try {
            co_await onSent();
        } catch (...) {
            // The reply has already gone, so a failed refresh gets its own wording and leaves the
            // sent mark alone.
            if (self)
                ui->notice(QStringLiteral("Reply sent. Mail refresh failed; pull to refresh."));
        }
    }
    if (self) {
        _state.sending = false;
        Q_EMIT changed();
    }
}
