#include "data/mail/mime/mime_nesting_guard.h"

#include "data/mail/mime/gmime_handles.h"
#include "data/mail/mime/mime_quick_reader.h"

#include <QByteArrayView>
#include <QList>

#include <algorithm>
#include <cstring>

namespace {

bool isLinearSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A header name's bytes: no blank, control or DEL (8-bit ones pass).
bool isNameByte(char c)
{
    return static_cast<unsigned char>(c) > ' ' && c != 127;
}

bool allLinearSpace(QByteArrayView text)
{
    for (const char c : text)
        if (!isLinearSpace(c))
            return false;
    return true;
}

// Occurrences of `word` (lower case) in any letter case.
qsizetype countWord(QByteArrayView raw, QByteArrayView word)
{
    qsizetype count = 0;
    const char* data = raw.data();
    const qsizetype last = raw.size() - word.size();
    for (qsizetype i = 0; i <= last; ++i) {
        if ((data[i] | 0x20) == word[0] && QByteArrayView(data + i, word.size()).compare(word, Qt::CaseInsensitive) == 0) {
            ++count;
            i += word.size() - 1;
        }
    }
    return count;
}

// Moves past blanks, line breaks and comments (nested, with quoted pairs);
// false for a comment that does not end.
bool skipCommentsAndBlanks(QByteArrayView text, qsizetype& at)
{
    int open = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '(') {
            ++open;
        } else if (open > 0 && c == ')') {
            --open;
        } else if (open > 0 && c == '\\') {
            ++at;
        } else if (open == 0 && !isLinearSpace(c)) {
            return true;
        }
    }
    return open == 0;
}

// Whether a Content-Type value spells out application/octet-stream, which is
// also what GMime makes of a value whose type does not read at all.
bool namesOctetStream(QByteArrayView value)
{
    qsizetype at = 0;
    const auto word = [&](QByteArrayView expected) {
        if (!skipCommentsAndBlanks(value, at) || !value.sliced(at).startsWith(expected))
            return false;
        at += expected.size();
        return true;
    };
    return word("application") && word("/") && word("octet-stream");
}

// The message's structure as GMime's parser reads it: header blocks end at a
// blank line or at an open boundary; the last Content-Type counts, its kind
// read as it lies but its subtype and boundary without CRs and line feeds; a
// boundary line is "--" and the boundary, then only blanks, its closing form
// adds "--"; open boundaries are matched innermost first (in a header block,
// the last line, unended, is none once a CR follows the boundary); the parts
// of a digest are messages unless they say otherwise in a type that reads; a part with no header before the next
// boundary, an attached message with nothing in it, and a part whose header
// block the message's end cuts short in what could still be a header name,
// are left out. No tree is built and nothing is decoded.
class NestingScan {
public:
    NestingScan(QByteArrayView raw, GMimeParserOptions* options, int maxDepth)
        : _raw(raw), _options(options), _maxDepth(maxDepth)
    {
    }

    // Where the message must end so that nothing lies below the cap; none when nothing does.
    std::optional<qsizetype> cut()
    {
        entity(0, 0, false, 0, false);
        return _cut;
    }

private:
    struct Line {
        qsizetype start, end, next;  // `end` is at the line feed (a CR before it stays in the line)
    };

    // What ended a stretch of content: the open boundary at `level` (its
    // closing form or not), or with level -1 the end of the message.
    struct Stop {
        int level = -1;
        bool closing = false;
        qsizetype line = 0;
    };

    enum class Kind { leaf, multipart, message };

    Line lineAt(qsizetype at) const
    {
        const void* newline = std::memchr(_raw.data() + at, '\n', static_cast<size_t>(_raw.size() - at));
        const qsizetype lf = newline ? static_cast<const char*>(newline) - _raw.data() : _raw.size();
        return {at, lf, newline ? lf + 1 : _raw.size()};
    }

