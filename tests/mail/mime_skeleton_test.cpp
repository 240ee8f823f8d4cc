// A message too large to hold is listed from its header, its structure and
// the text parts the mapping reads: these choose the parts, build the message
// of the same shape from them, and map it as the whole message maps.

#include "data/mail/mime/mime_skeleton.h"

#include "core/json.h"
#include "data/mail/mime/gmime_handles.h"
#include "tests/support/mime_reading.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

// Both mappings under comparison get this one account, so two records can differ only through what
// was read from the message.
const QString kAccount = QStringLiteral("me@example.com");

// What a server gives of a message: its BODYSTRUCTURE (as GMime reads the
// message), its header block, and each leaf's BODY[part] still encoded.
struct Served {
    // Filled by describe. The partId of each leaf in it is also that leaf's key in sections.
    ImapBodyPart structure;
    QByteArray header;
    // Keyed by part number, such as "2.1". Only leaves have an entry; a multipart or an enclosed
    // message has none.
    QHash<QByteArray, QByteArray> sections;
};

// Copies the content stream as it stands, without undoing its transfer encoding, because a
// server's BODY[part] is encoded too. A part without content gives an empty array.
QByteArray contentBytes(GMimePart* part)
{
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    GMimeStream* stream = content ? g_mime_data_wrapper_get_stream(content) : nullptr;
    if (!stream)
        return {};
    // The stream may stand anywhere after parsing, and the copy would begin from there, so it goes
    // back to its start first.
    g_mime_stream_reset(stream);
    GObjectPtr<GMimeStream> out(g_mime_stream_mem_new());
    g_mime_stream_write_to_stream(stream, out.get());
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
    // The byte array belongs to the memory stream held by out, so its bytes are copied into the
    // result before out goes.
    return QByteArray(reinterpret_cast<const char*>(bytes->data), static_cast<qsizetype>(bytes->len));
}

// Walks the GMime tree and fills the structure and the encoded leaves together, numbering as IMAP
// does. The id passed in is the object's own number, empty for a multipart at the top. In the
// shape of eight forwards, the first forward is "1", its text "1.1", and the message's own text
// "9".
void describe(GMimeObject* object, const QByteArray& id, ImapBodyPart& part, QHash<QByteArray, QByteArray>& sections)
{
    GMimeContentType* type = g_mime_object_get_content_type(object);
    part.partId = id;
    part.type = QByteArray(g_mime_content_type_get_media_type(type)).toLower();
    part.subtype = QByteArray(g_mime_content_type_get_media_subtype(type)).toLower();
    GMimeParamList* params = g_mime_content_type_get_parameters(type);
    for (int i = 0; params && i < g_mime_param_list_length(params); ++i) {
        GMimeParam* param = g_mime_param_list_get_parameter_at(params, i);
        // Parameter names are lowered so that they can be looked up whatever case the message
        // used; values keep theirs.
        part.params.append({QByteArray(g_mime_param_get_name(param)).toLower(), g_mime_param_get_value(param)});
    }
    // Only the word itself, such as "attachment", is carried over; parameters like the file name
    // are left out.
    if (GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object))
        part.disposition = ImapDisposition{g_mime_content_disposition_get_disposition(disposition), {}};
    if (GMIME_IS_MULTIPART(object)) {
        const QList<GMimeObject*> children = mimetest::children(object);
        for (qsizetype i = 0; i < children.size(); ++i) {
            // IMAP counts parts from 1, the list from 0.
            const QByteArray number = QByteArray::number(i + 1);
            ImapBodyPart child;
            // Below a top multipart the id is empty, and joining with a dot would give ".1" where
            // "1" is meant.
            describe(children[i], id.isEmpty() ? number : id + '.' + number, child, sections);
            part.children.push_back(std::move(child));
        }
    } else if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage* message = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        // An enclosed message that has no body adds no child, so its part stands in the structure
        // with an empty list of children.
        if (GMimeObject* body = message ? g_mime_message_get_mime_part(message) : nullptr) {
            ImapBodyPart child;
            // A multipart directly inside an enclosed message has no number of its own and takes
            // the message's, while a single body gets ".1" added. If part 2 is a message around an
            // alternative, the alternative is also "2" and its leaves are "2.1" and "2.2"; around
            // plain text, the text would be "2.1".
            describe(body, GMIME_IS_MULTIPART(body) ? id : id + ".1", child, sections);
            part.children.push_back(std::move(child));
        }
    } else if (GMIME_IS_PART(object)) {
        // GMime has no name for the encoding of a part that declares none. Such a part is given as
        // 7BIT, the default in MIME.
        const char* encoding = g_mime_content_encoding_to_string(g_mime_part_get_content_encoding(GMIME_PART(object)));
        part.encoding = encoding ? QByteArray(encoding).toUpper() : QByteArray("7BIT");
        // Only leaves are stored, so the number an enclosed message shares with its multipart body
        // cannot make one entry replace another.
        sections.insert(id, contentBytes(GMIME_PART(object)));
    }
}

