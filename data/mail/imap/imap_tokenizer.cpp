/*
 * Reads the bytes of one IMAP response through a cursor: small readers check the byte at `pos`,
 * take what they accept and leave `pos` just behind it. They build on each other, from single
 * bytes through atoms, numbers, quoted strings and literals up to nested value trees, so a caller
 * must ask for the pieces in wire order. Malformed input ends in fail(), which throws with the
 * current position and does not wind the cursor back. Literals found in the `detached` list add to
 * `detachedRead` instead of `pos`.
 */
#include "data/mail/imap/imap_tokenizer.h"

#include "data/mail/imap/imap_errors.h"

#include <limits>

bool ImapCursor::atEnd() const
{
    if (pos >= data.size())
        return true;
    // Only a line break with nothing behind it counts as the end; one in the middle of the
    // response is still data.
    const QByteArrayView tail = data.sliced(pos);
    return tail == "\r\n" || tail == "\n";
}

// A NUL byte in the data looks the same as the end here, so callers that must tell them apart also
// test `pos` against the size.
char ImapCursor::peek() const { return pos < data.size() ? data[pos] : '\0'; }

std::optional<QByteArray> ImapValue::nstring() const
{
    // A quoted "NIL" has kind string and comes back as text; readValueAt turns only the bare word
    // into Kind::nil.
    if (kind == Kind::atom || kind == Kind::string)
        return text;
    return std::nullopt;
}

