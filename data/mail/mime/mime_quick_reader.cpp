/*
 * Reads the headers and first text bodies of a mail straight from its bytes, and separately the
 * mailboxes of an address header value. Reader takes the root headers, then readEntity and
 * readMultipart call each other down the parts, sharing one stack of open boundaries and one
 * message being filled. Each entity hands back the boundary line that ended it, and its multipart
 * goes on from there. Any form outside the narrow grammar declines the whole message, so a partial
 * result does not get out. Results are mostly views into the input, so the input has to outlive
 * them.
 */
#include "data/mail/mime/mime_quick_reader.h"

#include <QList>

#include <algorithm>
#include <cstring>

namespace {

using Encoding = QuickMimeText::Encoding;

// The root is at depth 0 and a part is one below its multipart, so an entity at depth 16 is still
// read and one at 17 declines the message. This also bounds the recursion between readEntity and
// readMultipart.
constexpr int kMaxDepth = 16;

bool equalsIgnoringCase(QByteArrayView a, QByteArrayView b)
{
    return a.size() == b.size() && a.compare(b, Qt::CaseInsensitive) == 0;
}

// Line breaks count as blanks because header values are kept with their folds.
bool isLinearSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Trimming moves the ends of the view without resetting it: a value of blanks comes back empty but
// not null, and parseEncoding relies on that difference.
QByteArrayView trimmedLinearSpace(QByteArrayView text)
{
    while (!text.isEmpty() && isLinearSpace(text.front()))
        text = text.sliced(1);
    while (!text.isEmpty() && isLinearSpace(text.back()))
        text.chop(1);
    return text;
}

bool isTokenChar(char c)
{
    const auto u = static_cast<unsigned char>(c);
    // The test for u > 32 has to come before strchr, which would otherwise find the terminating
    // zero of the list for a zero byte.
    return u > 32 && u < 127 && !std::strchr("()<>@,;:\\\"/[]?=", c);
}

// A token at `at`; moves past it. Empty when none.
QByteArrayView takeToken(QByteArrayView text, qsizetype& at)
{
    const qsizetype start = at;
    while (at < text.size() && isTokenChar(text[at]))
        ++at;
    return text.sliced(start, at - start);
}

void skipLinearSpace(QByteArrayView text, qsizetype& at)
{
    while (at < text.size() && isLinearSpace(text[at]))
        ++at;
}

// Views into the header value, or into literals for the default type. For types other than text
// and multipart, charset and boundary stay empty because parameters are not read.
struct ContentType {
    QByteArrayView type, subtype, charset, boundary;
};

// "type/subtype" with plain "; name=value" parameters: no comments, no
// continued or encoded parameters, no escapes, each parameter read once.
std::optional<ContentType> parseContentType(QByteArrayView value)
{
    ContentType parsed;
    qsizetype at = 0;
    skipLinearSpace(value, at);
    parsed.type = takeToken(value, at);
    // The slash must follow the type at once: "text/plain" goes on with `at` on the slash, "text
    // /plain" declines.
    if (parsed.type.isEmpty() || at >= value.size() || value[at] != '/')
        return std::nullopt;
    ++at;
    parsed.subtype = takeToken(value, at);
    if (parsed.subtype.isEmpty())
        return std::nullopt;
    // Other parts are only passed over: their parameters change nothing read
    // here (attachment names often come in RFC 2231 form).
    if (!equalsIgnoringCase(parsed.type, "text") && !equalsIgnoringCase(parsed.type, "multipart")) {
        skipLinearSpace(value, at);
        if (at < value.size() && value[at] != ';')
            return std::nullopt;
        return parsed;
    }
    bool sawCharset = false, sawBoundary = false;
    // Each turn takes one "; name=value". For `text/plain; charset="utf-8"` the first turn stores
    // utf-8 and the second finds the end and returns. A trailing semicolon declines, since an
    // empty name follows it.
    while (true) {
        skipLinearSpace(value, at);
        if (at >= value.size())
            return parsed;
        if (value[at] != ';')
            return std::nullopt;
        ++at;
        skipLinearSpace(value, at);
        const QByteArrayView name = takeToken(value, at);
        // '*' is a token character, so a name such as "charset*" or "charset*0" arrives here whole
        // and can be refused as an encoded or continued parameter.
        if (name.isEmpty() || name.contains('*') || at >= value.size() || value[at] != '=')
            return std::nullopt;
        ++at;
        QByteArrayView parameter;
        if (at < value.size() && value[at] == '"') {
            const qsizetype start = ++at;
            while (at < value.size() && value[at] != '"') {
                const char c = value[at];
                if (c == '\\' || c == '\r' || c == '\n')
                    return std::nullopt;
                ++at;
            }
            if (at >= value.size())
                return std::nullopt;
            // The slice excludes both quotes; `at` then steps past the closing one, so the next
            // turn expects a semicolon or the end.
            parameter = value.sliced(start, at - start);
            ++at;
            if (parameter != trimmedLinearSpace(parameter))
                return std::nullopt;
        } else {
            // An unquoted value stops at the first non-token character. With boundary=a=b the
            // value is "a", and the next turn declines on the '=' left over.
            parameter = takeToken(value, at);
        }
        if (parameter.isEmpty() || parameter.contains("=?"))
            return std::nullopt;
        if (equalsIgnoringCase(name, "charset")) {
            if (sawCharset)
                return std::nullopt;
            sawCharset = true;
            parsed.charset = parameter;
        } else if (equalsIgnoringCase(name, "boundary")) {
            if (sawBoundary)
                return std::nullopt;
            sawBoundary = true;
            parsed.boundary = parameter;
        }
    }
}

// Whether a Content-Disposition reads "attachment"; none when its word is not a plain token.
std::optional<bool> isAttachmentDisposition(QByteArrayView value)
{
    qsizetype at = 0;
    skipLinearSpace(value, at);
    const QByteArrayView word = takeToken(value, at);
    skipLinearSpace(value, at);
    if (word.isEmpty() || (at < value.size() && value[at] != ';'))
        return std::nullopt;
    // "attachment; filename=x" gives true and "inline" gives false; what follows the semicolon is
    // not looked at.
    return equalsIgnoringCase(word, "attachment");
}

// None for an encoding it does not know, which makes readEntity decline the message.
std::optional<Encoding> parseEncoding(QByteArrayView value)
{
    const QByteArrayView word = trimmedLinearSpace(value);
    // Null means the header is absent, which stands for identity. A header that is there but blank
    // is empty, not null, matches no word below and gives none.
    if (word.isNull())
        return Encoding::identity;
    if (equalsIgnoringCase(word, "7bit") || equalsIgnoringCase(word, "8bit") || equalsIgnoringCase(word, "binary"))
        return Encoding::identity;
    if (equalsIgnoringCase(word, "quoted-printable"))
        return Encoding::quotedPrintable;
    if (equalsIgnoringCase(word, "base64"))
        return Encoding::base64;
    return std::nullopt;
}

// The headers of one entity that shape it; each may appear once.
struct EntityHeaders {
    QByteArrayView contentType, contentTransferEncoding, contentDisposition;
};

// Good for one message: read() moves _message out and may leave boundaries on the stack, so a
// second call would start from used state.
class Reader {
public:
    explicit Reader(QByteArrayView raw) : _raw(raw) {}

