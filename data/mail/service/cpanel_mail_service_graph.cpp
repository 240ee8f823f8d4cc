// Microsoft Graph reads: folder pages, the inbox status, folders, server
// search, opening a match and the raw message for its attachments.

#include "data/mail/service/cpanel_mail_service.h"

#include "core/errors.h"
#include "core/uri.h"
#include "core/worker.h"
#include "data/accounts/oauth_mail_auth.h"
#include "data/mail/html/html_to_text.h"
#include "data/mail/mime/mime_mapping.h"
#include "data/mail/records/mail_folder_roles.h"
#include "data/mail/records/mail_presentation.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

// Every field a message record is made of.
const QString kMessageFields = QStringLiteral(
    "id,subject,body,from,sender,toRecipients,ccRecipients,replyTo,receivedDateTime,sentDateTime,isRead,flag,"
    "internetMessageId,internetMessageHeaders,isReadReceiptRequested,hasAttachments");

// Limits for one run of _graphReadCollection, counted over all its pages: the 201st request or the
// 10,001st object element throws instead of reading on.
constexpr int kMaxGraphRequestsPerCollection = 200;
constexpr int kMaxGraphCollectionElements = 10'000;
// Counted over the whole folder tree in _graphListFolders, not per parent; the 501st distinct id
// throws.
constexpr int kMaxGraphFolders = 500;
constexpr int kMaxGraphPageCount = 100;

MicrosoftGraphException graphFailure(const char* code)
{
    return MicrosoftGraphException(QString::fromLatin1(code));
}

// A count Graph reports: a number cut to an integer (kept within 0 ..
// INT_MAX); 0 when it is absent or not a number.
int graphCount(const Json& object, std::string_view key)
{
    const Json* value = json::member(object, key);
    if (!value || !value->is_number())
        return 0;
    double number = 0;
    // Each number form is read in its own type and then held as a double, so the clamp happens
    // before the narrowing to int: 12.9 gives 12, -1 gives 0 and 5000000000 gives INT_MAX.
    if (value->is_number_unsigned())
        number = double(value->get<quint64>());
    else if (value->is_number_integer())
        number = double(value->get<qint64>());
    else
        number = std::trunc(value->get<double>());
    return int(std::clamp(number, 0.0, double(INT_MAX)));
}

// The "emailAddress" object of the member, when both are objects.
const Json* emailAddressOf(const Json* holder)
{
    // Null and non-object input both give null, so callers can pass the result of a member lookup
    // straight in and chain into addressOf without checks of their own.
    if (!holder || !holder->is_object())
        return nullptr;
    const Json* address = json::member(*holder, "emailAddress");
    return address && address->is_object() ? address : nullptr;
}

QString addressOf(const Json* emailAddress)
{
    return emailAddress ? json::optionalString(*emailAddress, "address").trimmed() : QString();
}

// The non-blank addresses of a recipient list, in order.
QStringList recipientAddresses(const Json& message, std::string_view key)
{
    QStringList addresses;
    const Json* list = json::member(message, key);
    if (!list || !list->is_array())
        return addresses;
    for (const Json& recipient : *list) {
        // An entry without a usable address is dropped, so positions in the result need not match
        // positions in Graph's list.
        const QString address = addressOf(emailAddressOf(&recipient));
        if (!address.isEmpty())
            addresses.append(address);
    }
    return addresses;
}

// The message's Internet headers by lower-cased name; a later one of a name wins.
QHash<QString, QString> internetHeaders(const Json& message)
{
    QHash<QString, QString> headers;
    const Json* list = json::member(message, "internetMessageHeaders");
    if (!list || !list->is_array())
        return headers;
    for (const Json& header : *list) {
        const Json* name = json::member(header, "name");
        const Json* value = json::member(header, "value");
        // An entry counts only when name and value are both strings. Lower-casing the key lets
        // _graphMailItem find "In-Reply-To" and "in-reply-to" with one lookup.
        if (name && name->is_string() && value && value->is_string())
            headers.insert(qstr(name->get<std::string>()).toLower(), qstr(value->get<std::string>()));
    }
    return headers;
}

