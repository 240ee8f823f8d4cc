#pragma once

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

// The one place where command lines are made. Every string argument goes through
// ImapCommandBuilder::string / secret / mailbox, which picks its form (never an
// atom: servers disagree on which characters an atom may hold; only search texts
// go as atoms where they can):
//   quoted  - printable ASCII (0x20-0x7E), at most 1000 bytes:     "INBOX", "Sent Items"
//   literal - anything else (8-bit, CR/LF, control, long):         {8}\r\n...
// Non-ASCII text therefore always travels as a literal of its bytes (we never
// ENABLE UTF8=ACCEPT, so quoted strings stay 7-bit). A NUL byte cannot be sent in
// any form and is refused with ArgumentError. Literals are non-synchronising
// ("{n+}") when the server offers LITERAL+ (or LITERAL- and n <= 4096), otherwise
// synchronising: the client waits for "+" before sending the bytes.

// Message numbers or UIDs: "1:5,7,9:*".
class ImapSequenceSet {
public:
    ImapSequenceSet() = default;
    static ImapSequenceSet single(quint32 number);
    // last none means "*" (the highest number in the mailbox).
    static ImapSequenceSet range(quint32 first, std::optional<quint32> last);
    // Sorted, duplicates dropped, runs joined: {5,1,2,3} gives "1:3,5".
    static ImapSequenceSet of(QList<quint32> numbers);

    ImapSequenceSet& add(quint32 first, std::optional<quint32> last);
    bool isEmpty() const { return _ranges.isEmpty(); }
    // A range up to "*" holds every number from its start on (and, as "*" may
    // stand below the start, every number below it too).
    bool contains(quint32 number) const;
    // The lowest and the highest number it holds ("*" as the highest there is).
    std::pair<quint32, quint32> bounds() const;
    QByteArray toBytes() const;  // ArgumentError when empty or holding 0
    bool operator==(const ImapSequenceSet&) const = default;

private:
    QList<std::pair<quint32, quint32>> _ranges;  // 0 as the end stands for "*"
};

// SEARCH criteria, built from typed keys (several keys are ANDed).
class ImapSearch {
public:
    ImapSearch& all();
    ImapSearch& seen();
    ImapSearch& unseen();
    ImapSearch& flagged();
    ImapSearch& unflagged();
    ImapSearch& answered();
    ImapSearch& deleted();
    ImapSearch& undeleted();
    ImapSearch& from(QString text);
    ImapSearch& to(QString text);
    ImapSearch& cc(QString text);
    ImapSearch& subject(QString text);
    ImapSearch& body(QString text);
    ImapSearch& text(QString text);
    ImapSearch& header(QString field, QString text);
    ImapSearch& since(QDate date);   // "SINCE 5-Jan-2024"
    ImapSearch& before(QDate date);
    ImapSearch& on(QDate date);
    ImapSearch& uid(ImapSequenceSet set);
    ImapSearch& sequence(ImapSequenceSet set);
    ImapSearch& larger(quint64 bytes);
    ImapSearch& smaller(quint64 bytes);
    ImapSearch& keyword(QByteArray flag);
    ImapSearch& not_(ImapSearch criteria);
    ImapSearch& or_(ImapSearch a, ImapSearch b);

    bool isEmpty() const { return _tokens.empty(); }
    bool needsUtf8() const;  // some text is not ASCII: the command says CHARSET UTF-8

    struct Token {
        bool isString = false;
        QByteArray syntax;  // made by this class from checked input
        QString text;       // a string argument
        bool operator==(const Token&) const = default;
    };
    const std::vector<Token>& tokens() const { return _tokens; }
    bool operator==(const ImapSearch&) const = default;

private:
    ImapSearch& key(const char* atom);
    ImapSearch& keyWithText(const char* atom, QString text);
    std::vector<Token> _tokens;
};

enum class ImapStoreAction { add, remove, replace };  // +FLAGS, -FLAGS, FLAGS

// "dd-Mon-yyyy" as SEARCH wants it (day without leading zero).
QByteArray imapSearchDate(QDate date);
// "dd-Mon-yyyy hh:mm:ss +zzzz" as APPEND wants it.
QByteArray imapDateTime(const QDateTime& time);
// Checks a FETCH item list such as "(UID FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])".
bool isValidImapFetchItems(QByteArrayView items);
// A system flag ("\\Seen") or a keyword made of atom characters.
bool isValidImapFlag(QByteArrayView flag);

struct ImapWriteOptions {
    bool literalPlus = false;   // LITERAL+ offered
    bool literalMinus = false;  // LITERAL- offered
};

// What goes on the wire for one command, cut where the client must wait for "+".
struct ImapCommand {
    struct Segment {
        QByteArray bytes;
        bool waitForContinuation = false;  // a synchronising literal follows
    };
    QByteArray tag;
    QByteArray name;  // "UID FETCH"
    std::vector<Segment> segments;
    QString logLine;  // credentials redacted, literal contents elided
    QByteArray wire() const;  // all segments joined (tests)
};

class ImapCommandBuilder {
public:
    // name: the command word(s), e.g. "SELECT", "UID FETCH".
    explicit ImapCommandBuilder(QByteArray name);

    const QByteArray& name() const { return _name; }
    ImapCommandBuilder& atom(QByteArrayView atom);  // checked: atom characters only
    ImapCommandBuilder& number(quint64 value);
    ImapCommandBuilder& string(QByteArrayView bytes);
    ImapCommandBuilder& string(const QString& text);  // UTF-8
    // A credential: its form is chosen as for string, but the log shows "***".
    ImapCommandBuilder& secret(const QString& text);
    ImapCommandBuilder& secretAtom(QByteArrayView atom);  // e.g. a SASL initial response
    // A mailbox path as LIST gave it (imapPathFromWire): sent as exactly the bytes
    // listed. NUL, CR and LF are refused; "inbox" in any case is INBOX. Encode
    // user-typed names with encodeImapUtf7 first.
    ImapCommandBuilder& mailbox(const QString& name);
    ImapCommandBuilder& sequenceSet(const ImapSequenceSet& set);
    ImapCommandBuilder& flagList(const QList<QByteArray>& flags);
    ImapCommandBuilder& fetchItems(QByteArrayView items);
    ImapCommandBuilder& quotedDateTime(const QDateTime& time);
    ImapCommandBuilder& search(const ImapSearch& criteria);
    // Always a literal; its bytes never reach the log (a message being appended).
    ImapCommandBuilder& literal(QByteArray bytes);

    ImapCommand build(QByteArray tag, ImapWriteOptions options) const;

private:
    struct Arg {
        enum class Kind { syntax, string, literal };
        Kind kind = Kind::syntax;
        QByteArray bytes;
        bool secret = false;
        QByteArray prefix;  // "(" and ")" of search groups, written right around the argument
        QByteArray suffix;
        bool atomAllowed = false;  // search texts: an atom where one will do
    };
    void addString(QByteArray bytes, bool secret, bool atomAllowed = false);
    QByteArray _name;
    std::vector<Arg> _args;
};
