#include "data/mail/mime/mail_charset.h"

#include "core/utf8.h"
#include "data/mail/mime/mime_mapping.h"

#include <gmime/gmime.h>
#include <iconv.h>

#include <cerrno>
#include <optional>

namespace {

// None when iconv does not know the charset. Bytes that do not convert become U+FFFD.
std::optional<QString> iconvToUnicode(const QByteArray& bytes, const char* charset)
{
    ensureGMimeInitialized();  // GMime keeps the converters
    iconv_t cd = g_mime_iconv_open("UTF-8", charset);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return std::nullopt;
    QByteArray out;
    out.reserve(bytes.size() + bytes.size() / 2 + 16);
    char* in = const_cast<char*>(bytes.constData());
    size_t inLeft = static_cast<size_t>(bytes.size());
    char buffer[4096];
    while (inLeft > 0) {
        char* outPtr = buffer;
        size_t outLeft = sizeof buffer;
        const size_t converted = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        const int error = errno;  // append may allocate, and allocation may set errno
        out.append(buffer, outPtr - buffer);
        if (converted == static_cast<size_t>(-1) && error != E2BIG && inLeft > 0) {
            out.append("\xEF\xBF\xBD");
            ++in;
            --inLeft;
        }
    }
    char* outPtr = buffer;
    size_t outLeft = sizeof buffer;
    iconv(cd, nullptr, nullptr, &outPtr, &outLeft);  // ends a stateful encoding's shift sequence
    out.append(buffer, outPtr - buffer);
    g_mime_iconv_close(cd);
    return QString::fromUtf8(out);
}

QString windows1252(const QByteArray& bytes)
{
    if (auto text = iconvToUnicode(bytes, "windows-1252"))
        return *text;
    return QString::fromLatin1(bytes);
}

}  // namespace

bool isUtf8CharsetLabel(const QByteArray& label)
{
    return label.isEmpty() || label == "utf-8" || label == "utf8" || label == "us-ascii" || label == "ascii";
}

QString decodeMailCharset(const QByteArray& bytes, QByteArray charset)
{
    charset = charset.trimmed().toLower();
    const bool utfLabel = charset == "utf-8" || charset == "utf8";
    if (isUtf8CharsetLabel(charset)) {
        if (auto text = decodeStrictUtf8(bytes))
            return *text;
        // A declared UTF-8 keeps its replacement characters; unlabelled or
        // mislabelled 8-bit text is most often Windows Latin.
        return utfLabel ? QString::fromUtf8(bytes) : windows1252(bytes);
    }
    // Senders label Windows Latin text as ISO-8859-1; the former is a superset.
    if (charset == "iso-8859-1" || charset == "iso8859-1" || charset == "iso_8859-1" || charset == "latin1"
        || charset == "l1")
        return windows1252(bytes);
    if (auto text = iconvToUnicode(bytes, charset.constData()))
        return *text;
    if (auto text = decodeStrictUtf8(bytes))
        return *text;
    return windows1252(bytes);
}

