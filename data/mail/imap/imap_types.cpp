/*
 * Gives the parsed IMAP values their lookups, the merging of message data and a printed form.
 * Lookups of parameters and flags ignore ASCII case, as server spelling varies, and mergeFrom
 * folds a later answer about a message into what is already held. The stream operators nest: a
 * message prints its envelope, body structure and sections through their own operators, down to
 * the small `put` helpers. Unset optional fields are either left out or shown as NIL, so they can
 * be told from zero or empty ones.
 */
#include "data/mail/imap/imap_types.h"

#include "data/mail/imap/imap_utf7.h"

#include <algorithm>
#include <ostream>

const char* imapStatusName(ImapStatus status)
{
    // With no default case, compilers can warn when an enumerator is added but not named here. The
    // "?" is for a value outside the enumeration.
    switch (status) {
    case ImapStatus::ok: return "OK";
    case ImapStatus::no: return "NO";
    case ImapStatus::bad: return "BAD";
    case ImapStatus::bye: return "BYE";
    case ImapStatus::preauth: return "PREAUTH";
    }
    return "?";
}

QByteArray ImapAddress::address() const
{
    if (!mailbox || !host)
        return {};
    return *mailbox + '@' + *host;
}

std::optional<QByteArray> ImapBodyPart::param(QByteArrayView name) const
{
    // The first match wins when a name occurs twice.
    for (const auto& [key, value] : params) {
        if (QByteArrayView(key).compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}

bool ImapMessageData::hasFlag(QByteArrayView flag) const
{
    // False covers two cases: the flag is not set, or no flags were received at all. Check `flags`
    // itself where the difference matters.
    if (!flags)
        return false;
    for (const QByteArray& f : *flags) {
        if (QByteArrayView(f).compare(flag, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

std::optional<QByteArray> ImapMessageData::section(QByteArrayView wanted) const
{
    // The stored names are compared exactly, so they must already be in this form: "header.fields
    // (from  to)" is looked up as "HEADER.FIELDS (FROM TO)".
    const QByteArray key = wanted.toByteArray().simplified().toUpper();
    for (const ImapFetchSection& s : sections) {
        // The origin is not looked at, so of several partial pieces of one section the first is
        // returned. A section sent as NIL gives the same result as one that is missing.
        if (s.section == key)
            return s.data;
    }
    return std::nullopt;
}

void ImapMessageData::mergeFrom(const ImapMessageData& other)
{
    // Only fields the other side has are taken over, so an answer with nothing but flags does not
    // wipe a UID or envelope received before. `sequence` is left as it is.
    if (other.uid)
        uid = other.uid;
    if (other.flags)
        flags = other.flags;
    if (other.internalDate)
        internalDate = other.internalDate;
    if (other.rfc822Size)
        rfc822Size = other.rfc822Size;
    if (other.envelope)
        envelope = other.envelope;
    if (other.bodyStructure)
        bodyStructure = other.bodyStructure;
    if (other.modSeq)
        modSeq = other.modSeq;
    // The total outlives this call. Once it is above zero the held sections are dropped and new
    // ones are not taken, also in a later merge whose own count is 0.
    bytesReadPast += other.bytesReadPast;
    if (bytesReadPast > 0) {
        sections.clear();
        return;
    }
    // A section sent again replaces the first copy rather than piling up.
    for (const ImapFetchSection& section : other.sections) {
        // The origin is part of the identity: pieces of one section from different offsets are
        // kept side by side, and only the same piece is replaced.
        const auto same = std::find_if(sections.begin(), sections.end(), [&](const ImapFetchSection& held) {
            return held.section == section.section && held.origin == section.origin;
        });
        if (same != sections.end())
            *same = section;
        else
            sections.append(section);
    }
}

bool ImapListEntry::hasFlag(QByteArrayView flag) const
{
    for (const QByteArray& f : flags) {
        if (QByteArrayView(f).compare(flag, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// The held path is put back into its wire form first, since that is what the decoder takes.
QString ImapListEntry::decodedName() const { return decodeImapUtf7(imapPathToWire(path)); }

// Printers: compact, one line, for test failure messages.
namespace {

void put(std::ostream& out, const QByteArray& bytes)
{
    out << '"';
    // Control bytes are escaped to keep the output on one line. The cast to unsigned matters where
    // char is signed: bytes from 0x80 up would otherwise count as below 0x20 and be escaped too.
    // std::dec puts the stream back, or later numbers would print in hex.
    for (char c : bytes) {
        if (c == '\r')
            out << "\\r";
        else if (c == '\n')
            out << "\\n";
        else if (static_cast<unsigned char>(c) < 0x20)
            out << "\\x" << std::hex << (static_cast<int>(c) & 0xff) << std::dec;
        else
            out << c;
    }
    out << '"';
}

void put(std::ostream& out, const std::optional<QByteArray>& bytes)
{
    // NIL stands without quotes, which tells a missing value from an empty string and from the
    // text "NIL".
    if (bytes)
        put(out, *bytes);
    else
        out << "NIL";
}

template <class T>
void putNumber(std::ostream& out, const char* name, const std::optional<T>& value)
{
    // An unset value prints nothing, not even its name, while a set 0 prints as "name=0".
    if (value)
        out << ' ' << name << '=' << *value;
}

void putList(std::ostream& out, const QList<QByteArray>& list)
{
    out << '(';
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (i)
            out << ' ';
        // Written as a C string without quotes or escapes, so an item with a NUL byte shows only
        // up to it.
        out << list[i].constData();
    }
    out << ')';
}

template <class T>
void putItems(std::ostream& out, const QList<T>& list)
{
    out << '[';
    // Each item goes through the stream operator of its own type, so T needs one.
    for (qsizetype i = 0; i < list.size(); ++i)
        out << (i ? ", " : "") << list[i];
    out << ']';
}

void putParams(std::ostream& out, const ImapParams& params)
{
    out << '{';
    for (qsizetype i = 0; i < params.size(); ++i) {
        out << (i ? ", " : "") << params[i].first.constData() << '=';
        put(out, params[i].second);
    }
    out << '}';
}

}  // namespace

std::ostream& operator<<(std::ostream& out, ImapStatus value) { return out << imapStatusName(value); }

std::ostream& operator<<(std::ostream& out, const ImapResponseCode& value)
{
    // No code at all prints as "[]", and the fields below are then skipped.
    if (value.isEmpty())
        return out << "[]";
    out << '[' << value.name.constData();
    if (!value.arguments.isEmpty())
        out << ' ' << value.arguments.constData();
    out << ']';
    putNumber(out, "number", value.number);
    if (!value.atoms.isEmpty()) {
        out << " atoms=";
        putList(out, value.atoms);
    }
    // UID sets are shown by size only: "appendUid=7/2" means UIDVALIDITY 7 and two UIDs. For
    // copyUid the size is that of the source set.
    if (value.appendUid)
        out << " appendUid=" << value.appendUid->uidValidity << '/' << value.appendUid->uids.size();
    if (value.copyUid)
        out << " copyUid=" << value.copyUid->uidValidity << '/' << value.copyUid->sourceUids.size();
    return out;
}

std::ostream& operator<<(std::ostream& out, const ImapAddress& value)
{
    out << '(';
    // The four fields keep the order of an IMAP address, with NIL for each that is absent.
    put(out, value.name);
    out << ' ';
    put(out, value.adl);
    out << ' ';
    put(out, value.mailbox);
    out << ' ';
    put(out, value.host);
    return out << ')';
}

std::ostream& operator<<(std::ostream& out, const ImapEnvelope& value)
{
    out << "Envelope{date=";
    put(out, value.date);
    out << " subject=";
    put(out, value.subject);
    out << " from=";
    putItems(out, value.from);
    out << " sender=";
    putItems(out, value.sender);
    out << " replyTo=";
    putItems(out, value.replyTo);
    out << " to=";
    putItems(out, value.to);
    out << " cc=";
    putItems(out, value.cc);
    out << " bcc=";
    putItems(out, value.bcc);
    out << " inReplyTo=";
    put(out, value.inReplyTo);
    out << " messageId=";
    put(out, value.messageId);
    return out << '}';
}

std::ostream& operator<<(std::ostream& out, const ImapBodyPart& value)
{
    // Id, disposition and the like appear only when present, which keeps simple parts short.
    out << "Part{" << value.partId.constData() << ' ' << value.mimeType().constData() << ' ';
    putParams(out, value.params);
    if (!value.encoding.isEmpty())
        out << ' ' << value.encoding.constData();
    out << " size=" << value.size;
    putNumber(out, "lines", value.lines);
    if (value.id) {
        out << " id=";
        put(out, value.id);
    }
    if (value.disposition) {
        out << " disposition=" << value.disposition->type.constData();
        putParams(out, value.disposition->params);
    }
    if (!value.children.empty()) {
        out << " children=[";
        // Each child comes back to this operator, so a nested multipart prints as a tree. The
        // children are in a std::vector, which putItems does not take.
        for (size_t i = 0; i < value.children.size(); ++i)
            out << (i ? ", " : "") << value.children[i];
        out << ']';
    }
    return out << '}';
}

std::ostream& operator<<(std::ostream& out, const ImapFetchSection& value)
{
    out << "BODY[" << value.section.constData() << ']';
    if (value.origin)
        out << '<' << *value.origin << '>';
    out << '=';
    // Longer data is replaced by its byte count to keep messages readable; exactly 200 bytes are
    // still printed in full.
    if (value.data && value.data->size() > 200)
        return out << '{' << value.data->size() << " bytes}";
    put(out, value.data);
    return out;
}

std::ostream& operator<<(std::ostream& out, const ImapMessageData& value)
{
    out << "Message{seq=" << value.sequence;
    putNumber(out, "uid", value.uid);
    // Flags that were received but are empty print as "flags=()", unlike flags that were not
    // received.
    if (value.flags) {
        out << " flags=";
        putList(out, *value.flags);
    }
    if (value.internalDate) {
        out << " internalDate=";
        put(out, value.internalDate);
    }
    putNumber(out, "size", value.rfc822Size);
    putNumber(out, "modseq", value.modSeq);
    if (value.envelope)
        out << ' ' << *value.envelope;
    if (value.bodyStructure)
        out << ' ' << *value.bodyStructure;
    if (!value.sections.isEmpty()) {
        out << " sections=";
        putItems(out, value.sections);
    }
    if (value.bytesReadPast > 0)
        out << " readPast=" << value.bytesReadPast;
    return out << '}';
}

std::ostream& operator<<(std::ostream& out, const ImapListEntry& value)
{
    out << "List{";
    putList(out, value.flags);
    out << ' ';
    // A server sends NIL as the delimiter when the mailbox names have no hierarchy.
    if (value.delimiter)
        out << '\'' << *value.delimiter << '\'';
    else
        out << "NIL";
    return out << ' ' << value.path.toStdString() << '}';
}

std::ostream& operator<<(std::ostream& out, const ImapSearchResult& value)
{
    out << "Search{";
    // The ids are parted by blanks and the optional fields follow: ids 2 and 5 with a count of 2
    // give "Search{2 5 count=2}".
    for (qsizetype i = 0; i < value.ids.size(); ++i)
        out << (i ? " " : "") << value.ids[i];
    putNumber(out, "modseq", value.highestModSeq);
    putNumber(out, "count", value.count);
    return out << '}';
}

std::ostream& operator<<(std::ostream& out, const ImapMailboxInfo& value)
{
    // `exists` and `recent` are plain numbers and print even at 0, while the optional ones after
    // them appear only once set.
    out << "Mailbox{" << value.path.toStdString() << " exists=" << value.exists << " recent=" << value.recent;
    putNumber(out, "uidValidity", value.uidValidity);
    putNumber(out, "uidNext", value.uidNext);
    putNumber(out, "unseen", value.unseen);
    putNumber(out, "highestModSeq", value.highestModSeq);
    out << " flags=";
    putList(out, value.flags);
    // An empty permanent list prints as "()", which differs from a server that sent none.
    if (value.permanentFlags) {
        out << " permanentFlags=";
        putList(out, *value.permanentFlags);
    }
    if (value.readOnly)
        out << " read-only";
    return out << '}';
}

std::ostream& operator<<(std::ostream& out, const ImapStatusInfo& value)
{
    out << "Status{" << value.path.toStdString();
    // Only the items present in the answer show up, so a missing "unseen" means unknown, not 0.
    putNumber(out, "messages", value.messages);
    putNumber(out, "recent", value.recent);
    putNumber(out, "uidNext", value.uidNext);
    putNumber(out, "uidValidity", value.uidValidity);
    putNumber(out, "unseen", value.unseen);
    putNumber(out, "highestModSeq", value.highestModSeq);
    return out << '}';
}