    std::optional<QuickMimeMessage> read()
    {
        qsizetype at = 0;
        EntityHeaders headers;
        if (!readHeaders(at, headers, true))
            return std::nullopt;
        // The kinds `done` and `end` both count as success: either both texts were found early, or
        // the message was read to its end.
        const Outcome outcome = readEntity(at, headers, true, false, 0);
        if (outcome.kind == Outcome::declined)
            return std::nullopt;
        // A root entity ends at the end of the message, never at a boundary.
        if (outcome.kind == Outcome::boundary)
            return std::nullopt;
        return std::move(_message);
    }

private:
    struct Outcome {
        // The default kind is declined, so every `return {}` in the functions that return an
        // Outcome declines the message.
        enum Kind { declined, done, boundary, end } kind = declined;
        qsizetype line = 0;  // start of the boundary line that ended the entity
        bool close = false;  // that line closes the multipart
    };

    struct Line {
        qsizetype start, end, next;  // end excludes the line break
    };

    // For "a\r\nb" read at 0, end is 1 and next is 3. A last line without a line feed has next at
    // the end of the data, so loops that step by next come to a stop.
    Line lineAt(qsizetype at) const
    {
        const void* newline = std::memchr(_raw.data() + at, '\n', static_cast<size_t>(_raw.size() - at));
        const qsizetype lf = newline ? static_cast<const char*>(newline) - _raw.data() : _raw.size();
        qsizetype end = lf;
        if (end > at && _raw[end - 1] == '\r')
            --end;
        return {at, end, newline ? lf + 1 : _raw.size()};
    }

