#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <optional>

// A reader for the shape most mail has: headers of printable ASCII, each read
// header once, plain Content-Type and Content-Disposition values, exact
// boundary lines, no enclosed messages. It finds what the list needs (the
// headers and the first text/plain and text/html body parts) without building
// a MIME tree, and declines everything else, which the full parser then reads.
// What it gives must always equal what the full parser gives.

// One body part as it lies in the message: its bytes still transfer-encoded.
struct QuickMimeText {
    enum class Encoding { identity, quotedPrintable, base64 };
    QByteArrayView content;
    Encoding encoding = Encoding::identity;
    QByteArray charset;  // trimmed and in lower case; empty when none

    friend bool operator==(const QuickMimeText&, const QuickMimeText&) = default;
};

struct QuickMimeMessage {
    // Header values as they follow the colon, folds included; null when absent.
    QByteArrayView from, replyTo, to, cc, subject, date;
    QByteArrayView messageId, inReplyTo, references, listUnsubscribe, listId, dispositionNotificationTo;
    std::optional<QuickMimeText> plain, html;
};

// None when the message is not of that shape. The views point into `raw`.
std::optional<QuickMimeMessage> readQuickMime(QByteArrayView raw);

// One mailbox of an address list of the plain forms "addr@example.com",
// "<addr@example.com>", "Name Words <addr@...>" and "\"Quoted Name\" <addr@...>".
struct QuickMailbox {
    QByteArray address;
    std::optional<QByteArray> phrase;  // the name as written, without its quotes
    bool quoted = false;               // a quoted name reads as it stands; others are decoded

    friend bool operator==(const QuickMailbox&, const QuickMailbox&) = default;
};

// None when the list holds anything else (groups, comments, quoted local
// parts, international domains, stray separators).
std::optional<QList<QuickMailbox>> readQuickAddressList(QByteArrayView value);

// The start of the next line after `at` that begins with "--", or the end of
// `text`: where a boundary line can be. Dashes are rare in text and absent from
// base64, so this passes over most content in long strides.
qsizetype nextMimeDashLine(QByteArrayView text, qsizetype at);
