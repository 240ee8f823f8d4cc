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
// Lenient form for display: invalid input comes back as UTF-8 text unchanged.
QString decodeImapUtf7(QByteArrayView wire);
