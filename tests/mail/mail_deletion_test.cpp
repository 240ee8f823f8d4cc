/*
 * Checks two parts of deleting mail: matching the messages a user chose against freshly loaded
 * ones, and emptying the trash batch by batch. The matching tests build records with message() and
 * stale() and compare the identities that come back. The trash tests run emptyTrashInBatches()
 * against FakeTrash, which hands out pages, deletes from its own list and can be told to report
 * wrong numbers. The loop alternates fetching and deleting until a page comes back empty, and a
 * count that does not add up must stop it with an exception.
 */
#include "data/mail/records/mail_deletion.h"

#include "core/errors.h"
#include "tests/support/coro.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

// The body and the seconds of the date depend on the uid, so the records of a test differ even
// when the Message-ID is empty. Folder, validity and uid make up the identity the tests expect,
// for example "INBOX|7|2".
MailItem::Fields message(qint64 uid, const char* messageId = "", const char* path = "INBOX")
{
    MailItem::Fields f;
    f.uid = uid;
    f.uidValidity = 7;
    f.mailboxPath = QString::fromUtf8(path);
    f.messageId = QString::fromUtf8(messageId);
    f.senderAddress = QStringLiteral("ann@example.test");
    f.subject = QStringLiteral("Hello");
    f.body = QStringLiteral("Body %1").arg(uid);
    // Keeps the seconds between 0 and 59 for any positive uid: uid 61 gives 1 and uid 120 gives 0.
    f.sentAt = DateTime::utc(2024, 3, 5, 10, 0, int(uid % 60));
    return f;
}

// A stored record without its UID.
MailItem::Fields stale(MailItem::Fields f)
{
    f.uid.reset();
    f.uidValidity.reset();
    return f;
}

QStringList identities(const QList<MailItem>& items)
{
    QStringList out;
    for (const MailItem& item : items)
        out.append(item.identity());
    return out;
}

TEST(ReconcileDeletionTargetsTest, Matching)
{
    // The records have roles. 3 and 4 share a Message-ID and make a match ambiguous, 5 has none
    // and can be found just by its content, and 6 lies in another folder.
    const QList<MailItem> fresh = {
        MailItem(message(1, "<a@x>")),
        MailItem(message(2, "<b@x>")),
        MailItem(message(3, "<dup@x>")),
        MailItem(message(4, "<dup@x>")),
        MailItem(message(5)),
        MailItem(message(6, "<other@x>", "Archive")),
    };
    // Takes the fields by value, so a case changes its own copy.
    auto with = [](MailItem::Fields f, auto change) {
        change(f);
        return MailItem(std::move(f));
    };
    struct Case {
        const char* what;
        MailItem target;
        QStringList expected;
    };
    // A target with a uid is matched by uid and validity, and a contradicting Message-ID still
    // rules it out. There is no second attempt by Message-ID: uid 2 under validity 8 finds
    // nothing, although <b@x> and the sender agree. Without a uid, Message-ID and sender decide,
    // and failing a Message-ID, the date, sender, subject and body together. Where two candidates
    // fit, as with <dup@x>, none is chosen, since deleting the wrong message is worse than
    // deleting nothing.
    const Case cases[] = {
        {"same UID and validity", MailItem(message(2, "<b@x>")), {QStringLiteral("INBOX|7|2")}},
        {"same UID, other Message-ID", with(message(2), [](auto& f) { f.messageId = QStringLiteral("<z@x>"); }), {}},
        {"same UID, no Message-ID on the target", with(message(2), [](auto& f) { f.messageId.clear(); }),
         {QStringLiteral("INBOX|7|2")}},
        {"same UID, other validity", with(message(2, "<b@x>"), [](auto& f) { f.uidValidity = 8; }), {}},
        {"stale: by Message-ID and sender in any case",
         with(stale(message(1, "<a@x>")), [](auto& f) { f.senderAddress = QStringLiteral("ANN@example.test"); }),
         {QStringLiteral("INBOX|7|1")}},
        {"stale: Message-ID with another sender",
         with(stale(message(1, "<a@x>")), [](auto& f) { f.senderAddress = QStringLiteral("bob@example.test"); }), {}},
        {"stale: two candidates match", MailItem(stale(message(3, "<dup@x>"))), {}},
        {"stale: another folder", MailItem(stale(message(6, "<other@x>"))), {}},
        {"stale without Message-ID: date, sender, subject and body", MailItem(stale(message(5))),
         {QStringLiteral("INBOX|7|5")}},
        {"stale without Message-ID: the same moment in local time",
         with(stale(message(5)), [](auto& f) { f.sentAt = f.sentAt->toLocal(); }), {QStringLiteral("INBOX|7|5")}},
        {"stale without Message-ID: another body",
         with(stale(message(5)), [](auto& f) { f.body = QStringLiteral("x"); }), {}},
        {"stale without Message-ID: an empty body matches nothing",
         with(stale(message(5)), [](auto& f) { f.body.clear(); }), {}},
        {"stale without Message-ID or date", with(stale(message(5)), [](auto& f) { f.sentAt.reset(); }), {}},
        {"a UID of 0 counts as none", with(message(1, "<a@x>"), [](auto& f) { f.uid = 0; }),
         {QStringLiteral("INBOX|7|1")}},
    };
    // Each target is matched alone, so no row can use up a candidate that another row needs.
    for (const Case& c : cases)
        EXPECT_EQ(identities(reconcileDeletionTargets({c.target}, fresh)), c.expected) << c.what;

    // Fresh records without a UID are no candidates; one candidate is taken once.
    EXPECT_TRUE(reconcileDeletionTargets({MailItem(stale(message(9, "<n@x>")))}, {MailItem(stale(message(9, "<n@x>")))})
                    .isEmpty());
    // The first target finds message 1 through its Message-ID and the third finds it through its
    // uid. It must appear once, and the result follows the order of the targets.
    const QList<MailItem> twice = reconcileDeletionTargets(
        {MailItem(stale(message(1, "<a@x>"))), MailItem(message(2, "<b@x>")), MailItem(message(1, "<a@x>"))}, fresh);
    EXPECT_EQ(identities(twice), (QStringList{QStringLiteral("INBOX|7|1"), QStringLiteral("INBOX|7|2")}));
}