// The messages as records, on a worker: HTML bodies of a whole page are
// turned into text there.
QCoro::Task<QList<MailItem>> graphMailItemsAsync(QList<Json> messages, MailAccount account, QString folderId)
{
    // The lambda owns the messages, account and folder id, so the worker does not depend on the
    // caller's variables while it runs.
    co_return co_await runOnWorker(
        [messages = std::move(messages), account = std::move(account), folderId = std::move(folderId)] {
            QList<MailItem> items;
            items.reserve(messages.size());
            for (const Json& message : messages)
                items.append(CpanelMailService::_graphMailItem(message, account, folderId));
            return items;
        });
}

// A moment as Graph's filters read it: UTC, milliseconds, "Z".
QString graphFilterTime(const DateTime& moment)
{
    // Going through the epoch count keeps the instant and drops the original offset: 14:00 at
    // +02:00 is written as 12:00Z.
    return DateTime::fromMillisecondsSinceEpoch(moment.millisecondsSinceEpoch(), true).toIso8601();
}

// Encodes a whole filter or search expression, so that an ampersand, a space or a quote inside it
// stays part of the one query parameter.
QString graphQueryValue(const QString& value)
{
    return encodeUriComponent(value);
}

// Whether a message a search returned lies in the query's date range and read
// state.
bool graphSearchHitPasses(const Json& message, const MailServerSearchQuery& query)
{
    // The two flags are opposites, so equal values mean a mismatch: with unread wanted (true), a
    // message whose isRead is true is rejected.
    if (query.unread && json::isTrue(message, "isRead") == *query.unread)
        return false;
    // Leaving here without a date bound lets a message pass even when its received time is
    // missing.
    if (!query.since && !query.before)
        return true;
    const std::optional<QString> received = json::optionalNullableString(message, "receivedDateTime");
    const std::optional<DateTime> at = received ? DateTime::parseIso8601(*received) : std::nullopt;
    // The range is half open, like the "ge" and "lt" filters in _graphSearchFolderPage: a message
    // exactly at since passes, one exactly at before does not. With a bound set, a missing or
    // unreadable time fails.
    return at && !(query.since && at->isBefore(*query.since)) && !(query.before && !at->isBefore(*query.before));
}

}  // namespace

// ---- shared pieces ----

MailAccessTokenSource CpanelMailService::_graphTokenSource() const
{
    // A source given in the options wins; otherwise tokens come from OAuthMailAuth, looked up by
    // the account's email and OAuth transport.
    if (_options.graphAccessTokenSource)
        return _options.graphAccessTokenSource;
    return [](MailAccount account) { return OAuthMailAuth::tokenFor(account.email(), account.oauthTransport()); };
}

MicrosoftGraphClient CpanelMailService::_graph(const MailAccount& account) const
{
    // The account is captured by value because the client keeps the callback, while the parameter
    // is only a reference.
    MicrosoftGraphClient client([source = _graphTokenSource(), account] { return source(account); },
                                _options.graphLimits);
    MailAccessTokenRenewal renewal = _options.graphAccessTokenRenewal;
    // The default renewal is paired with the default source only. A custom source without its own
    // renewal gets none, since OAuthMailAuth did not issue the token that was refused.
    if (!renewal && !_options.graphAccessTokenSource)
        renewal = [](MailAccount owner, QString refused) {
            return OAuthMailAuth::renewRefusedToken(owner.email(), owner.oauthTransport(), std::move(refused));
        };
    if (renewal)
        client.setTokenRenewal([renewal, account](QString refused) { return renewal(account, std::move(refused)); });
    return client;
}

// Maps the IMAP name INBOX, in any letter case, to Graph's well-known name "inbox". Any other text
// is taken to be a Graph id already and goes through unchanged, case included.
QString CpanelMailService::_graphFolderId(const QString& folderPath)
{
    return folderPath.toUpper() == QLatin1String("INBOX") ? QStringLiteral("inbox") : folderPath;
}

// Encodes an id for use as one path segment; a slash in it becomes %2F and cannot split the path.
QString CpanelMailService::_graphSegment(const QString& text)
{
    return encodeUriComponent(text);
}

