/*
 * Assembles received bytes into whole responses inside one growing buffer. Bytes come in through
 * feed, or through writableTail followed by commit, and leave through nextView, which next wraps
 * with a copy. When nextView finds a literal to detach, cut or read past, or a response to drop,
 * it deals with the bytes already held, and commit then strips the rest as they arrive. The
 * offsets keep the order _start, _lineStart, _scan, _size, so code that moves bytes has to shift
 * them together. Passing a limit clears the state and leaves an error that nextView throws again.
 */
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
        // _start is the amount to subtract, so it is reset only after the other offsets have been
        // shifted by it.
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
    // Compacting first lets the freed space count as room. It can move the held bytes, so pointers
    // taken earlier are stale after this call.
    compact();
    // An empty buffer asked for 100 bytes grows to 16384; a full one of 16384 asked for one more
    // grows to 32768.
    const qsizetype needed = _size + bytes;
    if (needed <= _buffer.size())
        return;
    // QByteArray::resize leaves the new bytes uninitialised; doubling keeps the
    // number of moves logarithmic in the response size.
    _buffer.resize(std::max(needed, std::max<qsizetype>(_buffer.size() * 2, 16384)));
}

// commit finds the tail again from _size, so it has to follow before any call that could compact
// the buffer, and with no more bytes than were asked for here.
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
    // -1 makes checkLiteral ask _literalsHeld again at the next response's first literal; 0 would
    // look like an answer already given.
    _responseLiterals = -1;
    _responseLiteralBytes = 0;
    _responseLineBytes = 0;
}

void ImapFramer::commit(qsizetype bytes)
{
    // A negative count, such as a failed read returns, adds nothing.
    bytes = std::max<qsizetype>(bytes, 0);
    char* tail = _buffer.data() + _size;
    // Once the dropped response has ended, new bytes belong to the next one and have to stay.
    if (_droppingLines && !_droppedToEnd) {
        const qsizetype dropped = dropLines(tail, bytes);
        std::memmove(tail, tail + dropped, static_cast<size_t>(bytes - dropped));
        bytes -= dropped;
    }
    _size += takeLiteralBytes(tail, bytes);
}

qsizetype ImapFramer::takeLiteralBytes(char* tail, qsizetype bytes)
{
    // A literal read past or detached, and what is cut off one, never reaches
    // the buffer's held part.
    qsizetype taken = 0;
    while (taken < bytes) {
        // The reference picks the counter that the step below reduces. Kept bytes come before cut
        // ones, as on the wire: with 100 to detach, 50 to cut and 120 arriving, the first pass
        // copies 100 and the second drops 20, leaving 30 to cut.
        qint64& left = _readPastLeft > 0 ? _readPastLeft : _detachLeft > 0 ? _detachLeft : _cutLeft;
        if (left == 0)
            break;
        const auto step = static_cast<qsizetype>(std::min<qint64>(left, bytes - taken));
        if (&left == &_detachLeft) {
            // The array has its full size from the start, so the bytes still missing give the
            // write position: 300000 in all with 200000 left writes at 100000.
            std::memcpy(_detaching.data() + (_detaching.size() - _detachLeft), tail + taken, static_cast<size_t>(step));
            if (_detachLeft == step)
                _responseDetached.back().bytes = std::exchange(_detaching, QByteArray());
        }
        left -= step;
        taken += step;
        _responseLiteralBytes += step;
    }
    if (taken == 0)
        return bytes;
    // What remains is line text after the literal; it slides down to the tail so that the held
    // bytes stay contiguous.
    std::memmove(tail, tail + taken, static_cast<size_t>(bytes - taken));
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
    // The callback is asked once per response, and a negative answer counts as nothing held.
    if (_responseLiterals < 0)
        _responseLiterals = _literalsHeld ? std::max<qint64>(_literalsHeld(pendingHead()), 0) : 0;
    // With a limit of 100 and 30 already held, a literal of 50 brings the total to 80 and passes;
    // another of 30 would make 110 and does not.
    const qint64 total = _responseLiterals + literal;
    if (literal <= _maxLiteral && total <= _maxLiteral) {
        _responseLiterals = total;
        return false;
    }
    // The total is left as it was, so a literal read past uses up none of the allowance for later
    // ones.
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
    // The line counts with NIL in place of the announcement. In "* 1 FETCH (BODY[] {500}" the
    // announcement stands at 18, so 21 bytes are counted and the line resumes there.
    _responseLineBytes += after - _lineStart;
    const qsizetype received = _size - _scan;
    std::memmove(data + after, data + _scan, static_cast<size_t>(received));
    // _size drops to the end of NIL first, because takeLiteralBytes returns only how many of the
    // received bytes survive the literal.
    _size = after;
    _scan = _lineStart = after;
    _readPastLeft = literal;
    _responseReadPast += literal;
    _size += takeLiteralBytes(data + after, received);
}

