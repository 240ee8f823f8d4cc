#include "core/utf8.h"

#include <QStringDecoder>

std::optional<QString> decodeStrictUtf8(QByteArrayView bytes)
{
    // Stateless: the input is complete, so an unfinished sequence is an error.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}
