/*
 * Turns a composed message into the bytes to send, using GMime. The renderer puts addresses,
 * subject, date, id and thread headers on one message object, hangs the body under it as plain
 * text and HTML, with attachments after them, and writes that object out twice, without and with
 * its Bcc header. Text is cleaned before it reaches GMime: header text loses its line breaks,
 * attachment names their slashes, and message ids that are not well formed are dropped. The async
 * variant runs the same renderer on a worker thread and brings its exception back to the awaiting
 * coroutine.
 */
#include "data/mail/mime/outgoing_mail_message.h"

#include "core/errors.h"
#include "data/mail/mime/gmime_handles.h"
#include "data/mail/mime/mail_encoded_words.h"
#include "data/mail/mime/mime_mapping.h"

#include <QCoroFuture>
#include <QHash>
#include <QRegularExpression>
#include <QtConcurrent/QtConcurrentRun>

#include <gmime/gmime.h>

#include <exception>
#include <memory>
#include <optional>

namespace {

// Strings that GLib allocates must go back through g_free, not delete, so they are held in a
// GText.
struct GFree {
    void operator()(char* text) const { g_free(text); }
};
using GText = std::unique_ptr<char, GFree>;

struct FormatOptionsFree {
    void operator()(GMimeFormatOptions* options) const { g_mime_format_options_free(options); }
};
using FormatOptionsPtr = std::unique_ptr<GMimeFormatOptions, FormatOptionsFree>;

// A GDateTime is reference counted: this drops our one reference, and GLib frees the date with the
// last.
struct DateTimeUnref {
    void operator()(GDateTime* date) const { g_date_time_unref(date); }
};

// The C0 range and DEL only. Code units from 0x80 up do not count as controls here, so they stay
// in header text and file names.
bool isControl(char16_t c) { return c < 0x20 || c == 0x7f; }

// Line ends as one "\n", so both alternatives see the same lines.
QString normalizedLines(QString text)
{
    // CRLF has to go first: were lone CRs replaced before it, each CRLF would become two line
    // ends. "a\r\nb\rc" becomes "a\nb\nc".
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

// The memory stream copies the bytes, so a temporary such as text.toUtf8() may be passed in.
// DEFAULT says that they are not transfer-encoded yet; the encoding the caller sets on the part is
// applied when the message is written.
void setContent(GMimePart* part, const QByteArray& bytes)
{
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.constData(), static_cast<size_t>(bytes.size())));
    GObjectPtr<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(part, wrapper.get());
}

