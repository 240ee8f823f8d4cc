/*
 * Turns the raw bytes of one HTTP/1.x response into a status, headers and a decoded body. feed()
 * appends to _in and runs parseHeads() until a final head is complete; beginBody() then picks the
 * framing and parseBody() decodes by it. _pos marks how far _in has been consumed, and compact()
 * drops that part and shifts the scan offsets with it. Parse errors are thrown inside and caught
 * in feed(), which turns them into the failed state and a stored exception.
 */
#include "core/http_response_reader.h"

#include <cctype>
#include <optional>

namespace {

constexpr qint64 kMaxHeadBytes = 64 * 1024;
constexpr qint64 kMaxChunkLineBytes = 1024;

bool isTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

bool sameName(const QByteArray& a, const QByteArray& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

// Parses one Content-Length field set; all values must agree.
std::optional<qint64> declaredLength(const QList<QByteArray>& values)
{
    // No values give an empty optional, so beginBody() reads to the close instead. "5, 5" gives 5,
    // while "5, 6" and "5," are refused.
    std::optional<qint64> length;
    for (const QByteArray& field : values) {
        for (const QByteArray& part : field.split(',')) {
            const QByteArray digits = part.trimmed();
            // Eighteen digits always fit a qint64, so toLongLong() below cannot overflow.
            if (digits.isEmpty() || digits.size() > 18)
                throw HttpProtocolException(QStringLiteral("Invalid Content-Length in HTTPS response"));
            for (char c : digits)
                if (c < '0' || c > '9')
                    throw HttpProtocolException(QStringLiteral("Invalid Content-Length in HTTPS response"));
            const qint64 value = digits.toLongLong();
            if (length && *length != value)
                throw HttpProtocolException(QStringLiteral("Conflicting Content-Length in HTTPS response"));
            length = value;
        }
    }
    return length;
}

}  // namespace

bool isHttpToken(QByteArrayView text)
{
    // parseHead() counts on this to refuse a header line without a colon or with nothing before
    // it.
    if (text.isEmpty())
        return false;
    for (char c : text)
        if (!isTokenChar(c))
            return false;
    return true;
}

HttpResponseReader::HttpResponseReader(qint64 maxBodyBytes, bool headRequest)
    : _maxBodyBytes(maxBodyBytes), _headRequest(headRequest)
{
}

HttpResponseReader::State HttpResponseReader::feed(QByteArrayView data)
{
    if (_state == State::done || _state == State::failed)
        return _state;
    _in.append(data);
    try {
        // parseHeads() sets the state to body itself, so a head that completes here falls through
        // and whatever follows it in _in is decoded in the same call.
        if (_state == State::head && !parseHeads())
            return _state;
        if (parseBody())
            _state = State::done;
    } catch (...) {
        _error = std::current_exception();
        // The status and headers go too, not just the partial body; a caller that needs them after
        // a failure has to keep them itself.
        _response = {};
        _state = State::failed;
    }
    return _state;
}

HttpResponseReader::State HttpResponseReader::close()
{
    if (_state == State::body && _framing == Framing::close)
        _state = State::done;
    return _state;
}

// Consumes response heads (skipping 1xx interim ones); true when the final
// head is complete and the body has begun.
bool HttpResponseReader::parseHeads()
{
    for (;;) {
        // The limit is on the head before its final line feed, whether that
        // has arrived yet or not, so a head is refused however it is split.
        const qsizetype end = headEnd();
        // end - 1 is the offset of the final line feed. 65,536 bytes before it pass and 65,537
        // fail. _pos moves past each interim head, so the limit applies to each head on its own.
        if ((end < 0 ? _in.size() : end - 1) - _pos > kMaxHeadBytes)
            throw HttpProtocolException(QStringLiteral("HTTPS response head is too large"));
        if (end < 0)
            return false;
        const QByteArray head = _in.mid(_pos, end - _pos);
        _pos = end;
        parseHead(head);
        if (_response.status >= 100 && _response.status <= 199) {
            // After a 101 the connection carries another protocol, so skipping it like other
            // interim heads would read foreign bytes as a head.
            if (_response.status == 101)
                throw HttpProtocolException(QStringLiteral("Unexpected protocol switch in HTTPS response"));
            _response = {};
            compact();  // interim heads, however many, are not kept
            continue;
        }
        beginBody();
        return true;
    }
}

// Offset just past the blank line ending a head, or -1. Each byte is looked
// at once, however the head is split.
qsizetype HttpResponseReader::headEnd()
{
    if (_lineStart < _pos)
        _lineStart = _scanned = _pos;  // a new head begins
    for (;;) {
        const qsizetype nl = _in.indexOf('\n', _scanned);
        if (nl < 0) {
            _scanned = _in.size();
            return -1;
        }
        const qsizetype len = nl - _lineStart;
        // The first line of a head cannot end it, so a response that opens with a blank line fails
        // later as a bad status line. In "HTTP/1.1 200 OK\r\n\r\n" the line feeds are at 16 and
        // 18; the second line is a lone '\r', and 19 is returned.
        const bool blank = _lineStart > _pos && (len == 0 || (len == 1 && _in.at(_lineStart) == '\r'));
        _lineStart = _scanned = nl + 1;
        if (blank)
            return nl + 1;
    }
}

void HttpResponseReader::parseHead(const QByteArray& head)
{
    QList<QByteArray> lines = head.split('\n');
    for (QByteArray& line : lines)
        if (line.endsWith('\r'))
            line.chop(1);
    const QByteArray& statusLine = lines.value(0);
    // "HTTP/1.1 200 OK": version, three digits, then an optional reason.
    if (!statusLine.startsWith("HTTP/1.") || statusLine.size() < 12 || statusLine.at(8) != ' '
        || (statusLine.size() > 12 && statusLine.at(12) != ' '))
        throw HttpProtocolException(QStringLiteral("Invalid HTTPS response status line"));
    int status = 0;
    for (int i = 9; i < 12; ++i) {
        const char c = statusLine.at(i);
        if (c < '0' || c > '9')
            throw HttpProtocolException(QStringLiteral("Invalid HTTPS response status line"));
        status = status * 10 + (c - '0');
    }
    // Three digits still allow 000 to 099; past this check the status is between 100 and 999.
    if (status < 100)
        throw HttpProtocolException(QStringLiteral("Invalid HTTPS response status line"));
    _response.status = status;
    _response.headers.clear();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines.at(i);
        if (line.isEmpty())
            continue;
        const qsizetype colon = line.indexOf(':');
        const QByteArray name = colon > 0 ? line.left(colon) : QByteArray();
        // This also refuses "Name : value" and folded continuation lines, as a space is not a
        // token character.
        if (!isHttpToken(name))
            throw HttpProtocolException(QStringLiteral("Invalid header line in HTTPS response"));
        _response.headers.append({name, line.mid(colon + 1).trimmed()});
    }
}

