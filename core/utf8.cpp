#include "core/utf8.h"

std::optional<QString> decodeStrictUtf8(QByteArrayView bytes)
{
    // Checked first, then converted: both on Qt's vectorised paths, where a
    // stateless QStringDecoder goes byte by byte. fromUtf8 drops a leading BOM.
    if (!bytes.isValidUtf8())
        return std::nullopt;
    return QString::fromUtf8(bytes);
}