QString CpanelMailService::_graphMessagePath(const QString& remoteId)
{
    return QStringLiteral("/me/messages/") + _graphSegment(remoteId);
}

// Reads a paged collection by following "@odata.nextLink" until there is no link or take returns
// false. For each page onPage runs first, then take once per object element, in order. Returning
// false ends the whole read, so no further page is requested.
QCoro::Task<void> CpanelMailService::_graphReadCollection(MicrosoftGraphClient client, QString path,
                                                          GraphCollectionReader reader)
{
    QSet<QString> requested;
    int elements = 0;
    QString next = std::move(path);
    for (;;) {
        // The first path is built here and later ones come from the server; both go through
        // client.uri and are fully encoded, so the repeat check compares like with like. A link
        // back to a page already read would otherwise loop.
        const QString url = client.uri(next).toString(QUrl::FullyEncoded);
        if (requested.contains(url) || requested.size() >= kMaxGraphRequestsPerCollection)
            throw graphFailure("pagination_limit");
        requested.insert(url);
        const Json page = co_await client.getJson(url);
        // Runs before "value" is checked, so a reader's onPage has to cope with a page that has no
        // array.
        if (reader.onPage)
            reader.onPage(page);
        const Json* value = json::member(page, "value");
        if (!value || !value->is_array())
            throw graphFailure("invalid_collection");
        for (const Json& element : *value) {
            if (!element.is_object())
                continue;
            // The count runs across pages and leaves out elements that are not objects.
            if (++elements > kMaxGraphCollectionElements)
                throw graphFailure("result_limit");
            if (!reader.take(element))
                co_return;
        }
        const Json* link = json::member(page, "@odata.nextLink");
        if (!link)
            co_return;
        if (!link->is_string())
            throw graphFailure("invalid_pagination");
        next = qstr(link->get<std::string>());
    }
}

QCoro::Task<QList<Json>> CpanelMailService::_graphCollection(MicrosoftGraphClient client, QString path)
{
    QList<Json> elements;
    // The captured reference stays valid because this coroutine's frame holds the list until the
    // awaited read has finished.
    co_await _graphReadCollection(std::move(client), std::move(path), {.take = [&elements](const Json& element) {
                                      elements.append(element);
                                      return true;
                                  }});
    co_return elements;
}

