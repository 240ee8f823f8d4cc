// The outgoing message as GMime reads it back: layout, headers, the two
// renderings, and the cleaning of everything that came from outside.

#include "data/mail/mime/outgoing_mail_message.h"

#include "tests/support/coro.h"
#include "tests/support/mime_reading.h"
#include "tests/support/qstring_printer.h"

#include <gtest/gtest.h>

namespace {

using namespace mimetest;

// The check sits in the helper so that each list read through it is held to it. It is not fatal:
// the addresses are still returned and the caller goes on.
QStringList plainAddresses(GMimeMessage* message, GMimeAddressType type)
{
    QStringList names;
    const QStringList found = mimetest::addresses(message, type, &names);
    EXPECT_TRUE(names.isEmpty()) << names.join(QLatin1Char(',')).toStdString();  // never a display name
    return found;
}

// The common message of these tests. The blanks around the sender must be gone when it is read
// back, To, Cc and Bcc have one address each so that a mix-up shows, and the subject needs
// encoding because it is not ASCII.
OutgoingMailContent content(QString body = QStringLiteral("Hello"), QList<OutgoingMailAttachment> attachments = {})
{
    return OutgoingMailContent{.from = QStringLiteral(" me@example.com "),
                               .recipients = MailRecipientGroups(QStringLiteral("you@example.net"),
                                                                 QStringLiteral("cc@example.org"),
                                                                 QStringLiteral("hidden@example.org")),
                               .subject = QStringLiteral("Grüße"),
                               .body = std::move(body),
                               .attachments = std::move(attachments)};
}

// The fatal checks return from this helper only, at the first bad byte; the calling test carries
// on.
void expectSevenBitCrlf(const QByteArray& bytes)
{
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        // Where char is signed, a byte such as 0xC3 is negative and would pass as below 0x80
        // without the cast.
        ASSERT_LT(static_cast<unsigned char>(bytes[i]), 0x80) << "8-bit byte at " << i;
        // Line ends are checked from both sides, since either check alone would miss half: this
        // one finds an LF without its CR, the next a CR without its LF. The bounds are tested
        // first, so a lone LF at the start or CR at the end fails without reading outside the
        // array.
        if (bytes[i] == '\n')
            ASSERT_TRUE(i > 0 && bytes[i - 1] == '\r') << "bare LF at " << i;
        if (bytes[i] == '\r')
            ASSERT_TRUE(i + 1 < bytes.size() && bytes[i + 1] == '\n') << "bare CR at " << i;
    }
}