    // `inHeaders`: the line stands in a header block, where the message's
    // last line, with no line feed, is no boundary once a CR follows the
    // boundary; in content and where an attached message begins, it is.
    std::optional<Stop> boundaryAt(const Line& line, bool inHeaders) const
    {
        const QByteArrayView text = _raw.sliced(line.start, line.end - line.start);
        if (!text.startsWith("--"))
            return std::nullopt;
        for (qsizetype i = _boundaries.size() - 1; i >= 0; --i) {
            const QByteArray& boundary = _boundaries.at(i);
            if (!text.startsWith(boundary))
                continue;
            const QByteArrayView rest = text.sliced(boundary.size());
            if (inHeaders && line.next == line.end && rest.contains('\r'))
                continue;
            if (rest.startsWith("--") && allLinearSpace(rest.sliced(2)))
                return Stop{int(i), true, line.start};
            if (allLinearSpace(rest))
                return Stop{int(i), false, line.start};
        }
        return std::nullopt;
    }

    // The first line from `at` (a line start) that is an open boundary.
    Stop nextBoundary(qsizetype at) const
    {
        if (_boundaries.isEmpty())
            return {-1, false, _raw.size()};
        for (qsizetype start = at; start < _raw.size(); start = nextMimeDashLine(_raw, start)) {
            if (_raw.size() - start >= 2 && _raw[start] == '-' && _raw[start + 1] == '-')
                if (const auto stop = boundaryAt(lineAt(start), false))
                    return *stop;
        }
        return {-1, false, _raw.size()};
    }

    static bool isOctetStream(GMimeContentType* type)
    {
        return std::strcmp(g_mime_content_type_get_media_type(type), "application") == 0
               && std::strcmp(g_mime_content_type_get_media_subtype(type), "octet-stream") == 0;
    }

    // `type` read from the header's value as it lies, `unfolded` from the
    // same without its CRs and line feeds: GMime picks the kind of part from
    // the first, and reads a multipart's subtype and boundary from the second.
    Kind kindOf(GMimeContentType* type, GMimeContentType* unfolded, QByteArray& boundary, bool& digest) const
    {
        const char* media = g_mime_content_type_get_media_type(type);
        if (!media || (g_ascii_strcasecmp(media, "multipart") != 0 && g_ascii_strcasecmp(media, "message") != 0))
            return Kind::leaf;
        // The parser builds what GMime's type registry makes of the type.
        GObjectPtr<GMimeObject> object(g_mime_object_new(_options, type));
        if (GMIME_IS_MULTIPART(object.get())) {
            const char* subtype = g_mime_content_type_get_media_subtype(unfolded);
            digest = subtype && g_ascii_strcasecmp(subtype, "digest") == 0;
            if (const char* value = g_mime_content_type_get_parameter(unfolded, "boundary"))
                boundary = QByteArray("--") + value;
            return Kind::multipart;
        }
        return GMIME_IS_MESSAGE_PART(object.get()) ? Kind::message : Kind::leaf;
    }

    // A part whose header block the message's end cuts short (or an attached
    // message's own, whose part it is): GMime keeps it when its last line ended, or when what there is of that line can no
    // longer be the start of a header (a name, then blanks before a colon
    // still to come). A part with nothing at all after its boundary is none.
    bool standsAtTheEnd(const std::optional<Line>& last) const
    {
        if (!last)
            return false;
        if (last->next > last->end)
            return true;
        const QByteArrayView rest = _raw.sliced(last->start, last->end - last->start);
        qsizetype i = 0;
        while (i < rest.size() && isNameByte(rest[i]) && rest[i] != ':')
            ++i;
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t'))
            ++i;
        return i < rest.size();
    }

