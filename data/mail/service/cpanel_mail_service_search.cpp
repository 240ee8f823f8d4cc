// Server search and opening a match.

#include "data/mail/service/cpanel_mail_service.h"
#include "data/mail/service/cpanel_mail_service_session.h"

#include "core/errors.h"
#include "data/mail/imap/imap_errors.h"
#include "data/mail/mime/mime_mapping.h"

#include <QHash>

#include <algorithm>
#include <functional>
#include <limits>

namespace {

// Headers rather than ENVELOPE: one MIME mapping reads both pages and hits,
// with every header a record keeps (References, List-Unsubscribe, ...).
const QByteArray kHitItems = QByteArrayLiteral("(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])");
// Asked for first by openSearchedMail, so an oversized message is turned down before its body is
// transferred.
const QByteArray kSizeItems = QByteArrayLiteral("(UID RFC822.SIZE)");
// BODY.PEEK[] fetches the whole message without setting \Seen, so a preview does not mark the mail
// as read.
const QByteArray kWholeItems = QByteArrayLiteral("(UID FLAGS INTERNALDATE BODY.PEEK[])");
constexpr qint64 kMaxOpenedMatchBytes = 8'388'608;  // 8 MiB



}  // namespace

// Runs the whole search on the server for each page, then fetches headers only for the slice at
// offset. Nothing is kept between calls, so mail arriving or leaving between two pages can shift
// what an offset points to.
QCoro::Task<MailServerSearchPageResult> CpanelMailService::searchFolderPage(MailAccount account, QString folderPath,
                                                                            MailServerSearchQuery query,
                                                                            int offset) const
{
    if (offset < 0)
        throw ArgumentError(QStringLiteral("Search page size must be between 1 and 30."));
    const QString path = validatedMailSearchFolder(folderPath);
    const ImapSearch criteria = query.imapSearch();
    if (account.usesGraphTransport())
        co_return co_await _graphSearchFolderPage(std::move(account), path, std::move(query), offset);
    // Read before account is moved into the session call, because the lambda still needs the
    // address for the mapping.
    const QString email = account.email();
    co_return co_await _withImapSession(
        std::move(account),
        [path, criteria, offset, email](ImapClient& client) -> QCoro::Task<MailServerSearchPageResult> {
            const ImapMailboxInfo info = co_await client.select(mail_session::mailboxToSelect(path));
            QList<quint32> uids = (co_await client.uidSearch(criteria)).ids;
            // Too many matches fail the search as a whole instead of being cut off, which would
            // give a wrong total. A count equal to the limit still passes.
            if (uids.size() > kMaxMailSearchMatches)
                throw FormatException(QStringLiteral("Too many search matches. Add a date, sender or subject filter."));
            // A mailbox hands out UIDs in ascending order, so descending order puts the latest
            // additions first.
            std::sort(uids.begin(), uids.end(), std::greater<>());

            MailServerSearchPageResult result;
            // Set before the empty-page return, so an offset past the end still reports the total.
            result.totalCount = static_cast<int>(uids.size());
            const QList<quint32> page = uids.mid(offset, kMailSearchPageSize);
            if (page.isEmpty())
                co_return result;
            // With 65 matches and pages of 30, for example, offset 30 gives 60 < 65 and more
            // follows; offset 60 yields five, and 65 < 65 ends the list.
            result.hasMore = qint64(offset) + page.size() < result.totalCount;

            const QList<ImapMessageData> fetched = co_await client.uidFetch(ImapSequenceSet::of(page), kHitItems);
            // The server may answer in any order and mix in unrelated FETCH data, so replies are
            // looked up by UID. The pointers refer into fetched, which must stay unchanged while
            // the map is in use.
            QHash<quint32, const ImapMessageData*> byUid;
            for (const ImapMessageData& message : fetched)
                if (message.uid && message.section("HEADER"))
                    byUid.insert(*message.uid, &message);
            QList<FetchedMimeMessage> messages;
            // Walking page rather than fetched restores the sorted order. A skipped message makes
            // the page shorter but still counts in totalCount.
            for (const quint32 uid : page) {
                const auto found = byUid.constFind(uid);
                if (found == byUid.cend())
                    continue;  // gone since the search
                FetchedMimeMessage message = fetchedMimeMessageFrom(**found);
                message.raw = *(*found)->section("HEADER");
                messages.append(std::move(message));
            }
            std::optional<qint64> uidValidity;
            if (info.uidValidity)
                uidValidity = *info.uidValidity;
            // The UIDVALIDITY goes along with the items because openSearchedMail refuses a match
            // that has none.
            result.items = co_await mapMimeMessagesAsync(std::move(messages), email, path, uidValidity);
            co_return result;
        });
}

// Opens a search hit in full over a new session. The stored UID is trusted only while the mailbox
// reports the same UIDVALIDITY, and the size is asked for before the body.
QCoro::Task<MailItem> CpanelMailService::openSearchedMail(MailAccount account, MailItem match) const
{
    if (account.usesGraphTransport())
        co_return co_await _graphOpenSearchedMail(std::move(account), std::move(match));
    const qint64 uid = match.uid().value_or(0);
    const qint64 uidValidity = match.uidValidity().value_or(0);
    // Missing values became 0 above and fail here. IMAP UIDs are 32 bits wide: 4,294,967,295 is
    // accepted, while 4,294,967,296 would turn into 0 in the cast below.
    if (uid <= 0 || uid > std::numeric_limits<quint32>::max() || uidValidity <= 0)
        throw FormatException(QStringLiteral("Refresh the search results first."));
    const QString path = match.mailboxPath();
    const QString email = account.email();
    co_return co_await _withImapSession(
        std::move(account), [path, email, uidValidity, uid = quint32(uid)](ImapClient& client) -> QCoro::Task<MailItem> {
            const FormatException unavailable(
                QStringLiteral("This message is too large or unavailable in search preview."));
            const ImapMailboxInfo info = co_await client.select(mail_session::mailboxToSelect(path));
            // After a change of UIDVALIDITY the same UID may name a different message, so the old
            // match cannot be used.
            if (!info.uidValidity || qint64(*info.uidValidity) != uidValidity)
                throw FormatException(QStringLiteral("Mailbox changed. Search again."));
            const ImapSequenceSet set = ImapSequenceSet::single(uid);
            const auto sized = mail_session::onlyMessageWithUid(co_await client.uidFetch(set, kSizeItems), uid);
            // A size the server did not report is refused like one that is too large; exactly
            // 8,388,608 bytes pass.
            if (!sized || !sized->rfc822Size || *sized->rfc822Size > quint64(kMaxOpenedMatchBytes))
                throw unavailable;

            // The same limit again on the actual transfer, in case the literal turns out larger
            // than the size reported before.
            client.setMaxLiteralBytes(kMaxOpenedMatchBytes);
            QList<ImapMessageData> fetched;
            try {
                fetched = co_await client.uidFetch(set, kWholeItems);
            } catch (const ImapLiteralTooLarge&) {
                throw unavailable;
            }
            const auto whole = mail_session::onlyMessageWithUid(fetched, uid);
            // The message can vanish between the two fetches, so the second answer is checked
            // anew.
            if (!whole || !whole->section())
                throw FormatException(QStringLiteral("Message changed on server."));
            const QList<MailItem> items =
                co_await mapMimeMessagesAsync({fetchedMimeMessageFrom(*whole)}, email, path, uidValidity);
            // One message went into the mapping, and front() relies on one item coming back.
            co_return items.front();
        });
}
