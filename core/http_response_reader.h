#pragma once

#include "core/https_client.h"

#include <QByteArray>
#include <QByteArrayView>

#include <exception>

// RFC 9110 token characters only (method and header names).
bool isHttpToken(QByteArrayView text);

// Reads one HTTP/1.1 response from bytes as they arrive, in pieces of any size:
// interim 1xx heads are skipped, then the final head and its body, framed by
// Content-Length, chunked encoding or the end of the connection. No I/O and no
// timers, so the exchange owns every time limit and the reader can be tested
// from plain bytes.
class HttpResponseReader {
public:
    enum class State { head, body, done, failed };

    // `maxBodyBytes` caps the decoded body; the answer to a HEAD request has none.
    explicit HttpResponseReader(qint64 maxBodyBytes, bool headRequest = false);

    // Consumes the next bytes. Anything after a complete response or a failure
    // is ignored.
    State feed(QByteArrayView data);
    // The peer closed the connection: that ends a close-delimited body; any
    // other unfinished response stays unfinished (head or body).
    State close();

    State state() const { return _state; }
    // Set once failed: HttpProtocolException for a malformed response,
    // HttpsResponseTooLargeException for a body over the cap.
    std::exception_ptr error() const { return _error; }
    // Status and headers once the final head is read; the body as far as decoded.
    const HttpsResponse& response() const { return _response; }
    HttpsResponse takeResponse() { return std::move(_response); }

private:
    enum class Framing { none, length, chunked, close };
    enum class ChunkState { sizeLine, data, dataEnd, trailers };

    bool parseHeads();
    qsizetype headEnd();
    void parseHead(const QByteArray& head);
    void beginBody();
    void appendBody(const char* data, qsizetype size);
    bool parseBody();
    void compact();

    qint64 _maxBodyBytes;
    bool _headRequest;
    State _state = State::head;
    std::exception_ptr _error;
    HttpsResponse _response;
    Framing _framing = Framing::none;
    ChunkState _chunkState = ChunkState::sizeLine;
    QByteArray _in;
    qsizetype _pos = 0;
    // Where the head scan goes on: the start of the line it is in, and the
    // first byte not yet looked at, so a head fed in small pieces is read once.
    qsizetype _lineStart = 0;
    qsizetype _scanned = 0;
    qint64 _remaining = 0;
    int _trailerLines = 0;
};
