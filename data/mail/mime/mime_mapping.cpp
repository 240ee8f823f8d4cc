#include "data/mail/mime/mime_mapping.h"

#include "core/utf8.h"
#include "core/worker.h"
#include "data/mail/html/html_to_text.h"
#include "data/mail/imap/imap_types.h"
#include "data/mail/mime/gmime_handles.h"
#include "data/mail/mime/mail_charset.h"
#include "data/mail/mime/mail_encoded_words.h"
#include "data/mail/mime/mail_header_date.h"
#include "data/mail/mime/mime_nesting_guard.h"
#include "data/mail/mime/mime_quick_reader.h"
#include "data/mail/records/mail_presentation.h"

#include <QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <gmime/gmime.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

void ensureGMimeInitialized()
{
    // A function-local static runs once even when several workers start together.
    static const bool initialized = [] {
        g_mime_init();
        return true;
    }();
    (void)initialized;
}

namespace {

ParserOptionsPtr newParserOptions()
{
    ParserOptionsPtr options(g_mime_parser_options_new());
    // Real mail breaks the rules often: encoded words glued to text, unquoted
    // specials in names, raw 8-bit headers. Loose mode reads what people see.
    g_mime_parser_options_set_rfc2047_compliance_mode(options.get(), GMIME_RFC_COMPLIANCE_LOOSE);
    g_mime_parser_options_set_address_compliance_mode(options.get(), GMIME_RFC_COMPLIANCE_LOOSE);
    g_mime_parser_options_set_parameter_compliance_mode(options.get(), GMIME_RFC_COMPLIANCE_LOOSE);
    static const char* fallbackCharsets[] = {"UTF-8", "windows-1252", nullptr};
    g_mime_parser_options_set_fallback_charsets(options.get(), fallbackCharsets);
    return options;
}

QString fromUtf8(const char* text)
{
    return text ? QString::fromUtf8(text) : QString();
}

// CRLF and lone CR become LF, in place and in one pass; the new length.
// `findCr` gives the index of the next CR from a position, or -1.
template <typename Char, typename FindCr>
qsizetype foldLineBreaks(Char* data, qsizetype size, FindCr findCr)
{
    qsizetype in = findCr(0);
    if (in < 0)
        return size;
    qsizetype out = in;
    while (in < size) {  // data[in] is a CR
        data[out++] = Char('\n');
        ++in;
        if (in < size && data[in] == Char('\n'))
            ++in;
        const qsizetype next = in < size ? findCr(in) : -1;
        const qsizetype end = next < 0 ? size : next;
        if (out != in)
            std::memmove(data + out, data + in, static_cast<size_t>(end - in) * sizeof(Char));
        out += end - in;
        in = end;
    }
    return out;
}

QString normalizedLineBreaks(QString text)
{
    if (!text.contains(u'\r'))
        return text;
    QChar* data = text.data();
    const QStringView view(data, text.size());
    text.truncate(foldLineBreaks(data, text.size(), [view](qsizetype from) { return view.indexOf(u'\r', from); }));
    return text;
}

qsizetype normalizeLineBreaks(char* data, qsizetype size)
{
    return foldLineBreaks(data, size, [data, size](qsizetype from) -> qsizetype {
        const void* cr = std::memchr(data + from, '\r', static_cast<size_t>(size - from));
        return cr ? static_cast<const char*>(cr) - data : -1;
    });
}

// Charsets whose text has bytes 0x0D and 0x0A inside other characters: their
// line breaks can only be found once decoded.
bool isWideCharset(const QByteArray& label)
{
    return label.contains("16") || label.contains("32") || label.startsWith("ucs") || label.startsWith("unicode");
}

// The charset label, trimmed and in lower case; empty when none.
QByteArray contentCharset(GMimePart* part)
{
    const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
    return charset ? QByteArray(charset).trimmed().toLower() : QByteArray();
}

// The content's bytes where they already lie as they read: an identity
// transfer encoding over a memory stream (the parser's view of the message).
std::optional<QByteArrayView> bytesInPlace(GMimeDataWrapper* content)
{
    switch (g_mime_data_wrapper_get_encoding(content)) {
    case GMIME_CONTENT_ENCODING_DEFAULT:
    case GMIME_CONTENT_ENCODING_7BIT:
    case GMIME_CONTENT_ENCODING_8BIT:
    case GMIME_CONTENT_ENCODING_BINARY:
        break;
    default:
        return std::nullopt;
    }
    GMimeStream* stream = g_mime_data_wrapper_get_stream(content);
    if (!stream || !GMIME_IS_STREAM_MEM(stream))
        return std::nullopt;
    GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
    if (!array)
        return std::nullopt;
    const gint64 length = static_cast<gint64>(array->len);
    const gint64 end = stream->bound_end < 0 ? length : std::min(stream->bound_end, length);
    const gint64 start = std::clamp<gint64>(stream->bound_start, 0, end);
    return QByteArrayView(reinterpret_cast<const char*>(array->data) + start, static_cast<qsizetype>(end - start));
}

QString textFromDecodedBytes(char* data, qsizetype size, const QByteArray& label);

// The part's content with its transfer encoding undone and its charset converted.
QString partText(GMimePart* part)
{
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (!content)
        return {};
    const QByteArray label = contentCharset(part);
    // Well-formed UTF-8 (or unlabelled) text is decoded and its line breaks
    // folded in one pass; sent as it reads, straight from the message.
    const bool utf8 = isUtf8CharsetLabel(label);
    const auto inPlace = utf8 ? bytesInPlace(content) : std::nullopt;
    if (inPlace && !inPlace->isEmpty())
        if (auto text = decodeUtf8TextFoldingLineBreaks(*inPlace))
            return std::move(*text);
    // Room for the encoded size up front: decoding never makes text longer.
    GMimeStream* encoded = g_mime_data_wrapper_get_stream(content);
    const gint64 length = encoded ? g_mime_stream_length(encoded) : -1;
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(
        g_byte_array_sized_new(length > 0 && length < G_MAXUINT ? static_cast<guint>(length) : 0)));
    g_mime_data_wrapper_write_to_stream(content, stream.get());
    GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    char* data = array ? reinterpret_cast<char*>(array->data) : nullptr;
    qsizetype size = array ? static_cast<qsizetype>(array->len) : 0;
    if (utf8 && !inPlace && size > 0)
        if (auto text = decodeUtf8TextFoldingLineBreaks(QByteArrayView(data, size)))
            return std::move(*text);
    return textFromDecodedBytes(data, size, label);
}