    // Headers from `at` up to and past the blank line (or the end). Bytes are
    // printable ASCII; a name is followed by its colon at once.
    bool readHeaders(qsizetype& at, EntityHeaders& entity, bool root)
    {
        // The slot being filled, so that continuation lines can extend it; null while the header
        // at hand is not one that is kept.
        QByteArrayView* current = nullptr;
        qsizetype valueStart = 0;
        bool repeatedMatters = false;
        while (at < _raw.size()) {
            const Line line = lineAt(at);
            for (qsizetype i = line.start; i < line.end; ++i) {
                const auto c = static_cast<unsigned char>(_raw[i]);
                // Runs over the line without its break, so a carriage return anywhere but right
                // before the line feed declines too.
                if ((c < 32 && c != '\t') || c > 126)
                    return false;
            }
            // Set before the blank line is tested, so on success `at` is the first byte of the
            // body.
            at = line.next;
            if (line.end == line.start)
                return true;
            // A line of blanks ends the headers for some readers and folds for others.
            if (trimmedLinearSpace(_raw.sliced(line.start, line.end - line.start)).isEmpty())
                return false;
            if (_raw[line.start] == ' ' || _raw[line.start] == '\t') {
                // A value starts at offset 2 or later, as a name has at least one character before
                // its colon. Zero therefore means that no header came yet, and a continuation line
                // has nothing to continue.
                if (!current && valueStart == 0)
                    return false;
                // Folds are not joined but spanned: "Subject: a\r\n b" becomes one view from after
                // the colon to the "b", line break included. Whoever uses the value has to unfold
                // it.
                if (current)
                    *current = _raw.sliced(valueStart, line.end - valueStart);
                continue;
            }
            const void* colon = std::memchr(_raw.data() + line.start, ':', static_cast<size_t>(line.end - line.start));
            if (!colon)
                return false;
            const qsizetype colonAt = static_cast<const char*>(colon) - _raw.data();
            const QByteArrayView name = _raw.sliced(line.start, colonAt - line.start);
            for (const char c : name)
                if (c <= 32 || c >= 127)
                    return false;
            if (name.isEmpty())
                return false;
            valueStart = colonAt + 1;
            current = slotFor(name, entity, root, repeatedMatters);
            // A header read through the full parser's message fields must be
            // there once: that parser and ours might pick different copies.
            if (current && !current->isNull()) {
                // `repeatedMatters` was set by the slotFor call just above; it is current whenever
                // that call returned a slot.
                if (repeatedMatters)
                    return false;
                current = nullptr;  // the first copy is the one read
            }
            // The slice is not null even when nothing follows the colon, which is how a second
            // copy of an empty header is still noticed above.
            if (current)
                *current = _raw.sliced(valueStart, line.end - valueStart);
        }
        // Data that ends before a blank line is accepted, leaving an empty body. Inside a
        // multipart this still declines later, because no closing boundary follows.
        return true;
    }

    // Where the value of a named header goes, or null for one that is not kept. The message slots
    // are searched for the root only, so a "Subject" in a part's headers cannot overwrite the
    // message's own.
    QByteArrayView* slotFor(QByteArrayView name, EntityHeaders& entity, bool root, bool& repeatedMatters)
    {
        struct Slot {
            const char* name;
            QByteArrayView* value;
            bool once;  // read through GMime's message fields, so it must be there once
        };
        QuickMimeMessage& m = _message;
        const Slot entitySlots[] = {{"Content-Type", &entity.contentType, true},
                                    {"Content-Transfer-Encoding", &entity.contentTransferEncoding, true},
                                    {"Content-Disposition", &entity.contentDisposition, true}};
        const Slot messageSlots[] = {{"From", &m.from, true},
                                     {"Reply-To", &m.replyTo, true},
                                     {"To", &m.to, true},
                                     {"Cc", &m.cc, true},
                                     {"Subject", &m.subject, true},
                                     {"Date", &m.date, false},
                                     {"Message-ID", &m.messageId, false},
                                     {"In-Reply-To", &m.inReplyTo, false},
                                     {"References", &m.references, false},
                                     {"List-Unsubscribe", &m.listUnsubscribe, false},
                                     {"List-ID", &m.listId, false},
                                     {"Disposition-Notification-To", &m.dispositionNotificationTo, false}};
        const auto find = [&](const auto& slots) -> QByteArrayView* {
            for (const Slot& slot : slots) {
                if (equalsIgnoringCase(name, slot.name)) {
                    repeatedMatters = slot.once;
                    return slot.value;
                }
            }
            return nullptr;
        };
        QByteArrayView* found = find(entitySlots);
        return found || !root ? found : find(messageSlots);
    }

