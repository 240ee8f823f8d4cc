#include "data/mail/imap/imap_framer.h"

#include "data/mail/imap/imap_errors.h"

#include <algorithm>
#include <cstring>
#include <utility>

ImapFramer::ImapFramer(qint64 maxLiteralBytes, qint64 maxLineBytes)
    : _maxLiteral(maxLiteralBytes), _maxLine(maxLineBytes)
{
}

// Drops the responses already handed out: all of them when nothing else is
// held, else once they are most of the buffer (so the move stays cheap).
void ImapFramer::compact()
{
    if (_start == 0)
        return;
    if (_start == _size) {
        _scan -= _start;
        _lineStart -= _start;
        _size = _start = 0;
    } else if (_start > 65536 && _start > _size / 2) {
        std::memmove(_buffer.data(), _buffer.constData() + _start, static_cast<size_t>(_size - _start));
        _size -= _start;
        _scan -= _start;
        _lineStart -= _start;
        _start = 0;
    }
}

void ImapFramer::ensureRoom(qsizetype bytes)
{
    compact();
    const qsizetype needed = _size + bytes;
    if (needed <= _buffer.size())
        return;
    // QByteArray::resize leaves the new bytes uninitialised; doubling keeps the
    // number of moves logarithmic in the response size.
    _buffer.resize(std::max(needed, std::max<qsizetype>(_buffer.size() * 2, 16384)));
}

char* ImapFramer::writableTail(qsizetype bytes)
{
    // No room past the line limit: a line that does not end is refused while
    // it arrives, not after the socket was drained into the buffer.
    if (_literalLeft == 0 && unfinishedLineLength() > _maxLine
        && !std::memchr(_buffer.constData() + _scan, '\n', static_cast<size_t>(_size - _scan)))
        broken(QStringLiteral("IMAP response line longer than %1 bytes").arg(_maxLine));
    ensureRoom(bytes);
    return _buffer.data() + _size;
}

void ImapFramer::clearResponseCounts()
{
    _responseLiterals = -1;
    _responseLiteralBytes = 0;
    _responseLineBytes = 0;
}

void ImapFramer::commit(qsizetype bytes)
{
    bytes = std::max<qsizetype>(bytes, 0);
    _size += takeLiteralBytes(_buffer.data() + _size, bytes);
}

qsizetype ImapFramer::takeLiteralBytes(char* tail, qsizetype bytes)
{
    // A literal read past or detached never reaches the buffer's held part.
    qint64& left = _readPastLeft > 0 ? _readPastLeft : _detachLeft;
    if (left == 0 || bytes == 0)
        return bytes;
    const auto taken = static_cast<qsizetype>(std::min<qint64>(left, bytes));
    if (_detachLeft > 0) {
        std::memcpy(_detaching.data() + (_detaching.size() - _detachLeft), tail, static_cast<size_t>(taken));
        if (_detachLeft == taken)
            _responseDetached.back().bytes = std::exchange(_detaching, QByteArray());
    }
    std::memmove(tail, tail + taken, static_cast<size_t>(bytes - taken));
    left -= taken;
    _responseLiteralBytes += taken;
    return bytes - taken;
}

qsizetype ImapFramer::unfinishedLineLength() const
{
    qsizetype length = _responseLineBytes + _size - _lineStart;
    // The CR may be the line's end, its LF still to come.
    if (length > 0 && _buffer.at(_size - 1) == '\r')
        --length;
    return length;
}

bool ImapFramer::checkLiteral(qint64 literal)
{
    if (_responseLiterals < 0)
        _responseLiterals = _literalsHeld ? std::max<qint64>(_literalsHeld(pendingHead()), 0) : 0;
    const qint64 total = _responseLiterals + literal;
    if (literal <= _maxLiteral && total <= _maxLiteral) {
        _responseLiterals = total;
        return false;
    }
    if (_readPast && _readPast(pendingHead(), literal))
        return true;
    if (literal > _maxLiteral)
        broken(QStringLiteral("IMAP server literal of %1 bytes is over the limit of %2 bytes").arg(literal).arg(_maxLiteral),
               true);
    broken(QStringLiteral("IMAP server literals of %1 bytes for one message are over the limit of %2 bytes")
               .arg(total)
               .arg(_maxLiteral),
           true);
}

void ImapFramer::startReadingPast(qsizetype at, qint64 literal)
{
    // "{n}" (or "{n+}", "~{n}") and its CRLF are at least five bytes: NIL fits
    // in their place, and the rest of the line follows once the literal is past.
    char* data = _buffer.data();
    std::memcpy(data + at, "NIL", 3);
    const qsizetype after = at + 3;
    _responseLineBytes += after - _lineStart;
    const qsizetype received = _size - _scan;
    std::memmove(data + after, data + _scan, static_cast<size_t>(received));
    _size = after;
    _scan = _lineStart = after;
    _readPastLeft = literal;
    _responseReadPast += literal;
    _size += takeLiteralBytes(data + after, received);
}

