/*
 * Builds MIME messages from short descriptions and puts them into the mailboxes of a Dovecot test
 * server. One route writes files straight into the maildir, makes Dovecot index them and works out
 * which UIDs they got; the other hands a finished message to the server over its LMTP socket. The
 * helpers at the top turn text, addresses, attachments and flags into the bytes that both the mail
 * format and the maildir file names need. File and protocol errors detected here are thrown as
 * std::runtime_error, so a test stops at the seeding step rather than at a later check.
 */
#include "tests/support/mail_seed.h"

#include "tests/support/dovecot_server.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QHash>
#include <QLocalSocket>
#include <QLocale>
#include <QRandomGenerator>
#include <QTimeZone>
#include <QUrl>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <stdexcept>

namespace {

[[noreturn]] void fail(const QString& message) { throw std::runtime_error(message.toStdString()); }

bool isAscii(const QString& text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; });
}

// RFC 2047 encoded words of at most 45 input bytes each, split between characters.
QByteArray encodeWords(const QString& text)
{
    // 45 bytes become 60 base64 characters, and with the 12 of "=?UTF-8?B?" and "?=" a word has
    // 72, under the limit of 75.
    QList<QByteArray> words;
    QByteArray chunk;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A surrogate pair is taken whole, since half of one cannot be converted to UTF-8. The
        // loop's own ++i accounts for the first unit.
        const qsizetype width = text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        const QByteArray piece = text.mid(i, width).toUtf8();
        i += width - 1;
        if (chunk.size() + piece.size() > 45) {
            words << "=?UTF-8?B?" + chunk.toBase64() + "?=";
            chunk.clear();
        }
        chunk += piece;
    }
    if (!chunk.isEmpty())
        words << "=?UTF-8?B?" + chunk.toBase64() + "?=";
    // A line break plus a space folds the header. Decoders drop white space between adjacent
    // encoded words, so the text joins up again without a gap.
    return words.join("\r\n ");
}

QByteArray encodeText(const QString& text) { return isAscii(text) ? text.toUtf8() : encodeWords(text); }

// "Name <addr>, other@x" with non-ASCII display names encoded.
QByteArray encodeAddresses(const QString& list)
{
    // An ASCII list passes through untouched, including commas inside quoted names. Otherwise the
    // list is split at each comma, so display names in it must not contain one.
    if (isAscii(list))
        return list.toUtf8();
    QList<QByteArray> out;
    for (const QString& item : list.split(QLatin1Char(','))) {
        const QString trimmed = item.trimmed();
        const qsizetype angle = trimmed.indexOf(QLatin1Char('<'));
        if (angle > 0) {
            QString name = trimmed.left(angle).trimmed();
            // The quotes come off because an encoded word is not recognised inside a quoted
            // string.
            if (name.size() >= 2 && name.startsWith(QLatin1Char('"')) && name.endsWith(QLatin1Char('"')))
                name = name.mid(1, name.size() - 2);
            out << encodeText(name) + " " + trimmed.mid(angle).toUtf8();
        } else {
            out << trimmed.toUtf8();
        }
    }
    return out.join(", ");
}

// Reduces all line ends to '\n' first, so that an existing CRLF does not turn into "\r\r\n".
// "a\r\nb\rc" becomes "a\r\nb\r\nc\r\n", and empty text becomes a single CRLF.
QByteArray crlf(const QString& text)
{
    QByteArray bytes = text.toUtf8();
    bytes.replace("\r\n", "\n");
    bytes.replace('\r', '\n');
    bytes.replace("\n", "\r\n");
    if (!bytes.endsWith("\r\n"))
        bytes += "\r\n";
    return bytes;
}

QByteArray base64Lines(const QByteArray& data)
{
    const QByteArray encoded = data.toBase64();
    QByteArray out;
    // 76 characters is the MIME limit for a base64 line and holds 57 bytes. 58 bytes encode to 80
    // characters, so lines of 76 and 4; empty data gives no line at all.
    for (qsizetype i = 0; i < encoded.size(); i += 76)
        out += encoded.mid(i, 76) + "\r\n";
    return out;
}