// The charset is named by hand because the content goes in as raw UTF-8 bytes, past GMime's own
// text setter. Quoted-printable keeps the written lines short and in ASCII whatever the text
// holds.
GObjectPtr<GMimeObject> textPart(const char* subtype, const QString& text)
{
    GObjectPtr<GMimeObject> part(GMIME_OBJECT(g_mime_text_part_new_with_subtype(subtype)));
    g_mime_object_set_content_type_parameter(part.get(), "charset", "utf-8");
    setContent(GMIME_PART(part.get()), text.toUtf8());
    g_mime_part_set_content_encoding(GMIME_PART(part.get()), GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
    return part;
}

// The name is cleaned first, and both the media type and the filename parameter come from the
// cleaned form. The "size" parameter counts the attachment's own bytes, before base64 makes them
// longer.
GObjectPtr<GMimeObject> attachmentPart(const OutgoingMailAttachment& attachment)
{
    const QString name = cleanOutgoingAttachmentName(attachment.fileName);
    const QByteArray mediaType = outgoingAttachmentMediaType(name).toLatin1();
    // Each type the look-up can return holds a slash, so the split needs no check:
    // "application/pdf" gives "application" and "pdf". A table entry without one would break this.
    const qsizetype slash = mediaType.indexOf('/');
    GObjectPtr<GMimeObject> part(GMIME_OBJECT(
        g_mime_part_new_with_type(mediaType.left(slash).constData(), mediaType.mid(slash + 1).constData())));
    g_mime_object_set_disposition(part.get(), GMIME_DISPOSITION_ATTACHMENT);
    g_mime_part_set_filename(GMIME_PART(part.get()), name.toUtf8().constData());
    g_mime_content_disposition_set_parameter(g_mime_object_get_content_disposition(part.get()), "size",
                                             QByteArray::number(attachment.bytes.size()).constData());
    setContent(GMIME_PART(part.get()), attachment.bytes);
    // Base64 carries the bytes unchanged, even for text types, whose line ends must not be
    // rewritten with the message's.
    g_mime_part_set_content_encoding(GMIME_PART(part.get()), GMIME_CONTENT_ENCODING_BASE64);
    return part;
}

// The list belongs to the message and is not released here. Adding takes its own reference to the
// mailbox, so ours may go at the end of each round. Mailboxes get no display name, and an empty
// list of addresses adds nothing.
void addAddresses(GMimeMessage* message, GMimeAddressType type, const QStringList& addresses)
{
    InternetAddressList* list = g_mime_message_get_addresses(message, type);
    for (const QString& address : addresses) {
        GObjectPtr<InternetAddress> mailbox(internet_address_mailbox_new(nullptr, address.toUtf8().constData()));
        internet_address_list_add(list, mailbox.get());
    }
}

// GMime's own encoding trims the subject and sends text that reads as an
// encoded word as it stands; ours reads back exactly as typed.
void setSubject(GMimeMessage* message, const QString& subject)
{
    // This call creates the header whose raw value is replaced below, so it has to come first. An
    // empty subject keeps what GMime made of it.
    g_mime_message_set_subject(message, subject.toUtf8().constData(), "utf-8");
    if (subject.isEmpty())
        return;
    GMimeHeader* header = g_mime_header_list_get_header(g_mime_object_get_header_list(GMIME_OBJECT(message)), "Subject");
    // GMime keeps raw values with LF line ends and writes them in the newline format asked for.
    QByteArray raw = " " + encodeMailHeaderText(subject, "Subject") + "\n";
    raw.replace("\r\n", "\n");
    g_mime_header_set_raw_value(header, raw.constData());
}

// Cleaning turns line breaks into blanks, so a value cannot start a header line of its own.
void setHeader(GMimeMessage* message, const char* name, const QString& value)
{
    g_mime_object_set_header(GMIME_OBJECT(message), name, cleanMailHeaderText(value).toUtf8().constData(), "utf-8");
}

// Bcc is hidden only in the options of this one write; the message itself is not changed and can
// be rendered again with it. Lines end in CRLF, as mail requires. Throws StateError when GMime
// reports a failed write.
QByteArray render(GMimeMessage* message, bool withBcc)
{
    FormatOptionsPtr options(g_mime_format_options_new());
    g_mime_format_options_set_newline_format(options.get(), GMIME_NEWLINE_FORMAT_DOS);
    // Governs parameters such as an attachment's filename: a non-ASCII one is written in the RFC
    // 2231 form, not as an encoded word.
    g_mime_format_options_set_param_encoding_method(options.get(), GMIME_PARAM_ENCODING_METHOD_RFC2231);
    if (!withBcc)
        g_mime_format_options_add_hidden_header(options.get(), "Bcc");
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new());
    if (g_mime_object_write_to_stream(GMIME_OBJECT(message), options.get(), stream.get()) < 0)
        throw StateError(QStringLiteral("The outgoing message could not be written"));
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    // A deep copy, since the byte array belongs to the stream and goes with it on return.
    return QByteArray(reinterpret_cast<const char*>(bytes->data), static_cast<qsizetype>(bytes->len));
}

}  // namespace

QString escapeMailHtml(const QString& text)
{
    QString out = text;
    // The ampersand must be first, or it would escape the entities made by the other steps: "<"
    // would end as "&amp;lt;".
    out.replace(QLatin1Char('&'), QStringLiteral("&amp;"));
    out.replace(QLatin1Char('<'), QStringLiteral("&lt;"));
    out.replace(QLatin1Char('>'), QStringLiteral("&gt;"));
    out.replace(QLatin1Char('"'), QStringLiteral("&quot;"));
    out.replace(QLatin1Char('\''), QStringLiteral("&#39;"));
    return out;
}

