#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// RFC 2047 encoded words ("=?charset?B|Q?text?="), read and written.
//
// Reading decodes each word on its own, then joins the octets of adjacent
// words (only blanks between them) of one charset before the charset is
// applied, so a character split across two words reads whole; the blanks
// between adjacent words are dropped. GMime instead decodes a run of base64
// words of one charset as one stream, which ends at the first word's padding.
// Words glued to text read as words, as both GMime and Python read them.
// What is not a well-formed word (an unknown encoding, a character base64 or
// Q does not have, a blank inside a base64 word) stays text. Unknown charsets
// read as UTF-8 when they are, else as Windows Latin. NUL reads as U+FFFD.

// An unstructured header value (Subject) as it reads: its line breaks removed,
// its blanks kept, not trimmed. Raw 8-bit text outside the words reads as
// UTF-8 when it is, else as Windows Latin.
QString decodeMailHeaderText(QByteArrayView value);

// A structured header value (addresses, Content-Disposition, Content-Type)
// with each run of adjacent encoded words written as one UTF-8 word of the
// run's text, for GMime's parsers to read: they then decode no run of their
// own. Everything else stays as it was; a value without "=?" comes back as is.
QByteArray withWholeEncodedWords(QByteArrayView value);

// An unstructured header value to send after "<headerName>: ": 7-bit, folded
// at 78 characters where blanks allow (CRLF and a blank), reading back as
// exactly `text` (which must hold no line break). Words with non-ASCII
// characters, words that would read as encoded words ("=?"), words too long
// for a line, and the words that carry leading and trailing blanks go as
// UTF-8 encoded words; adjacent ones, with the blanks between them, as one run.
QByteArray encodeMailHeaderText(const QString& text, QByteArrayView headerName);
