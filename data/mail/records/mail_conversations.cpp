#include "data/mail/records/mail_conversations.h"

#include <QVarLengthArray>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <utility>
#include <vector>

// Grouping runs each time the home list's list object or search text changes,
// over up to thousands of messages, so the per-message keys are made with few
// allocations (ASCII text is lower-cased by hand; anything else goes through
// QString::toLower, piece by piece, which gives the same text) and looked up
// in flat tables of string views.

namespace {

using std::chrono::microseconds;

bool isSpace(char16_t c)
{
    return c == u' ' || (c >= u'\t' && c <= u'\r') || (c > 127 && QChar::isSpace(c));
}

// Appends `text` lower-cased, as QString::toLower would.
void appendLower(QString& out, QStringView text)
{
    const qsizetype at = out.size();
    out.resize(at + text.size());
    char16_t* d = reinterpret_cast<char16_t*>(out.data()) + at;
    const char16_t* s = reinterpret_cast<const char16_t*>(text.data());
    char16_t seen = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {  // one pass the compiler can vectorise
        const char16_t u = s[i];
        seen |= u;
        d[i] = char16_t(u + (unsigned(u - u'A') < 26u ? 32 : 0));
    }
    if (seen >= 128) {
        out.truncate(at);
        out += text.toString().toLower();
    }
}

// A quick hash of short keys (FNV-1a over the UTF-16 units).
std::size_t keyHash(QStringView text)
{
    std::uint64_t hash = 1469598103934665603ull;
    for (const QChar c : text) {
        hash ^= c.unicode();
        hash *= 1099511628211ull;
    }
    return std::size_t(hash);
}

// The text lower-cased; a string that already is shares its data.
QString lowered(const QString& whole, QStringView part)
{
    if (part.size() == whole.size()) {
        bool plain = true;
        for (const QChar c : part)
            plain = plain && c.unicode() < 128 && !(c.unicode() >= u'A' && c.unicode() <= u'Z');
        if (plain)
            return whole;
    }
    QString out;
    appendLower(out, part);
    return out;
}

QStringView trimmed(QStringView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isSpace(text[begin].unicode()))
        ++begin;
    while (end > begin && isSpace(text[end - 1].unicode()))
        --end;
    return text.mid(begin, end - begin);
}

// Length of one "re|fw|fwd", then optional spaces, then ":" at `pos`, or 0.
qsizetype replyPrefixAt(QStringView text, qsizetype pos)
{
    auto lowerAt = [&](qsizetype i) { return i < text.size() ? text[i].toLower() : QChar(); };
    qsizetype i = pos;
    if (lowerAt(i) == u'r' && lowerAt(i + 1) == u'e')
        i += 2;
    else if (lowerAt(i) == u'f' && lowerAt(i + 1) == u'w')
        i += lowerAt(i + 2) == u'd' ? 3 : 2;
    else
        return 0;
    qsizetype j = i;
    while (j < text.size() && isSpace(text[j].unicode()))
        ++j;
    if (j < text.size() && text[j] == u':')
        return j + 1 - pos;
    return 0;
}

// Strips one run of reply and forward prefixes ("Re: Fwd: RE:") from the start.
qsizetype stripReplyPrefixes(QStringView text)
{
    qsizetype pos = 0;
    for (;;) {
        const qsizetype len = replyPrefixAt(text, pos);
        if (len == 0)
            return pos;
        pos += len;
        while (pos < text.size() && isSpace(text[pos].unicode()))
            ++pos;
    }
}

// The subject without reply prefixes, white space runs made one space,
// lower-cased, then "|" and the sender (already lower-cased); empty when
// either part is.
QString subjectSenderKey(QStringView subject, QStringView sender)
{
    const QStringView whole = trimmed(subject);
    const QStringView rest = trimmed(whole.mid(stripReplyPrefixes(whole)));
    if (rest.isEmpty() || sender.isEmpty())
        return {};
    QString key;
    key.resize(rest.size() + 1 + sender.size());
    char16_t* d = reinterpret_cast<char16_t*>(key.data());
    bool inSpace = false;
    char16_t seen = 0;
    for (const QChar c : rest) {
        const char16_t u = c.unicode();
        if (isSpace(u)) {
            inSpace = true;
            continue;
        }
        if (inSpace)
            *d++ = u' ';
        inSpace = false;
        seen |= u;
        *d++ = char16_t(u + (unsigned(u - u'A') < 26u ? 32 : 0));
    }
    if (seen >= 128) {
        // Beyond ASCII, lower-case as QString does (one character may become two).
        const QString collapsed = QStringView(key).left(d - reinterpret_cast<char16_t*>(key.data())).toString();
        key = collapsed.toLower();
        key += u'|';
        key += sender;
        return key;
    }
    *d++ = u'|';
    std::memcpy(d, sender.utf16(), std::size_t(sender.size()) * sizeof(char16_t));
    d += sender.size();
    key.truncate(d - reinterpret_cast<char16_t*>(key.data()));
    return key;
}