    // The next line from `at` (a line start) that starts with "--" and an open
    // boundary: only the innermost may end the entity, and only exactly.
    Outcome nextBoundary(qsizetype at) const
    {
        qsizetype lineStart = at;
        while (lineStart < _raw.size()) {
            if (_raw.size() - lineStart >= 2 && _raw[lineStart] == '-' && _raw[lineStart + 1] == '-') {
                const Line line = lineAt(lineStart);
                const QByteArrayView rest = _raw.sliced(line.start + 2, line.end - line.start - 2);
                // No open boundary is a prefix of another (see pushBoundary), so at most one can
                // match a line and the first match decides.
                for (qsizetype i = _boundaries.size() - 1; i >= 0; --i) {
                    const QByteArrayView boundary = _boundaries[i];
                    if (!rest.startsWith(boundary))
                        continue;
                    const QByteArrayView tail = rest.sliced(boundary.size());
                    // With "b" innermost, "--b" opens the next part and "--b--" closes the
                    // multipart. "--bc", "--b " with a trailing blank, or the boundary of an outer
                    // multipart while "b" is open all decline.
                    if (i != _boundaries.size() - 1 || (!tail.isEmpty() && tail != "--"))
                        return {};
                    return {Outcome::boundary, line.start, !tail.isEmpty()};
                }
            }
            // Moves strictly past lineStart, so the loop advances even after a dash line that
            // matched no boundary.
            lineStart = nextMimeDashLine(_raw, lineStart);
        }
        return {Outcome::end, _raw.size(), false};
    }

    // Refuses a boundary equal to an open one or in a prefix relation with it. With "a" and "ab"
    // both open, the line "--ab" would fit either. Callers must not pass an empty boundary, which
    // is a prefix of everything.
    bool pushBoundary(QByteArrayView boundary)
    {
        for (const QByteArrayView open : _boundaries)
            if (open.startsWith(boundary) || boundary.startsWith(open))
                return false;
        _boundaries.append(boundary);
        return true;
    }

    // Once true, nothing later in the message can change the result, so reading stops there with
    // `done`.
    bool bothFound() const { return _message.plain && _message.html; }

    // Reads the entity whose body starts at `at`. On success the boundary stack is as it was on
    // entry, and the Outcome tells which line of the enclosing multipart ended it.
    Outcome readEntity(qsizetype at, const EntityHeaders& headers, bool root, bool inDigest, int depth)
    {
        // Parts of a digest default to an enclosed message instead of text/plain, so they are
        // declined before any type is assumed.
        if (depth > kMaxDepth || inDigest)
            return {};
        // The default of the MIME standard for an entity without a Content-Type.
        ContentType type{"text", "plain", {}, {}};
        if (!headers.contentType.isNull()) {
            const auto parsed = parseContentType(headers.contentType);
            if (!parsed)
                return {};
            type = *parsed;
        }
        if (equalsIgnoringCase(type.type, "message"))
            return {};
        if (equalsIgnoringCase(type.type, "multipart"))
            return readMultipart(at, type, depth);

        // A leaf: its content runs to the end of the message or to the next
        // boundary line, less the line break before it. That break is taken
        // to be as long as the boundary line's own (GMime's reading: "a\r.\n"
        // before "--b\r\n" leaves "a\r").
        const Outcome ending = _boundaries.isEmpty() ? Outcome{Outcome::end, _raw.size(), false} : nextBoundary(at);
        if (ending.kind == Outcome::declined)
            return {};
        qsizetype end = ending.line;
        if (ending.kind == Outcome::boundary) {
            const Line boundaryLine = lineAt(ending.line);
            // For "hi\r\n--b\r\n" read at 0, the boundary line is at 4 and its break is 2 long, so
            // the content ends at 2. When the part is empty the boundary line is at `at` itself,
            // and max keeps the length from going negative.
            end = std::max(at, end - (boundaryLine.next - boundaryLine.end == 2 ? 2 : 1));
        }
        const bool plain = equalsIgnoringCase(type.type, "text") && equalsIgnoringCase(type.subtype, "plain");
        const bool html = equalsIgnoringCase(type.type, "text") && equalsIgnoringCase(type.subtype, "html");
        // Only the first text of each kind is wanted. Leaving here, before the disposition and
        // encoding are parsed, means that odd values of those headers on other parts do not
        // decline the message.
        if (!(plain && !_message.plain) && !(html && !_message.html))
            return ending;
        bool attachment = false;
        // The root's disposition is ignored: its text is the body whatever that header says.
        if (!root && !headers.contentDisposition.isNull()) {
            const auto disposition = isAttachmentDisposition(headers.contentDisposition);
            if (!disposition)
                return {};
            attachment = *disposition;
        }
        // An attached text leaves its slot free, so a later part of the same type can still fill
        // it.
        if (!attachment) {
            const auto encoding = parseEncoding(headers.contentTransferEncoding);
            if (!encoding)
                return {};
            // The content stays a view of the encoded bytes; decoding is left to the caller. The
            // charset is copied because it is changed to lower case.
            QuickMimeText text{_raw.sliced(at, end - at), *encoding,
                               QByteArray(type.charset.data(), type.charset.size()).trimmed().toLower()};
            (plain ? _message.plain : _message.html) = std::move(text);
            if (bothFound())
                return {Outcome::done};
        }
        return ending;
    }

