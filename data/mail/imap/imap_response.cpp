/*
 * Turns one server response into a typed ImapResponse. parseImapResponse() picks continuation,
 * untagged or tagged from the first character, and untaggedOf() then picks a reader by keyword.
 * The readers share one cursor and each leaves it after what it consumed, so they must run in the
 * order of the data. Most fields become ImapValue trees first and are then converted, while a body
 * structure is read straight from the cursor under limits. Malformed input raises
 * ImapProtocolError, but an unreadable response code, or a body structure that can still be
 * skipped, costs only that piece.
 */
#include "data/mail/imap/imap_response.h"

#include "data/mail/imap/imap_utf7.h"

#include "data/mail/imap/imap_errors.h"
#include "data/mail/imap/imap_tokenizer.h"

#include <optional>
#include <ostream>

using namespace imap_token;

namespace {

// An empty result is not an error here: untaggedOf() goes on to try the other keywords, while
// parseImapResponse() rejects a tagged response that has no known status.
std::optional<ImapStatus> statusFromWord(QByteArrayView word)
{
    const QByteArray upper = word.toByteArray().toUpper();
    if (upper == "OK")
        return ImapStatus::ok;
    if (upper == "NO")
        return ImapStatus::no;
    if (upper == "BAD")
        return ImapStatus::bad;
    if (upper == "BYE")
        return ImapStatus::bye;
    if (upper == "PREAUTH")
        return ImapStatus::preauth;
    return std::nullopt;
}

QList<QByteArray> splitAtoms(QByteArrayView text)
{
    QList<QByteArray> out;
    // Splitting at single spaces gives empty pieces for doubled, leading or trailing ones.
    // Dropping them makes "IDLE  UIDPLUS " two atoms and blank text an empty list.
    for (const QByteArray& piece : text.toByteArray().split(' ')) {
        if (!piece.isEmpty())
            out.append(piece);
    }
    return out;
}

QList<QByteArray> atomsOfList(const ImapValue& value)
{
    QList<QByteArray> out;
    for (const ImapValue& item : value.items) {
        // Items without a string value are left out, so the result can be shorter than the list
        // and positions in it do not match those on the wire.
        if (auto text = item.nstring())
            out.append(*text);
    }
    return out;
}

// Accepts a number sent as a string as well as a bare atom. Text that is not a number, or one past
// 64 bits, gives none. The UID and STATUS readers check the 32-bit limit themselves.
std::optional<quint64> numberOf(const ImapValue& value)
{
    if (!value.isAtom() && !value.isString())
        return std::nullopt;
    bool ok = false;
    const quint64 n = value.text.toULongLong(&ok);
    return ok ? std::optional<quint64>(n) : std::nullopt;
}

// Expects the name in upper case already, as parseImapResponseText() leaves it. The UID pairs are
// filled in a local and assigned only when complete, so "38505 3955" after APPENDUID gives
// validity 38505 and the set read from "3955".
void parseCodeArguments(ImapResponseCode& code)
{
    const QByteArray& name = code.name;
    ImapCursor cursor(code.arguments);
    try {
        if (name == "UIDVALIDITY" || name == "UIDNEXT" || name == "UNSEEN" || name == "HIGHESTMODSEQ") {
            code.number = readNumber(cursor);
        } else if (name == "CAPABILITY") {
            code.atoms = splitAtoms(code.arguments);
        } else if (name == "PERMANENTFLAGS" || name == "BADCHARSET") {
            // The charset list of BADCHARSET is optional, so arguments that do not start with a
            // list simply leave the atoms empty.
            if (cursor.peek() == '(')
                code.atoms = atomsOfList(ImapValue{ImapValue::Kind::list, {}, readList(cursor)});
        } else if (name == "APPENDUID") {
            ImapAppendUid uid;
            uid.uidValidity = readNumber32(cursor);
            expectSpace(cursor);
            uid.uids = parseSequenceSet(readAtom(cursor));
            code.appendUid = uid;
        } else if (name == "COPYUID") {
            ImapCopyUid uid;
            uid.uidValidity = readNumber32(cursor);
            expectSpace(cursor);
            uid.sourceUids = parseSequenceSet(readAtom(cursor));
            expectSpace(cursor);
            uid.destinationUids = parseSequenceSet(readAtom(cursor));
            code.copyUid = uid;
        }
    } catch (const ImapProtocolError&) {
        // A code we cannot read is kept as text only; the response itself still counts.
        code.number.reset();
        code.atoms.clear();
        code.appendUid.reset();
        code.copyUid.reset();
    }
}

ImapAddress addressOf(const ImapValue& value)
{
    ImapAddress address;
    if (!value.isList() || value.items.size() < 4)
        throw ImapProtocolError(QStringLiteral("Malformed IMAP response: bad address"));
    address.name = value.items[0].nstring();
    address.adl = value.items[1].nstring();
    address.mailbox = value.items[2].nstring();
    address.host = value.items[3].nstring();
    return address;
}

// NIL is the regular way to say that there are no addresses and gives an empty list. Any other
// value that is not a list is an error.
QList<ImapAddress> addressesOf(const ImapValue& value)
{
    QList<ImapAddress> out;
    if (value.isNil())
        return out;
    if (!value.isList())
        throw ImapProtocolError(QStringLiteral("Malformed IMAP response: bad address list"));
    for (const ImapValue& item : value.items)
        out.append(addressOf(item));
    return out;
}

// The ten fields are found by position only, so a shorter list is refused and extra items are
// ignored. An error here fails the whole response for a FETCH ENVELOPE, but inside an enclosed
// message bodyStructureOf() catches it.
ImapEnvelope envelopeOf(const ImapValue& value)
{
    if (!value.isList() || value.items.size() < 10)
        throw ImapProtocolError(QStringLiteral("Malformed IMAP response: bad ENVELOPE"));
    const auto& v = value.items;
    ImapEnvelope envelope;
    envelope.date = v[0].nstring();
    envelope.subject = v[1].nstring();
    envelope.from = addressesOf(v[2]);
    envelope.sender = addressesOf(v[3]);
    envelope.replyTo = addressesOf(v[4]);
    envelope.to = addressesOf(v[5]);
    envelope.cc = addressesOf(v[6]);
    envelope.bcc = addressesOf(v[7]);
    envelope.inReplyTo = v[8].nstring();
    envelope.messageId = v[9].nstring();
    return envelope;
}

ImapParams paramsOf(const ImapValue& value)
{
    ImapParams out;
    if (!value.isList())
        return out;
    // Names and values alternate, and a last name without a value is dropped: ("CHARSET" "UTF-8"
    // "NAME") gives just charset with UTF-8. Names are lowered for lookup, while values keep their
    // case.
    for (size_t i = 0; i + 1 < value.items.size(); i += 2) {
        out.append({value.items[i].nstring().value_or(QByteArray()).toLower(),
                    value.items[i + 1].nstring().value_or(QByteArray())});
    }
    return out;
}

std::optional<ImapDisposition> dispositionOf(const ImapValue& value)
{
    if (value.isNil())
        return std::nullopt;
    ImapDisposition disposition;
    // A bare value in place of the usual list of type and parameters is taken as the type alone.
    if (!value.isList()) {
        disposition.type = value.text;
        return disposition;
    }
    if (value.items.empty())
        return std::nullopt;
    disposition.type = value.items[0].nstring().value_or(QByteArray());
    if (value.items.size() > 1)
        disposition.params = paramsOf(value.items[1]);
    return disposition;
}

QList<QByteArray> languageOf(const ImapValue& value)
{
    if (value.isList())
        return atomsOfList(value);
    if (auto text = value.nstring())
        return {*text};
    return {};
}

// Disposition, language and location: the extension fields both part kinds end with.
void readTailExtensions(ImapBodyPart& part, const std::vector<ImapValue>& v, size_t at)
{
    // The list may end after any extension field, so each index is tested on its own and the
    // missing ones keep their defaults.
    if (v.size() > at)
        part.disposition = dispositionOf(v[at]);
    if (v.size() > at + 1)
        part.language = languageOf(v[at + 1]);
    if (v.size() > at + 2)
        part.location = v[at + 2].nstring();
}

bool isMessageRfc822(const std::vector<ImapValue>& fields)
{
    // The lambda indexes without a check. It is safe to define here because it runs only after the
    // size test in the return below has passed.
    const auto lower = [&](size_t i) { return fields[i].nstring().value_or(QByteArray()).toLower(); };
    return fields.size() >= 2 && lower(0) == "message" && lower(1) == "rfc822";
}

// Reads a BODYSTRUCTURE straight from the response, part by part, counting
// what it costs (every byte, a detached literal's too); past a bound it gives
// up with ImapProtocolError, as for one that is malformed. Only a part's own
// fields become token trees, and the extension data nothing reads is skipped,
// however deep it nests.
class StructureReader {
public:
    // The starting positions are kept so that the byte limit covers this structure alone, not the
    // FETCH items read before it on the same cursor.
    explicit StructureReader(ImapCursor& cursor)
        : _cursor(cursor), _start(cursor.pos), _detachedAtStart(cursor.detachedRead)
    {
    }

