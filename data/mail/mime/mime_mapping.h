#pragma once

#include "data/mail/records/mail_item.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <optional>

struct ImapMessageData;

// What one FETCH (UID FLAGS INTERNALDATE BODY.PEEK[]) gave for a message; plain
// values, so a page can be handed to a worker thread.
struct FetchedMimeMessage {
    std::optional<qint64> uid{};
    QStringList flags{};     // as sent, e.g. "\\Seen", "\\Flagged"
    QString internalDate{};  // "17-Jul-1996 02:44:25 -0700", possibly quoted; empty when none
    QByteArray raw{};        // the BODY[] literal

    friend bool operator==(const FetchedMimeMessage&, const FetchedMimeMessage&) = default;
};

// Takes the items above out of a parsed FETCH response (missing items stay empty).
FetchedMimeMessage fetchedMimeMessageFrom(const ImapMessageData& data);

// Turns a raw message into the record the program shows. Pure and thread-safe:
// every call parses with GMime objects of its own. Never throws on malformed
// input; what cannot be read stays at the record's empty values.
//
// `accountEmail` names the sender when the message names none. `mailboxPath`
// is stored exactly as given. Text parts are decoded from their transfer
// encoding and charset; the body is the first text/plain part that is not an
// attachment, else the text of the first such text/html part; a message with
// neither reads as its first enclosed message, and only then are attached
// messages searched. A NUL in a text part reads as U+FFFD. `sentAt` is UTC:
// the exact Date header, else INTERNALDATE, else none.
MailItem mapMimeMessage(const FetchedMimeMessage& message, const QString& accountEmail,
                        const QString& mailboxPath, std::optional<qint64> uidValidity);

// The same for a whole page, on a worker thread so that large messages never
// stall the UI thread. Items come back in the order of `messages`.
QCoro::Task<QList<MailItem>> mapMimeMessagesAsync(QList<FetchedMimeMessage> messages, QString accountEmail,
                                                  QString mailboxPath, std::optional<qint64> uidValidity);

// Most messages are read without building a MIME tree, the rest by GMime; the
// two always agree. Tests turn the quick reader off to compare them.
void setQuickMimeReaderAllowed(bool allowed);

// g_mime_init, once per process, safe to call from any thread. Other GMime users
// call this instead of g_mime_init so that initialisation never races.
void ensureGMimeInitialized();

// HTML bodies longer than this many UTF-16 units are not kept on the record.
inline constexpr qsizetype kMaxStoredHtmlBodyLength = 524'288;

// A record's text is cut at this many UTF-16 units, so that a page of huge
// bodies holds no more than its HTML may: some 300 pages of text, past what
// people write or read in a message.
inline constexpr qsizetype kMaxStoredBodyLength = 524'288;

// The text cut to kMaxStoredBodyLength (never inside a surrogate pair), trimmed.
QString boundedMailBody(QString text);

// At most this many bytes of a text part in `charset` (its Content-Type's
// label; empty when none) decode to one UTF-16 unit of its text, once line
// breaks are folded: how much of a part gives a text of a given length.
int maxTextBytesPerUnit(QByteArrayView charset);
