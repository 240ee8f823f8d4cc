// Graph accounts: folder pages and their paging guards, the message mapping,
// the inbox status, the folder tree and folder creation.

#include "tests/mail/graph_service_fixture.h"

#include "data/mail/records/mail_presentation.h"

using testutil::failureOf;

namespace {

// The service must ask for these fields in exactly this order, because the tests compare whole
// request lines as text. A field added to the service's $select has to be added here too.
const QString kFields = QStringLiteral(
    "id,subject,body,from,sender,toRecipients,ccRecipients,replyTo,receivedDateTime,sentDateTime,isRead,flag,"
    "internetMessageId,internetMessageHeaders,isReadReceiptRequested,hasAttachments");

// Builds a small message whose id and subject follow from n. The id is what later comparisons look
// at, so date and sender can stay the same throughout.
Json graphMessage(int n)
{
    return Json{{"id", "m" + std::to_string(n)},
                {"subject", "Message " + std::to_string(n)},
                {"receivedDateTime", "2024-03-05T09:07:00Z"},
                {"from", Json{{"emailAddress", Json{{"name", "Ann"}, {"address", "ann@example.org"}}}}}};
}

// Answers with messages m(first) to m(first + count - 1). Without next the link key is left out
// altogether, which is how a last page looks. A count of 0 still sends an empty list, not null, so
// the reply stays a valid collection.
LocalHttpsReply pageOf(int first, int count, std::optional<QString> next = std::nullopt)
{
    Json value = Json::array();
    for (int n = first; n < first + count; ++n)
        value.push_back(graphMessage(n));
    Json page{{"value", value}};
    if (next)
        page["@odata.nextLink"] = toStdString(*next);
    return LocalHttpsReply::json(jsonBytes(page));
}

// The folder goes into the path as given, so a caller has to pass it already percent-encoded. The
// text must match the request line character for character, including the bare $ signs and the
// %20.
QString messagesOf(const QString& folder, int top, int skip)
{
    return QStringLiteral("GET /me/mailFolders/") + folder + QStringLiteral("/messages?$top=") + QString::number(top) +
           QStringLiteral("&$skip=") + QString::number(skip) +
           QStringLiteral("&$orderby=receivedDateTime%20desc&$select=") + kFields;
}

// Joins id and mailbox path as "m0@inbox", so one list comparison checks order, ids and the folder
// the items were filed under. An item without a remote id shows as "-".
QStringList remoteIds(const QList<MailItem>& items)
{
    QStringList ids;
    for (const MailItem& item : items)
        ids.append(item.remoteId().value_or(QStringLiteral("-")) + QLatin1Char('@') + item.mailboxPath());
    return ids;
}

// The expected counterpart of remoteIds: rangeIds(7, 3, "x") gives m7@x, m8@x, m9@x. The folder is
// appended after arg(), so a percent sign in it cannot be taken for a place marker.
QStringList rangeIds(int first, int count, const QString& folder)
{
    QStringList ids;
    for (int n = first; n < first + count; ++n)
        ids.append(QStringLiteral("m%1@").arg(n) + folder);
    return ids;
}

}  // namespace

