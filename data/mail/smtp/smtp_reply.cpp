/*
 * Turns the raw lines of one server reply into a code plus text, and reads the text of an EHLO
 * reply into a set of announced capabilities. Reply lines pass through a strict stage first:
 * parseSmtpReply checks code and separator on each line and throws on a mismatch, so
 * parseEhloReply works on text that has lost its code prefix. That second stage is lenient and
 * skips what it cannot read. The capability lookups then scan the lists it filled, and nothing is
 * shared between calls.
 */
#include "data/mail/smtp/smtp_reply.h"

#include "data/mail/smtp/smtp_errors.h"

#include <ostream>

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Splits at runs of blanks and tabs, so leading, trailing and doubled separators give no empty
// words: " SIZE  1000 " gives "SIZE" and "1000", and a blank line gives an empty list.
QList<QByteArray> words(QByteArrayView text)
{
    QList<QByteArray> out;
    qsizetype i = 0;
    while (i < text.size()) {
        while (i < text.size() && isBlank(text[i]))
            ++i;
        const qsizetype start = i;
        while (i < text.size() && !isBlank(text[i]))
            ++i;
        if (i > start)
            out.append(text.sliced(start, i - start).toByteArray());
    }
    return out;
}

}  // namespace

QByteArray SmtpReply::text() const { return lines.join(' '); }

void PrintTo(const SmtpReply& reply, std::ostream* out)
{
    *out << "SmtpReply(" << reply.code;
    for (const QByteArray& line : reply.lines)
        *out << " \"" << line.toStdString() << '"';
    *out << ')';
}

SmtpReply parseSmtpReply(const QList<QByteArray>& lines)
{
    if (lines.isEmpty())
        throw SmtpProtocolError(QStringLiteral("Empty SMTP reply"));
    SmtpReply reply;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        const bool last = i + 1 == lines.size();
        // The length test comes first because the digit tests index the first three bytes. Only
        // the first 80 bytes of a bad line go into the error text.
        if (line.size() < 3 || line[0] < '2' || line[0] > '5' || !isDigit(line[1]) || !isDigit(line[2]))
            throw SmtpProtocolError(QStringLiteral("Not an SMTP reply line: %1").arg(QString::fromUtf8(line.left(80))));
        const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
        if (i == 0)
            reply.code = code;
        else if (code != reply.code)
            throw SmtpProtocolError(QStringLiteral("SMTP reply lines with different codes (%1, %2)").arg(reply.code).arg(code));
        // A fourth byte must agree with the line's position: "250-SIZE 1000" is valid only before
        // the last line and yields "SIZE 1000". A line of exactly four bytes yields an empty text.
        if (line.size() > 3) {
            const char separator = line[3];
            if (last ? separator != ' ' : separator != '-')
                throw SmtpProtocolError(
                    QStringLiteral("Bad separator in SMTP reply line: %1").arg(QString::fromUtf8(line.left(80))));
            reply.lines.append(line.sliced(4));
        } else {
            if (!last)
                throw SmtpProtocolError(QStringLiteral("SMTP reply line without separator before the last line"));
            // A bare "250" still adds an entry, so the entries stay in step with the lines
            // received.
            reply.lines.append(QByteArray());
        }
    }
    return reply;
}

bool SmtpCapabilities::has(QByteArrayView keyword) const
{
    for (const QByteArray& k : keywords) {
        // Compares without case, so a caller may ask for "starttls" although the parser stores
        // upper case.
        if (QByteArrayView(k).compare(keyword, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

bool SmtpCapabilities::offersAuth(QByteArrayView mechanism) const
{
    for (const QByteArray& m : authMechanisms) {
        if (QByteArrayView(m).compare(mechanism, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

void PrintTo(const SmtpCapabilities& capabilities, std::ostream* out)
{
    *out << "SmtpCapabilities(" << capabilities.domain.toStdString() << "; "
         << capabilities.keywords.join(',').toStdString() << "; AUTH " << capabilities.authMechanisms.join(',').toStdString();
    if (capabilities.maxMessageBytes)
        *out << "; SIZE " << *capabilities.maxMessageBytes;
    *out << ')';
}

SmtpCapabilities parseEhloReply(const SmtpReply& reply)
{
    SmtpCapabilities capabilities;
    if (!reply.lines.isEmpty()) {
        const QList<QByteArray> first = words(reply.lines.front());
        if (!first.isEmpty())
            capabilities.domain = first.front();
    }
    // Starts at 1 because the first line carries the server's name, not a keyword.
    for (qsizetype i = 1; i < reply.lines.size(); ++i) {
        QList<QByteArray> parts = words(reply.lines[i]);
        if (parts.isEmpty())
            continue;
        QByteArray keyword = parts.takeFirst().toUpper();
        // The pre-standard form glues the first mechanism to the keyword: "AUTH=LOGIN PLAIN".
        if (keyword.startsWith("AUTH=")) {
            // "AUTH=LOGIN PLAIN" arrives here as keyword "AUTH=LOGIN" and parts "PLAIN";
            // afterwards the parts are "LOGIN", "PLAIN", as in the standard form. A lone "AUTH="
            // prepends an empty word, which the mechanism loop skips.
            parts.prepend(keyword.sliced(5));
            keyword = "AUTH";
        }
        // A server may send both AUTH forms; the keyword is then listed once while the mechanisms
        // of both lines are merged.
        if (!capabilities.keywords.contains(keyword))
            capabilities.keywords.append(keyword);
        if (keyword == "AUTH") {
            for (const QByteArray& part : parts) {
                const QByteArray mechanism = part.toUpper();
                if (!mechanism.isEmpty() && !capabilities.authMechanisms.contains(mechanism))
                    capabilities.authMechanisms.append(mechanism);
            }
        } else if (keyword == "SIZE" && !parts.isEmpty()) {
            bool ok = false;
            const qint64 size = parts.front().toLongLong(&ok);
            // A number that does not parse or overflows 64 bits leaves the limit unset, and so
            // does "SIZE 0", which in SMTP means that no fixed limit is announced.
            if (ok && size > 0)
                capabilities.maxMessageBytes = size;
        }
    }
    return capabilities;
}
