/*
 * Builds IMAP commands as bytes ready to send, together with a log line that masks secrets.
 * Sequence sets and search criteria are collected first as ranges and tokens; the builder turns
 * them and its other arguments into a list of typed arguments, and build() lays these out with the
 * tag. Input that would go out unquoted is checked as it is added, and bad input throws
 * ArgumentError. Whether a string goes as an atom, quoted or as a literal is settled in build(),
 * because literals depend on the write options. Synchronizing literals split the command into
 * segments.
 */
#include "data/mail/imap/imap_command.h"

#include "core/errors.h"
#include "data/mail/imap/imap_utf7.h"

#include <algorithm>

namespace {

// Fixed English names, because IMAP dates use them whatever the locale; indexed by month number
// minus one.
const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Decides what may go out bare. Space, control bytes, DEL and bytes above it are refused, and so
// are characters with a meaning of their own in IMAP, such as "{", which starts a literal. "$",
// "+", "/" and "=" pass.
bool isAtomChar(char c)
{
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f)
        return false;
    switch (c) {
    case '(': case ')': case '{': case '%': case '*': case '"': case '\\': case ']':
        return false;
    default:
        return true;
    }
}

// An empty value is no atom: written bare it would vanish from the line and shift the arguments
// after it.
bool isAtom(QByteArrayView bytes)
{
    return !bytes.isEmpty() && std::all_of(bytes.begin(), bytes.end(), isAtomChar);
}

// Strings longer than this many bytes go as literals, counted before quoting adds backslashes.
constexpr qsizetype maxQuoted = 1000;
// The largest literal that LITERAL- lets a client send without waiting for the server.
constexpr qsizetype literalMinusLimit = 4096;

}  // namespace

// ---- sequence sets ----

ImapSequenceSet ImapSequenceSet::single(quint32 number)
{
    ImapSequenceSet set;
    set.add(number, number);
    return set;
}

// Without a last number the range is open: range(5) is written "5:*".
ImapSequenceSet ImapSequenceSet::range(quint32 first, std::optional<quint32> last)
{
    ImapSequenceSet set;
    set.add(first, last);
    return set;
}

ImapSequenceSet ImapSequenceSet::of(QList<quint32> numbers)
{
    // Sorting and dropping duplicates lets the loop join neighbours: 7, 2, 3, 3, 1 becomes 1:3 and
    // 7. A zero sorts to the front and makes add() throw; an empty list gives an empty set, which
    // toBytes() refuses.
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    ImapSequenceSet set;
    for (qsizetype i = 0; i < numbers.size();) {
        qsizetype j = i;
        while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1)
            ++j;
        set.add(numbers[i], numbers[j]);
        i = j + 1;
    }
    return set;
}

ImapSequenceSet& ImapSequenceSet::add(quint32 first, std::optional<quint32> last)
{
    if (first == 0 || (last && *last == 0))
        throw ArgumentError(QStringLiteral("IMAP message numbers start at 1"));
    // A stored last of 0 stands for "*". That is free to use because 0 is refused as a message
    // number above. Ends may come in descending order; contains() and bounds() put them right.
    _ranges.append({first, last.value_or(0)});
    return *this;
}

// An open range matches every number, since the value of "*" is not known here and may lie below
// the range's start. So true means "possibly in the set" once a range is open.
bool ImapSequenceSet::contains(quint32 number) const
{
    for (const auto& [first, last] : _ranges) {
        if (last == 0 || (number >= std::min(first, last) && number <= std::max(first, last)))
            return true;
    }
    return false;
}

// Smallest and largest number the set may hold: 9:4 and 12 give {4, 12}, and an open range gives
// {1, 0xffffffff}.
std::pair<quint32, quint32> ImapSequenceSet::bounds() const
{
    quint32 low = 0xffffffffU;
    quint32 high = 0;
    for (const auto& [first, last] : _ranges) {
        // A range up to "*" holds the numbers below its start too.
        low = std::min(low, last == 0 ? 1U : std::min(first, last));
        high = std::max(high, last == 0 ? 0xffffffffU : std::max(first, last));
    }
    // With no ranges low is still at its maximum and high is 0, so this yields {0, 0} rather than
    // an inverted pair.
    return {std::min(low, high), high};
}