// Decoded content in a buffer it may change: line breaks folded and the
// charset converted.
QString textFromDecodedBytes(char* data, qsizetype size, const QByteArray& label)
{
    // In ASCII-compatible charsets line breaks are bytes of their own: folded
    // there (in the stream's own buffer), before the text is twice the size.
    const bool wide = isWideCharset(label);
    if (!wide && size > 0)
        size = normalizeLineBreaks(data, size);
    // Only UTF-8 (or its Windows Latin fallback) makes U+0000 from nothing but
    // a zero byte; UTF-7 and others make it from letters.
    const bool mayHoldNul =
        wide || !isUtf8CharsetLabel(label) || (size > 0 && std::memchr(data, 0, static_cast<size_t>(size)));
    // Read in place: the buffer outlives every use of these bytes.
    QString text = decodeMailCharset(QByteArray::fromRawData(data, size), label);
    if (wide)
        text = normalizedLineBreaks(std::move(text));
    // A NUL cuts the text short in every C string it later passes through;
    // HTML reads it as U+FFFD, and so do we in plain text.
    if (mayHoldNul && text.contains(QChar(u'\0')))
        text.replace(QChar(u'\0'), QChar(QChar::ReplacementCharacter));
    return text;
}

// The first header of that name, unfolded but otherwise as sent; null when none.
QByteArray rawHeaderBytes(GMimeObject* object, const char* name)
{
    GMimeHeaderList* headers = g_mime_object_get_header_list(object);
    if (!headers)
        return {};
    const int count = g_mime_header_list_get_count(headers);
    for (int i = 0; i < count; ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
        const char* headerName = g_mime_header_get_name(header);
        if (!headerName || g_ascii_strcasecmp(headerName, name) != 0)
            continue;
        const char* raw = g_mime_header_get_raw_value(header);
        QByteArray value = raw ? QByteArray(raw) : QByteArray(g_mime_header_get_value(header));
        value.removeIf([](char c) { return c == '\r' || c == '\n'; });
        return value.isNull() ? QByteArray("") : value;
    }
    return {};
}