// A Trash of `count` messages that deletePage empties from the front.
struct FakeTrash {
    // The messages still in the trash. fetch() reads them from the front and remove() takes them
    // from the front, so the two stay in step.
    QList<MailItem> items;
    std::vector<int> pageSizesAsked;
    std::vector<int> deleteCalls;  // items per call
    // What deletePage reports instead of the real count, and whether it removes anything.
    std::optional<int> reported;
    // When false, deletePage still confirms each message and reports a count, but the list stays
    // as it was.
    bool removes = true;
    // Replaces the total sent along with a page, so that an empty page can claim that messages
    // remain.
    std::optional<int> reportedTotal;

    explicit FakeTrash(int count)
    {
        for (int uid = 1; uid <= count; ++uid)
            items.append(MailItem(message(uid, "", "Trash")));
    }

    MailFetchDeletionPage fetch()
    {
        // A coroutine lambda reads its captures through the closure object, so the closure and the
        // FakeTrash behind `this` must both outlive the running task.
        return [this](int size) -> QCoro::Task<MailDeletionPage<MailItem>> {
            pageSizesAsked.push_back(size);
            // The page holds at most `size` messages, while the total counts all those left,
            // including the ones on this page.
            co_return MailDeletionPage<MailItem>{items.mid(0, size), reportedTotal.value_or(int(items.size()))};
        };
    }
    MailDeletePage remove()
    {
        // Progress is reported for the page alone, from 0 up to its size. Turning this into
        // numbers for the whole trash is left to emptyTrashInBatches().
        return [this](QList<MailItem> page, MailDeletionProgress progress,
                      MailDeletedCallback deleted) -> QCoro::Task<int> {
            deleteCalls.push_back(int(page.size()));
            progress(0, int(page.size()));
            for (int i = 0; i < page.size(); ++i) {
                deleted(page[i]);
                progress(i + 1, int(page.size()));
            }
            // Happens after the confirmations, so the callbacks have already run for the whole
            // page when the list shrinks.
            if (removes)
                items.remove(0, page.size());
            co_return reported.value_or(int(page.size()));
        };
    }
};