// Builds the app's record from one Graph message without any request, which is why it can run on a
// worker. Fields absent from the JSON fall back to empty or default values, so a search hit
// fetched without its body still gives a usable record.
MailItem CpanelMailService::_graphMailItem(const Json& message, const MailAccount& account, const QString& folderId)
{
    MailItem::Fields f;
    const Json* from = emailAddressOf(json::member(message, "from"));
    // "from" is preferred; "sender" is used only when "from" holds no emailAddress object. Address
    // and name are then read from the same object.
    const Json* record = from ? from : emailAddressOf(json::member(message, "sender"));
    f.senderAddress = addressOf(record);
    const QString name = record ? json::optionalString(*record, "name").trimmed() : QString();

    QString html;
    QString text;
    if (const Json* body = json::member(message, "body"); body && body->is_object()) {
        const QString content = json::optionalString(*body, "content");
        const Json* type = json::member(*body, "contentType");
        // Only a content type of "html", in any letter case, is treated as HTML. A missing or
        // different type makes the content plain text.
        if (type && type->is_string() && qstr(type->get<std::string>()).toLower() == QLatin1String("html"))
            html = content;
        else
            text = content;
    }
    // Entities are decoded in plain text only: the HTML's text has them decoded already.
    f.body = boundedMailBody(html.isEmpty() ? decodeMailEntities(text) : htmlMailToText(html));

    std::optional<QString> date = json::optionalNullableString(message, "receivedDateTime");
    // The sent time is only a fallback for a message without a received time; with neither, sentAt
    // keeps its default.
    if (!date)
        date = json::optionalNullableString(message, "sentDateTime");
    if (date)
        f.sentAt = DateTime::parseIso8601(*date);
    // Has to follow the assignment of sentAt, from which the shown text is made.
    f.time = formatMailTimestamp(f.sentAt);

    f.sender = displaySenderName(f.senderAddress, account.email(),
                                 name.isEmpty() ? std::nullopt : std::optional<QString>(name));
    const QString subject = json::optionalString(message, "subject").trimmed();
    // A blank subject leaves the record's default in place instead of overwriting it with an empty
    // string.
    if (!subject.isEmpty())
        f.subject = subject;
    f.unread = !json::isTrue(message, "isRead");
    f.remoteId = json::optionalNullableString(message, "id");
    const Json* flag = json::member(message, "flag");
    const Json* flagStatus = flag ? json::member(*flag, "flagStatus") : nullptr;
    f.starred = flagStatus && flagStatus->is_string() && flagStatus->get<std::string>() == "flagged";

    f.messageId = json::optionalString(message, "internetMessageId").trimmed();
    const QHash<QString, QString> headers = internetHeaders(message);
    f.inReplyTo = headers.value(QStringLiteral("in-reply-to")).trimmed();
    f.references = headers.value(QStringLiteral("references")).trimmed();
    f.listUnsubscribe = headers.value(QStringLiteral("list-unsubscribe")).trimmed();
    f.listId = headers.value(QStringLiteral("list-id")).trimmed();

    // Replies go to the sender unless replyTo has entries, in which case its first entry replaces
    // the sender.
    f.replyToAddress = f.senderAddress;
    if (const Json* replyTo = json::member(message, "replyTo"); replyTo && replyTo->is_array() && !replyTo->empty())
        f.replyToAddress = addressOf(emailAddressOf(&replyTo->front()));
    f.toAddresses = recipientAddresses(message, "toRecipients");
    f.ccAddresses = recipientAddresses(message, "ccRecipients");
    f.readReceiptRequested = json::isTrue(message, "isReadReceiptRequested");
    // Larger HTML is left out of the record altogether, not cut. The text in f.body was already
    // made from it, so the message stays readable.
    if (html.size() <= kMaxStoredHtmlBodyLength)
        f.htmlBody = html;
    // For Graph mail this field holds a folder id, not a path; _graphDeleteMessages compares it
    // with the id of Deleted Items.
    f.mailboxPath = folderId;
    return MailItem(std::move(f));
}

// ---- pages and status ----

QCoro::Task<MailFetchPage> CpanelMailService::_graphFetchFolderPage(MailAccount account, QString folderPath,
                                                                    int pageCount, int offset) const
{
    // Checked before any request is sent; 1 and 100 are both accepted.
    if (pageCount < 1 || pageCount > kMaxGraphPageCount || offset < 0)
        throw ArgumentError(QStringLiteral("Page count must be 1–100 and offset nonnegative."));
    const MicrosoftGraphClient client = _graph(account);
    const QString folderId = _graphFolderId(folderPath);
    const QString folder = QStringLiteral("/me/mailFolders/") + _graphSegment(folderId);
    // The counts come from the folder itself, as the message list below is not asked for a total.
    const Json status = co_await client.getJson(folder + QStringLiteral("?$select=id,totalItemCount,unreadItemCount"));

    QList<Json> messages;
    // Graph may answer with fewer messages than $top and a next link. With pageCount 50 and offset
    // 100, a first reply of 30 is followed by a second, of which 20 are taken.
    co_await _graphReadCollection(client,
                                  folder + QStringLiteral("/messages?$top=") + QString::number(pageCount) +
                                      QStringLiteral("&$skip=") + QString::number(offset) +
                                      QStringLiteral("&$orderby=receivedDateTime%20desc&$select=") + kMessageFields,
                                  {.take = [&messages, pageCount](const Json& message) {
                                      messages.append(message);
                                      // Returns false on the message that fills the page. Without
                                      // this stop the reader would follow the next links through
                                      // the rest of the folder.
                                      return messages.size() < pageCount;
                                  }});
    MailFetchPage page;
    page.items = co_await graphMailItemsAsync(std::move(messages), std::move(account), folderId);
    page.totalCount = graphCount(status, "totalItemCount");
    co_return page;
}

