/*
 * Turns a failed command and its reply into the exception's text, leaving out the server text when
 * it is empty.
 */
#include "data/mail/smtp/smtp_errors.h"

static QString describe(const QByteArray& command, const SmtpReply& reply)
{
    QString out = QString::fromLatin1(command) + QStringLiteral(" failed: ") + QString::number(reply.code);
    const QString text = QString::fromUtf8(reply.text());
    if (!text.isEmpty())
        out += QLatin1Char(' ') + text;
    if (reply.code == 535)
        out += QStringLiteral(" (authentication rejected)");
    return out;
}

// The base is initialized first, so describe() reads both arguments before they are moved.
SmtpException::SmtpException(QByteArray command, SmtpReply reply)
    : AppException(describe(command, reply)), _command(std::move(command)), _reply(std::move(reply))
{
}