    // Reads one part, from its opening to its closing parenthesis, and calls itself for nested
    // ones. A second '(' right after the first marks a multipart, as in (("text" "plain"
    // ...)("text" "html" ...) "alternative"), which yields two children and the subtype
    // alternative. Depth is counted along one branch, but _parts runs over the whole tree, so many
    // shallow parts reach a limit too.
    ImapBodyPart part(int depth)
    {
        if (depth > kMaxBodyStructureDepth || ++_parts > kMaxBodyStructureParts)
            fail(_cursor, "BODYSTRUCTURE past its bounds");
        expect(_cursor, '(');
        skipSpaces(_cursor);
        ImapBodyPart part;
        std::vector<ImapValue> v;
        if (_cursor.peek() == '(') {
            part.type = "multipart";
            while (_cursor.peek() == '(') {
                part.children.push_back(this->part(depth + 1));
                skipSpaces(_cursor);
            }
            // subtype, parameters, disposition, language, location
            fields(v, 5, depth, nullptr);
            size_t i = 0;
            if (i < v.size())
                part.subtype = v[i++].nstring().value_or(QByteArray()).toLower();
            if (i < v.size())
                part.params = paramsOf(v[i++]);
            readTailExtensions(part, v, i);
            return part;
        }
        // Up to md5, disposition, language and location after an enclosed
        // message's envelope, body and lines; the body is read as a part.
        std::optional<ImapBodyPart> enclosed;
        fields(v, 14, depth, &enclosed);
        // The seven basic fields are type, subtype, parameters, id, description, encoding and
        // size. Indexing below relies on all of them being there.
        if (v.size() < 7)
            fail(_cursor, "short BODYSTRUCTURE");
        part.type = v[0].nstring().value_or(QByteArray()).toLower();
        part.subtype = v[1].nstring().value_or(QByteArray()).toLower();
        part.params = paramsOf(v[2]);
        part.id = v[3].nstring();
        part.description = v[4].nstring();
        part.encoding = v[5].nstring().value_or(QByteArray()).toUpper();
        part.size = numberOf(v[6]).value_or(0);
        // From here i is the index of md5, which depends on the kind of part. An image has md5 at
        // 7 and disposition at 8; a text part has its line count at 7 and md5 at 8; an enclosed
        // message has envelope, body and lines at 7 to 9 and md5 at 10.
        size_t i = 7;
        if (enclosed && v.size() >= 10) {
            part.envelope = envelopeOf(v[7]);
            part.children.push_back(std::move(*enclosed));
            part.lines = numberOf(v[9]);
            i = 10;
        } else if (part.type == "text" && v.size() > 7) {
            part.lines = numberOf(v[7]);
            i = 8;
        }
        if (v.size() > i)
            part.md5 = v[i].nstring();
        readTailExtensions(part, v, i + 1);
        return part;
    }

private:
    // The rest of a part's list: the first `kept` values read, the others
    // skipped (NIL in their place). With `enclosed`, a message/rfc822 part's
    // body is read into it as a part (an empty list in its place).
    void fields(std::vector<ImapValue>& v, size_t kept, int depth, std::optional<ImapBodyPart>* enclosed)
    {
        while (!consume(_cursor, ')')) {
            if (_cursor.atEnd())
                fail(_cursor, "unterminated list");
            // Eight values read means that the basic fields and the envelope are done, so the
            // enclosed body comes next. The empty list pushed in its place keeps the later indexes
            // steady: the line count is still found at 9.
            if (enclosed && v.size() == 8 && _cursor.peek() == '(' && isMessageRfc822(v)) {
                *enclosed = part(depth + 1);
                v.push_back(ImapValue{ImapValue::Kind::list, {}, {}});
            } else if (v.size() < kept) {
                v.push_back(keptValue(kKeptLevels));
            } else {
                skipValue(_cursor);
                v.emplace_back();
            }
            skipSpaces(_cursor);
            // Checked after each value, so an oversized structure is given up while it is being
            // read and not only at its end.
            checkBytes();
        }
        checkBytes();
    }