// The same, trimmed, as text.
QString rawHeader(GMimeObject* object, const char* name)
{
    return QString::fromUtf8(rawHeaderBytes(object, name)).trimmed();
}

// Address headers with their runs of encoded words made whole, so that GMime's
// own reading of the lists (which keeps what it read of a list it cannot read
// to the end) decodes each name as RFC 2047 reads it.
void wholeEncodedWordsInAddresses(GMimeObject* object)
{
    GMimeHeaderList* headers = g_mime_object_get_header_list(object);
    if (!headers)
        return;
    static const char* const kAddressHeaders[] = {"From", "Sender", "Reply-To", "To", "Cc", "Bcc"};
    const int count = g_mime_header_list_get_count(headers);
    for (int i = 0; i < count; ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
        const char* headerName = g_mime_header_get_name(header);
        const char* raw = g_mime_header_get_raw_value(header);
        if (!headerName || !raw || !std::strstr(raw, "=?"))
            continue;
        for (const char* address : kAddressHeaders) {
            if (g_ascii_strcasecmp(headerName, address) == 0) {
                const QByteArray whole = withWholeEncodedWords(raw);
                if (whole != raw)
                    g_mime_header_set_raw_value(header, whole.constData());  // GMime reads the list again
                break;
            }
        }
    }
}

bool isMimeToken(QStringView text)
{
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        if (c.unicode() <= 32 || c.unicode() >= 127 || QStringView(u"()<>@,;:\\\"/[]?=").contains(c))
            return false;
    }
    return true;
}

bool hasInvalidContentType(GMimeObject* object)
{
    const QString raw = rawHeader(object, "Content-Type");
    if (raw.isEmpty())
        return false;
    // The media type before any parameter, comments "(...)" left out.
    QString media;
    int comment = 0;
    for (const QChar c : QStringView(raw).left(raw.indexOf(u';') < 0 ? raw.size() : raw.indexOf(u';'))) {
        if (c == u'(')
            ++comment;
        else if (c == u')' && comment > 0)
            --comment;
        else if (comment == 0)
            media += c;
    }
    const qsizetype slash = media.indexOf(u'/');
    return slash < 0 || !isMimeToken(QStringView(media).left(slash).trimmed())
        || !isMimeToken(QStringView(media).mid(slash + 1).trimmed());
}

struct BodyParts {
    GMimePart* plain = nullptr;
    GMimePart* html = nullptr;
};

void findBodyParts(GMimeObject* object, BodyParts& found, bool isRoot, int depth)
{
    if (!object || depth > kMaxMimeDepth || (found.plain && found.html))
        return;
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        const int count = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < count; ++i)
            findBodyParts(g_mime_multipart_get_part(multipart, i), found, false, depth + 1);
        return;
    }
    // An attached message (message/rfc822) is never the body, nor is anything in it.
    if (!GMIME_IS_PART(object))
        return;
    if (!isRoot) {
        GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
        if (disposition && g_mime_content_disposition_is_attachment(disposition))
            return;
    }
    // RFC 2045 5.2: a Content-Type that does not read as type/subtype is text/plain.
    const bool invalidType = hasInvalidContentType(object);
    GMimeContentType* type = g_mime_object_get_content_type(object);
    if (!type && !invalidType)
        return;
    if (!found.plain && (invalidType || g_mime_content_type_is_type(type, "text", "plain")))
        found.plain = GMIME_PART(object);
    else if (!found.html && !invalidType && g_mime_content_type_is_type(type, "text", "html"))
        found.html = GMIME_PART(object);
}

GMimeMessage* firstEnclosedMessage(GMimeObject* object, int depth)
{
    if (!object || depth > kMaxMimeDepth)
        return nullptr;
    if (GMIME_IS_MESSAGE_PART(object))
        return g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    if (!GMIME_IS_MULTIPART(object))
        return nullptr;
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    const int count = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < count; ++i)
        if (GMimeMessage* message = firstEnclosedMessage(g_mime_multipart_get_part(multipart, i), depth + 1))
            return message;
    return nullptr;
}

struct BodyText {
    QString plain;
    QString html;
};

