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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr bool isContinuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

constexpr bool isNoncharacter(char32_t cp)
{
    return (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;
}

// Decodes the one sequence at src[i] (not plain ASCII other than CR) into out;
// false when the whole text must take the careful path.
inline bool decodeOne(const unsigned char* src, qsizetype n, qsizetype& i, char16_t*& out)
{
    const unsigned char b = src[i];
    if (b == '\r') {
        *out++ = u'\n';
        ++i;
        if (i < n && src[i] == '\n')
            ++i;
        return true;
    }
    if (b < 0x80) {
        if (b == 0)
            return false;
        *out++ = b;
        ++i;
        return true;
    }
    if (b >= 0xC2 && b <= 0xDF) {
        if (i + 1 >= n || !isContinuation(src[i + 1]))
            return false;
        *out++ = char16_t(((b & 0x1F) << 6) | (src[i + 1] & 0x3F));
        i += 2;
        return true;
    }
    if (b >= 0xE0 && b <= 0xEF) {
        if (i + 2 >= n || !isContinuation(src[i + 1]) || !isContinuation(src[i + 2]))
            return false;
        const char32_t cp = (char32_t(b & 0x0F) << 12) | (char32_t(src[i + 1] & 0x3F) << 6) | (src[i + 2] & 0x3F);
        if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFEFF || isNoncharacter(cp))
            return false;
        *out++ = char16_t(cp);
        i += 3;
        return true;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        if (i + 3 >= n || !isContinuation(src[i + 1]) || !isContinuation(src[i + 2]) || !isContinuation(src[i + 3]))
            return false;
        const char32_t cp = (char32_t(b & 0x07) << 18) | (char32_t(src[i + 1] & 0x3F) << 12)
                            | (char32_t(src[i + 2] & 0x3F) << 6) | (src[i + 3] & 0x3F);
        if (cp < 0x10000 || cp > 0x10FFFF || isNoncharacter(cp))
            return false;
        *out++ = char16_t(0xD7C0 + (cp >> 10));
        *out++ = char16_t(0xDC00 | (cp & 0x3FF));
        i += 4;
        return true;
    }
    return false;
}

}  // namespace

std::optional<QString> decodeUtf8TextFoldingLineBreaks(QByteArrayView bytes)
{
    const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
    const qsizetype n = bytes.size();
    // Never more UTF-16 units than bytes; 16 more for the last block's whole store.
    QString text(n + 16, Qt::Uninitialized);
    auto* const start = reinterpret_cast<char16_t*>(text.data());
    char16_t* out = start;
    qsizetype i = 0;
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i zero = _mm_setzero_si128();
    while (i + 16 <= n) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        // Widened whole; only the plain ASCII prefix counts.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(block, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi8(block, zero));
        const int special = _mm_movemask_epi8(block)
                            | _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, cr), _mm_cmpeq_epi8(block, zero)));
        if (special == 0) {
            i += 16;
            out += 16;
            continue;
        }
        const int plain = __builtin_ctz(static_cast<unsigned>(special));
        i += plain;
        out += plain;
        if (!decodeOne(src, n, i, out))
            return std::nullopt;
    }
#endif
    while (i < n) {
        if (src[i] >= 0x20 && src[i] < 0x80) {
            *out++ = src[i++];
        } else if (!decodeOne(src, n, i, out)) {
            return std::nullopt;
        }
    }
    text.truncate(out - start);
    return text;
}
