/*
 * Lists the attachments of a received message and decodes one of them on request. The raw bytes
 * are parsed into a GMime tree, which is kept with the options it was read with and tied to the
 * thread that parsed it. Listing and decoding walk that tree with the same numbering, so a fetchId
 * handed out by the first finds the same part in the second. The overloads that take raw bytes
 * parse a temporary tree and forward to those that take a parsed one.
 */
#include "data/mail/mime/parsed_received_mail.h"
#include "data/mail/mime/received_mail_attachments.h"

#include "core/errors.h"
#include "data/mail/mime/gmime_handles.h"
#include "data/mail/mime/mail_encoded_words.h"
#include "data/mail/mime/mime_mapping.h"
#include "data/mail/mime/mime_nesting_guard.h"

#include <QThread>

#include <array>
#include <cstring>
#include <memory>

// A parsed message with the options its headers decode with (they must live as long).
struct ParsedReceivedMailMessage::Parsed {
    // Declared before the message because members are destroyed in reverse order: the message goes
    // first, while its options still exist.
    ParserOptionsPtr options;
    GObjectPtr<GMimeMessage> message;
};

// When GMime builds no message the pointer stays null and nothing is thrown here; attachmentParts
// then returns an empty list.
ParsedReceivedMailMessage::ParsedReceivedMailMessage(const ReceivedMailMessage& message)
    : _parsed(std::make_unique<Parsed>()), _thread(QThread::currentThread())
{
    ensureGMimeInitialized();
    _parsed->options.reset(g_mime_parser_options_new());
    // Names in real mail break the rules as often as headers do.
    g_mime_parser_options_set_rfc2047_compliance_mode(_parsed->options.get(), GMIME_RFC_COMPLIANCE_LOOSE);
    g_mime_parser_options_set_parameter_compliance_mode(_parsed->options.get(), GMIME_RFC_COMPLIANCE_LOOSE);
    // Nesting below what is read never reaches GMime, whose parse grows with it.
    const std::optional<QByteArray> shallow = mimeCutAtNestingLimit(message.raw(), _parsed->options.get());
    const QByteArray& raw = shallow ? *shallow : message.raw();
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.constData(), static_cast<size_t>(raw.size())));
    GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
    _parsed->message.reset(g_mime_parser_construct_message(parser.get(), _parsed->options.get()));
}

// Defaulted here and not in the header because unique_ptr can delete Parsed only where the type is
// complete.
ParsedReceivedMailMessage::~ParsedReceivedMailMessage() = default;
ParsedReceivedMailMessage::ParsedReceivedMailMessage(ParsedReceivedMailMessage&&) noexcept = default;
ParsedReceivedMailMessage& ParsedReceivedMailMessage::operator=(ParsedReceivedMailMessage&&) noexcept = default;

const ParsedReceivedMailMessage::Parsed& ParsedReceivedMailMessage::parsed() const
{
    // A moved-from object has lost its _parsed, so using it ends in this StateError too, even on
    // the right thread.
    if (!_parsed || QThread::currentThread() != _thread)
        throw StateError(QStringLiteral("A parsed message is used only on the thread that parsed it"));
    return *_parsed;
}

namespace {

using ParsedMessage = ParsedReceivedMailMessage::Parsed;

// The object is borrowed from the parsed tree, so a list of these must not outlive the
// ParsedMessage it was collected from.
struct AttachmentPart {
    QString fetchId;
    GMimeObject* object = nullptr;
};

// Parts numbered as IMAP numbers them: a multipart's children 1, 2, ... below
// its own number; a single-part message body is 1. Stops once `limit` is passed.
void collectAttachments(GMimeObject* object, const QString& number, QList<AttachmentPart>& out, int depth, int limit)
{
    // The size test uses > so that the list can reach limit + 1: with a limit of 100 the 101st
    // entry stops the walk and tells the caller there are too many, while exactly 100 stays
    // acceptable.
    if (!object || depth > kMaxMimeDepth || out.size() > limit)
        return;
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        const int count = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < count && out.size() <= limit; ++i) {
            // The root multipart has an empty number, so its children are "1" and "2"; the first
            // child of a multipart numbered "2" is "2.1".
            const QString child = number.isEmpty() ? QString::number(i + 1) : number + u'.' + QString::number(i + 1);
            collectAttachments(g_mime_multipart_get_part(multipart, i), child, out, depth + 1, limit);
        }
        return;
    }
    GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
    if (disposition && g_mime_content_disposition_is_attachment(disposition))
        out.append({number.isEmpty() ? QStringLiteral("1") : number, object});
}

QList<AttachmentPart> attachmentParts(const ParsedMessage& parsed)
{
    QList<AttachmentPart> parts;
    if (parsed.message)
        collectAttachments(g_mime_message_get_mime_part(parsed.message.get()), QString(), parts, 0,
                           kMaxReceivedAttachments);
    return parts;
}

std::optional<QString> textOf(const char* value)
{
    return value ? std::optional<QString>(QString::fromUtf8(value)) : std::nullopt;
}

