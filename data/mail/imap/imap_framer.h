#pragma once

#include "data/mail/imap/imap_tokenizer.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <functional>
#include <optional>
#include <utility>

// Cuts a server byte stream into whole responses: one line plus every literal it
// announces ("{n}", "{n+}", literal8 "~{n}") and the lines that follow them. A
// literal of kDetachedLiteralBytes or more goes into an array of its own as it
// arrives, a read at a time, and comes beside its response rather than in it:
// no copy of it is made at once, and the buffer stays the size of the lines.
// The literal limit holds for all the literals of one response together (and,
// through the allowance, of what the caller already holds for the same
// message): one over it is refused as soon as its size is announced, before
// any of it is buffered, unless the caller has it read past: its bytes are
// then dropped as they come and the response reads NIL in its place. The line
// limit holds for the lines of one response together, literals left out: a
// line is measured without its CR and LF, however the bytes are cut. A
// response whose lines pass a lower bound may be read past instead, when the
// caller says so: the rest of it is dropped as it comes, literals and all,
// and only the start of its first line is handed out.
class ImapFramer {
public:
    // How many bytes of literal data the caller already holds for what a
    // response names, from its first line (as far as it has arrived).
    using LiteralsHeld = std::function<qint64(QByteArrayView head)>;
    // Asked for a literal that would pass the limit, with the first line of its
    // response (as far as it has arrived): true to read past it.
    using ReadPast = std::function<bool(QByteArrayView head, qint64 literal)>;
    // Asked for a response whose lines pass the read-past bound, with its
    // first line (as far as it has arrived): true to read past the rest.
    using ReadPastLines = std::function<bool(QByteArrayView head)>;
    // Asked for each literal within the limit, with the first line of its
    // response (as far as it has arrived): how much of it to keep; the rest is
    // dropped as it comes. Negative: all of it.
    using KeepOfLiteral = std::function<qint64(QByteArrayView head)>;

    static constexpr qint64 defaultMaxLiteralBytes = 64LL * 1024 * 1024;
    static constexpr qint64 kDetachedLiteralBytes = 256 * 1024;
    static constexpr qint64 defaultMaxLineBytes = 16LL * 1024 * 1024;

    explicit ImapFramer(qint64 maxLiteralBytes = defaultMaxLiteralBytes, qint64 maxLineBytes = defaultMaxLineBytes);

