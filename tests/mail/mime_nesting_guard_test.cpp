#include "data/mail/mime/mime_nesting_guard.h"

#include "data/mail/mime/gmime_handles.h"
#include "data/mail/mime/mime_mapping.h"
#include "data/mail/mime/received_mail_attachments.h"
#include "tests/support/mime_reading.h"
#include "tests/support/nested_mime.h"
#include "tests/support/nesting_check.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <optional>

namespace {

using nestedmime::Container;

struct Case {
    const char* name;
    QByteArray raw;
    std::optional<QByteArray> kept;  // what GMime is given; none: the message as it is
};

// The message up to and including `marker`.
QByteArray upTo(const QByteArray& raw, const QByteArray& marker)
{
    const qsizetype at = raw.indexOf(marker);
    EXPECT_GE(at, 0) << marker.toStdString();
    return raw.left(at + marker.size());
}

QByteArray parts(int count, const QByteArray& each)
{
    QByteArray body = "Content-Type: multipart/mixed; boundary=w\r\n\r\n";
    for (int i = 0; i < count; ++i)
        body += "--w\r\n" + each + "\r\n";
    return body + "--w--\r\n";
}

std::vector<Case> cases()
{
    const QByteArray chain65 = nestedmime::message(65);
    const QByteArray messages65 = nestedmime::message(65, Container::message);
    const QByteArray digests33 = nestedmime::message(33, Container::digest);
    // Nesting closed by an enclosing boundary does not add up: 40 levels,
    // closed all at once, then 40 more.
    QByteArray twice = "Content-Type: multipart/mixed; boundary=top\r\n\r\n--top\r\n";
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 40; ++i)
            twice += "Content-Type: multipart/mixed; boundary=r" + QByteArray::number(i) + "\r\n\r\n--r"
                     + QByteArray::number(i) + "\r\n";
        twice += "\r\ntext\r\n--top\r\n";
    }
    // The same boundary at every level: the innermost open one matches first.
    const QByteArray sameLevel = "Content-Type: multipart/mixed; boundary=s\r\n\r\n--s\r\n";
    const QByteArray same = sameLevel.repeated(70) + "\r\ndeep\r\n--s--\r\n";
    // Headers that an enclosing boundary ends still name a multipart, whose
    // content begins at that boundary: it has no parts, and the next begins.
    QByteArray cutShort = "Content-Type: multipart/mixed; boundary=c\r\n\r\n--c\r\n";
    for (int i = 0; i < 70; ++i)
        cutShort += "Content-Type: multipart/mixed; boundary=d" + QByteArray::number(i) + "\r\n--c\r\n";
    // GMime leaves out a part with no header that a boundary cuts short, and an
    // attached message with nothing in it: neither goes a level deeper.
    QByteArray headerless = nestedmime::message(65);
    headerless.replace("Content-Type: text/plain\r\n\r\nDeep text", "Content-Typ");
    // A last part that the message's end cuts short, at the cap: GMime keeps
    // it unless what there is of its last line could still be a header name.
    const auto endingIn = [](const QByteArray& tail) {
        QByteArray raw = nestedmime::message(65);
        raw.truncate(raw.indexOf("Content-Type: text/plain\r\n\r\nDeep text"));
        return raw + tail;
    };
    const QByteArray headerlessAtEnd = endingIn("Deep text");
    const QByteArray endedAtEnd = endingIn("Deep text\r\nmore\n");
    // The last line, with no line feed, is no boundary once a CR follows the
    // boundary: the digest at the cap has a part, a message a level below.
    QByteArray unendedLast;
    for (int i = 0; i < 64; ++i)
        unendedLast += QByteArray("Content-Type: multipart/mixed; boundary=s") + (i % 3 ? "\r\n" : "\n") + "\r\n--s"
                       + (i % 2 ? "\n" : "\r\n");
    unendedLast += "Content-Type: multipart/digest; boundary=s\r\n--s \r\n--s \r";
    QByteArray emptyMessage = nestedmime::message(64, Container::message);
    emptyMessage.replace("Content-Type: text/plain\r\n\r\nDeep text", "Content-Type: message/rfc822\r\n\r\n");
    return {
        {"a single part", "Subject: hi\r\n\r\nhello", std::nullopt},
        {"64 levels", nestedmime::message(64), std::nullopt},
        {"65 levels, cut where the 64th begins its parts", chain65, upTo(chain65, "boundary=\"b64\"\r\n\r\n")},
        {"64 attached messages", nestedmime::message(64, Container::message), std::nullopt},
        {"65 attached messages", messages65, upTo(messages65, "Subject: Level 64\r\nContent-Type: message/rfc822\r\n\r\n")},
        {"32 digests: 64 levels", nestedmime::message(32, Container::digest), std::nullopt},
        {"33 digests", digests33, upTo(digests33, "boundary=\"b32\"\r\n\r\n")},
        {"3,200 levels", nestedmime::message(3200), upTo(nestedmime::message(3200), "boundary=\"b64\"\r\n\r\n")},
        {"many parts side by side", parts(300, "Content-Type: text/plain\r\n\r\nx"), std::nullopt},
        {"multipart words in text", parts(100, "Content-Type: text/plain\r\n\r\nContent-Type: multipart/mixed; boundary=x\r\n\r\n--x"),
         std::nullopt},
        {"nesting closed and begun again", twice, std::nullopt},
        {"one boundary at every level", same, same.first(64 * sameLevel.size() + sameLevel.indexOf("--s"))},
        {"headers ended by an enclosing boundary", cutShort, std::nullopt},
        {"multiparts without a boundary have no parts",
         QByteArray("Content-Type: multipart/mixed; format=boundary\r\n\r\n").repeated(100) + "x", std::nullopt},
        {"a part with no header before the boundary at the cap", headerless, std::nullopt},
        {"a part with no header running to the end, at the cap", headerlessAtEnd,
         upTo(headerlessAtEnd, "boundary=\"b64\"\r\n\r\n")},
        {"a last part ending in what could be a header name", endingIn("Deep text\r\nmore"), std::nullopt},
        {"a last part whose last line ended, though it could be a header name", endedAtEnd,
         upTo(endedAtEnd, "boundary=\"b64\"\r\n\r\n")},
        {"a header, then the end in what could be a header name", endingIn("Subject: x\r\nmore"), std::nullopt},
        {"nothing after the last boundary", endingIn(""), std::nullopt},
        {"an empty attached message at the cap", emptyMessage, std::nullopt},
        {"a last line with a CR and no line feed below the cap", unendedLast,
         upTo(unendedLast, "multipart/digest; boundary=s\r\n")},
        {"the last Content-Type counts",
         QByteArray("Content-Type: multipart/mixed; boundary=l\r\nContent-Type: text/plain\r\n\r\n--l\r\n").repeated(70),
         std::nullopt},
    };
}