void ImapFramer::startDetaching(qint64 literal)
{
    _detaching = QByteArray(static_cast<qsizetype>(literal), Qt::Uninitialized);
    _detachLeft = literal;
    _responseDetached.append(ImapDetachedLiteral{_scan - _start, QByteArray()});
    const qsizetype received = _size - _scan;
    _size = _scan;
    _size += takeLiteralBytes(_buffer.data() + _scan, received);
    _lineStart = _scan;
}

QByteArrayView ImapFramer::pendingHead(qsizetype bytes) const
{
    QByteArrayView head(_buffer.constData() + _start, std::min(_size - _start, bytes));
    if (const qsizetype end = head.indexOf('\n'); end >= 0)
        head.truncate(end);
    return head;
}

void ImapFramer::feed(QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return;
    std::memcpy(writableTail(bytes.size()), bytes.data(), static_cast<size_t>(bytes.size()));
    commit(bytes.size());
}

void ImapFramer::broken(QString why, bool literalTooLarge)
{
    _error = why;
    _buffer.clear();
    _start = _lineStart = _scan = _size = 0;
    clearResponseCounts();
    _readPastLeft = _responseReadPast = 0;
    _detaching.clear();
    _detachLeft = 0;
    _responseDetached.clear();
    if (literalTooLarge)
        throw ImapLiteralTooLarge(why);
    throw ImapProtocolError(why);
}

namespace {

// The literal a line announces when it ends in "{n}", "{n+}" or "~{n}": its
// size and where the announcement begins in the line.
struct Announcement {
    qint64 size = -1;  // -1: none
    qsizetype at = 0;
};

Announcement announcedLiteral(QByteArrayView line)
{
    if (!line.endsWith('}'))
        return {};
    qsizetype i = line.size() - 2;
    if (i >= 0 && (line[i] == '+' || line[i] == '-'))
        --i;
    const qsizetype digitsEnd = i + 1;
    while (i >= 0 && line[i] >= '0' && line[i] <= '9')
        --i;
    if (i < 0 || line[i] != '{' || i + 1 == digitsEnd || digitsEnd - (i + 1) > 18)
        return {};
    qint64 value = 0;
    for (qsizetype k = i + 1; k < digitsEnd; ++k)
        value = value * 10 + (line[k] - '0');
    return {value, i > 0 && line[i - 1] == '~' ? i - 1 : i};
}

}  // namespace

std::optional<QByteArray> ImapFramer::next()
{
    const auto view = nextView();
    if (!view)
        return std::nullopt;
    // Each detached literal back where it stood, as the server sent it.
    QByteArray whole;
    qsizetype from = 0;
    for (const ImapDetachedLiteral& literal : takeDetachedInLast()) {
        whole += view->sliced(from, literal.at - from);
        whole += literal.bytes;
        from = literal.at;
    }
    whole += view->sliced(from);
    return whole;
}

std::optional<QByteArrayView> ImapFramer::nextView()
{
    if (!_error.isEmpty())
        throw ImapProtocolError(_error);
    compact();
    while (true) {
        if (_literalLeft > 0) {
            const qint64 available = _size - _scan;
            if (available < _literalLeft) {
                _literalLeft -= available;
                _responseLiteralBytes += available;
                _scan = _size;
                return std::nullopt;
            }
            _scan += static_cast<qsizetype>(_literalLeft);
            _responseLiteralBytes += _literalLeft;
            _literalLeft = 0;
            _lineStart = _scan;
        }
        const char* data = _buffer.constData();
        const void* found = _scan < _size ? std::memchr(data + _scan, '\n', static_cast<size_t>(_size - _scan)) : nullptr;
        if (!found) {
            _scan = _size;
            if (unfinishedLineLength() > _maxLine)
                broken(QStringLiteral("IMAP response line longer than %1 bytes").arg(_maxLine));
            return std::nullopt;
        }
        const qsizetype newline = static_cast<const char*>(found) - data;
        QByteArrayView line(data + _lineStart, newline - _lineStart);
        if (line.endsWith('\r'))
            line.chop(1);
        if (_responseLineBytes + line.size() > _maxLine)
            broken(QStringLiteral("IMAP response line longer than %1 bytes").arg(_maxLine));
        _scan = newline + 1;
        const Announcement announced = announcedLiteral(line);
        const qint64 literal = announced.size;
        if (literal >= 0 && checkLiteral(literal)) {
            startReadingPast(_lineStart + announced.at, literal);
            continue;
        }
        if (literal >= 0)
            _responseLineBytes += line.size();
        if (literal >= kDetachedLiteralBytes) {
            startDetaching(literal);
            continue;
        }
        if (literal > 0) {
            _literalLeft = literal;
            // Room for all of it now rather than regrowing while it arrives.
            const qint64 missing = literal - (_size - _scan);
            if (missing > 0)
                ensureRoom(static_cast<qsizetype>(missing) + 4096);
            continue;
        }
        if (literal == 0) {
            _lineStart = _scan;
            continue;
        }
        const QByteArrayView response(_buffer.constData() + _start, _scan - _start);
        _start = _lineStart = _scan;
        clearResponseCounts();
        _lastReadPast = std::exchange(_responseReadPast, 0);
        _lastDetached = std::exchange(_responseDetached, {});
        ++_responsesTaken;
        return response;
    }
}