TEST_F(GraphServiceTest, FolderPagesFollowNextLinksAndKeepOnlyThePageCount)
{
    on(QStringLiteral("GET /me/mailFolders/inbox?$select=id,totalItemCount,unreadItemCount"),
       R"({"id":"AAInbox","totalItemCount":120,"unreadItemCount":3})");
    // The link spells its parameters with %24 where the service's own requests use $. Expecting
    // the same spelling back shows that a next link is followed as it stands and not rebuilt.
    const QString second = QStringLiteral("/me/mailFolders/inbox/messages?%24top=50&%24skip=30");
    // Two pages of 30 offer 60 messages for a page count of 50: all of m0 to m29 are kept, then
    // m30 to m49 from the second page. The link on that second page must not be followed, since
    // the count is reached.
    on(messagesOf(QStringLiteral("inbox"), 50, 0), pageOf(0, 30, origin() + QStringLiteral("/v1.0") + second));
    on(QStringLiteral("GET ") + second, pageOf(30, 30, origin() + QStringLiteral("/v1.0/me/never")));

    const CpanelMailService mail = service();
    // All three spellings must lead to the same lower-case folder, both in the request path and in
    // the mailbox path of the items.
    for (const QString& inbox : {QStringLiteral("INBOX"), QStringLiteral("Inbox"), QStringLiteral("inbox")}) {
        SCOPED_TRACE(inbox.toStdString());
        // The server's request log grows over the passes, so each pass compares just the lines
        // added after this point.
        const int before = int(server.requests().size());
        const MailFetchPage page = runTask(mail.fetchFolderPage(graphAccount(), inbox, 50));
        EXPECT_EQ(page.totalCount, 120);
        EXPECT_EQ(remoteIds(page.items), rangeIds(0, 50, QStringLiteral("inbox")));
        EXPECT_EQ(requestLines().mid(before),
                  (QStringList{QStringLiteral("GET /me/mailFolders/inbox?$select=id,totalItemCount,unreadItemCount"),
                               messagesOf(QStringLiteral("inbox"), 50, 0), QStringLiteral("GET ") + second}));
    }
    for (const LocalHttpsRequest& sent : server.requests())
        EXPECT_EQ(sent.header("authorization"), "Bearer graph-token");
    // Three passes of three requests each: the token source is asked once per request, and no
    // token is carried over from one request to the next.
    EXPECT_EQ(tokenAccounts.size(), 9);
    EXPECT_EQ(tokenAccounts.front(), QStringLiteral("me@contoso.com"));

    // Any other folder path is a Graph id, encoded in the path and kept on the items.
    const QString id = QStringLiteral("AAMk+a/b=");
    // A folder reply without totalItemCount gives a total of 0 and does not fail the read, even
    // though messages follow.
    on(QStringLiteral("GET /me/mailFolders/AAMk%2Ba%2Fb%3D?$select=id,totalItemCount,unreadItemCount"), R"({})");
    // The offset of 100 becomes $skip. Three messages come back for the ten asked for, and with no
    // next link the read ends there with m7 to m9.
    on(messagesOf(QStringLiteral("AAMk%2Ba%2Fb%3D"), 10, 100), pageOf(7, 3));
    const MailFetchPage other = runTask(mail.fetchFolderPage(graphAccount(), id, 10, 100));
    EXPECT_EQ(other.totalCount, 0);
    EXPECT_EQ(remoteIds(other.items), rangeIds(7, 3, id));

    // The rest of a page past the page count is dropped.
    on(messagesOf(QStringLiteral("inbox"), 1, 0), pageOf(0, 5, origin() + QStringLiteral("/v1.0/me/never")));
    // Called with just the account, fetchInbox asks for $top=1 at offset 0. Of the five messages
    // in the reply only m0 is kept.
    EXPECT_EQ(remoteIds(runTask(mail.fetchInbox(graphAccount()))), rangeIds(0, 1, QStringLiteral("inbox")));
}

