#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <utility>
#include <vector>

// Plain values that IMAP responses are parsed into. Byte fields hold what the
// server sent (envelope texts may still carry RFC 2047 encoded words: MIME
// decoding is the caller's business). Every type has == and a printer for tests.

enum class ImapStatus { ok, no, bad, bye, preauth };
const char* imapStatusName(ImapStatus status);  // "OK", "NO", ...

struct ImapAppendUid {
    quint32 uidValidity = 0;
    QList<quint32> uids;  // usually one
    bool operator==(const ImapAppendUid&) const = default;
};

struct ImapCopyUid {
    quint32 uidValidity = 0;
    QList<quint32> sourceUids;
    QList<quint32> destinationUids;
    bool operator==(const ImapCopyUid&) const = default;
};

// "[NAME args]" at the start of a status text. Unknown codes keep name and raw args.
struct ImapResponseCode {
    QByteArray name;                // upper-cased; empty when the text carries no code
    QByteArray arguments;           // the raw text after the name, up to "]"
    std::optional<quint64> number;  // UIDVALIDITY, UIDNEXT, UNSEEN, HIGHESTMODSEQ
    QList<QByteArray> atoms;        // CAPABILITY, PERMANENTFLAGS, BADCHARSET
    std::optional<ImapAppendUid> appendUid;
    std::optional<ImapCopyUid> copyUid;

    bool isEmpty() const { return name.isEmpty(); }
    bool operator==(const ImapResponseCode&) const = default;
};

struct ImapAddress {
    std::optional<QByteArray> name;
    std::optional<QByteArray> adl;
    std::optional<QByteArray> mailbox;
    std::optional<QByteArray> host;
    // "mailbox@host"; empty for group markers.
    QByteArray address() const;
    bool operator==(const ImapAddress&) const = default;
};

struct ImapEnvelope {
    std::optional<QByteArray> date;
    std::optional<QByteArray> subject;
    QList<ImapAddress> from;
    QList<ImapAddress> sender;
    QList<ImapAddress> replyTo;
    QList<ImapAddress> to;
    QList<ImapAddress> cc;
    QList<ImapAddress> bcc;
    std::optional<QByteArray> inReplyTo;
    std::optional<QByteArray> messageId;
    bool operator==(const ImapEnvelope&) const = default;
};

using ImapParams = QList<std::pair<QByteArray, QByteArray>>;

struct ImapDisposition {
    QByteArray type;  // as sent, e.g. "attachment"
    ImapParams params;
    bool operator==(const ImapDisposition&) const = default;
};

// What one message's BODYSTRUCTURE may cost to read, on the thread that reads
// the connection; past any of these it reads as none (a message listed from
// its parts is then listed from its header). Parts nested deeper than the mail
// code reads a MIME tree (the message's own part at 0), more parts than real
// mail holds, more bytes than some 1,700 parts with named attachments take.
inline constexpr int kMaxBodyStructureDepth = 64;
inline constexpr int kMaxBodyStructureParts = 2'000;
inline constexpr qsizetype kMaxBodyStructureBytes = 256 * 1024;

// One node of a BODYSTRUCTURE tree.
struct ImapBodyPart {
    QByteArray partId;  // fetch id: "1", "1.2", "2.1" ... ("" for a multipart root)
    QByteArray type;    // lower-cased, e.g. "text", "multipart"
    QByteArray subtype; // lower-cased, e.g. "plain", "mixed"
    ImapParams params;  // names lower-cased, values as sent
    std::optional<QByteArray> id;
    std::optional<QByteArray> description;
    QByteArray encoding;  // upper-cased, e.g. "BASE64"; empty for multipart
    quint64 size = 0;
    std::optional<quint64> lines;
    std::optional<QByteArray> md5;
    std::optional<ImapDisposition> disposition;
    QList<QByteArray> language;
    std::optional<QByteArray> location;
    std::optional<ImapEnvelope> envelope;  // message/rfc822 only
    std::vector<ImapBodyPart> children;    // multipart parts, or the message/rfc822 body

    bool isMultipart() const { return type == "multipart"; }
    QByteArray mimeType() const { return type + '/' + subtype; }
    // A parameter by name (case-insensitive), from params.
    std::optional<QByteArray> param(QByteArrayView name) const;
    bool operator==(const ImapBodyPart&) const = default;
};

