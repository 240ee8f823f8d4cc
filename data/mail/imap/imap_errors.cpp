/*
 * Turns a command that failed into an exception whose message joins the command, status, response
 * code and server text, with empty parts left out.
 */
#include "data/mail/imap/imap_errors.h"

static QString describe(const QByteArray& command, ImapStatus status, const ImapResponseCode& code, const QString& text)
{
    QString out = QString::fromLatin1(command) + QStringLiteral(" failed: ") + QLatin1String(imapStatusName(status));
    if (!code.isEmpty()) {
        out += QStringLiteral(" [") + QString::fromLatin1(code.name);
        if (!code.arguments.isEmpty())
            out += QLatin1Char(' ') + QString::fromUtf8(code.arguments);
        out += QLatin1Char(']');
    }
    if (!text.isEmpty())
        out += QLatin1Char(' ') + text;
    return out;
}

// The base is initialised before the members, so describe reads code and serverText before they
// are moved from.
ImapException::ImapException(QByteArray command, ImapStatus status, ImapResponseCode code, QString serverText)
    : AppException(describe(command, status, code, serverText)),
      _command(std::move(command)),
      _status(status),
      _code(std::move(code)),
      _serverText(std::move(serverText))
{
}
