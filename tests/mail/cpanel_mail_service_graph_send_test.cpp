// Graph accounts: sending as one MIME request or through a draft, and verification.

#include "tests/mail/graph_service_fixture.h"

#include "data/mail/mime/outgoing_mail_message.h"

#include <algorithm>

using namespace std::chrono_literals;
using testutil::failureOf;

namespace {

// Time-outs: a limit short enough to wait for, and a reply late enough to miss it
// even on a loaded machine. Only requests meant to time out are late.
MicrosoftGraphLimits quickLimits()
{
    MicrosoftGraphLimits limits;
    limits.head = 1s;
    return limits;
}

LocalHttpsReply late(LocalHttpsReply reply)
{
    // Thirty seconds against the one-second limit above leaves a wide margin on a slow machine.
    reply.headDelay = 30s;
    return reply;
}

// Expected when a send was issued and no answer came back. Once the server has answered, the tests
// expect its own error instead.
const QString kUncertain = QStringLiteral(
    "MailDeliveryUncertainException: Delivery could not be confirmed after submitting the message. The recipient "
    "might already have received it. Check Sent mail or ask the recipient before sending again.");

// The exact size matters, because it decides between one MIME request, an inline attachment and an
// upload session. No content type is given; the tests expect one that fits the file name.
OutgoingMailAttachment attachment(const char* name, qint64 size, char fill = 'a')
{
    return {QString::fromLatin1(name), QByteArray(size, fill)};
}

// The header block of a MIME message.
QByteArray headersOf(const QByteArray& mime)
{
    // Keeps the line break that ends the last header, so a search for a whole line between two
    // breaks also finds that one. Without a blank line indexOf gives -1 and just one byte is left,
    // which makes the header checks fail.
    return mime.left(mime.indexOf("\r\n\r\n") + 2);
}

// 202 without a body, the one answer that the tests take as a successful send.
LocalHttpsReply accepted()
{
    return LocalHttpsReply::text({}, 202);
}

}  // namespace

// An attachment upload session as the Outlook upload host answers: each range
// taken with 200 and the ranges still missing, the whole file with 201 Created.
struct UploadSessionStandIn {
    // The full size, taken from the range that starts at byte 0.
    qint64 total = 0;
    // What has been taken so far; its length is where the next range must begin.
    QByteArray received;
    // Takes only this many bytes of the range with this index, once.
    std::optional<std::pair<int, qint64>> partial;
    // The index of the next range within the current file, counted from 0 and compared with the
    // one in partial.
    int ranges = 0;

    // Checks the range of a PUT against what has arrived, stores the bytes and answers with the
    // next expected start. It keeps state between calls, so one instance follows one upload at a
    // time.
    LocalHttpsReply reply(const LocalHttpsRequest& request)
    {
        const QByteArray range = request.header("content-range");
        const qsizetype dash = range.indexOf('-');
        const qsizetype slash = range.indexOf('/');
        // "bytes " is six characters long, so the first number starts at 6 and ends at the dash.
        // "bytes 327680-655359/3300000" gives first 327680 and last 655359.
        const qint64 first = range.mid(6, dash - 6).toLongLong();
        const qint64 last = range.mid(dash + 1, slash - dash - 1).toLongLong();
        // A range from byte 0 begins a new file, so several sends in one test can share this
        // object. A pending partial is kept, which lets a test set it before the send.
        if (first == 0) {
            total = range.mid(slash + 1).toLongLong();
            received.clear();
            ranges = 0;
        }
        // The range must join on to the received bytes without gap or overlap, match the length of
        // its body and end inside the file. Both ends are inclusive, hence the + 1: 0-327679 is
        // 327,680 bytes.
        if (!range.startsWith("bytes ") || first != received.size() || last - first + 1 != request.body.size() ||
            last >= total)
            return LocalHttpsReply::json(R"({"error":{"code":"ErrorInvalidRange"}})", 416);
        QByteArray taken = request.body;
        // Cuts the chosen range short once. Without the reset a later file would be cut at the
        // same index again.
        if (partial && partial->first == ranges) {
            taken.truncate(partial->second);
            partial.reset();
        }
        ++ranges;
        received += taken;
        if (received.size() == total)
            return LocalHttpsReply::text({}, 201).header("Location", "https://outlook.office.com/api/v2.0/x");
        // The next range is given by its start alone, with no end.
        return LocalHttpsReply::json(
            R"({"@odata.context":"https://outlook.office.com/api/v2.0/$metadata#Users('a')/Messages('b')/)"
            R"(AttachmentSessions/$entity","ExpirationDateTime":"2024-03-05T09:07:00.0000000Z",)"
            R"("NextExpectedRanges":[")" +
            QByteArray::number(received.size()) + R"("]})");
    }
};

