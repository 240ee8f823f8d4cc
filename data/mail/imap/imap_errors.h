#pragma once

#include "core/errors.h"

#include <QByteArray>
#include <QString>

#include "data/mail/imap/imap_types.h"

// A server answered a command with NO or BAD, or ended the session with BYE.
// Text: "ImapException: <COMMAND> failed: NO [CODE] <server text>". User messages
// and retries classify by words in it ("Authentication failed", "invalid messageset").
class ImapException : public AppException {
public:
    ImapException(QByteArray command, ImapStatus status, ImapResponseCode code, QString serverText);
    QString typeName() const override { return QStringLiteral("ImapException"); }
    ErrorKind kind() const override { return ErrorKind::unexpected; }

    const QByteArray& command() const { return _command; }
    ImapStatus status() const { return _status; }
    const ImapResponseCode& code() const { return _code; }
    const QString& serverText() const { return _serverText; }

private:
    QByteArray _command;
    ImapStatus _status;
    ImapResponseCode _code;
    QString _serverText;
};

// The connection went away under a waiting command (server closed it, BYE, reset).
// Reads as "SocketException: ..." like every other socket failure.
class ImapConnectionLost : public SocketException {
public:
    using SocketException::SocketException;
};

// The caller gave up (ImapClient::abort); distinct from a lost connection.
class ImapCancelled : public AppException {
public:
    using AppException::AppException;
    QString typeName() const override { return QStringLiteral("ImapCancelled"); }
    ErrorKind kind() const override { return ErrorKind::state; }
};

// The server sent something that is not IMAP, or a literal over the size limit.
class ImapProtocolError : public FormatException {
public:
    using FormatException::FormatException;
    QString typeName() const override { return QStringLiteral("ImapProtocolError"); }
};

// A literal announced over the connection's size limit (the connection is dropped).
class ImapLiteralTooLarge : public ImapProtocolError {
public:
    using ImapProtocolError::ImapProtocolError;
};
