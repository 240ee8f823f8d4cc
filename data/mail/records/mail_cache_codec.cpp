/*
 * Turns a list of MailItem records into a JSON array as UTF-16 text and back, without building a
 * JSON tree. Encoding sizes one buffer from the items, then writes each record into it field by
 * field. Decoding first scans the whole text for bad units and excess nesting, then a forward-only
 * Reader fills each record's fields as its members arrive. That order matters, because the Reader
 * recurses into nested values and relies on the scan to bound the depth. One bad record or syntax
 * error discards the whole list. The worker variants run the same two functions off the calling
 * thread.
 */
#include "data/mail/records/mail_cache_codec.h"

#include "core/worker.h"

#include <QByteArray>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <clocale>
#include <cstring>
#include <string>
#include <limits>

namespace {

// ---- writing

// The writer appends to one preallocated buffer of UTF-16 units.
class Writer {
public:
    explicit Writer(qsizetype reserve) { _out.reserve(reserve); }

    // Appends without escaping, so it is meant for punctuation, keys and literals; text that comes
    // from a message has to go through string().
    void raw(QLatin1String text) { _out.append(text); }
    void raw(char16_t c) { _out.append(QChar(c)); }

    // A JSON string as nlohmann writes it without ensure_ascii: the two
    // quotes and the backslash escaped, \b \f \n \r \t by name, the other
    // control characters as \u00xx (lower-case), everything else as is. A
    // lone surrogate cannot be UTF-8 and is written as U+FFFD.
    void string(QStringView text)
    {
        // Units that need no escape are not copied one by one: `run` marks where the pending
        // stretch starts, and it is copied in one append when an escape or the end is reached. For
        // a"b the loop flushes a, writes \" and restarts the run at b.
        _out.append(u'"');
        const char16_t* p = text.utf16();
        const char16_t* const end = p + text.size();
        const char16_t* run = p;
        while (p < end) {
            const char16_t c = *p;
            if (c >= 0x20 && c != u'"' && c != u'\\' && (c < 0xD800 || c > 0xDFFF)) {
                ++p;
                continue;
            }
            // A complete surrogate pair stays in the run and is stepped over as two units, so that
            // its low half is not then seen alone and replaced.
            if (c >= 0xD800 && c <= 0xDBFF && p + 1 < end && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
                p += 2;
                continue;
            }
            flush(run, p);
            escape(c);
            // The escaped unit itself must stay out of the next run, or it would be written a
            // second time in its raw form.
            run = ++p;
        }
        flush(run, p);
        _out.append(u'"');
    }

