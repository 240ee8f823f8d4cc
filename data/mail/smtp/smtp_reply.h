#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <iosfwd>
#include <optional>

// One complete server reply: its three-digit code and the text of each line
// (what follows the code and its separator).
struct SmtpReply {
    int code = 0;
    QList<QByteArray> lines{};

    bool isPositive() const { return code >= 200 && code < 300; }
    bool isIntermediate() const { return code >= 300 && code < 400; }
    // 4xx and 5xx: the client reports these as SmtpException.
    bool isFailure() const { return code >= 400 && code < 600; }
    // The lines joined with a blank.
    QByteArray text() const;

    friend bool operator==(const SmtpReply&, const SmtpReply&) = default;
};
void PrintTo(const SmtpReply& reply, std::ostream* out);

// The reply a framer assembled. Throws SmtpProtocolError unless every line starts
// with the same code (first digit 2 to 5, then two digits) followed by "-" on
// every line but the last and by a blank or nothing on the last.
SmtpReply parseSmtpReply(const QList<QByteArray>& lines);

// What an EHLO reply announces. Keywords and mechanisms are upper-cased.
struct SmtpCapabilities {
    QByteArray domain{};                // the server's name on the first line
    QList<QByteArray> keywords{};       // first word of every later line: "STARTTLS", "SIZE", "AUTH", ...
    QList<QByteArray> authMechanisms{};  // from "AUTH PLAIN LOGIN" and the older "AUTH=PLAIN LOGIN", no duplicates
    std::optional<qint64> maxMessageBytes{};  // "SIZE n" with n > 0

    bool has(QByteArrayView keyword) const;
    bool offersAuth(QByteArrayView mechanism) const;
    bool isEmpty() const { return domain.isEmpty() && keywords.isEmpty(); }

    friend bool operator==(const SmtpCapabilities&, const SmtpCapabilities&) = default;
};
void PrintTo(const SmtpCapabilities& capabilities, std::ostream* out);

// Reads the lines of a positive EHLO reply; lines it does not understand are
// kept as keywords only. Never throws.
SmtpCapabilities parseEhloReply(const SmtpReply& reply);
