/*
 * Turns text into percent-encoded URI components and back, through UTF-8 in both directions.
 * Encoding joins surrogate pairs into code points before writing their bytes; decoding gathers
 * each unbroken run of escapes and hands it to a strict UTF-8 reader. Malformed surrogates,
 * escapes and byte sequences throw instead of being replaced. The functions share no changing
 * state.
 */
#include "core/uri.h"

#include "core/errors.h"

#include <QByteArray>

namespace {

// Store keys depend on this exact set: adding or dropping a character changes the key of each name
// that holds it.
bool isUnreserved(char16_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'
        || c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' || c == '(' || c == ')';
}

// Expects a code point up to U+10FFFF that is no surrogate, which encodeUriComponent makes sure
// of. The lead byte tells the length and each further byte carries six bits: U+20AC becomes E2 82
// AC.
void appendUtf8(QByteArray& out, char32_t cp)
{
    if (cp < 0x80) {
        out.append(char(cp));
    } else if (cp < 0x800) {
        out.append(char(0xC0 | (cp >> 6)));
        out.append(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.append(char(0xE0 | (cp >> 12)));
        out.append(char(0x80 | ((cp >> 6) & 0x3F)));
        out.append(char(0x80 | (cp & 0x3F)));
    } else {
        out.append(char(0xF0 | (cp >> 18)));
        out.append(char(0x80 | ((cp >> 12) & 0x3F)));
        out.append(char(0x80 | ((cp >> 6) & 0x3F)));
        out.append(char(0x80 | (cp & 0x3F)));
    }
}

int hexValue(char16_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
QString decodeStrictUtf8(const QByteArray& bytes)
{
    QString out;
    out.reserve(bytes.size());
    const auto bad = [] { return FormatException(QStringLiteral("Invalid UTF-8 in URI component")); };
    for (qsizetype i = 0; i < bytes.size();) {
        const auto b0 = uchar(bytes[i]);
        int length = 0;
        char32_t cp = 0;
        // The smallest code point that needs this many bytes. It exposes overlong forms: C0 AF
        // decodes to 0x2F, below the 0x80 set for two bytes, and is refused.
        char32_t min = 0;
        if (b0 < 0x80) {
            out.append(QChar(b0));
            ++i;
            continue;
        } else if ((b0 & 0xE0) == 0xC0) {
            length = 2, cp = b0 & 0x1F, min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            length = 3, cp = b0 & 0x0F, min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            length = 4, cp = b0 & 0x07, min = 0x10000;
        } else {
            // A continuation byte without a lead byte, or a byte from F8 up.
            throw bad();
        }
        if (i + length > bytes.size())
            throw bad();
        for (int k = 1; k < length; ++k) {
            const auto b = uchar(bytes[i + k]);
            if ((b & 0xC0) != 0x80)
                throw bad();
            cp = (cp << 6) | (b & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            throw bad();
        // Not QString::fromUcs4: it drops a leading U+FEFF as a byte-order mark.
        if (cp < 0x10000) {
            out.append(QChar(char16_t(cp)));
        } else {
            out.append(QChar(QChar::highSurrogate(cp)));
            out.append(QChar(QChar::lowSurrogate(cp)));
        }
        i += length;
    }
    return out;
}

}  // namespace

QString encodeUriComponent(const QString& text)
{
    static const char hex[] = "0123456789ABCDEF";
    QString out;
    out.reserve(text.size());
    QByteArray utf8;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (isUnreserved(c)) {
            out.append(QChar(c));
            continue;
        }
        char32_t cp = c;
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            cp = QChar::surrogateToUcs4(c, text.at(i + 1).unicode());
            // The low half is used up here, so the pair D83D DE00 is written once, as
            // %F0%9F%98%80.
            ++i;
        } else if (QChar::isSurrogate(c)) {
            throw ArgumentError(QStringLiteral("Malformed URI component: lone surrogate at character %1").arg(i));
        }
        utf8.clear();
        appendUtf8(utf8, cp);
        for (const char byte : std::as_const(utf8)) {
            out.append(QLatin1Char('%'));
            // Without the uchar cast a byte from 0x80 up could be negative and index outside the
            // table.
            out.append(QLatin1Char(hex[uchar(byte) >> 4]));
            out.append(QLatin1Char(hex[uchar(byte) & 0xF]));
        }
    }
    return out;
}

QString decodeUriComponent(const QString& text)
{
    if (!text.contains(QLatin1Char('%')))
        return text;
    QString out;
    out.reserve(text.size());
    QByteArray bytes;
    for (qsizetype i = 0; i < text.size();) {
        if (text.at(i) != QLatin1Char('%')) {
            out.append(text.at(i));
            ++i;
            continue;
        }
        bytes.clear();
        // One character may span several escapes, so the run is decoded as a whole: %C3%A9 gives
        // U+00E9, while %C3x%A9 throws because its first run ends in mid-character.
        while (i < text.size() && text.at(i) == QLatin1Char('%')) {
            const int high = i + 2 < text.size() ? hexValue(text.at(i + 1).unicode()) : -1;
            // Stays -1 when the first digit is bad or the text ends too early, so checking low
            // covers both digits.
            const int low = high >= 0 ? hexValue(text.at(i + 2).unicode()) : -1;
            if (low < 0)
                throw ArgumentError(QStringLiteral("Illegal percent encoding in URI component at character %1").arg(i));
            bytes.append(char(high * 16 + low));
            i += 3;
        }
        out.append(decodeStrictUtf8(bytes));
    }
    return out;
}