// One BODY[section]<origin> item of a FETCH response.
struct ImapFetchSection {
    QByteArray section;             // upper-cased, e.g. "", "HEADER.FIELDS (SUBJECT)", "1.2"
    std::optional<quint64> origin;  // "<origin>" of a partial fetch
    std::optional<QByteArray> data; // NIL gives none
    bool operator==(const ImapFetchSection&) const = default;
};

// The data of one message in a FETCH response; items the server did not send are empty.
struct ImapMessageData {
    quint32 sequence = 0;
    std::optional<quint32> uid;
    std::optional<QList<QByteArray>> flags;
    std::optional<QByteArray> internalDate;  // "17-Jul-1996 02:44:25 -0700"
    std::optional<quint64> rfc822Size;
    std::optional<ImapEnvelope> envelope;
    std::optional<ImapBodyPart> bodyStructure;  // none also for one that does not read or passes its bounds
    std::optional<quint64> modSeq;
    QList<ImapFetchSection> sections;  // BODY[...] and RFC822, RFC822.HEADER, RFC822.TEXT
    // Section bytes the client read past without keeping them, as they would
    // have passed the literal cap; a message read past keeps no sections.
    qint64 bytesReadPast = 0;

    bool hasFlag(QByteArrayView flag) const;  // case-insensitive
    // The bytes of BODY[<section>] (BODY.PEEK[...] comes back as BODY[...]); section is
    // matched case-insensitively with blanks collapsed, e.g. "" or "HEADER.FIELDS (SUBJECT)".
    std::optional<QByteArray> section(QByteArrayView section = {}) const;
    // Items merged from a second FETCH response for the same message.
    void mergeFrom(const ImapMessageData& other);
    bool operator==(const ImapMessageData&) const = default;
};

struct ImapListEntry {
    QList<QByteArray> flags;          // as sent, e.g. "\\HasNoChildren", "\\Sent"
    std::optional<char> delimiter;    // none for NIL
    QString path;                     // the listed bytes exactly (imapPathFromWire)
    bool hasFlag(QByteArrayView flag) const;  // case-insensitive
    QString decodedName() const;      // path with modified UTF-7 decoded
    bool operator==(const ImapListEntry&) const = default;
};

struct ImapSearchResult {
    QList<quint32> ids;              // sequence numbers or UIDs, in server order
    std::optional<quint64> highestModSeq;
    std::optional<quint32> count;    // ESEARCH COUNT when the server reported one
    bool operator==(const ImapSearchResult&) const = default;
};

// What SELECT (or EXAMINE) reported.
struct ImapMailboxInfo {
    QString path;
    quint32 exists = 0;
    quint32 recent = 0;
    std::optional<quint32> uidValidity;
    std::optional<quint32> uidNext;
    std::optional<quint32> unseen;  // first unseen sequence number ([UNSEEN n])
    std::optional<quint64> highestModSeq;
    QList<QByteArray> flags;
    std::optional<QList<QByteArray>> permanentFlags;
    bool readOnly = false;
    bool operator==(const ImapMailboxInfo&) const = default;
};

struct ImapStatusInfo {
    QString path;
    std::optional<quint32> messages, recent, uidNext, uidValidity, unseen;
    std::optional<quint64> highestModSeq;
    bool operator==(const ImapStatusInfo&) const = default;
};

std::ostream& operator<<(std::ostream& out, ImapStatus value);
std::ostream& operator<<(std::ostream& out, const ImapResponseCode& value);
std::ostream& operator<<(std::ostream& out, const ImapAddress& value);
std::ostream& operator<<(std::ostream& out, const ImapEnvelope& value);
std::ostream& operator<<(std::ostream& out, const ImapBodyPart& value);
std::ostream& operator<<(std::ostream& out, const ImapFetchSection& value);
std::ostream& operator<<(std::ostream& out, const ImapMessageData& value);
std::ostream& operator<<(std::ostream& out, const ImapListEntry& value);
std::ostream& operator<<(std::ostream& out, const ImapSearchResult& value);
std::ostream& operator<<(std::ostream& out, const ImapMailboxInfo& value);
std::ostream& operator<<(std::ostream& out, const ImapStatusInfo& value);
