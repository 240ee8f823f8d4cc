/*
 * Builds MIME messages in memory and checks how their attachments are named, blocked, listed and
 * decoded. Parts are put together by attachment() and multipartBody(), message() wraps them with a
 * leading text part, and the result goes to describeReceivedAttachments(). The descriptions it
 * returns are then handed to decodeReceivedAttachment() along with the same message, because a
 * description holds only a part number and not the bytes. Refusals arrive as FormatException, and
 * failureOf() turns them into their text for comparison.
 */
#include "data/mail/mime/received_mail_attachments.h"

#include "core/errors.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <ostream>

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of ReceivedMailAttachment and not move into the unnamed one below. An absent media type or size
// prints as null, which keeps it apart from an empty string or a zero.
void PrintTo(const ReceivedMailAttachment& a, std::ostream* out)
{
    *out << "{" << a.fetchId.toStdString() << ", " << a.fileName.toStdString() << ", "
         << (a.mediaType ? a.mediaType->toStdString() : std::string("null")) << ", "
         << (a.size ? std::to_string(*a.size) : std::string("null")) << "}";
}

namespace {

// A part of a multipart/mixed test message: its headers and body as written.
struct Part {
    // Each header line has to bring its own CRLF, since multipartBody() adds just the one that
    // makes the blank line before the body.
    QByteArray headers;
    QByteArray body;
};

QByteArray attachmentHeaders(const QByteArray& disposition, const QByteArray& type = "application/octet-stream")
{
    // The headers always announce base64, so a body used with them has to be encoded as well;
    // attachment() does that for its data.
    return "Content-Type: " + type + "\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: " + disposition
           + "\r\n";
}

Part attachment(const QByteArray& disposition, const QByteArray& data, const QByteArray& type = "application/octet-stream")
{
    return {attachmentHeaders(disposition, type), data.toBase64()};
}

// Writes the delimiter, headers, blank line and body of each part, then the closing delimiter with
// its two trailing dashes. The CRLF after a body belongs to the next delimiter in MIME, so it does
// not become part of the decoded data. The entity's own Content-Type is left out, which lets a
// nested multipart use this as its body.
QByteArray multipartBody(const QList<Part>& parts, const QByteArray& boundary)
{
    QByteArray out;
    for (const Part& part : parts)
        out += "--" + boundary + "\r\n" + part.headers + "\r\n" + part.body + "\r\n";
    return out + "--" + boundary + "--\r\n";
}

// A multipart/mixed entity: its Content-Type header, a blank line and the parts.
QByteArray multipart(const QList<Part>& parts, const QByteArray& boundary = "b0")
{
    return "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n" + multipartBody(parts, boundary);
}

ReceivedMailMessage message(const QList<Part>& parts)
{
    // The text part takes number 1, so the first part a test passes in has fetch id "2" and the
    // hundredth "101".
    const QList<Part> all = QList<Part>{{"Content-Type: text/plain\r\n", "Hello"}} + parts;
    return ReceivedMailMessage("From: a@example.test\r\nSubject: x\r\nMIME-Version: 1.0\r\n" + multipart(all));
}

// Returns a value, so it cannot use ASSERT_EQ, which needs a void function. With an empty list the
// count check fails and value(0) gives a default description instead of reading out of range.
ReceivedMailAttachment only(const ReceivedMailMessage& m)
{
    const QList<ReceivedMailAttachment> list = describeReceivedAttachments(m);
    EXPECT_EQ(list.size(), 1);
    return list.value(0);
}

// Gives an empty string when the action throws nothing, so a comparison with an expected text
// fails in that case too. Exceptions of other types pass through and fail the test on their own.
QString failureOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const FormatException& error) {
        return error.message();
    }
    return {};
}

