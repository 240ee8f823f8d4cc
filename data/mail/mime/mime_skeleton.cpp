#include "data/mail/mime/mime_skeleton.h"

#include "data/mail/mime/mime_nesting_guard.h"

#include <QSet>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <initializer_list>

// A structure is read as deep as a whole message is.
static_assert(kMaxBodyStructureDepth == kMaxMimeDepth);

namespace {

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

// Parts are told apart by what the skeleton writes of them, so that the parts
// chosen to fetch are those the mapping then finds in it.
bool hasType(const ImapBodyPart& part, QByteArrayView type, QByteArrayView subtype)
{
    return token(part.type, "text").compare(type, Qt::CaseInsensitive) == 0
           && token(part.subtype, "plain").compare(subtype, Qt::CaseInsensitive) == 0;
}

bool isMessage(const ImapBodyPart& part) { return hasType(part, "message", "rfc822"); }

bool isAttachment(const ImapBodyPart& part)
{
    return part.disposition && !part.disposition->type.isEmpty()
           && token(part.disposition->type, "inline").compare("attachment", Qt::CaseInsensitive) == 0;
}

// ---- the parts to fetch ----

struct FoundText {
    const ImapBodyPart* plain = nullptr;
    const ImapBodyPart* html = nullptr;
};

// As the mapping finds a message's text: the first text/plain and the first
// text/html part outside enclosed messages, not attachments unless the part
// is the message's whole body.
void findText(const ImapBodyPart& part, bool isRoot, int depth, FoundText& found)
{
    if (depth > kMaxMimeDepth || (found.plain && found.html))
        return;
    if (part.isMultipart()) {
        for (const ImapBodyPart& child : part.children)
            findText(child, false, depth + 1, found);
        return;
    }
    if (isMessage(part) || (!isRoot && isAttachment(part)))
        return;
    if (!found.plain && hasType(part, "text", "plain"))
        found.plain = &part;
    else if (!found.html && hasType(part, "text", "html"))
        found.html = &part;
}

// The message the mapping reads on into when a message's own text is blank.
const ImapBodyPart* firstEnclosedMessage(const ImapBodyPart& part, int depth)
{
    if (depth > kMaxMimeDepth)
        return nullptr;
    if (isMessage(part))
        return part.children.empty() ? nullptr : &part;
    if (!part.isMultipart())
        return nullptr;
    for (const ImapBodyPart& child : part.children)
        if (const ImapBodyPart* message = firstEnclosedMessage(child, depth + 1))
            return message;
    return nullptr;
}

// The bytes of a part that give the record all the text it keeps, as the part
// is encoded: every unit at its charset's widest, then the transfer encoding's
// growth (base64 and uuencode some 1.37 times with their line breaks,
// quoted-printable 3.12 times at worst).
qint64 keptTextBytes(const ImapBodyPart& part)
{
    const qint64 decoded = (kMaxStoredBodyLength + 1) * maxTextBytesPerUnit(part.param("charset").value_or(QByteArray()));
    const QByteArray encoding = token(part.encoding, "7bit").toLower();
    if (encoding == "base64" || encoding == "uuencode" || encoding == "x-uuencode" || encoding == "x-uue")
        return decoded * 7 / 5;
    if (encoding == "quoted-printable")
        return decoded * 16 / 5;
    return decoded;
}

// `enclosing`: the message whose body `root` is, if any.
void collectLevels(const ImapBodyPart& root, const ImapBodyPart* enclosing, int depth,
                   QList<QList<TextPartApart>>& out)
{
    FoundText found;
    findText(root, true, depth, found);
    QList<TextPartApart> level;
    for (const ImapBodyPart* part : {found.plain, found.html}) {
        if (!part)
            continue;
        // Servers differ on a single part below a message (imap4d gives the
        // whole enclosed message for it); the message's TEXT is its body on all.
        const QByteArray section = part == &root && enclosing ? enclosing->partId + ".TEXT" : part->partId;
        level.append({part->partId, section, keptTextBytes(*part), part == found.html});
    }
    out.append(level);
    if (depth < kMaxMimeDepth)
        if (const ImapBodyPart* message = firstEnclosedMessage(root, depth + 1))
            collectLevels(message->children.front(), message, depth + 1, out);
}

// ---- the skeleton ----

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

// The header's fields, each line ending in CRLF, up to its blank line; those
// of its content too unless `withContentFields` is false. A header cut short
// (not `complete`, and no blank line) loses its last field, which may go on
// past the cut. One pass, no copy of a line.
void appendHeaderFields(QByteArrayView header, bool complete, bool withContentFields, QByteArray& out)
{
    const qsizetype start = out.size();
    qsizetype lastField = out.size();
    bool dropping = false;
    for (qsizetype at = 0; at < header.size();) {
        const qsizetype newline = header.indexOf('\n', at);
        if (newline < 0 && !complete)
            break;
        const qsizetype end = newline < 0 ? header.size() : newline;
        QByteArrayView line = header.sliced(at, end - at);
        at = end + 1;
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty()) {
            complete = true;  // the header's end
            break;
        }
        if (line.front() != ' ' && line.front() != '\t') {
            lastField = out.size();
            const QByteArrayView name = line.first(std::max<qsizetype>(line.indexOf(':'), 0)).trimmed();
            dropping = !withContentFields
                       && (name.compare("Content-Type", Qt::CaseInsensitive) == 0
                           || name.compare("Content-Transfer-Encoding", Qt::CaseInsensitive) == 0
                           || name.compare("Content-Disposition", Qt::CaseInsensitive) == 0);
        }
        if (!dropping) {
            out += line;
            out += "\r\n";
        }
    }
    if (!complete)
        out.truncate(std::max(start, lastField));
}