ParserOptionsPtr looseOptions()
{
    ParserOptionsPtr options(g_mime_parser_options_new());
    g_mime_parser_options_set_parameter_compliance_mode(options.get(), GMIME_RFC_COMPLIANCE_LOOSE);
    return options;
}

// The deepest level of GMime's tree, the message's own part at 0.
}  // namespace

TEST(MimeNestingGuard, CutsWhereTheMessageFirstNestsPastTheCap)
{
    ensureGMimeInitialized();
    const ParserOptionsPtr options = looseOptions();
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::optional<QByteArray> kept = mimeCutAtNestingLimit(c.raw, options.get());
        EXPECT_EQ(kept.has_value(), c.kept.has_value());
        if (kept && c.kept)
            EXPECT_EQ(kept->size(), c.kept->size()) << kept->right(80).toStdString();
        // GMime reads what is kept no deeper than the cap, and a message
        // left as it is no deeper either.
        if (c.raw.size() < 100'000)
            EXPECT_EQ(mimetest::treeDepth(c.raw, options.get()) > kMaxMimeDepth, kept.has_value());
        if (kept)
            EXPECT_LE(mimetest::treeDepth(*kept, options.get()), kMaxMimeDepth);
    }
}

TEST(MimeNestingGuard, DeepMessagesStillShowWhatLiesAboveTheCap)
{
    const auto map = [](const QByteArray& raw) {
        return mapMimeMessage({.uid = 1, .flags = {}, .internalDate = {}, .raw = raw}, QStringLiteral("me@example.com"),
                              QStringLiteral("INBOX"), 7);
    };
    EXPECT_EQ(map(nestedmime::message(64)).body(), QStringLiteral("Deep text"));
    EXPECT_EQ(map(nestedmime::message(65)).body(), QString());
    for (const int levels : {65, 3200, 50'000}) {
        const MailItem item = map(nestedmime::message(levels, Container::multipart, true));
        EXPECT_EQ(item.body(), QStringLiteral("Shallow text")) << levels;
        EXPECT_EQ(item.subject(), QStringLiteral("Nested")) << levels;
        EXPECT_EQ(item.senderAddress(), QStringLiteral("ann@example.org")) << levels;
    }
    EXPECT_EQ(map(nestedmime::message(64, Container::message)).body(), QStringLiteral("Deep text"));
    EXPECT_EQ(map(nestedmime::message(50'000, Container::message)).subject(), QStringLiteral("Nested"));
}

TEST(MimeNestingGuard, AttachmentsAboveTheCapAreListed)
{
    QByteArray raw = nestedmime::message(10'000, Container::multipart, true);
    raw.replace("Content-Type: text/plain\r\n\r\nShallow text",
                "Content-Type: text/plain\r\nContent-Disposition: attachment; filename=notes.txt\r\n\r\nShallow text");
    const ReceivedMailMessage message(raw);
    const QList<ReceivedMailAttachment> attachments = describeReceivedAttachments(message);
    ASSERT_EQ(attachments.size(), 1);
    EXPECT_EQ(attachments[0].fetchId, QStringLiteral("1"));
    EXPECT_EQ(attachments[0].fileName, QStringLiteral("notes.txt"));
    EXPECT_EQ(decodeReceivedAttachment(message, attachments[0]), "Shallow text");
}

static QByteArray sourceFile(const QString& path)
{
    QFile file(QStringLiteral(QP_SOURCE_DIR) + path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return file.readAll();
}

// Inputs of the nesting fuzz target (a first byte picking the cap, then the
// message) on which the guard and GMime once read a message apart.
TEST(MimeNestingGuard, ReadsAsGMimeDoesWhereTheyOnceParted)
{
    const char* const fixtures[] = {
        // At the program's cap: GMime built 65 levels the guard left, or one it cut at 64.
        "cap64-left-too-deep-6193.input",
        "cap64-left-too-deep-4954.input",
        "cap64-kept-too-deep-7841.input",
        "cap64-cut-within-9846.input",
        // At small caps, boundary lines ended CR CR LF or by a space and a bare CR.
        "cap1-left-too-deep-95.input",
        "cap1-cut-within-127.input",
        "cap1-kept-too-deep-717.input",
        "cap2-left-too-deep-417.input",
        // An attached message whose header block the end cuts short in what could be a header name.
        "cap1-cut-within-102.input",
    };
    for (const char* name : fixtures) {
        SCOPED_TRACE(name);
        const QByteArray input = sourceFile(QStringLiteral("/tests/mail/fixtures/nesting/") + QLatin1String(name));
        ASSERT_FALSE(input.isEmpty());
        const auto fault = mimetest::nestingGuardFault(input);
        EXPECT_FALSE(fault) << fault->what << " (GMime depth " << fault->depth << ")";
    }
    // And every input the fuzzer keeps.
    const QDir corpus(QStringLiteral(QP_SOURCE_DIR "/fuzz/corpus/mime_nesting"));
    int files = 0;
    for (const QString& name : corpus.entryList(QDir::Files)) {
        SCOPED_TRACE(name.toStdString());
        const auto fault = mimetest::nestingGuardFault(sourceFile(QStringLiteral("/fuzz/corpus/mime_nesting/") + name));
        EXPECT_FALSE(fault) << fault->what << " (GMime depth " << fault->depth << ")";
        ++files;
    }
    EXPECT_GT(files, 10);
}