struct Span {
    qint32 begin;
    qint32 size;
    std::size_t hash;
};

// What threading reads of one message.
struct MessageKeys {
    microseconds time{0};  // the epoch when undated
    bool dated = false;
    bool replyPrefix = false;
    QString subjectSender;  // empty: never joins or keys by subject
    QString messageId;      // trimmed, lower-cased; may be empty
    std::size_t subjectSenderHash = 0;
    std::size_t messageIdHash = 0;
    QString referenceText;  // In-Reply-To, a space, References, lower-cased
    QVarLengthArray<Span, 2> references;  // ids within referenceText, In-Reply-To's first
};

MessageKeys keysOf(const MailItem& item)
{
    MessageKeys k;
    if (item.sentAt()) {
        k.time = item.sentAt()->instant.time_since_epoch();
        k.dated = true;
    }
    k.replyPrefix = replyPrefixAt(trimmed(item.subject()), 0) > 0;
    const QString sender = lowered(item.senderAddress(), trimmed(item.senderAddress()));
    k.subjectSender = subjectSenderKey(item.subject(), sender);
    k.messageId = lowered(item.messageId(), trimmed(item.messageId()));

    const QString& inReplyTo = item.inReplyTo();
    const QString& references = item.references();
    if (inReplyTo.contains(u'<') || references.contains(u'<')) {
        // The ids of In-Reply-To, a space and References; one of the two alone
        // when the other is empty (an id cannot then span the space).
        if (references.isEmpty()) {
            k.referenceText = lowered(inReplyTo, inReplyTo);
        } else if (inReplyTo.isEmpty()) {
            k.referenceText = lowered(references, references);
        } else {
            k.referenceText.reserve(inReplyTo.size() + 1 + references.size());
            appendLower(k.referenceText, inReplyTo);
            k.referenceText += u' ';
            appendLower(k.referenceText, references);
        }
        const QStringView text = k.referenceText;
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
                k.references.push_back({qint32(i), qint32(j - i + 1), keyHash(text.mid(i, j - i + 1))});
                i = j + 1;
            } else {
                i = j;  // a "<" restarts the match; an unclosed id ends it
            }
        }
    }
    if (k.references.empty()) {
        k.referenceText = lowered(inReplyTo, trimmed(inReplyTo));
        if (!k.referenceText.isEmpty())
            k.references.push_back({0, qint32(k.referenceText.size()), keyHash(k.referenceText)});
    }
    k.subjectSenderHash = keyHash(k.subjectSender);
    k.messageIdHash = keyHash(k.messageId);
    return k;
}

// Text to conversation number, open addressing over views of stable strings.
class ViewTable {
public:
    explicit ViewTable(std::size_t expected)
    {
        std::size_t capacity = 16;
        while (capacity < expected * 2)
            capacity *= 2;
        _slots.resize(capacity);
        _mask = capacity - 1;
    }
    int find(QStringView key, std::size_t hash) const
    {
        for (std::size_t i = hash & _mask;; i = (i + 1) & _mask) {
            const Slot& slot = _slots[i];
            if (slot.value < 0)
                return -1;
            if (slot.hash == hash && same(slot.key, key))
                return slot.value;
        }
    }
    // A later entry for the same text takes it over.
    void assign(QStringView key, std::size_t hash, int value)
    {
        for (std::size_t i = hash & _mask;; i = (i + 1) & _mask) {
            Slot& slot = _slots[i];
            if (slot.value < 0 || (slot.hash == hash && same(slot.key, key))) {
                slot = {hash, key, value};
                return;
            }
        }
    }

private:
    // Short keys: an inline compare beats the library's call.
    static bool same(QStringView a, QStringView b)
    {
        return a.size() == b.size() && std::memcmp(a.data(), b.data(), std::size_t(a.size()) * sizeof(QChar)) == 0;
    }

    struct Slot {
        std::size_t hash = 0;
        QStringView key;
        int value = -1;
    };
    std::vector<Slot> _slots;
    std::size_t _mask = 0;
};