// The raw value of the part's header when it holds encoded words, made whole
// for GMime to read again (it reads RFC 2231 forms either way); null otherwise.
QByteArray withWholeWords(GMimeObject* object, const char* headerName)
{
    GMimeHeaderList* headers = g_mime_object_get_header_list(object);
    GMimeHeader* header = headers ? g_mime_header_list_get_header(headers, headerName) : nullptr;
    const char* raw = header ? g_mime_header_get_raw_value(header) : nullptr;
    // Callers test for null, which means that the parameters GMime parsed along with the message
    // will do.
    return raw && std::strstr(raw, "=?") ? withWholeEncodedWords(raw) : QByteArray();
}

std::optional<QString> dispositionParameter(GMimeObject* object, const char* name, GMimeParserOptions* options)
{
    const QByteArray whole = withWholeWords(object, "Content-Disposition");
    if (whole.isNull())
        return textOf(g_mime_object_get_content_disposition_parameter(object, name));
    GObjectPtr<GMimeContentDisposition> disposition(g_mime_content_disposition_parse(options, whole.constData()));
    return textOf(disposition ? g_mime_content_disposition_get_parameter(disposition.get(), name) : nullptr);
}

std::optional<QString> typeParameter(GMimeObject* object, const char* name, GMimeParserOptions* options)
{
    const QByteArray whole = withWholeWords(object, "Content-Type");
    if (whole.isNull())
        return textOf(g_mime_object_get_content_type_parameter(object, name));
    GObjectPtr<GMimeContentType> type(g_mime_content_type_parse(options, whole.constData()));
    return textOf(type ? g_mime_content_type_get_parameter(type.get(), name) : nullptr);
}

QString partFileName(GMimeObject* object, GMimeParserOptions* options)
{
    // Only an absent filename falls through to the Content-Type name. With neither, the result is
    // empty and safeReceivedFileName turns it into "attachment".
    if (auto name = dispositionParameter(object, "filename", options))
        return *name;
    return typeParameter(object, "name", options).value_or(QString());
}

std::optional<QString> partMediaType(GMimeObject* object)
{
    GMimeContentType* type = g_mime_object_get_content_type(object);
    // GMime gives every part a type; only one the message states counts.
    if (!type || !g_mime_object_get_header(object, "Content-Type"))
        return std::nullopt;
    // GMime allocates this string for the caller, so it is copied into a QString and then freed.
    gchar* mimeType = g_mime_content_type_get_mime_type(type);
    if (!mimeType)
        return std::nullopt;
    const QString text = QString::fromUtf8(mimeType);
    g_free(mimeType);
    return text;
}

std::optional<qint64> declaredSize(GMimeObject* object)
{
    GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
    const char* size = disposition ? g_mime_content_disposition_get_parameter(disposition, "size") : nullptr;
    if (!size)
        return std::nullopt;
    bool ok = false;
    // Text that is not a whole number, overflows or is negative counts as not stated: " 2048 "
    // gives 2048, "2kB" and "-1" give none.
    const qint64 value = QByteArray(size).trimmed().toLongLong(&ok);
    return ok && value >= 0 ? std::optional<qint64>(value) : std::nullopt;
}

// The decoded content, or none when the part cannot be written out.
std::optional<QByteArray> decodedContent(GMimeObject* object)
{
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new());
    // Stays negative when the object is of neither kind or has no content, so these cases end as
    // none; a write of 0 bytes is a success and gives an empty array.
    gssize written = -1;
    if (GMIME_IS_PART(object)) {
        if (GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object)))
            written = g_mime_data_wrapper_write_to_stream(content, stream.get());
    } else if (GMIME_IS_MESSAGE_PART(object)) {
        if (GMimeMessage* attached = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object)))
            written = g_mime_object_write_to_stream(GMIME_OBJECT(attached), nullptr, stream.get());
    }
    if (written < 0)
        return std::nullopt;
    GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    return array ? QByteArray(reinterpret_cast<const char*>(array->data), static_cast<qsizetype>(array->len))
                 : QByteArray();
}

QString afterLastSlash(QString name)
{
    // Backslashes count as separators as well: "docs\a.pdf" gives "a.pdf". Without any separator
    // lastIndexOf is -1 and the whole name is kept; a name ending in one gives an empty string.
    name.replace(u'\\', u'/');
    return name.mid(name.lastIndexOf(u'/') + 1);
}

// Without leading dots, nor blanks that the dots hid: ". .profile" is "profile".
QString withoutLeadingDots(const QString& name)
{
    qsizetype i = 0;
    while (i < name.size() && (name.at(i) == u'.' || (i > 0 && name.at(i).isSpace())))
        ++i;
    return name.mid(i);
}

bool isUnsafeFileNameChar(QChar ch)
{
    const char16_t u = ch.unicode();
    if (u < 32 || u == 127)
        return true;
    return u == u'<' || u == u'>' || u == u':' || u == u'"' || u == u'|' || u == u'?' || u == u'*';
}

