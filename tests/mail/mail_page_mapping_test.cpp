/*
 * Checks how fetched messages are turned into mail items in batches on a worker, and how reading
 * is held back when too much waits. Messages go in under their sequence number, finish() or
 * abandon() is run to its end, and the results and the recorded pause signals are compared.
 * Message sizes are picked to land on one side of the batch and backlog limits.
 */
#include "data/mail/service/mail_page_mapping.h"

#include "tests/support/coro.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace {

// Builds a minimal raw mail: one header, the blank line, then the body. The few header bytes come
// on top of bodyBytes.
FetchedMimeMessage message(quint32 uid, qsizetype bodyBytes)
{
    return {.uid = uid,
            .flags = {QStringLiteral("\\Seen")},
            .raw = "Subject: Message " + QByteArray::number(uid) + "\r\n\r\n" + QByteArray(bodyBytes, 'x')};
}

// While a batch is on the worker, what waits behind it may pass the backlog
// only once: then reading pauses, until the worker takes the next batch.
TEST(MailPageMapping, ReadingPausesWhileTheBacklogIsFull)
{
    QList<bool> paused;
    MailPageMapping mapping(QStringLiteral("me@example.com"), QStringLiteral("INBOX"), 7,
                            [&paused](bool on) { paused.append(on); });
    const qsizetype tenMiB = 10 * 1024 * 1024;
    mapping.add(1, message(101, tenMiB));  // straight to the worker
    mapping.add(2, message(102, tenMiB));
    EXPECT_TRUE(paused.isEmpty());
    mapping.add(3, message(103, tenMiB));  // 20 MiB waiting
    EXPECT_EQ(paused, QList<bool>{true});
    EXPECT_GT(mapping.backlogBytes(), MailPageMapping::kBacklogBytes);
    mapping.add(2, message(999, 1));  // given before: ignored

    runTask(mapping.finish());
    // One pause and one resume, in that order: the signal is sent on a change, not for each
    // message.
    EXPECT_EQ(paused, (QList<bool>{true, false}));
    EXPECT_EQ(mapping.backlogBytes(), 0);
    ASSERT_EQ(mapping.mapped().size(), 3);
    for (quint32 sequence = 1; sequence <= 3; ++sequence) {
        const MailItem& item = mapping.mapped().value(sequence);
        EXPECT_EQ(item.uid(), 100 + sequence);
        EXPECT_EQ(item.subject(), QStringLiteral("Message %1").arg(100 + sequence));
        // The 10 MiB body is cut to the stored limit.
        EXPECT_EQ(item.body().size(), kMaxStoredBodyLength);
        EXPECT_FALSE(item.unread());
    }
}

// Ordinary mail waits until a batch is worth a trip to the worker, or the page is done.
TEST(MailPageMapping, SmallMessagesGoInOneBatchAtTheEnd)
{
    QList<bool> paused;
    MailPageMapping mapping(QStringLiteral("me@example.com"), QStringLiteral("INBOX"), 7,
                            [&paused](bool on) { paused.append(on); });
    for (quint32 sequence = 1; sequence <= 30; ++sequence)
        mapping.add(sequence, message(100 + sequence, 100 * 1024));
    // Gives a batch sent too early the chance to come back and be noticed.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_TRUE(mapping.mapped().isEmpty());
    // The bodies alone are 3,072,000 bytes; the headers push the total above that.
    EXPECT_GT(mapping.backlogBytes(), 30 * 100 * 1024);
    runTask(mapping.finish());
    EXPECT_EQ(mapping.mapped().size(), 30);
    EXPECT_TRUE(paused.isEmpty());
}

TEST(MailPageMapping, AbandonedItKeepsNothingAndResumesReading)
{
    QList<bool> paused;
    MailPageMapping mapping(QStringLiteral("me@example.com"), QStringLiteral("INBOX"), 7,
                            [&paused](bool on) { paused.append(on); });
    // The same load as in the first test, so reading is paused when abandon() runs.
    for (quint32 sequence = 1; sequence <= 3; ++sequence)
        mapping.add(sequence, message(100 + sequence, 10 * 1024 * 1024));
    runTask(mapping.abandon());
    EXPECT_EQ(paused, (QList<bool>{true, false}));
    EXPECT_TRUE(mapping.mapped().isEmpty());
    // After abandon() a new message is not taken, so its number stays unknown.
    mapping.add(4, message(104, 10));
    EXPECT_FALSE(mapping.has(4));
}

}  // namespace