// Sets default answers that carry a message all the way through either route, one MIME request or
// draft, attachments and send. A test then replaces just the lines it wants to fail.
class GraphSendTest : public GraphServiceTest {
protected:
    void SetUp() override
    {
        GraphServiceTest::SetUp();
        // Overrides come first, so that even an upload range can be refused. Other PUT requests go
        // to the upload session, and everything else is left to the answers set below.
        dynamic = [this](const LocalHttpsRequest& request, const QString& line) -> std::optional<LocalHttpsReply> {
            if (overrides.contains(line))
                return overrides.value(line);
            if (request.method != "PUT")
                return std::nullopt;
            return uploads.reply(request);
        };
        on(QStringLiteral("POST /me/sendMail"), accepted());
        // The draft id holds a "+", so the later lines match only if it is encoded as D%2B1.
        on(QStringLiteral("POST /me/messages"), LocalHttpsReply::json(R"({"id":"D+1"})", 201));
        on(QStringLiteral("POST /me/messages/D%2B1/attachments"), LocalHttpsReply::json(R"({"id":"att"})", 201));
        // The upload URL points at the test server and brings its own token in the query.
        on(QStringLiteral("POST /me/messages/D%2B1/attachments/createUploadSession"),
           LocalHttpsReply::json(R"({"uploadUrl":")" + origin().toUtf8() + R"(/upload/s1?authtoken=abc"})", 201));
        on(QStringLiteral("PATCH /me/messages/D%2B1"), LocalHttpsReply::json(R"({"id":"D+1"})"));
        on(QStringLiteral("DELETE /me/messages/D%2B1"), LocalHttpsReply::text({}, 204));
        on(QStringLiteral("POST /me/messages/D%2B1/send"), accepted());
    }

    // Returns the service's task without waiting for it, so the service must live until the task
    // is done. Passing a temporary works because runTask or failureOf finishes within the same
    // expression. The default body has angle brackets and a line break to show the HTML
    // conversion.
    QCoro::Task<MailSendOutcome> send(const CpanelMailService& mail, MailSendOptions options,
                                      QString body = QStringLiteral("Hello <you>\r\nbye"),
                                      QString subject = QStringLiteral("Plans"))
    {
        return mail.send(graphAccount(), std::move(body), std::move(subject), QStringLiteral("you@example.net"),
                         std::move(options));
    }

    // Lines answered differently from the defaults in SetUp.
    QHash<QString, LocalHttpsReply> overrides;
    // Lives as long as the test and so sees each of its uploads.
    UploadSessionStandIn uploads;
};

// A small message stays a single request even when it names a reply and a forward source;
// threading then rests on the MIME headers.
TEST_F(GraphSendTest, SmallMessagesGoAsOneMimeRequestWithTheirBcc)
{
    const MailSendOutcome outcome = runTask(send(service(), {.cc = QStringLiteral("cc@example.net"),
                                                             .bcc = QStringLiteral("hidden@example.net"),
                                                             .attachments = {attachment("notes.txt", 10)},
                                                             .requestReadReceipt = true,
                                                             .inReplyTo = QStringLiteral(" <p@example.net> "),
                                                             .references = QStringLiteral("<r@example.net>"),
                                                             .replyToRemoteId = QStringLiteral("AAMk1"),
                                                             .forwardOfRemoteId = QStringLiteral("AAMk2")}));
    EXPECT_EQ(outcome, MailSendOutcome::graphAccepted());
    ASSERT_EQ(requestLines(), QStringList{QStringLiteral("POST /me/sendMail")});
    EXPECT_EQ(request(0).header("content-type"), "text/plain; charset=utf-8");
    // Strict decoding, so that a stray character in the request body fails the test instead of
    // being passed over.
    const auto result = QByteArray::fromBase64Encoding(request(0).body, QByteArray::AbortOnBase64DecodingErrors);
    ASSERT_TRUE(result);
    const QByteArray& decoded = result.decoded;
    const QByteArray headers = headersOf(decoded);
    // Each line is searched with the breaks around it, so "Cc:" cannot be found inside "Bcc:". The
    // Bcc line has to be in the MIME text because this request carries no other list of
    // recipients. The trimmed reply id is added after the given references.
    for (const char* header :
         {"\r\nFrom: me@contoso.com\r\n", "\r\nTo: you@example.net\r\n", "\r\nCc: cc@example.net\r\n",
          "\r\nBcc: hidden@example.net\r\n", "\r\nSubject: Plans\r\n", "\r\nIn-Reply-To: <p@example.net>\r\n",
          "\r\nReferences: <r@example.net> <p@example.net>\r\n",
          "\r\nDisposition-Notification-To: me@contoso.com\r\n"}) {
        EXPECT_TRUE(headers.contains(header)) << header;
    }
    EXPECT_TRUE(decoded.contains("<p>Hello &lt;you&gt;<br>bye</p>"));
    EXPECT_TRUE(decoded.contains("filename=notes.txt"));
}

