#pragma once

#include "data/mail/imap/imap_types.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QList>

// A message too large to fetch whole is listed from what is fetched apart: its
// header, its BODYSTRUCTURE and the parts its text may come from. Built into a
// message of the same shape, those map as the message itself would.

// The text/plain and text/html parts the record's text may be read from, by
// fetch id, in the message's order: not attachments (unless the part is a
// message's whole body), enclosed messages searched too. At most `limit`.
QList<QByteArray> textPartsToFetch(const ImapBodyPart& structure, int limit);

// A message of the shape `structure` gives, with `header` (the message's own
// header block, as fetched) and, of its leaf parts, only the contents in
// `contents` (by fetch id, still transfer-encoded); every other part is empty.
// The header's own Content-Type, Content-Transfer-Encoding and
// Content-Disposition give way to those of the structure.
QByteArray mimeSkeleton(QByteArrayView header, const ImapBodyPart& structure,
                        const QHash<QByteArray, QByteArray>& contents);