    // A field's lists go no deeper than an envelope's addresses; what nests
    // below them is extension data nothing reads, skipped as NIL.
    static constexpr int kKeptLevels = 3;

    // The argument is how many levels of list may still be opened. Starting from 3, an envelope
    // uses the first, an address list the second and an address the third, so the strings of the
    // address are read at level 0, where a further list would be skipped.
    ImapValue keptValue(int levels)
    {
        if (_cursor.peek() != '(')
            return readValue(_cursor);
        if (levels == 0) {
            skipValue(_cursor);
            return {};
        }
        ImapValue list{ImapValue::Kind::list, {}, {}};
        expect(_cursor, '(');
        skipSpaces(_cursor);
        while (!consume(_cursor, ')')) {
            // A line end or the end of the data here means that the closing parenthesis never
            // came. Without this test the loop would have no end of its own for a cut-off list.
            if (_cursor.pos >= _cursor.data.size() || _cursor.peek() == '\r' || _cursor.peek() == '\n')
                fail(_cursor, "unterminated list");
            list.items.push_back(keptValue(levels - 1));
            skipSpaces(_cursor);
        }
        return list;
    }

    void checkBytes() const
    {
        // Detached literals are counted apart from the cursor position. A structure begun at 40
        // with the cursor now at 1040 and 5000 detached bytes read costs 6000.
        if (_cursor.pos - _start + (_cursor.detachedRead - _detachedAtStart) > kMaxBodyStructureBytes)
            fail(_cursor, "BODYSTRUCTURE past its bounds");
    }

