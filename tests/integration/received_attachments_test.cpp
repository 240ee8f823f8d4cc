// Loading a received message again for its attachments, against a real Dovecot.

#include "tests/integration/dovecot_service_fixture.h"

// Readable failures for the name lists.
static void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

using testutil::failureOf;

// Puts a message on the server, reads its record back through the service and loads the whole
// message again from that record. Failures come back as text, so a test can compare the exact
// sentence.
class AttachmentsOnDovecot : public DovecotServiceTest {
protected:
    // The record is read back from the server and not built by hand, because loading needs the UID
    // and UIDVALIDITY assigned there.
    MailItem stored(const SeedMessage& message, const QString& folder = QStringLiteral("INBOX"))
    {
        mailseed::appendMessage(server(), alice(), folder, message);
        return items(folder, 1).front();
    }
    ReceivedMailMessage load(const MailItem& item)
    {
        return runTask(service.fetchSafeAttachmentMessage(account(), item));
    }
    QString failureLoading(const MailItem& item)
    {
        return textOf(failureOf(service.fetchSafeAttachmentMessage(account(), item)));
    }
};

SeedAttachment file(const QString& name, QByteArray data, const QString& type = QStringLiteral("application/octet-stream"))
{
    SeedAttachment a;
    a.fileName = name;
    a.data = std::move(data);
    a.mimeType = type;
    return a;
}

TEST_F(AttachmentsOnDovecot, NamesTypesAndContents)
{
    // The literal's length comes from the array, so the zero byte in the middle does not cut it
    // short. Together with the 0xFF byte it shows that content passes through unchanged.
    const QByteArray pdf = QByteArrayLiteral("%PDF-1.4\x00\xff binary");
    SeedMessage message;
    message.attachments = {
        file(QStringLiteral("report.pdf"), pdf, QStringLiteral("application/pdf")),
        // Not ASCII, so the name goes RFC 2231 encoded and its backslashes arrive.
        file(QStringLiteral("C:\\Users\\Änne\\..\\..\\run.bat"), "@echo off"),
        file(QStringLiteral("bad\x01name\x1f.txt"), "x"),
        file(QStringLiteral("...hidden.txt"), "h"),
        file(QStringLiteral("Übersicht.TXT "), "ü"),
        file(QStringLiteral("setup.exe"), "MZ"),
    };
    const MailItem item = stored(message);
    const ReceivedMailMessage loaded = load(item);
    // Loading for attachments must not mark the message as read.
    EXPECT_EQ(uidsWith(QStringLiteral("INBOX"), QStringLiteral("SEEN")), QList<quint32>{});

    const QList<ReceivedMailAttachment> list = describeReceivedAttachments(loaded);
    QStringList names;
    QStringList blocked;
    for (const ReceivedMailAttachment& a : list) {
        names.append(a.fileName);
        // The check runs on the cleaned name, after the path in front of run.bat is gone.
        if (isBlockedReceivedFileName(a.fileName))
            blocked.append(a.fileName);
    }
    // What cleaning does: only the part after the last backslash stays, control characters become
    // underscores, and leading dots and the trailing space are dropped. The order of the message
    // is kept.
    EXPECT_EQ(names, (QStringList{QStringLiteral("report.pdf"), QStringLiteral("run.bat"),
                                  QStringLiteral("bad_name_.txt"), QStringLiteral("hidden.txt"),
                                  QStringLiteral("Übersicht.TXT"), QStringLiteral("setup.exe")}));
    EXPECT_EQ(blocked, (QStringList{QStringLiteral("run.bat"), QStringLiteral("setup.exe")}));
    ASSERT_EQ(list.size(), 6);
    EXPECT_EQ(list[0].mediaType, QStringLiteral("application/pdf"));
    EXPECT_EQ(decodeReceivedAttachment(loaded, list[0]), pdf);
    EXPECT_EQ(decodeReceivedAttachment(loaded, list[4]), QStringLiteral("ü").toUtf8());
    // A blocked file is still described, so it can be listed, but decoding it throws.
    EXPECT_THROW(decodeReceivedAttachment(loaded, list[5]), FormatException);

    // A message without attachments gives an empty list and not an error.
    EXPECT_TRUE(describeReceivedAttachments(load(stored(SeedMessage{}))).isEmpty());
}