QByteArray ImapSequenceSet::toBytes() const
{
    // An empty set has no written form, so commands and criteria using one fail here, before
    // anything is sent. Ranges 1 to 3, 7 to 7 and 9 to "*" give "1:3,7,9:*".
    if (_ranges.isEmpty())
        throw ArgumentError(QStringLiteral("Empty IMAP message set"));
    QByteArray out;
    for (const auto& [first, last] : _ranges) {
        if (!out.isEmpty())
            out += ',';
        out += QByteArray::number(first);
        if (last == 0)
            out += ":*";
        else if (last != first)
            out += ':' + QByteArray::number(last);
    }
    return out;
}

// ---- search ----

ImapSearch& ImapSearch::key(const char* atom)
{
    // Tokens with false hold syntax that is written as it stands; those with true hold text that
    // build() will quote or escape as needed.
    _tokens.push_back({false, QByteArray(atom), {}});
    return *this;
}

ImapSearch& ImapSearch::keyWithText(const char* atom, QString text)
{
    // The key goes ahead of the text, so an opening parenthesis of a group attaches to the key.
    // That matters because build() cannot put a prefix before a literal.
    key(atom);
    _tokens.push_back({true, {}, std::move(text)});
    return *this;
}

ImapSearch& ImapSearch::all() { return key("ALL"); }
ImapSearch& ImapSearch::seen() { return key("SEEN"); }
ImapSearch& ImapSearch::unseen() { return key("UNSEEN"); }
ImapSearch& ImapSearch::flagged() { return key("FLAGGED"); }
ImapSearch& ImapSearch::unflagged() { return key("UNFLAGGED"); }
ImapSearch& ImapSearch::answered() { return key("ANSWERED"); }
ImapSearch& ImapSearch::deleted() { return key("DELETED"); }
ImapSearch& ImapSearch::undeleted() { return key("UNDELETED"); }
ImapSearch& ImapSearch::from(QString text) { return keyWithText("FROM", std::move(text)); }
ImapSearch& ImapSearch::to(QString text) { return keyWithText("TO", std::move(text)); }
ImapSearch& ImapSearch::cc(QString text) { return keyWithText("CC", std::move(text)); }
ImapSearch& ImapSearch::subject(QString text) { return keyWithText("SUBJECT", std::move(text)); }
ImapSearch& ImapSearch::body(QString text) { return keyWithText("BODY", std::move(text)); }
ImapSearch& ImapSearch::text(QString text) { return keyWithText("TEXT", std::move(text)); }

ImapSearch& ImapSearch::header(QString field, QString text)
{
    key("HEADER");
    _tokens.push_back({true, {}, std::move(field)});
    _tokens.push_back({true, {}, std::move(text)});
    return *this;
}

ImapSearch& ImapSearch::since(QDate date)
{
    key("SINCE");
    _tokens.push_back({false, imapSearchDate(date), {}});
    return *this;
}

ImapSearch& ImapSearch::before(QDate date)
{
    key("BEFORE");
    _tokens.push_back({false, imapSearchDate(date), {}});
    return *this;
}

ImapSearch& ImapSearch::on(QDate date)
{
    key("ON");
    _tokens.push_back({false, imapSearchDate(date), {}});
    return *this;
}

ImapSearch& ImapSearch::uid(ImapSequenceSet set)
{
    key("UID");
    _tokens.push_back({false, set.toBytes(), {}});
    return *this;
}

ImapSearch& ImapSearch::sequence(ImapSequenceSet set)
{
    // A set with no key before it means sequence numbers; uid() writes the UID key first.
    _tokens.push_back({false, set.toBytes(), {}});
    return *this;
}

ImapSearch& ImapSearch::larger(quint64 bytes)
{
    key("LARGER");
    _tokens.push_back({false, QByteArray::number(bytes), {}});
    return *this;
}

ImapSearch& ImapSearch::smaller(quint64 bytes)
{
    key("SMALLER");
    _tokens.push_back({false, QByteArray::number(bytes), {}});
    return *this;
}

ImapSearch& ImapSearch::keyword(QByteArray flag)
{
    // Checked before anything is pushed, so a refused keyword leaves the criteria as they were.
    // System flags such as \Seen fail here because of the backslash.
    if (!isAtom(flag))
        throw ArgumentError(QStringLiteral("Invalid IMAP keyword"));
    key("KEYWORD");
    _tokens.push_back({false, flag, {}});
    return *this;
}