// Separates three results: a success status other than 202 is unexpected, an error answer is
// reported as it is, and no answer at all leaves the delivery uncertain.
TEST_F(GraphSendTest, OnlyAnAcceptedMimeSendSucceeds)
{
    LocalHttpsReply dropped;
    dropped.dropConnection = true;
    struct Case {
        const char* name;
        LocalHttpsReply reply;
        QString outcome;
    };
    const Case cases[] = {
        {"200", LocalHttpsReply::json("{}", 200), QStringLiteral("unexpected_send_response/200")},
        {"201", LocalHttpsReply::json("{}", 201), QStringLiteral("unexpected_send_response/201")},
        {"a time-out", late(accepted()), kUncertain},
        {"a dropped connection", dropped, kUncertain},
        {"a refusal", graphError("ErrorMessageSizeExceeded", 413), QStringLiteral("ErrorMessageSizeExceeded/413")},
        {"a redirect", LocalHttpsReply::redirect("https://elsewhere.example/"),
         QStringLiteral("redirect_rejected/302")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        on(QStringLiteral("POST /me/sendMail"), c.reply);
        // Just the late reply runs with the short limit; the other cases keep the normal ones so
        // that a slow machine cannot turn them into time-outs.
        const CpanelMailService mail = c.reply.headDelay > 0ms ? service(quickLimits()) : service();
        EXPECT_EQ(outcomeOf(failureOf(send(mail, {}))), c.outcome);
    }
    // One request per case: nothing is repeated, since a second try could deliver the message
    // twice, and the redirect is not followed.
    EXPECT_EQ(requestLines(), QStringList(qsizetype(std::size(cases)), QStringLiteral("POST /me/sendMail")));

    // The token's own failure is not a delivery question.
    CpanelMailServiceOptions options;
    // The co_return after the throw is not reached, but it makes the lambda a coroutine, so the
    // error arrives through the awaited task and not from the call itself.
    options.graphAccessTokenSource = [](MailAccount) -> QCoro::Task<QString> {
        throw StateError(QStringLiteral("This mailbox needs a fresh provider sign-in to continue."));
        co_return QString();
    };
    EXPECT_EQ(outcomeOf(failureOf(send(CpanelMailService(options), {}))),
              QStringLiteral("StateError: This mailbox needs a fresh provider sign-in to continue."));
    // The count has not moved: the token failed before anything was sent.
    EXPECT_EQ(server.requests().size(), qsizetype(std::size(cases)));
}

TEST_F(GraphSendTest, TheMimeLimitIsThreeAndAHalfMillionBase64Characters)
{
    // Base64 grows in steps of four: 3,500,000 characters hold 2,624,998 to
    // 2,625,000 bytes of MIME, the next length (3,500,004) 2,625,001 to
    // 2,625,003. A message is brought into one window by the size of its
    // attachment (three bytes make four characters) and the length of its
    // subject (one byte each). Its Message-Id varies by a character, so it is
    // measured a few times, and a send that still lands outside is made again.
    const qint64 lastFitting = 2'625'000;
    // Must build the same message as the send below, or the measured size says nothing about the
    // request.
    const auto contentWith = [](qint64 bytes, int pad) {
        return OutgoingMailContent{.from = graphAccount().email(),
                                   .recipients = MailRecipientGroups(QStringLiteral("you@example.net")),
                                   .subject = QStringLiteral("Boundary ") + QString(pad, QLatin1Char('x')),
                                   .body = QStringLiteral("Body"),
                                   .attachments = {attachment("data.bin", bytes)}};
    };
    // Gives the smallest and the largest of three renderings, so that the search can ask for both
    // to lie inside the window.
    const auto measure = [&](qint64 bytes, int pad) {
        QList<qint64> found;
        for (int i = 0; i < 3; ++i)
            found.append(renderOutgoingMail(contentWith(bytes, pad)).sentCopy.size());
        return std::pair{*std::min_element(found.begin(), found.end()), *std::max_element(found.begin(), found.end())};
    };
    // An attachment size and subject padding whose renderings lie in [low, high].
    const auto fit = [&](qint64 low, qint64 high) -> std::optional<std::pair<qint64, int>> {
        // A first guess near the target: 1,917,600 bytes become 2,556,800 base64 characters, and
        // line breaks and headers add the rest.
        qint64 bytes = 1'917'600;
        int pad = 4;
        for (int step = 0; step < 12; ++step) {
            const auto [smallest, largest] = measure(bytes, pad);
            if (smallest >= low && largest <= high)
                return std::pair{bytes, pad};
            // The distance from the middle of the measured sizes to the middle of the window;
            // positive means that the message must grow.
            const qint64 shift = (low + high - smallest - largest) / 2;
            // Large distances are covered by the attachment in groups of three bytes. A shift of
            // 10 adds 3 * 2 = 6 bytes, about 8 characters, and the next step handles what is left.
            if (shift >= 4 || shift <= -4) {
                bytes += 3 * (shift / 4);
            } else {
                pad += int(shift);
                // The padding cannot be negative. Three bytes less and four characters more keep
                // the size about equal, so a padding of -1 becomes 3.
                if (pad < 0) {
                    bytes -= 3;
                    // The same exchange the other way keeps the subject short: 9 becomes 5.
                    pad += 4;
                } else if (pad > 8) {
                    bytes += 3;
                    pad -= 4;
                }
            }
        }
        return std::nullopt;
    };
    const CpanelMailService mail = service();
    // The first request of a send of that message.
    const auto firstRequestOf = [&](std::pair<qint64, int> message) {
        // The draft route makes several requests, so the position is noted beforehand to find the
        // first one of this send.
        const int before = int(server.requests().size());
        const OutgoingMailContent content = contentWith(message.first, message.second);
        EXPECT_EQ(runTask(mail.send(graphAccount(), content.body, content.subject, QStringLiteral("you@example.net"),
                                    {.attachments = content.attachments})),
                  MailSendOutcome::graphAccepted());
        return server.requests().at(before);
    };

    bool fitted = false;
    bool overflowed = false;
    // Tries up to three times for each side of the limit, because a new Message-Id can move a send
    // out of its window. A side that has been reached is not tried again.
    for (int attempt = 0; attempt < 3 && !(fitted && overflowed); ++attempt) {
        if (!fitted) {
            const auto message = fit(lastFitting - 2, lastFitting);
            // Without a fit there is no message to send, and the optional must not be
            // dereferenced.
            ASSERT_TRUE(message);
            const LocalHttpsRequest first = firstRequestOf(*message);
            // Both parts are needed: the one-request route and a body of exactly the largest
            // length.
            fitted = lineOf(first) == QLatin1String("POST /me/sendMail") && first.body.size() == 3'500'000;
        }
        if (!overflowed) {
            // The next three sizes, 2,625,001 to 2,625,003 bytes, need 3,500,004 characters and
            // must go through a draft.
            const auto message = fit(lastFitting + 1, lastFitting + 3);
            ASSERT_TRUE(message);
            const LocalHttpsRequest first = firstRequestOf(*message);
            overflowed = lineOf(first) == QLatin1String("POST /me/messages");
            if (!overflowed)  // measured above the limit, sent within it
                EXPECT_LE(first.body.size(), 3'500'000);
        }
    }
    EXPECT_TRUE(fitted);
    EXPECT_TRUE(overflowed);
}

TEST_F(GraphSendTest, LargeMessagesAreBuiltAsADraftAndSent)
{
    const OutgoingMailAttachment small = attachment("small.txt", 10, 's');
    // 3,145,727 bytes is one less than 3 MiB and still goes inline; the next file has exactly 3
    // MiB and needs an upload session. The slash in the name must come out as an underscore.
    const OutgoingMailAttachment inlined = attachment("in/line.pdf", 3'145'727, 'i');
    const OutgoingMailAttachment uploaded = attachment("big.zip", 3'145'728, 'u');
    const MailSendOutcome outcome = runTask(send(service(), {.cc = QStringLiteral("cc@example.net"),
                                                             .bcc = QStringLiteral("hidden@example.net"),
                                                             .attachments = {small, inlined, uploaded},
                                                             .requestReadReceipt = true,
                                                             .inReplyTo = QStringLiteral("<p@example.net>")}));
    EXPECT_EQ(outcome, MailSendOutcome::graphAccepted());

    // The draft is created first, because its id is part of the later lines. The attachments
    // follow in the order given, and the send comes last.
    QStringList expected{QStringLiteral("POST /me/messages"), QStringLiteral("POST /me/messages/D%2B1/attachments"),
                         QStringLiteral("POST /me/messages/D%2B1/attachments"),
                         QStringLiteral("POST /me/messages/D%2B1/attachments/createUploadSession")};
    // 3,145,728 bytes in ranges of 327,680 make nine full ones and a shorter tenth.
    for (int i = 0; i < 10; ++i)
        expected.append(QStringLiteral("PUT /upload/s1?authtoken=abc"));
    expected.append(QStringLiteral("POST /me/messages/D%2B1/send"));
    ASSERT_EQ(requestLines(), expected);

    // Only the HTML alternative and the recipients: no threading headers, and
    // the read receipt as a flag.
    EXPECT_EQ(request(0).body,
              R"({"subject":"Plans","body":{"contentType":"HTML","content":"<p>Hello &lt;you&gt;<br>bye</p>"},)"
              R"("toRecipients":[{"emailAddress":{"address":"you@example.net"}}],)"
              R"("ccRecipients":[{"emailAddress":{"address":"cc@example.net"}}],)"
              R"("bccRecipients":[{"emailAddress":{"address":"hidden@example.net"}}],"isReadReceiptRequested":true})");
    // Compared as text, so the order of the keys counts too. The content type comes from the file
    // name.
    EXPECT_EQ(request(1).body, R"({"@odata.type":"#microsoft.graph.fileAttachment","name":"small.txt",)"
                               R"("contentType":"text/plain","contentBytes":"c3Nzc3Nzc3Nzcw=="})");
    // The large file is compared after decoding, which avoids a text of some four million
    // characters in the test.
    const Json second = jsonBody(2);
    EXPECT_EQ(second["name"], "in_line.pdf");
    EXPECT_EQ(second["contentType"], "application/pdf");
    EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(second["contentBytes"].get<std::string>())),
              inlined.bytes);
    EXPECT_EQ(request(3).body, R"({"AttachmentItem":{"attachmentType":"file","name":"big.zip","size":3145728,)"
                               R"("contentType":"application/zip"}})");

    QByteArray uploadedBytes;
    // Requests 4 to 13 are the ten ranges. They carry no Authorization header, since the upload
    // URL has its own token, and joined together they must give the file again.
    for (int i = 4; i < 14; ++i) {
        EXPECT_FALSE(request(i).hasHeader("authorization"));
        uploadedBytes += request(i).body;
    }
    EXPECT_EQ(uploadedBytes, uploaded.bytes);
    // Nine full ranges end at 9 * 327,680 = 2,949,120, where the last one starts. Its end is
    // inclusive and so one below the size.
    EXPECT_EQ(request(13).header("content-range"), "bytes 2949120-3145727/3145728");
    EXPECT_TRUE(request(14).body.isEmpty());
}

