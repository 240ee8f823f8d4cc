#pragma once

#include "data/mail/imap/imap_types.h"
#include "data/mail/mime/mime_mapping.h"
#include "data/mail/records/mail_item.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

// A message too large to fetch whole is listed from what is fetched apart: its
// header, its BODYSTRUCTURE and the parts its text may come from. Built into a
// message of the same shape, those map as the message itself would.

// Of a message listed apart, the header is fetched no further than this: far
// past any real header (mail servers cut theirs at 100 KiB or so), and what a
// sender may make the listing of one message cost.
inline constexpr qint64 kMaxHeaderBytesApart = 256 * 1024;

// One text part the record's text may be read from.
struct TextPartApart {
    QByteArray partId;   // in the structure, as the skeleton's contents are keyed
    QByteArray section;  // what to fetch: the part, or the TEXT of the message it is the whole body of
    qint64 bytes = 0;    // how far to fetch it: what the record can keep of its text, in its encoding
    bool html = false;

    friend bool operator==(const TextPartApart&, const TextPartApart&) = default;
};

// The text parts the mapping reads, a message at a time: first the message's
// own first text/plain and first text/html part (not attachments, unless the
// part is the message's whole body); then, for when those read blank, those
// of its first enclosed message; and so on down. A message with no text part
// of its own has an empty entry.
QList<QList<TextPartApart>> textPartsApart(const ImapBodyPart& structure);

// A message of the shape `structure` gives, with `header` (the message's own
// header block, as fetched) and, of its leaf parts, only the contents in
// `contents` (by part id, still transfer-encoded); every other part is empty.
// The header's own Content-Type, Content-Transfer-Encoding and
// Content-Disposition give way to those of the structure. A header that is not
// `headerComplete` was cut short by its fetch: its last field, which may go on
// past the cut, is left out.
QByteArray mimeSkeleton(QByteArrayView header, const ImapBodyPart& structure,
                        const QHash<QByteArray, QByteArray>& contents, bool headerComplete = true);

// What was fetched of a message listed apart.
struct MessageApart {
    FetchedMimeMessage page;  // its UID, flags and INTERNALDATE from the page
    QByteArray header;
    bool headerComplete = true;
    std::shared_ptr<const ImapBodyPart> structure;  // none: listed from its header alone
    QHash<QByteArray, QByteArray> contents;
    // The HTML part the mapping reads (htmlPartId) was cut short by its
    // fetch: its text is read as far as the cut shows it whole, but it is not
    // kept as the record's HTML.
    bool htmlCut = false;
    QByteArray htmlPartId;
};

// Of HTML cut short, what reads as the whole would: the rest from where an
// element whose text is not shown (a style, a script, a comment) or a tag
// begins and is not ended before the cut is left out, so that a style block
// or an inline image cut through never reads as the message's text. Bytes
// still in their transfer encoding (`encoding`, as BODYSTRUCTURE names it).
QByteArray cutHtmlBeforeUnendedMarkup(const QByteArray& content, QByteArrayView encoding);

// Its record, as mapMimeMessage gives it for the skeleton. Pure, for a worker.
MailItem mapMessageApart(const MessageApart& message, const QString& accountEmail, const QString& mailboxPath,
                         std::optional<qint64> uidValidity);
