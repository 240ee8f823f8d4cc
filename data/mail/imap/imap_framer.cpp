#include "data/mail/imap/imap_framer.h"

#include "data/mail/imap/imap_errors.h"

ImapFramer::ImapFramer(qint64 maxLiteralBytes, qint64 maxLineBytes)
    : _maxLiteral(maxLiteralBytes), _maxLine(maxLineBytes)
{
}

void ImapFramer::feed(QByteArrayView bytes) { _buffer.append(bytes); }

void ImapFramer::broken(QString why, bool literalTooLarge)
{
    _error = why;
    _buffer.clear();
    _start = _lineStart = _scan = 0;
    if (literalTooLarge)
        throw ImapLiteralTooLarge(why);
    throw ImapProtocolError(why);
}

// The size a line announces when it ends in "{n}", "{n+}" or "~{n}"; -1 otherwise.
static qint64 announcedLiteral(QByteArrayView line)
{
    if (!line.endsWith('}'))
        return -1;
    qsizetype i = line.size() - 2;
    if (i >= 0 && (line[i] == '+' || line[i] == '-'))
        --i;
    const qsizetype digitsEnd = i + 1;
    while (i >= 0 && line[i] >= '0' && line[i] <= '9')
        --i;
    if (i < 0 || line[i] != '{' || i + 1 == digitsEnd || digitsEnd - (i + 1) > 18)
        return -1;
    qint64 value = 0;
    for (qsizetype k = i + 1; k < digitsEnd; ++k)
        value = value * 10 + (line[k] - '0');
    return value;
}

std::optional<QByteArray> ImapFramer::next()
{
    if (!_error.isEmpty())
        throw ImapProtocolError(_error);
    while (true) {
        if (_literalLeft > 0) {
            const qint64 available = _buffer.size() - _scan;
            if (available < _literalLeft) {
                _literalLeft -= available;
                _scan = _buffer.size();
                return std::nullopt;
            }
            _scan += static_cast<qsizetype>(_literalLeft);
            _literalLeft = 0;
            _lineStart = _scan;
        }
        const qsizetype newline = _buffer.indexOf('\n', _scan);
        if (newline < 0) {
            _scan = _buffer.size();
            if (_scan - _lineStart > _maxLine)
                broken(QStringLiteral("IMAP response line longer than %1 bytes").arg(_maxLine));
            return std::nullopt;
        }
        QByteArrayView line(_buffer.constData() + _lineStart, newline - _lineStart);
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.size() > _maxLine)
            broken(QStringLiteral("IMAP response line longer than %1 bytes").arg(_maxLine));
        _scan = newline + 1;
        const qint64 literal = announcedLiteral(line);
        if (literal > _maxLiteral)
            broken(QStringLiteral("IMAP server literal of %1 bytes is over the limit of %2 bytes").arg(literal).arg(_maxLiteral),
                   true);
        if (literal > 0) {
            _literalLeft = literal;
            continue;
        }
        if (literal == 0) {
            _lineStart = _scan;
            continue;
        }
        QByteArray response = _buffer.mid(_start, _scan - _start);
        _start = _lineStart = _scan;
        if (_start == _buffer.size()) {
            _buffer.clear();
            _start = _lineStart = _scan = 0;
        } else if (_start > 65536 && _start > _buffer.size() / 2) {
            _buffer.remove(0, _start);
            _scan -= _start;
            _lineStart -= _start;
            _start = 0;
        }
        return response;
    }
}