// The boundaries' stem: "=_listed_part_", and when the header or a content
// holds that, eight digits after it that follow it nowhere there: no boundary
// then stands in them, and each stays short (GMime reads no boundary of
// thousands of characters). One pass over each, and a look-up per place.
QByteArray boundaryStem(QByteArrayView header, const QHash<QByteArray, QByteArray>& contents)
{
    static const QByteArray stem = QByteArrayLiteral("=_listed_part_");
    constexpr qsizetype digits = sizeof(quint64);
    const auto packed = [](const char* eight) {
        quint64 value = 0;
        std::memcpy(&value, eight, sizeof value);
        return value;
    };
    QSet<quint64> taken;  // the eight bytes after the stem where it stands
    bool found = false;
    const auto scan = [&](QByteArrayView text) {
        for (qsizetype at = text.indexOf(stem); at >= 0; at = text.indexOf(stem, at)) {
            found = true;
            at += stem.size();
            if (text.size() - at >= digits)
                taken.insert(packed(text.data() + at));
        }
    };
    scan(header);
    for (const QByteArray& content : contents)
        scan(content);
    if (!found)
        return stem;
    for (qint64 n = 0;; ++n) {
        const QByteArray suffix = QByteArray::number(n).rightJustified(digits, '0');
        if (!taken.contains(packed(suffix.constData())))
            return stem + suffix;
    }
}

class Builder {
public:
    Builder(QByteArrayView header, const QHash<QByteArray, QByteArray>& contents, QByteArray& out)
        : _contents(contents), _stem(boundaryStem(header, contents)), _out(out)
    {
    }

    // Its content headers, the blank line and its body.
    void entity(const ImapBodyPart& part, int depth)
    {
        const QByteArray boundary = part.isMultipart() ? nextBoundary() : QByteArray();
        contentHeaders(part, boundary);
        _out += "\r\n";
        body(part, boundary, depth);
    }

private:
    void contentHeaders(const ImapBodyPart& part, const QByteArray& boundary)
    {
        _out += "Content-Type: " + token(part.type, "text") + '/' + token(part.subtype, "plain");
        if (part.isMultipart())
            _out += "; boundary=" + quoted(boundary);
        else if (const std::optional<QByteArray> charset = part.param("charset"))
            _out += "; charset=" + quoted(*charset);
        _out += "\r\n";
        if (!part.isMultipart() && !isMessage(part) && !part.encoding.isEmpty())
            _out += "Content-Transfer-Encoding: " + token(part.encoding, "7bit") + "\r\n";
        if (part.disposition && !part.disposition->type.isEmpty())
            _out += "Content-Disposition: " + token(part.disposition->type, "inline") + "\r\n";
    }

    void body(const ImapBodyPart& part, const QByteArray& boundary, int depth)
    {
        if (depth > kMaxMimeDepth)
            return;
        if (part.isMultipart()) {
            for (const ImapBodyPart& child : part.children) {
                _out += "--" + boundary + "\r\n";
                entity(child, depth + 1);
                _out += "\r\n";
            }
            _out += "--" + boundary + "--\r\n";
        } else if (isMessage(part)) {
            if (!part.children.empty()) {
                _out += "MIME-Version: 1.0\r\n";
                entity(part.children.front(), depth + 1);
            }
        } else {
            _out += _contents.value(part.partId);
        }
    }

    QByteArray nextBoundary() { return _stem + QByteArray::number(_boundaries++); }

