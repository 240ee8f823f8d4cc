// Whatever a server sends as a message, mapping it must give a record that
// the list can show and the folder cache can store and read back unchanged.
#include "core/json.h"
#include "data/mail/mime/mime_mapping.h"
#include "data/mail/records/mail_item.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace {

// Prints what broke and aborts, so a failed check ends the run as a crash on the current input.
// Since it never returns, code after a failed test may rely on the tested condition, and the catch
// blocks below need no return of their own.
[[noreturn]] void fail(const char* what, const QString& detail = {})
{
    std::fprintf(stderr, "mime_mapping_fuzz: %s %s\n", what, detail.toUtf8().constData());
    std::abort();
}

// NUL and unpaired surrogates break display, search and the UTF-8 store.
void checkText(const char* field, const QString& text)
{
    // Walks UTF-16 code units, not characters. A character outside the basic plane takes two
    // units, a high surrogate followed by a low one, and the loop takes such a pair in one step.
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c.isNull())
            fail("NUL in", QString::fromLatin1(field));
        if (c.isHighSurrogate()) {
            // The bounds test comes first, so a high surrogate in the last position counts as
            // unpaired and nothing is read past the end.
            if (i + 1 >= text.size() || !text[i + 1].isLowSurrogate())
                fail("lone high surrogate in", QString::fromLatin1(field));
            // Skips the low half just matched; otherwise the next pass would report it as a lone
            // low surrogate. For the units D83D DE00 the loop looks at index 0, accepts the pair
            // and goes on at index 2.
            ++i;
        } else if (c.isLowSurrogate()) {
            fail("lone low surrogate in", QString::fromLatin1(field));
        }
    }
}

const QString kAccount = QStringLiteral("me@example.com");
const QString kMailbox = QStringLiteral("Archive/2024");

}  // namespace

// Maps the same message twice, with the quick reader allowed and then refused, compares the two
// records, checks the first against the rules for a stored mail and finally sends it through JSON
// and back.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The whole input is the message; its first byte also picks the FETCH
    // extras, so corpus files stay readable .eml files.
    const uint8_t pick = size > 0 ? data[0] : 0;
    FetchedMimeMessage message;
    // Bit 7 leaves the uid out. Otherwise it is 2^32 - 1, the top of IMAP's unsigned 32-bit range,
    // which a signed 32-bit integer would not hold.
    message.uid = (pick & 0x80) ? std::optional<qint64>() : std::optional<qint64>(4'294'967'295LL);
    if (pick & 1)
        message.flags.append(QStringLiteral("\\Seen"));
    // The blanks and lower case are deliberate: the starred check below expects this spelling to
    // count as flagged all the same.
    if (pick & 2)
        message.flags.append(QStringLiteral(" \\flagged "));
    static const QString kDates[] = {
        QString(), QStringLiteral("17-Jul-1996 02:44:25 -0700"), QStringLiteral("\"01-Jan-1970 00:00:00 +0000\""),
        QStringLiteral("31-Dec-9999 23:59:59 -1200"), QStringLiteral("not a date"),
        QStringLiteral(" 5-Mar-2024 09:07:00 +1400"), QStringLiteral("2024-03-05T09:07:00.123456Z"),
        QStringLiteral("\"")};
    // Bits 2 to 4 choose one of the eight dates, so the mask cannot index past the table. A
    // message starting with "F" (0x46) gets (0x46 >> 2) & 7 = 1, the 1996 date; bit 1 also makes
    // it flagged, and with bit 0 clear it stays unread.
    message.internalDate = kDates[(pick >> 2) & 7];
    message.raw = QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const std::optional<qint64> uidValidity = (pick & 0x20) ? std::optional<qint64>() : std::optional<qint64>(7);

    MailItem item;
    try {
        item = mapMimeMessage(message, kAccount, kMailbox, uidValidity);
    } catch (const std::exception& error) {
        fail("exception escaped:", QString::fromUtf8(error.what()));
    } catch (...) {
        fail("unknown exception escaped");
    }

    // Messages the quick reader takes must map exactly as GMime maps them.
    setQuickMimeReaderAllowed(false);
    const MailItem full = mapMimeMessage(message, kAccount, kMailbox, uidValidity);
    // The switch outlives this call. Left off, the next input's first mapping would also bypass
    // the quick reader, and the comparison would set GMime against itself.
    setQuickMimeReaderAllowed(true);
    if (!(full.fields() == item.fields()))
        fail("the quick reader and GMime disagree:",
             QString::fromUtf8(jsonBytes(item.toJson())) + QLatin1String(" / ") + QString::fromUtf8(jsonBytes(full.toJson())));

    if (item.subject().isEmpty())
        fail("empty subject");
    if (item.subject() != item.subject().trimmed())
        fail("subject not trimmed");
    if (item.body() != item.body().trimmed())
        fail("body not trimmed");
    if (item.htmlBody().size() > kMaxStoredHtmlBodyLength)
        fail("htmlBody too long:", QString::number(item.htmlBody().size()));
    if (item.sender().isEmpty())
        fail("empty sender");
    // The uid and uidValidity must come back as passed in, and one that was absent must stay
    // absent rather than turn into a default such as 0.
    if (item.uid() != message.uid || item.uidValidity() != uidValidity || item.mailboxPath() != kMailbox
        || item.remoteId().has_value())
        fail("identity fields not as given");
    if (item.unread() != !(pick & 1) || item.starred() != bool(pick & 2))
        fail("flags not as fetched");
    // A display time must exist exactly when sentAt does. The test is true, and fails, in both bad
    // cases: sentAt set with an empty time, or no sentAt with a time text.
    if (item.sentAt().has_value() == item.time().isEmpty())
        fail("time and sentAt disagree");

    checkText("subject", item.subject());
    checkText("body", item.body());
    checkText("htmlBody", item.htmlBody());
    checkText("sender", item.sender());
    checkText("senderAddress", item.senderAddress());
    checkText("replyToAddress", item.replyToAddress());
    checkText("messageId", item.messageId());
    checkText("inReplyTo", item.inReplyTo());
    checkText("references", item.references());
    checkText("listUnsubscribe", item.listUnsubscribe());
    checkText("listId", item.listId());
    for (const QString& address : item.toAddresses())
        checkText("toAddresses", address);
    for (const QString& address : item.ccAddresses())
        checkText("ccAddresses", address);

    // Through the folder cache's bytes and back, as a stored folder is read.
    MailItem back;
    try {
        // Goes through serialized bytes rather than handing the Json value straight over, so
        // anything lost in writing or parsing the text shows up too.
        back = MailItem::fromJson(parseJson(jsonBytes(item.toJson())));
    } catch (const std::exception& error) {
        fail("stored record does not read back:", QString::fromUtf8(error.what()));
    }
    // Identity is compared apart from the fields and ahead of them, so a changed one is reported
    // with its new value.
    if (back.identity() != item.identity())
        fail("identity changed through JSON:", back.identity());
    if (!(back.fields() == item.fields()))
        fail("fields changed through JSON");
    return 0;
}