QCoro::Task<InboxSnapshot> CpanelMailService::_graphReadInboxSnapshot(MailAccount account) const
{
    const MicrosoftGraphClient client = _graph(account);
    const Json inbox =
        co_await client.getJson(QStringLiteral("/me/mailFolders/inbox?$select=totalItemCount,unreadItemCount"));
    InboxSnapshot snapshot;
    // A count that is absent or not a number shows as 0 rather than failing the snapshot.
    snapshot.totalCount = graphCount(inbox, "totalItemCount");
    snapshot.unreadCount = graphCount(inbox, "unreadItemCount");
    co_return snapshot;
}

// ---- folders ----

QCoro::Task<QList<MailFolder>> CpanelMailService::_graphListFolders(MailAccount account) const
{
    const MicrosoftGraphClient client = _graph(account);
    // Folders come with opaque ids, so the id behind the well-known name "sentitems" is fetched
    // first and compared with each folder below. Without it the whole listing fails.
    const Json sent = co_await client.getJson(QStringLiteral("/me/mailFolders/sentitems?$select=id"));
    const Json* sentIdValue = json::member(sent, "id");
    if (!sentIdValue || !sentIdValue->is_string() || sentIdValue->get<std::string>().empty())
        throw graphFailure("sent_folder_unavailable");
    const QString sentId = qstr(sentIdValue->get<std::string>());

    // Breadth first from the root (no id): the top-level folders come first.
    QList<std::optional<QString>> queue{std::nullopt};
    // Keeps an id that turns up twice from being listed or queued again, which also ends any cycle
    // among the folders.
    QSet<QString> seen;
    QList<MailFolder> folders;
    // Stays -1 until the root has been read, then holds the number of top-level folders. They sit
    // at the front of the list because the root is the first entry in the queue.
    qsizetype topLevel = -1;
    while (!queue.isEmpty()) {
        const std::optional<QString> parent = queue.takeFirst();
        const QString path = parent ? QStringLiteral("/me/mailFolders/") + _graphSegment(*parent) +
                                          QStringLiteral("/childFolders?$top=100")
                                    : QStringLiteral("/me/mailFolders?$top=100");
        const QList<Json> elements = co_await _graphCollection(client, path);
        for (const Json& element : elements) {
            const Json* id = json::member(element, "id");
            const Json* name = json::member(element, "displayName");
            // A folder without an id or a name is skipped along with its subfolders, since it is
            // not queued either.
            if (!id || !id->is_string() || id->get<std::string>().empty() || !name || !name->is_string())
                continue;
            const QString folderId = qstr(id->get<std::string>());
            if (seen.contains(folderId))
                continue;
            seen.insert(folderId);
            if (seen.size() > kMaxGraphFolders)
                throw graphFailure("folder_limit");
            folders.append(MailFolder{.displayName = qstr(name->get<std::string>()),
                                      .path = folderId,
                                      .unreadCount = graphCount(element, "unreadItemCount"),
                                      .isSent = folderId == sentId,
                                      // Graph has no paths: the top-level folder's own name marks it.
                                      .isSpam = !parent && isSpamMailboxPath(qstr(name->get<std::string>()))});
            // Only a folder that reports children costs another request.
            if (graphCount(element, "childFolderCount") > 0)
                queue.append(folderId);
        }
        // Taken once, after the first pass: if the root gave 8 folders, indexes 0 to 7 are the top
        // level and everything appended later is nested.
        if (topLevel < 0)
            topLevel = folders.size();
    }
    // Only the top level is merged by role. A Graph id has no separators, so
    // every id would count as a top-level path, and a subfolder named like a
    // standard folder (Inbox/Archive) would vanish into it.
    co_return deduplicateMailFolders(folders.mid(0, topLevel)) + folders.mid(topLevel);
}

QCoro::Task<void> CpanelMailService::_graphCreateFolder(MailAccount account, QString name) const
{
    const MicrosoftGraphClient client = _graph(account);
    // Posting to the root collection creates the folder at the top level, not under another
    // folder.
    co_await client.sendJson("POST", QStringLiteral("/me/mailFolders"), Json{{"displayName", toStdString(name)}});
}