TEST(EmptyTrashInBatchesTest, HundredAndTwentyInThreeBatches)
{
    FakeTrash trash(120);
    std::vector<std::pair<int, int>> progress;
    int confirmed = 0;
    const int removed = runTask(emptyTrashInBatches(
        trash.remove(), trash.fetch(), [&](const MailItem&) { ++confirmed; },
        [&](int done, int total) { progress.emplace_back(done, total); }));
    EXPECT_EQ(removed, 120);
    EXPECT_EQ(confirmed, 120);
    // 120 messages in pages of 50 leave 20 for the last batch.
    EXPECT_EQ(trash.deleteCalls, (std::vector<int>{50, 50, 20}));
    EXPECT_EQ(trash.pageSizesAsked, (std::vector<int>{50, 50, 50, 50}));  // the fourth finds it empty
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), std::make_pair(0, 120));
    EXPECT_EQ(progress.back(), std::make_pair(120, 120));
    // The second batch counts on from the first.
    EXPECT_NE(std::find(progress.begin(), progress.end(), std::make_pair(51, 120)), progress.end());
    // Equal neighbours are allowed, because a new batch starts by reporting 0 of its page, which
    // repeats the total reached so far.
    for (size_t i = 1; i < progress.size(); ++i)
        EXPECT_GE(progress[i].first, progress[i - 1].first);
}

TEST(EmptyTrashInBatchesTest, AnEmptyTrash)
{
    FakeTrash trash(0);
    std::vector<std::pair<int, int>> progress;
    EXPECT_EQ(runTask(emptyTrashInBatches(trash.remove(), trash.fetch(), {},
                                          [&](int done, int total) { progress.emplace_back(done, total); })),
              0);
    EXPECT_TRUE(trash.deleteCalls.empty());
    // An empty trash still gives one report, 0 of 0, and deletePage is not called at all.
    EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{0, 0}}));
}

TEST(EmptyTrashInBatchesTest, Failures)
{
    const QString notRemoved = QStringLiteral(
        "Some Trash messages could not be removed from the server. No further deletion was attempted.");
    struct Case {
        const char* what;
        std::optional<int> reported;
        bool removes;
        std::optional<int> reportedTotal;
        QString expected;
        std::vector<int> deleteCalls;
    };
    // The trash holds 10 messages, which fit in one batch, so each row allows a single delete
    // call. A count of 0 stops at once, and 11 is refused because the page held 10. In the third
    // row the deletion succeeds, but the next page is empty while claiming 3 messages. In the last
    // row the count of 10 looks right, and the problem shows when the next page brings the same
    // messages again.
    const Case cases[] = {
        {"a batch that removes nothing", 0, false, {}, notRemoved, {10}},
        {"more than the batch held", 11, true, {}, QStringLiteral("The mail server returned an invalid deletion count. Reload and retry."), {10}},
        {"the empty page still counts messages", {}, true, 3, QStringLiteral("Trash still contains server messages. Reload and retry."), {10}},
        // Confirmed, yet the next page holds the same messages: the server kept them.
        {"a server that keeps what it confirmed", {}, false, {}, notRemoved, {10}},
    };
    for (const Case& c : cases) {
        FakeTrash trash(10);
        trash.reported = c.reported;
        trash.removes = c.removes;
        trash.reportedTotal = c.reportedTotal;
        try {
            // Both callbacks are left empty, although messages are confirmed along the way, so
            // emptyTrashInBatches() has to cope with callers that want no reports.
            runTask(emptyTrashInBatches(trash.remove(), trash.fetch(), {}, {}));
            ADD_FAILURE() << c.what << ": no failure";
        } catch (const MailConnectionException& error) {
            EXPECT_EQ(error.message(), c.expected) << c.what;
        }
        // Stands outside the try block so that it is checked whether or not the exception came. A
        // second entry would mean that deletion went on after the failure.
        EXPECT_EQ(trash.deleteCalls, c.deleteCalls) << c.what;
    }
}

}  // namespace