// Expects line ends already made "\n"; a CR would pass through. The breaks are put in after
// escaping, so that the tags themselves are not escaped: "a<b\nc" gives "<p>a&lt;b<br>c</p>".
QString mailHtmlAlternative(const QString& body)
{
    return QStringLiteral("<p>") + escapeMailHtml(body).replace(QLatin1Char('\n'), QStringLiteral("<br>"))
           + QStringLiteral("</p>");
}

// Line breaks and tabs become blanks, other controls vanish: "a\r\nb\tc" gives "a b c". Blanks are
// neither merged nor trimmed, so "a\n\nb" keeps two.
QString cleanMailHeaderText(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == QLatin1Char('\n'))
            continue;  // CRLF is one line break: the LF makes the blank
        if (c == '\r' || c == '\n' || c == '\t')
            out += QLatin1Char(' ');
        else if (!isControl(c))
            out += text[i];
    }
    return out;
}

// Ids are picked out wherever they stand, and what lies between them is skipped: "x <a@b> <c d@e>
// <f@g>" gives "<a@b>" and "<f@g>". The angle brackets, the order and duplicates are kept.
QStringList wellFormedMessageIds(const QString& text)
{
    // Printable ASCII without "<", ">" and "@" on each side of the one "@".
    static const QRegularExpression id(
        QStringLiteral("<[\\x{21}-\\x{3b}\\x{3d}\\x{3f}\\x{41}-\\x{7e}]+@[\\x{21}-\\x{3b}\\x{3d}\\x{3f}\\x{41}-\\x{7e}]+>"));
    QStringList ids;
    for (const QRegularExpressionMatch& match : id.globalMatch(text))
        ids.append(match.captured(0));
    return ids;
}

// Without a well-formed parent id there are no thread headers at all, even when references are
// given. Otherwise the parent goes last in References: parent "<c@x>" after "<a@x> <b@x>" gives
// "<a@x> <b@x> <c@x>". An id found in both texts is written twice.
std::optional<OutgoingThreadHeaders> outgoingThreadHeaders(const std::optional<QString>& inReplyTo,
                                                           const std::optional<QString>& references)
{
    const QStringList parents = inReplyTo ? wellFormedMessageIds(*inReplyTo) : QStringList();
    if (parents.isEmpty())
        return std::nullopt;
    const QStringList earlier = references ? wellFormedMessageIds(*references) : QStringList();
    return OutgoingThreadHeaders{parents.join(QLatin1Char(' ')), (earlier + parents).join(QLatin1Char(' '))};
}

// Replaces one character by one, so the length stays: "a/b\c.txt" becomes "a_b_c.txt". An empty
// name stays empty.
QString cleanOutgoingAttachmentName(const QString& fileName)
{
    QString out = fileName;
    for (QChar& c : out) {
        if (isControl(c.unicode()) || c == QLatin1Char('\\') || c == QLatin1Char('/'))
            c = QLatin1Char('_');
    }
    return out;
}

