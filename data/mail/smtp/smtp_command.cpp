/*
 * Builds each outgoing command as a name for error texts, the bytes to write and a separate log
 * line. Arguments are checked before they are joined into the text, and commands without secrets
 * go through plain(), which logs their text as it is. auth() and saslResponse() call line()
 * directly so that they can log a mask instead. The SASL helpers make the base64 that auth()
 * accepts, and smtpDataPayload() frames the message body.
 */
#include "data/mail/smtp/smtp_command.h"

#include "core/errors.h"

#include <QHostAddress>

namespace {

// Printable ASCII other than blank and angle brackets.
void requireSafeArgument(const QString& value, const char* what)
{
    // An empty address stops here too, so path() cannot produce "MAIL FROM:<>".
    if (value.isEmpty())
        throw ArgumentError(QStringLiteral("Empty SMTP %1").arg(QLatin1String(what)));
    for (const QChar c : value) {
        const char16_t u = c.unicode();
        // Whatever passes is plain ASCII, so the later toLatin1() calls lose nothing.
        if (u <= 0x20 || u >= 0x7f || u == '<' || u == '>')
            throw ArgumentError(QStringLiteral("An SMTP %1 holds a character that cannot be sent").arg(QLatin1String(what)));
    }
}

SmtpCommand line(QByteArray name, QByteArray text, QString logLine)
{
    return SmtpCommand{std::move(name), text + "\r\n", std::move(logLine)};
}

SmtpCommand plain(QByteArray name, QByteArray text)
{
    // The log copies text, so this must run before text is moved into line().
    QString log = QStringLiteral("C: ") + QString::fromLatin1(text);
    return line(std::move(name), std::move(text), std::move(log));
}

SmtpCommand path(QByteArray verb, const QString& address)
{
    requireSafeArgument(address, "address");
    return plain(verb, verb + ":<" + address.toLatin1() + '>');
}

void requireNo(const QString& value, QChar separator, const char* mechanism)
{
    if (value.contains(separator))
        throw ArgumentError(QStringLiteral("%1 values cannot contain control bytes").arg(QLatin1String(mechanism)));
}

}  // namespace

SmtpCommand SmtpCommand::ehlo(const QString& clientName)
{
    QString name = clientName.trimmed();
    QHostAddress address;
    // Only a numeric address parses; a host name stays as it is, and both forms go through the
    // check below.
    if (address.setAddress(name)) {
        name = address.protocol() == QAbstractSocket::IPv6Protocol
                   ? QStringLiteral("[IPv6:") + address.toString() + QLatin1Char(']')
                   : QLatin1Char('[') + address.toString() + QLatin1Char(']');
    }
    requireSafeArgument(name, "client name");
    return plain("EHLO", "EHLO " + name.toLatin1());
}

SmtpCommand SmtpCommand::startTls() { return plain("STARTTLS", "STARTTLS"); }

SmtpCommand SmtpCommand::auth(QByteArrayView mechanism, QByteArrayView initialResponse)
{
    const QString name = QString::fromLatin1(mechanism);
    requireSafeArgument(name, "mechanism");
    QByteArray text = "AUTH " + mechanism.toByteArray();
    // Taken before the response is appended, so the credential never enters the log string.
    QString log = QStringLiteral("C: ") + QString::fromLatin1(text);
    if (!initialResponse.isEmpty()) {
        requireSafeArgument(QString::fromLatin1(initialResponse), "response");
        text += ' ' + initialResponse.toByteArray();
        log += QStringLiteral(" ***");
    }
    return line("AUTH " + mechanism.toByteArray(), std::move(text), std::move(log));
}

SmtpCommand SmtpCommand::saslResponse(QByteArrayView response)
{
    // An empty response is valid here and is sent as a bare CRLF.
    if (!response.isEmpty())
        requireSafeArgument(QString::fromLatin1(response), "response");
    return line("AUTH", response.toByteArray(), response.isEmpty() ? QStringLiteral("C: ") : QStringLiteral("C: ***"));
}

SmtpCommand SmtpCommand::mailFrom(const QString& address) { return path("MAIL FROM", address); }

SmtpCommand SmtpCommand::rcptTo(const QString& address) { return path("RCPT TO", address); }

SmtpCommand SmtpCommand::data() { return plain("DATA", "DATA"); }

SmtpCommand SmtpCommand::quit() { return plain("QUIT", "QUIT"); }

QByteArray smtpDataPayload(QByteArrayView message)
{
    QByteArray out;
    out.reserve(message.size() + message.size() / 64 + 8);
    qsizetype at = 0;
    while (at < message.size()) {
        qsizetype end = at;
        while (end < message.size() && message[end] != '\r' && message[end] != '\n')
            ++end;
        // The loop condition keeps at in range, and on an empty line this reads its line break, so
        // nothing is stuffed.
        if (message[at] == '.')
            out += '.';
        out += message.sliced(at, end - at);
        out += "\r\n";
        // Steps over the LF of a CRLF so that it counts as one line end. "a\r\n.b" becomes
        // "a\r\n..b\r\n.\r\n".
        if (end < message.size() && message[end] == '\r' && end + 1 < message.size() && message[end + 1] == '\n')
            ++end;
        at = end + 1;
    }
    out += ".\r\n";
    return out;
}

QByteArray saslPlainResponse(const QString& user, const QString& password)
{
    requireNo(user, QChar(0), "PLAIN");
    requireNo(password, QChar(0), "PLAIN");
    // The NUL bytes are built by length because a "\0" literal would append as an empty string.
    // User "a" with password "b" gives "AGEAYg==".
    return (QByteArray(1, '\0') + user.toUtf8() + QByteArray(1, '\0') + password.toUtf8()).toBase64();
}

QByteArray saslXOAuth2Response(const QString& user, const QString& accessToken)
{
    requireNo(user, QChar(1), "XOAUTH2");
    requireNo(accessToken, QChar(1), "XOAUTH2");
    // The literal is split after \x01 because a hex escape takes every hex digit that follows, and
    // the "a" of "auth" is one.
    return ("user=" + user.toUtf8() + "\x01" "auth=Bearer " + accessToken.toUtf8() + "\x01\x01").toBase64();
}