TEST_F(GraphSendTest, UploadSessionsGoOnWhereTheyExpectTheNextRange)
{
    // 3.3 MB: ten ranges of 320 KiB and 23,200 bytes.
    QByteArray bytes(3'300'000, '\0');
    // The letter changes every 1,000 bytes, so a range that is lost, repeated or shifted changes
    // the result. Equal bytes would hide that.
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char('a' + (i / 1000) % 26);
    const OutgoingMailAttachment file{QStringLiteral("plans.pdf"), bytes};
    const QString put = QStringLiteral("PUT /upload/s1?authtoken=abc");
    // Leaves out the draft and send requests and those of earlier sends.
    const auto rangesFrom = [&](int before) {
        QList<QByteArray> ranges;
        for (const LocalHttpsRequest& sent : server.requests().mid(before))
            if (sent.method == "PUT")
                ranges.append(sent.header("content-range"));
        return ranges;
    };

    runTask(send(service(), {.attachments = {file}}));
    const QStringList sent = QStringList{QStringLiteral("POST /me/messages"),
                                         QStringLiteral("POST /me/messages/D%2B1/attachments/createUploadSession")} +
                             QStringList(11, put) + QStringList{QStringLiteral("POST /me/messages/D%2B1/send")};
    EXPECT_EQ(requestLines(), sent);
    QList<QByteArray> expected;
    // The end is inclusive, hence the - 1, and the minimum cuts the last range at the end of the
    // file.
    for (qint64 first = 0; first < bytes.size(); first += 327'680)
        expected.append("bytes " + QByteArray::number(first) + '-' +
                        QByteArray::number(std::min<qint64>(first + 327'680, bytes.size()) - 1) + "/3300000");
    EXPECT_EQ(rangesFrom(0), expected);
    EXPECT_EQ(expected.back(), "bytes 3276800-3299999/3300000");
    EXPECT_EQ(uploads.received, bytes);

    // A range taken in part: the next one starts where the session says.
    uploads.partial = std::pair{3, qint64(100'000)};
    const int before = int(server.requests().size());
    // The fourth range, index 3, is now taken in part. The new upload starts at byte 0, which
    // clears what the first one left behind.
    runTask(send(service(), {.attachments = {file}}));
    const QList<QByteArray> resumed = rangesFrom(before);
    // Still eleven: four ranges reach byte 1,083,040, and the remaining 2,216,960 bytes need seven
    // more.
    ASSERT_EQ(resumed.size(), 11);
    EXPECT_EQ(resumed[3], "bytes 983040-1310719/3300000");
    // 983,040 + 100,000 = 1,083,040. The sender must follow the expected start, not its own step
    // of 327,680, or 227,680 bytes would be missing.
    EXPECT_EQ(resumed[4], "bytes 1083040-1410719/3300000");
    EXPECT_EQ(resumed.back(), "bytes 3049120-3299999/3300000");
    EXPECT_EQ(uploads.received, bytes);
    EXPECT_EQ(requestLines().back(), QStringLiteral("POST /me/messages/D%2B1/send"));
}

TEST_F(GraphSendTest, RepliesAndForwardsStartFromTheirSource)
{
    // Reply and forward both return the default draft id, so the later steps meet the answers from
    // SetUp.
    on(QStringLiteral("POST /me/messages/AAMk%2F1/createReply"), LocalHttpsReply::json(R"({"id":"D+1"})", 201));
    on(QStringLiteral("POST /me/messages/AAMk%2F1/createForward"), LocalHttpsReply::json(R"({"id":"D+1"})", 201));
    const QString draft = QStringLiteral("POST /me/messages");
    const QString reply = QStringLiteral("POST /me/messages/AAMk%2F1/createReply");
    const QString forward = QStringLiteral("POST /me/messages/AAMk%2F1/createForward");
    const QString patch = QStringLiteral("PATCH /me/messages/D%2B1");
    struct Case {
        const char* name;
        std::optional<QString> replyTo;
        std::optional<QString> forwardOf;
        QStringList start;
    };
    // A reply id that is present decides, even when it is empty: the forward id is then not used
    // and a plain draft is made. A created reply or forward is filled in by a PATCH, which a new
    // draft does not need.
    const Case cases[] = {
        {"a reply", QStringLiteral("AAMk/1"), std::nullopt, {reply, patch}},
        {"a reply wins over a forward", QStringLiteral("AAMk/1"), QStringLiteral("other"), {reply, patch}},
        {"a forward", std::nullopt, QStringLiteral("AAMk/1"), {forward, patch}},
        {"an empty reply id names no source", QString(), QStringLiteral("AAMk/1"), {draft}},
        {"neither", std::nullopt, std::nullopt, {draft}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = int(server.requests().size());
        // 2,000,000 bytes become about 2,670,000 in base64, too much for one MIME request, yet the
        // file is small enough to be added inline.
        runTask(send(service(), {.cc = QStringLiteral("cc@example.net"),
                                 .attachments = {attachment("a.bin", 2'000'000)},
                                 .replyToRemoteId = c.replyTo,
                                 .forwardOfRemoteId = c.forwardOf}));
        const QStringList rest{QStringLiteral("POST /me/messages/D%2B1/attachments"),
                               QStringLiteral("POST /me/messages/D%2B1/send")};
        EXPECT_EQ(requestLines().mid(before), c.start + rest);
        const LocalHttpsRequest& first = request(before);
        // A reply is created with no body at all, whereas a forward names its recipients from the
        // start.
        if (c.start.front() == reply) {
            EXPECT_TRUE(first.body.isEmpty());
            EXPECT_FALSE(first.hasHeader("content-type"));
        } else if (c.start.front() == forward) {
            EXPECT_EQ(first.body, R"({"message":{"toRecipients":[{"emailAddress":{"address":"you@example.net"}}]}})");
        }
        // The created reply or forward gets every field of the message.
        const Json fields = jsonBody(before + int(c.start.size()) - 1);
        // These fields come from the last starting request: the PATCH for a reply or forward, the
        // creation itself for a plain draft.
        EXPECT_EQ(fields["subject"], "Plans");
        EXPECT_EQ(fields["ccRecipients"].size(), 1);
    }
}

// Until the send is issued a failure removes the draft and reports the first error. From then on
// the draft is left alone, because the message may already be on its way.
TEST_F(GraphSendTest, AFailedDraftIsDeletedUntilItsSendIsIssued)
{
    const QString create = QStringLiteral("POST /me/messages");
    const QString inlineAdd = QStringLiteral("POST /me/messages/D%2B1/attachments");
    const QString session = QStringLiteral("POST /me/messages/D%2B1/attachments/createUploadSession");
    const QString put = QStringLiteral("PUT /upload/s1?authtoken=abc");
    const QString remove = QStringLiteral("DELETE /me/messages/D%2B1");
    const QString sendLine = QStringLiteral("POST /me/messages/D%2B1/send");
    // Ends with the send and has no deletion after it, even for the cases in which the send is
    // refused.
    const QStringList sent = QStringList{create, inlineAdd, session} + QStringList(10, put) + QStringList{sendLine};
    // Two attachments: one added inline, one through an upload session (ten ranges).
    const QList<OutgoingMailAttachment> both{attachment("a.txt", 2'000'000), attachment("b.bin", 3'145'728)};
    // One inline attachment: the fewest requests before the one that times out.
    const QList<OutgoingMailAttachment> one{attachment("a.txt", 2'000'000)};
    struct Case {
        const char* name;
        // Answers by request line, used in place of the defaults for this one case.
        QHash<QString, LocalHttpsReply> replies;
        QList<OutgoingMailAttachment> attachments;
        QString outcome;
        QStringList lines;
    };
    // If creation fails or gives no id, there is nothing to delete. A failed attachment, upload
    // session or range is followed by one deletion, and a deletion that fails too does not hide
    // the first error. A time-out before the send is a plain "timeout"; the same at the send
    // leaves the delivery uncertain. Upload URLs that are missing, malformed or on a foreign host
    // are refused before a single byte is uploaded.
    const Case cases[] = {
        {"the second attachment fails and so does the deletion",
         {{session, graphError("ErrorInternalServerError", 500)}, {remove, graphError("ErrorAccessDenied", 403)}},
         both,
         QStringLiteral("provider_unavailable/500"),
         {create, inlineAdd, session, remove}},
        {"an attachment times out",
         {{inlineAdd, late(LocalHttpsReply::json("{}", 201))}},
         one,
         QStringLiteral("timeout"),
         {create, inlineAdd, remove}},
        {"an attachment's connection drops",
         {{inlineAdd, LocalHttpsReply{.dropConnection = true}}},
         one,
         QStringLiteral("network"),
         {create, inlineAdd, remove}},
        {"creating the draft times out",
         {{create, late(LocalHttpsReply::json(R"({"id":"D+1"})", 201))}},
         one,
         QStringLiteral("timeout"),
         {create}},
        {"a draft without an id",
         {{create, LocalHttpsReply::json(R"({"id":""})", 201)}},
         one,
         QStringLiteral("invalid_draft"),
         {create}},
        {"an upload session without a URL",
         {{session, LocalHttpsReply::json(R"({"uploadUrl":null})", 201)}},
         both,
         QStringLiteral("invalid_upload_session"),
         {create, inlineAdd, session, remove}},
        {"an upload URL that does not parse",
         {{session, LocalHttpsReply::json(R"({"uploadUrl":"https://a b/"})", 201)}},
         both,
         QStringLiteral("invalid_upload_session"),
         {create, inlineAdd, session, remove}},
        {"an upload URL off the Outlook hosts",
         {{session, LocalHttpsReply::json(R"({"uploadUrl":"https://evil.example/u?authtoken=x"})", 201)}},
         both,
         QStringLiteral("untrusted_upload_url"),
         {create, inlineAdd, session, remove}},
        {"a refused upload range",
         {{put, graphError("ErrorAccessDenied", 403)}},
         both,
         QStringLiteral("ErrorAccessDenied/403"),
         {create, inlineAdd, session, put, remove}},
        {"the send times out", {{sendLine, late(accepted())}}, one, kUncertain, {create, inlineAdd, sendLine}},
        {"the send answers 200",
         {{sendLine, LocalHttpsReply::json("{}", 200)}},
         both,
         QStringLiteral("unexpected_send_response/200"),
         sent},
        {"the send is refused",
         {{sendLine, graphError("ErrorInvalidRecipients", 400)}},
         both,
         QStringLiteral("ErrorInvalidRecipients/400"),
         sent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the whole set, so no answer of an earlier case remains.
        overrides = c.replies;
        // The short limit is used just for cases with a delayed reply, so the longer uploads are
        // not cut off by it.
        const bool timesOut = std::any_of(c.replies.begin(), c.replies.end(),
                                          [](const LocalHttpsReply& reply) { return reply.headDelay > 0ms; });
        const int before = int(server.requests().size());
        const CpanelMailService mail = timesOut ? service(quickLimits()) : service();
        EXPECT_EQ(outcomeOf(failureOf(send(mail, {.attachments = c.attachments}))), c.outcome);
        // The exact list shows both that the deletion was tried where it is due and that nothing
        // was repeated.
        EXPECT_EQ(requestLines().mid(before), c.lines);
    }
}

// Verification reads the profile and then the inbox, and returns the account with the address that
// Graph reports instead of the one typed.
TEST_F(GraphSendTest, VerificationChecksTheMailboxAndTakesItsAddress)
{
    // With no mail address the principal name is used, put into lower case.
    on(QStringLiteral("GET /me?$select=id,mail,userPrincipalName"),
       R"({"id":"u1","mail":null,"userPrincipalName":"Bob.Smith@Contoso.com"})");
    // An empty inbox is enough; what counts is that it can be read.
    on(QStringLiteral("GET /me/mailFolders/inbox/messages?$top=1&$select=id"), R"({"value":[]})");
    // Spaces around the address, an old password and a cleared OAuth flag are all things that
    // verification must put right.
    MailAccount::Fields typed = graphAccount().fields();
    typed.email = QStringLiteral(" bob@contoso.com ");
    typed.password = QStringLiteral("left over");
    typed.displayName = QStringLiteral("Bob");
    typed.useOAuth2 = false;

    const MailAccount verified = runTask(service().verify(MailAccount(typed)));
    // The display name and the other fields stay as typed; just these three change.
    MailAccount::Fields expected = typed;
    expected.email = QStringLiteral("bob.smith@contoso.com");
    expected.password.clear();
    expected.useOAuth2 = true;
    EXPECT_EQ(verified.fields(), expected);
    // The token is asked for once and with the address as typed, since the reported one is known
    // only after the first request.
    EXPECT_EQ(tokenAccounts, QStringList{QStringLiteral(" bob@contoso.com ")});
    EXPECT_EQ(requestLines(), (QStringList{QStringLiteral("GET /me?$select=id,mail,userPrincipalName"),
                                           QStringLiteral("GET /me/mailFolders/inbox/messages?$top=1&$select=id")}));

    // A given token is used as it is.
    runTask(
        service().verify(MailAccount(typed), {.oauthAccessToken = QStringLiteral("given-token"), .verifySmtp = true}));
    // Still the one entry from the first run, so the token source was not asked again.
    EXPECT_EQ(tokenAccounts.size(), 1);
    EXPECT_EQ(server.requests().back().header("authorization"), "Bearer given-token");

    // The profile still answers here but the inbox does not, so the account must be refused with
    // the mailbox error.
    on(QStringLiteral("GET /me/mailFolders/inbox/messages?$top=1&$select=id"),
       graphError("ErrorMailboxNotEnabledForRESTAPI", 404));
    EXPECT_EQ(outcomeOf(failureOf(service().verify(MailAccount(typed)))),
              QStringLiteral("ErrorMailboxNotEnabledForRESTAPI/404"));
}