void HttpResponseReader::beginBody()
{
    _state = State::body;
    // These answers have no body whatever their headers say, so this is settled before a length or
    // encoding is looked at.
    const bool noBody = _headRequest || _response.status == 204 || _response.status == 304;
    const QList<QByteArray> te = _response.headerValues("Transfer-Encoding");
    if (noBody) {
        _framing = Framing::none;
    } else if (!te.isEmpty()) {
        // Transfer-Encoding wins over Content-Length, which is then not even parsed. The last
        // coding of the last field decides: "gzip, chunked" is read as chunks, whose content stays
        // gzipped.
        const QByteArray last = te.last().split(',').last().trimmed();
        _framing = sameName(last, "chunked") ? Framing::chunked : Framing::close;
    } else if (const auto length = declaredLength(_response.headerValues("Content-Length"))) {
        // Refused before a body byte is taken in, and before reserve(), which thus stays within
        // the cap.
        if (*length > _maxBodyBytes)
            throw HttpsResponseTooLargeException(_maxBodyBytes);
        _framing = Framing::length;
        _remaining = *length;
        _response.body.reserve(qsizetype(*length));
    } else {
        _framing = Framing::close;
    }
}

void HttpResponseReader::appendBody(const char* data, qsizetype size)
{
    // Checked before appending, so the body held here stays within the cap; a close-delimited body
    // has no earlier check in this class.
    if (_response.body.size() + size > _maxBodyBytes)
        throw HttpsResponseTooLargeException(_maxBodyBytes);
    _response.body.append(data, size);
}