    ImapCursor& _cursor;
    const qsizetype _start;
    const qsizetype _detachedAtStart;
    int _parts = 0;
};

// A message's structure as a tree of parts; none when it is malformed or
// costs more than a structure may (see kMaxBodyStructureParts): the message
// is then as if the server had sent none. A value that does not even end is
// a malformed response.
std::optional<ImapBodyPart> bodyStructureOf(ImapCursor& cursor)
{
    const qsizetype start = cursor.pos;
    try {
        return StructureReader(cursor).part(0);
    } catch (const ImapProtocolError&) {
        // The reader may have stopped at any depth, so the cursor goes back to the start and the
        // whole value is skipped. That leaves it at the next FETCH item, which can then be read as
        // usual. If the skip fails too, its error passes to the caller.
        cursor.pos = start;
        skipValue(cursor);
        return std::nullopt;
    }
}

// Numbers the tree from the top down, since each id is built on its parent's. A multipart root has
// an empty id and its children are 1 and 2; if 2 is itself a multipart, its children are 2.1 and
// 2.2.
void assignPartIds(ImapBodyPart& part, const QByteArray& id)
{
    part.partId = id;
    if (part.isMultipart()) {
        for (size_t i = 0; i < part.children.size(); ++i) {
            const QByteArray number = QByteArray::number(static_cast<qulonglong>(i + 1));
            assignPartIds(part.children[i], id.isEmpty() ? number : id + '.' + number);
        }
    } else if (!part.children.empty()) {
        // message/rfc822: a multipart body numbers its parts below this id; a single one is id.1
        ImapBodyPart& body = part.children.front();
        assignPartIds(body, body.isMultipart() ? id : id + ".1");
    }
}

QByteArray normaliseSection(QByteArrayView section)
{
    return section.toByteArray().simplified().toUpper();
}

ImapMessageData fetchOf(quint32 sequence, ImapCursor& cursor)
{
    ImapMessageData message;
    message.sequence = sequence;
    expect(cursor, '(');
    skipSpaces(cursor);
    // Items are name and value pairs accepted in any order. A repeated single item replaces the
    // earlier one, while body sections are appended, as one response may carry several.
    while (!consume(cursor, ')')) {
        if (cursor.atEnd())
            fail(cursor, "unterminated FETCH");
        const QByteArray name = readAtom(cursor);
        expectSpace(cursor);
        const QByteArray upper = name.toUpper();
        // Handled before the general readValue() below, because that would build the full tree
        // first and bypass the structure's limits. The match is on the whole name, so BODY[...]
        // goes on to the section branch.
        if (upper == "BODYSTRUCTURE" || upper == "BODY") {
            message.bodyStructure = bodyStructureOf(cursor);
            // A message that is not a multipart has its only part numbered 1, while a multipart
            // root gets no number of its own.
            if (ImapBodyPart* body = message.bodyStructure ? &*message.bodyStructure : nullptr)
                assignPartIds(*body, body->isMultipart() ? QByteArray() : QByteArray("1"));
            skipSpaces(cursor);
            continue;
        }
        const ImapValue value = readValue(cursor);
        skipSpaces(cursor);
        if (upper == "UID") {
            const auto n = numberOf(value);
            if (!n || *n > 0xffffffffULL)
                fail(cursor, "bad UID");
            message.uid = static_cast<quint32>(*n);
        } else if (upper == "FLAGS") {
            message.flags = atomsOfList(value);
        } else if (upper == "INTERNALDATE") {
            message.internalDate = value.nstring();
        } else if (upper == "RFC822.SIZE") {
            message.rfc822Size = numberOf(value);
        } else if (upper == "ENVELOPE") {
            message.envelope = envelopeOf(value);
        } else if (upper == "MODSEQ") {
            // The value arrives as a list holding one number, as in MODSEQ (917).
            if (value.isList() && !value.items.empty())
                message.modSeq = numberOf(value.items[0]);
        } else if (upper == "RFC822" || upper == "RFC822.HEADER" || upper == "RFC822.TEXT") {
            ImapFetchSection section;
            // Cutting the 7 characters of "RFC822." leaves HEADER or TEXT. Plain RFC822 gets the
            // empty section, the same as BODY[], since both are the whole message.
            section.section = upper == "RFC822" ? QByteArray() : upper.mid(7);
            section.data = value.nstring();
            message.sections.append(section);
        } else if (upper.startsWith("BODY[") || upper.startsWith("BINARY[")) {
            // Positions are taken from the name as sent, and normaliseSection() brings the case
            // into line afterwards. "BODY[HEADER.FIELDS (DATE)]<0>" gives the section
            // "HEADER.FIELDS (DATE)" and the origin 0.
            const qsizetype open = name.indexOf('[');
            const qsizetype close = name.lastIndexOf(']');
            if (close < open)
                fail(cursor, "bad section");
            ImapFetchSection section;
            section.section = normaliseSection(QByteArrayView(name).sliced(open + 1, close - open - 1));
            // The prefix keeps decoded and encoded data of one part apart: BINARY[1.2] is stored
            // as "BINARY 1.2" and BODY[1.2] as "1.2".
            if (upper.startsWith("BINARY["))
                section.section.prepend("BINARY ");
            const QByteArrayView after = QByteArrayView(name).sliced(close + 1);
            if (after.startsWith('<') && after.endsWith('>')) {
                bool ok = false;
                const quint64 origin = after.sliced(1, after.size() - 2).toULongLong(&ok);
                if (ok)
                    section.origin = origin;
            }
            section.data = value.nstring();
            message.sections.append(section);
        }
        // Items we never ask for are skipped.
    }
    return message;
}

ImapListEntry listOf(ImapCursor& cursor)
{
    ImapListEntry entry;
    entry.flags = atomsOfList(ImapValue{ImapValue::Kind::list, {}, readList(cursor)});
    expectSpace(cursor);
    // NIL stands for a mailbox without hierarchy and leaves the delimiter at its default.
    // Otherwise it has to be exactly one byte, so an empty string is refused as well.
    if (!consumeWord(cursor, "NIL")) {
        const QByteArray delimiter = readString(cursor);
        if (delimiter.size() != 1)
            fail(cursor, "bad hierarchy delimiter");
        entry.delimiter = delimiter[0];
    }
    expectSpace(cursor);
    entry.path = imapPathFromWire(readAString(cursor));
    return entry;
}

// Reads plain numbers and, anywhere among them, a list with the mod-sequence: "2 5 7 (MODSEQ 917)"
// gives the ids 2, 5 and 7 and the highest value 917. No numbers at all is a valid, empty result.
ImapSearchResult searchOf(ImapCursor& cursor)
{
    ImapSearchResult result;
    skipSpaces(cursor);
    while (!cursor.atEnd()) {
        if (cursor.peek() == '(') {
            const auto items = readList(cursor);
            if (items.size() >= 2 && items[0].text.toUpper() == "MODSEQ")
                result.highestModSeq = numberOf(items[1]);
        } else {
            result.ids.append(readNumber32(cursor));
        }
        skipSpaces(cursor);
    }
    return result;
}

ImapSearchResult esearchOf(ImapCursor& cursor)
{
    ImapSearchResult result;
    skipSpaces(cursor);
    if (cursor.peek() == '(')
        readList(cursor);  // (TAG "a1")
    skipSpaces(cursor);
    while (!cursor.atEnd()) {
        const QByteArray name = readAtom(cursor).toUpper();
        // UID is a bare marker without a value, so it must be passed over before the space and
        // value that the other names require. In "UID ALL 4:6 COUNT 3" the ids come from ALL and
        // the count from COUNT; names not handled below have their value read and dropped.
        if (name == "UID") {
            skipSpaces(cursor);
            continue;
        }
        expectSpace(cursor);
        const ImapValue value = readValue(cursor);
        if (name == "ALL")
            result.ids = parseSequenceSet(value.text);
        else if (name == "COUNT")
            result.count = static_cast<quint32>(numberOf(value).value_or(0));
        else if (name == "MODSEQ")
            result.highestModSeq = numberOf(value);
        skipSpaces(cursor);
    }
    return result;
}

ImapStatusInfo statusDataOf(ImapCursor& cursor)
{
    ImapStatusInfo info;
    info.path = imapPathFromWire(readAString(cursor));
    skipSpaces(cursor);
    const auto items = readList(cursor);
    for (size_t i = 0; i + 1 < items.size(); i += 2) {
        const QByteArray name = items[i].text.toUpper();
        const auto n = numberOf(items[i + 1]);
        // A value that is missing, not a number or past 32 bits is left unset instead of being cut
        // to a wrong number. HIGHESTMODSEQ bypasses this, as it may need 64 bits.
        auto as32 = [&]() -> std::optional<quint32> {
            if (!n || *n > 0xffffffffULL)
                return std::nullopt;
            return static_cast<quint32>(*n);
        };
        if (name == "MESSAGES")
            info.messages = as32();
        else if (name == "RECENT")
            info.recent = as32();
        else if (name == "UIDNEXT")
            info.uidNext = as32();
        else if (name == "UIDVALIDITY")
            info.uidValidity = as32();
        else if (name == "UNSEEN")
            info.unseen = as32();
        else if (name == "HIGHESTMODSEQ")
            info.highestModSeq = n;
    }
    return info;
}

ImapResponse untaggedOf(ImapCursor& cursor, QByteArrayView raw)
{
    // A leading digit decides the form. The number is a message count for EXISTS and RECENT, but
    // the sequence number of one message for EXPUNGE and FETCH.
    if (cursor.peek() >= '0' && cursor.peek() <= '9') {
        const quint32 number = readNumber32(cursor);
        expectSpace(cursor);
        const QByteArray name = readAtom(cursor).toUpper();
        if (name == "EXISTS")
            return ImapExistsResponse{number};
        if (name == "RECENT")
            return ImapRecentResponse{number};
        if (name == "EXPUNGE")
            return ImapExpungeResponse{number};
        if (name == "FETCH") {
            expectSpace(cursor);
            return ImapFetchResponse{fetchOf(number, cursor)};
        }
        return ImapUnknownResponse{name, raw.toByteArray()};
    }
    const QByteArray name = readAtom(cursor).toUpper();
    if (auto status = statusFromWord(name)) {
        // The space is optional, so a status with nothing after it is still accepted, with an
        // empty code and text.
        consume(cursor, ' ');
        auto [code, text] = parseImapResponseText(cursor.rest());
        return ImapStatusResponse{*status, code, text};
    }
    if (name == "CAPABILITY") {
        consume(cursor, ' ');
        return ImapCapabilityResponse{splitAtoms(readText(cursor))};
    }
    if (name == "FLAGS") {
        expectSpace(cursor);
        return ImapFlagsResponse{atomsOfList(ImapValue{ImapValue::Kind::list, {}, readList(cursor)})};
    }
    if (name == "LIST" || name == "LSUB") {
        expectSpace(cursor);
        return ImapListResponse{listOf(cursor), name == "LSUB"};
    }
    if (name == "SEARCH")
        return ImapSearchResponse{searchOf(cursor)};
    if (name == "ESEARCH")
        return ImapSearchResponse{esearchOf(cursor)};
    if (name == "STATUS") {
        expectSpace(cursor);
        return ImapStatusDataResponse{statusDataOf(cursor)};
    }
    // An unfamiliar keyword is not an error: the name and the raw bytes are handed on, and the
    // caller decides what to do with them.
    return ImapUnknownResponse{name, raw.toByteArray()};
}

}  // namespace