    const QHash<QByteArray, QByteArray>& _contents;
    const QByteArray _stem;
    QByteArray& _out;
    int _boundaries = 0;
};

}  // namespace

QList<QList<TextPartApart>> textPartsApart(const ImapBodyPart& structure)
{
    QList<QList<TextPartApart>> levels;
    collectLevels(structure, nullptr, 0, levels);
    return levels;
}

QByteArray mimeSkeleton(QByteArrayView header, const ImapBodyPart& structure,
                        const QHash<QByteArray, QByteArray>& contents, bool headerComplete)
{
    qsizetype size = header.size() + 4096;
    for (const QByteArray& content : contents)
        size += content.size();
    QByteArray out;
    out.reserve(size);  // the contents are most of it: one buffer, never grown by much
    appendHeaderFields(header, headerComplete, false, out);
    Builder(header, contents, out).entity(structure, 0);
    return out;
}

namespace {

// Where the markup begins that is not ended in `html`: its end is cut off.
qsizetype unendedMarkupAt(const QByteArray& html)
{
    const QByteArray lower = html.toLower();
    qsizetype cut = html.size();
    // A style or script opened after the last one closed.
    for (const QByteArrayView name : {QByteArrayView("style"), QByteArrayView("script")}) {
        const qsizetype closed = lower.lastIndexOf("</" + name.toByteArray());
        for (qsizetype at = lower.indexOf('<' + name.toByteArray(), std::max<qsizetype>(closed, 0)); at >= 0;
             at = lower.indexOf('<' + name.toByteArray(), at + 1)) {
            const qsizetype after = at + 1 + name.size();
            const char next = after < lower.size() ? lower[after] : ' ';
            if (!std::isalnum(static_cast<unsigned char>(next))) {
                cut = std::min(cut, at);
                break;
            }
        }
    }
    const qsizetype comment = lower.lastIndexOf("<!--");
    if (comment >= 0 && lower.indexOf("-->", comment + 4) < 0)
        cut = std::min(cut, comment);
    const qsizetype tag = lower.lastIndexOf('<');
    if (tag >= 0 && lower.indexOf('>', tag) < 0)
        cut = std::min(cut, tag);
    return cut;
}

const ImapBodyPart* partById(const ImapBodyPart& part, const QByteArray& id, int depth)
{
    if (part.partId == id && !part.isMultipart())
        return &part;
    if (depth > kMaxMimeDepth)
        return nullptr;
    for (const ImapBodyPart& child : part.children)
        if (const ImapBodyPart* found = partById(child, id, depth + 1))
            return found;
    return nullptr;
}

}  // namespace

QByteArray cutHtmlBeforeUnendedMarkup(const QByteArray& content, QByteArrayView encoding)
{
    const QByteArray name = token(encoding, "7bit").toLower();
    if (name == "base64") {
        // Whole groups only: a group cut through decodes to nothing whole.
        QByteArray groups;
        groups.reserve(content.size());
        for (const char c : content) {
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')
                groups += c;
        }
        groups.chop(groups.size() % 4);
        const QByteArray html = QByteArray::fromBase64(groups);
        return html.left(unendedMarkupAt(html)).toBase64();
    }
    // Markup is written as it is in these (quoted-printable leaves "<" and ">" be).
    if (name == "7bit" || name == "8bit" || name == "binary" || name == "quoted-printable")
        return content.left(unendedMarkupAt(content));
    return content;
}

MailItem mapMessageApart(const MessageApart& message, const QString& accountEmail, const QString& mailboxPath,
                         std::optional<qint64> uidValidity)
{
    FetchedMimeMessage whole = message.page;
    if (message.structure) {
        QHash<QByteArray, QByteArray> contents = message.contents;
        const ImapBodyPart* html = message.htmlCut ? partById(*message.structure, message.htmlPartId, 0) : nullptr;
        if (const auto cut = contents.find(message.htmlPartId); html && cut != contents.end())
            *cut = cutHtmlBeforeUnendedMarkup(*cut, html->encoding);
        whole.raw = mimeSkeleton(message.header, *message.structure, contents, message.headerComplete);
    } else {
        appendHeaderFields(message.header, message.headerComplete, true, whole.raw);
        whole.raw += "\r\n";
    }
    MailItem item = mapMimeMessage(whole, accountEmail, mailboxPath, uidValidity);
    whole.raw = QByteArray();
    if (!message.htmlCut || item.htmlBody().isEmpty())
        return item;
    MailItem::Fields fields = item.fields();
    fields.htmlBody.clear();
    return MailItem(std::move(fields));
}