void ImapFramer::startDetaching(qint64 literal, qint64 cut)
{
    _detaching = QByteArray(static_cast<qsizetype>(literal), Qt::Uninitialized);
    _detachLeft = literal;
    _cutLeft = cut;
    // The position is relative to _start, so it stays right when compact moves the response. The
    // entry's bytes stay empty until takeLiteralBytes has filled the array.
    _responseDetached.append(ImapDetachedLiteral{_scan - _start, QByteArray(), cut > 0});
    // Part of the literal, or all of it and more, may already be in the buffer; it is taken out
    // here the same way as later arrivals.
    const qsizetype received = _size - _scan;
    _size = _scan;
    _size += takeLiteralBytes(_buffer.data() + _scan, received);
    _lineStart = _scan;
}

QByteArrayView ImapFramer::pendingHead(qsizetype bytes) const
{
    QByteArrayView head(_buffer.constData() + _start, std::min(_size - _start, bytes));
    // A CR before the line feed stays in the view.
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
    // A non-empty _error marks the framer as broken. nextView rethrows it as a plain
    // ImapProtocolError, even when the first throw was ImapLiteralTooLarge.
    _error = why;
    _buffer.clear();
    _start = _lineStart = _scan = _size = 0;
    clearResponseCounts();
    _readPastLeft = _responseReadPast = 0;
    _detaching.clear();
    _detachLeft = _cutLeft = 0;
    _responseDetached.clear();
    _droppingLines = _droppedToEnd = false;
    _dropLiteralLeft = _responseLinesReadPast = 0;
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

// Reads backwards from the closing brace, so the caller has to strip the CR first. For "{12+}" it
// skips the sign, stops at the opening brace and gives size 12 at position 0.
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
    // At least one digit is needed, and 18 at most keep the value within qint64.
    if (i < 0 || line[i] != '{' || i + 1 == digitsEnd || digitsEnd - (i + 1) > 18)
        return {};
    qint64 value = 0;
    for (qsizetype k = i + 1; k < digitsEnd; ++k)
        value = value * 10 + (line[k] - '0');
    // The position takes in a leading "~", so NIL replaces that as well.
    return {value, i > 0 && line[i - 1] == '~' ? i - 1 : i};
}

}  // namespace

bool ImapFramer::readsPastLines(qint64 lineBytes)
{
    // A refusal is not remembered: the callback is asked again at the next check of the same
    // response.
    return _readPastLines && _readPastLineBytes > 0 && lineBytes > _readPastLineBytes && _readPastLines(pendingHead());
}

void ImapFramer::startReadingPastLines(qsizetype lineEnd, bool lineEnded)
{
    char* data = _buffer.data();
    // No more of the first line than the bound, whatever arrived: the same
    // head however the reads cut the response.
    QByteArrayView head = pendingHead(static_cast<qsizetype>(std::min<qint64>(_readPastLineBytes, 1024)));
    if (head.endsWith('\r'))
        head.chop(1);
    _keptHead = head.size();
    const qsizetype kept = _start + _keptHead;
    const qsizetype tail = std::min<qsizetype>(lineEnd - _lineStart, 32);
    // The end of the current line is kept because an announcement may be split between this read
    // and the next.
    _droppedTail = QByteArray(data + lineEnd - tail, tail);
    _responseLinesReadPast = lineEnd - kept;
    _droppingLines = true;
    _droppedToEnd = false;
    _dropLiteralLeft = 0;
    _responseDetached.clear();
    qsizetype after = lineEnd;
    if (lineEnded) {
        ++after;
        ++_responseLinesReadPast;
        droppedLineEnded();
    }
    // The rest of the response is dropped; what follows it stays, after the head.
    const qsizetype received = _size - after;
    // If the line just ended closed the response, the bytes after it belong to the next one and
    // none are dropped.
    const qsizetype dropped = _droppedToEnd ? 0 : dropLines(data + after, received);
    std::memmove(data + kept, data + after + dropped, static_cast<size_t>(received - dropped));
    _size = kept + received - dropped;
    _lineStart = _scan = kept;
    _responseLineBytes = 0;
}

qsizetype ImapFramer::dropLines(const char* bytes, qsizetype size)
{
    constexpr qsizetype kTail = 32;  // past the longest announcement, "~{" 18 digits "+}" and a CR
    qsizetype at = 0;
    while (at < size && !_droppedToEnd) {
        // Literal bytes are skipped by count, so a line feed among them is not taken for a line
        // end.
        if (_dropLiteralLeft > 0) {
            const auto taken = static_cast<qsizetype>(std::min<qint64>(_dropLiteralLeft, size - at));
            _dropLiteralLeft -= taken;
            _responseLinesReadPast += taken;
            at += taken;
            continue;
        }
        const void* found = std::memchr(bytes + at, '\n', static_cast<size_t>(size - at));
        const qsizetype end = found ? static_cast<const char*>(found) - bytes : size;
        const QByteArrayView piece(bytes + at, end - at);
        if (piece.size() >= kTail) {
            _droppedTail = piece.last(kTail).toByteArray();
        } else {
            // Short pieces are joined: "{1" from one read and "2}" from the next still read as
            // "{12}".
            _droppedTail += piece;
            if (_droppedTail.size() > kTail)
                _droppedTail.remove(0, _droppedTail.size() - kTail);
        }
        _responseLinesReadPast += end - at;
        at = end;
        if (found) {
            ++at;
            ++_responseLinesReadPast;
            droppedLineEnded();
        }
    }
    return at;
}