// The counter makes boundaries differ within the process, so nested multiparts never share one.
// The random part makes a match with message text unlikely.
QByteArray boundary()
{
    static std::atomic<int> counter{0};
    return "=_qp_" + QByteArray::number(QRandomGenerator::global()->generate(), 16) + "_"
           + QByteArray::number(++counter);
}

// The body is sent unencoded, and the transfer encoding only states whether it has bytes above
// 127. Long lines are not wrapped.
QByteArray textPart(const QString& subtype, const QString& body)
{
    const QString text = body;
    return "Content-Type: text/" + subtype.toLatin1() + "; charset=utf-8\r\nContent-Transfer-Encoding: "
           + (isAscii(text) ? QByteArray("7bit") : QByteArray("8bit")) + "\r\n\r\n" + crlf(text);
}

// The result starts with its own Content-Type header, as a textPart does, so it can be nested in
// another multipart or follow the message head directly.
QByteArray multipart(const QByteArray& subtype, const QList<QByteArray>& parts)
{
    const QByteArray b = boundary();
    // The quotes are required, because a bare parameter value may not contain '='.
    QByteArray out = "Content-Type: multipart/" + subtype + "; boundary=\"" + b + "\"\r\n\r\n";
    for (const QByteArray& part : parts)
        out += "--" + b + "\r\n" + part + "\r\n";
    // The CRLF written before a delimiter belongs to the delimiter, so a part keeps its own last
    // line end. The trailing "--" marks the end of the multipart.
    out += "--" + b + "--\r\n";
    return out;
}

QByteArray attachmentPart(const SeedAttachment& a)
{
    QByteArray name = encodeText(a.fileName);
    // Affects ASCII names only, since encoded words contain no quotes.
    name.replace('"', "\\\"");
    QByteArray part = "Content-Type: " + a.mimeType.toLatin1() + "; name=\"" + name + "\"\r\n";
    part += "Content-Transfer-Encoding: base64\r\n";
    part += QByteArray(a.contentId.isEmpty() ? "Content-Disposition: attachment" : "Content-Disposition: inline");
    // A non-ASCII name needs the extended parameter form with percent-encoded UTF-8: "é.txt"
    // becomes utf-8''%C3%A9.txt.
    if (isAscii(a.fileName))
        part += "; filename=\"" + name + "\"\r\n";
    else
        part += "; filename*=utf-8''" + QUrl::toPercentEncoding(a.fileName) + "\r\n";
    if (!a.contentId.isEmpty())
        part += "Content-ID: <" + a.contentId.toLatin1() + ">\r\n";
    return part + "\r\n" + base64Lines(a.data);
}

// A fixed date keeps messages without one the same from run to run.
QDateTime defaultDate() { return QDateTime(QDate(2024, 3, 1), QTime(9, 0), QTimeZone::utc()); }

QByteArray rfc5322Date(const QDateTime& when)
{
    const int offset = when.offsetFromUtc();
    // The sign is written separately, so hours and minutes come from the absolute value: -12600
    // seconds is 210 minutes and gives "-0330".
    const int minutes = std::abs(offset) / 60;
    // The C locale gives the English day and month names the format requires, whatever the
    // system's language.
    return QLocale::c().toString(when, QStringLiteral("ddd, dd MMM yyyy hh:mm:ss")).toLatin1() + " "
           + (offset < 0 ? "-" : "+") + QByteArray::number(minutes / 60).rightJustified(2, '0')
           + QByteArray::number(minutes % 60).rightJustified(2, '0');
}

