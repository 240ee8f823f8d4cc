// The whole message again, for saving its attachments.

#include "data/mail/service/cpanel_mail_service.h"
#include "data/mail/service/cpanel_mail_service_session.h"

#include "core/errors.h"
#include "data/mail/imap/imap_errors.h"

#include <limits>

// Downloads one message again in full so its attachments can be saved, over Graph or IMAP
// depending on the account. The IMAP path checks the stored ids, selects the mailbox, compares
// UIDVALIDITY, asks for the size and only then fetches the body. That order matters: a UID means
// nothing under another UIDVALIDITY, and the size check turns away a large message before its
// download starts.
QCoro::Task<ReceivedMailMessage> CpanelMailService::fetchSafeAttachmentMessage(MailAccount account,
                                                                               MailItem item) const
{
    if (account.usesGraphTransport())
        co_return co_await _graphFetchSafeAttachmentMessage(std::move(account), std::move(item));
    const qint64 uid = item.uid().value_or(0);
    const qint64 uidValidity = item.uidValidity().value_or(0);
    const QString path = item.mailboxPath();
    // A missing id became 0 above and is refused here. The upper bound protects the later cast to
    // quint32: 4294967296 would turn into 0.
    if (uid <= 0 || uid > std::numeric_limits<quint32>::max() || uidValidity <= 0 || path.trimmed().isEmpty())
        throw FormatException(
            QStringLiteral("Cannot safely load attachments for this older message. Refresh first."));
    co_return co_await _withImapSession(
        std::move(account),
        [path, uidValidity, uid = quint32(uid)](ImapClient& client) -> QCoro::Task<ReceivedMailMessage> {
            const FormatException tooLarge(QStringLiteral("Email is too large to preview safely."));
            const ImapMailboxInfo info = co_await client.select(mail_session::mailboxToSelect(path));
            if (!info.uidValidity || qint64(*info.uidValidity) != uidValidity)
                throw FormatException(QStringLiteral("Mailbox changed on server. Refresh the message before saving."));
            const ImapSequenceSet set = ImapSequenceSet::single(uid);
            const auto sized = mail_session::onlyMessageWithUid(co_await client.uidFetch(set, "(UID RFC822.SIZE BODYSTRUCTURE)"), uid);
            if (!sized)
                throw FormatException(QStringLiteral("Message was moved or deleted on server."));
            // An unreported size is refused just like one over the limit.
            if (!sized->rfc822Size || *sized->rfc822Size > quint64(kMaxReceivedMessageBytes))
                throw FormatException(
                    QStringLiteral("Attachment preview unavailable: email size is unknown or too large."));

            // Capped while it is read: a bigger literal is refused when announced.
            client.setMaxLiteralBytes(kMaxReceivedMessageBytes);
            QList<ImapMessageData> fetched;
            try {
                // PEEK keeps the server from marking the message as read.
                fetched = co_await client.uidFetch(set, "(UID BODY.PEEK[])");
            } catch (const ImapLiteralTooLarge&) {
                throw tooLarge;
            }
            const auto whole = mail_session::onlyMessageWithUid(fetched, uid);
            const std::optional<QByteArray> raw = whole ? whole->section() : std::nullopt;
            if (!raw)
                throw FormatException(QStringLiteral("Message changed while loading attachments."));
            // This reply did not ask for a size, so the earlier one normally stands in; the bytes
            // received are measured as well.
            const quint64 reported = whole->rfc822Size.value_or(*sized->rfc822Size);
            if (reported > quint64(kMaxReceivedMessageBytes) || raw->size() > kMaxReceivedMessageBytes)
                throw tooLarge;
            co_return ReceivedMailMessage(*raw);
        });
}
