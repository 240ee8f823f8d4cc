/*
 * Reads and writes RFC 2047 encoded words in mail headers. Both readers find the words with
 * findWords and turn each run of neighbours into text with runText: decodeMailHeaderText gives the
 * text itself, while withWholeEncodedWords puts the run back as a single UTF-8 word in an
 * otherwise unchanged value. The text scope accepts blanks inside Q words; the structured one
 * refuses them and address specials. Writing goes the other way: encodeMailHeaderText decides
 * which words need encoding and where blanks belong, and HeaderWriter encodes and folds in order,
 * tracking the current column.
 */
#include "data/mail/mime/mail_encoded_words.h"

#include "data/mail/html/mail_text_scan.h"
#include "data/mail/mime/mail_charset.h"

#include <QList>

#include <cstring>
#include <optional>

namespace {

// RFC 2047's longest word. Some mailers write blanks inside a Q word; those
// are read only within this length, so a stray "=?" never takes in the text
// after it.
constexpr qsizetype kMaxWordLength = 75;
// Far past any charset name, with its language.
constexpr qsizetype kMaxCharsetLength = 64;
// The column at which the writer starts a new line, the header's name included.
constexpr qsizetype kFoldAt = 78;

enum class Scope { text, structured };

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool isFoldingSpace(char c)
{
    return isBlank(c) || c == '\r' || c == '\n';
}

bool isPrintable(char c)
{
    return c > 0x20 && c < 0x7f;
}

bool isOneOf(char c, const char* set)
{
    // strchr also finds the terminating NUL, so without the first test a NUL byte would belong to
    // every set.
    return c != '\0' && std::strchr(set, c) != nullptr;
}

// Specials of addresses and parameters: a word holding one would read
// differently from what GMime's parsers make of the header around it.
bool isStructuralSpecial(char c)
{
    return isOneOf(c, "()<>@,;:\\\"[]");
}

// "*" is let through, as it separates the charset from its language; readWord cuts it off.
bool isCharsetChar(char c)
{
    return isPrintable(c) && !isOneOf(c, "()<>@,;:\\\"/[]?=");
}

int hexValue(char c)
{
    return mail_text_scan::hexValue(static_cast<unsigned char>(c));
}

// Gives -1 for "=" too, which callers have to test for themselves.
int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Padding ends a group and drops its spare bits; a missing one costs nothing.
QByteArray decodeBase64Word(QByteArrayView text)
{
    QByteArray out;
    out.reserve(text.size() * 3 / 4 + 1);
    // "TQ==" shows the steps: T and Q give 12 bits, the top 8 are 0x4D, "M", and the first "="
    // drops the other 4. Decoding then goes on, so groups padded one by one and strung together
    // still read. readWord has already refused characters outside the alphabet.
    quint32 bits = 0;
    int count = 0;
    for (const char c : text) {
        if (c == '=') {
            bits = 0;
            count = 0;
            continue;
        }
        bits = (bits << 6) | static_cast<quint32>(base64Value(c));
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.append(static_cast<char>((bits >> count) & 0xff));
            bits &= (1u << count) - 1;
        }
    }
    return out;
}

QByteArray decodeQWord(QByteArrayView text)
{
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '_') {
            // "_" stands for the octet 0x20 whatever the charset, so it is replaced before charset
            // decoding.
            out.append(' ');
        } else if (c == '=' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out.append(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            // A "=" without two hex digits after it is kept as it stands instead of spoiling the
            // word.
            out.append(c);
        }
    }
    return out;
}

// `begin` is the offset of "=?" and `end` the one just past "?=". The octets are not yet text, as
// a character may continue in the next word.
struct Word {
    qsizetype begin = 0;
    qsizetype end = 0;
    QByteArray charset;  // in lower case, without its language
    QByteArray octets;
};

