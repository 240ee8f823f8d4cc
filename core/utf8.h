#pragma once

#include <QByteArrayView>
#include <QString>

#include <optional>

// The text of bytes that are wholly valid UTF-8; nothing when any byte is not,
// a sequence cut off at the end included (a stateful decoder would hold those
// bytes back and report no error). A leading byte order mark is dropped.
std::optional<QString> decodeStrictUtf8(QByteArrayView bytes);

// Well-formed UTF-8 text with every CRLF and lone CR read as LF, in one pass.
// Nothing when the bytes hold anything the careful path must judge: an invalid
// or cut-off sequence, a NUL, a byte order mark (U+FEFF) or a noncharacter.
std::optional<QString> decodeUtf8TextFoldingLineBreaks(QByteArrayView bytes);

// Whether that decoder may use the processor's 64-byte blocks where it has
// them (on by default); tests turn it off to run the narrow path everywhere.
void setUtf8WideBlocksAllowed(bool allowed);