// ---- search and opening a match ----

QCoro::Task<MailServerSearchPageResult> CpanelMailService::_graphSearchFolderPage(MailAccount account,
                                                                                  QString folderPath,
                                                                                  MailServerSearchQuery query,
                                                                                  int offset) const
{
    const MicrosoftGraphClient client = _graph(account);
    // One KQL expression in double quotes, each value a phrase inside it. A
    // value's own quotes and backslashes could only end the phrase early.
    QStringList terms;
    // Adds one phrase, or nothing for a blank field. The quotes are written with a backslash
    // because the phrase sits inside the outer quotes of $search: a sender of ann gives
    // from:\"ann\".
    const auto addTerm = [&terms](const QString& prefix, const QString& field) {
        QString value = field.trimmed();
        if (value.isEmpty())
            return;
        value.remove(QLatin1Char('"'));
        value.remove(QLatin1Char('\\'));
        terms.append(prefix + QStringLiteral("\\\"") + value + QStringLiteral("\\\""));
    };
    addTerm(QStringLiteral("from:"), query.from);
    addTerm(QStringLiteral("subject:"), query.subject);
    addTerm(QString(), query.text);
    // Filled even when a search is running. The request then leaves these out, but a non-empty
    // list still tells filteredHere that hits must be checked locally.
    QStringList filters;
    if (query.since)
        filters.append(QStringLiteral("receivedDateTime ge ") + graphFilterTime(*query.since));
    if (query.before)
        filters.append(QStringLiteral("receivedDateTime lt ") + graphFilterTime(*query.before));
    if (query.unread)
        filters.append(*query.unread ? QStringLiteral("isRead eq false") : QStringLiteral("isRead eq true"));

    const QString folderId = _graphFolderId(folderPath);
    // Hits are listed without their bodies, which keeps the replies small; _graphOpenSearchedMail
    // loads the full message when one is opened.
    QString fields = kMessageFields;
    fields.replace(fields.indexOf(QLatin1String("body,")), 5, QString());
    QString request = QStringLiteral("/me/mailFolders/") + _graphSegment(folderId) + QStringLiteral("/messages?$top=") +
                      QString::number(kMailSearchPageSize) + QStringLiteral("&$select=") + fields +
                      QStringLiteral("&$count=true");
    // Messages refuse $search together with $filter: a search goes alone and
    // the date range and read state are applied here to what it returns.
    const bool searching = !terms.isEmpty();
    // The terms are joined by spaces within a single pair of outer quotes, and the finished
    // expression is encoded as a whole.
    if (searching)
        request += QStringLiteral("&$search=") + graphQueryValue(QLatin1Char('"') + terms.join(QLatin1Char(' ')) +
                                                                 QLatin1Char('"'));
    else
        request += QStringLiteral("&$filter=") + graphQueryValue(filters.join(QStringLiteral(" and ")));
    // True when the server's results are wider than the query, so each hit has to pass
    // graphSearchHitPasses before it counts towards the offset or the page.
    const bool filteredHere = searching && !filters.isEmpty();

    std::optional<int> total;
    // The request carries no $skip, so the offset is used up by reading matches from the start and
    // discarding them. Deeper pages therefore read more and can reach the collection limits.
    int skipped = 0;
    QList<Json> hits;
    // Once 20 are held: whether a further match was seen, or a next page may hold one.
    bool more = false;
    // These three describe the reply in hand. onPage resets them before take sees its first
    // element, which lets take recognise the last one.
    qsizetype onPage = 0;
    qsizetype readOnPage = 0;
    bool pageHasNext = false;
    co_await _graphReadCollection(
        client, request,
        {.onPage =
             [&](const Json& page) {
                 // Graph leaves the count out for $search and may send -1.
                 const Json* count = json::member(page, "@odata.count");
                 // A count is ignored when filtering happens here, because it would include
                 // messages that graphSearchHitPasses rejects.
                 if (count && count->is_number() && count->get<double>() >= 0 && !filteredHere)
                     total = graphCount(page, "@odata.count");
                 const Json* value = json::member(page, "value");
                 // Counts objects only, matching what the reader hands to take; otherwise
                 // readOnPage could never reach onPage on a page with other elements.
                 onPage = value && value->is_array()
                              ? std::count_if(value->begin(), value->end(), [](const Json& e) { return e.is_object(); })
                              : 0;
                 readOnPage = 0;
                 pageHasNext = json::member(page, "@odata.nextLink") != nullptr;
             },
         .take =
             [&](const Json& message) {
                 ++readOnPage;
                 // Matches first use up the offset and then fill the page; one more after that
                 // proves there is a further page. With offset 20, matches 1 to 20 are skipped, 21
                 // to 40 kept, and the 41st sets more.
                 if (!filteredHere || graphSearchHitPasses(message, query)) {
                     if (skipped < offset) {
                         ++skipped;
                     } else if (hits.size() < kMailSearchPageSize) {
                         hits.append(message);
                     } else {
                         more = true;
                         return false;
                     }
                 }
                 // A full page looks no further than the reply in hand.
                 if (hits.size() == kMailSearchPageSize && readOnPage == onPage) {
                     // The page is full and the reply is used up, so a next link counts as "maybe
                     // more" and no further request is made. The following page can then turn out
                     // empty.
                     more = pageHasNext;
                     return false;
                 }
                 return true;
             }});
    MailServerSearchPageResult result;
    if (total) {
        result.totalCount = *total;
        // With a reported total of 45, offset 20 and 20 hits, 40 is below 45 and more remain. The
        // sum is done in 64 bits so that a large offset cannot overflow.
        result.hasMore = qint64(offset) + hits.size() < *total;
    } else {
        // Without a reported total, the count is only what has been reached so far, and
        // totalReported tells the caller so.
        result.totalCount = int(std::min<qint64>(qint64(offset) + hits.size(), INT_MAX));
        result.totalReported = false;
        result.hasMore = more;
    }
    result.items = co_await graphMailItemsAsync(std::move(hits), std::move(account), folderId);
    co_return result;
}

