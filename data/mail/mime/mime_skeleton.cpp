#include "data/mail/mime/mime_skeleton.h"

#include "data/mail/mime/mime_nesting_guard.h"

#include <algorithm>

namespace {

bool isAttachment(const ImapBodyPart& part)
{
    return part.disposition && part.disposition->type.compare("attachment", Qt::CaseInsensitive) == 0;
}

bool isMessage(const ImapBodyPart& part) { return part.type == "message" && part.subtype == "rfc822"; }

// `isBody`: the part is a message's whole body, which is its text whatever its disposition.
void collectTextParts(const ImapBodyPart& part, bool isBody, int depth, int limit, QList<QByteArray>& out)
{
    if (out.size() >= limit || depth > kMaxMimeDepth)
        return;
    if (part.isMultipart()) {
        for (const ImapBodyPart& child : part.children)
            collectTextParts(child, false, depth + 1, limit, out);
        return;
    }
    if (isMessage(part)) {
        if (!part.children.empty())
            collectTextParts(part.children.front(), true, depth + 1, limit, out);
        return;
    }
    if (part.type == "text" && (part.subtype == "plain" || part.subtype == "html") && (isBody || !isAttachment(part)))
        out.append(part.partId);
}

// A server's token (type, encoding, disposition) kept to token characters.
QByteArray token(QByteArrayView value, QByteArrayView fallback)
{
    QByteArray out;
    for (const char c : value) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '+'
            || c == '.' || c == '_')
            out += c;
    }
    return out.isEmpty() ? fallback.toByteArray() : out;
}

QByteArray quoted(QByteArrayView value)
{
    QByteArray out = "\"";
    for (const char c : value) {
        if (c == '\r' || c == '\n')
            continue;
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + '"';
}

class Builder {
public:
    explicit Builder(const QHash<QByteArray, QByteArray>& contents) : _contents(contents)
    {
        // No boundary may stand in the contents.
        for (const QByteArray& content : contents) {
            while (content.contains(_prefix))
                _prefix += '_';
        }
    }

    QByteArray contentHeaders(const ImapBodyPart& part, const QByteArray& boundary) const
    {
        QByteArray out = "Content-Type: " + token(part.type, "text") + '/' + token(part.subtype, "plain");
        if (part.isMultipart())
            out += "; boundary=" + quoted(boundary);
        else if (const std::optional<QByteArray> charset = part.param("charset"))
            out += "; charset=" + quoted(*charset);
        out += "\r\n";
        if (!part.isMultipart() && !isMessage(part) && !part.encoding.isEmpty())
            out += "Content-Transfer-Encoding: " + token(part.encoding, "7bit") + "\r\n";
        if (part.disposition && !part.disposition->type.isEmpty())
            out += "Content-Disposition: " + token(part.disposition->type, "inline") + "\r\n";
        return out;
    }

    // Its content headers, the blank line and its body.
    QByteArray entity(const ImapBodyPart& part, int depth)
    {
        const QByteArray boundary = part.isMultipart() ? nextBoundary() : QByteArray();
        return contentHeaders(part, boundary) + "\r\n" + body(part, boundary, depth);
    }

    QByteArray body(const ImapBodyPart& part, const QByteArray& boundary, int depth)
    {
        if (depth > kMaxMimeDepth)
            return {};
        if (part.isMultipart()) {
            QByteArray out;
            for (const ImapBodyPart& child : part.children)
                out += "--" + boundary + "\r\n" + entity(child, depth + 1) + "\r\n";
            return out + "--" + boundary + "--\r\n";
        }
        if (isMessage(part))
            return part.children.empty() ? QByteArray() : "MIME-Version: 1.0\r\n" + entity(part.children.front(), depth + 1);
        return _contents.value(part.partId);
    }

    QByteArray nextBoundary() { return _prefix + QByteArray::number(_boundaries++); }

private:
    const QHash<QByteArray, QByteArray>& _contents;
    QByteArray _prefix = "=_listed_part_";
    int _boundaries = 0;
};

// The header's fields but those of its content, each line ending in CRLF.
QByteArray headerWithoutContentFields(QByteArrayView header)
{
    QByteArray out;
    bool dropping = false;
    for (QByteArray line : header.toByteArray().split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty())
            break;  // the header's end
        if (line.front() != ' ' && line.front() != '\t') {
            const QByteArray name = line.left(std::max<qsizetype>(line.indexOf(':'), 0)).trimmed();
            dropping = name.compare("Content-Type", Qt::CaseInsensitive) == 0
                       || name.compare("Content-Transfer-Encoding", Qt::CaseInsensitive) == 0
                       || name.compare("Content-Disposition", Qt::CaseInsensitive) == 0;
        }
        if (!dropping)
            out += line + "\r\n";
    }
    return out;
}

}  // namespace

QList<QByteArray> textPartsToFetch(const ImapBodyPart& structure, int limit)
{
    QList<QByteArray> parts;
    collectTextParts(structure, true, 0, limit, parts);
    return parts;
}

QByteArray mimeSkeleton(QByteArrayView header, const ImapBodyPart& structure,
                        const QHash<QByteArray, QByteArray>& contents)
{
    Builder builder(contents);
    return headerWithoutContentFields(header) + builder.entity(structure, 0);
}
