#pragma once

#include "core/errors.h"
#include "data/mail/smtp/smtp_reply.h"

#include <QByteArray>

// The server answered a command with a 4xx or 5xx reply, or refused the
// connection in its greeting. Text: "SmtpException: AUTH PLAIN failed: 535 5.7.8
// <server text>"; a 535 also says "(authentication rejected)", so user messages
// read it as a failed login whatever the server wrote.
class SmtpException : public AppException {
public:
    SmtpException(QByteArray command, SmtpReply reply);
    QString typeName() const override { return QStringLiteral("SmtpException"); }
    ErrorKind kind() const override { return ErrorKind::unexpected; }

    const QByteArray& command() const { return _command; }
    const SmtpReply& reply() const { return _reply; }

private:
    QByteArray _command;
    SmtpReply _reply;
};

// The connection went away under a waiting command. Reads as
// "SocketException: ..." like every other socket failure.
class SmtpConnectionLost : public SocketException {
public:
    using SocketException::SocketException;
};

// The caller gave up (SmtpClient::abort); distinct from a lost connection.
class SmtpCancelled : public AppException {
public:
    using AppException::AppException;
    QString typeName() const override { return QStringLiteral("SmtpCancelled"); }
    ErrorKind kind() const override { return ErrorKind::state; }
};

// The server sent something that is not an SMTP reply (or one over the limits).
class SmtpProtocolError : public FormatException {
public:
    using FormatException::FormatException;
    QString typeName() const override { return QStringLiteral("SmtpProtocolError"); }
};
