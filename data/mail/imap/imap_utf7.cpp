/*
 * Converts mailbox names between text and IMAP bytes, in two independent ways. The first works in
 * modified UTF-7: the encoder gathers characters outside printable ASCII into runs that flushRun
 * writes as base64 of UTF-16 units, the strict decoder gives nothing for malformed input, and a
 * lenient wrapper falls back to UTF-8 for display. The second keeps a path as text that can be
 * turned back into bytes, standing in one private character for each high byte when the name is
 * not plain UTF-8. No state is kept between calls.
 */
#include "data/mail/imap/imap_utf7.h"

#include <QStringDecoder>

#include <algorithm>

namespace {

const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int valueOf(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == ',')
        return 63;
    return -1;
}

// Writes one run as "&", base64 digits and "-", without "=" padding. For U+00FC the 16 bits split
// into 000000, 001111 and 1100; two zeros fill the last group to 110000, which gives "APw".
void flushRun(QByteArray& out, const QString& run)
{
    out += '&';
    quint32 bits = 0;
    int count = 0;
    for (QChar ch : run) {
        const ushort unit = ch.unicode();
        for (int shift : {8, 0}) {
            // Bits already written stay above the low `count` bits until they shift out; the 0x3f
            // mask ignores them.
            bits = (bits << 8) | ((unit >> shift) & 0xff);
            count += 8;
            while (count >= 6) {
                count -= 6;
                out += alphabet[(bits >> count) & 0x3f];
            }
        }
    }
    if (count > 0)
        out += alphabet[(bits << (6 - count)) & 0x3f];
    out += '-';
}

}  // namespace

QByteArray encodeImapUtf7(const QString& name)
{
    QByteArray out;
    QString run;
    for (QChar ch : name) {
        const ushort u = ch.unicode();
        if (u >= 0x20 && u <= 0x7e) {
            if (!run.isEmpty()) {
                flushRun(out, run);
                run.clear();
            }
            out += static_cast<char>(u);
            // A bare "&" would open a run, so "R&D" is written "R&-D".
            if (u == '&')
                out += '-';
        } else {
            run += ch;
        }
    }
    if (!run.isEmpty())
        flushRun(out, run);
    return out;
}

std::optional<QString> tryDecodeImapUtf7(QByteArrayView wire)
{
    QString out;
    qsizetype i = 0;
    while (i < wire.size()) {
        const char c = wire[i];
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
            return std::nullopt;
        if (c != '&') {
            out += QLatin1Char(c);
            ++i;
            continue;
        }
        // "-" is not a base64 digit here, so the first one after "&" ends the run.
        const qsizetype end = wire.indexOf('-', i + 1);
        if (end < 0)
            return std::nullopt;
        if (end == i + 1) {
            out += QLatin1Char('&');
            i = end + 1;
            continue;
        }
        // Three digits make 18 bits: one UTF-16 unit and two bits of padding. One or two digits
        // leave 6 or 12 bits and are refused below.
        quint32 bits = 0;
        int count = 0;
        QString run;
        for (qsizetype k = i + 1; k < end; ++k) {
            const int v = valueOf(wire[k]);
            if (v < 0)
                return std::nullopt;
            bits = (bits << 6) | static_cast<quint32>(v);
            count += 6;
            if (count >= 16) {
                count -= 16;
                run += QChar(static_cast<ushort>((bits >> count) & 0xffff));
            }
        }
        // leftover bits must be padding zeros, fewer than one 16-bit unit
        if (count >= 6 || (bits & ((1u << count) - 1)) != 0)
            return std::nullopt;
        // a shifted run must not hold what could be written directly
        for (QChar ch : run) {
            if (ch.unicode() >= 0x20 && ch.unicode() <= 0x7e)
                return std::nullopt;
        }
        // A high and a low surrogate are stepped over as a pair; half a pair is not valid text.
        for (qsizetype k = 0; k < run.size(); ++k) {
            if (run[k].isHighSurrogate() && k + 1 < run.size() && run[k + 1].isLowSurrogate())
                ++k;
            else if (run[k].isSurrogate())
                return std::nullopt;
        }
        out += run;
        i = end + 1;
    }
    return out;
}

QString decodeImapUtf7(QByteArrayView wire)
{
    QString shown = tryDecodeImapUtf7(wire).value_or(QString::fromUtf8(wire));
    // "&AAA-" is well formed and decodes to U+0000, so the strict decoder lets it through to here.
    shown.replace(QChar(0), QChar::ReplacementCharacter);
    return shown;
}

namespace {

constexpr char16_t kByteEscape = 0xF700;  // + a byte of 0x80 to 0xFF

bool isByteEscape(QChar ch) { return ch.unicode() >= kByteEscape + 0x80 && ch.unicode() <= kByteEscape + 0xFF; }

}  // namespace

QString imapPathFromWire(QByteArrayView wire)
{
    // Stateless makes a sequence cut off at the end count as an error instead of waiting for more
    // input. hasError() tells something only once the conversion has run.
    QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    QString text = utf8(wire);
    // A name that really holds one of the escape characters takes the byte route too, or
    // imapPathToWire would turn that character into a single byte.
    if (!utf8.hasError() && std::none_of(text.cbegin(), text.cend(), isByteEscape))
        return text;
    text.clear();
    text.reserve(wire.size());
    for (const char c : wire) {
        const auto byte = static_cast<unsigned char>(c);
        // Byte 0xE9 becomes U+F7E9. Once a name takes this route, high bytes that would form valid
        // UTF-8 are escaped as well.
        text += byte < 0x80 ? QChar(byte) : QChar(char16_t(kByteEscape + byte));
    }
    return text;
}

QByteArray imapPathToWire(const QString& path)
{
    if (std::none_of(path.cbegin(), path.cend(), isByteEscape))
        return path.toUtf8();
    QByteArray wire;
    wire.reserve(path.size());
    qsizetype run = 0;  // start of the text since the last escaped byte
    // The extra step at path.size() writes the text after the last escape.
    for (qsizetype i = 0; i <= path.size(); ++i) {
        if (i < path.size() && !isByteEscape(path.at(i)))
            continue;
        wire += QStringView(path).sliced(run, i - run).toUtf8();
        if (i < path.size())
            wire += static_cast<char>(path.at(i).unicode() - kByteEscape);
        run = i + 1;
    }
    return wire;
}