// The message's own text and HTML, trimmed. A message with neither (a
// forwarded message sent as itself, a digest) reads as its first enclosed
// message; otherwise enclosed messages are never searched.
BodyText bodyText(GMimeObject* root, int depth)
{
    BodyParts parts;
    findBodyParts(root, parts, true, depth);
    BodyText text{parts.plain ? partText(parts.plain).trimmed() : QString(),
                  parts.html ? partText(parts.html).trimmed() : QString()};
    if (text.plain.isEmpty() && text.html.isEmpty() && depth < kMaxMimeDepth)
        if (GMimeMessage* enclosed = firstEnclosedMessage(root, depth + 1))
            return bodyText(g_mime_message_get_mime_part(enclosed), depth + 1);
    return text;
}

struct Mailbox {
    QString address;
    std::optional<QString> name;
};

void collectMailboxes(InternetAddressList* list, QList<Mailbox>& out, int depth)
{
    if (!list || depth > kMaxMimeDepth)
        return;
    const int count = internet_address_list_length(list);
    for (int i = 0; i < count; ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(address)) {
            collectMailboxes(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out, depth + 1);
        } else if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
            Mailbox mailbox;
            mailbox.address = fromUtf8(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address))).trimmed();
            if (const char* name = internet_address_get_name(address))
                mailbox.name = QString::fromUtf8(name);
            out.append(std::move(mailbox));
        }
    }
}

QList<Mailbox> mailboxes(InternetAddressList* list)
{
    QList<Mailbox> out;
    collectMailboxes(list, out, 0);
    return out;
}

QStringList addresses(InternetAddressList* list)
{
    QStringList out;
    for (const Mailbox& mailbox : mailboxes(list))
        if (!mailbox.address.isEmpty())
            out.append(mailbox.address);
    return out;
}

bool hasFlag(const QStringList& flags, QLatin1String flag)
{
    for (const QString& each : flags)
        if (each.trimmed().compare(flag, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// "MAILER DAEMON <>": GMime drops a mailbox without an address, but its name
// is still the sender's.
std::optional<QString> nameBeforeEmptyAddress(const QString& raw, GMimeParserOptions* options)
{
    const qsizetype open = raw.lastIndexOf(u'<');
    if (open < 0 || !raw.endsWith(u'>') || !QStringView(raw).mid(open + 1, raw.size() - open - 2).trimmed().isEmpty())
        return std::nullopt;
    const QByteArray phrase = withWholeEncodedWords(raw.left(open).trimmed().toUtf8());
    if (phrase.isEmpty())
        return std::nullopt;
    char* decoded = g_mime_utils_header_decode_phrase(options, phrase.constData());
    const QString name = fromUtf8(decoded);
    g_free(decoded);
    return name;
}

// A byte array over the message's own bytes, so that the parser reads them in
// place; it never writes to them. It must outlive everything parsed from it.
class BorrowedBytes {
public:
    explicit BorrowedBytes(const QByteArray& raw)
        : _array(g_byte_array_new_take(reinterpret_cast<guint8*>(const_cast<char*>(raw.constData())),
                                       static_cast<gsize>(raw.size())))
    {
    }
    ~BorrowedBytes() { g_byte_array_free(_array, FALSE); }  // the bytes stay the QByteArray's
    BorrowedBytes(const BorrowedBytes&) = delete;
    BorrowedBytes& operator=(const BorrowedBytes&) = delete;
    GByteArray* get() const { return _array; }

private:
    GByteArray* _array;
};

// A header field's line: a name of printable ASCII, blanks, a colon.
bool isHeaderFieldLine(QByteArrayView line)
{
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0)
        return false;
    QByteArrayView name = line.first(colon);
    while (!name.isEmpty() && (name.back() == ' ' || name.back() == '\t'))
        name.chop(1);
    if (name.isEmpty())
        return false;
    for (const char c : name)
        if (c <= 0x20 || c >= 0x7f)
            return false;
    return true;
}

// A message whose header block gives way to its text without the blank line
// between them (at a line that is neither a header field nor a fold; a
// message with no header block at all), with that blank line put in: its text
// then reads as Python's email and mail clients read it, where GMime drops
// the line, or reads no message at all. None when the header block ends as it should.
std::optional<QByteArray> withHeaderBlockEnded(const QByteArray& raw)
{
    for (qsizetype at = 0; at < raw.size();) {
        const qsizetype lf = raw.indexOf('\n', at);
        QByteArrayView line = QByteArrayView(raw).sliced(at, (lf < 0 ? raw.size() : lf) - at);
        const bool crlf = line.endsWith('\r');
        if (crlf)
            line.chop(1);
        if (line.isEmpty())
            return std::nullopt;
        // An mbox separator may come first; folds are left to GMime.
        const bool header = (at == 0 && line.startsWith("From ")) || line.front() == ' ' || line.front() == '\t'
                            || isHeaderFieldLine(line);
        if (!header)
            return raw.first(at) + (crlf || lf < 0 ? "\r\n" : "\n") + raw.sliced(at);
        if (lf < 0)
            return std::nullopt;
        at = lf + 1;
    }
    return std::nullopt;
}

GObjectPtr<GMimeMessage> parseMessage(const BorrowedBytes& raw, GMimeParserOptions* options)
{
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(raw.get()));
    g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream.get()), FALSE);
    GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
    return GObjectPtr<GMimeMessage>(g_mime_parser_construct_message(parser.get(), options));
}


