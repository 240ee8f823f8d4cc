#include "core/utf8.h"

std::optional<QString> decodeStrictUtf8(QByteArrayView bytes)
{
    // Qt's vectorised conversion first; it turns every invalid sequence (one
    // cut off at the end included) into U+FFFD, so only a text holding one
    // needs the strict check. fromUtf8 drops a leading BOM.
    QString text = QString::fromUtf8(bytes);
    if (text.contains(QChar(QChar::ReplacementCharacter)) && !bytes.isValidUtf8())
        return std::nullopt;
    return text;
}
