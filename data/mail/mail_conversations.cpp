/*
 * Groups mail into conversations and keeps a searchable, derived view of one mail list. Grouping
 * walks the messages from oldest to newest and puts each into the thread of a message it refers
 * to, else into a recent one with the same subject and sender, else into a new one. The index
 * calls the grouping for the whole list and again for the matches of a query. It remembers its
 * last list and query, so an update that changes neither does no work.
 */
#include "data/mail/mail_conversations.h"

#include <QHash>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

using std::chrono::microseconds;

// Messages without a date count as the epoch.
microseconds threadTime(const MailItem& item)
{
    return item.sentAt() ? item.sentAt()->instant.time_since_epoch() : microseconds(0);
}

bool isSpace(QChar c) { return c.isSpace(); }

// Length of one "re|fw|fwd", then optional spaces, then ":" at `pos`, or 0.
qsizetype replyPrefixAt(const QString& text, qsizetype pos)
{
    // Past the end this gives a null character, which matches no letter, so short subjects need no
    // other check.
    auto lowerAt = [&](qsizetype i) { return i < text.size() ? text[i].toLower() : QChar(); };
    qsizetype i = pos;
    if (lowerAt(i) == u'r' && lowerAt(i + 1) == u'e')
        i += 2;
    else if (lowerAt(i) == u'f' && lowerAt(i + 1) == u'w')
        i += lowerAt(i + 2) == u'd' ? 3 : 2;
    else
        return 0;
    // "Re : x" gives 4, colon included, while "Reply: x" gives 0 because a "p" stands where the
    // colon is expected.
    qsizetype j = i;
    while (j < text.size() && isSpace(text[j]))
        ++j;
    if (j < text.size() && text[j] == u':')
        return j + 1 - pos;
    return 0;
}

// Strips one run of reply and forward prefixes ("Re: Fwd: RE:") from the start.
qsizetype stripReplyPrefixes(const QString& text)
{
    // For "Re: Fwd: Lunch" the position goes from 0 to 4 to 9, where "Lunch" matches no prefix.
    qsizetype pos = 0;
    for (;;) {
        const qsizetype len = replyPrefixAt(text, pos);
        if (len == 0)
            return pos;
        pos += len;
        while (pos < text.size() && isSpace(text[pos]))
            ++pos;
    }
}

// Makes subjects comparable: "Re:  Lunch   Plan" becomes "lunch plan". A subject of prefixes alone
// gives an empty key, which the grouping does not use for joining.
QString subjectKey(const QString& subject)
{
    const QString trimmed = subject.trimmed();
    const QString rest = trimmed.mid(stripReplyPrefixes(trimmed)).trimmed();
    QString out;
    out.reserve(rest.size());
    bool inSpace = false;
    for (QChar c : rest) {
        if (isSpace(c)) {
            inSpace = true;
            continue;
        }
        if (inSpace)
            out += u' ';
        inSpace = false;
        out += c;
    }
    return out.toLower();
}

// Angle-bracketed ids of In-Reply-To then References, lower-cased.
QStringList referenceIds(const MailItem& item)
{
    // In-Reply-To comes first, so the message answered directly is looked up before older
    // ancestors. The ids keep their brackets, as they are compared with the whole trimmed
    // Message-ID.
    const QString text = item.inReplyTo() + u' ' + item.references();
    QStringList ids;
    qsizetype i = 0;
    while (i < text.size()) {
        if (text[i] != u'<') {
            ++i;
            continue;
        }
        qsizetype j = i + 1;
        while (j < text.size() && text[j] != u'<' && text[j] != u'>')
            ++j;
        if (j < text.size() && text[j] == u'>' && j > i + 1) {
            ids.append(text.mid(i, j - i + 1).toLower());
            i = j + 1;
        } else {
            i = j;  // a "<" restarts the match; an unclosed id ends it
        }
    }
    // Without any bracketed id, the whole In-Reply-To text serves as the id, for mail that writes
    // its ids bare.
    if (ids.isEmpty()) {
        const QString inReplyTo = item.inReplyTo().trimmed();
        if (!inReplyTo.isEmpty())
            ids.append(inReplyTo.toLower());
    }
    return ids;
}

bool hasReplyPrefix(const QString& subject) { return replyPrefixAt(subject.trimmed(), 0) > 0; }

}  // namespace