TEST(ReceivedFileNameTest, SafeNames)
{
    struct Case {
        QString name;
        QString expected;
    };
    // Only what follows the last slash or backslash counts, so "folder/" leaves nothing and falls
    // back to "attachment". Forbidden and control characters become one underscore each:
    // "tab\there\x01\x7f.txt" has three of them and gives "tab_here__.txt". Dots and blanks are
    // stripped from the front in any mixture. Long names keep their end, and with it the
    // extension: 190 letters and ".pdf" are 194 units, of which the last 160 stay, 156 letters and
    // ".pdf".
    const Case cases[] = {
        {QStringLiteral("report.pdf"), QStringLiteral("report.pdf")},
        {QString(), QStringLiteral("attachment")},
        {QStringLiteral("C:\\Users\\ann\\..\\report.pdf"), QStringLiteral("report.pdf")},
        {QStringLiteral("../../etc/passwd"), QStringLiteral("passwd")},
        {QStringLiteral("..\\..\\.bashrc"), QStringLiteral("bashrc")},
        {QStringLiteral("...hidden.txt"), QStringLiteral("hidden.txt")},
        {QStringLiteral("a<b>c:d\"e|f?g*h.txt"), QStringLiteral("a_b_c_d_e_f_g_h.txt")},
        {QStringLiteral("tab\there\x01\x7f.txt"), QStringLiteral("tab_here__.txt")},
        {QStringLiteral("  spaced.txt  "), QStringLiteral("spaced.txt")},
        {QStringLiteral(" . . "), QStringLiteral("attachment")},
        {QStringLiteral(". .profile"), QStringLiteral("profile")},
        {QStringLiteral("...."), QStringLiteral("attachment")},
        {QStringLiteral("   "), QStringLiteral("attachment")},
        {QStringLiteral("folder/"), QStringLiteral("attachment")},
        {QString(190, u'n') + QStringLiteral(".pdf"), QString(156, u'n') + QStringLiteral(".pdf")},
        // The cut keeps no half of a character, no leading dot and no leading blank.
        {QStringLiteral("😀") + QString(159, u'x'), QString(159, u'x')},
        {QString(40, u'x') + QStringLiteral(".") + QString(159, u'y'), QString(159, u'y')},
        {QString(40, u'x') + QStringLiteral(" ") + QString(159, u'y'), QString(159, u'y')},
        {QString(40, u'x') + QStringLiteral("\u3000. ") + QString(157, u'y'), QString(157, u'y')},
        {QString(40, u'x') + QStringLiteral("  .") + QString(157, u'y'), QString(157, u'y')},
    };
    // In the emoji case the name has 161 UTF-16 units. Keeping the last 160 would start with the
    // second half of the surrogate pair, so that unit goes too and 159 remain. The dot and blank
    // cases show that stripping has to happen after the cut as well, because the cut can bring a
    // new character to the front.
    for (const Case& c : cases)
        EXPECT_EQ(safeReceivedFileName(c.name), c.expected) << c.name.toStdString();
    EXPECT_EQ(safeReceivedFileName(QString(200, u'z') + QStringLiteral(".docx")).size(), 160);
}

TEST(ReceivedFileNameTest, BlockedTypes)
{
    // The last extension decides, in any letter case and after trailing dots and blanks are
    // ignored, since Windows drops those when it opens a file. U+202E reverses the display of what
    // follows, so the last name here looks as if it ended in "exe.pdf" while its real extension is
    // exe.
    for (const char* blocked : {"setup.exe", "setup.exe ", "SETUP.EXE...", "C:\\temp\\run.bat", "x.tar.sh",
                                "installer.MSI", "script.ps1", "app.apk", "app.desktop", "link.lnk", "\x01payload.js",
                                "setup.exe. . .", "Invoice\u202Efdp.exe"})
        EXPECT_TRUE(isBlockedReceivedFileName(QString::fromUtf8(blocked))) << blocked;
    // A blocked word counts only as the whole final extension of the last path component. That
    // lets through "exe" without a dot, "file.execute", and "note.txt" in a folder called
    // "bin.exe".
    for (const char* allowed : {"notes.txt", "setup.exe.txt", "report.pdf", "exe", "photo.jpeg", "archive.zip",
                                "readme", "file.execute", "", "C:\\bin.exe\\note.txt"})
        EXPECT_FALSE(isBlockedReceivedFileName(QString::fromUtf8(allowed))) << allowed;
}

