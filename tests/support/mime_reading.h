#pragma once

// Reading a message back with GMime in tests (include only where GMime is linked).

#include "data/mail/mime/gmime_handles.h"
#include "data/mail/mime/mail_encoded_words.h"
#include "data/mail/mime/mime_mapping.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <algorithm>

#include <gmime/gmime.h>

namespace mimetest {

using Message = GObjectPtr<GMimeMessage>;

inline Message parse(const QByteArray& bytes)
{
    ensureGMimeInitialized();
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.constData(), static_cast<size_t>(bytes.size())));
    GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    return Message(g_mime_parser_construct_message(parser.get(), nullptr));
}

// The first header of that name, decoded; empty when there is none.
inline QString header(GMimeObject* object, const char* name)
{
    const char* value = g_mime_object_get_header(object, name);
    return value ? QString::fromUtf8(value) : QString();
}

// The Subject as our header decoder reads it, not trimmed; readers drop the
// blanks after the colon. "(none)" without one.
inline QString subjectAsTyped(GMimeMessage* message)
{
    GMimeHeader* subject =
        g_mime_header_list_get_header(g_mime_object_get_header_list(GMIME_OBJECT(message)), "Subject");
    if (!subject)
        return QStringLiteral("(none)");
    QByteArray value = g_mime_header_get_raw_value(subject);
    while (value.startsWith(' ') || value.startsWith('\t'))
        value.remove(0, 1);
    return decodeMailHeaderText(value);
}

inline QString mediaType(GMimeObject* object)
{
    GMimeContentType* type = g_mime_object_get_content_type(object);
    return QString::fromUtf8(g_mime_content_type_get_media_type(type)) + QLatin1Char('/')
           + QString::fromUtf8(g_mime_content_type_get_media_subtype(type));
}

// A leaf part's content with its transfer encoding undone.
inline QByteArray decoded(GMimeObject* object)
{
    GObjectPtr<GMimeStream> out(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(GMIME_PART(object)), out.get());
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
    return QByteArray(reinterpret_cast<const char*>(bytes->data), static_cast<qsizetype>(bytes->len));
}

inline QList<GMimeObject*> children(GMimeObject* object)
{
    QList<GMimeObject*> out;
    if (!GMIME_IS_MULTIPART(object))
        return out;
    for (int i = 0; i < g_mime_multipart_get_count(GMIME_MULTIPART(object)); ++i)
        out.append(g_mime_multipart_get_part(GMIME_MULTIPART(object), i));
    return out;
}

// The deepest level of a part's tree: a multipart's parts and an attached
// message's part one below it, a leaf 0.
inline int depth(GMimeObject* object)
{
    if (GMIME_IS_MULTIPART(object)) {
        int deepest = 0;
        for (GMimeObject* child : children(object))
            deepest = std::max(deepest, 1 + depth(child));
        return deepest;
    }
    if (GMIME_IS_MESSAGE_PART(object))
        if (GMimeMessage* message = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object)))
            if (GMimeObject* part = g_mime_message_get_mime_part(message))
                return 1 + depth(part);
    return 0;
}

// How deep GMime's tree of a message goes, read with `options`; -1 when it
// makes no message of the bytes.
inline int treeDepth(const QByteArray& bytes, GMimeParserOptions* options)
{
    ensureGMimeInitialized();
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.constData(), static_cast<size_t>(bytes.size())));
    GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
    const Message message(g_mime_parser_construct_message(parser.get(), options));
    GMimeObject* part = message ? g_mime_message_get_mime_part(message.get()) : nullptr;
    return part ? depth(part) : -1;
}

// The addresses of one header; `displayNames` collects the names beside them.
inline QStringList addresses(GMimeMessage* message, GMimeAddressType type, QStringList* displayNames = nullptr)
{
    QStringList out;
    InternetAddressList* list = g_mime_message_get_addresses(message, type);
    for (int i = 0; i < internet_address_list_length(list); ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        if (displayNames) {
            const char* name = internet_address_get_name(address);
            if (name && *name)
                displayNames->append(QString::fromUtf8(name));
        }
        out << QString::fromUtf8(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address)));
    }
    return out;
}

}  // namespace mimetest