// The word that starts at `at` ("=?"), if it is one.
std::optional<Word> readWord(QByteArrayView value, qsizetype at, Scope scope)
{
    const qsizetype size = value.size();
    qsizetype i = at + 2;
    const qsizetype charsetStart = i;
    // May take one character more than the limit, which is how the check below tells a label that
    // is too long from one that just fits.
    while (i < size && i - charsetStart <= kMaxCharsetLength && isCharsetChar(value[i]))
        ++i;
    // The charset must be followed by "?", one encoding letter and "?". Testing i + 2 against the
    // size first keeps both reads inside the value.
    if (i == charsetStart || i - charsetStart > kMaxCharsetLength || i + 2 >= size || value[i] != '?'
        || value[i + 2] != '?')
        return std::nullopt;
    QByteArray charset = value.sliced(charsetStart, i - charsetStart).toByteArray().toLower();
    if (const qsizetype star = charset.indexOf('*'); star >= 0)
        charset.truncate(star);  // RFC 2231's language
    if (charset.isEmpty())
        return std::nullopt;
    const char encoding = value[i + 1];
    const bool base64 = encoding == 'b' || encoding == 'B';
    if (!base64 && encoding != 'q' && encoding != 'Q')
        return std::nullopt;
    // The search for the end starts after the third "?", so in "=?utf-8?q?=41?=" the "?=" before
    // "41" is not taken for it.
    const qsizetype textStart = i + 3;
    i = textStart;
    for (; i < size; ++i) {
        const char c = value[i];
        if (c == '?')
            break;
        const bool allowed = base64 ? base64Value(c) >= 0 || c == '='
                                    : isPrintable(c) || (scope == Scope::text && isBlank(c) && i - at < kMaxWordLength);
        if (!allowed || (scope == Scope::structured && isStructuralSpecial(c)))
            return std::nullopt;
    }
    // A "?" inside the text must be the start of "?="; anything else means this is no word. An
    // empty text is accepted and gives no octets.
    if (i + 1 >= size || value[i + 1] != '=')
        return std::nullopt;
    const QByteArrayView text = value.sliced(textStart, i - textStart);
    return Word{at, i + 2, std::move(charset), base64 ? decodeBase64Word(text) : decodeQWord(text)};
}

QList<Word> findWords(QByteArrayView value, Scope scope)
{
    QList<Word> words;
    qsizetype at = value.indexOf("=?");
    while (at >= 0) {
        if (auto word = readWord(value, at, scope)) {
            const qsizetype end = word->end;
            words.append(std::move(*word));
            // Going on from the end of the word keeps the results in order and without overlap,
            // which the callers rely on when they copy what lies between.
            at = value.indexOf("=?", end);
        } else {
            // Only the "=?" is skipped, so a real word right after a stray one, as in
            // "=?=?utf-8?q?a?=", is still found.
            at = value.indexOf("=?", at + 2);
        }
    }
    return words;
}

// Only folding white space lies between the two.
bool adjacent(QByteArrayView value, const Word& before, const Word& after)
{
    // Words that touch, with nothing between them, count as adjacent too.
    for (qsizetype i = before.end; i < after.begin; ++i)
        if (!isFoldingSpace(value[i]))
            return false;
    return true;
}

QString withoutNul(QString text)
{
    if (text.contains(QChar(u'\0')))
        text.replace(QChar(u'\0'), QChar(QChar::ReplacementCharacter));
    return text;
}

// The text of the run of adjacent words from `first`; `next` becomes the index after it.
QString runText(QByteArrayView value, const QList<Word>& words, qsizetype first, qsizetype& next)
{
    QString text;
    qsizetype i = first;
    while (true) {
        // Octets of neighbours in one charset are joined before decoding, as some mailers split a
        // character between words: "=C3" in one and "=A9" in the next read as U+00E9 together, but
        // as two broken pieces apart.
        QByteArray octets = words[i].octets;
        qsizetype j = i + 1;
        while (j < words.size() && adjacent(value, words[j - 1], words[j]) && words[j].charset == words[i].charset)
            octets += words[j++].octets;
        text += decodeMailCharset(octets, words[i].charset);
        // The next word is adjacent but in another charset: its octets need a decoding of their
        // own, while the text still runs on without the blanks between.
        if (j < words.size() && adjacent(value, words[j - 1], words[j])) {
            i = j;
            continue;
        }
        next = j;
        return withoutNul(std::move(text));
    }
}

QString literalText(QByteArrayView bytes)
{
    // Raw 8-bit bytes carry no label, so they read as UTF-8 when valid and as Windows Latin
    // otherwise.
    for (const char c : bytes)
        if (static_cast<unsigned char>(c) >= 0x80)
            return withoutNul(decodeMailCharset(bytes.toByteArray(), {}));
    return withoutNul(QString::fromLatin1(bytes));
}

// ---- writing

bool isQLiteral(char16_t c)
{
    // The space counts here because it is written as the single character "_". A real "_", like
    // "=" and "?", is absent and gets escaped.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!' || c == '*'
           || c == '+' || c == '-' || c == '/' || c == ' ';
}

// Has to agree with qEncoded octet for octet, since the writer measures with this before it
// encodes.
qsizetype qLength(QByteArrayView octets)
{
    qsizetype length = 0;
    for (const char c : octets)
        length += isQLiteral(static_cast<unsigned char>(c)) ? 1 : 3;
    return length;
}

qsizetype base64Length(qsizetype octets)
{
    return (octets + 2) / 3 * 4;
}

