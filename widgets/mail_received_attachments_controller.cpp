/*
 * Fetches a message again, parses it, and decodes and saves its attachments one at a time. load()
 * has to succeed before save() does anything, because attachments are decoded from the parsed
 * message it stores. Both report through _state and changed(), and check after their wait that the
 * controller still exists before touching it.
 */
#include "widgets/mail_received_attachments_controller.h"

#include "data/mail/service/cpanel_mail_service.h"
#include "ui/ui_port.h"

#include <QPointer>
#include <QStringList>

const QString MailReceivedAttachmentsController::loadFailedText =
    QStringLiteral("Unable to load attachments safely. Refresh the message or check your internet connection.");
const QString MailReceivedAttachmentsController::saveFailedText = QStringLiteral(
    "Could not save this attachment. The file may be too large, blocked, or the destination is unavailable.");

MailReceivedAttachmentsController::MailReceivedAttachmentsController(MailMessageRequest request, UiPort* ui,
                                                                     QObject* parent)
    : QObject(parent), _request(std::move(request)), _ui(ui)
{
}

bool MailReceivedAttachmentsController::blocked(const ReceivedMailAttachment& attachment)
{
    return isBlockedReceivedFileName(attachment.fileName);
}

QString MailReceivedAttachmentsController::subtitle(const ReceivedMailAttachment& attachment)
{
    QStringList parts;
    if (attachment.mediaType)
        parts.append(*attachment.mediaType);
    // The test is whether a size is known, so a known size of 0 still reads "0 bytes".
    if (attachment.size)
        parts.append(QString::number(*attachment.size) + QStringLiteral(" bytes"));
    if (blocked(attachment))
        parts.append(QStringLiteral("Blocked executable type"));
    return parts.join(QStringLiteral(" \u00b7 "));
}

bool MailReceivedAttachmentsController::canSave(const ReceivedMailAttachment& attachment) const
{
    return !blocked(attachment) && !_state.savingId && _state.message;
}

QCoro::Task<void> MailReceivedAttachmentsController::load()
{
    const QPointer<MailReceivedAttachmentsController> self(this);
    const auto service = _request.service;
    // Only the flag and the error are reset here; the message and attachments of an earlier load
    // stay until new ones replace them.
    _state.loading = true;
    _state.error.reset();
    update();
    try {
        ReceivedMailMessage raw = co_await service->fetchSafeAttachmentMessage(_request.account, _request.message);
        if (!self)
            co_return;
        auto parsed = std::make_shared<const ParsedReceivedMailMessage>(raw);
        QList<ReceivedMailAttachment> attachments = describeReceivedAttachments(*parsed);
        // Parsing and listing are both done by now, so an exception in either leaves the former
        // message and list together as a matching pair.
        _state.message = std::move(parsed);
        _state.attachments = std::move(attachments);
        _state.loading = false;
        update();
    } catch (...) {
        if (!self)
            co_return;
        _state.loading = false;
        _state.error = loadFailedText;
        update();
    }
}

QCoro::Task<void> MailReceivedAttachmentsController::save(ReceivedMailAttachment attachment)
{
    // The same three conditions as canSave(), tested again so that the rule holds whatever state
    // the button is in.
    if (_state.savingId || !_state.message || blocked(attachment))
        co_return;
    const QPointer<MailReceivedAttachmentsController> self(this);
    UiPort* ui = _ui;
    // The message stays alive for the decoding even if the screen goes meanwhile.
    const std::shared_ptr<const ParsedReceivedMailMessage> message = _state.message;
    // Set before the first wait, so a second save asked for while the picker is open returns at
    // once.
    _state.savingId = attachment.fetchId;
    update();
    try {
        QByteArray bytes = decodeReceivedAttachment(*message, attachment);
        const std::optional<QString> saved = co_await ui->saveFile(UiSaveFileRequest{
            .title = QStringLiteral("Save attachment"),
            .suggestedName = attachment.fileName,
            .bytes = std::move(bytes),
        });
        // Closing the picker without saving gives no notice.
        if (saved && self)
            ui->notice(QStringLiteral("Attachment saved."));
    } catch (...) {
        if (self)
            ui->notice(saveFailedText);
    }
    if (!self)
        co_return;
    // Reached after a save, a cancelled picker and a failure alike; otherwise canSave() would stay
    // false for every row.
    _state.savingId.reset();
    update();
}