    void number(qint64 value)
    {
        // Digits are produced from the last to the first, so they fill the array from its end. The
        // longest result, the lowest qint64, takes 20 characters: a sign and 19 digits.
        std::array<char, 24> digits{};
        char* d = digits.data() + digits.size();
        // Negating in unsigned arithmetic keeps the lowest qint64 correct: its magnitude,
        // 9223372036854775808, does not fit in a qint64, so -value would overflow.
        quint64 magnitude = value < 0 ? quint64(0) - quint64(value) : quint64(value);
        // The test comes after the body so that 0 still gives one digit. For -42 the loop stores
        // 2, then 4, and the sign goes in front afterwards.
        do {
            *--d = char('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (value < 0)
            *--d = '-';
        _out.append(QLatin1String(d, digits.data() + digits.size()));
    }

    void boolean(bool value) { raw(value ? QLatin1String("true") : QLatin1String("false")); }

    // Moves the buffer out instead of copying it, so this is the last call on a writer.
    QString take() { return std::move(_out); }

private:
    // Copies the units from `from` up to but not including `to`; an empty run, as between two
    // adjacent escapes, appends nothing.
    void flush(const char16_t* from, const char16_t* to)
    {
        if (to > from)
            _out.append(reinterpret_cast<const QChar*>(from), to - from);
    }

    // Expects only units at which string() stopped: a quote, a backslash, a control character or
    // an unpaired surrogate. An ordinary letter passed here would come out as the replacement
    // character.
    void escape(char16_t c)
    {
        switch (c) {
        case u'"': raw(QLatin1String("\\\"")); return;
        case u'\\': raw(QLatin1String("\\\\")); return;
        case 0x08: raw(QLatin1String("\\b")); return;
        case 0x09: raw(QLatin1String("\\t")); return;
        case 0x0A: raw(QLatin1String("\\n")); return;
        case 0x0C: raw(QLatin1String("\\f")); return;
        case 0x0D: raw(QLatin1String("\\r")); return;
        default: break;
        }
        if (c < 0x20) {
            static constexpr char hex[] = "0123456789abcdef";
            const char text[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            _out.append(QLatin1String(text, sizeof text));
            return;
        }
        _out.append(QChar(QChar::ReplacementCharacter));  // a lone surrogate
    }

    QString _out;
};

// Estimates the written length of one record, in UTF-16 units. It serves only as a reservation:
// too low a guess makes the buffer grow and too high a one wastes room, but the text stays the
// same.
qsizetype recordSizeGuess(const MailItem& item)
{
    const MailItem::Fields& f = item.fields();
    qsizetype size = 420 + f.sender.size() + f.senderAddress.size() + f.subject.size() + f.body.size()
                     + f.htmlBody.size() + f.time.size() + f.mailboxPath.size() + f.messageId.size()
                     + f.inReplyTo.size() + f.references.size() + f.replyToAddress.size()
                     + f.listUnsubscribe.size() + f.listId.size() + (f.remoteId ? f.remoteId->size() : 0);
    // Each address costs its own length plus two quotes and a comma.
    for (const QString& address : f.toAddresses)
        size += address.size() + 3;
    for (const QString& address : f.ccAddresses)
        size += address.size() + 3;
    // Escapes (line breaks, quotes in HTML) add a little.
    return size + size / 16;
}

// Writes the members in a fixed order with their punctuation built into the key literals: the
// first carries the opening brace, the later ones a leading comma. A new field needs its literal
// here, an entry in Key and keyNames at the same position, and a case in readRecord.
void writeRecord(Writer& w, const MailItem& item)
{
    const MailItem::Fields& f = item.fields();
    const auto text = [&w](QLatin1String key, const QString& value) {
        w.raw(key);
        w.string(value);
    };
    const auto addresses = [&w](QLatin1String key, const QStringList& list) {
        w.raw(key);
        w.raw(u'[');
        for (qsizetype i = 0; i < list.size(); ++i) {
            if (i > 0)
                w.raw(u',');
            w.string(list[i]);
        }
        w.raw(u']');
    };
    // An absent number is written as null rather than left out, so every record carries the same
    // members; readRecord turns null back into an absent value.
    const auto integer = [&w](QLatin1String key, const std::optional<qint64>& value) {
        w.raw(key);
        if (value)
            w.number(*value);
        else
            w.raw(QLatin1String("null"));
    };
    // Keeps an absent text apart from an empty one: the first is written as null, the second as a
    // pair of quotes.
    const auto textOrNull = [&w](QLatin1String key, const std::optional<QString>& value) {
        w.raw(key);
        if (value)
            w.string(*value);
        else
            w.raw(QLatin1String("null"));
    };
    text(QLatin1String("{\"sender\":"), f.sender);
    text(QLatin1String(",\"senderAddress\":"), f.senderAddress);
    text(QLatin1String(",\"subject\":"), f.subject);
    text(QLatin1String(",\"body\":"), f.body);
    text(QLatin1String(",\"htmlBody\":"), f.htmlBody);
    text(QLatin1String(",\"time\":"), f.time);
    // The time is converted to UTC before formatting, and readRecord converts to UTC again after
    // parsing, so the original offset is not kept.
    textOrNull(QLatin1String(",\"sentAt\":"), f.sentAt ? std::optional(f.sentAt->toUtc().toIso8601()) : std::nullopt);
    w.raw(QLatin1String(",\"unread\":"));
    w.boolean(f.unread);
    integer(QLatin1String(",\"uid\":"), f.uid);
    integer(QLatin1String(",\"uidValidity\":"), f.uidValidity);
    textOrNull(QLatin1String(",\"remoteId\":"), f.remoteId);
    text(QLatin1String(",\"mailboxPath\":"), f.mailboxPath);
    w.raw(QLatin1String(",\"starred\":"));
    w.boolean(f.starred);
    text(QLatin1String(",\"messageId\":"), f.messageId);
    text(QLatin1String(",\"inReplyTo\":"), f.inReplyTo);
    text(QLatin1String(",\"references\":"), f.references);
    text(QLatin1String(",\"replyToAddress\":"), f.replyToAddress);
    addresses(QLatin1String(",\"toAddresses\":"), f.toAddresses);
    addresses(QLatin1String(",\"ccAddresses\":"), f.ccAddresses);
    text(QLatin1String(",\"listUnsubscribe\":"), f.listUnsubscribe);
    text(QLatin1String(",\"listId\":"), f.listId);
    w.raw(QLatin1String(",\"readReceiptRequested\":"));
    w.boolean(f.readReceiptRequested);
    w.raw(u'}');
}

// ---- reading

// Deeper documents are refused by parseJson before it parses; the same count
// here, over the raw text: brackets outside strings, a backslash in a string
// skipping the next unit.
constexpr int maxNestingDepth = 512;

// Makes one pass without recursion, so it can run ahead of the Reader, whose value(), array() and
// skipObject() call one another once per level. It only counts: whether brackets match is left to
// the Reader.
bool nestingWithinLimit(const char16_t* p, const char16_t* end)
{
    int depth = 0;
    bool inString = false;
    for (; p < end; ++p) {
        const char16_t c = *p;
        if (inString) {
            // Skipping the unit after a backslash keeps an escaped quote from ending the string
            // early, which would make brackets in message text count as nesting.
            if (c == u'\\')
                ++p;
            else if (c == u'"')
                inString = false;
        } else if (c == u'"') {
            inString = true;
        } else if (c == u'[' || c == u'{') {
            // The limit is inclusive: 512 open brackets pass and the 513th is refused.
            if (++depth > maxNestingDepth)
                return false;
        } else if (c == u']' || c == u'}') {
            --depth;
        }
    }
    return true;
}

// parseJson refuses a NUL anywhere and a surrogate that is not half of a pair.
bool plainText(const char16_t* p, const char16_t* end)
{
    for (; p < end; ++p) {
        const char16_t c = *p;
        if (c == 0)
            return false;
        if (c >= 0xD800 && c <= 0xDFFF) {
            // A high half at the very end is caught before p[1] is read. A low half met here has
            // no high half before it, since the step below passes over the second unit of each
            // valid pair.
            if (c > 0xDBFF || p + 1 == end || p[1] < 0xDC00 || p[1] > 0xDFFF)
                return false;
            ++p;
        }
    }
    return true;
}

// The record keys, in field order.
enum Key {
    // The values index keyNames and the wrongType array in readRecord, so the order here and in
    // keyNames must be the same.
    kSender,
    kSenderAddress,
    kSubject,
    kBody,
    kHtmlBody,
    kTime,
    kSentAt,
    kUnread,
    kUid,
    kUidValidity,
    kRemoteId,
    kMailboxPath,
    kStarred,
    kMessageId,
    kInReplyTo,
    kReferences,
    kReplyToAddress,
    kToAddresses,
    kCcAddresses,
    kListUnsubscribe,
    kListId,
    kReadReceiptRequested,
    kKeyCount,
    // Shares its value with kKeyCount, one past the last valid index, so it must not be used to
    // index the key arrays.
    kUnknown = kKeyCount,
};

constexpr std::array<QStringView, kKeyCount> keyNames = {
    u"sender",      u"senderAddress", u"subject",     u"body",           u"htmlBody",        u"time",
    u"sentAt",      u"unread",        u"uid",         u"uidValidity",    u"remoteId",        u"mailboxPath",
    u"starred",     u"messageId",     u"inReplyTo",   u"references",     u"replyToAddress",  u"toAddresses",
    u"ccAddresses", u"listUnsubscribe", u"listId",    u"readReceiptRequested",
};

// Records are written in field order, so the key after the previous one is
// tried first.
Key keyOf(QStringView name, int expected)
{
    // The bound matters after the last key or an unknown one: kUnknown is 22, so the caller then
    // passes 23, which lies past the table, and the search below takes over.
    if (expected < kKeyCount && keyNames[expected] == name)
        return Key(expected);
    // Members in another order are still found, at the cost of a scan. The caller continues from
    // the key found here, so one stray member does not slow down the rest of the record.
    for (int k = 0; k < kKeyCount; ++k) {
        if (keyNames[k].size() == name.size() && keyNames[k] == name)
            return Key(k);
    }
    return kUnknown;
}

// What a value was, for the typed reads of MailItem::fromJson.
enum class Kind { null, boolean, integer, unsignedInteger, real, string, array, object };

// A strict reader of one JSON document over UTF-16 text, accepting what
// nlohmann's parser accepts. Any error ends the read: the whole list is then
// unreadable, so there is nothing to recover.
class Reader {
public:
    // Holds pointers into the caller's text and no copy, so the text has to outlive the reader.
    // Surrogates in the raw text are not checked again here; plainText has to run first.
    Reader(const char16_t* begin, const char16_t* end) : _p(begin), _end(end) {}

    bool failed() const { return _failed; }
    // Returns false so that a parse function can record the error and leave in one statement. The
    // flag is never cleared.
    bool fail()
    {
        _failed = true;
        return false;
    }

    void skipWhiteSpace()
    {
        while (_p < _end && (*_p == u' ' || *_p == u'\t' || *_p == u'\n' || *_p == u'\r'))
            ++_p;
    }
    bool atEnd() const { return _p == _end; }
    // Consumes the unit only when it matches; a mismatch, or the end of the text, leaves the
    // position as it was and is not an error by itself.
    bool take(char16_t c)
    {
        if (_p < _end && *_p == c) {
            ++_p;
            return true;
        }
        return false;
    }
    // Zero stands for the end of the text; it cannot be confused with a real unit, because
    // plainText has refused raw NULs.
    char16_t peek() const { return _p < _end ? *_p : char16_t(0); }

    // A string at the current '"'; its text goes to `out` unless null.
    bool string(QString* out)
    {
        if (!take(u'"'))
            return fail();
        // The first loop handles text up to the first escape. If it meets the closing quote, the
        // string is copied once at its exact size; otherwise the slower path below continues from
        // the same position.
        const char16_t* run = _p;
        // Most strings have no escape: one copy of the run.
        while (_p < _end) {
            const char16_t c = *_p;
            if (c == u'"') {
                if (out)
                    *out = QString(reinterpret_cast<const QChar*>(run), _p - run);
                ++_p;
                return true;
            }
            if (c == u'\\' || c < 0x20)
                break;
            ++_p;
        }
        // Leaving the loop means the end, a raw control character or a backslash; only the
        // backslash is legal inside a string.
        if (_p == _end || *_p < 0x20)
            return fail();
        QString text;
        if (out) {
            // No escape decodes longer than it is written: room up to the
            // closing quote means the text never grows. Growing a body of a
            // megabyte copies it under the heap's lock, which every other
            // thread, the UI thread too, then waits for.
            const char16_t* close = _p;
            // Steps over a backslash together with the unit after it, so an escaped quote is not
            // taken for the closing one. An unterminated string reaches the end here and fails in
            // the loop below.
            while (close < _end && *close != u'"')
                close += *close == u'\\' && close + 1 < _end ? 2 : 1;
            text.reserve(close - run);
            text.append(reinterpret_cast<const QChar*>(run), _p - run);
        }
        while (_p < _end) {
            const char16_t c = *_p;
            if (c == u'"') {
                ++_p;
                // Slack is tolerated up to an eighth of the text plus 64 units: a text of 800
                // units is shrunk only when more than 164 units are unused.
                if (out) {
                    // Escapes written as \uXXXX leave room unused; giving it back shrinks in place.
                    if (text.capacity() - text.size() > text.size() / 8 + 64)
                        text.squeeze();
                    *out = std::move(text);
                }
                return true;
            }
            if (c < 0x20)
                return fail();
            if (c != u'\\') {
                // Copies a whole stretch up to the next quote, backslash or control character, and
                // leaves that unit for the outer loop to judge.
                const char16_t* start = _p;
                while (_p < _end && *_p != u'"' && *_p != u'\\' && *_p >= 0x20)
                    ++_p;
                if (out)
                    text.append(reinterpret_cast<const QChar*>(start), _p - start);
                continue;
            }
            ++_p;
            if (_p == _end)
                return fail();
            char16_t unit = 0;
            switch (*_p++) {
            case u'"': unit = u'"'; break;
            case u'\\': unit = u'\\'; break;
            case u'/': unit = u'/'; break;
            case u'b': unit = 0x08; break;
            case u'f': unit = 0x0C; break;
            case u'n': unit = 0x0A; break;
            case u'r': unit = 0x0D; break;
            case u't': unit = 0x09; break;
            case u'u': {
                int code = hex4();
                if (code < 0)
                    return fail();
                // A low half may only follow a high half, and the branch below consumes it there,
                // so one met first has no partner.
                if (code >= 0xDC00 && code <= 0xDFFF)
                    return fail();
                if (code >= 0xD800 && code <= 0xDBFF) {
                    if (!take(u'\\') || !take(u'u'))
                        return fail();
                    const int low = hex4();
                    // This also covers a malformed second escape, for which hex4() returns -1.
                    if (low < 0xDC00 || low > 0xDFFF)
                        return fail();
                    if (out) {
                        text.append(QChar(char16_t(code)));
                        text.append(QChar(char16_t(low)));
                    }
                    continue;
                }
                unit = char16_t(code);
                break;
            }
            default:
                return fail();
            }
            if (out)
                text.append(QChar(unit));
        }
        return fail();
    }

    // Any value; its kind goes to `kind`. Strings, integers, booleans and the
    // text elements of an array are handed back for the typed reads.
    struct Value {
        // `kind` decides which of the other members is meaningful. They are not cleared between
        // reads, so a reused Value may still hold data of an earlier one.
        Kind kind = Kind::null;
        bool flag = false;
        qint64 integer = 0;
        quint64 unsignedInteger = 0;
        QString text;
        QStringList strings;
    };

    // Reads a value. `want` says what of it to keep: its text, its text
    // elements, or nothing (a value of an unknown key, or nested).
    enum class Keep { nothing, text, strings };
    // Dispatches on the first unit, which is enough to tell the JSON types apart. The kind is
    // recorded even when the content is not kept, so the caller can still detect a wrong type.
    bool value(Value& v, Keep keep, int depth)
    {
        skipWhiteSpace();
        if (_p == _end)
            return fail();
        switch (*_p) {
        case u'"':
            v.kind = Kind::string;
            return string(keep == Keep::text ? &v.text : nullptr);
        case u'{':
            v.kind = Kind::object;
            return skipObject(depth + 1);
        case u'[':
            v.kind = Kind::array;
            return array(keep == Keep::strings ? &v.strings : nullptr, depth + 1);
        case u't':
            v.kind = Kind::boolean;
            v.flag = true;
            return literal(u"true");
        case u'f':
            v.kind = Kind::boolean;
            v.flag = false;
            return literal(u"false");
        case u'n':
            v.kind = Kind::null;
            return literal(u"null");
        default:
            // Whatever starts no other value lands here, and number() refuses it unless it begins
            // with a minus sign or a digit.
            return number(v);
        }
    }

    bool skipObject(int depth)
    {
        // The caller has already seen the brace, so this take() succeeds.
        take(u'{');
        skipWhiteSpace();
        if (take(u'}'))
            return true;
        Value ignored;
        for (;;) {
            skipWhiteSpace();
            // Skipped members are still parsed in full, so a syntax error inside an unknown key
            // makes the list unreadable. After a comma a name is required, which rules out
            // {"a":1,}.
            if (!string(nullptr))
                return false;
            skipWhiteSpace();
            if (!take(u':'))
                return fail();
            if (!value(ignored, Keep::nothing, depth))
                return false;
            skipWhiteSpace();
            if (take(u'}'))
                return true;
            if (!take(u','))
                return fail();
        }
    }

    // An array; its text elements go to `strings` unless null.
    bool array(QStringList* strings, int depth)
    {
        take(u'[');
        skipWhiteSpace();
        if (take(u']'))
            return true;
        Value element;
        for (;;) {
            // After a comma a value is required: in [1,] the closing bracket reaches number() and
            // fails.
            if (!value(element, strings ? Keep::text : Keep::nothing, depth))
                return false;
            // Elements of other types are dropped without an error, so ["a",1,"b"] yields a and b.
            if (strings && element.kind == Kind::string)
                strings->append(std::move(element.text));
            skipWhiteSpace();
            if (take(u']'))
                return true;
            if (!take(u','))
                return fail();
        }
    }

private:
    // Reads exactly four hex digits in either case, or returns -1. For 00e9 the sum runs 0, 0, 14
    // and 14 * 16 + 9 = 233.
    int hex4()
    {
        if (_end - _p < 4)
            return -1;
        int code = 0;
        for (int i = 0; i < 4; ++i) {
            const char16_t c = *_p++;
            int digit;
            if (c >= u'0' && c <= u'9')
                digit = c - u'0';
            else if (c >= u'a' && c <= u'f')
                digit = c - u'a' + 10;
            else if (c >= u'A' && c <= u'F')
                digit = c - u'A' + 10;
            else
                return -1;
            code = code * 16 + digit;
        }
        return code;
    }

    bool literal(QStringView word)
    {
        // Checks the remaining length first, so the comparison stays inside the text. What follows
        // the word is left to the caller: in nullx the x fails where a comma or a bracket is due.
        if (_end - _p < word.size() || QStringView(_p, word.size()) != word)
            return fail();
        _p += word.size();
        return true;
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? as nlohmann reads it: an
    // integer that fits is one (unsigned when not negative), anything else a
    // real, and a real beyond the double range fails the whole read.
    bool number(Value& v)
    {
        const char16_t* start = _p;
        const bool negative = take(u'-');
        const auto digits = [this] {
            const char16_t* from = _p;
            while (_p < _end && *_p >= u'0' && *_p <= u'9')
                ++_p;
            return _p - from;
        };
        // A leading zero ends the integer part. In 01 only the 0 is read, and the caller then
        // finds a 1 where a separator should be.
        if (take(u'0')) {
        } else if (_p < _end && *_p >= u'1' && *_p <= u'9') {
            digits();
        } else {
            return fail();
        }
        bool real = false;
        if (take(u'.')) {
            real = true;
            if (digits() == 0)
                return fail();
        }
        if (_p < _end && (*_p == u'e' || *_p == u'E')) {
            ++_p;
            real = true;
            // At most one sign is taken: a minus is tried only when there was no plus.
            if (!take(u'+'))
                take(u'-');
            if (digits() == 0)
                return fail();
        }
        // The token in ASCII for the C library's conversions.
        char buffer[64];
        std::string longer;
        const qsizetype length = _p - start;
        char* ascii = buffer;
        // The terminating zero needs a place too, so the stack buffer serves tokens of up to 63
        // characters and longer ones go to the heap.
        if (length >= qsizetype(sizeof buffer)) {
            longer.resize(std::size_t(length) + 1);
            ascii = longer.data();
        }
        // strtod reads the decimal point of the C locale the application set.
        const char point = *std::localeconv()->decimal_point;
        for (qsizetype i = 0; i < length; ++i)
            ascii[i] = start[i] == u'.' ? point : char(start[i]);
        ascii[length] = '\0';
        char* stop = nullptr;
        if (!real) {
            // The conversion sets errno on overflow but does not reset it on success, so a value
            // left by an earlier call would look like a range error.
            errno = 0;
            if (negative) {
                const long long n = std::strtoll(ascii, &stop, 10);
                if (errno == 0) {
                    v.kind = Kind::integer;
                    v.integer = n;
                    return true;
                }
            } else {
                // An integer too large for 64 bits, such as 18446744073709551616, falls through to
                // strtod and becomes a real, which the integer fields then reject.
                const unsigned long long n = std::strtoull(ascii, &stop, 10);
                if (errno == 0) {
                    v.kind = Kind::unsignedInteger;
                    v.unsignedInteger = n;
                    return true;
                }
            }
        }
        const double d = std::strtod(ascii, &stop);
        // A token such as 1e400 overflows to infinity and is refused. For a finite real only the
        // kind is kept, since no field of a record holds one.
        if (!std::isfinite(d))
            return fail();
        v.kind = Kind::real;
        return true;
    }

    const char16_t* _p;
    const char16_t* _end;
    bool _failed = false;
};

// One record, read as MailItem::fromJson reads its object: a missing or null
// member takes the default, a later member of the same name replaces an
// earlier one, and a member of the wrong type (as the last of its name) makes
// the record unreadable.
bool readRecord(Reader& r, QList<MailItem>& items)
{
    if (r.peek() != u'{')
        return r.fail();
    r.take(u'{');
    MailItem::Fields f;
    // Stays untouched so that a null can restore a field's default even after an earlier member of
    // the same name has set it.
    const MailItem::Fields defaults;
    // Errors of type are noted per key and judged after the closing brace, because a later member
    // of the same name may still replace the bad one: {"uid":"x","uid":5} is readable.
    std::array<bool, kKeyCount> wrongType{};
    Reader::Value v;
    QString name;
    int previous = -1;
    r.skipWhiteSpace();
    if (!r.take(u'}')) {
        for (;;) {
            r.skipWhiteSpace();
            if (!r.string(&name))
                return false;
            r.skipWhiteSpace();
            if (!r.take(u':'))
                return r.fail();
            const Key key = keyOf(name, previous + 1);
            previous = key;
            // Asking for text does no harm for flags and numbers, because it only matters when the
            // value turns out to be a string. For an unknown key nothing is copied.
            Reader::Keep keep = Reader::Keep::nothing;
            if (key == kToAddresses || key == kCcAddresses)
                keep = Reader::Keep::strings;
            else if (key != kUnknown)
                keep = Reader::Keep::text;
            v.kind = Kind::null;
            // array() appends to the list, so it has to be empty before each value.
            v.strings.clear();
            if (!r.value(v, keep, 1))
                return false;
            // The last member of a name decides, so an earlier mismatch is forgotten before the
            // new value is judged.
            if (key != kUnknown)
                wrongType[key] = false;
            const auto text = [&](QString& field, const QString& fallback) {
                if (v.kind == Kind::string)
                    field = std::move(v.text);
                else if (v.kind == Kind::null)
                    field = fallback;
                else
                    wrongType[key] = true;
            };
            const auto flag = [&](bool& field) {
                if (v.kind == Kind::boolean)
                    field = v.flag;
                else if (v.kind == Kind::null)
                    field = false;
                else
                    wrongType[key] = true;
            };
            // Non-negative numbers arrive as unsigned and are accepted up to 9223372036854775807;
            // one more would not fit the field and counts as a wrong type.
            const auto integer = [&](std::optional<qint64>& field) {
                if (v.kind == Kind::integer)
                    field = v.integer;
                else if (v.kind == Kind::unsignedInteger && v.unsignedInteger <= quint64(std::numeric_limits<qint64>::max()))
                    field = qint64(v.unsignedInteger);
                else if (v.kind == Kind::null)
                    field.reset();
                else
                    wrongType[key] = true;
            };
            switch (key) {
            case kSender: text(f.sender, defaults.sender); break;
            case kSenderAddress: text(f.senderAddress, defaults.senderAddress); break;
            case kSubject: text(f.subject, defaults.subject); break;
            case kBody: text(f.body, defaults.body); break;
            case kHtmlBody: text(f.htmlBody, defaults.htmlBody); break;
            case kTime: text(f.time, defaults.time); break;
            case kSentAt:
                // More lenient than the other fields: a value that is no string, or a string that
                // does not parse as a date, leaves the time absent and the record readable.
                f.sentAt.reset();
                if (v.kind == Kind::string) {
                    if (const std::optional<DateTime> parsed = DateTime::parseIso8601(v.text))
                        f.sentAt = parsed->toUtc();
                }
                break;
            case kUnread: flag(f.unread); break;
            case kUid: integer(f.uid); break;
            case kUidValidity: integer(f.uidValidity); break;
            case kRemoteId:
                // Null means absent here, not a default text, so an empty identifier survives the
                // round trip as an empty one.
                if (v.kind == Kind::string)
                    f.remoteId = std::move(v.text);
                else if (v.kind == Kind::null)
                    f.remoteId.reset();
                else
                    wrongType[key] = true;
                break;
            case kMailboxPath: text(f.mailboxPath, defaults.mailboxPath); break;
            case kStarred: flag(f.starred); break;
            case kMessageId: text(f.messageId, defaults.messageId); break;
            case kInReplyTo: text(f.inReplyTo, defaults.inReplyTo); break;
            case kReferences: text(f.references, defaults.references); break;
            case kReplyToAddress: text(f.replyToAddress, defaults.replyToAddress); break;
            // A value that is not an array gives an empty list and does not make the record
            // unreadable.
            case kToAddresses: f.toAddresses = v.kind == Kind::array ? std::move(v.strings) : QStringList(); break;
            case kCcAddresses: f.ccAddresses = v.kind == Kind::array ? std::move(v.strings) : QStringList(); break;
            case kListUnsubscribe: text(f.listUnsubscribe, defaults.listUnsubscribe); break;
            case kListId: text(f.listId, defaults.listId); break;
            case kReadReceiptRequested: flag(f.readReceiptRequested); break;
            case kUnknown: break;
            }
            r.skipWhiteSpace();
            if (r.take(u'}'))
                break;
            if (!r.take(u','))
                return r.fail();
        }
    }
    for (const bool wrong : wrongType) {
        if (wrong)
            return r.fail();
    }
    items.append(MailItem(std::move(f)));
    return true;
}

}  // namespace

QString encodeMailCache(const QList<MailItem>& items)
{
    // Starts with the two enclosing brackets; each record then adds its estimate and one unit for
    // a comma. An empty list is written as [].
    qsizetype reserve = 2;
    for (const MailItem& item : items)
        reserve += recordSizeGuess(item) + 1;
    Writer w(reserve);
    w.raw(u'[');
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (i > 0)
            w.raw(u',');
        writeRecord(w, items[i]);
    }
    w.raw(u']');
    return w.take();
}

// Empty text gives none, while [] gives an empty list, so callers can tell unreadable data from a
// folder without messages.
std::optional<QList<MailItem>> decodeMailCache(QStringView text)
{
    const char16_t* begin = text.utf16();
    const char16_t* const end = begin + text.size();
    // Both scans cover the whole text before any record is built.
    if (!plainText(begin, end) || !nestingWithinLimit(begin, end))
        return std::nullopt;
    // A byte-order mark before the value is skipped, as the JSON parser does.
    if (begin < end && *begin == 0xFEFF)
        ++begin;
    Reader r(begin, end);
    r.skipWhiteSpace();
    // Anything but an array of objects is unreadable, however well formed.
    if (!r.take(u'['))
        return std::nullopt;
    // Records collect here and are dropped together when a later one fails, so a partial list is
    // never returned.
    QList<MailItem> items;
    r.skipWhiteSpace();
    if (!r.take(u']')) {
        for (;;) {
            r.skipWhiteSpace();
            // Refuses anything that does not start with a brace, which also rules out a comma
            // before the closing bracket.
            if (!readRecord(r, items))
                return std::nullopt;
            r.skipWhiteSpace();
            if (r.take(u']'))
                break;
            if (!r.take(u','))
                return std::nullopt;
        }
    }
    r.skipWhiteSpace();
    // Only white space may follow the array; anything else makes the text unreadable even though
    // each record was read.
    if (!r.atEnd() || r.failed())
        return std::nullopt;
    return items;
}

QCoro::Task<QString> encodeMailCacheOnWorker(QList<MailItem> items)
{
    // The list moves into the closure, so the work on the other thread does not depend on the
    // caller's own list object.
    co_return co_await runOnWorker([items = std::move(items)] { return encodeMailCache(items); });
}

QCoro::Task<std::optional<QList<MailItem>>> decodeMailCacheOnWorker(QString text)
{
    // Decoding reads through a view, so the closure owns the string and keeps its units alive for
    // the duration of the call. The records returned hold copies and not views of it.
    co_return co_await runOnWorker([text = std::move(text)] { return decodeMailCache(text); });
}