// Maildir info letters of the system flags, in ASCII order; keywords apart.
QByteArray maildirFlags(const QStringList& flags, QStringList* keywords)
{
    static const QHash<QString, char> letters = {{QStringLiteral("\\draft"), 'D'},   {QStringLiteral("\\flagged"), 'F'},
                                                 {QStringLiteral("\\answered"), 'R'}, {QStringLiteral("\\seen"), 'S'},
                                                 {QStringLiteral("\\deleted"), 'T'}};
    QByteArray out;
    for (const QString& flag : flags) {
        // The keys are lower case, so "\Seen" and "\seen" both match. A backslash flag missing
        // from the table is dropped. {"\Seen", "\Flagged", "work"} returns "FS" and adds the
        // keyword "work".
        const auto found = letters.constFind(flag.toLower());
        if (found != letters.constEnd()) {
            if (!out.contains(*found))
                out += *found;
        } else if (!flag.startsWith(QLatin1Char('\\'))) {
            keywords->append(flag);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

void setOwnerAndTime(const QString& path, const DovecotServer& server, const QDateTime& when)
{
    const QByteArray native = QFile::encodeName(path);
    // With mode 0600 only the owner can open the file, so it has to belong to the server's mail
    // user and not to the user running the test.
    if (::chown(native.constData(), server.mailUid(), server.mailGid()) != 0 || ::chmod(native.constData(), 0600) != 0)
        fail(QStringLiteral("cannot set owner of %1").arg(path));
    // Dovecot's maildir takes the internal date from the file's modification time.
    const timeval times[2] = {{static_cast<time_t>(when.toSecsSinceEpoch()), 0},
                              {static_cast<time_t>(when.toSecsSinceEpoch()), 0}};
    ::utimes(native.constData(), times);
}

// Reads one (possibly multi-line) SMTP/LMTP reply.
QByteArray readReply(QLocalSocket& socket, QByteArray& buffer)
{
    // One deadline covers the whole reply, so a server that sends line after line cannot stretch
    // it.
    QDeadlineTimer deadline(60000);
    QByteArray reply;
    for (;;) {
        const qsizetype eol = buffer.indexOf("\r\n");
        if (eol >= 0) {
            const QByteArray line = buffer.left(eol);
            // Bytes after this line stay in the caller's buffer for the next call.
            buffer.remove(0, eol + 2);
            reply += line + "\n";
            // A '-' after the three-digit code announces another line: "250-PIPELINING" goes on,
            // "250 OK" ends the reply.
            if (line.size() < 4 || line.at(3) != '-')
                return reply;
            continue;
        }
        if (deadline.hasExpired() || !socket.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
            fail(QStringLiteral("LMTP: no reply (%1)").arg(QString::fromUtf8(reply)));
        buffer += socket.readAll();
    }
}

void expect(QLocalSocket& socket, QByteArray& buffer, const QByteArray& send, char expected)
{
    // With nothing to send it only waits for a reply, as for the greeting after connecting.
    if (!send.isEmpty()) {
        socket.write(send);
        socket.flush();
    }
    const QByteArray reply = readReply(socket, buffer);
    // Only the first digit is compared, which is the class of the reply: '2' for done, '3' for go
    // on with the data.
    if (reply.isEmpty() || reply.at(0) != expected)
        fail(QStringLiteral("LMTP refused: %1").arg(QString::fromUtf8(reply).trimmed()));
}

}  // namespace

namespace mailseed {

QByteArray buildMessage(const SeedMessage& m)
{
    // A raw message is used byte for byte, and the other content fields are ignored.
    if (!m.raw.isEmpty())
        return m.raw;
    static std::atomic<int> counter{0};
    const QDateTime when = m.date.isValid() ? m.date : defaultDate();
    QByteArray head;
    head += "From: " + encodeAddresses(m.from) + "\r\n";
    if (!m.to.isEmpty())
        head += "To: " + encodeAddresses(m.to) + "\r\n";
    if (!m.cc.isEmpty())
        head += "Cc: " + encodeAddresses(m.cc) + "\r\n";
    head += "Subject: " + encodeText(m.subject) + "\r\n";
    head += "Date: " + rfc5322Date(when) + "\r\n";
    // Process id, counter and random number keep generated ids apart, also between test processes
    // running at once. A given id comes without angle brackets, which are added below.
    const QByteArray id = m.messageId.isEmpty()
                              ? "seed-" + QByteArray::number(::getpid()) + "-" + QByteArray::number(++counter) + "-"
                                    + QByteArray::number(QRandomGenerator::global()->generate(), 16) + "@example.test"
                              : m.messageId.toUtf8();
    head += "Message-ID: <" + id + ">\r\n";
    if (!m.inReplyTo.isEmpty())
        head += "In-Reply-To: <" + m.inReplyTo.toUtf8() + ">\r\n";
    // Copied as it is, so unlike the two ids above it must already contain its angle brackets.
    if (!m.references.isEmpty())
        head += "References: " + m.references.toUtf8() + "\r\n";
    // An entry is a complete "Name: value" without a line end, and it is not encoded.
    for (const QString& header : m.extraHeaders)
        head += header.toUtf8() + "\r\n";
    // No blank line follows, because the body starts with its own Content-Type header and brings
    // the blank line after it.
    head += "MIME-Version: 1.0\r\n";

    // Plain text comes first because readers prefer the last alternative they can show. With an
    // HTML body, an image that has a content id and a PDF, the result is
    // mixed(related(alternative(plain, html), image), PDF).
    QByteArray body = m.htmlBody.isEmpty()
                          ? textPart(QStringLiteral("plain"), m.textBody)
                          : multipart("alternative", {textPart(QStringLiteral("plain"), m.textBody),
                                                      textPart(QStringLiteral("html"), m.htmlBody)});
    QList<QByteArray> inlineParts;
    QList<QByteArray> attached;
    // A content id makes a part inline only when there is HTML that can refer to it; otherwise the
    // part goes with the ordinary attachments.
    for (const SeedAttachment& a : m.attachments)
        (a.contentId.isEmpty() || m.htmlBody.isEmpty() ? attached : inlineParts) << attachmentPart(a);
    if (!inlineParts.isEmpty())
        body = multipart("related", QList<QByteArray>{body} + inlineParts);
    if (!attached.isEmpty())
        body = multipart("mixed", QList<QByteArray>{body} + attached);
    return head + body;
}

QList<SeedMessage> numberedMessages(int count, const QString& subjectPrefix, QDateTime first)
{
    const QDateTime start = first.isValid() ? first : defaultDate();
    QList<SeedMessage> out;
    out.reserve(count);
    for (int i = 1; i <= count; ++i) {
        SeedMessage m;
        m.subject = QStringLiteral("%1 %2").arg(subjectPrefix).arg(i);
        m.textBody = QStringLiteral("Body of %1 %2.").arg(subjectPrefix).arg(i);
        // Messages are one minute apart, so without a start date the third one is at 09:02 and
        // sorting by date follows the numbers.
        m.date = start.addSecs(60LL * (i - 1));
        out << m;
    }
    return out;
}

// Returns the new UIDs in the order of `messages`. Nothing else may add mail to the folder during
// the call, because the UIDs are found by position.
QList<quint32> appendMessages(const DovecotServer& server, const QString& user, const QString& folder,
                              const QList<SeedMessage>& messages)
{
    if (messages.isEmpty())
        return {};
    const QString dir = server.folderDirectory(user, folder);
    static std::atomic<int> sequence{0};
    // Message i is named with base + i / 1000000 seconds and i % 1000000 microseconds, so the
    // times rise strictly within a batch. A second call in the same second may repeat them, but
    // the earlier files already have their UIDs from the search below.
    const qint64 base = QDateTime::currentSecsSinceEpoch();
    // Index-aligned with `messages`. System flags travel in the file name, while keywords are
    // added after indexing.
    QList<QStringList> keywords;
    for (qsizetype i = 0; i < messages.size(); ++i) {
        const SeedMessage& m = messages.at(i);
        const QByteArray bytes = buildMessage(m);
        QStringList extra;
        const QByteArray flags = maildirFlags(m.flags, &extra);
        keywords << extra;
        // Dovecot gives new files their UIDs in the order of the time in their
        // names (seconds, then the M<microseconds> part).
        const QString name = QStringLiteral("%1.M%2P%3Q%4.qpseed,S=%5:2,%6")
                                 .arg(base + i / 1000000)
                                 .arg(i % 1000000)
                                 .arg(::getpid())
                                 .arg(++sequence)
                                 .arg(bytes.size())
                                 .arg(QString::fromLatin1(flags));
        // Written in tmp and then renamed, so Dovecot never sees a partial file or one with the
        // wrong owner or date.
        const QString temp = dir + QStringLiteral("/tmp/") + name;
        QFile file(temp);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            fail(QStringLiteral("cannot write %1").arg(temp));
        // Closing writes out what is still buffered. It has to happen before the time is set, or
        // that write would change the modification time again.
        file.close();
        setOwnerAndTime(temp, server, m.date.isValid() ? m.date : defaultDate());
        // Goes to cur and not to new, since the name already carries flags.
        if (::rename(QFile::encodeName(temp).constData(), QFile::encodeName(dir + QStringLiteral("/cur/") + name).constData()) != 0)
            fail(QStringLiteral("cannot move %1 into cur").arg(temp));
    }

    // Searching syncs the folder, so Dovecot indexes the new files now.
    const QList<QByteArray> lines =
        server.doveadm({QStringLiteral("search"), QStringLiteral("-u"), user, QStringLiteral("mailbox"), folder,
                        QStringLiteral("all")})
            .trimmed()
            .split('\n');
    QList<quint32> all;
    for (const QByteArray& line : lines) {
        const QList<QByteArray> fields = line.trimmed().split(' ');
        // The UID is the last field of a result line. Empty output still splits into one empty
        // line, which has too few fields and is skipped.
        if (fields.size() >= 2)
            all << fields.last().toUInt();
    }
    std::sort(all.begin(), all.end());
    if (all.size() < messages.size())
        fail(QStringLiteral("Dovecot indexed %1 of %2 seeded messages in %3").arg(all.size()).arg(messages.size()).arg(folder));
    // New files get the highest UIDs, so the tail of the sorted list is this batch. With UIDs 1 to
    // 5 present and 3 messages added, mid(5) yields 6, 7 and 8.
    const QList<quint32> uids = all.mid(all.size() - messages.size());

    // Messages with the same keyword list share one addFlags call, which saves a call per message
    // in large batches.
    std::map<QStringList, QList<quint32>> byKeywords;
    for (qsizetype i = 0; i < uids.size(); ++i)
        if (!keywords.at(i).isEmpty())
            byKeywords[keywords.at(i)] << uids.at(i);
    for (const auto& [words, set] : byKeywords)
        server.addFlags(user, folder, set, words);
    return uids;
}

quint32 appendMessage(const DovecotServer& server, const QString& user, const QString& folder,
                      const SeedMessage& message)
{
    return appendMessages(server, user, folder, {message}).value(0);
}

void deliverLmtp(const DovecotServer& server, const QString& recipient, const QByteArray& message,
                 const QString& sender)
{
    QLocalSocket socket;
    socket.connectToServer(server.lmtpSocketPath());
    if (!socket.waitForConnected(10000))
        fail(QStringLiteral("LMTP: cannot connect: %1").arg(socket.errorString()));
    QByteArray buffer;
    expect(socket, buffer, {}, '2');
    expect(socket, buffer, "LHLO seed.example.test\r\n", '2');
    expect(socket, buffer, "MAIL FROM:<" + sender.toUtf8() + ">\r\n", '2');
    expect(socket, buffer, "RCPT TO:<" + recipient.toUtf8() + ">\r\n", '2');
    expect(socket, buffer, "DATA\r\n", '3');
    QByteArray data = message;
    // Bare '\n' becomes CRLF without doubling the '\r' of existing ones.
    data.replace("\r\n", "\n").replace("\n", "\r\n");
    // Lines that start with a dot get a second one, which the receiver removes; otherwise a line
    // with a single dot would end the message early. The first line has no CRLF before it, so the
    // replacement below misses it.
    if (data.startsWith('.'))
        data.prepend('.');
    data.replace("\r\n.", "\r\n..");
    // The final dot ends the data only at the start of a line.
    if (!data.endsWith("\r\n"))
        data += "\r\n";
    // LMTP answers the data once per accepted recipient, so with one recipient a single reply is
    // read here.
    expect(socket, buffer, data + ".\r\n", '2');
    // The message is already accepted at this point, so the answer to QUIT is not awaited.
    socket.write("QUIT\r\n");
    socket.flush();
    socket.disconnectFromServer();
}

}  // namespace mailseed