QString outgoingAttachmentMediaType(const QString& cleanedName)
{
    // Keys must be lower case, as the extension is lowered before the look-up.
    static const QHash<QString, QString> types = {
        {QStringLiteral("txt"), QStringLiteral("text/plain")},
        {QStringLiteral("md"), QStringLiteral("text/markdown")},
        {QStringLiteral("csv"), QStringLiteral("text/csv")},
        {QStringLiteral("htm"), QStringLiteral("text/html")},
        {QStringLiteral("html"), QStringLiteral("text/html")},
        {QStringLiteral("css"), QStringLiteral("text/css")},
        {QStringLiteral("ics"), QStringLiteral("text/calendar")},
        {QStringLiteral("vcf"), QStringLiteral("text/vcard")},
        {QStringLiteral("xml"), QStringLiteral("application/xml")},
        {QStringLiteral("json"), QStringLiteral("application/json")},
        {QStringLiteral("pdf"), QStringLiteral("application/pdf")},
        {QStringLiteral("rtf"), QStringLiteral("application/rtf")},
        {QStringLiteral("zip"), QStringLiteral("application/zip")},
        {QStringLiteral("gz"), QStringLiteral("application/gzip")},
        {QStringLiteral("tar"), QStringLiteral("application/x-tar")},
        {QStringLiteral("7z"), QStringLiteral("application/x-7z-compressed")},
        {QStringLiteral("rar"), QStringLiteral("application/vnd.rar")},
        {QStringLiteral("doc"), QStringLiteral("application/msword")},
        {QStringLiteral("docx"), QStringLiteral("application/vnd.openxmlformats-officedocument.wordprocessingml.document")},
        {QStringLiteral("xls"), QStringLiteral("application/vnd.ms-excel")},
        {QStringLiteral("xlsx"), QStringLiteral("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet")},
        {QStringLiteral("ppt"), QStringLiteral("application/vnd.ms-powerpoint")},
        {QStringLiteral("pptx"), QStringLiteral("application/vnd.openxmlformats-officedocument.presentationml.presentation")},
        {QStringLiteral("odt"), QStringLiteral("application/vnd.oasis.opendocument.text")},
        {QStringLiteral("ods"), QStringLiteral("application/vnd.oasis.opendocument.spreadsheet")},
        {QStringLiteral("odp"), QStringLiteral("application/vnd.oasis.opendocument.presentation")},
        {QStringLiteral("png"), QStringLiteral("image/png")},
        {QStringLiteral("jpg"), QStringLiteral("image/jpeg")},
        {QStringLiteral("jpeg"), QStringLiteral("image/jpeg")},
        {QStringLiteral("gif"), QStringLiteral("image/gif")},
        {QStringLiteral("bmp"), QStringLiteral("image/bmp")},
        {QStringLiteral("webp"), QStringLiteral("image/webp")},
        {QStringLiteral("svg"), QStringLiteral("image/svg+xml")},
        {QStringLiteral("tif"), QStringLiteral("image/tiff")},
        {QStringLiteral("tiff"), QStringLiteral("image/tiff")},
        {QStringLiteral("heic"), QStringLiteral("image/heic")},
        {QStringLiteral("mp3"), QStringLiteral("audio/mpeg")},
        {QStringLiteral("m4a"), QStringLiteral("audio/mp4")},
        {QStringLiteral("wav"), QStringLiteral("audio/wav")},
        {QStringLiteral("ogg"), QStringLiteral("audio/ogg")},
        {QStringLiteral("mp4"), QStringLiteral("video/mp4")},
        {QStringLiteral("mov"), QStringLiteral("video/quicktime")},
        {QStringLiteral("webm"), QStringLiteral("video/webm")},
    };
    // Only the last extension counts: "archive.tar.gz" is looked up as "gz". A name with no dot,
    // or ending in one, has no extension and gets the general binary type.
    const qsizetype dot = cleanedName.lastIndexOf(QLatin1Char('.'));
    if (dot < 0 || dot == cleanedName.size() - 1)
        return QStringLiteral("application/octet-stream");
    return types.value(cleanedName.mid(dot + 1).toLower(), QStringLiteral("application/octet-stream"));
}