Served served(const QByteArray& raw)
{
    Served out;
    const mimetest::Message message = mimetest::parse(raw);
    GMimeObject* root = g_mime_message_get_mime_part(message.get());
    // The numbering starts here: a multipart at the top has no number, so that its children are
    // "1", "2" and so on, and anything else at the top is part "1".
    describe(root, GMIME_IS_MULTIPART(root) ? QByteArray() : QByteArray("1"), out.structure, out.sections);
    // The first blank line ends the outer header, and the 4 keeps that CRLF CRLF in it. The raw
    // message must therefore hold one, as each shape built with head does.
    out.header = raw.left(raw.indexOf("\r\n\r\n") + 4);
    return out;
}

// What a listing knows apart from the message's own bytes. Both sides of the comparison start from
// it, so these values cannot cause a difference.
FetchedMimeMessage pageData()
{
    return {.uid = 42, .flags = {QStringLiteral("\\Seen")}, .internalDate = QStringLiteral("17-Jul-2023 14:30:00 +0200")};
}

// Comparing the JSON covers each field the item writes out at once, and a std::string lets a
// failed check print readable text.
std::string recordOf(const MailItem& item) { return jsonText(item.toJson()).toStdString(); }

// ---- messages of many shapes ----

QByteArray head(const QByteArray& subject, const QByteArray& type)
{
    // Ends with the blank line, so a body can be appended directly. That is also the only CRLF
    // CRLF in it, which lets the base64 shape insert one more field by replacing it.
    return "From: Sam <sam@example.org>\r\nTo: me@example.com\r\nSubject: " + subject
           + "\r\nDate: Tue, 05 Mar 2024 10:15:00 +0100\r\nMIME-Version: 1.0\r\nContent-Type: " + type + "\r\n\r\n";
}

QByteArray part(const QByteArray& boundary, const QByteArray& headers, const QByteArray& body)
{
    // The CRLF after the body counts as part of the next delimiter in MIME, so the parsed content
    // is exactly the body given.
    return "--" + boundary + "\r\n" + headers + "\r\n\r\n" + body + "\r\n";
}

QByteArray closing(const QByteArray& boundary) { return "--" + boundary + "--\r\n"; }

// Has neither a delimiter before it nor a line end after it; the caller writes both. The first
// blank line ends the part's own header, and the enclosed message's header starts right after it.
QByteArray forwarded(const QByteArray& subject, const QByteArray& text)
{
    return "Content-Type: message/rfc822\r\n\r\nFrom: Old <old@example.org>\r\nSubject: " + subject
           + "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + text;
}

struct Shape {
    // Serves as the trace of a failure and as the key by which byName finds the shape, so a name
    // changed here must be changed there too.
    const char* name;
    QByteArray raw;
};