TEST(OutgoingMailMessage, AlternativeWithoutAttachmentsAndTheTwoRenderings)
{
    // The body has letters outside ASCII, a line break and a character that HTML must escape, so
    // both alternatives have something to get right.
    const RenderedOutgoingMail rendered = renderOutgoingMail(content(QStringLiteral("Grüße aus Köln\n1 < 2")));
    expectSevenBitCrlf(rendered.transmitted);
    expectSevenBitCrlf(rendered.sentCopy);

    const Message sent = parse(rendered.transmitted);
    const Message copy = parse(rendered.sentCopy);
    ASSERT_TRUE(sent && copy);
    GMimeObject* sentObject = GMIME_OBJECT(sent.get());
    EXPECT_EQ(plainAddresses(sent.get(), GMIME_ADDRESS_TYPE_FROM), QStringList{QStringLiteral("me@example.com")});
    EXPECT_EQ(plainAddresses(sent.get(), GMIME_ADDRESS_TYPE_TO), QStringList{QStringLiteral("you@example.net")});
    EXPECT_EQ(plainAddresses(sent.get(), GMIME_ADDRESS_TYPE_CC), QStringList{QStringLiteral("cc@example.org")});
    EXPECT_TRUE(plainAddresses(sent.get(), GMIME_ADDRESS_TYPE_BCC).isEmpty());
    // The raw bytes are searched as well, because the parsed Bcc list would not show the address
    // if it stood in some other field. Only the sent copy may name it.
    EXPECT_FALSE(rendered.transmitted.contains("hidden@example.org"));
    EXPECT_EQ(plainAddresses(copy.get(), GMIME_ADDRESS_TYPE_BCC), QStringList{QStringLiteral("hidden@example.org")});
    EXPECT_EQ(QString::fromUtf8(g_mime_message_get_subject(sent.get())), QStringLiteral("Grüße"));
    EXPECT_EQ(header(sentObject, "MIME-Version"), QStringLiteral("1.0"));
    // The content asks for neither a reply nor a receipt, so these fields must be left out.
    EXPECT_TRUE(header(sentObject, "In-Reply-To").isEmpty());
    EXPECT_TRUE(header(sentObject, "References").isEmpty());
    EXPECT_TRUE(header(sentObject, "Disposition-Notification-To").isEmpty());

    const QString id = QString::fromUtf8(g_mime_message_get_message_id(sent.get()));
    EXPECT_TRUE(id.endsWith(QStringLiteral("@example.com"))) << id.toStdString();
    // The two renderings differ in Bcc but are one message, so the id and the date must be made
    // once and used for both.
    EXPECT_EQ(id, QString::fromUtf8(g_mime_message_get_message_id(copy.get())));
    EXPECT_FALSE(header(sentObject, "Date").isEmpty());
    EXPECT_EQ(header(sentObject, "Date"), header(GMIME_OBJECT(copy.get()), "Date"));

    GMimeObject* top = g_mime_message_get_mime_part(sent.get());
    // Without attachments the alternative is itself the top; the multipart/mixed around it appears
    // only when there is something to attach.
    ASSERT_EQ(mediaType(top), QStringLiteral("multipart/alternative"));
    const QList<GMimeObject*> parts = children(top);
    ASSERT_EQ(parts.size(), 2);
    // The order matters: in multipart/alternative the last part a reader can show is the preferred
    // one, so the HTML must follow the plain text.
    EXPECT_EQ(mediaType(parts[0]), QStringLiteral("text/plain"));
    EXPECT_EQ(mediaType(parts[1]), QStringLiteral("text/html"));
    for (GMimeObject* part : parts) {
        EXPECT_EQ(QString::fromUtf8(g_mime_object_get_content_type_parameter(part, "charset")), QStringLiteral("utf-8"));
        // Quoted-printable is what keeps UTF-8 text within seven bits: ü travels as =C3=BC.
        EXPECT_EQ(g_mime_part_get_content_encoding(GMIME_PART(part)), GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
    }
    // The text travels with CRLF line ends, so they are turned back before comparing with the body
    // as typed. The HTML needs no such step, as its line break has become a <br>.
    EXPECT_EQ(QString::fromUtf8(decoded(parts[0])).replace(QStringLiteral("\r\n"), QStringLiteral("\n")),
              QStringLiteral("Grüße aus Köln\n1 < 2"));
    EXPECT_EQ(QString::fromUtf8(decoded(parts[1])), QStringLiteral("<p>Grüße aus Köln<br>1 &lt; 2</p>"));
}

TEST(OutgoingMailMessage, MixedWithAttachmentsInOrder)
{
    // Since 7 and 256 share no factor, the first 256 values of i * 7 give each byte once, NUL, CR
    // and LF among them, and the rest repeat them over many lines of base64.
    QByteArray binary;
    for (int i = 0; i < 3000; ++i)
        binary.append(static_cast<char>(i * 7));
    const RenderedOutgoingMail rendered = renderOutgoingMail(
        content(QString(), {{QStringLiteral("report.PDF"), binary},
                            {QStringLiteral("..\\dir/evil\r\nX-Injected: 1.txt"), "text"},
                            {QStringLiteral("Übersicht März.xlsx"), "x"},
                            {QStringLiteral("noextension"), ""}}));
    expectSevenBitCrlf(rendered.transmitted);
    // The text itself may remain inside the file name; only at the start of a line would it be a
    // header field.
    EXPECT_FALSE(rendered.transmitted.contains("\r\nX-Injected"));
    const Message message = parse(rendered.transmitted);
    ASSERT_TRUE(message);
    GMimeObject* top = g_mime_message_get_mime_part(message.get());
    ASSERT_EQ(mediaType(top), QStringLiteral("multipart/mixed"));
    const QList<GMimeObject*> parts = children(top);
    // The alternative with the body comes first, then the four attachments in the order given.
    ASSERT_EQ(parts.size(), 5);
    EXPECT_EQ(mediaType(parts[0]), QStringLiteral("multipart/alternative"));
    ASSERT_EQ(children(parts[0]).size(), 2);
    // An empty body still gives both renderings, the HTML one as an empty paragraph.
    EXPECT_EQ(QString::fromUtf8(decoded(children(parts[0])[1])), QStringLiteral("<p></p>"));

    struct Expected {
        QString name;
        QString type;
        QByteArray bytes;
    };
    // The extension is matched whatever its case, while the name keeps its capitals. In the second
    // name the backslash, the slash, the CR and the LF each become one underscore, so the line
    // break leaves two, and the leading dots stay.
    const Expected expected[] = {
        {QStringLiteral("report.PDF"), QStringLiteral("application/pdf"), binary},
        {QStringLiteral(".._dir_evil__X-Injected: 1.txt"), QStringLiteral("text/plain"), "text"},
        {QStringLiteral("Übersicht März.xlsx"),
         QStringLiteral("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"), "x"},
        {QStringLiteral("noextension"), QStringLiteral("application/octet-stream"), ""},
    };
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // Part 0 is the body, so attachment i is part i + 1.
        GMimeObject* part = parts[i + 1];
        EXPECT_EQ(mediaType(part), expected[i].type);
        EXPECT_EQ(QString::fromUtf8(g_mime_part_get_filename(GMIME_PART(part))), expected[i].name);
        // The name is given both as the disposition's filename and as the content type's name, and
        // the two must agree.
        EXPECT_EQ(QString::fromUtf8(g_mime_object_get_content_type_parameter(part, "name")), expected[i].name);
        EXPECT_EQ(QString::fromUtf8(g_mime_object_get_disposition(part)), QStringLiteral("attachment"));
        // The size counts the bytes before encoding: 3000 for the first attachment, 0 for the
        // last.
        EXPECT_EQ(QString::fromUtf8(g_mime_content_disposition_get_parameter(g_mime_object_get_content_disposition(part),
                                                                            "size")),
                  QString::number(expected[i].bytes.size()));
        EXPECT_EQ(g_mime_part_get_content_encoding(GMIME_PART(part)), GMIME_CONTENT_ENCODING_BASE64);
        EXPECT_EQ(decoded(part), expected[i].bytes);
    }
}