// At most 30 whole days later: anything short of 31 days.
constexpr microseconds kSubjectJoinWindow = std::chrono::hours(24 * 31);

// Sorts `rows` by `time` of each, equal times keeping their order. The
// pairs sort on their own: reading each time from its keys is a cache miss.
template <class Time>
void sortRowsByTime(std::vector<int>& rows, Time time)
{
    std::vector<std::pair<std::int64_t, int>> timed;
    timed.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        timed.emplace_back(time(rows[i]), int(i));
    std::sort(timed.begin(), timed.end());  // the place breaks ties: stable
    std::vector<int> sorted;
    sorted.reserve(rows.size());
    for (const auto& [when, place] : timed)
        sorted.push_back(rows[std::size_t(place)]);
    rows = std::move(sorted);
}

// Rows in threading order: by time, oldest first, equal times as listed.
std::vector<int> rowsByTime(const std::vector<MessageKeys>& keys)
{
    std::vector<int> rows(keys.size());
    std::iota(rows.begin(), rows.end(), 0);
    sortRowsByTime(rows, [&](int row) { return std::int64_t(keys[std::size_t(row)].time.count()); });
    return rows;
}

// Conversations of items[rows] (rows in threading order), oldest message
// first, newest conversation first.
QList<MailConversation> groupRows(const QList<MailItem>& items, const std::vector<MessageKeys>& keys,
                                  const std::vector<int>& rows)
{
    // Conversations as chains of rows: first, last and count per conversation.
    std::vector<int> first, last, count;
    std::vector<int> next(static_cast<std::size_t>(items.size()), -1);
    ViewTable byMessageId(rows.size());
    ViewTable bySubjectAndSender(rows.size());
    for (const int row : rows) {
        const MessageKeys& k = keys[row];
        int found = -1;
        for (const Span& span : k.references) {
            found = byMessageId.find(QStringView(k.referenceText).mid(span.begin, span.size), span.hash);
            if (found >= 0)
                break;
        }
        if (found < 0 && k.replyPrefix && !k.subjectSender.isEmpty()) {
            const int candidate = bySubjectAndSender.find(k.subjectSender, k.subjectSenderHash);
            if (candidate >= 0) {
                const MessageKeys& latest = keys[last[candidate]];
                if (latest.dated && k.dated && k.time - latest.time < kSubjectJoinWindow)
                    found = candidate;
            }
        }
        if (found < 0) {
            found = static_cast<int>(first.size());
            first.push_back(row);
            last.push_back(row);
            count.push_back(1);
        } else {
            next[last[found]] = row;
            last[found] = row;
            ++count[found];
        }
        if (!k.messageId.isEmpty())
            byMessageId.assign(k.messageId, k.messageIdHash, found);
        if (!k.subjectSender.isEmpty())
            bySubjectAndSender.assign(k.subjectSender, k.subjectSenderHash, found);
    }

    // Newest latest message first; equal ones in the order they began.
    std::vector<int> order(first.size());
    std::iota(order.begin(), order.end(), 0);
    sortRowsByTime(order, [&](int c) { return -std::int64_t(keys[std::size_t(last[std::size_t(c)])].time.count()); });
    QList<MailConversation> conversations;
    conversations.reserve(static_cast<qsizetype>(order.size()));
    for (const int c : order) {
        MailConversation conversation;
        conversation.messages.reserve(count[c]);
        for (int row = first[c]; row >= 0; row = next[row])
            conversation.messages.append(items[row]);
        conversations.append(std::move(conversation));
    }
    return conversations;
}

std::vector<MessageKeys> keysOfAll(const QList<MailItem>& items)
{
    std::vector<MessageKeys> keys;
    keys.reserve(static_cast<std::size_t>(items.size()));
    for (const MailItem& item : items)
        keys.push_back(keysOf(item));
    return keys;
}

std::vector<int> allRows(qsizetype size)
{
    std::vector<int> rows(static_cast<std::size_t>(size));
    std::iota(rows.begin(), rows.end(), 0);
    return rows;
}

// What the search compares, lower-cased.
QString searchText(const MailItem& item)
{
    QString text;
    text.reserve(item.sender().size() + item.subject().size() + item.body().size() + 2);
    appendLower(text, item.sender());
    text += u' ';
    appendLower(text, item.subject());
    text += u' ';
    appendLower(text, item.body());
    return text;
}

// The same record, not another one put in its place (copies share their fields).
bool sameRecord(const MailItem& a, const MailItem& b)
{
    return &a.fields() == &b.fields();
}

}  // namespace