// Splits the text after a status into its bracketed code and the human-readable rest. "[UIDNEXT
// 4392] Predicted next UID" gives the name UIDNEXT, the number 4392 and the text "Predicted next
// UID". Without an opening bracket, or without a closing one, everything is text and the code
// stays empty.
std::pair<ImapResponseCode, QByteArray> parseImapResponseText(QByteArrayView text)
{
    while (text.endsWith('\n') || text.endsWith('\r'))
        text.chop(1);
    ImapResponseCode code;
    if (!text.startsWith('['))
        return {code, text.toByteArray()};
    const qsizetype close = text.indexOf(']');
    if (close < 0)
        return {code, text.toByteArray()};
    const QByteArrayView inside = text.sliced(1, close - 1);
    const qsizetype blank = inside.indexOf(' ');
    code.name = (blank < 0 ? inside : inside.first(blank)).toByteArray().toUpper();
    code.arguments = blank < 0 ? QByteArray() : inside.sliced(blank + 1).toByteArray();
    parseCodeArguments(code);
    QByteArrayView rest = text.sliced(close + 1);
    if (rest.startsWith(' '))
        rest = rest.sliced(1);
    return {code, rest.toByteArray()};
}

ImapResponse parseImapResponse(QByteArrayView raw) { return parseImapResponse(raw, {}); }