TEST(OutgoingMailMessage, HeadersFromOutsideCannotAddHeaders)
{
    OutgoingMailContent reply = content();
    // Each line break and the tab become a blank and the control character vanishes, so the
    // would-be fields end up as plain words of the one subject line.
    reply.subject = QStringLiteral("  Re: offer\r\nBcc: evil@attacker.test\nX-A: 1\x01\t ");
    // Only the id in angle brackets is taken, and the rest of the value is dropped.
    reply.inReplyTo = QStringLiteral(" <parent@x.test>\r\nBcc: evil@attacker.test ");
    // The ids are picked out and the words between them dropped. The parent's id then goes at the
    // end, which gives root, mid, parent.
    reply.references = QStringLiteral("<root@x.test> junk <mid@x.test>\nX-B: 2");
    reply.requestReadReceipt = true;
    const RenderedOutgoingMail rendered = renderOutgoingMail(reply);
    expectSevenBitCrlf(rendered.transmitted);
    for (const QByteArray& bytes : {rendered.transmitted, rendered.sentCopy}) {
        // The sent copy has a Bcc of its own for the hidden recipient, so the search is for this
        // address after the field name and not for the field alone.
        EXPECT_FALSE(bytes.contains("\r\nBcc: evil")) << bytes.left(800).toStdString();
        EXPECT_FALSE(bytes.contains("\r\nX-A:"));
        EXPECT_FALSE(bytes.contains("\r\nX-B:"));
    }
    const Message message = parse(rendered.transmitted);
    GMimeObject* object = GMIME_OBJECT(message.get());
    EXPECT_TRUE(plainAddresses(message.get(), GMIME_ADDRESS_TYPE_BCC).isEmpty());
    // The blanks at both ends of the subject are kept in the message, so they are trimmed here to
    // compare the words alone.
    EXPECT_EQ(QString::fromUtf8(g_mime_message_get_subject(message.get())).trimmed(),
              QStringLiteral("Re: offer Bcc: evil@attacker.test X-A: 1"));
    EXPECT_EQ(header(object, "In-Reply-To"), QStringLiteral("<parent@x.test>"));
    EXPECT_EQ(header(object, "References"), QStringLiteral("<root@x.test> <mid@x.test> <parent@x.test>"));
    // The receipt goes to the sender's address, without the blanks typed around it.
    EXPECT_EQ(header(object, "Disposition-Notification-To"), QStringLiteral("me@example.com"));
}