// Takes the criteria by value, so inserting them stays valid even when an object is passed to
// itself. The parentheses keep several criteria together: NOT alone would apply to just the first
// one.
ImapSearch& ImapSearch::not_(ImapSearch criteria)
{
    if (criteria.isEmpty())
        throw ArgumentError(QStringLiteral("Empty IMAP search criteria"));
    key("NOT");
    key("(");
    _tokens.insert(_tokens.end(), criteria._tokens.begin(), criteria._tokens.end());
    return key(")");
}

ImapSearch& ImapSearch::or_(ImapSearch a, ImapSearch b)
{
    if (a.isEmpty() || b.isEmpty())
        throw ArgumentError(QStringLiteral("Empty IMAP search criteria"));
    key("OR");
    // OR takes exactly two keys, so each side is grouped, which lets it hold several criteria that
    // must all match.
    for (ImapSearch* side : {&a, &b}) {
        key("(");
        _tokens.insert(_tokens.end(), side->_tokens.begin(), side->_tokens.end());
        key(")");
    }
    return *this;
}

// Looks at text tokens alone, as syntax tokens are ASCII keys, numbers, dates and checked atoms.
// Characters outside the basic plane count too, since their surrogate halves are above 0x7f.
bool ImapSearch::needsUtf8() const
{
    for (const Token& token : _tokens) {
        if (!token.isString)
            continue;
        for (QChar ch : token.text) {
            if (ch.unicode() > 0x7f)
                return true;
        }
    }
    return false;
}

// ---- helpers ----

QByteArray imapSearchDate(QDate date)
{
    if (!date.isValid())
        throw ArgumentError(QStringLiteral("Invalid IMAP search date"));
    // The day is not padded: 3 February 2024 gives "3-Feb-2024".
    return QByteArray::number(date.day()) + '-' + months[date.month() - 1] + '-' + QByteArray::number(date.year());
}

QByteArray imapDateTime(const QDateTime& time)
{
    if (!time.isValid())
        throw ArgumentError(QStringLiteral("Invalid IMAP date-time"));
    // Offset in whole minutes. The sign is written separately and the rest uses absolute values:
    // -12600 seconds is -210 minutes, giving "-0330".
    const int offset = time.offsetFromUtc() / 60;
    const QDate date = time.date();
    const QByteArray zone = QByteArray(offset < 0 ? "-" : "+")
                            + QByteArray::number(std::abs(offset) / 60).rightJustified(2, '0')
                            + QByteArray::number(std::abs(offset) % 60).rightJustified(2, '0');
    return QByteArray::number(date.day()).rightJustified(2, '0') + '-' + months[date.month() - 1] + '-'
           + QByteArray::number(date.year()).rightJustified(4, '0') + ' '
           + time.time().toString(QStringLiteral("HH:mm:ss")).toLatin1() + ' ' + zone;
}

// One leading backslash is allowed, for system flags. What remains must be an atom, so a lone
// backslash and "\*" are refused.
bool isValidImapFlag(QByteArrayView flag)
{
    if (flag.startsWith('\\'))
        flag = flag.sliced(1);
    return isAtom(flag);
}

namespace {

bool isNameChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.';
}

bool isFieldChar(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && c != ':' && c != '(' && c != ')' && c != '"' && c != '[' && c != ']'
           && c != '{' && c != '}' && c != '\\' && c != '%' && c != '*';
}