struct MailListDerivedIndex::SourceKeys {
    std::vector<MessageKeys> threading;
    std::vector<int> byTime;      // rows in threading order
    std::vector<int> timeRank;    // each row's place in byTime
    std::vector<QString> search;  // made at the first search of the source

    // The given rows (in list order) in threading order.
    std::vector<int> threadOrder(std::vector<int> rows) const
    {
        std::sort(rows.begin(), rows.end(), [&](int a, int b) { return timeRank[a] < timeRank[b]; });
        return rows;
    }
};

QList<MailConversation> groupMailConversations(const QList<MailItem>& items)
{
    const std::vector<MessageKeys> keys = keysOfAll(items);
    return groupRows(items, keys, rowsByTime(keys));
}

std::optional<MailItem> newestConversationLatest(const QList<MailItem>& items)
{
    // The time keysOf gives a message for threading.
    const auto timeOf = [](const MailItem& item) {
        return item.sentAt() ? item.sentAt()->instant.time_since_epoch() : microseconds(0);
    };
    qsizetype newest = -1;
    bool tied = false;
    microseconds latest{0};
    for (qsizetype i = 0; i < items.size(); ++i) {
        const microseconds time = timeOf(items[i]);
        if (newest < 0 || time > latest) {
            newest = i;
            latest = time;
            tied = false;
        } else if (time == latest) {
            tied = true;
        }
    }
    if (newest < 0 || tied)
        return std::nullopt;
    return items[newest];
}

void MailListDerivedIndex::update(SharedMailList items, const QString& rawQuery)
{
    const QString normalized = rawQuery.trimmed().toLower();
    if (!items)
        items = makeSharedMailList({});
    if (items != source) {
        source = items;
        _keys = std::make_shared<SourceKeys>();
        _keys->threading = keysOfAll(*items);
        _keys->byTime = rowsByTime(_keys->threading);
        _keys->timeRank.resize(_keys->byTime.size());
        for (std::size_t i = 0; i < _keys->byTime.size(); ++i)
            _keys->timeRank[std::size_t(_keys->byTime[i])] = int(i);
        allConversations = groupRows(*items, _keys->threading, _keys->byTime);
        _filteredRows.clear();
        query.reset();
    }
    if (query && *query == normalized)
        return;

    const bool narrowing = query && !query->isEmpty() && normalized.startsWith(*query);
    query = normalized;

    if (normalized.isEmpty()) {
        filteredItems = *items;
        filteredConversations = allConversations;
        _filteredRows = allRows(items->size());
        return;
    }

    // The rows to search: the previous matches when typing on (as long as
    // they still are what filteredItems holds), else the whole list.
    bool inStep = !narrowing || std::size_t(filteredItems.size()) == _filteredRows.size();
    for (qsizetype i = 0; inStep && narrowing && i < filteredItems.size(); ++i)
        inStep = sameRecord(filteredItems[i], (*items)[_filteredRows[std::size_t(i)]]);
    if (!inStep) {
        QList<MailItem> matches;
        for (const MailItem& item : filteredItems)
            if (searchText(item).contains(normalized))
                matches.append(item);
        filteredItems = std::move(matches);
        filteredConversations = groupMailConversations(filteredItems);
        _filteredRows.clear();
        return;
    }
    if (_keys->search.empty()) {
        _keys->search.reserve(std::size_t(items->size()));
        for (const MailItem& item : *items)
            _keys->search.push_back(searchText(item));
    }
    const std::vector<int> base = narrowing ? std::move(_filteredRows) : allRows(items->size());
    std::vector<int> rows;
    for (const int row : base)
        if (_keys->search[std::size_t(row)].contains(normalized))
            rows.push_back(row);
    if (qsizetype(rows.size()) == items->size()) {
        // Every message matches: the whole list and its conversations, shared.
        filteredItems = *items;
        filteredConversations = allConversations;
        _filteredRows = std::move(rows);
        return;
    }
    QList<MailItem> matches;
    matches.reserve(qsizetype(rows.size()));
    for (const int row : rows)
        matches.append((*items)[row]);
    filteredItems = std::move(matches);
    filteredConversations = groupRows(*items, _keys->threading, _keys->threadOrder(rows));
    _filteredRows = std::move(rows);
}

void MailListDerivedIndex::clear()
{
    source.reset();
    query.reset();
    filteredItems.clear();
    filteredConversations.clear();
    allConversations.clear();
    _keys.reset();
    _filteredRows.clear();
}