// However it looks, the subject reads back exactly as typed: its blanks kept,
// text that looks like encoded words not read as such, long text whole.
TEST(OutgoingMailMessage, SubjectReadsBackAsTyped)
{
    // The first looks like encoded words without being any, the next three carry blanks at their
    // ends or nothing but blanks, and the last is long enough to be split over several lines,
    // where characters of several bytes must come back whole.
    const QString subjects[] = {
        QStringLiteral("[S13] =?utf-8?q?looks_encoded?= and =?x?"),
        QStringLiteral("  two leading blanks and two trailing  "),
        QStringLiteral(" Grüße "),
        QStringLiteral("   "),
        QStringLiteral("Grüße aus Köln – 日本語のメール – Ελληνικά – עברית – Русский – 😀 and more words to fold"),
    };
    for (const QString& subject : subjects) {
        OutgoingMailContent typed = content();
        typed.subject = subject;
        const RenderedOutgoingMail rendered = renderOutgoingMail(typed);
        expectSevenBitCrlf(rendered.transmitted);
        const Message message = parse(rendered.transmitted);
        ASSERT_TRUE(message);
        // Nothing is trimmed here, so a blank lost or added at a fold or at either end fails.
        EXPECT_EQ(subjectAsTyped(message.get()), subject) << rendered.transmitted.left(400).toStdString();
    }
}

