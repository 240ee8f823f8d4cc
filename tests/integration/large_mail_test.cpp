// Mail at real size against a real Dovecot: a message over the literal cap is
// read past and listed from its parts, as the whole message would be.

#include "tests/integration/dovecot_service_fixture.h"

#include "core/json.h"
#include "data/mail/mime/mime_mapping.h"

#include <QRandomGenerator>

namespace {

using testutil::failureOf;

class LargeMailOnDovecot : public DovecotServiceTest {};

QByteArray noise(qsizetype bytes)
{
    QByteArray data(bytes, Qt::Uninitialized);
    QRandomGenerator generator(bytes);
    for (char& c : data)
        c = char(generator.generate() & 0xff);
    return data;
}

// A part of `bytes` bytes base64-encoded, with the boundary's line before it.
QByteArray filler(const QByteArray& boundary, const QByteArray& type, qsizetype bytes)
{
    return "--" + boundary + "\r\nContent-Type: " + type + "\r\nContent-Transfer-Encoding: base64\r\n\r\n"
           + noise(bytes).toBase64() + "\r\n";
}

SeedMessage raw(QByteArray head, QByteArray body, QStringList flags = {})
{
    SeedMessage message;
    message.raw = "From: Sam Sender <sam@sender.test>\r\nTo: alice@example.test, Bo <bo@example.test>\r\n"
                  "Cc: cc@example.test\r\nDate: Tue, 05 Mar 2024 10:15:00 +0100\r\nMIME-Version: 1.0\r\n"
                  + head + "\r\n" + body;
    message.flags = std::move(flags);
    return message;
}

// Messages of the shapes mail comes in, each larger than the cap below only
// by parts that are not text.
QList<SeedMessage> shapes()
{
    QList<SeedMessage> out;
    SeedMessage attached;
    attached.subject = QStringLiteral("Grüße, with a file");
    attached.textBody = QStringLiteral("Plain text & an attachment.");
    attached.attachments = {{QStringLiteral("report.pdf"), QStringLiteral("application/pdf"), noise(20000), {}}};
    attached.flags = {QStringLiteral("\\Seen")};
    out << attached;

    SeedMessage alternative;
    alternative.subject = QStringLiteral("Both kinds");
    alternative.textBody = QStringLiteral("The plain part.");
    alternative.htmlBody = QStringLiteral("<p>The <b>HTML</b> part.</p>");
    alternative.attachments = {{QStringLiteral("photo.jpg"), QStringLiteral("image/jpeg"), noise(20000), {}},
                               {QStringLiteral("logo.png"), QStringLiteral("image/png"), noise(3000), QStringLiteral("logo@x")}};
    alternative.flags = {QStringLiteral("\\Flagged")};
    out << alternative;

    out << raw("Subject: =?utf-8?q?Blank_plain=2C_HTML_in_base64?=\r\nContent-Type: multipart/alternative; boundary=\"a\"\r\n",
               "--a\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n   \r\n"
               "--a\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                   + QByteArray("<p>Only &amp; the HTML</p>").toBase64() + "\r\n" + filler("a", "image/png", 20000)
                   + "--a--\r\n");

    out << raw("Subject: Forwarded as it was\r\nContent-Type: multipart/mixed; boundary=\"f\"\r\n",
               "--f\r\nContent-Type: message/rfc822\r\n\r\n"
               "From: Old <old@sender.test>\r\nSubject: The original\r\nMIME-Version: 1.0\r\n"
               "Content-Type: multipart/mixed; boundary=\"g\"\r\n\r\n"
               "--g\r\nContent-Type: text/plain; charset=ISO-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
               "Sch=F6ne Gr=FC=DFe aus K=F6ln\r\n"
                   + filler("g", "application/octet-stream", 20000) + "--g--\r\n--f--\r\n",
               {QStringLiteral("\\Seen"), QStringLiteral("\\Flagged")});

    out << raw("Subject: Text attached, HTML shown\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n",
               "--m\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Disposition: attachment; filename=\"notes.txt\"\r\n\r\n"
               "Attached notes, not the body.\r\n"
               "--m\r\nContent-Type: text/html; charset=utf-8\r\nContent-Disposition: inline\r\n\r\n"
               "<div>The body is here.</div>\r\n"
                   + filler("m", "application/zip", 20000) + "--m--\r\n");

    out << raw("Subject: Related pictures\r\nList-Unsubscribe: <mailto:leave@list.test>\r\n"
               "Content-Type: multipart/alternative; boundary=\"r1\"\r\n",
               "--r1\r\nContent-Type: text/plain; charset=windows-1252\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
               "Price: 5\x80 today\r\n"
               "--r1\r\nContent-Type: multipart/related; boundary=\"r2\"\r\n\r\n"
               "--r2\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Price: <img src=\"cid:a\"></p>\r\n"
                   + filler("r2", "image/gif", 20000) + "--r2--\r\n--r1--\r\n");
    return out;
}

// What fetching a message apart gives is what the whole message gives: the
// same record, field for field, for every shape.
TEST_F(LargeMailOnDovecot, MessagesListedFromTheirPartsReadAsWholeOnes)
{
    const QString folder = QStringLiteral("Shapes");
    const QList<SeedMessage> seeded = shapes();
    mailseed::appendMessages(server(), alice(), folder, seeded);
    for (const qint64 size : sizes(folder))
        ASSERT_GT(size, 16384);

    const MailFetchPage whole = runTask(service.fetchFolderPage(account(), folder, 50));
    CpanelMailServiceOptions lowCap;
    lowCap.imapLimits.maxLiteralBytes = 16384;  // every message over it, every header and text part under
    const MailFetchPage apart = runTask(CpanelMailService(lowCap).fetchFolderPage(account(), folder, 50));
    ASSERT_EQ(whole.items.size(), seeded.size());
    ASSERT_EQ(apart.items.size(), seeded.size());
    EXPECT_EQ(apart.totalCount, whole.totalCount);
    for (qsizetype i = 0; i < whole.items.size(); ++i) {
        SCOPED_TRACE(whole.items[i].subject().toStdString());
        EXPECT_FALSE(whole.items[i].body().isEmpty());
        EXPECT_EQ(jsonText(apart.items[i].toJson()).toStdString(), jsonText(whole.items[i].toJson()).toStdString());
    }
}

// A 70 MB message lists with its text; the attachments screen says it is too
// large for it, as it does for anything over its own bound.
TEST_F(LargeMailOnDovecot, AMessageOverTheCapListsAndOpens)
{
    const QString folder = QStringLiteral("Large");
    SeedMessage big;
    big.subject = QStringLiteral("The whole film");
    big.textBody = QStringLiteral("Here it is, all of it.");
    big.attachments = {{QStringLiteral("film.mp4"), QStringLiteral("video/mp4"), noise(52'000'000), {}}};
    SeedMessage before = mailseed::numberedMessages(1, QStringLiteral("Before")).front();
    SeedMessage after = mailseed::numberedMessages(1, QStringLiteral("After")).front();
    mailseed::appendMessages(server(), alice(), folder, {before, big, after});
    ASSERT_GT(sizes(folder).at(1), 70'000'000);
    ASSERT_GT(sizes(folder).at(1), ImapFramer::defaultMaxLiteralBytes);

    const MailFetchPage page = runTask(service.fetchFolderPage(account(), folder, 50));
    ASSERT_EQ(page.items.size(), 3);
    EXPECT_EQ(page.items[0].subject(), QStringLiteral("After 1"));
    EXPECT_EQ(page.items[2].subject(), QStringLiteral("Before 1"));
    const MailItem& film = page.items[1];
    EXPECT_EQ(film.subject(), QStringLiteral("The whole film"));
    EXPECT_EQ(film.senderAddress(), QStringLiteral("sam@sender.test"));
    EXPECT_EQ(film.body(), QStringLiteral("Here it is, all of it."));
    EXPECT_TRUE(film.unread());
    EXPECT_EQ(uidsWith(folder, QStringLiteral("SEEN")), QList<quint32>{});  // listing reads nothing

    // Opening it marks it read, by its UID as for any message.
    runTask(service.setRead(account(), film, true));
    EXPECT_EQ(uidsWith(folder, QStringLiteral("SEEN")), QList<quint32>{quint32(film.uid().value_or(0))});

    // Refused on its reported size, before any of it is downloaded.
    const std::exception_ptr attachments = failureOf(service.fetchSafeAttachmentMessage(account(), film));
    EXPECT_EQ(textOf(attachments),
              QStringLiteral("FormatException: Attachment preview unavailable: email size is unknown or too large."));
}

// Prose of at least `bytes` bytes, the same lines at every size.
QByteArray prose(qsizetype bytes)
{
    const QByteArray line = "The quick brown fox jumps over the lazy dog, again and again and again.\r\n";
    return line.repeated(bytes / line.size() + 1);
}

// A record as it reads, whatever UID the message was stored under.
std::string readAs(const MailItem& item)
{
    MailItem::Fields fields = item.fields();
    fields.uid.reset();
    return jsonText(MailItem(std::move(fields)).toJson()).toStdString();
}

// A 72 MB text message, and a forward with no text of its own around a
// single-part message of 72 MB, list as their 1 MiB twins do: the record
// keeps the same text of each.
TEST_F(LargeMailOnDovecot, LargeTextListsAsItsSmallTwin)
{
    const QString folder = QStringLiteral("Text");
    const auto text = [](qsizetype bytes) {
        return raw("Subject: A long text\r\nMessage-ID: <text@sender.test>\r\nContent-Type: text/plain; charset=utf-8\r\n",
                   prose(bytes));
    };
    const auto forward = [](qsizetype bytes) {
        return raw("Subject: Fwd: A long text\r\nMessage-ID: <forward@sender.test>\r\n"
                   "Content-Type: multipart/mixed; boundary=\"f\"\r\n",
                   "--f\r\nContent-Type: message/rfc822\r\n\r\nFrom: Old <old@sender.test>\r\nSubject: A long text\r\n"
                   "Content-Type: text/plain; charset=utf-8\r\n\r\n"
                       + prose(bytes) + "\r\n--f--\r\n");
    };
    mailseed::appendMessages(server(), alice(), folder,
                             {text(1 << 20), text(72'000'000), forward(1 << 20), forward(72'000'000)});
    const QList<qint64> stored = sizes(folder);
    ASSERT_GT(stored.at(1), ImapFramer::defaultMaxLiteralBytes);
    ASSERT_GT(stored.at(3), ImapFramer::defaultMaxLiteralBytes);

    const MailFetchPage page = runTask(service.fetchFolderPage(account(), folder, 50));
    ASSERT_EQ(page.items.size(), 4);
    // Newest first: the large forward, its twin, the large text, its twin.
    EXPECT_GT(page.items[2].body().size(), kMaxStoredBodyLength - 100);
    EXPECT_EQ(readAs(page.items[2]), readAs(page.items[3]));
    EXPECT_GT(page.items[0].body().size(), kMaxStoredBodyLength - 100);
    EXPECT_EQ(readAs(page.items[0]), readAs(page.items[1]));
}

}  // namespace