    // Reads parts until the closing boundary, then skips the epilogue. The boundary is pushed
    // before the preamble is searched, since nextBoundary knows only the boundaries on the stack.
    Outcome readMultipart(qsizetype at, const ContentType& type, int depth)
    {
        if (type.boundary.isEmpty() || !pushBoundary(type.boundary))
            return {};
        const bool digest = equalsIgnoringCase(type.subtype, "digest");
        // The preamble, up to the first boundary; a multipart without parts is
        // left to the full parser.
        Outcome boundary = nextBoundary(at);
        if (boundary.kind != Outcome::boundary || boundary.close)
            return {};
        while (!boundary.close) {
            qsizetype part = lineAt(boundary.line).next;
            EntityHeaders headers;
            if (!readHeaders(part, headers, false))
                return {};
            // While this multipart's boundary is innermost, a part can end only at a line of it. A
            // nested multipart pops its own boundary first and then reports ours, so the loop
            // treats leaves and containers alike.
            boundary = readEntity(part, headers, false, digest, depth + 1);
            // The stack is left as it is here, because both kinds end the whole read.
            if (boundary.kind == Outcome::declined || boundary.kind == Outcome::done)
                return boundary;
            if (boundary.kind != Outcome::boundary)
                return {};  // never closed
        }
        // Has to come before the epilogue is searched: from here on the enclosing boundary is the
        // innermost, and a match on it is valid again.
        _boundaries.removeLast();
        // The epilogue, up to the enclosing multipart's next boundary.
        const qsizetype epilogue = lineAt(boundary.line).next;
        // For the outermost multipart the epilogue runs to the end of the message and is not
        // searched.
        if (_boundaries.isEmpty())
            return {Outcome::end, _raw.size(), false};
        return nextBoundary(epilogue);
    }

    QByteArrayView _raw;
    QuickMimeMessage _message;
    // The boundaries of the multiparts being read, outermost first, without the leading "--". Only
    // the last may end an entity.
    QList<QByteArrayView> _boundaries;
};

bool isAtomChar(char c)
{
    const auto u = static_cast<unsigned char>(c);
    // strchr also matches the terminating zero, hence the separate test. Bytes of 127 and above
    // are not atom characters, so raw non-ASCII names are refused.
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')
           || (u < 127 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) && c != '\0');
}

// Atoms joined by single dots: "a.b" passes; "", ".a", "a." and "a..b" do not. A domain is held to
// letters, digits, hyphens and dots.
bool isDotAtom(QByteArrayView text, bool domain)
{
    if (text.isEmpty() || text.front() == '.' || text.back() == '.' || text.contains(".."))
        return false;
    for (const char c : text) {
        const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (c != '.' && !(domain ? letterOrDigit || c == '-' : isAtomChar(c)))
            return false;
    }
    return true;
}

bool isPlainAddress(QByteArrayView text)
{
    const qsizetype at = text.indexOf('@');
    // Exactly one '@' is allowed; an empty side is refused by isDotAtom.
    if (at < 0 || text.indexOf('@', at + 1) >= 0)
        return false;
    const QByteArrayView domain = text.sliced(at + 1);
    // International domains are shown decoded: left to GMime.
    return isDotAtom(text.first(at), false) && isDotAtom(domain, true) && !domain.toByteArray().toLower().contains("xn--");
}