std::vector<Shape> shapes()
{
    // The message's own text comes last, as part 9, so a choice that stopped at the first text
    // found in any depth would take a forwarded one.
    QByteArray eightForwards = head("Eight forwards first", "multipart/mixed; boundary=\"m\"");
    for (int i = 1; i <= 8; ++i)
        eightForwards += "--m\r\n" + forwarded("Old " + QByteArray::number(i), "Forwarded text " + QByteArray::number(i)) + "\r\n";
    eightForwards += part("m", "Content-Type: text/plain; charset=utf-8", "My own words.") + closing("m");

    // The plain part is number 10, behind nine HTML parts of which only the first is read.
    QByteArray nineHtml = head("Nine HTML parts first", "multipart/mixed; boundary=\"h\"");
    for (int i = 1; i <= 9; ++i)
        nineHtml += part("h", "Content-Type: text/html; charset=utf-8", "<p>HTML " + QByteArray::number(i) + "</p>");
    nineHtml += part("h", "Content-Type: text/plain; charset=utf-8", "The plain part.") + closing("h");

    return {
        {"a single text part", head("Plain", "text/plain; charset=utf-8") + "Just this."},
        {"a single part in base64",
         head("Base64", "text/plain; charset=utf-8") .replace("\r\n\r\n", "\r\nContent-Transfer-Encoding: base64\r\n\r\n")
             + QByteArray("Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln").toBase64()},
        {"alternative with an attachment",
         head("Both", "multipart/mixed; boundary=\"o\"") + "--o\r\nContent-Type: multipart/alternative; boundary=\"a\"\r\n\r\n"
             + part("a", "Content-Type: text/plain; charset=utf-8", "Plain side.")
             + part("a", "Content-Type: text/html; charset=utf-8", "<p>HTML side.</p>") + closing("a") + "\r\n"
             + part("o", "Content-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"a.pdf\"", "%PDF")
             + closing("o")},
        {"eight forwarded messages before its own text", eightForwards},
        {"nine HTML parts before its plain part", nineHtml},
        {"a text attachment, then the HTML shown",
         head("Attached text", "multipart/mixed; boundary=\"t\"")
             + part("t", "Content-Type: text/plain\r\nContent-Disposition: attachment; filename=\"n.txt\"", "Not the body.")
             + part("t", "Content-Type: text/html", "<div>The body.</div>") + closing("t")},
        {"a forward with no text of its own around a single part",
         head("Fwd: single", "multipart/mixed; boundary=\"f\"") + "--f\r\n" + forwarded("Inside", "The enclosed body.")
             + "\r\n" + closing("f")},
        {"a forward whose own text is blank, around a multipart",
         head("Fwd: blank own", "multipart/mixed; boundary=\"b\"")
             + part("b", "Content-Type: text/plain", "   \r\n  ")
             + "--b\r\nContent-Type: message/rfc822\r\n\r\nSubject: Inside\r\nContent-Type: multipart/alternative; "
               "boundary=\"i\"\r\n\r\n"
             + part("i", "Content-Type: text/plain", "Inner plain.") + part("i", "Content-Type: text/html", "<b>Inner</b>")
             + closing("i") + "\r\n" + closing("b")},
        {"a message that is a message",
         head("Whole forward", "message/rfc822") + "Subject: Inside\r\nContent-Type: text/plain\r\n\r\nOnly the inner text."},
        {"forwards two deep without text",
         head("Fwd: Fwd:", "multipart/mixed; boundary=\"x\"")
             + "--x\r\nContent-Type: message/rfc822\r\n\r\nSubject: Middle\r\nContent-Type: multipart/mixed; boundary=\"y\"\r\n\r\n"
               "--y\r\n"
             + forwarded("Deepest", "Two levels down.") + "\r\n" + closing("y") + "\r\n" + closing("x")},
    };
}

// The mapping of the message built from the parts chosen (each as far as it
// is fetched) is the whole message's, field for field.
TEST(MimeSkeleton, TheTextPartsChosenMapAsTheWholeMessage)
{
    for (const Shape& shape : shapes()) {
        SCOPED_TRACE(shape.name);
        const Served server = served(shape.raw);
        MessageApart apart;
        apart.page = pageData();
        apart.header = server.header;
        apart.structure = std::make_shared<const ImapBodyPart>(server.structure);
        // Stands in for the fetch: each chosen part is cut to the bytes asked for. The lookup goes
        // by partId and not by section, since describe files a single enclosed body under "1.1"
        // although it would be fetched as "1.TEXT".
        for (const QList<TextPartApart>& level : textPartsApart(server.structure))
            for (const TextPartApart& text : level)
                apart.contents.insert(text.partId, server.sections.value(text.partId).left(text.bytes));
        FetchedMimeMessage whole = pageData();
        whole.raw = shape.raw;
        const MailItem expected = mapMimeMessage(whole, kAccount, QStringLiteral("INBOX"), 7);
        // Without this, two mappings that both found no text would agree and the comparison would
        // prove nothing.
        EXPECT_FALSE(expected.body().isEmpty());
        EXPECT_EQ(recordOf(mapMessageApart(apart, kAccount, QStringLiteral("INBOX"), 7)), recordOf(expected));
    }
}