QByteArray qEncoded(QByteArrayView octets)
{
    static const char* kHex = "0123456789ABCDEF";
    QByteArray out;
    for (const char c : octets) {
        const auto u = static_cast<unsigned char>(c);
        // Tested before isQLiteral, which would let the space through as it is.
        if (u == ' ') {
            out.append('_');
        } else if (isQLiteral(u)) {
            out.append(c);
        } else {
            out.append('=');
            out.append(kHex[u >> 4]);
            out.append(kHex[u & 15]);
        }
    }
    return out;
}

constexpr qsizetype kWordOverhead = 12;  // "=?utf-8?q?" and "?="

QByteArray encodedWord(QByteArrayView octets, bool base64)
{
    return (base64 ? QByteArrayLiteral("=?utf-8?b?") + QByteArray(octets.data(), octets.size()).toBase64()
                   : QByteArrayLiteral("=?utf-8?q?") + qEncoded(octets))
           + "?=";
}

// Builds a header value piece by piece. `_line` starts at the width the header's name takes up and
// equals `_start` until something is written, so no fold comes before the first word.
class HeaderWriter {
public:
    explicit HeaderWriter(qsizetype used) : _line(used), _start(used) {}

    // A word as it stands, after its blanks (at least one unless it comes first).
    void plain(const QString& blanks, const QString& word)
    {
        const QByteArray bytes = word.toLatin1();
        // fold() writes just the line break; the blanks appended next open the new line and mark
        // it as a continuation. That is why a word after the first needs at least one blank.
        if (_line > _start && _line + blanks.size() + bytes.size() > kFoldAt)
            fold();
        append(blanks.toLatin1() + bytes);
    }

    // Text as encoded words, after its blanks; the blanks between the words
    // it makes are dropped by readers.
    void encoded(const QString& blanks, const QString& text)
    {
        const QByteArray all = text.toUtf8();
        // The shorter form wins and a tie goes to Q. For "caf" followed by U+00E9, five octets, Q
        // needs 9 characters and base64 8, so base64 is used. The choice holds for the whole text.
        const bool base64 = base64Length(all.size()) < qLength(all);
        QByteArray separator = blanks.toLatin1();
        qsizetype at = 0;  // in `text`
        while (at < text.size()) {
            // Room for a word of at least one character on this line, else a new one.
            qsizetype room = std::min(kMaxWordLength, kFoldAt - _line - separator.size());
            // A character is at most four octets: 8 in base64, 12 in Q.
            if (room < kWordOverhead + (base64 ? 8 : 12) && _line > _start) {
                // With less than 20 columns left for base64, or 24 for Q, a four-octet character
                // might not fit. After a fold and one blank the room is the full 75.
                fold();
                if (separator.isEmpty())
                    separator = " ";
                room = std::min(kMaxWordLength, kFoldAt - _line - separator.size());
            }
            // Whole characters, as many as fit (at least one).
            qsizetype end = at;
            QByteArray octets;
            while (end < text.size()) {
                // A surrogate pair moves as one step; converted apart, its halves would not make
                // the character.
                const qsizetype step = text.at(end).isHighSurrogate() && end + 1 < text.size() ? 2 : 1;
                const QByteArray more = octets + text.sliced(end, step).toUtf8();
                const qsizetype length = kWordOverhead + (base64 ? base64Length(more.size()) : qLength(more));
                // The first character is taken even when it does not fit, or a very long header
                // name would keep the loop from moving on.
                if (length > room && end > at)
                    break;
                octets = more;
                end += step;
            }
            append(separator + encodedWord(octets, base64));
            // Words made from one text need a blank between them to be recognised; readers drop
            // it, so it adds nothing to the text.
            separator = " ";
            at = end;
        }
    }

    QByteArray take() { return std::move(_out); }

private:
    void fold()
    {
        _out.append("\r\n");
        _line = 0;
    }

    void append(const QByteArray& bytes)
    {
        _out.append(bytes);
        _line += bytes.size();
    }

    QByteArray _out;
    qsizetype _line;
    qsizetype _start;
};

// More blanks in a row than this between two words go inside encoded words.
constexpr qsizetype kLongBlanks = kFoldAt / 2;

bool needsEncoding(const QString& word)
{
    // One blank and 77 characters fill a line, so a longer word can be folded only as encoded
    // words. A literal "=?" is encoded lest readers take it for the start of a word.
    if (word.size() > kFoldAt - 1 || word.contains(QLatin1String("=?")))
        return true;
    // Control characters count too, so a line break within the text ends up inside an encoded word
    // and does not break the header line.
    for (const QChar c : word)
        if (c.unicode() < 0x20 || c.unicode() >= 0x7f)
            return true;
    return false;
}