// att := name ["[" section "]" ["<" n ["." n] ">"]]
bool readFetchAtt(QByteArrayView s, qsizetype& i)
{
    // Reads one item from i on and leaves i just behind it, for the caller to check what follows;
    // after a false, i has no useful value. The longest form is like "BODY.PEEK[HEADER.FIELDS
    // (FROM TO)]<0.2048>".
    const qsizetype start = i;
    while (i < s.size() && isNameChar(s[i]))
        ++i;
    if (i == start)
        return false;
    if (i == s.size() || s[i] != '[')
        return true;
    ++i;
    // May read nothing, so "BODY[]" for the whole message passes.
    while (i < s.size() && isNameChar(s[i]))
        ++i;
    if (i < s.size() && s[i] == ' ') {
        ++i;
        if (i == s.size() || s[i] != '(')
            return false;
        ++i;
        bool any = false;
        while (i < s.size() && s[i] != ')') {
            const qsizetype field = i;
            while (i < s.size() && isFieldChar(s[i]))
                ++i;
            // No field character where a name should start: this catches a second space in a row
            // and characters not allowed in a field name, and keeps the loop from standing still.
            if (i == field)
                return false;
            any = true;
            if (i < s.size() && s[i] == ' ')
                ++i;
        }
        if (!any || i == s.size())
            return false;
        ++i;  // ')'
    }
    if (i == s.size() || s[i] != ']')
        return false;
    ++i;
    if (i < s.size() && s[i] == '<') {
        ++i;
        const qsizetype digits = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9')
            ++i;
        if (i == digits)
            return false;
        if (i < s.size() && s[i] == '.') {
            ++i;
            const qsizetype more = i;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9')
                ++i;
            if (i == more)
                return false;
        }
        if (i == s.size() || s[i] != '>')
            return false;
        ++i;
    }
    return true;
}

}  // namespace

// Accepts one bare item or a parenthesized list with single spaces between items. The text goes
// into the command unquoted, so this check is what keeps CR, LF or further arguments out of it.
bool isValidImapFetchItems(QByteArrayView s)
{
    qsizetype i = 0;
    if (s.startsWith('(')) {
        if (!s.endsWith(')') || s.size() < 3)
            return false;
        // The outer parentheses are cut off first. In "(A)(B)" this leaves "A)(B", which fails at
        // the ")" after A.
        s = s.sliced(1, s.size() - 2);
        while (true) {
            if (!readFetchAtt(s, i))
                return false;
            if (i == s.size())
                return true;
            if (s[i] != ' ')
                return false;
            ++i;
        }
    }
    return readFetchAtt(s, i) && i == s.size();
}

// ---- builder ----

QByteArray ImapCommand::wire() const
{
    // Joins the segments without the pauses between them, so the places where a sender must wait
    // for the server no longer show.
    QByteArray out;
    for (const Segment& segment : segments)
        out += segment.bytes;
    return out;
}

ImapCommandBuilder::ImapCommandBuilder(QByteArray name) : _name(std::move(name))
{
    // The name is written bare, so it is limited to letters, spaces and dots; the space allows
    // names such as "UID FETCH". The member is checked because the parameter has been moved from.
    for (char c : _name) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == ' ' || c == '.'))
            throw ArgumentError(QStringLiteral("Invalid IMAP command name"));
    }
    if (_name.isEmpty())
        throw ArgumentError(QStringLiteral("Invalid IMAP command name"));
}

ImapCommandBuilder& ImapCommandBuilder::atom(QByteArrayView atom)
{
    if (!isAtom(atom))
        throw ArgumentError(QStringLiteral("Invalid IMAP atom"));
    _args.push_back({Arg::Kind::syntax, atom.toByteArray(), false, {}, {}, false});
    return *this;
}

ImapCommandBuilder& ImapCommandBuilder::number(quint64 value)
{
    _args.push_back({Arg::Kind::syntax, QByteArray::number(value), false, {}, {}, false});
    return *this;
}

// Stores the bytes without choosing a form. CR and LF are accepted, since build() sends such
// strings as literals; NUL is refused because neither quoted strings nor ordinary literals may
// hold it.
void ImapCommandBuilder::addString(QByteArray bytes, bool secret, bool atomAllowed)
{
    if (bytes.contains('\0'))
        throw ArgumentError(QStringLiteral("An IMAP argument cannot contain a NUL byte"));
    _args.push_back({Arg::Kind::string, std::move(bytes), secret, {}, {}, atomAllowed});
}

ImapCommandBuilder& ImapCommandBuilder::string(QByteArrayView bytes)
{
    addString(bytes.toByteArray(), false);
    return *this;
}

ImapCommandBuilder& ImapCommandBuilder::string(const QString& text)
{
    addString(text.toUtf8(), false);
    return *this;
}

ImapCommandBuilder& ImapCommandBuilder::secret(const QString& text)
{
    addString(text.toUtf8(), true);
    return *this;
}