ImapResponse parseImapResponse(QByteArrayView raw, const QList<ImapDetachedLiteral>& detached)
{
    ImapCursor cursor(raw);
    // The cursor gets a pointer to the caller's list, not a copy. That is enough because the
    // cursor does not outlive this call.
    if (!detached.isEmpty())
        cursor.detached = &detached;
    if (consume(cursor, '+')) {
        consume(cursor, ' ');
        return ImapContinuationResponse{readText(cursor)};
    }
    if (consume(cursor, '*')) {
        expectSpace(cursor);
        return untaggedOf(cursor, raw);
    }
    ImapTaggedResponse tagged;
    tagged.tag = readAtom(cursor);
    expectSpace(cursor);
    const auto status = statusFromWord(readAtom(cursor));
    // BYE and PREAUTH are known words but valid only in untagged responses, so a tagged one is
    // refused like an unknown status.
    if (!status || *status == ImapStatus::bye || *status == ImapStatus::preauth)
        fail(cursor, "bad tagged status");
    tagged.status = *status;
    consume(cursor, ' ');
    auto [code, text] = parseImapResponseText(cursor.rest());
    tagged.code = code;
    tagged.text = text;
    return tagged;
}

std::ostream& operator<<(std::ostream& out, const ImapResponse& value)
{
    // One overload for each kind of response: std::visit does not compile when a kind in the
    // variant has none that accepts it. Byte arrays are printed through constData(), so output
    // stops at the first zero byte.
    struct Printer {
        std::ostream& out;
        void operator()(const ImapTaggedResponse& r) { out << "Tagged{" << r.tag.constData() << ' ' << r.status << ' ' << r.code << ' ' << r.text.constData() << '}'; }
        void operator()(const ImapContinuationResponse& r) { out << "Continuation{" << r.text.constData() << '}'; }
        void operator()(const ImapStatusResponse& r) { out << "Status{" << r.status << ' ' << r.code << ' ' << r.text.constData() << '}'; }
        void operator()(const ImapCapabilityResponse& r)
        {
            out << "Capability{";
            for (const QByteArray& c : r.capabilities)
                out << ' ' << c.constData();
            out << '}';
        }
        void operator()(const ImapExistsResponse& r) { out << "Exists{" << r.count << '}'; }
        void operator()(const ImapRecentResponse& r) { out << "Recent{" << r.count << '}'; }
        void operator()(const ImapExpungeResponse& r) { out << "Expunge{" << r.sequence << '}'; }
        void operator()(const ImapFlagsResponse& r)
        {
            out << "Flags{";
            for (const QByteArray& c : r.flags)
                out << ' ' << c.constData();
            out << '}';
        }
        void operator()(const ImapListResponse& r) { out << (r.lsub ? "Lsub" : "") << r.entry; }
        void operator()(const ImapSearchResponse& r) { out << r.result; }
        void operator()(const ImapStatusDataResponse& r) { out << r.info; }
        void operator()(const ImapFetchResponse& r) { out << "Fetch" << r.message; }
        void operator()(const ImapUnknownResponse& r) { out << "Unknown{" << r.name.constData() << '}'; }
    };
    std::visit(Printer{out}, value);
    return out;
}
