// Whatever a server sends as a message, listing its attachments must give
// names that are safe to save under, and decoding must end in bytes within the
// limit or in one of the format errors, never anything else.
#include "core/errors.h"
#include "data/mail/mime/parsed_received_mail.h"
#include "data/mail/mime/received_mail_attachments.h"

#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace {

[[noreturn]] void fail(const char* what, const QString& detail = {})
{
    std::fprintf(stderr, "received_attachments_fuzz: %s %s\n", what, detail.toUtf8().constData());
    std::abort();
}

void checkFileName(const QString& name)
{
    if (name.isEmpty() || name.size() > kMaxReceivedFileNameLength)
        fail("file name empty or too long:", name);
    if (name.startsWith(u'.') || name != name.trimmed())
        fail("file name with a leading dot or blank:", name);
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar c = name[i];
        if (c.unicode() < 32 || c.unicode() == 127 || QStringView(u"/\\<>:\"|?*").contains(c))
            fail("unsafe character in file name:", name);
        if (c.isHighSurrogate() && (i + 1 >= name.size() || !name[i + 1].isLowSurrogate()))
            fail("lone high surrogate in file name");
        if (c.isLowSurrogate() && (i == 0 || !name[i - 1].isHighSurrogate()))
            fail("lone low surrogate in file name");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const ReceivedMailMessage message(QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    QList<ReceivedMailAttachment> attachments;
    try {
        attachments = describeReceivedAttachments(message);
    } catch (const FormatException&) {
        return 0;  // too many attachments
    } catch (const std::exception& error) {
        fail("exception escaped describing:", QString::fromUtf8(error.what()));
    }
    if (attachments.size() > kMaxReceivedAttachments)
        fail("too many attachments listed");
    // Parsed once for all of them, as the screen keeps it, so that a message
    // of a hundred parts is not parsed a hundred times.
    const ParsedReceivedMailMessage parsed(message);
    for (const ReceivedMailAttachment& attachment : attachments) {
        checkFileName(attachment.fileName);
        try {
            const QByteArray bytes = decodeReceivedAttachment(parsed, attachment);
            if (bytes.size() > kMaxReceivedAttachmentBytes)
                fail("decoded over the limit");
            if (isBlockedReceivedFileName(attachment.fileName))
                fail("blocked attachment decoded:", attachment.fileName);
        } catch (const FormatException&) {
        } catch (const std::exception& error) {
            fail("exception escaped decoding:", QString::fromUtf8(error.what()));
        }
    }
    return 0;
}