std::atomic<bool> quickReaderAllowed{true};

// A header value as rawHeader gives it.
QString quickRawHeader(QByteArrayView value)
{
    if (value.isNull())
        return {};
    // The quick reader takes only printable ASCII headers.
    if (!value.contains('\n'))
        return QString::fromLatin1(value).trimmed();
    QByteArray text = value.toByteArray();
    text.removeIf([](char c) { return c == '\r' || c == '\n'; });
    return QString::fromLatin1(text).trimmed();
}

// A plain address list without GMime's objects, names decoded as the full
// parser decodes them. Anything else is left to the full parser: GMime keeps what it
// read of a list it cannot read to the end, which its public list parser does not.
std::optional<QList<Mailbox>> quickMailboxes(QByteArrayView value, GMimeParserOptions* options)
{
    if (value.isNull())
        return QList<Mailbox>{};
    const auto plain = readQuickAddressList(value);
    if (!plain)
        return std::nullopt;
    QList<Mailbox> out;
    out.reserve(plain->size());
    for (const QuickMailbox& mailbox : *plain) {
        Mailbox each{QString::fromLatin1(mailbox.address), std::nullopt};
        if (mailbox.phrase && mailbox.quoted) {
            each.name = QString::fromLatin1(*mailbox.phrase);
        } else if (mailbox.phrase) {
            const QByteArray phrase = withWholeEncodedWords(*mailbox.phrase);
            char* decoded = g_mime_utils_header_decode_phrase(options, phrase.constData());
            each.name = fromUtf8(decoded);
            g_free(decoded);
        }
        out.append(std::move(each));
    }
    return out;
}