// A bare argument shown as "***" in the log. Base64 text passes the check, padding included.
ImapCommandBuilder& ImapCommandBuilder::secretAtom(QByteArrayView atom)
{
    if (!isAtom(atom))
        throw ArgumentError(QStringLiteral("Invalid IMAP atom"));
    _args.push_back({Arg::Kind::syntax, atom.toByteArray(), true, {}, {}, false});
    return *this;
}

ImapCommandBuilder& ImapCommandBuilder::mailbox(const QString& name)
{
    // INBOX is case-insensitive in IMAP, so any spelling becomes the same bytes and skips the path
    // conversion.
    if (name.compare(QLatin1String("INBOX"), Qt::CaseInsensitive) == 0) {
        addString("INBOX", false);
        return *this;
    }
    QByteArray wire = imapPathToWire(name);
    if (wire.contains('\0') || wire.contains('\r') || wire.contains('\n'))
        throw ArgumentError(QStringLiteral("A mailbox name cannot contain NUL, CR or LF"));
    addString(std::move(wire), false);
    return *this;
}

ImapCommandBuilder& ImapCommandBuilder::sequenceSet(const ImapSequenceSet& set)
{
    _args.push_back({Arg::Kind::syntax, set.toBytes(), false, {}, {}, false});
    return *this;
}

ImapCommandBuilder& ImapCommandBuilder::flagList(const QList<QByteArray>& flags)
{
    QByteArray list = "(";
    // An empty list is valid and gives "()". A size above 1 means a flag already follows the
    // parenthesis, so a space is due.
    for (const QByteArray& flag : flags) {
        if (!isValidImapFlag(flag))
            throw ArgumentError(QStringLiteral("Invalid IMAP flag"));
        if (list.size() > 1)
            list += ' ';
        list += flag;
    }
    list += ')';
    _args.push_back({Arg::Kind::syntax, list, false, {}, {}, false});
    return *this;
}

ImapCommandBuilder& ImapCommandBuilder::fetchItems(QByteArrayView items)
{
    if (!isValidImapFetchItems(items))
        throw ArgumentError(QStringLiteral("Invalid IMAP fetch items"));
    _args.push_back({Arg::Kind::syntax, items.toByteArray(), false, {}, {}, false});
    return *this;
}

ImapCommandBuilder& ImapCommandBuilder::quotedDateTime(const QDateTime& time)
{
    // Added as syntax with its quotes in place, so build() does not quote it again.
    _args.push_back({Arg::Kind::syntax, '"' + imapDateTime(time) + '"', false, {}, {}, false});
    return *this;
}

ImapCommandBuilder& ImapCommandBuilder::search(const ImapSearch& criteria)
{
    if (criteria.isEmpty())
        throw ArgumentError(QStringLiteral("Empty IMAP search criteria"));
    // The charset has to come before the first key, so the whole criteria are looked through in
    // advance.
    if (criteria.needsUtf8()) {
        atom("CHARSET");
        atom("UTF-8");
    }
    // "(" and ")" of NOT and OR groups stick to their neighbours: "NOT (SEEN)".
    QByteArray pendingOpen;
    for (const ImapSearch::Token& token : criteria.tokens()) {
        // Tested first, so that a user's text of "(" is searched for and not taken as a group.
        if (token.isString) {
            addString(token.text.toUtf8(), false, true);
            _args.back().prefix = pendingOpen;
            pendingOpen.clear();
        } else if (token.syntax == "(") {
            pendingOpen += '(';
        } else if (token.syntax == ")") {
            // A closing parenthesis needs an argument to stick to, and an opening one still
            // waiting means the group is empty. NOT (OR (SEEN) (FLAGGED)) ends with both closing
            // parentheses as the suffix of FLAGGED.
            if (_args.empty() || !pendingOpen.isEmpty())
                throw ArgumentError(QStringLiteral("Invalid IMAP search criteria"));
            _args.back().suffix += ')';
        } else {
            _args.push_back({Arg::Kind::syntax, token.syntax, false, pendingOpen, {}, false});
            pendingOpen.clear();
        }
    }
    return *this;
}

