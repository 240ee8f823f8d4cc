/*
 * Cuts the received byte stream into whole replies: feed() appends bytes, and next() hands out one
 * reply per call until it returns nullopt. Lines of an unfinished reply wait in _lines between
 * calls. A broken limit is remembered in _error, so each later next() throws again.
 */
#include "data/mail/smtp/smtp_framer.h"

#include "data/mail/smtp/smtp_errors.h"

SmtpReplyFramer::SmtpReplyFramer(qsizetype maxLineBytes, int maxLines) : _maxLine(maxLineBytes), _maxLines(maxLines) {}

void SmtpReplyFramer::feed(QByteArrayView bytes)
{
    if (_start > 0 && _start == _buffer.size()) {
        _buffer.clear();
        _start = 0;
    }
    _buffer.append(bytes);
}

void SmtpReplyFramer::broken(QString why)
{
    _error = why;
    throw SmtpProtocolError(std::move(why));
}

std::optional<QList<QByteArray>> SmtpReplyFramer::next()
{
    if (!_error.isEmpty())
        throw SmtpProtocolError(_error);
    for (;;) {
        const qsizetype end = _buffer.indexOf('\n', _start);
        if (end < 0) {
            // Applies before any newline has come, so an endless line is refused instead of being
            // buffered further.
            if (pendingBytes() > _maxLine)
                broken(QStringLiteral("SMTP reply line over %1 bytes").arg(_maxLine));
            return std::nullopt;
        }
        QByteArray line = _buffer.sliced(_start, end - _start);
        _start = end + 1;
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.size() > _maxLine)
            broken(QStringLiteral("SMTP reply line over %1 bytes").arg(_maxLine));
        // "250-SIZE" continues the reply; "250 OK" or a bare "250" ends it.
        const bool continues = line.size() >= 4 && line.at(3) == '-';
        _lines.append(std::move(line));
        if (_lines.size() > _maxLines)
            broken(QStringLiteral("SMTP reply over %1 lines").arg(_maxLines));
        if (!continues) {
            // Compact once what was handed out outweighs what is still held.
            if (_start > 65536 && _start * 2 > _buffer.size()) {
                _buffer.remove(0, _start);
                _start = 0;
            }
            QList<QByteArray> reply;
            reply.swap(_lines);
            return reply;
        }
    }
}
