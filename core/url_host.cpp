/*
 * Reduces the many spellings of a host to one canonical form, or to nothing when the text is
 * refused. Text in brackets or with a colon can only be IPv6; the rest is percent-decoded,
 * converted to its ASCII form and checked, then read as IPv4 if its last label is a number and as
 * a name otherwise. Addresses are parsed to numbers and printed anew, so that equal addresses of a
 * kind end up with equal text. isPublicHost builds on that form and accepts names only.
 */
#include "core/url_host.h"

#include <QByteArray>
#include <QUrl>

#include <algorithm>
#include <vector>

namespace {

bool isAsciiDigit(QChar c) { return c >= u'0' && c <= u'9'; }

int hexValue(QChar c)
{
    if (c >= u'0' && c <= u'9')
        return c.unicode() - u'0';
    if (c >= u'a' && c <= u'f')
        return c.unicode() - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c.unicode() - u'A' + 10;
    return -1;
}

// Code points a domain may not contain once percent-decoded.
bool isForbiddenDomainCodePoint(QChar c)
{
    const char16_t u = c.unicode();
    if (u <= 0x20 || u == 0x7f)
        return true;
    switch (u) {
    // A percent sign left after the single decoding means the text was encoded twice: %2561
    // becomes %61 and is refused.
    case u'#': case u'%': case u'/': case u':': case u'<': case u'>': case u'?':
    case u'@': case u'[': case u'\\': case u']': case u'^': case u'|':
        return true;
    default:
        return false;
    }
}

// One part of an IPv4 address: decimal, "0"-prefixed octal or "0x" hex.
// Values beyond 32 bits saturate; every caller rejects them anyway.
std::optional<std::uint64_t> parseIpv4Number(QStringView part)
{
    if (part.isEmpty())
        return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == u'0' && (part[1] == u'x' || part[1] == u'X')) {
        part = part.mid(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == u'0') {
        part = part.mid(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    // Above the largest limit parseIpv4 applies (2^32), yet small enough that one more step of the
    // loop cannot overflow 64 bits.
    constexpr std::uint64_t cap = std::uint64_t(1) << 40;
    for (const QChar c : part) {
        const int digit = hexValue(c);
        if (digit < 0 || digit >= radix)
            return std::nullopt;
        value = value * radix + digit;
        if (value > cap)
            value = cap;
    }
    return value;
}

std::vector<QStringView> splitDots(QStringView text)
{
    std::vector<QStringView> parts;
    qsizetype start = 0;
    // Runs one past the end to push the last label too. The result therefore has at least one
    // part, empty for empty text, and callers rely on that for back().
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == u'.') {
            parts.push_back(text.mid(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// A URL parser reads a host whose last label is a number as IPv4.
bool endsInNumber(QStringView domain)
{
    std::vector<QStringView> parts = splitDots(domain);
    if (parts.back().isEmpty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    const QStringView last = parts.back();
    // Digits alone are enough, even if they form no valid number: 08 is bad octal, yet it must
    // lead to a refused IPv4 address and not to a name.
    if (!last.isEmpty() && std::all_of(last.begin(), last.end(), isAsciiDigit))
        return true;
    return parseIpv4Number(last).has_value();
}

std::optional<std::uint32_t> parseIpv4(QStringView domain)
{
    std::vector<QStringView> parts = splitDots(domain);
    if (parts.back().isEmpty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (const QStringView part : parts) {
        const auto number = parseIpv4Number(part);
        if (!number)
            return std::nullopt;
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255)
            return std::nullopt;
    const std::uint64_t last = numbers.back();
    // The last part fills all the bytes the others leave: four when it stands alone, three after
    // one other. In 127.1 it may thus reach 2^24 - 1.
    if (last >= (std::uint64_t(1) << (8 * (5 - numbers.size()))))
        return std::nullopt;
    std::uint64_t address = last;
    // For 127.1 this adds 127 << 24 to 1 and gives 2130706433, the same address as that number
    // written alone.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

QString ipv4Text(std::uint32_t address)
{
    return QStringLiteral("%1.%2.%3.%4")
        .arg(address >> 24)
        .arg((address >> 16) & 0xff)
        .arg((address >> 8) & 0xff)
        .arg(address & 0xff);
}

std::optional<std::array<std::uint16_t, 8>> parseIpv6(QStringView input)
{
    std::array<std::uint16_t, 8> address{};
    int pieceIndex = 0;
    // Index of the first piece after the "::", or -1 while none was seen. The "::" takes one zero
    // piece itself, so 1::2 puts 1 at index 0 and 2 at index 2.
    int compress = -1;
    qsizetype pointer = 0;
    const qsizetype size = input.size();
    auto at = [&](qsizetype i) -> char16_t { return i < size ? input[i].unicode() : 0; };

    if (at(pointer) == u':') {
        if (at(pointer + 1) != u':')
            return std::nullopt;
        pointer += 2;
        ++pieceIndex;
        compress = pieceIndex;
    }
    while (pointer < size) {
        if (pieceIndex == 8)
            return std::nullopt;
        if (at(pointer) == u':') {
            if (compress != -1)
                return std::nullopt;
            ++pointer;
            ++pieceIndex;
            compress = pieceIndex;
            continue;
        }
        int value = 0;
        int length = 0;
        // Four digits at most keep the value within 16 bits; a fifth is left in place and refused
        // below.
        while (length < 4 && pointer < size && hexValue(input[pointer]) >= 0) {
            value = value * 16 + hexValue(input[pointer]);
            ++pointer;
            ++length;
        }
        if (at(pointer) == u'.') {
            // An IPv4 tail ("::ffff:127.0.0.1"): strict dotted decimal.
            if (length == 0)
                return std::nullopt;
            // The digits were read as hex and have to be read again as decimal. The tail fills two
            // pieces, so it must start at index 6 or earlier.
            pointer -= length;
            if (pieceIndex > 6)
                return std::nullopt;
            int numbersSeen = 0;
            while (pointer < size) {
                int piece = -1;
                if (numbersSeen > 0) {
                    if (at(pointer) == u'.' && numbersSeen < 4)
                        ++pointer;
                    else
                        return std::nullopt;
                }
                if (pointer >= size || !isAsciiDigit(input[pointer]))
                    return std::nullopt;
                while (pointer < size && isAsciiDigit(input[pointer])) {
                    const int digit = input[pointer].unicode() - u'0';
                    // A digit after a leading zero is refused, so 01 is taken neither for octal
                    // nor for decimal.
                    if (piece == -1)
                        piece = digit;
                    else if (piece == 0)
                        return std::nullopt;
                    else
                        piece = piece * 10 + digit;
                    if (piece > 255)
                        return std::nullopt;
                    ++pointer;
                }
                address[pieceIndex] = static_cast<std::uint16_t>(address[pieceIndex] * 0x100 + piece);
                ++numbersSeen;
                if (numbersSeen == 2 || numbersSeen == 4)
                    ++pieceIndex;
            }
            if (numbersSeen != 4)
                return std::nullopt;
            break;
        }
        if (at(pointer) == u':') {
            ++pointer;
            if (pointer >= size)
                return std::nullopt;
        } else if (pointer < size) {
            return std::nullopt;
        }
        address[pieceIndex] = static_cast<std::uint16_t>(value);
        ++pieceIndex;
    }
    if (compress != -1) {
        int swaps = pieceIndex - compress;
        pieceIndex = 7;
        while (pieceIndex != 0 && swaps > 0) {
            std::swap(address[pieceIndex], address[compress + swaps - 1]);
            --pieceIndex;
            --swaps;
        }
    } else if (pieceIndex != 8) {
        return std::nullopt;
    }
    return address;
}

QString ipv6Text(const std::array<std::uint16_t, 8>& address)
{
    // Compress the first longest run of two or more zero pieces.
    int bestStart = -1;
    // Starting at 1 with a strict comparison leaves out a lone zero and keeps the earlier of two
    // equal runs: 1:0:0:2:0:0:3:4 becomes 1::2:0:0:3:4.
    int bestLength = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0)
            ++j;
        if (j - i > bestLength) {
            bestStart = i;
            bestLength = j - i;
        }
        i = j;
    }
    QString text = QStringLiteral("[");
    bool ignoreZero = false;
    for (int i = 0; i < 8; ++i) {
        if (ignoreZero && address[i] == 0)
            continue;
        ignoreZero = false;
        if (i == bestStart) {
            // The piece before has already written its colon, so the run adds just one more, and
            // two only at the very start.
            text += i == 0 ? QStringLiteral("::") : QStringLiteral(":");
            ignoreZero = true;
            continue;
        }
        text += QString::number(address[i], 16);
        if (i != 7)
            text += u':';
    }
    text += u']';
    return text;
}

std::optional<CanonicalHost> ipv6Host(QStringView text)
{
    const auto address = parseIpv6(text);
    if (!address)
        return std::nullopt;
    CanonicalHost host;
    host.kind = HostKind::ipv6;
    host.ipv6 = *address;
    host.text = ipv6Text(*address);
    return host;
}

}  // namespace

std::optional<CanonicalHost> canonicalizeHost(const QString& input)
{
    if (input.isEmpty())
        return std::nullopt;
    if (input.startsWith(u'[')) {
        if (!input.endsWith(u']') || input.size() < 2)
            return std::nullopt;
        return ipv6Host(QStringView(input).mid(1, input.size() - 2));
    }
    // A name cannot hold a colon, so a port has to be stripped beforehand: example.com:443 fails
    // as IPv6.
    if (input.contains(u':'))
        return ipv6Host(input);

    // Decoded before the checks, so that an escaped slash or dot is seen as what it is. Bytes that
    // are not UTF-8 turn into the replacement character refused below.
    QString domain = QString::fromUtf8(QByteArray::fromPercentEncoding(input.toUtf8()));
    if (domain.endsWith(u'.'))
        domain.chop(1);
    if (domain.isEmpty())
        return std::nullopt;
    for (const QChar c : domain)
        if (isForbiddenDomainCodePoint(c) || c == QChar::ReplacementCharacter)
            return std::nullopt;

    const QString ascii = QString::fromLatin1(QUrl::toAce(domain));
    if (ascii.isEmpty())
        return std::nullopt;
    // A second trailing dot or an empty label names nothing a resolver reaches
    // the way the text suggests ("localhost.." must not pass as a public name).
    for (const QStringView label : splitDots(ascii))
        if (label.isEmpty())
            return std::nullopt;
    // Checked again because the conversion can change characters. isPublicHost compares
    // case-sensitively and relies on the lower case enforced here.
    for (const QChar c : ascii)
        if (isForbiddenDomainCodePoint(c) || c.unicode() >= 0x80 || (c >= u'A' && c <= u'Z'))
            return std::nullopt;

    CanonicalHost host;
    if (endsInNumber(ascii)) {
        const auto address = parseIpv4(ascii);
        if (!address)
            return std::nullopt;
        host.kind = HostKind::ipv4;
        host.ipv4 = *address;
        host.text = ipv4Text(*address);
        return host;
    }
    host.kind = HostKind::name;
    host.text = ascii;
    return host;
}

bool isPublicHost(const CanonicalHost& host)
{
    // Addresses are refused altogether, publicly routed ones too.
    if (host.kind != HostKind::name)
        return false;
    const QString& name = host.text;
    // Looks at the spelling alone and resolves nothing. The first test rules out single-label
    // names; the suffixes begin with a dot so that foo.mylocal is not mistaken for a .local name.
    return name.contains(u'.') && name != u"localhost" && !name.endsWith(u".localhost")
        && !name.endsWith(u".local") && !name.endsWith(u".internal");
}

bool isPublicHost(const QString& host)
{
    const auto canonical = canonicalizeHost(host);
    return canonical && isPublicHost(*canonical);
}