    // Reads the entity whose headers begin at `at`, `depth` levels down;
    // `containerBody` is where its container's content begins. A multipart's
    // `part` without a single header that a boundary cuts short is no part at
    // all to GMime; for one the message's end cuts short, as for an attached
    // message's own header block, see standsAtTheEnd.
    Stop entity(qsizetype at, int depth, bool inDigest, qsizetype containerBody, bool part)
    {
        // The header block: the last Content-Type's value, folded lines and all.
        qsizetype valueStart = -1, valueEnd = -1;
        bool inContentType = false, anyHeader = false, blankLine = false;
        qsizetype body = _raw.size();
        std::optional<Line> last;
        while (at < _raw.size()) {
            const Line line = lineAt(at);
            last = line;
            if (boundaryAt(line, true)) {
                body = line.start;  // left for the content to end at
                break;
            }
            if (line.end == line.start || (line.end - line.start == 1 && _raw[line.start] == '\r')) {
                body = line.next;
                blankLine = true;
                break;
            }
            if (_raw[line.start] == ' ' || _raw[line.start] == '\t') {
                if (inContentType)
                    valueEnd = line.end;
            } else {
                const QByteArrayView text = _raw.sliced(line.start, line.end - line.start);
                const qsizetype colon = text.indexOf(':');
                QByteArrayView name = colon < 0 ? QByteArrayView() : text.first(colon);
                while (!name.isEmpty() && isLinearSpace(name.back()))
                    name.chop(1);
                anyHeader = anyHeader || (!name.isEmpty() && std::all_of(name.begin(), name.end(), isNameByte));
                inContentType = colon >= 0 && name.compare("Content-Type", Qt::CaseInsensitive) == 0;
                if (inContentType) {
                    valueStart = line.start + colon + 1;
                    valueEnd = line.end;
                }
            }
            at = line.next;
        }
        // An attached message's header block the end cuts short leaves it empty
        // on the same terms; one a boundary cuts short still has its part.
        const bool none = !blankLine && (body < _raw.size() ? part && !anyHeader : !standsAtTheEnd(last));
        if (none)
            return nextBoundary(body);
        if (depth > _maxDepth) {
            _cut = containerBody;
            return {};
        }

        QByteArray boundary;
        bool digest = false;
        Kind kind = inDigest ? Kind::message : Kind::leaf;
        if (valueStart >= 0) {
            const QByteArray value = _raw.sliced(valueStart, valueEnd - valueStart).toByteArray();
            GObjectPtr<GMimeContentType> type(g_mime_content_type_parse(_options, value.constData()));
            QByteArray unfoldedValue = value;
            unfoldedValue.removeIf([](char c) { return c == '\r' || c == '\n'; });
            GObjectPtr<GMimeContentType> unfolded(unfoldedValue.size() == value.size()
                                                      ? nullptr
                                                      : g_mime_content_type_parse(_options, unfoldedValue.constData()));
            // A type that does not read leaves the part what its container makes it.
            if (type && (!isOctetStream(type.get()) || namesOctetStream(value)))
                kind = kindOf(type.get(), unfolded ? unfolded.get() : type.get(), boundary, digest);
        }

        switch (kind) {
        case Kind::leaf:
            return nextBoundary(body);
        case Kind::message:
            // Nothing at all enclosed is no message.
            if (body >= _raw.size() || boundaryAt(lineAt(body), false))
                return nextBoundary(body);
            return entity(body, depth + 1, false, body, false);
        case Kind::multipart:
            break;
        }
        if (boundary.isNull())
            return nextBoundary(body);  // no parts: all of it is the preamble
        _boundaries.append(boundary);
        const int own = int(_boundaries.size() - 1);
        Stop stop = nextBoundary(body);
        while (stop.level == own && !stop.closing) {
            stop = entity(lineAt(stop.line).next, depth + 1, digest, body, true);
            if (_cut)
                return {};
        }
        _boundaries.removeLast();
        if (stop.level == own)
            return nextBoundary(lineAt(stop.line).next);  // the epilogue
        return stop;
    }

    QByteArrayView _raw;
    GMimeParserOptions* _options;
    int _maxDepth;
    QList<QByteArray> _boundaries;  // "--" and each open boundary, outermost first
    std::optional<qsizetype> _cut;
};

}  // namespace

std::optional<QByteArray> mimeCutAtNestingLimit(const QByteArray& raw, GMimeParserOptions* options, int maxDepth)
{
    // Each level down needs a Content-Type of its own naming a boundary or a
    // message type (a digest's parts are messages unnamed, one level below a
    // boundary): a message with few of these words cannot nest past the cap.
    if (2 * countWord(raw, "boundary") + countWord(raw, "message") <= maxDepth)
        return std::nullopt;
    NestingScan scan(raw, options, maxDepth);
    if (const auto cut = scan.cut())
        return raw.first(*cut);
    return std::nullopt;
}
