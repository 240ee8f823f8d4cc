#pragma once

#include <QByteArray>
#include <QString>

// Text in a charset as mail labels it (a Content-Type's or an encoded word's
// label; empty when none). Never fails: unknown labels read as UTF-8 when the
// bytes are valid UTF-8, else as Windows Latin; bytes a known charset cannot
// convert read as U+FFFD.
QString decodeMailCharset(const QByteArray& bytes, QByteArray label);

// Labels, trimmed and in lower case, whose text decodes as strict UTF-8 first.
bool isUtf8CharsetLabel(const QByteArray& label);