// Expects a lower-cased name, as the table is lower case and compared exactly. Only the text after
// the last dot counts, so "notes.js.txt" is judged as "txt".
bool endsWithBlockedExtension(const QString& name)
{
    // The count must match the list: spare entries would be null pointers, which compare equal to
    // the empty extension of a name ending in a dot.
    static const std::array<const char16_t*, 33> kBlocked = {
        u"apk", u"apks", u"aab", u"xapk", u"exe", u"msi", u"msp", u"bat", u"cmd", u"com", u"scr",
        u"ps1", u"psm1", u"vbs", u"vbe", u"wsf", u"wsh", u"js", u"jse", u"jar", u"sh", u"command",
        u"appx", u"msix", u"dmg", u"pkg", u"ipa", u"deb", u"rpm", u"hta", u"reg", u"lnk", u"desktop"};
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot < 0)
        return false;
    const QStringView extension = QStringView(name).mid(dot + 1);
    for (const char16_t* blocked : kBlocked)
        if (extension == QStringView(blocked))
            return true;
    return false;
}

FormatException formatError(const char* sentence)
{
    return FormatException(QString::fromUtf8(sentence));
}

}  // namespace

QString safeReceivedFileName(const QString& name)
{
    QString safe = afterLastSlash(name);
    // Replaced before the trim, so a leading tab becomes "_" and stays in the name instead of
    // being dropped as a blank.
    for (QChar& ch : safe)
        if (isUnsafeFileNameChar(ch))
            ch = u'_';
    safe = withoutLeadingDots(safe.trimmed());
    if (safe.size() > kMaxReceivedFileNameLength) {
        // The end is kept because it carries the extension: a name of 200 characters loses its
        // first 40.
        safe = safe.right(kMaxReceivedFileNameLength);
        // The cut must not leave half a character, a leading blank or a hidden
        // file's leading dot.
        if (safe.front().isLowSurrogate())
            safe.remove(0, 1);
        safe = withoutLeadingDots(safe.trimmed());
    }
    return safe.isEmpty() ? QStringLiteral("attachment") : safe;
}

bool isBlockedReceivedFileName(const QString& name)
{
    QString base = afterLastSlash(name).trimmed().toLower();
    // Windows drops trailing dots and blanks: "setup.exe. ." runs as setup.exe.
    while (!base.isEmpty() && (base.back() == u'.' || base.back().isSpace()))
        base.chop(1);
    // Both forms are tested since cleaning can hide a type: ".exe" is saved as "exe", which has no
    // dot left, while the name as sent still ends in a blocked extension.
    return endsWithBlockedExtension(base) || endsWithBlockedExtension(safeReceivedFileName(name).toLower());
}

QList<ReceivedMailAttachment> describeReceivedAttachments(const ReceivedMailMessage& message)
{
    return describeReceivedAttachments(ParsedReceivedMailMessage(message));
}

QList<ReceivedMailAttachment> describeReceivedAttachments(const ParsedReceivedMailMessage& message)
{
    const QList<AttachmentPart> parts = attachmentParts(message.parsed());
    if (parts.size() > kMaxReceivedAttachments)
        throw formatError("Email contains too many attachments.");
    QList<ReceivedMailAttachment> attachments;
    attachments.reserve(parts.size());
    for (const AttachmentPart& part : parts)
        attachments.append({part.fetchId, safeReceivedFileName(partFileName(part.object, message.parsed().options.get())),
                            partMediaType(part.object),
                            declaredSize(part.object)});
    return attachments;
}

QByteArray decodeReceivedAttachment(const ReceivedMailMessage& message, const ReceivedMailAttachment& attachment)
{
    return decodeReceivedAttachment(ParsedReceivedMailMessage(message), attachment);
}

QByteArray decodeReceivedAttachment(const ParsedReceivedMailMessage& message, const ReceivedMailAttachment& attachment)
{
    // The name and the declared size come first, as both can refuse before the tree is walked or
    // any content is decoded.
    if (isBlockedReceivedFileName(attachment.fileName))
        throw formatError("Executable attachments are blocked.");
    if (attachment.size && *attachment.size > kMaxReceivedAttachmentBytes)
        throw formatError("Attachment exceeds the safe size limit.");
    const QList<AttachmentPart> parts = attachmentParts(message.parsed());
    // Matches by part number alone, so the attachment must come from a listing of this same
    // message; an unknown number ends in the exception below.
    const auto found = std::find_if(parts.begin(), parts.end(),
                                    [&](const AttachmentPart& part) { return part.fetchId == attachment.fetchId; });
    if (found == parts.end())
        throw formatError("Attachment is no longer available.");
    const std::optional<QByteArray> bytes = decodedContent(found->object);
    if (!bytes)
        throw formatError("This attachment could not be decoded.");
    // The declared size may be absent or wrong, so the real one is checked too. Exactly 16,777,216
    // bytes still pass.
    if (bytes->size() > kMaxReceivedAttachmentBytes)
        throw formatError("Attachment exceeds the safe size limit.");
    return *bytes;
}