namespace imap_token {

void fail(const ImapCursor& cursor, const char* what)
{
    throw ImapProtocolError(QStringLiteral("Malformed IMAP response: %1 at byte %2")
                                .arg(QString::fromLatin1(what))
                                .arg(cursor.pos));
}

void expect(ImapCursor& cursor, char c)
{
    // The test of `pos` keeps an expected NUL from matching the '\0' that peek() gives at the end.
    if (cursor.peek() != c || cursor.pos >= cursor.data.size()) {
        char text[] = "expected 'x'";
        // Index 10 is the x between the quotes of the template.
        text[10] = c;
        fail(cursor, text);
    }
    ++cursor.pos;
}

bool consume(ImapCursor& cursor, char c)
{
    if (cursor.pos < cursor.data.size() && cursor.data[cursor.pos] == c) {
        ++cursor.pos;
        return true;
    }
    return false;
}

static bool isDelimiter(char c)
{
    return c == ' ' || c == '(' || c == ')' || c == '\r' || c == '\n' || c == ']' || c == '\0';
}

bool consumeWord(ImapCursor& cursor, QByteArrayView word)
{
    const QByteArrayView rest = cursor.rest();
    if (rest.size() < word.size() || rest.first(word.size()).compare(word, Qt::CaseInsensitive) != 0)
        return false;
    // The word must end here: "NIL" does not match the start of "NILS". On any mismatch the cursor
    // has not moved, so the caller can try another reading.
    if (rest.size() > word.size() && !isDelimiter(rest[word.size()]))
        return false;
    cursor.pos += word.size();
    return true;
}

void skipSpaces(ImapCursor& cursor)
{
    while (cursor.pos < cursor.data.size() && cursor.data[cursor.pos] == ' ')
        ++cursor.pos;
}

void expectSpace(ImapCursor& cursor)
{
    expect(cursor, ' ');
    skipSpaces(cursor);  // some servers double the blank
}

QByteArray readAtom(ImapCursor& cursor)
{
    const qsizetype start = cursor.pos;
    int depth = 0;
    // `depth` counts open brackets, and blanks, parentheses and quotes end the atom only outside
    // them: "BODY[HEADER.FIELDS (A B)] x" is read up to and including the "]".
    while (cursor.pos < cursor.data.size()) {
        const char c = cursor.data[cursor.pos];
        // A line break ends the atom even inside brackets; the depth check below then refuses it.
        if (c == '\r' || c == '\n')
            break;
        if (depth == 0 && (c == ' ' || c == '(' || c == ')' || c == '"' || c == ']'))
            break;
        if (c == '[')
            ++depth;
        else if (c == ']')
            --depth;
        else if (c == '"' && depth > 0) {
            // a quoted header name inside a section: skip it whole
            ++cursor.pos;
            // A "]" between the quotes must not close the section, and a backslash takes the next
            // byte along so that an escaped quote does not end the name.
            while (cursor.pos < cursor.data.size() && cursor.data[cursor.pos] != '"') {
                if (cursor.data[cursor.pos] == '\\')
                    ++cursor.pos;
                ++cursor.pos;
            }
        }
        ++cursor.pos;
    }
    if (depth != 0)
        fail(cursor, "unbalanced '['");
    if (cursor.pos > cursor.data.size())
        cursor.pos = cursor.data.size();
    // An empty atom is an error, so a loop that reads value after value cannot stand still on a
    // byte no reader takes.
    if (cursor.pos == start)
        fail(cursor, "expected an atom");
    return cursor.data.sliced(start, cursor.pos - start).toByteArray();
}

quint64 readNumber(ImapCursor& cursor)
{
    const qsizetype start = cursor.pos;
    quint64 value = 0;
    while (cursor.pos < cursor.data.size() && cursor.data[cursor.pos] >= '0' && cursor.data[cursor.pos] <= '9') {
        const quint64 digit = static_cast<quint64>(cursor.data[cursor.pos] - '0');
        // Tested before multiplying, as the product could wrap. With 1844674407370955161 read so
        // far, a digit 5 still fits (it gives the 64-bit maximum) and a 6 fails.
        if (value > (std::numeric_limits<quint64>::max() - digit) / 10)
            fail(cursor, "number too large");
        value = value * 10 + digit;
        ++cursor.pos;
    }
    if (cursor.pos == start)
        fail(cursor, "expected a number");
    return value;
}

quint32 readNumber32(ImapCursor& cursor)
{
    const quint64 value = readNumber(cursor);
    // Anything above 4294967295 fails instead of being cut to its low 32 bits.
    if (value > std::numeric_limits<quint32>::max())
        fail(cursor, "number too large");
    return static_cast<quint32>(value);
}

QByteArray readQuoted(ImapCursor& cursor)
{
    expect(cursor, '"');
    QByteArray out;
    while (true) {
        if (cursor.pos >= cursor.data.size())
            fail(cursor, "unterminated quoted string");
        const char c = cursor.data[cursor.pos++];
        if (c == '"')
            return out;
        if (c == '\r' || c == '\n')
            fail(cursor, "line break in quoted string");
        if (c == '\\') {
            if (cursor.pos >= cursor.data.size())
                fail(cursor, "unterminated quoted string");
            out += cursor.data[cursor.pos++];
        } else {
            out += c;
        }
    }
}

// A literal's announcement and CRLF: its size, and the array it came in when
// it was detached at this place (its bytes are then not in the response).
static const QByteArray* readLiteralHead(ImapCursor& cursor, qsizetype& size)
{
    consume(cursor, '~');
    expect(cursor, '{');
    const quint64 announced = readNumber(cursor);
    consume(cursor, '+');
    expect(cursor, '}');
    consume(cursor, '\r');
    expect(cursor, '\n');
    // Looked up only after the line feed is taken, because `at` marks the place right behind it.
    if (cursor.detached) {
        for (const ImapDetachedLiteral& literal : *cursor.detached) {
            if (literal.at != cursor.pos)
                continue;
            // The sizes must agree unless the literal was cut: with 5000 announced, 100 held bytes
            // pass only when `cut` is set, and more than 5000 fail either way.
            if (static_cast<quint64>(literal.bytes.size()) != announced
                && !(literal.cut && static_cast<quint64>(literal.bytes.size()) < announced))
                fail(cursor, "detached literal of another size");
            size = literal.bytes.size();
            // `pos` stays put, since the response's own bytes go on from here.
            cursor.detachedRead += size;
            return &literal.bytes;
        }
    }
    // Compared with what is left, before the cast to a signed size: a huge announced number can
    // neither wrap a sum nor turn negative.
    if (announced > static_cast<quint64>(cursor.data.size() - cursor.pos))
        fail(cursor, "literal longer than the response");
    size = static_cast<qsizetype>(announced);
    return nullptr;
}

QByteArray readLiteral(ImapCursor& cursor)
{
    qsizetype size = 0;
    // A null result means the bytes are inline and still ahead of the cursor, so they are copied
    // and stepped over here.
    if (const QByteArray* detached = readLiteralHead(cursor, size))
        return *detached;
    QByteArray out = cursor.data.sliced(cursor.pos, size).toByteArray();
    cursor.pos += size;
    return out;
}

QByteArray readString(ImapCursor& cursor)
{
    const char c = cursor.peek();
    if (c == '"')
        return readQuoted(cursor);
    if (c == '{' || c == '~')
        return readLiteral(cursor);
    fail(cursor, "expected a string");
}

std::optional<QByteArray> readNString(ImapCursor& cursor)
{
    // Tried first, and only the bare word matches: a quoted "NIL" starts with a quote and is read
    // as a string.
    if (consumeWord(cursor, "NIL"))
        return std::nullopt;
    return readString(cursor);
}

QByteArray readAString(ImapCursor& cursor)
{
    const char c = cursor.peek();
    // A "~" starts a literal only when "{" follows; otherwise it is an ordinary atom byte, as in
    // "~user".
    if (c == '"' || c == '{' || (c == '~' && cursor.pos + 1 < cursor.data.size() && cursor.data[cursor.pos + 1] == '{'))
        return readString(cursor);
    return readAtom(cursor);
}

static constexpr int maxDepth = 64;

static ImapValue readValueAt(ImapCursor& cursor, int depth);

static std::vector<ImapValue> readListAt(ImapCursor& cursor, int depth)
{
    // Each nested list is one more round of recursion between readListAt and readValueAt, so this
    // bound keeps the input from exhausting the stack. The outermost list has depth 0.
    if (depth > maxDepth)
        fail(cursor, "lists nested too deeply");
    expect(cursor, '(');
    std::vector<ImapValue> items;
    skipSpaces(cursor);
    while (!consume(cursor, ')')) {
        // Without this check a list cut short would be reported by readAtom as a missing atom.
        if (cursor.pos >= cursor.data.size() || cursor.peek() == '\r' || cursor.peek() == '\n')
            fail(cursor, "unterminated list");
        items.push_back(readValueAt(cursor, depth + 1));
        skipSpaces(cursor);
    }
    return items;
}

static ImapValue readValueAt(ImapCursor& cursor, int depth)
{
    ImapValue value;
    const char c = cursor.peek();
    if (c == '(') {
        value.kind = ImapValue::Kind::list;
        value.items = readListAt(cursor, depth);
    } else if (c == '"' || c == '{' || (c == '~' && cursor.pos + 1 < cursor.data.size() && cursor.data[cursor.pos + 1] == '{')) {
        value.kind = ImapValue::Kind::string;
        value.text = readString(cursor);
    } else {
        value.text = readAtom(cursor);
        // NIL is recognised in any case, and its text is dropped so that all nil values compare
        // equal.
        value.kind = value.text.compare("NIL", Qt::CaseInsensitive) == 0 ? ImapValue::Kind::nil : ImapValue::Kind::atom;
        if (value.kind == ImapValue::Kind::nil)
            value.text.clear();
    }
    return value;
}

ImapValue readValue(ImapCursor& cursor) { return readValueAt(cursor, 0); }

void skipValue(ImapCursor& cursor)
{
    // A count of open lists rather than recursion: any depth, and nothing built.
    qsizetype open = 0;
    // An atom or string at the top leaves `open` at 0 and ends the loop after one round; a list
    // runs on to its matching parenthesis. For "(a (b))" the count goes 1, 2, 1, 0.
    do {
        const char c = cursor.peek();
        if (cursor.pos >= cursor.data.size() || c == '\r' || c == '\n')
            fail(cursor, open > 0 ? "unterminated list" : "expected a value");
        if (c == '(') {
            ++open;
            ++cursor.pos;
        } else if (c == ')') {
            if (open == 0)
                fail(cursor, "expected a value");
            --open;
            ++cursor.pos;
        } else if (c == '"') {
            for (++cursor.pos;; ++cursor.pos) {
                const char q = cursor.peek();
                if (cursor.pos >= cursor.data.size() || q == '\r' || q == '\n')
                    fail(cursor, "unterminated quoted string");
                // Together with the loop's own step this passes two bytes, so an escaped quote
                // does not end the string.
                if (q == '\\')
                    ++cursor.pos;
                else if (q == '"')
                    break;
            }
            ++cursor.pos;
        } else if (c == '{' || (c == '~' && cursor.pos + 1 < cursor.data.size() && cursor.data[cursor.pos + 1] == '{')) {
            qsizetype size = 0;
            // Inline bytes must be jumped over unread, as they may hold parentheses or quotes; a
            // detached literal has none here to jump.
            if (!readLiteralHead(cursor, size))
                cursor.pos += size;
        } else if (c == ' ') {
            skipSpaces(cursor);
        } else {
            readAtom(cursor);
        }
    } while (open > 0);
}

std::vector<ImapValue> readList(ImapCursor& cursor) { return readListAt(cursor, 0); }

QByteArray readText(ImapCursor& cursor)
{
    qsizetype end = cursor.data.size();
    // Drops the whole run of trailing line-break bytes, but the cursor still goes to the very end,
    // so atEnd() holds afterwards.
    while (end > cursor.pos && (cursor.data[end - 1] == '\n' || cursor.data[end - 1] == '\r'))
        --end;
    QByteArray out = cursor.data.sliced(cursor.pos, end - cursor.pos).toByteArray();
    cursor.pos = cursor.data.size();
    return out;
}

QList<quint32> parseSequenceSet(QByteArrayView text, qsizetype maxCount)
{
    QList<quint32> out;
    ImapCursor cursor(text);
    if (text.isEmpty())
        fail(cursor, "empty sequence set");
    while (true) {
        const quint32 first = readNumber32(cursor);
        quint32 last = first;
        if (consume(cursor, ':'))
            last = readNumber32(cursor);
        // A range may be given backwards: "5:3" yields 3, 4, 5. Numbers keep the order of the
        // ranges, and duplicates stay.
        const quint32 low = std::min(first, last);
        const quint32 high = std::max(first, last);
        if (low == 0)
            fail(cursor, "zero in sequence set");
        // Checked before anything is appended, so "1:4294967295" is refused without allocating its
        // numbers. Overlapping ranges count each time.
        if (static_cast<quint64>(high - low) + 1 + static_cast<quint64>(out.size()) > static_cast<quint64>(maxCount))
            fail(cursor, "sequence set too large");
        // The counter is 64 bits wide because a 32-bit one would wrap at 4294967295 and the loop
        // would not end.
        for (quint64 n = low; n <= high; ++n)
            out.append(static_cast<quint32>(n));
        if (cursor.pos >= cursor.data.size())
            return out;
        // After a comma another number must follow, so "1,2," fails in readNumber32.
        expect(cursor, ',');
    }
}

}  // namespace imap_token