void ImapFramer::droppedLineEnded()
{
    QByteArrayView line(_droppedTail);
    if (line.endsWith('\r'))
        line.chop(1);
    const qint64 literal = announcedLiteral(line).size;
    // The line is a view of this array, so it is cleared only after the announcement has been
    // read.
    _droppedTail.clear();
    // An announced size of 0 still continues the response; only -1 ends it.
    if (literal < 0)
        _droppedToEnd = true;
    else
        _dropLiteralLeft = literal;  // the line goes on after it
}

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
    // Compacting waits until this call because the view returned last time points into the bytes
    // it discards.
    compact();
    while (true) {
        if (_droppingLines) {
            if (!_droppedToEnd)
                return std::nullopt;
            // The kept head has no line end, unlike a response returned whole.
            const QByteArrayView head(_buffer.constData() + _start, _keptHead);
            _start = _lineStart = _scan = _start + _keptHead;
            _droppingLines = _droppedToEnd = false;
            clearResponseCounts();
            _lastReadPast = std::exchange(_responseReadPast, 0);
            _lastLinesReadPast = std::exchange(_responseLinesReadPast, 0);
            _lastDetached.clear();
            ++_responsesTaken;
            return head;
        }
        if (_literalLeft > 0) {
            const qint64 available = _size - _scan;
            // With 100 bytes due and 40 here, 60 stay due and the scan resumes at the end of the
            // buffer.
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
            // Asked before the line limit is checked, so a response that may be read past is
            // dropped rather than refused.
            if (readsPastLines(unfinishedLineLength())) {
                startReadingPastLines(_size, false);
                return std::nullopt;
            }
            if (unfinishedLineLength() > _maxLine)
                broken(QStringLiteral("IMAP response line longer than %1 bytes").arg(_maxLine));
            return std::nullopt;
        }
        const qsizetype newline = static_cast<const char*>(found) - data;
        QByteArrayView line(data + _lineStart, newline - _lineStart);
        if (line.endsWith('\r'))
            line.chop(1);
        if (readsPastLines(_responseLineBytes + line.size())) {
            startReadingPastLines(newline, true);
            continue;
        }
        if (_responseLineBytes + line.size() > _maxLine)
            broken(QStringLiteral("IMAP response line longer than %1 bytes").arg(_maxLine));
        // The scan moves past the line feed first, because the literal helpers take _scan as the
        // literal's first byte.
        _scan = newline + 1;
        const Announcement announced = announcedLiteral(line);
        const qint64 literal = announced.size;
        if (literal >= 0 && checkLiteral(literal)) {
            startReadingPast(_lineStart + announced.at, literal);
            continue;
        }
        // Only a line that announces a literal is followed by more of the same response, so only
        // then is its length carried over.
        if (literal >= 0)
            _responseLineBytes += line.size();
        // A callback keeping 1000 of 5000 bytes leads to 1000 detached and 4000 cut, so even a
        // small literal is detached once it is shortened.
        if (const qint64 keep = literal > 0 && _keepOfLiteral ? _keepOfLiteral(pendingHead()) : -1;
            keep >= 0 && keep < literal) {
            startDetaching(keep, literal - keep);
            continue;
        }
        if (literal >= kDetachedLiteralBytes) {
            startDetaching(literal);
            continue;
        }
        if (literal > 0) {
            _literalLeft = literal;
            // Room for all of it now rather than regrowing while it arrives.
            const qint64 missing = literal - (_size - _scan);
            // The extra 4096 bytes leave space for the lines that follow the literal.
            if (missing > 0)
                ensureRoom(static_cast<qsizetype>(missing) + 4096);
            continue;
        }
        // An empty literal has no bytes to wait for, but its line still goes on after the CRLF.
        if (literal == 0) {
            _lineStart = _scan;
            continue;
        }
        const QByteArrayView response(_buffer.constData() + _start, _scan - _start);
        // The offsets step past the response while its bytes stay in place, which keeps the
        // returned view valid.
        _start = _lineStart = _scan;
        clearResponseCounts();
        _lastReadPast = std::exchange(_responseReadPast, 0);
        _lastLinesReadPast = 0;
        _lastDetached = std::exchange(_responseDetached, {});
        ++_responsesTaken;
        return response;
    }
}
