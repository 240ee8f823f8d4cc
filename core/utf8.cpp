#include "core/utf8.h"

#include <atomic>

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

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

std::atomic<bool> wideBlocksAllowed{true};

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

#if defined(__x86_64__) && defined(__clang__)
#define QP_UTF8_WIDE_BLOCKS 1
// Blocks of 16 bytes holding ASCII, two-byte sequences and line breaks decode
// without a branch per character: each unit computed in place, then the
// continuation bytes and the CR of each CRLF squeezed out. Blocks always
// advance by 16 (a lead last in a block is decoded with the next block's
// first byte) so that loads never wait for the previous block. Other blocks
// take one sequence at a time. From i while 17 bytes are left; false on the
// careful path.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi2"))) bool
decodeWideBlocks(const unsigned char* src, qsizetype n, qsizetype& position, char16_t*& output)
{
    // Kept in registers: through the references every block would wait on memory.
    qsizetype i = position;
    char16_t* out = output;
    const __m128i crs = _mm_set1_epi8('\r');
    const __m128i lfs = _mm_set1_epi8('\n');
    const __m128i leadMin = _mm_set1_epi8(char(0xC2));
    const __m128i leadMax = _mm_set1_epi8(char(0xDF));
    const __m128i topBits = _mm_set1_epi8(char(0xC0));
    const __m128i continuation = _mm_set1_epi8(char(0x80));
    const __m256i low5 = _mm256_set1_epi16(0x1F);
    const __m256i low6 = _mm256_set1_epi16(0x3F);
    const __m256i lf = _mm256_set1_epi16('\n');
    unsigned carry = 0;  // the last block's final lead took this block's first byte
    while (i + 17 <= n) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 1));
        const __mmask16 high = _mm_movepi8_mask(block);
        const __mmask16 cr = _mm_cmpeq_epi8_mask(block, crs);
        const __mmask16 nul = _mm_testn_epi8_mask(block, block);
        const __mmask16 lead = _mm_cmpge_epu8_mask(block, leadMin) & _mm_cmple_epu8_mask(block, leadMax);
        const __mmask16 cont = _mm_cmpeq_epi8_mask(_mm_and_si128(block, topBits), continuation);
        const __mmask16 nextCont = _mm_cmpeq_epi8_mask(_mm_and_si128(next, topBits), continuation);
        // Every high byte a lead followed by a continuation, or a continuation
        // after a lead.
        const bool fast = nul == 0 && high == (lead | cont) && (lead & ~nextCont) == 0
                          && cont == static_cast<__mmask16>((lead << 1) | carry);
        const __m256i units = _mm256_cvtepu8_epi16(block);
        if (!fast) [[unlikely]] {
            if (carry) {  // that first byte is decoded already
                ++i;
                carry = 0;
                continue;
            }
            const int plain = __builtin_ctz(static_cast<unsigned>(high | cr | nul));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), units);
            i += plain;
            out += plain;
            if (!decodeOne(src, n, i, out))
                return false;
            continue;
        }
        const __m256i nextUnits = _mm256_cvtepu8_epi16(next);
        const __mmask16 crlf = cr & _mm_cmpeq_epi8_mask(next, lfs);
        const __m256i pair = _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(units, low5), 6),
                                             _mm256_and_si256(nextUnits, low6));
        __m256i value = _mm256_mask_blend_epi16(lead, units, pair);
        value = _mm256_mask_blend_epi16(cr, value, lf);
        const __mmask16 keep = static_cast<__mmask16>(~(cont | crlf));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_maskz_compress_epi16(keep, value));
        out += __builtin_popcount(keep);
        carry = (lead >> 15) & 1u;
        i += 16;
    }
    position = i + carry;
    output = out;
    return true;
}
#endif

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
#if defined(QP_UTF8_WIDE_BLOCKS)
    static const bool wideBlocks = __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("avx512vl")
                                   && __builtin_cpu_supports("avx512bw");
    if (wideBlocks && wideBlocksAllowed.load(std::memory_order_relaxed) && !decodeWideBlocks(src, n, i, out))
        return std::nullopt;
#endif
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

void setUtf8WideBlocksAllowed(bool allowed) { wideBlocksAllowed.store(allowed, std::memory_order_relaxed); }
