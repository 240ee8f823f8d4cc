#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

// Cuts a server byte stream into whole responses: one line plus every literal it
// announces ("{n}", "{n+}", literal8 "~{n}") and the lines that follow them.
// A literal over the limit is refused as soon as its size is announced, before
// any of it is buffered.
class ImapFramer {
public:
    static constexpr qint64 defaultMaxLiteralBytes = 64LL * 1024 * 1024;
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
    std::optional<QByteArrayView> nextView();
    // Literal bytes still to come before the current response can end (0 when
    // not inside a literal).
    qint64 literalBytesAhead() const { return _literalLeft; }
    // Bytes held that belong to no complete response yet.
    qsizetype pendingBytes() const { return _size - _start; }
    // The start of the response being assembled: its first line, at most
    // `bytes` of it (what a literal arriving now belongs to).
    QByteArrayView pendingHead(qsizetype bytes = 1024) const;
    // For literals announced from now on; one over it throws ImapLiteralTooLarge.
    void setMaxLiteralBytes(qint64 maxLiteralBytes) { _maxLiteral = maxLiteralBytes; }
    qint64 maxLiteralBytes() const { return _maxLiteral; }

private:
    [[noreturn]] void broken(QString why, bool literalTooLarge = false);
    void compact();
    void ensureRoom(qsizetype bytes);

    QByteArray _buffer;
    qsizetype _start = 0;      // first byte of the response being assembled
    qsizetype _lineStart = 0;  // first byte of its current line
    qsizetype _scan = 0;       // where the search for the line end resumes
    qsizetype _size = 0;       // bytes held; the buffer's own size is its room
    qint64 _literalLeft = 0;
    qint64 _maxLiteral;
    qint64 _maxLine;
    QString _error;
};