QString quickPartText(const QuickMimeText& part)
{
    const bool utf8 = isUtf8CharsetLabel(part.charset);
    QByteArray decoded;
    if (part.encoding == QuickMimeText::Encoding::identity) {
        if (utf8 && !part.content.isEmpty())
            if (auto text = decodeUtf8TextFoldingLineBreaks(part.content))
                return std::move(*text);
        decoded = part.content.toByteArray();
    } else {
        GMimeEncoding state;
        g_mime_encoding_init_decode(&state, part.encoding == QuickMimeText::Encoding::base64
                                                ? GMIME_CONTENT_ENCODING_BASE64
                                                : GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
        const auto length = static_cast<size_t>(part.content.size());
        decoded.resize(static_cast<qsizetype>(std::max(g_mime_encoding_outlen(&state, length), length + 16)));
        decoded.truncate(static_cast<qsizetype>(
            g_mime_encoding_flush(&state, part.content.data(), length, decoded.data())));
        if (utf8 && !decoded.isEmpty())
            if (auto text = decodeUtf8TextFoldingLineBreaks(decoded))
                return std::move(*text);
    }
    return textFromDecodedBytes(decoded.data(), decoded.size(), part.charset);
}

struct MappedHeaders {
    std::optional<QString> senderName;
    std::optional<DateTime> date;
};

// The record's message fields read without a MIME tree; false (and `f`
// untouched) when the message is not of the shape the quick reader takes.
bool mapQuickly(const QByteArray& raw, GMimeParserOptions* options, MailItem::Fields& f, MappedHeaders& mapped)
{
    const std::optional<QuickMimeMessage> quick = readQuickMime(raw);
    if (!quick)
        return false;
    const auto from = quickMailboxes(quick->from, options);
    const auto replyTo = quickMailboxes(quick->replyTo, options);
    const auto to = quickMailboxes(quick->to, options);
    const auto cc = quickMailboxes(quick->cc, options);
    if (!from || !replyTo || !to || !cc)
        return false;
    QString plain = quick->plain ? quickPartText(*quick->plain).trimmed() : QString();
    QString html = quick->html ? quickPartText(*quick->html).trimmed() : QString();
    // Without text of its own a message may read as an enclosed one.
    if (plain.isEmpty() && html.isEmpty())
        return false;
    f.body = boundedMailBody(!plain.isEmpty() ? decodeMailEntities(plain) : htmlMailToText(html));
    f.htmlBody = html.size() <= kMaxStoredHtmlBodyLength ? std::move(html) : QString();

    if (!from->isEmpty()) {
        f.senderAddress = from->front().address;
        mapped.senderName = from->front().name;
    } else {
        mapped.senderName = nameBeforeEmptyAddress(quickRawHeader(quick->from), options);
    }
    if (!quick->subject.isNull()) {
        const QString subject = decodeMailHeaderText(quick->subject).trimmed();
        if (!subject.isEmpty())
            f.subject = subject;
    }
    mapped.date = parseMailHeaderDate(quickRawHeader(quick->date));
    f.messageId = quickRawHeader(quick->messageId);
    f.inReplyTo = quickRawHeader(quick->inReplyTo);
    f.references = quickRawHeader(quick->references);
    f.listUnsubscribe = quickRawHeader(quick->listUnsubscribe);
    f.listId = quickRawHeader(quick->listId);
    f.readReceiptRequested = !quickRawHeader(quick->dispositionNotificationTo).isEmpty();
    f.replyToAddress = replyTo->isEmpty() ? f.senderAddress : replyTo->front().address;
    for (const Mailbox& mailbox : *to)
        if (!mailbox.address.isEmpty())
            f.toAddresses.append(mailbox.address);
    for (const Mailbox& mailbox : *cc)
        if (!mailbox.address.isEmpty())
            f.ccAddresses.append(mailbox.address);
    return true;
}

}  // namespace

QString boundedMailBody(QString text)
{
    text = std::move(text).trimmed();
    if (text.size() <= kMaxStoredBodyLength)
        return text;
    qsizetype keep = kMaxStoredBodyLength;
    if (text.at(keep - 1).isHighSurrogate())
        --keep;
    text.truncate(keep);
    text = std::move(text).trimmed();
    text.squeeze();  // the rest of the long text's buffer is not kept
    return text;
}

int maxTextBytesPerUnit(QByteArrayView charset)
{
    const QByteArray label = charset.trimmed().toByteArray().toLower();
    // UTF-8 takes at most three bytes for a unit (four for two); a wide
    // charset's CRLF is eight for one; other multibyte charsets take at most four.
    if (isUtf8CharsetLabel(label))
        return 3;
    return isWideCharset(label) ? 8 : 4;
}

void setQuickMimeReaderAllowed(bool allowed)
{
    quickReaderAllowed.store(allowed, std::memory_order_relaxed);
}

FetchedMimeMessage fetchedMimeMessageFrom(const ImapMessageData& data)
{
    FetchedMimeMessage message;
    if (data.uid)
        message.uid = static_cast<qint64>(*data.uid);
    if (data.flags)
        for (const QByteArray& flag : *data.flags)
            message.flags.append(QString::fromUtf8(flag));
    if (data.internalDate)
        message.internalDate = QString::fromLatin1(*data.internalDate);
    if (auto body = data.section())
        message.raw = *body;
    return message;
}