// Decodes what is buffered; true when the body is complete.
bool HttpResponseReader::parseBody()
{
    const char* base = _in.constData();
    switch (_framing) {
    case Framing::none:
        return true;
    case Framing::length: {
        const qsizetype take = qsizetype(qMin<qint64>(_remaining, _in.size() - _pos));
        appendBody(base + _pos, take);
        _pos += take;
        _remaining -= take;
        compact();
        return _remaining == 0;
    }
    case Framing::close:
        appendBody(base + _pos, _in.size() - _pos);
        _pos = _in.size();
        compact();
        return false;
    case Framing::chunked:
        break;
    }
    for (;;) {
        if (_chunkState == ChunkState::data) {
            const qsizetype take = qsizetype(qMin<qint64>(_remaining, _in.size() - _pos));
            appendBody(_in.constData() + _pos, take);
            _pos += take;
            _remaining -= take;
            if (_remaining > 0) {
                compact();
                return false;
            }
            _chunkState = ChunkState::dataEnd;
            continue;
        }
        // As for the head: the line before its line feed, arrived or not.
        const qsizetype nl = _in.indexOf('\n', _pos);
        if ((nl < 0 ? _in.size() : nl) - _pos > kMaxChunkLineBytes)
            throw HttpProtocolException(QStringLiteral("Invalid chunked encoding in HTTPS response"));
        if (nl < 0) {
            compact();
            return false;
        }
        QByteArray line = _in.mid(_pos, nl - _pos);
        _pos = nl + 1;
        if (line.endsWith('\r'))
            line.chop(1);
        switch (_chunkState) {
        case ChunkState::sizeLine: {
            // Chunk extensions are ignored: "1a;name=x" announces 26 bytes.
            const qsizetype semicolon = line.indexOf(';');
            const QByteArray hex = (semicolon < 0 ? line : line.left(semicolon)).trimmed();
            // Fifteen hex digits stay below 2^60, so the conversion cannot overflow. The digit
            // test below keeps out a sign or "0x", which toLongLong() would accept.
            bool ok = !hex.isEmpty() && hex.size() <= 15;
            for (char c : hex)
                ok = ok && std::isxdigit(static_cast<unsigned char>(c));
            const qint64 size = ok ? hex.toLongLong(&ok, 16) : 0;
            if (!ok)
                throw HttpProtocolException(QStringLiteral("Invalid chunked encoding in HTTPS response"));
            // A chunk that would pass the cap is refused on its size line, before its data is
            // awaited.
            if (_response.body.size() + size > _maxBodyBytes)
                throw HttpsResponseTooLargeException(_maxBodyBytes);
            _remaining = size;
            _chunkState = size == 0 ? ChunkState::trailers : ChunkState::data;
            break;
        }
        case ChunkState::dataEnd:
            if (!line.isEmpty())
                throw HttpProtocolException(QStringLiteral("Invalid chunked encoding in HTTPS response"));
            _chunkState = ChunkState::sizeLine;
            break;
        case ChunkState::trailers:
            // Trailer fields are read and dropped, up to 100 of them, until this blank line ends
            // the response.
            if (line.isEmpty())
                return true;
            if (++_trailerLines > 100)
                throw HttpProtocolException(QStringLiteral("Invalid chunked encoding in HTTPS response"));
            break;
        case ChunkState::data:
            break;
        }
    }
}

void HttpResponseReader::compact()
{
    // Moving the rest to the front costs time, so it waits until nothing is left to move or more
    // than 64 KiB are used up. Offsets into _in and pointers from constData() taken earlier do not
    // survive the removal.
    if (_pos > 0 && (_pos == _in.size() || _pos > 64 * 1024)) {
        _in.remove(0, _pos);
        _lineStart -= _pos;
        _scanned -= _pos;
        _pos = 0;
    }
}
