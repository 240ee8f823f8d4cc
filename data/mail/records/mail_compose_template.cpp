/*
 * Builds the text and threading fields that a reply or forward draft opens with from one stored
 * message. The forward branch returns early, leaving recipients and reply threading unset. Both
 * reply kinds share the closing steps for subject, quote and threading, and differ only in how the
 * recipients are found.
 */
#include "data/mail/records/mail_compose_template.h"

#include "data/mail/records/mail_item.h"
#include "data/mail/records/mail_recipients.h"

QString mailReplySubject(const QString& subject)
{
    // A subject shorter than three characters is compared whole, so an empty one becomes "Re: ".
    // "RE: Lunch" stays as it is, while "Fwd: Lunch" becomes "Re: Fwd: Lunch".
    return subject.left(3).compare(QLatin1String("re:"), Qt::CaseInsensitive) == 0 ? subject
                                                                                    : QStringLiteral("Re: ") + subject;
}

MailComposeTemplate buildMailComposeTemplate(const MailItem& message, MailComposeKind kind, const QString& ownAddress,
                                             const MailComposeTemplateOptions& options)
{
    // A substitute subject also shows in the Subject line of the forwarded header block.
    const QString subject =
        message.subject().isEmpty() && !options.emptySubject.isEmpty() ? options.emptySubject : message.subject();
    MailComposeTemplate draft;
    if (kind == MailComposeKind::forward) {
        draft.subject = QStringLiteral("Fwd: ") + subject;
        draft.body = QStringLiteral("\n\n---------- Forwarded message ----------\nFrom: ") + message.senderAddress()
                     + QStringLiteral("\nDate: ") + message.time() + QStringLiteral("\nSubject: ") + subject
                     + QStringLiteral("\n\n") + message.body();
        draft.forwardOfRemoteId = message.remoteId();
        return draft;
    }
    if (kind == MailComposeKind::replyAll) {
        const MailRecipientGroups groups = replyAllRecipients(
            ownAddress, ReplyAllSource{.senderAddress = message.senderAddress(),
                                       .replyToAddress = message.replyToAddress(),
                                       .to = message.toAddresses(),
                                       .cc = message.ccAddresses()});
        draft.to = groups.to().join(QStringLiteral(", "));
        draft.cc = groups.cc().join(QStringLiteral(", "));
    } else {
        draft.to = message.replyToAddress().isEmpty() ? message.senderAddress() : message.replyToAddress();
    }
    draft.subject = mailReplySubject(subject);
    QString quoted = message.body();
    // Marks each line after the first; the first gets its mark from the "wrote:" text below.
    // "a\nb" ends up as "> a\n> b".
    quoted.replace(u'\n', QStringLiteral("\n> "));
    draft.body = QStringLiteral("\n\nOn ") + message.time() + QStringLiteral(", ") + message.sender()
                 + QStringLiteral(" wrote:\n> ") + quoted;
    draft.inReplyTo = message.messageId();
    draft.references = message.references();
    draft.replyToRemoteId = message.remoteId();
    return draft;
}