QCoro::Task<MailItem> CpanelMailService::_graphOpenSearchedMail(MailAccount account, MailItem match) const
{
    // Without a Graph id there is nothing to request, so this fails before a client is made.
    const QString remoteId = match.remoteId().value_or(QString());
    if (remoteId.isEmpty())
        throw FormatException(QStringLiteral("Refresh the search results first."));
    const MicrosoftGraphClient client = _graph(account);
    Json message = co_await client.getJson(_graphMessagePath(remoteId) + QStringLiteral("?$select=") + kMessageFields);
    // Uses the list conversion with a single message, so its HTML is also handled on the worker
    // and front() has exactly one item to return. The folder is the one recorded on the match.
    const QList<MailItem> items =
        co_await graphMailItemsAsync({std::move(message)}, std::move(account), match.mailboxPath());
    co_return items.front();
}

// ---- the raw message, for its attachments ----

QCoro::Task<ReceivedMailMessage> CpanelMailService::_graphFetchSafeAttachmentMessage(MailAccount account,
                                                                                     MailItem item) const
{
    const QString remoteId = item.remoteId().value_or(QString());
    if (remoteId.isEmpty())
        throw FormatException(QStringLiteral("Refresh this message before loading attachments."));
    const MicrosoftGraphClient client = _graph(account);
    const FormatException tooLarge(QStringLiteral("Email is too large to preview safely."));
    GraphHttpResponse response;
    try {
        // $value returns the message as raw MIME bytes instead of JSON.
        response = co_await client.getBytes(_graphMessagePath(remoteId) + QStringLiteral("/$value"));
    } catch (const MicrosoftGraphException& failure) {
        // The client stops reading past its cap, which is this same 24 MiB.
        if (failure.code() == QLatin1String("response_too_large"))
            throw tooLarge;
        // Other Graph failures go on unchanged, so the caller still sees their code.
        throw;
    }
    // Checked again here because the client's own limits come from _options.graphLimits.
    if (response.body.size() > kMaxReceivedMessageBytes)
        throw tooLarge;
    co_return ReceivedMailMessage(std::move(response.body));
}