    void feed(QByteArrayView bytes);
    // Room for `bytes` more at the end, to read into directly; commit() then
    // says how many arrived. The buffer grows geometrically, and to the whole
    // literal at once when one is announced. Throws ImapProtocolError instead
    // once an unfinished line already holds more than the line limit.
    char* writableTail(qsizetype bytes);
    void commit(qsizetype bytes);
    // The next whole response with its CRLF, or none while more bytes are needed.
    // Throws ImapProtocolError for an oversized literal or line; after that every
    // call throws again (the stream cannot be resynchronised).
    std::optional<QByteArray> next();
    // The same without a copy: the view lasts until the next call of any member.
    // Its detached literals are taken with takeDetachedInLast() (next() puts
    // them back in).
    std::optional<QByteArrayView> nextView();
    QList<ImapDetachedLiteral> takeDetachedInLast() { return std::exchange(_lastDetached, {}); }
    // Literal bytes still to come before the current response can end (0 when
    // not inside a literal), those read past included.
    qint64 literalBytesAhead() const
    {
        return _literalLeft + _readPastLeft + _detachLeft + _cutLeft + _dropLiteralLeft;
    }
    // Literal bytes read past in the response nextView() gave last.
    qint64 readPastInLast() const { return _lastReadPast; }
    // Bytes read past in the response nextView() gave last once its lines
    // passed the bound: it is then only the start of its first line.
    qint64 linesReadPastInLast() const { return _lastLinesReadPast; }
    // Bytes read past so far of the response being assembled, once its lines
    // passed the bound.
    qint64 pendingLinesReadPast() const { return _droppingLines ? _responseLinesReadPast : 0; }
    // Literal bytes received so far for the response being assembled, those
    // read past included.
    qint64 pendingLiteralBytes() const { return _responseLiteralBytes; }
    // Responses handed out so far: tells one response being assembled from the next.
    quint64 responsesTaken() const { return _responsesTaken; }
    // Bytes held that belong to no complete response yet.
    qsizetype pendingBytes() const { return _size - _start; }
    // The start of the response being assembled: its first line, at most
    // `bytes` of it (what a literal arriving now belongs to).
    QByteArrayView pendingHead(qsizetype bytes = 1024) const;
    // For literals announced from now on; one over it throws ImapLiteralTooLarge.
    void setMaxLiteralBytes(qint64 maxLiteralBytes) { _maxLiteral = maxLiteralBytes; }
    qint64 maxLiteralBytes() const { return _maxLiteral; }
    // Asked once per response, at its first literal; none: nothing is held.
    void setLiteralsHeld(LiteralsHeld held) { _literalsHeld = std::move(held); }
    // None: every literal over the limit is refused.
    void setReadPast(ReadPast readPast) { _readPast = std::move(readPast); }
    // A response whose lines pass `bytes` (literals left out) is read past
    // when `readPast` agrees; none: the line limit alone holds.
    // None: every literal is kept whole.
    void setKeepOfLiteral(KeepOfLiteral keep) { _keepOfLiteral = std::move(keep); }
    void setReadPastLines(qint64 bytes, ReadPastLines readPast)
    {
        _readPastLineBytes = bytes;
        _readPastLines = std::move(readPast);
    }

private:
    [[noreturn]] void broken(QString why, bool literalTooLarge = false);
    void compact();
    void ensureRoom(qsizetype bytes);
    // The unfinished line's length so far, a CR that may end it not counted.
    qsizetype unfinishedLineLength() const;
    // True when the literal is to be read past; throws when it is refused.
    bool checkLiteral(qint64 literal);
    // Puts NIL where the announcement at `at` stands and drops the literal.
    void startReadingPast(qsizetype at, qint64 literal);
    // Moves the literal announced by the line just ended into an array of its
    // own: `literal` bytes of it, and `cut` more dropped after them.
    void startDetaching(qint64 literal, qint64 cut = 0);
    // What is counted for the response being assembled, cleared as it ends.
    void clearResponseCounts();
    // Takes what arrived at the tail for a literal read past or detached; the
    // bytes that are left.
    qsizetype takeLiteralBytes(char* tail, qsizetype bytes);
    // True when the response being assembled, whose lines are `lineBytes`
    // long so far, is to be read past from here on.
    bool readsPastLines(qint64 lineBytes);
    // Keeps the start of the response's first line and drops the rest of
    // it, the current line (up to `lineEnd`, where its line feed is when
    // `lineEnded`) and what arrived after it included.
    void startReadingPastLines(qsizetype lineEnd, bool lineEnded);
    // Drops what arrived at `bytes` for a response read past, up to its end;
    // how many it took.
    qsizetype dropLines(const char* bytes, qsizetype size);
    // The line being dropped ended: it may announce a literal.
    void droppedLineEnded();

    QByteArray _buffer;
    qsizetype _start = 0;      // first byte of the response being assembled
    qsizetype _lineStart = 0;  // first byte of its current line
    qsizetype _scan = 0;       // where the search for the line end resumes
    qsizetype _size = 0;       // bytes held; the buffer's own size is its room
    qint64 _literalLeft = 0;
    qint64 _responseLiterals = -1;  // announced in the response being assembled; -1 before its first
    qint64 _responseLiteralBytes = 0;  // received of them so far
    qsizetype _responseLineBytes = 0;  // its lines before the current one
    quint64 _responsesTaken = 0;
    qint64 _readPastLeft = 0;      // bytes of a literal read past still to drop
    qint64 _responseReadPast = 0;  // read past in the response being assembled
    qint64 _lastReadPast = 0;
    QByteArray _detaching;         // a detached literal being filled
    qint64 _detachLeft = 0;
    qint64 _cutLeft = 0;  // bytes of the literal being detached to drop after it
    QList<ImapDetachedLiteral> _responseDetached;
    QList<ImapDetachedLiteral> _lastDetached;
    // A response read past once its lines passed the bound: what is kept of
    // it (the start of its first line), the end of the line being dropped
    // (where an announcement would stand), the literal bytes still to drop.
    bool _droppingLines = false;
    bool _droppedToEnd = false;  // the response has ended
    qsizetype _keptHead = 0;
    QByteArray _droppedTail;
    qint64 _dropLiteralLeft = 0;
    qint64 _responseLinesReadPast = 0;
    qint64 _lastLinesReadPast = 0;
    qint64 _readPastLineBytes = 0;
    LiteralsHeld _literalsHeld;
    ReadPast _readPast;
    ReadPastLines _readPastLines;
    KeepOfLiteral _keepOfLiteral;
    qint64 _maxLiteral;
    qint64 _maxLine;
    QString _error;
};
