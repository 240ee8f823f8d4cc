#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// The one place where SMTP command lines are made. Every argument is checked
// here: a name or address holding CR, LF or any other control character, a
// blank, "<" or ">", or a character outside ASCII is refused with ArgumentError,
// so no text from a message or a form can end a command early and add another.
struct SmtpCommand {
    QByteArray name;   // "EHLO", "AUTH PLAIN", "MAIL FROM", ...: for error texts
    QByteArray bytes;  // the whole line with its CRLF
    QString logLine;   // "C: ..." with every credential as "***"

    // An IP address becomes an address literal ("[127.0.0.1]", "[IPv6:::1]").
    static SmtpCommand ehlo(const QString& clientName);
    static SmtpCommand startTls();
    // `initialResponse` is base64 already and never logged.
    static SmtpCommand auth(QByteArrayView mechanism, QByteArrayView initialResponse = {});
    // One line answering a 334 challenge (base64, or "" / "*"); never logged.
    static SmtpCommand saslResponse(QByteArrayView response);
    static SmtpCommand mailFrom(const QString& address);
    static SmtpCommand rcptTo(const QString& address);
    static SmtpCommand data();
    static SmtpCommand quit();
};

// The message as DATA transmits it: every line ended by CRLF (a bare LF or CR
// is a line end too), every line that starts with "." given one more, and the
// final ".". An empty message is just the final ".".
QByteArray smtpDataPayload(QByteArrayView message);

// SASL initial responses, base64-encoded. ArgumentError when a value holds the
// mechanism's separator (NUL for PLAIN, 0x01 for XOAUTH2).
QByteArray saslPlainResponse(const QString& user, const QString& password);
QByteArray saslXOAuth2Response(const QString& user, const QString& accessToken);