// Only the parts the mapping reads: its first plain and first HTML part, then
// those of the first message it encloses; each as far as the record keeps of
// its text in its charset and transfer encoding, and a single part below a
// message fetched as that message's TEXT.
TEST(MimeSkeleton, ChoosesThePartsTheMappingReads)
{
    // One unit more than a stored body may hold. The expected sizes multiply it by bytes per unit:
    // 3 for UTF-8 or no charset, 4 for ISO-8859-1, 8 for UTF-16. Base64 then adds a factor of 7/5
    // and quoted-printable 16/5, so 10 units of UTF-8 in base64 would be 10 * 3 * 7 / 5 = 42
    // bytes. The division comes last, so rounding happens once.
    const qint64 units = kMaxStoredBodyLength + 1;
    const auto byName = [](const char* name) {
        for (const Shape& shape : shapes())
            if (QByteArray(shape.name) == name)
                return served(shape.raw).structure;
        // An unknown name is recorded as a failure and an empty structure returned, since the
        // fatal macros cannot be used in a function that returns a value.
        ADD_FAILURE() << name;
        return ImapBodyPart();
    };
    const auto leaf = [](QByteArray charset, QByteArray encoding) {
        ImapBodyPart part;
        part.partId = "1";
        part.type = "text";
        part.subtype = "plain";
        // An empty charset leaves the parameter out altogether, which is how a message without one
        // looks, instead of giving it an empty value.
        if (!charset.isEmpty())
            part.params.append({"charset", charset});
        part.encoding = encoding;
        return part;
    };
    struct Case {
        const char* name;
        ImapBodyPart structure;
        // One list per message, from the outermost inward, with the plain part before the HTML
        // part in each. A message with no text of its own still takes its place as an empty list.
        QList<QList<TextPartApart>> parts;
    };
    // Each part reads as partId, section, bytes, html. In the two deep forwards, part 1 is a
    // message whose multipart shares the number 1, so the inner message is 1.1 and its single text
    // 1.1.1, fetched as 1.1.TEXT. The two empty lists before it are the outer messages without
    // text.
    const std::vector<Case> cases = {
        {"UTF-8, 7bit", leaf("utf-8", "7BIT"), {{{"1", "1", 3 * units, false}}}},
        {"no charset", leaf("", ""), {{{"1", "1", 3 * units, false}}}},
        {"Latin, 8bit", leaf("ISO-8859-1", "8BIT"), {{{"1", "1", 4 * units, false}}}},
        {"UTF-8, base64", leaf("UTF-8", "BASE64"), {{{"1", "1", 3 * units * 7 / 5, false}}}},
        {"UTF-8, quoted-printable", leaf("utf-8", "QUOTED-PRINTABLE"), {{{"1", "1", 3 * units * 16 / 5, false}}}},
        {"UTF-16, base64", leaf("utf-16le", "BASE64"), {{{"1", "1", 8 * units * 7 / 5, false}}}},
        {"eight forwarded messages before its own text", byName("eight forwarded messages before its own text"),
         {{{"9", "9", 3 * units, false}}, {{"1.1", "1.TEXT", 3 * units, false}}}},
        {"nine HTML parts before its plain part", byName("nine HTML parts before its plain part"),
         {{{"10", "10", 3 * units, false}, {"1", "1", 3 * units, true}}}},
        {"a text attachment, then the HTML shown", byName("a text attachment, then the HTML shown"),
         {{{"2", "2", 3 * units, true}}}},
        {"a forward with no text of its own around a single part",
         byName("a forward with no text of its own around a single part"), {{}, {{"1.1", "1.TEXT", 3 * units, false}}}},
        {"a forward whose own text is blank, around a multipart",
         byName("a forward whose own text is blank, around a multipart"),
         {{{"1", "1", 3 * units, false}}, {{"2.1", "2.1", 3 * units, false}, {"2.2", "2.2", 3 * units, true}}}},
        {"a message that is a message", byName("a message that is a message"), {{}, {{"1.1", "1.TEXT", 3 * units, false}}}},
        {"forwards two deep without text", byName("forwards two deep without text"),
         {{}, {}, {{"1.1.1", "1.1.TEXT", 3 * units, false}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QList<QList<TextPartApart>> parts = textPartsApart(c.structure);
        // The sizes must stop the test when they differ, because the loops index both lists by the
        // same position.
        ASSERT_EQ(parts.size(), c.parts.size());
        for (qsizetype i = 0; i < parts.size(); ++i) {
            ASSERT_EQ(parts[i].size(), c.parts[i].size()) << "level " << i;
            for (qsizetype k = 0; k < parts[i].size(); ++k) {
                EXPECT_EQ(parts[i][k].partId.toStdString(), c.parts[i][k].partId.toStdString());
                EXPECT_EQ(parts[i][k].section.toStdString(), c.parts[i][k].section.toStdString());
                EXPECT_EQ(parts[i][k].bytes, c.parts[i][k].bytes);
                EXPECT_EQ(parts[i][k].html, c.parts[i][k].html);
            }
        }
    }
}

// No boundary of the skeleton stands in what it holds, however much of its
// stem a part holds, and each stays short enough for the parser to read.
TEST(MimeSkeleton, ABoundaryStandsInNoPartAndStaysShort)
{
    // Must match the stem mimeSkeleton uses, or the contents below would no longer collide with
    // its boundaries.
    const QByteArray stem = "=_listed_part_";
    struct Case {
        const char* name;
        QByteArray first, second;
        QByteArray boundary;  // the outermost
    };
    // With no stem in the parts, a 0 alone follows it. Once a part holds the stem, eight digits go
    // before that 0, the first number not found in a part: 00000000 and 00000001 are taken in the
    // third case, so 00000002 gives 000000020. The long runs of _ must not lengthen the boundary.
    const std::vector<Case> cases = {
        {"no stem", "Plain text.", "More.", stem + "0"},
        {"the stem and its first boundary", "Before " + stem + "0 after", "--" + stem + "0\r\n", stem + "000000000"},
        {"the stem and the first digits", stem + "00000000 and " + stem + "00000001", stem, stem + "000000020"},
        {"160,000 of its _ after it", "Before " + stem + QByteArray(160'000, '_') + " after", "x", stem + "000000000"},
        {"1,000,000 of its _ after it", "Before " + stem + QByteArray(1'000'000, '_') + " after", "x",
         stem + "000000000"},
    };
    ImapBodyPart root;
    root.type = "multipart";
    root.subtype = "mixed";
    ImapBodyPart child;
    child.type = "text";
    child.subtype = "plain";
    // The children are copies, so their numbers are set afterwards; these must equal the keys of
    // the contents passed to mimeSkeleton.
    root.children = {child, child};
    root.children[0].partId = "1";
    root.children[1].partId = "2";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray skeleton = mimeSkeleton("Subject: Stem\r\n\r\n", root, {{"1", c.first}, {"2", c.second}});
        const mimetest::Message message = mimetest::parse(skeleton);
        GMimeObject* top = g_mime_message_get_mime_part(message.get());
        const QByteArray boundary = g_mime_object_get_content_type_parameter(top, "boundary");
        // Compared as a plain truth and printed only up to 80 bytes, so that a boundary grown to a
        // million bytes would not flood the output.
        EXPECT_TRUE(boundary == c.boundary) << boundary.left(80).toStdString() << " (" << boundary.size() << " bytes)";
        const QList<GMimeObject*> parts = mimetest::children(top);
        ASSERT_EQ(parts.size(), 2);
        // A boundary standing inside a part would end it early, so reading both back byte for byte
        // shows that none does, even where a part is itself a delimiter line with its line end.
        EXPECT_EQ(mimetest::decoded(parts[0]), c.first);
        EXPECT_EQ(mimetest::decoded(parts[1]), c.second);
    }
}

// A header its fetch cut short keeps its whole fields only: the last one
// may go on past the cut.
TEST(MimeSkeleton, AHeaderCutShortLosesItsLastField)
{
    struct Case {
        const char* name;
        QByteArray header;
        bool complete;
        QByteArray fields;  // what the skeleton begins with
    };
    const QByteArray subject = "Subject: Kept\r\n";
    const std::vector<Case> cases = {
        {"whole", subject + "To: a@example.org,\r\n b@example.org\r\n\r\n", true,
         subject + "To: a@example.org,\r\n b@example.org\r\n"},
        {"cut inside a line", subject + "To: a@example.org,\r\n b@exa", false, subject},
        {"cut after a folded line", subject + "To: a@example.org,\r\n", false, subject},
        {"cut after its blank line", subject + "To: a@example.org\r\n\r\n", false, subject + "To: a@example.org\r\n"},
        {"cut in its first line", "Subj", false, ""},
        {"content fields give way to the structure's",
         "Content-Type: multipart/mixed;\r\n boundary=x\r\n" + subject + "Content-Transfer-Encoding: 7bit\r\n\r\n", true,
         subject},
    };
    // No charset and no encoding are set, so the only content field expected from the structure is
    // the bare Content-Type.
    ImapBodyPart leaf;
    leaf.partId = "1";
    leaf.type = "text";
    leaf.subtype = "plain";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole skeleton is compared, so a field left over, a second blank line or a byte
        // after the text would fail too.
        EXPECT_EQ(mimeSkeleton(c.header, leaf, {{"1", "Text"}}, c.complete).toStdString(),
                  (c.fields + "Content-Type: text/plain\r\n\r\nText").toStdString());
    }
}

}  // namespace
