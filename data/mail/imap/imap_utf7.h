#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

// IMAP's modified UTF-7 for mailbox names (RFC 3501 section 5.1.3):
// "Entwürfe" <-> "Entw&APw-rfe", "&" <-> "&-".
QByteArray encodeImapUtf7(const QString& name);
// None when the bytes are not valid modified UTF-7 (stray "&", bad base64,
// odd UTF-16, raw 8-bit bytes).
std::optional<QString> tryDecodeImapUtf7(QByteArrayView wire);
// Lenient form for display: invalid input comes back as UTF-8 text unchanged
// (bad bytes as U+FFFD), and a U+0000 shows as U+FFFD.
QString decodeImapUtf7(QByteArrayView wire);

// A mailbox path kept as text without losing a byte of what the server sent:
// bytes that are UTF-8 read as UTF-8; any other name (or one holding U+F780 to
// U+F7FF itself) has each byte over 0x7F as one character U+F700 + byte.
// imapPathToWire gives back exactly the bytes imapPathFromWire read.
QString imapPathFromWire(QByteArrayView wire);
QByteArray imapPathToWire(const QString& path);
