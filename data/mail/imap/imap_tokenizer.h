#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <optional>
#include <vector>

// Pure functions over the bytes of one framed response (literals inline, as they
// came off the wire) and a cursor. No I/O. Malformed input throws ImapProtocolError.

// A literal that came apart from its response's bytes (a large one goes
// straight into its own array): it stands where `at` is in the response, right
// after its announcement's CRLF, and the response's bytes go on from there.
struct ImapDetachedLiteral {
    qsizetype at = 0;
    QByteArray bytes;
    bool cut = false;  // only its first bytes were kept: it reads as shorter than announced
};

struct ImapCursor {
    QByteArrayView data;
    qsizetype pos = 0;
    const QList<ImapDetachedLiteral>* detached = nullptr;
    qsizetype detachedRead = 0;  // bytes of detached literals passed, which `pos` does not count

    explicit ImapCursor(QByteArrayView bytes) : data(bytes) {}
    bool atEnd() const;  // at the end or at the final CRLF
    char peek() const;   // '\0' at the end
    QByteArrayView rest() const { return data.sliced(pos); }
};

// A parsed token tree: what any IMAP value reduces to.
struct ImapValue {
    enum class Kind { atom, string, nil, list };
    Kind kind = Kind::nil;
    QByteArray text;               // atom or string bytes
    std::vector<ImapValue> items;  // list members

    bool isList() const { return kind == Kind::list; }
    bool isNil() const { return kind == Kind::nil; }
    bool isString() const { return kind == Kind::string; }
    bool isAtom() const { return kind == Kind::atom; }
    // Text of an atom or a string; none for NIL or a list.
    std::optional<QByteArray> nstring() const;
    bool operator==(const ImapValue&) const = default;
};

namespace imap_token {

[[noreturn]] void fail(const ImapCursor& cursor, const char* what);

void expect(ImapCursor& cursor, char c);
bool consume(ImapCursor& cursor, char c);       // true and moves on when the next byte is c
bool consumeWord(ImapCursor& cursor, QByteArrayView word);  // case-insensitive, followed by a delimiter
void skipSpaces(ImapCursor& cursor);
void expectSpace(ImapCursor& cursor);

// An atom, leniently: stops at SP, "(", ")", "\"", CR, LF and an unbalanced "]";
// a "[...]" inside (BODY[HEADER.FIELDS (A B)]) belongs to the atom.
QByteArray readAtom(ImapCursor& cursor);
quint64 readNumber(ImapCursor& cursor);
quint32 readNumber32(ImapCursor& cursor);
QByteArray readQuoted(ImapCursor& cursor);
// "{n}" or "{n+}" or "~{n}", CRLF, then n bytes copied out (or, for a
// literal detached there, its array, shared).
QByteArray readLiteral(ImapCursor& cursor);
QByteArray readString(ImapCursor& cursor);                  // quoted or literal
std::optional<QByteArray> readNString(ImapCursor& cursor);  // NIL, quoted or literal
QByteArray readAString(ImapCursor& cursor);                 // atom, quoted or literal
ImapValue readValue(ImapCursor& cursor);
std::vector<ImapValue> readList(ImapCursor& cursor);        // "(" values ")"
// Moves past one value, lists nested to any depth, building nothing; throws
// as readValue would for one that does not end in the response.
void skipValue(ImapCursor& cursor);
// Everything up to the end of the line (human-readable text).
QByteArray readText(ImapCursor& cursor);

// "1:3,7,9:*" expanded; "*" is refused, and so is a set of more than maxCount numbers.
QList<quint32> parseSequenceSet(QByteArrayView text, qsizetype maxCount = 1'000'000);

}  // namespace imap_token