QList<MailConversation> groupMailConversations(const QList<MailItem>& items)
{
    std::vector<const MailItem*> sorted;
    sorted.reserve(static_cast<size_t>(items.size()));
    for (const MailItem& item : items)
        sorted.push_back(&item);
    // Oldest first, so that a message answered is already indexed when its reply comes up. Equal
    // times keep the order of the list.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const MailItem* a, const MailItem* b) { return threadTime(*a) < threadTime(*b); });

    std::vector<QList<MailItem>> threads;
    // Both maps hold positions in `threads`, which stay valid while the vector grows; pointers to
    // its elements would not.
    QHash<QString, size_t> byMessageId;
    QHash<QString, size_t> bySubjectAndSender;
    // At most 30 whole days later: anything short of 31 days.
    constexpr auto kSubjectJoinWindow = std::chrono::hours(24 * 31);

    for (const MailItem* item : sorted) {
        const QString key = subjectKey(item->subject());
        const QString sender = item->senderAddress().trimmed().toLower();
        const QString subjectSenderKey = key + u'|' + sender;

        std::optional<size_t> found;
        for (const QString& ref : referenceIds(*item)) {
            auto it = byMessageId.constFind(ref);
            if (it != byMessageId.constEnd()) {
                found = it.value();
                break;
            }
        }
        // Only a subject marked as a reply may join by subject, so a fresh "Report" from the same
        // sender each week starts its own thread. Empty subjects or senders would lump unrelated
        // mail together.
        if (!found && hasReplyPrefix(item->subject()) && !key.isEmpty() && !sender.isEmpty()) {
            auto it = bySubjectAndSender.constFind(subjectSenderKey);
            if (it != bySubjectAndSender.constEnd()) {
                const MailItem& latest = threads[it.value()].last();
                // The gap is measured from the last message of the thread, whoever sent it, so a
                // long exchange can span more than the window. Undated mail does not join this
                // way.
                if (latest.sentAt() && item->sentAt()
                    && item->sentAt()->instant - latest.sentAt()->instant < kSubjectJoinWindow)
                    found = it.value();
            }
        }
        if (!found) {
            threads.emplace_back();
            found = threads.size() - 1;
        }
        threads[*found].append(*item);

        const QString messageId = item->messageId().trimmed();
        // A later message with the same id or the same subject and sender replaces the entry, so
        // lookups lead to the thread used last.
        if (!messageId.isEmpty())
            byMessageId.insert(messageId.toLower(), *found);
        if (!key.isEmpty() && !sender.isEmpty())
            bySubjectAndSender.insert(subjectSenderKey, *found);
    }

    QList<MailConversation> conversations;
    conversations.reserve(static_cast<qsizetype>(threads.size()));
    for (auto& messages : threads)
        conversations.append(MailConversation{std::move(messages)});
    // Newest conversation first; ties keep the order in which the threads began.
    std::stable_sort(conversations.begin(), conversations.end(),
                     [](const MailConversation& a, const MailConversation& b) {
                         return threadTime(a.latest()) > threadTime(b.latest());
                     });
    return conversations;
}

void MailListDerivedIndex::update(SharedMailList items, const QString& rawQuery)
{
    const QString normalized = rawQuery.trimmed().toLower();
    if (!items)
        items = makeSharedMailList({});
    if (items != source) {
        source = items;
        allConversations = groupMailConversations(*items);
        // The old matches belong to another list; dropping the query forces a full filter below.
        query.reset();
    }
    if (query && *query == normalized)
        return;

    // Text that contains "invoice" also contains "inv", so when the query grows at its end the
    // previous matches are enough to search. This must be worked out before `query` is replaced.
    const bool narrowing = query && !query->isEmpty() && normalized.startsWith(*query);
    const QList<MailItem> base = narrowing ? filteredItems : *items;
    query = normalized;

    if (normalized.isEmpty()) {
        filteredItems = *items;
        filteredConversations = allConversations;
        return;
    }
    QList<MailItem> matches;
    for (const MailItem& item : base) {
        const QString text = item.sender() + u' ' + item.subject() + u' ' + item.body();
        if (text.toLower().contains(normalized))
            matches.append(item);
    }
    filteredItems = std::move(matches);
    // Grouped from the matches alone, so a reply may stand apart when the message that linked it
    // to its thread did not match.
    filteredConversations = groupMailConversations(filteredItems);
}

void MailListDerivedIndex::clear()
{
    source.reset();
    query.reset();
    filteredItems.clear();
    filteredConversations.clear();
    allConversations.clear();
}
