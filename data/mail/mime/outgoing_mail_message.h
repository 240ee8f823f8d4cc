#pragma once

#include "data/mail/records/mail_recipients.h"
#include "data/mail/records/mail_send_records.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// Everything an outgoing message is made of, as the send operation checked it.
struct OutgoingMailContent {
    QString from;  // the account's trimmed address; no display name
    MailRecipientGroups recipients;
    QString subject;
    QString body;  // plain text
    QList<OutgoingMailAttachment> attachments{};
    bool requestReadReceipt = false;
    std::optional<QString> inReplyTo{};
    std::optional<QString> references{};
};

// One message rendered twice from the same build, so Date and Message-Id agree.
// Both 7-bit clean with CRLF line ends.
struct RenderedOutgoingMail {
    QByteArray transmitted;  // without the Bcc header: what DATA carries
    QByteArray sentCopy;     // with it: the sender's own copy
};

// multipart/alternative of text/plain and text/html (utf-8, quoted-printable),
// inside multipart/mixed with one base64 part per attachment when there are
// any. Every header value set here is cleaned with cleanMailHeaderText; the
// subject then reads back exactly as given (not trimmed, nothing in it read as
// an encoded word); the threading headers keep only well-formed message ids.
RenderedOutgoingMail renderOutgoingMail(const OutgoingMailContent& content);
// The same on a worker thread: a message may carry 20 MiB of attachments.
QCoro::Task<RenderedOutgoingMail> renderOutgoingMailAsync(OutgoingMailContent content);

// "&", "<", ">", the double quote and "'" as entities, in that order.
QString escapeMailHtml(const QString& text);
// "<p>" + the escaped body with every line feed as "<br>" + "</p>".
QString mailHtmlAlternative(const QString& body);

// A header value with no way to start another header: a line break (CRLF, CR or
// LF) and a tab become one blank; every other control character is removed.
QString cleanMailHeaderText(const QString& text);
// The "<left@right>" message ids in the text, in order; everything else dropped.
QStringList wellFormedMessageIds(const QString& text);
// The threading headers of a reply: In-Reply-To with the ids of `inReplyTo`,
// References with those of `references` followed by them. None when
// `inReplyTo` holds no well-formed id.
struct OutgoingThreadHeaders {
    QString inReplyTo;
    QString references;
};
std::optional<OutgoingThreadHeaders> outgoingThreadHeaders(const std::optional<QString>& inReplyTo,
                                                           const std::optional<QString>& references);

// CR, LF, backslash, slash and every other control character as "_"; nothing
// else changes.
QString cleanOutgoingAttachmentName(const QString& fileName);
// By the part of the cleaned name after its last "."; application/octet-stream
// without one, or for an extension not in the table.
QString outgoingAttachmentMediaType(const QString& cleanedName);
