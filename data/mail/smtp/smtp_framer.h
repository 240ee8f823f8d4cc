#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <optional>

// Cuts a server byte stream into whole replies. A line whose fourth byte is "-"
// continues its reply ("250-SIZE 1000"); any other line ends it ("250 OK").
// Lines end in CRLF; a bare LF is taken as a line end too. Limits hold however
// the bytes arrive: a line longer than the limit is refused as soon as it is,
// before it is all buffered.
class SmtpReplyFramer {
public:
    static constexpr qsizetype defaultMaxLineBytes = 4096;  // the standard allows 512
    static constexpr int defaultMaxLines = 512;

    explicit SmtpReplyFramer(qsizetype maxLineBytes = defaultMaxLineBytes, int maxLines = defaultMaxLines);

    void feed(QByteArrayView bytes);
    // The lines of the next whole reply without their line ends, or none while
    // more bytes are needed. Throws SmtpProtocolError for an oversized line or
    // reply; after that every call throws again.
    std::optional<QList<QByteArray>> next();
    // Bytes held that belong to no complete reply yet.
    qsizetype pendingBytes() const { return _buffer.size() - _start; }

private:
    [[noreturn]] void broken(QString why);

    QByteArray _buffer;
    qsizetype _start = 0;  // first byte not yet handed out
    QList<QByteArray> _lines;  // lines of the reply being assembled
    qsizetype _maxLine;
    int _maxLines;
    QString _error;
};