ImapCommandBuilder& ImapCommandBuilder::literal(QByteArray bytes)
{
    _args.push_back({Arg::Kind::literal, std::move(bytes), false, {}, {}, false});
    return *this;
}

// Leaves the builder unchanged, so it can be called again with another tag or other options. The
// wire bytes and the log line grow side by side, and a change to one usually needs its match in
// the other.
ImapCommand ImapCommandBuilder::build(QByteArray tag, ImapWriteOptions options) const
{
    ImapCommand command;
    command.tag = tag;
    command.name = _name;
    QByteArray current = tag + ' ' + _name;
    QString log = QString::fromLatin1(current);
    auto addLiteral = [&](const QByteArray& bytes, bool secret) {
        // With LITERAL- a literal of 4096 bytes is sent as "{4096+}" and one of 4097 as "{4097}";
        // with LITERAL+ size does not matter.
        const bool nonSync = options.literalPlus || (options.literalMinus && bytes.size() <= literalMinusLimit);
        const QByteArray header = '{' + QByteArray::number(bytes.size()) + (nonSync ? "+}" : "}");
        current += ' ' + header + "\r\n";
        log += QLatin1Char(' ') + QString::fromLatin1(header);
        if (!nonSync) {
            // A synchronizing literal ends the segment after its header, marked true because the
            // server must ask for the rest. The literal's bytes then open the next segment.
            command.segments.push_back({current, true});
            current.clear();
        }
        current += bytes;
        // literal contents never reach the log: messages, passwords, search texts
        log += secret ? QStringLiteral(" ***") : QStringLiteral(" <%1 bytes>").arg(bytes.size());
    };
    for (const Arg& arg : _args) {
        // A literal cannot carry a prefix; group parentheses only surround keys and short strings.
        const QString logPrefix = QString::fromLatin1(arg.prefix);
        switch (arg.kind) {
        case Arg::Kind::syntax:
            current += ' ' + arg.prefix + arg.bytes;
            log += QLatin1Char(' ') + logPrefix + (arg.secret ? QStringLiteral("***") : QString::fromLatin1(arg.bytes));
            break;
        case Arg::Kind::literal:
            addLiteral(arg.bytes, false);
            break;
        case Arg::Kind::string: {
            const QByteArray& b = arg.bytes;
            const bool printable = std::all_of(b.begin(), b.end(), [](char c) {
                return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f;
            });
            // Never a login or a mailbox as an atom: servers differ in which
            // characters an atom may hold (Courier refuses a password with "~").
            if (arg.atomAllowed && isAtom(b) && b.size() <= maxQuoted && b.compare("NIL", Qt::CaseInsensitive) != 0) {
                // Reached for search strings, as search() is what allows atoms. The text "NIL" is
                // quoted instead, since a bare NIL means no value. The log shows the text
                // unmasked, so a secret must not be added with atoms allowed.
                current += ' ' + arg.prefix + b;
                log += QLatin1Char(' ') + logPrefix + QString::fromLatin1(b);
            } else if (printable && b.size() <= maxQuoted) {
                // Quotes and backslashes get a backslash, so a"b goes out as "a\"b". An empty
                // string also comes here and is sent as "".
                QByteArray quoted = "\"";
                for (char c : b) {
                    if (c == '"' || c == '\\')
                        quoted += '\\';
                    quoted += c;
                }
                quoted += '"';
                current += ' ' + arg.prefix + quoted;
                log += QLatin1Char(' ') + logPrefix + (arg.secret ? QStringLiteral("***") : QString::fromLatin1(quoted));
            } else {
                // What is left holds control or non-ASCII bytes or is too long, and goes as a
                // literal. Its header would drop a waiting "(", so a prefix is refused.
                if (!arg.prefix.isEmpty())
                    throw ArgumentError(QStringLiteral("Invalid IMAP search criteria"));
                addLiteral(b, arg.secret);
            }
            break;
        }
        }
        // After a literal the suffix follows its last byte directly, in the same segment.
        current += arg.suffix;
        log += QString::fromLatin1(arg.suffix);
    }
    current += "\r\n";
    // The closing CRLF is needed after a literal too, as its byte count does not include it.
    // Marked false: nothing more is to be sent. A command without synchronizing literals consists
    // of this one segment.
    command.segments.push_back({current, false});
    command.logLine = log;
    return command;
}