MailItem mapMimeMessage(const FetchedMimeMessage& input, const QString& accountEmail, const QString& mailboxPath,
                        std::optional<qint64> uidValidity)
{
    ensureGMimeInitialized();
    MailItem::Fields f;
    f.unread = !hasFlag(input.flags, QLatin1String("\\Seen"));
    f.starred = hasFlag(input.flags, QLatin1String("\\Flagged"));
    f.uid = input.uid;
    f.uidValidity = uidValidity;
    f.mailboxPath = mailboxPath;

    // The options must outlive the message: its headers decode lazily with
    // them. Never changed once made, so one per thread serves every message.
    thread_local const ParserOptionsPtr threadOptions = newParserOptions();
    const ParserOptionsPtr& options = threadOptions;
    MappedHeaders mapped;
    std::optional<QString>& senderName = mapped.senderName;
    std::optional<DateTime>& date = mapped.date;
    const bool quick = quickReaderAllowed.load(std::memory_order_relaxed)
                       && mapQuickly(input.raw, options.get(), f, mapped);
    const std::optional<QByteArray> ended = quick ? std::nullopt : withHeaderBlockEnded(input.raw);
    const QByteArray& whole = ended ? *ended : input.raw;
    // Nesting below what is read never reaches GMime, whose parse grows with it.
    const std::optional<QByteArray> shallow = quick ? std::nullopt : mimeCutAtNestingLimit(whole, options.get());
    const std::optional<BorrowedBytes> raw =
        quick ? std::nullopt : std::make_optional<BorrowedBytes>(shallow ? *shallow : whole);
    const GObjectPtr<GMimeMessage> message = quick ? nullptr : parseMessage(*raw, options.get());
    if (message) {
        GMimeObject* object = GMIME_OBJECT(message.get());
        wholeEncodedWordsInAddresses(object);

        const BodyText text = bodyText(g_mime_message_get_mime_part(message.get()), 0);
        f.body = boundedMailBody(!text.plain.isEmpty() ? decodeMailEntities(text.plain) : htmlMailToText(text.html));
        f.htmlBody = text.html.size() <= kMaxStoredHtmlBodyLength ? text.html : QString();

        const QList<Mailbox> from = mailboxes(g_mime_message_get_from(message.get()));
        if (!from.isEmpty()) {
            f.senderAddress = from.front().address;
            senderName = from.front().name;
        } else {
            senderName = nameBeforeEmptyAddress(rawHeader(object, "From"), options.get());
        }

        const QString subject = decodeMailHeaderText(rawHeaderBytes(object, "Subject")).trimmed();
        if (!subject.isEmpty())
            f.subject = subject;

        // GMime guesses at dates it cannot read (it drops the minutes of
        // "00:01+0000"); only an exact reading counts.
        date = parseMailHeaderDate(rawHeader(object, "Date"));

        f.messageId = rawHeader(object, "Message-ID");
        f.inReplyTo = rawHeader(object, "In-Reply-To");
        f.references = rawHeader(object, "References");
        f.listUnsubscribe = rawHeader(object, "List-Unsubscribe");
        f.listId = rawHeader(object, "List-ID");
        f.readReceiptRequested = !rawHeader(object, "Disposition-Notification-To").isEmpty();

        const QList<Mailbox> replyTo = mailboxes(g_mime_message_get_reply_to(message.get()));
        f.replyToAddress = replyTo.isEmpty() ? f.senderAddress : replyTo.front().address;
        f.toAddresses = addresses(g_mime_message_get_to(message.get()));
        f.ccAddresses = addresses(g_mime_message_get_cc(message.get()));
    }

    f.sender = displaySenderName(f.senderAddress, accountEmail, senderName);
    if (!date && !input.internalDate.trimmed().isEmpty())
        if (const auto internal = parseImapInternalDate(input.internalDate))
            date = internal->toUtc();  // records keep UTC; local time is for display only
    f.sentAt = date;
    f.time = formatMailTimestamp(date);
    return MailItem(std::move(f));
}

QCoro::Task<QList<MailItem>> mapMimeMessagesAsync(QList<FetchedMimeMessage> messages, QString accountEmail,
                                                  QString mailboxPath, std::optional<qint64> uidValidity)
{
    co_return co_await runOnWorker([messages = std::move(messages), accountEmail = std::move(accountEmail),
                                    mailboxPath = std::move(mailboxPath), uidValidity]() mutable {
        QList<MailItem> items;
        items.reserve(messages.size());
        for (FetchedMimeMessage& message : messages) {
            items.append(mapMimeMessage(message, accountEmail, mailboxPath, uidValidity));
            message.raw = QByteArray();  // done with: a page never holds all its bytes and all its records
        }
        return items;
    });
}
