// Sending and account verification over Microsoft Graph.

#include "data/mail/service/cpanel_mail_service.h"

#include "core/errors.h"
#include "core/worker.h"

#include <QUrl>

namespace {

// Base64 MIME up to this many characters goes out in one /me/sendMail request.
constexpr qint64 kMaxGraphMimeCharacters = 3'500'000;
// Attachments below this size are added to a draft inline; larger ones through an upload session.
constexpr qint64 kMaxInlineGraphAttachmentBytes = 3'145'728;

// A request that may have reached Graph before it broke.
bool deliveryUncertain(const MicrosoftGraphException& failure)
{
    // Codes outside these three, such as invalid_draft, count as definite failures, and both
    // callers pass those exceptions on unchanged.
    const QString& code = failure.code();
    return code == QLatin1String("timeout") || code == QLatin1String("network") || code == QLatin1String("tls");
}

// Graph answers an accepted send with 202 and nothing else.
void requireAccepted(int status)
{
    // Another success status is refused too: a 200 raises unexpected_send_response with 200
    // attached instead of being reported as sent.
    if (status != 202)
        throw MicrosoftGraphException(QStringLiteral("unexpected_send_response"), status);
}

// Wraps each address in Graph's emailAddress object, in the order given. Starting from
// Json::array() keeps the result an array even with no addresses, so an empty Cc list goes out as
// [] and a PATCH overwrites whatever recipients the draft had.
Json recipientsJson(const QStringList& addresses)
{
    Json list = Json::array();
    for (const QString& address : addresses)
        list.push_back(Json{{"emailAddress", Json{{"address", toStdString(address)}}}});
    return list;
}

// Builds the message fields for both uses in _graphSendLargeDraft: the POST that creates a fresh
// draft and the PATCH over a created reply or forward. Attachments are left out because they are
// added one by one once the draft has an id.
Json draftJson(const QString& subject, const QString& html, const MailRecipientGroups& recipients,
               bool requestReadReceipt)
{
    Json draft = Json::object();
    draft["subject"] = toStdString(subject);
    draft["body"] = Json{{"contentType", "HTML"}, {"content", toStdString(html)}};
    draft["toRecipients"] = recipientsJson(recipients.to());
    draft["ccRecipients"] = recipientsJson(recipients.cc());
    draft["bccRecipients"] = recipientsJson(recipients.bcc());
    draft["isReadReceiptRequested"] = requestReadReceipt;
    return draft;
}

// The body with one line feed per line end, as the MIME builder makes it.
QString normalizedLines(QString text)
{
    // Pairs must go before lone carriage returns. "a\r\nb\rc" becomes "a\nb\nc" this way; in the
    // other order the pair would turn into two line feeds and add an empty line.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

// Adds one attachment to the draft at the given resource path, choosing the route by raw byte
// count. The parameters are taken by value, so the coroutine keeps its own copies across its
// waits.
QCoro::Task<void> addAttachment(MicrosoftGraphClient client, QString draft, OutgoingMailAttachment attachment)
{
    const QString name = cleanOutgoingAttachmentName(attachment.fileName);
    const QString mediaType = outgoingAttachmentMediaType(name);
    // The comparison is strict: 3,145,727 bytes still go inline, while exactly 3,145,728 use an
    // upload session. The size is measured before base64, which makes the JSON body about a third
    // larger.
    if (attachment.bytes.size() < kMaxInlineGraphAttachmentBytes) {
        Json inlined = Json::object();
        inlined["@odata.type"] = "#microsoft.graph.fileAttachment";
        inlined["name"] = toStdString(name);
        inlined["contentType"] = toStdString(mediaType);
        inlined["contentBytes"] = attachment.bytes.toBase64().toStdString();
        co_await client.sendJson("POST", draft + QStringLiteral("/attachments"), std::move(inlined));
        co_return;
    }
    Json item = Json::object();
    item["attachmentType"] = "file";
    item["name"] = toStdString(name);
    // The session is opened for the raw byte count, the same bytes that uploadSessionBytes sends
    // later, not for a base64 length.
    item["size"] = attachment.bytes.size();
    item["contentType"] = toStdString(mediaType);
    const Json session = co_await client.sendJsonForObject(draft + QStringLiteral("/attachments/createUploadSession"),
                                                           Json{{"AttachmentItem", std::move(item)}});
    // A missing uploadUrl and one that is not a string both end up as an empty QString, so the
    // check below covers them together with a malformed URL.
    const Json* url = json::member(session, "uploadUrl");
    const QString uploadUrl = url && url->is_string() ? qstr(url->get<std::string>()) : QString();
    if (uploadUrl.isEmpty() || !QUrl(uploadUrl, QUrl::StrictMode).isValid())
        throw MicrosoftGraphException(QStringLiteral("invalid_upload_session"));
    // The client checks that the URL is an Outlook upload endpoint before any byte goes.
    co_await client.uploadSessionBytes(uploadUrl, attachment.bytes);
}

}  // namespace

// Renders the mail as MIME and sends it in one request when it fits; otherwise it builds a draft
// through _graphSendLargeDraft. The remote ids matter only on the draft route, since the MIME
// route sends the rendered message as it is. Both routes end in the same status check.
QCoro::Task<MailSendOutcome> CpanelMailService::_graphSend(MailAccount account, OutgoingMailContent content,
                                                           std::optional<QString> replyToRemoteId,
                                                           std::optional<QString> forwardOfRemoteId) const
{
    const MicrosoftGraphClient client = _graph(account);
    // The copy with its Bcc header: Graph takes a MIME message's recipients
    // from its headers, so without it Bcc recipients would get nothing.
    const std::optional<QString> mime = co_await runOnWorker([content]() -> std::optional<QString> {
        const QByteArray rendered = renderOutgoingMail(content).sentCopy;
        // Computes the padded base64 length without encoding first. 2,625,000 bytes give exactly
        // 3,500,000 characters and still fit; one byte more gives 3,500,004, and the empty result
        // selects the draft route.
        if (4 * ((qint64(rendered.size()) + 2) / 3) > kMaxGraphMimeCharacters)
            return std::nullopt;
        return QString::fromLatin1(rendered.toBase64());
    });

    int status = 0;
    if (mime) {
        try {
            status = co_await client.sendMimeStatus(*mime);
        } catch (const MicrosoftGraphException& failure) {
            // Only a broken connection or a timeout becomes the uncertain outcome. A refusal that
            // Graph did answer keeps its own code, so the caller can tell "not sent" from "perhaps
            // sent".
            if (deliveryUncertain(failure))
                throw MailDeliveryUncertainException(deliveryUncertainSentence());
            throw;
        }
    } else {
        // The worker captured a copy of content, so its fields are still intact here.
        status = co_await _graphSendLargeDraft(client, content.attachments, std::move(forwardOfRemoteId),
                                               mailHtmlAlternative(normalizedLines(content.body)), content.recipients,
                                               std::move(replyToRemoteId), content.requestReadReceipt, content.subject);
    }
    requireAccepted(status);
    co_return MailSendOutcome::graphAccepted();
}

// Creates a draft, fills it, adds the attachments in order and sends it, returning the HTTP status
// for the caller to judge. Until the send is issued a failure deletes the draft; after that point
// the draft is left alone.
QCoro::Task<int> CpanelMailService::_graphSendLargeDraft(MicrosoftGraphClient client,
                                                         QList<OutgoingMailAttachment> attachments,
                                                         std::optional<QString> forwardOfRemoteId,
                                                         QString htmlAlternative, MailRecipientGroups recipients,
                                                         std::optional<QString> replyToRemoteId,
                                                         bool requestReadReceipt, QString subject)
{
    const Json draft = draftJson(subject, htmlAlternative, recipients, requestReadReceipt);
    // A reply id takes precedence when both are present. An id that is present but empty counts as
    // no source, and a new message is created.
    const std::optional<QString> source = replyToRemoteId ? replyToRemoteId : forwardOfRemoteId;
    const bool fromSource = source && !source->isEmpty();

    std::optional<QString> draftId;
    // C++ does not allow co_await inside a catch handler, so the exception is kept here and the
    // draft is deleted after the block.
    std::exception_ptr failure;
    try {
        Json created;
        if (!fromSource) {
            created = co_await client.sendJsonForObject(QStringLiteral("/me/messages"), draft);
        } else if (replyToRemoteId) {
            created = co_await client.sendJsonForObject(_graphMessagePath(*source) + QStringLiteral("/createReply"),
                                                        std::nullopt);
        } else {
            Json message = Json::object();
            message["toRecipients"] = recipientsJson(recipients.to());
            created = co_await client.sendJsonForObject(_graphMessagePath(*source) + QStringLiteral("/createForward"),
                                                        Json{{"message", std::move(message)}});
        }
        const Json* id = json::member(created, "id");
        if (!id || !id->is_string() || id->get<std::string>().empty())
            throw MicrosoftGraphException(QStringLiteral("invalid_draft"));
        // Set before the PATCH and the uploads, so that a failure in either leaves an id to delete
        // by.
        draftId = qstr(id->get<std::string>());
        // A created reply or forward carries Graph's own subject, body and recipients.
        if (fromSource)
            co_await client.sendJson("PATCH", _graphMessagePath(*draftId), draft);
        for (const OutgoingMailAttachment& attachment : attachments)
            co_await addAttachment(client, _graphMessagePath(*draftId), attachment);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (draftId) {
            try {
                co_await client.sendJson("DELETE", _graphMessagePath(*draftId), std::nullopt);
            } catch (...) {
                // The first failure is the one to report.
            }
        }
        std::rethrow_exception(failure);
    }

    // Once the send is issued the draft stays: it may already be on its way.
    try {
        // The co_await has to stay inside this try: returning the task unawaited would let its
        // exception pass the handler below.
        co_return co_await client.sendJsonStatus("POST", _graphMessagePath(*draftId) + QStringLiteral("/send"),
                                                 std::nullopt);
    } catch (const MicrosoftGraphException& sendFailure) {
        if (deliveryUncertain(sendFailure))
            throw MailDeliveryUncertainException(deliveryUncertainSentence());
        throw;
    }
}

QCoro::Task<MailAccount> CpanelMailService::_graphVerify(MailAccount account, MailVerifyOptions options) const
{
    // The token source and the limits are taken before the first wait, so _options is not read
    // after it. A token given in the options is used as it is, without asking the source.
    const MailAccessTokenSource source = _graphTokenSource();
    const MicrosoftGraphLimits limits = _options.graphLimits;
    const QString token = options.oauthAccessToken ? *options.oauthAccessToken : co_await source(account);
    const QString address = co_await verifyMicrosoftGraphMailbox(token, account.email(), limits);
    MailAccount::Fields fields = account.fields();
    // The address returned by the mailbox check replaces the one entered. The password is dropped
    // because the verified account signs in with OAuth.
    fields.email = address;
    fields.password.clear();
    fields.useOAuth2 = true;
    fields.oauthTransport = MailAccount::graphTransport();
    co_return MailAccount(std::move(fields));
}
