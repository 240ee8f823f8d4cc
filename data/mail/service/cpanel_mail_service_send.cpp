// Sending: the common front, the SMTP submission and the Sent copy.

#include "data/mail/service/cpanel_mail_service.h"

#include "core/errors.h"
#include "data/mail/records/mail_folder_roles.h"

namespace {

// Counts the raw bytes of all attachments together, 20,971,520 at most. In base64 that much grows
// to about 28 million characters before line breaks.
constexpr qint64 kMaxAttachmentBytes = 20LL * 1024 * 1024;

}  // namespace

// Checks sizes and recipients before anything is sent, gathers the message into one content object
// and hands it to the account's transport. The remote ids go to Graph alone; the SMTP route
// carries threading through inReplyTo and references.
QCoro::Task<MailSendOutcome> CpanelMailService::send(MailAccount account, QString body, QString subject, QString to,
                                                     MailSendOptions options) const
{
    // A copy: the send outlives waits during which the caller may drop its service.
    const CpanelMailService service = *this;
    qint64 total = 0;
    for (const OutgoingMailAttachment& attachment : options.attachments)
        total += attachment.bytes.size();
    if (total > kMaxAttachmentBytes)
        throw MailConnectionException(QStringLiteral("Attachments exceed the 20 MB total size limit."));
    // Optional so that the object can be built inside the try and still be used after it. Bad
    // addresses surface as MailConnectionException, the same type as the size error above.
    std::optional<MailRecipientGroups> recipients;
    try {
        recipients.emplace(to, options.cc, options.bcc);
    } catch (const FormatException& error) {
        throw MailConnectionException(error.message());
    }
    OutgoingMailContent content{.from = account.email().trimmed(),
                                .recipients = std::move(*recipients),
                                .subject = std::move(subject),
                                .body = std::move(body),
                                .attachments = std::move(options.attachments),
                                .requestReadReceipt = options.requestReadReceipt,
                                .inReplyTo = std::move(options.inReplyTo),
                                .references = std::move(options.references)};
    if (account.usesGraphTransport())
        co_return co_await service._graphSend(std::move(account), std::move(content), std::move(options.replyToRemoteId),
                                              std::move(options.forwardOfRemoteId));
    co_return co_await service._smtpSend(std::move(account), std::move(content));
}

// Logs in, renders, submits the message and then files the Sent copy. Failures up to the server's
// reply are thrown; once the message is accepted, a problem with the copy only changes the
// outcome.
QCoro::Task<MailSendOutcome> CpanelMailService::_smtpSend(MailAccount account, OutgoingMailContent content) const
{
    // Without a token passed in, an OAuth account uses the configured source and may renew a token
    // refused with 535. The final true turns connection failures into a MailConnectionException
    // that names the server.
    SmtpHandle smtp = co_await _openSmtp(
        account, std::nullopt,
        {.refusedStartTls = QStringLiteral("SMTP server refused STARTTLS."),
         .noPasswordMechanism = QStringLiteral("The outgoing server does not offer password authentication."),
         .noXOAuth2 = QStringLiteral("Outgoing server does not support XOAUTH2."),
         .loginRejected = QStringLiteral(
             "The outgoing server rejected the login. Check the SMTP username, password or app-specific password.")},
        true);
    SmtpClient* client = smtp.get();

    std::exception_ptr failure;
    QByteArray sentCopy;
    try {
        // Sender and recipients are read before content is moved into the renderer.
        const QString from = content.from;
        const QStringList recipients = content.recipients.all();
        RenderedOutgoingMail rendered = co_await renderOutgoingMailAsync(std::move(content));
        sentCopy = std::move(rendered.sentCopy);
        const QByteArray data = std::move(rendered.transmitted);
        SmtpReply reply;
        // This inner try covers the submission alone. A timeout or a lost socket here may come
        // after the server took the message, so it is reported as uncertain rather than failed.
        try {
            reply = co_await _withSmtpTimeout(
                client, [client, from, recipients, data] { return client->sendMail(from, recipients, data); });
        } catch (const TimeoutException&) {
            throw MailDeliveryUncertainException(deliveryUncertainSentence());
        } catch (const SocketException&) {
            throw MailDeliveryUncertainException(deliveryUncertainSentence());
        }
        if (!reply.isPositive())
            throw MailConnectionException(QStringLiteral("The outgoing server rejected the message."));
    } catch (...) {
        failure = std::current_exception();
    }
    // The close needs co_await, which a catch handler does not allow, so it runs here before the
    // exception goes on.
    if (failure) {
        co_await _closeSmtp(client);
        std::rethrow_exception(failure);
    }

    // The SMTP connection stays open until the copy is settled, and is closed last.
    const MailSendOutcome outcome = co_await _saveSentCopy(std::move(account), std::move(sentCopy));
    // Reached whether or not the copy was stored, since _saveSentCopy turns its failures into an
    // outcome.
    co_await _closeSmtp(client);
    co_return outcome;
}

// Lists the folders, finds the Sent folder and appends the message over an IMAP session of its
// own. Exceptions stay inside, because an error after delivery could lead the user to send the
// mail twice.
QCoro::Task<MailSendOutcome> CpanelMailService::_saveSentCopy(MailAccount account, QByteArray message) const
{
    try {
        const QList<MailFolder> folders = co_await listFolders(account);
        const std::optional<MailFolder> sent = findSentMailFolder(folders);
        if (!sent)
            co_return MailSendOutcome::noSentFolder();
        ImapSession session = co_await _connectAndLogin(std::move(account));
        std::exception_ptr failure;
        try {
            // \Seen keeps the user's own sent mail from showing up as unread.
            co_await session.client->append(sent->path, std::move(message), {QByteArrayLiteral("\\Seen")});
        } catch (...) {
            failure = std::current_exception();
        }
        co_await _closeImap(session.client.get());
        // Goes to the outer catch, so a failed append ends as sentCopyFailed, but only after the
        // session is closed.
        if (failure)
            std::rethrow_exception(failure);
        co_return MailSendOutcome::savedCopy();
    } catch (...) {
        // The message went out; the outcome tells the user the copy is missing.
    }
    co_return MailSendOutcome::sentCopyFailed();
}