// Words of atom characters, one space apart; "=?" only as whole encoded words.
bool isPlainPhrase(QByteArrayView text)
{
    if (text.isEmpty())
        return false;
    // Two spaces in a row split into an empty word, which declines. A dot is not an atom
    // character, so "J. Doe" declines as well unless it is quoted.
    for (const QByteArray& word : text.toByteArray().split(' ')) {
        if (word.isEmpty())
            return false;
        // More than 4 characters are needed for the opening "=?" and closing "?=" to be separate
        // with something between them.
        const bool encoded = word.size() > 4 && word.startsWith("=?") && word.endsWith("?=");
        if (!encoded && word.contains("=?"))
            return false;
        // Encoded words too are read as atoms before they are decoded: a
        // separator inside one spoils the whole list.
        for (const char c : word)
            if (!isAtomChar(c))
                return false;
    }
    return true;
}

}  // namespace

qsizetype nextMimeDashLine(QByteArrayView text, qsizetype at)
{
    const char* data = text.data();
    const qsizetype size = text.size();
    for (qsizetype from = at; from < size;) {
        const void* dash = std::memchr(data + from, '-', static_cast<size_t>(size - from));
        if (!dash)
            return size;
        const qsizetype found = static_cast<const char*>(dash) - data;
        // The line at `at` itself does not count, which also makes reading the byte before the
        // dash valid. In "a\n--b" from 0 the dash at 2 follows a line feed and has another after
        // it, so 2 is returned.
        if (found > at && data[found - 1] == '\n' && size - found >= 2 && data[found + 1] == '-')
            return found;
        from = found + 1;
    }
    return size;
}

std::optional<QList<QuickMailbox>> readQuickAddressList(QByteArrayView value)
{
    QByteArray text = value.toByteArray();
    // Unfolds the value: the breaks go and the blanks that began the continuation lines stay. The
    // mailboxes are therefore cut from this copy and do not point into `value`.
    text.removeIf([](char c) { return c == '\r' || c == '\n'; });
    QList<QuickMailbox> list;
    qsizetype at = 0;
    const auto skipBlanks = [&] {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
            ++at;
    };
    skipBlanks();
    while (at < text.size()) {
        QuickMailbox mailbox;
        if (text[at] == '"') {
            const qsizetype close = text.indexOf('"', at + 1);
            if (close < 0)
                return std::nullopt;
            // Commas and dots are fine between quotes. What is refused are escapes, encoded words,
            // and blanks other than single spaces between words.
            const QByteArray inner = text.sliced(at + 1, close - at - 1);
            if (inner.isEmpty() || inner.contains('\\') || inner.contains("=?") || inner.contains("  ")
                || inner.contains('\t') || inner != inner.trimmed())
                return std::nullopt;
            mailbox.phrase = inner;
            mailbox.quoted = true;
            at = close + 1;
            skipBlanks();
            // A quoted text must be followed by an address in angle brackets; on its own it is not
            // a mailbox.
            if (at >= text.size() || text[at] != '<')
                return std::nullopt;
        } else if (text[at] != '<') {
            qsizetype end = at;
            // The comma is looked for without regard to encoded words, so one with a raw comma
            // inside is cut there; its first half is no plain address and the list declines.
            while (end < text.size() && text[end] != '<' && text[end] != ',')
                ++end;
            const QByteArray words = text.sliced(at, end - at).trimmed();
            at = end;
            if (at < text.size() && text[at] == '<') {
                if (!isPlainPhrase(words))
                    return std::nullopt;
                mailbox.phrase = words;
            } else {
                // No bracket follows, so the words must be the address itself. A stray comma at
                // the start leaves them empty and declines here.
                if (!isPlainAddress(words))
                    return std::nullopt;
                mailbox.address = words;
            }
        }
        // Reached with a '<' after a quoted name, after a phrase, or at the start of the mailbox.
        // After a bare address `at` is on a comma or at the end, so this is passed over.
        if (at < text.size() && text[at] == '<') {
            const qsizetype close = text.indexOf('>', at + 1);
            if (close < 0)
                return std::nullopt;
            mailbox.address = text.sliced(at + 1, close - at - 1);
            if (!isPlainAddress(mailbox.address))
                return std::nullopt;
            at = close + 1;
        }
        list.append(std::move(mailbox));
        skipBlanks();
        if (at >= text.size())
            break;
        if (text[at] != ',')
            return std::nullopt;
        ++at;
        skipBlanks();
        // A comma promises another mailbox, so a trailing one declines the list.
        if (at >= text.size())
            return std::nullopt;
    }
    return list;
}

std::optional<QuickMimeMessage> readQuickMime(QByteArrayView raw)
{
    return Reader(raw).read();
}