TEST_F(AttachmentsOnDovecot, AtMostAHundredAttachments)
{
    // One message exactly at the limit and one just above it.
    for (const int count : {100, 101}) {
        SeedMessage message;
        for (int i = 1; i <= count; ++i)
            message.attachments.append(file(QStringLiteral("part-%1.txt").arg(i), "p"));
        const ReceivedMailMessage loaded = load(stored(message));
        try {
            EXPECT_EQ(describeReceivedAttachments(loaded).size(), 100) << count;
            // Reached only when nothing was thrown, so it fails if 101 attachments are accepted;
            // the check in the handler fails if 100 are refused.
            EXPECT_EQ(count, 100);
        } catch (const FormatException& error) {
            EXPECT_EQ(count, 101);
            EXPECT_EQ(error.message(), QStringLiteral("Email contains too many attachments."));
        }
    }
}

TEST_F(AttachmentsOnDovecot, WholeMessageOfAtMost24MiB)
{
    const QString folder = QStringLiteral("Big");
    const QByteArray head = "From: big@sender.test\r\nSubject: big\r\nMIME-Version: 1.0\r\n";
    SeedMessage fits;
    fits.raw = messageOfSize(kMaxReceivedMessageBytes, head);
    SeedMessage over;
    over.raw = messageOfSize(kMaxReceivedMessageBytes + 1, head);
    mailseed::appendMessages(server(), alice(), folder, {fits, over});
    // Confirms that the stored sizes lie exactly on the limit and one byte above it, as the two
    // loads below assume.
    ASSERT_EQ(sizes(folder), (QList<qint64>{kMaxReceivedMessageBytes, kMaxReceivedMessageBytes + 1}));
    const QList<MailItem> both = items(folder, 2);  // fetched whole: the service's own page limit is larger

    // The items come newest first, so the first one is the larger message that was appended last.
    EXPECT_EQ(failureLoading(both[0]),
              QStringLiteral("FormatException: Attachment preview unavailable: email size is unknown or too large."));
    // The limit itself is still allowed, and the message arrives complete.
    EXPECT_EQ(load(both[1]).raw().size(), kMaxReceivedMessageBytes);
}

TEST_F(AttachmentsOnDovecot, RecordsThatNoLongerNameTheMessage)
{
    SeedMessage message;
    message.attachments = {file(QStringLiteral("a.txt"), "a")};
    const MailItem item = stored(message, QStringLiteral("Work"));

    // Each change takes away one of the three things that locate a message: UID, UIDVALIDITY and
    // folder. Every lambda has its own type, so they are wrapped in std::function to share one
    // list.
    for (auto change : {std::function<void(MailItem::Fields&)>([](auto& f) { f.uid.reset(); }),
                        std::function<void(MailItem::Fields&)>([](auto& f) { f.uidValidity = 0; }),
                        std::function<void(MailItem::Fields&)>([](auto& f) { f.mailboxPath = QStringLiteral("  "); })}) {
        // A new copy for each round, so that one missing value alone causes the refusal.
        MailItem::Fields fields = item.fields();
        change(fields);
        EXPECT_EQ(failureLoading(MailItem(fields)),
                  QStringLiteral("FormatException: Cannot safely load attachments for this older message. Refresh first."));
    }
    expunge(QStringLiteral("Work"), quint32(*item.uid()));
    // The folder still has the recorded UIDVALIDITY but the UID is gone, which is reported as a
    // moved or deleted message. This has to come before the folder is recreated, since from then
    // on the changed UIDVALIDITY decides the answer.
    EXPECT_EQ(failureLoading(item), QStringLiteral("FormatException: Message was moved or deleted on server."));
    recreate(QStringLiteral("Work"));
    EXPECT_EQ(failureLoading(item),
              QStringLiteral("FormatException: Mailbox changed on server. Refresh the message before saving."));
}

}  // namespace