bool isTextBlank(QChar c)
{
    return c == u' ' || c == u'\t';
}

}  // namespace

QString decodeMailHeaderText(QByteArrayView raw)
{
    QByteArray value = raw.toByteArray();
    // Unfolds the value: the line breaks go, while the blank that opens a continuation line stays
    // as the space between words.
    value.removeIf([](char c) { return c == '\r' || c == '\n'; });
    if (!value.contains("=?"))
        return literalText(value);
    const QList<Word> words = findWords(value, Scope::text);
    QString out;
    qsizetype at = 0;
    for (qsizetype i = 0; i < words.size();) {
        out += literalText(QByteArrayView(value).sliced(at, words[i].begin - at));
        qsizetype next = i;
        out += runText(value, words, i, next);
        // Jumping to the end of the run's last word drops the blanks between its words; blanks
        // next to ordinary text are copied.
        at = words[next - 1].end;
        i = next;
    }
    out += literalText(QByteArrayView(value).sliced(at));
    return out;
}

QByteArray withWholeEncodedWords(QByteArrayView value)
{
    if (!value.contains("=?"))
        return value.toByteArray();
    // Line breaks stay in the value here; between two words they count as folding space and vanish
    // with the run.
    const QList<Word> words = findWords(value, Scope::structured);
    QByteArray out;
    out.reserve(value.size());
    qsizetype at = 0;
    for (qsizetype i = 0; i < words.size();) {
        out.append(value.sliced(at, words[i].begin - at));
        qsizetype next = i;
        const QByteArray text = runText(value, words, i, next).toUtf8();
        // The run becomes one word however long it gets, so a character split between words is
        // whole again. A run without text leaves no empty word behind.
        if (!text.isEmpty())
            out.append("=?UTF-8?B?" + text.toBase64() + "?=");
        at = words[next - 1].end;
        i = next;
    }
    out.append(value.sliced(at));
    return out;
}

QByteArray encodeMailHeaderText(const QString& text, QByteArrayView headerName)
{
    // blanks[0] word[0] blanks[1] word[1] ... word[n-1] blanks[n]
    QStringList blanks{QString()};
    QStringList words;
    for (qsizetype i = 0; i < text.size();) {
        qsizetype end = i;
        // Each pass takes a stretch of blanks or of other characters. `blanks` stays one entry
        // longer than `words`, with empty strings at the ends where the text has no blanks there.
        const bool blank = isTextBlank(text.at(i));
        while (end < text.size() && isTextBlank(text.at(end)) == blank)
            ++end;
        if (blank) {
            blanks.back() = text.sliced(i, end - i);
        } else {
            words.append(text.sliced(i, end - i));
            blanks.append(QString());
        }
        i = end;
    }
    // The 2 stands for the colon and the space after the name.
    HeaderWriter writer(headerName.size() + 2);
    // Text of blanks alone is encoded whole, since readers would drop it otherwise.
    if (words.isEmpty()) {
        if (!text.isEmpty())
            writer.encoded(QString(), text);
        return writer.take();
    }
    QList<bool> encode;
    for (qsizetype i = 0; i < words.size(); ++i)
        encode.append(needsEncoding(words[i]) || (i > 0 && blanks[i].size() > kLongBlanks));
    // Readers drop the blanks after the colon and at the end: those go inside words.
    if (!blanks.front().isEmpty())
        encode.front() = true;
    if (!blanks.back().isEmpty())
        encode.back() = true;
    for (qsizetype i = 0; i < words.size();) {
        QString before = i == 0 ? QString() : blanks[i];
        if (!encode[i]) {
            writer.plain(before, words[i]);
            ++i;
            continue;
        }
        // Leading blanks go into the first word; those before a later run stay outside, where
        // readers keep them because a plain word precedes.
        QString run = i == 0 ? blanks.front() : QString();
        // A long run of blanks would make a long line: all but one go inside the words.
        if (before.size() > kLongBlanks) {
            run = before.sliced(1);
            before.truncate(1);
        }
        // Neighbouring words to encode become one run with their blanks inside, because readers
        // drop blanks between encoded words: two accented words written separately would come back
        // glued together.
        qsizetype j = i;
        for (; j < words.size() && encode[j]; ++j) {
            if (j > i)
                run += blanks[j];
            run += words[j];
        }
        // Trailing blanks have forced the last word to be encoded, so they are not lost when that
        // word is plain.
        if (j == words.size())
            run += blanks.back();
        writer.encoded(before, run);
        i = j;
    }
    return writer.take();
}