TEST(OutgoingMailMessage, ThreadHeaders)
{
    struct Case {
        std::optional<QString> inReplyTo;
        std::optional<QString> references;
        // The In-Reply-To value, then the References value. Empty where no thread headers are to
        // be written at all.
        std::optional<std::pair<QString, QString>> expected;
    };
    // References always end with the parent's id, and consist of it alone when none were given or
    // they are blank. Without a usable parent there are no headers, even if the references are
    // good. A parent is refused without angle brackets, with no @ or two, with a blank inside, or
    // with a letter outside ASCII.
    const Case cases[] = {
        {QStringLiteral("  <b@x.test> "), QStringLiteral(" <a@x.test> "),
         std::pair{QStringLiteral("<b@x.test>"), QStringLiteral("<a@x.test> <b@x.test>")}},
        {QStringLiteral("<b@x.test>"), QStringLiteral("   "), std::pair{QStringLiteral("<b@x.test>"), QStringLiteral("<b@x.test>")}},
        {QStringLiteral("<b@x.test>"), std::nullopt, std::pair{QStringLiteral("<b@x.test>"), QStringLiteral("<b@x.test>")}},
        {std::nullopt, QStringLiteral("<a@x.test>"), std::nullopt},
        {QStringLiteral("  "), QStringLiteral("<a@x.test>"), std::nullopt},
        {QStringLiteral("b@x.test"), std::nullopt, std::nullopt},
        {QStringLiteral("<no-at-sign>"), std::nullopt, std::nullopt},
        {QStringLiteral("<two@@x.test>"), std::nullopt, std::nullopt},
        {QStringLiteral("<sp ace@x.test>"), std::nullopt, std::nullopt},
        {QStringLiteral("<é@x.test>"), std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto headers = outgoingThreadHeaders(c.inReplyTo, c.references);
        // Once both are known to agree, expected holds a pair whenever headers does, so it can be
        // read below without a check of its own.
        ASSERT_EQ(headers.has_value(), c.expected.has_value()) << c.inReplyTo.value_or(QStringLiteral("-")).toStdString();
        if (headers) {
            EXPECT_EQ(headers->inReplyTo, c.expected->first);
            EXPECT_EQ(headers->references, c.expected->second);
        }
    }
}

TEST(OutgoingMailMessage, TextHelpers)
{
    struct Pair {
        QString in;
        QString out;
    };
    // The typed text is taken literally: a body that already reads "&lt;" has its ampersand
    // escaped and so shows as those four characters, not as a <.
    const Pair html[] = {
        {QString(), QStringLiteral("<p></p>")},
        {QStringLiteral("a<b\nc"), QStringLiteral("<p>a&lt;b<br>c</p>")},
        {QStringLiteral("&<>\"'"), QStringLiteral("<p>&amp;&lt;&gt;&quot;&#39;</p>")},
        {QStringLiteral("&lt;"), QStringLiteral("<p>&amp;lt;</p>")},
    };
    for (const Pair& p : html)
        EXPECT_EQ(mailHtmlAlternative(p.in), p.out);

    // A CR LF pair gives one blank, not two, while runs of blanks and those at the ends stay. The
    // last literal is split because a b right after \x7f would be read as another hex digit.
    const Pair headers[] = {
        {QStringLiteral("  keep  blanks  "), QStringLiteral("  keep  blanks  ")},
        {QStringLiteral("a\r\nb\nc\rd\te"), QStringLiteral("a b c d e")},
        {QStringLiteral("a\x01\x1f\x7f" "b"), QStringLiteral("ab")},
    };
    for (const Pair& p : headers)
        EXPECT_EQ(cleanMailHeaderText(p.in), p.out);

    // Separators, line breaks and tabs become underscores one for one. Other characters stay,
    // including angle brackets, umlauts and leading dots.
    const Pair names[] = {
        {QStringLiteral("a\\b/c\rd\ne.txt"), QStringLiteral("a_b_c_d_e.txt")},
        {QStringLiteral("..hidden"), QStringLiteral("..hidden")},
        {QStringLiteral("tab\there"), QStringLiteral("tab_here")},
        {QStringLiteral("Grüße <1>.doc"), QStringLiteral("Grüße <1>.doc")},
    };
    for (const Pair& p : names)
        EXPECT_EQ(cleanOutgoingAttachmentName(p.in), p.out);

    // Only what follows the last dot counts, so "archive.tar.gz" is taken as gz. A name with no
    // extension, an empty one or an unknown one falls back to application/octet-stream.
    const Pair types[] = {
        {QStringLiteral("photo.JPG"), QStringLiteral("image/jpeg")},
        {QStringLiteral("archive.tar.gz"), QStringLiteral("application/gzip")},
        {QStringLiteral("trailing."), QStringLiteral("application/octet-stream")},
        {QStringLiteral("none"), QStringLiteral("application/octet-stream")},
        {QStringLiteral(".bashrc"), QStringLiteral("application/octet-stream")},
        {QStringLiteral("data.unknownext"), QStringLiteral("application/octet-stream")},
    };
    for (const Pair& p : types)
        EXPECT_EQ(outgoingAttachmentMediaType(p.in), p.out) << p.in.toStdString();
}

TEST(OutgoingMailMessage, RendersOnAWorkerToo)
{
    // runTask waits for the coroutine and hands back its result. The split between the renderings
    // is checked again, since Bcc must stay out of the transmitted bytes on this path as well.
    const RenderedOutgoingMail rendered = runTask(renderOutgoingMailAsync(content()));
    EXPECT_TRUE(rendered.sentCopy.contains("hidden@example.org"));
    EXPECT_FALSE(rendered.transmitted.contains("hidden@example.org"));
}

}  // namespace