TEST(ReceivedAttachmentsTest, Describing)
{
    EXPECT_TRUE(describeReceivedAttachments(ReceivedMailMessage("Subject: plain\r\n\r\nNo attachments.\r\n")).isEmpty());
    EXPECT_TRUE(describeReceivedAttachments(ReceivedMailMessage()).isEmpty());
    // An inline image is no attachment.
    EXPECT_TRUE(describeReceivedAttachments(message({{"Content-Type: image/png\r\nContent-Disposition: inline; "
                                                      "filename=\"a.png\"\r\n", "x"}}))
                    .isEmpty());

    struct Case {
        const char* what;
        ReceivedMailMessage message;
        // The values stand in the order fetch id, file name, media type, size; {} means that the
        // message did not state the value.
        ReceivedMailAttachment expected;
    };
    // The first case has four bytes of data but states size=1234, and 1234 is reported: the size
    // is the sender's claim and not a measurement. A size that is no number, such as "oops",
    // counts as not stated. In the path case the header holds doubled backslashes, which a quoted
    // string unescapes to single ones before the path is cut off. The nested case gives "2.2", the
    // second part inside the second part, while a message without parts is "1" itself.
    const Case cases[] = {
        {"with a stated size",
         message({attachment("attachment; filename=\"report.pdf\"; size=1234", "%PDF", "application/pdf")}),
         {QStringLiteral("2"), QStringLiteral("report.pdf"), QStringLiteral("application/pdf"), 1234}},
        {"an RFC 2231 name",
         message({attachment("attachment; filename*=UTF-8''Gr%C3%BC%C3%9Fe%20aus%20K%C3%B6ln.txt", "x")}),
         {QStringLiteral("2"), QStringLiteral("Grüße aus Köln.txt"), QStringLiteral("application/octet-stream"), {}}},
        {"an encoded-word name in the Content-Type",
         message({{"Content-Type: text/plain; name=\"=?UTF-8?B?0J/RgNC40LLQtdGCLnR4dA==?=\"\r\n"
                   "Content-Disposition: attachment\r\n", "x"}}),
         {QStringLiteral("2"), QStringLiteral("Привет.txt"), QStringLiteral("text/plain"), {}}},
        {"a path and leading dots in the name",
         message({attachment("attachment; filename=\"..\\\\..\\\\.profile\"", "x")}),
         {QStringLiteral("2"), QStringLiteral("profile"), QStringLiteral("application/octet-stream"), {}}},
        {"no name and no Content-Type",
         message({{"Content-Disposition: attachment; size=oops\r\n", "x"}}),
         {QStringLiteral("2"), QStringLiteral("attachment"), {}, {}}},
        {"nested below an alternative",
         ReceivedMailMessage("MIME-Version: 1.0\r\n"
                             + multipart({{"Content-Type: text/plain\r\n", "Hi"},
                                          {"Content-Type: multipart/mixed; boundary=\"in\"\r\n",
                                           multipartBody({{"Content-Type: text/plain\r\n", "a"},
                                                          attachment("attachment; filename=deep.bin", "x")},
                                                         "in")}})),
         {QStringLiteral("2.2"), QStringLiteral("deep.bin"), QStringLiteral("application/octet-stream"), {}}},
        {"a message that is one attachment",
         ReceivedMailMessage("MIME-Version: 1.0\r\n" + attachmentHeaders("attachment; filename=whole.zip",
                                                                         "application/zip")
                             + "\r\n" + QByteArray("PK").toBase64() + "\r\n"),
         {QStringLiteral("1"), QStringLiteral("whole.zip"), QStringLiteral("application/zip"), {}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(only(c.message), c.expected) << c.what;
}

TEST(ReceivedAttachmentsTest, AnAttachedMessageIsOneAttachment)
{
    // The inner message uses boundary b1 because the outer one uses b0; with the same boundary,
    // the inner delimiters would end the outer part early.
    const QByteArray inner = "From: b@example.test\r\nSubject: inner\r\nMIME-Version: 1.0\r\n"
                             + multipart({{"Content-Type: text/plain\r\n", "inner text"},
                                          attachment("attachment; filename=inner.pdf", "%PDF")},
                                         "b1");
    const ReceivedMailMessage m =
        message({{"Content-Type: message/rfc822\r\nContent-Disposition: attachment; filename=fwd.eml\r\n", inner}});
    // The check for a single entry in only() also proves that inner.pdf is not listed: the walk
    // stops at an attached message and does not enter its parts.
    const ReceivedMailAttachment fwd = only(m);
    EXPECT_EQ(fwd.fileName, QStringLiteral("fwd.eml"));
    EXPECT_EQ(fwd.mediaType, QStringLiteral("message/rfc822"));
    // Decoding the part gives the whole inner message as bytes, headers included, so it can be
    // saved as an .eml file.
    const QByteArray bytes = decodeReceivedAttachment(m, fwd);
    EXPECT_TRUE(bytes.contains("Subject: inner")) << bytes.toStdString();
    EXPECT_TRUE(bytes.contains("inner text"));
}

TEST(ReceivedAttachmentsTest, AtMostAHundred)
{
    auto withCount = [](int count) {
        QList<Part> parts;
        for (int i = 1; i <= count; ++i)
            parts.append(attachment("attachment; filename=f" + QByteArray::number(i) + ".txt", "x"));
        return message(parts);
    };
    // One hundred is still accepted. One more makes the whole call throw, so a caller gets no
    // shortened list that hides the rest.
    const QList<ReceivedMailAttachment> hundred = describeReceivedAttachments(withCount(100));
    ASSERT_EQ(hundred.size(), 100);
    EXPECT_EQ(hundred.back().fetchId, QStringLiteral("101"));
    EXPECT_EQ(hundred.back().fileName, QStringLiteral("f100.txt"));
    EXPECT_EQ(failureOf([&] { describeReceivedAttachments(withCount(101)); }),
              QStringLiteral("Email contains too many attachments."));
}

TEST(ReceivedAttachmentsTest, Decoding)
{
    // The explicit length is needed because the data starts with a zero byte, where a C string
    // would end.
    const QByteArray data("\x00\x01binary\xff data", 14);
    const ReceivedMailMessage m = message({attachment("attachment; filename=data.bin", data),
                                           attachment("attachment; filename=run.exe", "MZ")});
    // The blocked file is listed like the other one. It is refused only when its content is asked
    // for, so a user can still see that it was sent.
    const QList<ReceivedMailAttachment> list = describeReceivedAttachments(m);
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(decodeReceivedAttachment(m, list[0]), data);

    EXPECT_EQ(failureOf([&] { decodeReceivedAttachment(m, list[1]); }),
              QStringLiteral("Executable attachments are blocked."));
    // The message has parts 1 to 3, so number 7 finds nothing. This stands for a description that
    // outlived the message it was made from, as does the empty message in the next check.
    ReceivedMailAttachment moved = list[0];
    moved.fetchId = QStringLiteral("7");
    EXPECT_EQ(failureOf([&] { decodeReceivedAttachment(m, moved); }), QStringLiteral("Attachment is no longer available."));
    EXPECT_EQ(failureOf([&] { decodeReceivedAttachment(ReceivedMailMessage(), list[0]); }),
              QStringLiteral("Attachment is no longer available."));

    // A stated size over the limit is refused before anything is decoded.
    ReceivedMailAttachment declared = list[0];
    declared.size = kMaxReceivedAttachmentBytes + 1;
    EXPECT_EQ(failureOf([&] { decodeReceivedAttachment(m, declared); }),
              QStringLiteral("Attachment exceeds the safe size limit."));
    // The limit itself is allowed, and a stated size that differs from the real one is no error:
    // the few bytes of data still come back unchanged.
    declared.size = kMaxReceivedAttachmentBytes;
    EXPECT_EQ(decodeReceivedAttachment(m, declared), data);
}

TEST(ReceivedAttachmentsTest, DecodedSizeLimit)
{
    // Without a stated size the limit has to be applied to the decoded data. Base64 makes the body
    // about a third longer, so a check of the encoded length against the same limit would wrongly
    // refuse the first of the two sizes.
    for (const qint64 size : {kMaxReceivedAttachmentBytes, kMaxReceivedAttachmentBytes + 1}) {
        const ReceivedMailMessage m = message({attachment("attachment; filename=big.bin", QByteArray(size, 'b'))});
        const ReceivedMailAttachment big = only(m);
        EXPECT_FALSE(big.size.has_value());
        if (size == kMaxReceivedAttachmentBytes)
            EXPECT_EQ(decodeReceivedAttachment(m, big).size(), size);
        else
            EXPECT_EQ(failureOf([&] { decodeReceivedAttachment(m, big); }),
                      QStringLiteral("Attachment exceeds the safe size limit."));
    }
}

}  // namespace
