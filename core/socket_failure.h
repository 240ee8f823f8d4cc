#pragma once

#include <QAbstractSocket>
#include <QString>
#include <QStringList>

#include <chrono>
#include <exception>
#include <functional>

// Where a mail connection failed to open, for the one reading of its socket error.
struct SocketFailurePlace {
    QString protocol;  // "IMAP", "SMTP": named in time-outs and early closes
    QString host;
    quint16 port = 0;
    QStringList sslErrors;  // what the handshake reported, if anything
    std::chrono::milliseconds connectLimit{};
    // The TLS handshake was under way: a close by the server is told as such.
    bool inHandshake = false;
};

// The failure a socket error stands for while connecting: SocketException
// ("Failed host lookup: ..." for a name that does not resolve), HandshakeException
// (certificate problems say "certificate"), TimeoutException, or for a server
// that closed before its greeting whatever `closedEarly` makes of the text and
// the address ("host:port"); the same for a server that closed during the TLS
// handshake. Each failure carries the address beside its text.
std::exception_ptr socketConnectFailure(QAbstractSocket::SocketError error, const QString& errorText,
                                        const SocketFailurePlace& place,
                                        const std::function<std::exception_ptr(QString, QString)>& closedEarly);