TEST_F(GraphServiceTest, FolderPagesAreGuardedAgainstLoopsAndBadCollections)
{
    const CpanelMailService mail = service();
    // One value just outside each bound: 0 and 101 around the page counts 1 to 100, and -1 below
    // the lowest offset.
    for (const auto& [pageCount, offset] : {std::pair{0, 0}, std::pair{101, 0}, std::pair{1, -1}}) {
        EXPECT_EQ(
            outcomeOf(failureOf(mail.fetchFolderPage(graphAccount(), QStringLiteral("inbox"), pageCount, offset))),
            QStringLiteral("ArgumentError: Page count must be 1–100 and offset nonnegative."));
    }
    // The arguments are checked before anything is sent, so not even the folder's counts have been
    // requested.
    EXPECT_TRUE(server.requests().isEmpty());
    on(QStringLiteral("GET /me/mailFolders/inbox?$select=id,totalItemCount,unreadItemCount"), R"({})");
    on(messagesOf(QStringLiteral("inbox"), 100, 0), pageOf(0, 0));
    // 100 is the largest page count accepted. An empty collection is a normal result, not an
    // error.
    EXPECT_EQ(runTask(mail.fetchFolderPage(graphAccount(), QStringLiteral("inbox"), 100)).items.size(), 0);

    // Cuts off the leading "GET " so that root + first is the full address of the first page, as a
    // next link would spell it.
    const QString first = messagesOf(QStringLiteral("inbox"), 5, 0).mid(4);
    const QString root = origin() + QStringLiteral("/v1.0");
    // The replies in pages are served in order. pageRequests counts message pages and leaves out
    // the request for the folder's counts that precedes them.
    struct Case {
        const char* name;
        QList<LocalHttpsReply> pages;
        const char* outcome;
        int pageRequests;
    };
    // In the looping case the two pages bring 2 + 1 = 3 messages of the 5 wanted, so the read
    // would go on, but the link repeats the first address. In the full-page case the stray 7 does
    // not fail the read, and the objects around it fill the count of 5, so the link that is not
    // text is never judged.
    const Case cases[] = {
        {"a next link back to the first page",
         {pageOf(0, 2, root + QStringLiteral("/me/p2")), pageOf(2, 1, root + first)},
         "pagination_limit",
         2},
        {"value is not a list", {LocalHttpsReply::json(R"({"value":{}})")}, "invalid_collection", 1},
        {"no value", {LocalHttpsReply::json(R"({"@odata.nextLink":"x"})")}, "invalid_collection", 1},
        {"a next link that is not text",
         {LocalHttpsReply::json(R"({"value":[],"@odata.nextLink":5})")},
         "invalid_pagination",
         1},
        {"a next link off Graph",
         {pageOf(0, 1, QStringLiteral("https://evil.example/v1.0/me/p2"))},
         "untrusted_request",
         1},
        {"a full page ends the read whatever its link",
         {LocalHttpsReply::json(
             R"({"value":[{"id":"a"},7,{"id":"b"},{"id":"c"},{"id":"d"},{"id":"e"},{"id":"f"}],"@odata.nextLink":5})")},
         "ok",
         1},
        {"a failed page", {graphError("ErrorAccessDenied", 403)}, "ErrorAccessDenied/403", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = int(server.requests().size());
        // The folder's counts are requested before its messages, so their reply has to be queued
        // first. This request is the 1 in the sum below.
        server.enqueue(LocalHttpsReply::json(R"({"totalItemCount":9})"));
        for (const LocalHttpsReply& page : c.pages)
            server.enqueue(page);
        EXPECT_EQ(outcomeOf(failureOf(mail.fetchFolderPage(graphAccount(), QStringLiteral("INBOX"), 5))),
                  QString::fromLatin1(c.outcome));
        // The exact number matters as much as the outcome: a refused link must stop the read
        // before it is requested, not after.
        EXPECT_EQ(server.requests().size(), before + 1 + c.pageRequests);
    }

    // Every page links to a new one: the 201st request is never made.
    int served = 0;
    // The pages are empty, so the count of 5 is never reached, and each link is new, so the check
    // for repeated addresses stays quiet. That leaves the cap on pages as the one thing that can
    // end the read.
    dynamic = [&](const LocalHttpsRequest&, const QString& line) -> std::optional<LocalHttpsReply> {
        if (!line.contains(QLatin1String("messages")))
            return LocalHttpsReply::json(R"({"totalItemCount":1})");
        // Counts message pages only; the linked path contains "messages" so that it passes the
        // test above. The 200th reply links to page=200, which stays unrequested.
        ++served;
        return pageOf(0, 0, root + QStringLiteral("/me/messages?page=%1").arg(served));
    };
    EXPECT_EQ(outcomeOf(failureOf(mail.fetchFolderPage(graphAccount(), QStringLiteral("inbox"), 5))),
              QStringLiteral("pagination_limit"));
    EXPECT_EQ(served, 200);
}

TEST_F(GraphServiceTest, MessagesMapFieldByField)
{
    const MailAccount me = graphAccount();
    // Milliseconds and microseconds are separate arguments: a fraction of .123456 is written as
    // 123, 456.
    const auto utc = [](int y, int mo, int d, int h, int mi, int s = 0, int ms = 0, int us = 0) {
        return std::optional<DateTime>(DateTime::utc(y, mo, d, h, mi, s, ms, us));
    };
    // 524,289 characters: one more than a record keeps.
    const QString longHtml = QStringLiteral("<p>") + QString(524'282, QLatin1Char('a')) + QStringLiteral("</p>");
    // expected leaves out the time text, which the loop fills in from sentAt.
    struct Case {
        const char* name;
        Json message;
        MailItem::Fields expected;
    };
    // from wins over sender, the received date over the sent date, and the first reply-to address
    // over later ones. Header names match in any case, and the last duplicate wins, so "old" gives
    // way to the second list id. Recipients that are blank or not objects are skipped. A null
    // received date falls back to the sent date, but one that cannot be read leaves no date at
    // all. isRead counts only as a real true, so "yes" stays unread. With the overlong HTML,
    // htmlBody is dropped while its plain text is kept.
    const Case cases[] = {
        {"every field",
         Json::parse(R"({"id":"AAMk1","subject":"  Quarterly report ",
            "body":{"contentType":"html","content":"<p>Fish &amp;amp; <b>chips</b></p>"},
            "from":{"emailAddress":{"name":" Ann Lee ","address":" ann@example.org "}},
            "sender":{"emailAddress":{"name":"List","address":"list@example.org"}},
            "toRecipients":[{"emailAddress":{"address":"me@contoso.com"}},{"emailAddress":{"address":"  "}},
                            {"emailAddress":{}},"x",{"emailAddress":{"address":" bob@example.org"}}],
            "ccRecipients":[{"emailAddress":{"address":"cc@example.org"}}],
            "replyTo":[{"emailAddress":{"address":" reply@example.org "}},{"emailAddress":{"address":"no@example.org"}}],
            "receivedDateTime":"2024-03-05T09:07:00Z","sentDateTime":"2024-03-05T09:06:00Z",
            "isRead":true,"flag":{"flagStatus":"flagged"},"internetMessageId":" <a@example.org> ",
            "internetMessageHeaders":[{"name":"In-Reply-To","value":" <p@example.org>"},
              {"name":"References","value":"<r@example.org> <p@example.org>"},
              {"name":"LIST-UNSUBSCRIBE","value":"<mailto:u@example.org>"},
              {"name":"List-Id","value":"old"},{"name":"list-id","value":"<news.example.org>"},
              {"name":5,"value":"x"},{"name":"X-Other"}],
            "isReadReceiptRequested":true,"hasAttachments":true})"),
         {.sender = QStringLiteral("Ann Lee"),
          .senderAddress = QStringLiteral("ann@example.org"),
          .subject = QStringLiteral("Quarterly report"),
          .body = QStringLiteral("Fish &amp; chips"),
          .htmlBody = QStringLiteral("<p>Fish &amp;amp; <b>chips</b></p>"),
          .sentAt = utc(2024, 3, 5, 9, 7),
          .unread = false,
          .remoteId = QStringLiteral("AAMk1"),
          .mailboxPath = QStringLiteral("inbox"),
          .starred = true,
          .messageId = QStringLiteral("<a@example.org>"),
          .inReplyTo = QStringLiteral("<p@example.org>"),
          .references = QStringLiteral("<r@example.org> <p@example.org>"),
          .replyToAddress = QStringLiteral("reply@example.org"),
          .toAddresses = {QStringLiteral("me@contoso.com"), QStringLiteral("bob@example.org")},
          .ccAddresses = {QStringLiteral("cc@example.org")},
          .listUnsubscribe = QStringLiteral("<mailto:u@example.org>"),
          .listId = QStringLiteral("<news.example.org>"),
          .readReceiptRequested = true}},
        {"nothing at all",
         Json::object(),
         {.sender = QStringLiteral("me@contoso.com"), .unread = true, .mailboxPath = QStringLiteral("inbox")}},
        {"the sender, a text body, the sent date",
         Json::parse(R"({"sender":{"emailAddress":{"address":"bot@example.org"}},"from":{"emailAddress":null},
            "body":{"contentType":"text","content":" Fish &amp; chips \n"},"receivedDateTime":null,
            "sentDateTime":"2024-01-02T03:04:05.123456Z","replyTo":[],"subject":"   ","isRead":"yes",
            "flag":{"flagStatus":"notFlagged"},"isReadReceiptRequested":"true","toRecipients":{}})"),
         {.sender = QStringLiteral("bot@example.org"),
          .senderAddress = QStringLiteral("bot@example.org"),
          .body = QStringLiteral("Fish & chips"),
          .sentAt = utc(2024, 1, 2, 3, 4, 5, 123, 456),
          .unread = true,
          .mailboxPath = QStringLiteral("inbox"),
          .replyToAddress = QStringLiteral("bot@example.org")}},
        {"a date that does not read, an HTML body without content",
         Json::parse(R"({"receivedDateTime":"yesterday","sentDateTime":"2024-01-02T03:04:05Z",
            "body":{"contentType":"HTML","content":null},"replyTo":[{}]})"),
         {.sender = QStringLiteral("me@contoso.com"), .unread = true, .mailboxPath = QStringLiteral("inbox")}},
        {"HTML too long to keep",
         Json{{"body", Json{{"contentType", "html"}, {"content", toStdString(longHtml)}}}},
         {.sender = QStringLiteral("me@contoso.com"),
          .body = QString(524'282, QLatin1Char('a')),
          .unread = true,
          .mailboxPath = QStringLiteral("inbox")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MailItem::Fields expected = c.expected;
        // Takes the text from the same formatter the records use, so the cases need not spell it
        // out. Cases without a date pass an empty optional through it.
        expected.time = formatMailTimestamp(expected.sentAt);
        // The mapping is a static function, so these cases need neither a server nor a token.
        EXPECT_EQ(CpanelMailService::_graphMailItem(c.message, me, QStringLiteral("inbox")).fields(), expected);
    }
    // 524,288 characters are kept.
    const QString kept = longHtml.left(524'284) + QStringLiteral("</p>");
    ASSERT_EQ(kept.size(), 524'288);
    const Json keptMessage{{"body", Json{{"contentType", "html"}, {"content", toStdString(kept)}}}};
    EXPECT_EQ(CpanelMailService::_graphMailItem(keptMessage, me, QStringLiteral("x")).htmlBody(), kept);

    // These fields must be text or null, and another type throws. That is stricter than for isRead
    // or toRecipients above, where a wrong type counts as absent.
    for (const char* broken :
         {R"({"subject":5})", R"({"id":7})", R"({"from":{"emailAddress":{"address":1}}})",
          R"({"from":{"emailAddress":{"name":[]}}})", R"({"body":{"content":[]}})", R"({"receivedDateTime":20240305})",
          R"({"internetMessageId":false})", R"({"replyTo":[{"emailAddress":{"address":{}}}]})"}) {
        SCOPED_TRACE(broken);
        EXPECT_THROW(CpanelMailService::_graphMailItem(Json::parse(broken), me, QStringLiteral("inbox")), TypeError);
    }
    // One such message fails the whole page.
    on(QStringLiteral("GET /me/mailFolders/inbox?$select=id,totalItemCount,unreadItemCount"), R"({})");
    on(messagesOf(QStringLiteral("inbox"), 3, 0), R"({"value":[{"id":"a"},{"id":"b","subject":["x"]}]})");
    EXPECT_TRUE(testutil::isA<TypeError>(failureOf(service().fetchFolderPage(me, QStringLiteral("inbox"), 3))));
}

TEST_F(GraphServiceTest, InboxStatusReadsTheInboxCounts)
{
    // This $select has no id, unlike the counts request made for a folder page, so it is a
    // different line and needs its own reply.
    const QString status = QStringLiteral("GET /me/mailFolders/inbox?$select=totalItemCount,unreadItemCount");
    struct Case {
        const char* reply;
        int total;
        int unread;
    };
    // Fractions are cut off, not rounded: 42.9 becomes 42. A number sent as text is not parsed, so
    // "12" gives 0, as do null and an absent field.
    for (const Case& c : {Case{R"({"totalItemCount":42.9,"unreadItemCount":7})", 42, 7}, Case{R"({})", 0, 0},
                          Case{R"({"totalItemCount":"12","unreadItemCount":null})", 0, 0}}) {
        SCOPED_TRACE(c.reply);
        on(status, c.reply);
        const InboxSnapshot snapshot = runTask(service().readInboxSnapshot(graphAccount()));
        EXPECT_EQ(snapshot, (InboxSnapshot{.unreadCount = c.unread, .totalCount = c.total}));
        // For a Graph account the snapshot carries no watermark data, just an empty object.
        EXPECT_EQ(snapshot.watermark(), Json::object());
        EXPECT_EQ(requestLines().back(), status);
    }
    // Replaces the reply that the loop registered for the same line. Code and status must both
    // reach the caller.
    on(status, graphError("InvalidAuthenticationToken", 401));
    EXPECT_EQ(outcomeOf(failureOf(service().readInboxSnapshot(graphAccount()))),
              QStringLiteral("InvalidAuthenticationToken/401"));
}

// A 401 to the service's Graph request goes to the renewal with the refused
// token, and the request is sent once more with the renewed one.
TEST_F(GraphServiceTest, ARefusedTokenIsRenewedOnceForTheAccount)
{
    const QString status = QStringLiteral("GET /me/mailFolders/inbox?$select=totalItemCount,unreadItemCount");
    on(status, R"({"totalItemCount":3,"unreadItemCount":1})");
    bool refusedOnce = false;
    // Refuses the first request that carries the old token. Returning nullopt hands the request on
    // to the reply registered above, which is what lets the second attempt succeed.
    dynamic = [&](const LocalHttpsRequest& request, const QString&) -> std::optional<LocalHttpsReply> {
        if (request.header("authorization") != "Bearer graph-token" || refusedOnce)
            return std::nullopt;
        refusedOnce = true;
        return graphError("InvalidAuthenticationToken", 401);
    };
    QStringList renewals;
    CpanelMailServiceOptions options;
    options.graphAccessTokenSource = [](MailAccount) -> QCoro::Task<QString> { co_return QStringLiteral("graph-token"); };
    // A lambda coroutine reaches its captures through the closure, so the closure and renewals
    // must both live until the task is done. runTask completes it within one statement, while
    // options and renewals are still in scope.
    options.graphAccessTokenRenewal = [&renewals](MailAccount account, QString refused) -> QCoro::Task<QString> {
        renewals.append(account.email() + u' ' + refused);
        co_return QStringLiteral("renewed-token");
    };
    const InboxSnapshot snapshot = runTask(CpanelMailService(options).readInboxSnapshot(graphAccount()));
    EXPECT_EQ(snapshot.totalCount, 3);
    EXPECT_EQ(renewals, QStringList{QStringLiteral("me@contoso.com graph-token")});
    // An ASSERT, because request(1) below needs a second request to exist. Exactly two also rules
    // out any further retry.
    ASSERT_EQ(server.requests().size(), 2);
    EXPECT_EQ(request(1).header("authorization"), "Bearer renewed-token");
}

TEST_F(GraphServiceTest, FoldersAreWalkedBreadthFirst)
{
    // The sent folder's id is looked up first; the listing then recognises the folder by this id,
    // S, whatever its display name.
    on(QStringLiteral("GET /me/mailFolders/sentitems?$select=id"), R"({"id":"S"})");
    // The last four entries yield no folder: the id is absent or blank, or the name is absent or
    // not text. A childFolderCount of 1.0 still counts as 1, so Archive gets its children read.
    on(QStringLiteral("GET /me/mailFolders?$top=100"), LocalHttpsReply::json(R"({"value":[
         {"id":"I","displayName":"Inbox","unreadItemCount":4,"childFolderCount":1},
         {"id":"S","displayName":"Sent Items","childFolderCount":0},
         {"id":"A","displayName":"Archive","childFolderCount":1.0},
         {"displayName":"no id"},{"id":"","displayName":"blank id"},{"id":"N"},{"id":"X","displayName":7}],
         "@odata.nextLink":")" + origin().toUtf8() + R"(/v1.0/me/mailFolders?%24top=100&%24skiptoken=2"})"));
    on(QStringLiteral("GET /me/mailFolders?%24top=100&%24skiptoken=2"),
       R"({"value":[{"id":"D","displayName":"Deleted Items","unreadItemCount":1.5},
                    {"id":"I","displayName":"Inbox again","unreadItemCount":9},
                    {"id":"J","displayName":"Sent","unreadItemCount":2}]})");
    // The child's id contains a slash, which has to be encoded as I%2FA when its own children are
    // requested.
    on(QStringLiteral("GET /me/mailFolders/I/childFolders?$top=100"),
       R"({"value":[{"id":"I/A","displayName":"Archive","childFolderCount":2}]})");
    on(QStringLiteral("GET /me/mailFolders/A/childFolders?$top=100"),
       R"({"value":[{"id":"A23","displayName":"2023","childFolderCount":0}]})");
    // Old has no childFolderCount, which counts as no children, so the walk ends without asking
    // for them.
    on(QStringLiteral("GET /me/mailFolders/I%2FA/childFolders?$top=100"),
       R"({"value":[{"id":"Old","displayName":"Old"}]})");

    const QList<MailFolder> folders = runTask(service().listFolders(graphAccount()));
    QStringList shown;
    for (const MailFolder& folder : folders)
        shown.append(QStringLiteral("%1=%2 (%3)%4")
                         .arg(folder.displayName, folder.path)
                         .arg(folder.unreadCount)
                         .arg(folder.isSent ? QStringLiteral(" sent") : QString()));
    // The top-level "Sent" merges into Sent Items by role and passes on its
    // unread count; the Archive below Inbox stays a folder of its own.
    EXPECT_EQ(shown, (QStringList{QStringLiteral("Inbox=I (4)"), QStringLiteral("Sent=J (2) sent"),
                                  QStringLiteral("Archive=A (0)"), QStringLiteral("Deleted Items=D (1)"),
                                  QStringLiteral("Archive=I/A (0)"), QStringLiteral("2023=A23 (0)"),
                                  QStringLiteral("Old=Old (0)")}));
    EXPECT_EQ(requestLines(), (QStringList{QStringLiteral("GET /me/mailFolders/sentitems?$select=id"),
                                           QStringLiteral("GET /me/mailFolders?$top=100"),
                                           QStringLiteral("GET /me/mailFolders?%24top=100&%24skiptoken=2"),
                                           QStringLiteral("GET /me/mailFolders/I/childFolders?$top=100"),
                                           QStringLiteral("GET /me/mailFolders/A/childFolders?$top=100"),
                                           QStringLiteral("GET /me/mailFolders/I%2FA/childFolders?$top=100")}));
}

TEST_F(GraphServiceTest, FolderListingsHaveTheirLimits)
{
    // With named set to false the elements have an id but no display name, so the listing reads
    // them without making folders of them.
    const auto folders = [](int count, bool named) {
        Json value = Json::array();
        for (int n = 0; n < count; ++n) {
            Json folder{{"id", "F" + std::to_string(n)}};
            if (named)
                folder["displayName"] = "Folder " + std::to_string(n);
            value.push_back(folder);
        }
        return LocalHttpsReply::json(jsonBytes(Json{{"value", value}}));
    };
    const QString sentItems = QStringLiteral("GET /me/mailFolders/sentitems?$select=id");
    const QString rootLine = QStringLiteral("GET /me/mailFolders?$top=100");
    on(sentItems, R"({"id":"S"})");
    const CpanelMailService mail = service();

    // 500 folders are accepted and 501 are not. They all arrive in a single page, so no paging
    // limit can interfere.
    on(rootLine, folders(500, true));
    EXPECT_EQ(runTask(mail.listFolders(graphAccount())).size(), 500);
    on(rootLine, folders(501, true));
    EXPECT_EQ(outcomeOf(failureOf(mail.listFolders(graphAccount()))), QStringLiteral("folder_limit"));
    // Elements count toward a collection's limit even when no folder comes of them.
    on(rootLine, folders(10'000, false));
    // The elements have no names, so the limit of 500 folders cannot strike first and hide the one
    // being tested.
    EXPECT_EQ(runTask(mail.listFolders(graphAccount())).size(), 0);
    on(rootLine, folders(10'001, false));
    EXPECT_EQ(outcomeOf(failureOf(mail.listFolders(graphAccount()))), QStringLiteral("result_limit"));

    // A child collection that links back to itself.
    on(rootLine, R"({"value":[{"id":"I","displayName":"Inbox","childFolderCount":1}]})");
    // The link is the very address that returned it. The childFolderCount of 1 above is needed for
    // the walk to get here at all.
    on(QStringLiteral("GET /me/mailFolders/I/childFolders?$top=100"),
       LocalHttpsReply::json(R"({"value":[],"@odata.nextLink":")" + origin().toUtf8() +
                             R"(/v1.0/me/mailFolders/I/childFolders?$top=100"})"));
    EXPECT_EQ(outcomeOf(failureOf(mail.listFolders(graphAccount()))), QStringLiteral("pagination_limit"));

    // An empty id, one that is not text and an absent one are all refused.
    for (const char* sent : {R"({"id":""})", R"({"id":5})", R"({})"}) {
        SCOPED_TRACE(sent);
        on(sentItems, sent);
        const int before = int(server.requests().size());
        EXPECT_EQ(outcomeOf(failureOf(mail.listFolders(graphAccount()))), QStringLiteral("sent_folder_unavailable"));
        // The sent folder is looked up before the tree, so its failure ends the listing after one
        // request.
        EXPECT_EQ(server.requests().size(), before + 1);
    }
}

TEST_F(GraphServiceTest, FoldersAreCreatedAtTheTopLevel)
{
    on(QStringLiteral("POST /me/mailFolders"), LocalHttpsReply::json(R"({"id":"new"})", 201));
    runTask(service().createFolder(graphAccount(), QStringLiteral("  Projects 2024 ")));
    // An ASSERT, since jsonBody(0) needs a request to read. The name arrives trimmed at both ends,
    // with the space inside it kept.
    ASSERT_EQ(requestLines(), QStringList{QStringLiteral("POST /me/mailFolders")});
    EXPECT_EQ(jsonBody(0), Json::parse(R"({"displayName":"Projects 2024"})"));

    // Both kinds of slash are refused, as is a name that is empty once trimmed.
    for (const QString& name : {QStringLiteral("a/b"), QStringLiteral("a\\b"), QStringLiteral("  ")}) {
        EXPECT_EQ(outcomeOf(failureOf(service().createFolder(graphAccount(), name))),
                  QStringLiteral("MailConnectionException: Enter a valid folder name."));
    }
    // Still just the request from the successful creation: the three names above were turned down
    // before anything was sent.
    EXPECT_EQ(server.requests().size(), 1);
    on(QStringLiteral("POST /me/mailFolders"), graphError("ErrorFolderExists", 409));
    // Here the server's own code is replaced by request_rejected and only the status survives,
    // unlike ErrorAccessDenied in the paging test, which keeps its name.
    EXPECT_EQ(outcomeOf(failureOf(service().createFolder(graphAccount(), QStringLiteral("Projects")))),
              QStringLiteral("request_rejected/409"));
}
