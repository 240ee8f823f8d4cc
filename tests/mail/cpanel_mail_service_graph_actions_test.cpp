// Graph accounts: flags, moves, deletion, Empty Trash, opening a search match
// and the raw message for saving attachments.

#include "tests/mail/graph_service_fixture.h"

#include "data/mail/mime/received_mail_attachments.h"

using testutil::failureOf;

namespace {

// Sets just the id and the folder. The optional keeps "no id" apart from "an empty id", because
// the tests below expect both to be refused or skipped.
MailItem graphItem(std::optional<QString> remoteId, QString folder = QStringLiteral("inbox"))
{
    return MailItem({.remoteId = std::move(remoteId), .mailboxPath = std::move(folder)});
}

// The full field list of opening a match.
const QString kFullFields = QStringLiteral(
    "id,subject,body,from,sender,toRecipients,ccRecipients,replyTo,receivedDateTime,sentDateTime,isRead,flag,"
    "internetMessageId,internetMessageHeaders,isReadReceiptRequested,hasAttachments");

}  // namespace

TEST_F(GraphServiceTest, FlagsAndMovesPatchOrMoveTheMessage)
{
    // Answers whatever is sent, with 201 for a POST (the moves) and 200 for the PATCH requests, so
    // the loop needs no scripted line per action.
    dynamic = [](const LocalHttpsRequest& request, const QString&) -> std::optional<LocalHttpsReply> {
        return LocalHttpsReply::json("{}", request.method == "POST" ? 201 : 200);
    };
    const CpanelMailService mail = service();
    // The id holds "+", "/" and "=" on purpose. In the path it has to be one encoded segment,
    // AAMk%2B1%2F%3D; a bare slash would split it in two.
    const MailItem item = graphItem(QStringLiteral("AAMk+1/="));
    const QString patch = QStringLiteral("PATCH /me/messages/AAMk%2B1%2F%3D");
    const QString move = QStringLiteral("POST /me/messages/AAMk%2B1%2F%3D/move");
    struct Case {
        const char* name;
        // Kept as a function, not as a started task, so that each request is made inside its own
        // loop pass and the last request belongs to the case being checked.
        std::function<QCoro::Task<void>()> action;
        QString line;
        const char* body;
    };
    // The inbox is matched in any letter case and sent as "inbox", while another folder id goes
    // out unchanged. "AAFolder/1=" keeps its slash because it travels in the JSON body and not in
    // the path.
    const Case cases[] = {
        {"read", [&] { return mail.setRead(graphAccount(), item, true); }, patch, R"({"isRead":true})"},
        {"unread", [&] { return mail.setRead(graphAccount(), item, false); }, patch, R"({"isRead":false})"},
        {"star", [&] { return mail.setStarred(graphAccount(), item, true); }, patch,
         R"({"flag":{"flagStatus":"flagged"}})"},
        {"unstar", [&] { return mail.setStarred(graphAccount(), item, false); }, patch,
         R"({"flag":{"flagStatus":"notFlagged"}})"},
        {"move to INBOX", [&] { return mail.moveMessage(graphAccount(), item, QStringLiteral("INBOX")); }, move,
         R"({"destinationId":"inbox"})"},
        {"move to iNbOx", [&] { return mail.moveMessage(graphAccount(), item, QStringLiteral("iNbOx")); }, move,
         R"({"destinationId":"inbox"})"},
        {"move to a folder id", [&] { return mail.moveMessage(graphAccount(), item, QStringLiteral("AAFolder/1=")); },
         move, R"({"destinationId":"AAFolder/1="})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runTask(c.action());
        EXPECT_EQ(requestLines().back(), c.line);
        EXPECT_EQ(server.requests().back().body, QByteArray(c.body));
        EXPECT_EQ(server.requests().back().header("content-type"), "application/json; charset=utf-8");
    }
    // Taken after the loop, since the server's list keeps growing. The same number further down
    // proves that the refused calls sent nothing.
    const int sent = int(server.requests().size());

    // Records without a Graph id are refused before anything is sent.
    for (const std::optional<QString>& id : {std::optional<QString>(), std::optional<QString>(QString())}) {
        EXPECT_EQ(outcomeOf(failureOf(mail.setRead(graphAccount(), graphItem(id), true))),
                  QStringLiteral("MailConnectionException: Refresh this message before changing it."));
        EXPECT_EQ(outcomeOf(failureOf(mail.setStarred(graphAccount(), graphItem(id), true))),
                  QStringLiteral("MailConnectionException: Refresh this message before changing it."));
        EXPECT_EQ(outcomeOf(failureOf(mail.moveMessage(graphAccount(), graphItem(id), QStringLiteral("inbox")))),
                  QStringLiteral("MailConnectionException: Refresh this message before moving it."));
    }
    EXPECT_EQ(server.requests().size(), sent);

    // With no handler and no scripted line for this PATCH the server answers 404, which shows that
    // a Graph error reaches the caller with its code and status.
    dynamic = {};
    EXPECT_EQ(outcomeOf(failureOf(mail.setRead(graphAccount(), item, true))), QStringLiteral("ErrorItemNotFound/404"));
}

// Where a message lies decides how it is deleted: outside Deleted Items it is moved there, inside
// it is removed for good. The test runs one mixed list through success, a missing folder and a
// failed move.
TEST_F(GraphServiceTest, DeletionMovesToDeletedItemsOrRemovesFromThere)
{
    // Messages carry real folder ids, so the name "deleteditems" has to be turned into an id
    // before it can be compared with a message's folder.
    on(QStringLiteral("GET /me/mailFolders/deleteditems?$select=id"), R"({"id":"AADel="})");
    on(QStringLiteral("POST /me/messages/A1/move"), LocalHttpsReply::json(R"({"id":"A1moved"})", 201));
    on(QStringLiteral("DELETE /me/messages/B%2F2"), LocalHttpsReply::text("", 204));
    // A1 is in the inbox and gets moved; B/2 is already in AADel= and gets deleted. The repeated
    // A1, the item without an id and the one with an empty id are skipped, so five items give two
    // deletions.
    const QList<MailItem> items{graphItem(QStringLiteral("A1")),
                                graphItem(QStringLiteral("B/2"), QStringLiteral("AADel=")),
                                graphItem(QStringLiteral("A1")), graphItem(std::nullopt), graphItem(QString())};
    QStringList deleted;
    QList<std::pair<int, int>> progress;
    // The first callback may dereference the id, because items without one are skipped and not
    // reported.
    const int count = runTask(service().deleteMessages(
        graphAccount(), items, [&](const MailItem& item) { deleted.append(*item.remoteId()); },
        [&](int done, int total) {
            progress.append({done, total});
        }));
    EXPECT_EQ(count, 2);
    EXPECT_EQ(deleted, (QStringList{QStringLiteral("A1"), QStringLiteral("B/2")}));
    // Progress starts with 0 before the first deletion and then rises once per deleted message.
    // The total is the length of the list, skipped items included, so this run ends at 2 of 5.
    EXPECT_EQ(progress, (QList<std::pair<int, int>>{{0, 5}, {1, 5}, {2, 5}}));
    // The folder is looked up once for the whole run, before the first message is touched.
    EXPECT_EQ(requestLines(),
              (QStringList{QStringLiteral("GET /me/mailFolders/deleteditems?$select=id"),
                           QStringLiteral("POST /me/messages/A1/move"), QStringLiteral("DELETE /me/messages/B%2F2")}));
    // The move names the looked-up id, not the "deleteditems" name.
    EXPECT_EQ(jsonBody(1), Json::parse(R"({"destinationId":"AADel="})"));
    EXPECT_TRUE(request(2).body.isEmpty());

    // Nothing to delete: no request at all.
    EXPECT_EQ(runTask(service().deleteMessages(graphAccount(), {})), 0);
    EXPECT_EQ(server.requests().size(), 3);

    // Without a Deleted Items folder nothing is moved; a failed move stops the run.
    for (const char* folder : {R"({"id":""})", R"({"id":null})", R"({"displayName":"Deleted Items"})"}) {
        SCOPED_TRACE(folder);
        // Setting the same line again replaces its answer. An empty, a null and an absent id must
        // all count as having no folder.
        on(QStringLiteral("GET /me/mailFolders/deleteditems?$select=id"), folder);
        progress.clear();
        EXPECT_EQ(outcomeOf(failureOf(service().deleteMessages(graphAccount(), items, {},
                                                               [&](int done, int total) {
                                                                   progress.append({done, total});
                                                               }))),
                  QStringLiteral("trash_unavailable"));
        // The starting report comes even though the run then fails, and no message follows it.
        EXPECT_EQ(progress, (QList<std::pair<int, int>>{{0, 5}}));
    }
    // Three requests from the first run and one folder lookup for each of the three replies; no
    // move or deletion among them.
    EXPECT_EQ(server.requests().size(), 6);
    on(QStringLiteral("GET /me/mailFolders/deleteditems?$select=id"), R"({"id":"AADel="})");
    // A1 is first in the list, so its failure must keep B/2 from being deleted and leave the
    // callback uncalled.
    on(QStringLiteral("POST /me/messages/A1/move"), graphError("ErrorItemNotFound", 404));
    deleted.clear();
    EXPECT_EQ(outcomeOf(failureOf(service().deleteMessages(
                  graphAccount(), items, [&](const MailItem& item) { deleted.append(*item.remoteId()); }))),
              QStringLiteral("ErrorItemNotFound/404"));
    EXPECT_TRUE(deleted.isEmpty());
}

TEST_F(GraphServiceTest, EmptyTrashDeletesTheDeletedItemsFolderInBatches)
{
    // A Deleted Items folder of 55 messages that shrinks as they are deleted.
    QStringList trash;
    for (int n = 1; n <= 55; ++n)
        trash.append(QStringLiteral("T") + QString::number(n));
    // The skip stays 0 for each page. Deleting the first 50 moves the other five to the front, so
    // skipping 50 would pass them by.
    const QString messages = QStringLiteral("GET /me/mailFolders/D/messages?$top=50&$skip=0&");
    // Holds the list by reference, so counts and pages follow the deletions as they happen.
    dynamic = [&](const LocalHttpsRequest&, const QString& line) -> std::optional<LocalHttpsReply> {
        if (line == QLatin1String("GET /me/mailFolders/deleteditems?$select=id"))
            return LocalHttpsReply::json(R"({"id":"D"})");
        if (line == QLatin1String("GET /me/mailFolders/D?$select=id,totalItemCount,unreadItemCount"))
            return LocalHttpsReply::json(jsonBytes(Json{{"totalItemCount", trash.size()}}));
        if (line.startsWith(messages)) {
            Json value = Json::array();
            // Taking at most 50 also covers the short page of five and the empty one that ends the
            // run.
            for (const QString& id : trash.mid(0, 50))
                value.push_back(Json{{"id", toStdString(id)}, {"subject", "old"}});
            return LocalHttpsReply::json(jsonBytes(Json{{"value", value}}));
        }
        // "DELETE /me/messages/" is 20 characters long, so the rest is the id. An id that is
        // already gone is not removed again and falls through to no answer here.
        if (line.startsWith(QLatin1String("DELETE /me/messages/")) && trash.removeOne(line.mid(20)))
            return LocalHttpsReply::text("", 204);
        return std::nullopt;
    };
    int confirmed = 0;
    QList<std::pair<int, int>> progress;
    const int removed = runTask(service().emptyTrash(
        graphAccount(), QStringLiteral("D"), [&](const MailItem&) { ++confirmed; },
        [&](int done, int total) {
            progress.append({done, total});
        }));
    EXPECT_EQ(removed, 55);
    EXPECT_EQ(confirmed, 55);
    EXPECT_TRUE(trash.isEmpty());
    EXPECT_EQ(progress.back(), (std::pair<int, int>{55, 55}));
    // The total stays 55 after the first batch, although the folder then holds five messages.
    EXPECT_TRUE(progress.contains(std::pair<int, int>{50, 55}));
    EXPECT_EQ(requestLines().filter(QStringLiteral("DELETE ")).size(), 55);
    // Emptying deletes for good; a move would put the messages back into the same folder.
    EXPECT_EQ(requestLines().filter(QStringLiteral("/move")).size(), 0);
    EXPECT_EQ(requestLines().filter(messages).size(), 3);  // 50, 5, then an empty page

    // Only the Deleted Items folder itself may be emptied.
    const int before = int(server.requests().size());
    // The path must equal the id "D" exactly. Another folder, the well-known name and the id in
    // lower case are all refused.
    for (const QString& path : {QStringLiteral("Archive"), QStringLiteral("deleteditems"), QStringLiteral("d")}) {
        EXPECT_EQ(outcomeOf(failureOf(service().emptyTrash(graphAccount(), path, {}, [](int, int) {}))),
                  QStringLiteral("MailConnectionException: Empty Trash can only operate on a verified Trash folder."));
    }
    // Each refusal costs one lookup and nothing more: no listing and no deletion.
    EXPECT_EQ(requestLines().mid(before),
              QStringList(3, QStringLiteral("GET /me/mailFolders/deleteditems?$select=id")));
}

TEST_F(GraphServiceTest, OpeningAMatchReadsTheWholeMessage)
{
    // The reply is tied to the full field list, so a request that leaves out the body or changes
    // the order of the fields finds no answer.
    on(QStringLiteral("GET /me/messages/AAMk%2B1?$select=") + kFullFields,
       R"({"id":"AAMk+1","subject":"Hit","body":{"contentType":"text","content":"All of it"}})");
    MailItem match = graphItem(QStringLiteral("AAMk+1"), QStringLiteral("AAFolder"));
    const MailItem opened = runTask(service().openSearchedMail(graphAccount(), match));
    EXPECT_EQ(opened.body(), QStringLiteral("All of it"));
    // The reply names no folder, so the opened message has to take it from the match.
    EXPECT_EQ(opened.mailboxPath(), QStringLiteral("AAFolder"));
    EXPECT_EQ(opened.remoteId(), QStringLiteral("AAMk+1"));

    for (const std::optional<QString>& id : {std::optional<QString>(), std::optional<QString>(QString())}) {
        EXPECT_EQ(outcomeOf(failureOf(service().openSearchedMail(graphAccount(), graphItem(id)))),
                  QStringLiteral("FormatException: Refresh the search results first."));
    }
    // Just the successful opening was sent; both refusals came before any request.
    EXPECT_EQ(server.requests().size(), 1);
}

TEST_F(GraphServiceTest, AttachmentsComeFromTheRawMessage)
{
    // A text part and one base64 attachment. The text part must not be listed, and the encoded
    // line must decode to the five bytes checked below.
    const QByteArray raw =
        "From: ann@example.org\r\nSubject: Files\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
        "--b\r\nContent-Type: text/plain\r\n\r\nSee attached.\r\n"
        "--b\r\nContent-Type: application/pdf; name=report.pdf\r\n"
        "Content-Disposition: attachment; filename=report.pdf\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n--b--\r\n";
    on(QStringLiteral("GET /me/messages/AAMk%2F1/$value"), LocalHttpsReply::text(raw));
    const ReceivedMailMessage message =
        runTask(service().fetchSafeAttachmentMessage(graphAccount(), graphItem(QStringLiteral("AAMk/1"))));
    const QList<ReceivedMailAttachment> attachments = describeReceivedAttachments(message);
    // Stops the test on a wrong count, because front() on an empty list is undefined.
    ASSERT_EQ(attachments.size(), 1);
    EXPECT_EQ(attachments.front().fileName, QStringLiteral("report.pdf"));
    EXPECT_EQ(decodeReceivedAttachment(message, attachments.front()), QByteArray("%PDF-"));
    EXPECT_EQ(request(0).header("accept"), "application/json");

    // 24 MiB is the most a message may have.
    LocalHttpsReply largest = LocalHttpsReply::text({});
    // Exactly the limit is still accepted; the loop below adds a single byte and expects a
    // refusal.
    largest.generatedBytes = kMaxReceivedMessageBytes;
    on(QStringLiteral("GET /me/messages/big/$value"), largest);
    EXPECT_EQ(
        runTask(service().fetchSafeAttachmentMessage(graphAccount(), graphItem(QStringLiteral("big")))).raw().size(),
        kMaxReceivedMessageBytes);
    // With a content length the size is known up front, with chunks it shows as the data arrives.
    // The limit has to hold both ways.
    for (const LocalHttpsReply::Framing framing :
         {LocalHttpsReply::Framing::contentLength, LocalHttpsReply::Framing::chunked}) {
        LocalHttpsReply tooLarge = LocalHttpsReply::unsized(kMaxReceivedMessageBytes + 1, framing);
        on(QStringLiteral("GET /me/messages/bigger/$value"), tooLarge);
        EXPECT_EQ(outcomeOf(failureOf(
                      service().fetchSafeAttachmentMessage(graphAccount(), graphItem(QStringLiteral("bigger"))))),
                  QStringLiteral("FormatException: Email is too large to preview safely."));
    }

    const int sent = int(server.requests().size());
    EXPECT_EQ(outcomeOf(failureOf(service().fetchSafeAttachmentMessage(graphAccount(), graphItem(std::nullopt)))),
              QStringLiteral("FormatException: Refresh this message before loading attachments."));
    EXPECT_EQ(server.requests().size(), sent);
    // No reply is set for "gone", so the 404 of the raw download is reported like that of other
    // requests.
    EXPECT_EQ(
        outcomeOf(failureOf(service().fetchSafeAttachmentMessage(graphAccount(), graphItem(QStringLiteral("gone"))))),
        QStringLiteral("ErrorItemNotFound/404"));
}