RenderedOutgoingMail renderOutgoingMail(const OutgoingMailContent& content)
{
    // Must come before the first GMime call below.
    ensureGMimeInitialized();
    GObjectPtr<GMimeMessage> message(g_mime_message_new(TRUE));
    GMimeObject* object = GMIME_OBJECT(message.get());

    // Trimmed once, since it also serves as the read receipt's address and gives the Message-ID
    // its domain.
    const QString from = content.from.trimmed();
    addAddresses(message.get(), GMIME_ADDRESS_TYPE_FROM, {from});
    addAddresses(message.get(), GMIME_ADDRESS_TYPE_TO, content.recipients.to());
    addAddresses(message.get(), GMIME_ADDRESS_TYPE_CC, content.recipients.cc());
    addAddresses(message.get(), GMIME_ADDRESS_TYPE_BCC, content.recipients.bcc());
    // Cleaned here because setSubject writes a raw value and does not pass through setHeader.
    setSubject(message.get(), cleanMailHeaderText(content.subject));

    const std::unique_ptr<GDateTime, DateTimeUnref> now(g_date_time_new_now_local());
    g_mime_message_set_date(message.get(), now.get());
    const QByteArray domain = from.mid(from.lastIndexOf(QLatin1Char('@')) + 1).toUtf8();
    const GText messageId(g_mime_utils_generate_message_id(domain.constData()));
    // GMime makes and takes this id without angle brackets and adds them itself, unlike the thread
    // ids, which carry their own.
    g_mime_message_set_message_id(message.get(), messageId.get());

    if (content.requestReadReceipt)
        setHeader(message.get(), "Disposition-Notification-To", from);
    if (const auto thread = outgoingThreadHeaders(content.inReplyTo, content.references)) {
        setHeader(message.get(), "In-Reply-To", thread->inReplyTo);
        setHeader(message.get(), "References", thread->references);
    }

    // Has to precede both alternatives: the HTML one turns only "\n" into breaks.
    const QString body = normalizedLines(content.body);
    GObjectPtr<GMimeObject> alternative(GMIME_OBJECT(g_mime_multipart_new_with_subtype("alternative")));
    // The multipart takes its own reference, so the temporary handle may die with the statement.
    // Plain text goes before HTML because readers prefer the last alternative they can show.
    g_mime_multipart_add(GMIME_MULTIPART(alternative.get()), textPart("plain", body).get());
    g_mime_multipart_add(GMIME_MULTIPART(alternative.get()), textPart("html", mailHtmlAlternative(body)).get());
    if (content.attachments.isEmpty()) {
        g_mime_message_set_mime_part(message.get(), alternative.get());
    } else {
        // The text goes first and the attachments follow in their given order. Without attachments
        // this outer level is left out and the alternative is the message's whole body.
        GObjectPtr<GMimeObject> mixed(GMIME_OBJECT(g_mime_multipart_new_with_subtype("mixed")));
        g_mime_multipart_add(GMIME_MULTIPART(mixed.get()), alternative.get());
        for (const OutgoingMailAttachment& attachment : content.attachments)
            g_mime_multipart_add(GMIME_MULTIPART(mixed.get()), attachmentPart(attachment).get());
        g_mime_message_set_mime_part(message.get(), mixed.get());
    }
    if (!g_mime_header_list_contains(g_mime_object_get_header_list(object), "MIME-Version"))
        g_mime_object_set_header(object, "MIME-Version", "1.0", nullptr);

    // Both renderings come from one message object, so they share their Message-ID and Date. The
    // first is without Bcc, the second with it.
    return RenderedOutgoingMail{render(message.get(), false), render(message.get(), true)};
}

// Content is taken by value and moved into the worker's closure, so nothing the caller holds has
// to outlive the call.
QCoro::Task<RenderedOutgoingMail> renderOutgoingMailAsync(OutgoingMailContent content)
{
    // Exactly one of the two is set when the worker returns.
    struct Result {
        std::optional<RenderedOutgoingMail> rendered;
        std::exception_ptr failure;
    };
    // A failure crosses back as a value: QFuture carries only QException.
    Result result = co_await QtConcurrent::run([content = std::move(content)] {
        Result out;
        try {
            out.rendered = renderOutgoingMail(content);
        } catch (...) {
            out.failure = std::current_exception();
        }
        return out;
    });
    // Rethrown in the coroutine with its original type, such as StateError. Past this check the
    // rendering is known to be set, so it can be dereferenced.
    if (result.failure)
        std::rethrow_exception(result.failure);
    co_return std::move(*result.rendered);
}
