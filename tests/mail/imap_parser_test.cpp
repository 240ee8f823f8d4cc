/*
 * Checks how the bytes of one whole IMAP response become a typed value. Small builders make the
 * expected values, and a table pairs each raw response with the value parseImapResponse must
 * return, compared as a whole with ==. A second table holds raw responses that must throw
 * ImapProtocolError instead. The remaining tests parse a response and then look inside the result:
 * at the bounds on body structures, which drop the structure but keep the message, and at the
 * lookup helpers of list entries and messages.
 */
#include "data/mail/imap/imap_errors.h"
#include "data/mail/imap/imap_response.h"

#include <gtest/gtest.h>

namespace {

// Sets the name and the raw argument text only. A case that uses this builder alone therefore
// expects the parser to have left the number, the atoms and the UID fields at their defaults.
ImapResponseCode code(QByteArray name, QByteArray arguments = {})
{
    ImapResponseCode c;
    c.name = std::move(name);
    c.arguments = std::move(arguments);
    return c;
}

// The number comes on top of the argument text and does not replace it: "[UIDNEXT 4392]" is
// expected with arguments "4392" and number 4392.
ImapResponseCode numberCode(QByteArray name, QByteArray arguments, quint64 number)
{
    ImapResponseCode c = code(std::move(name), std::move(arguments));
    c.number = number;
    return c;
}

// The atoms are the argument text split at spaces, with an enclosing list opened up:
// PERMANENTFLAGS keeps its parentheses in the arguments, but its atoms are just the three flags.
ImapResponseCode atomsCode(QByteArray name, QByteArray arguments, QList<QByteArray> atoms)
{
    ImapResponseCode c = code(std::move(name), std::move(arguments));
    c.atoms = std::move(atoms);
    return c;
}

// The second field, between name and mailbox, is NIL in the raw addresses used here, so it is
// fixed to nullopt. A name sent as NIL is expected as nullopt too, not as an empty string.
ImapAddress address(std::optional<QByteArray> name, QByteArray mailbox, QByteArray host)
{
    return ImapAddress{std::move(name), std::nullopt, std::move(mailbox), std::move(host)};
}

ImapMessageData message(quint32 sequence)
{
    ImapMessageData m;
    m.sequence = sequence;
    return m;
}

// Callers pass the form the parser must produce, not the one on the wire: type, subtype and
// parameter names in lower case, the encoding in upper case. "TEXT" is expected as "text" and
// "quoted-printable" as "QUOTED-PRINTABLE". Lines, disposition, envelope and children are left for
// the case to fill in.
ImapBodyPart leaf(QByteArray partId, QByteArray type, QByteArray subtype, ImapParams params, QByteArray encoding,
                  quint64 size)
{
    ImapBodyPart p;
    p.partId = std::move(partId);
    p.type = std::move(type);
    p.subtype = std::move(subtype);
    p.params = std::move(params);
    p.encoding = std::move(encoding);
    p.size = size;
    return p;
}

struct ParseCase {
    const char* name;
    QByteArray raw;
    ImapResponse expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ParseCase. Without it a failing case would be described by a dump of the object's bytes instead
// of its name.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }

// The names given here become the suffixes of test names, so each must be unique and made of
// letters, digits and underscores; GoogleTest rejects others when the tests are registered.
std::vector<ParseCase> cases()
{
    std::vector<ParseCase> out;
    auto add = [&](const char* name, QByteArray raw, ImapResponse expected) {
        out.push_back({name, std::move(raw), std::move(expected)});
    };

    // tagged completions and continuations
    add("tagged_ok_code", "a1 OK [READ-WRITE] SELECT completed\r\n",
        ImapTaggedResponse{"a1", ImapStatus::ok, code("READ-WRITE"), "SELECT completed"});
    add("tagged_no_auth", "a2 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n",
        ImapTaggedResponse{"a2", ImapStatus::no, code("AUTHENTICATIONFAILED"), "Authentication failed."});
    // Nothing follows the status word, not even a space. The code stays unset and the text is
    // empty; a bare completion is no error.
    add("tagged_bad_bare", "a3 BAD\r\n", ImapTaggedResponse{"a3", ImapStatus::bad, {}, ""});
    add("tagged_lower_case", "a4 ok done\r\n", ImapTaggedResponse{"a4", ImapStatus::ok, {}, "done"});
    add("invalid_messageset", "a5 BAD Error in IMAP command FETCH: Invalid messageset\r\n",
        ImapTaggedResponse{"a5", ImapStatus::bad, {}, "Error in IMAP command FETCH: Invalid messageset"});
    add("continuation_empty", "+ \r\n", ImapContinuationResponse{""});
    // The space after the plus sign may be missing. This must give the same empty text as the case
    // above, where the space is there.
    add("continuation_bare", "+\r\n", ImapContinuationResponse{""});
    add("continuation_base64", "+ eyJzdGF0dXMiOiI0MDEifQ==\r\n", ImapContinuationResponse{"eyJzdGF0dXMiOiI0MDEifQ=="});

    // greetings and status codes
    add("greeting_capability",
        "* OK [CAPABILITY IMAP4rev1 SASL-IR LITERAL+ AUTH=PLAIN] Dovecot ready.\r\n",
        ImapStatusResponse{ImapStatus::ok,
                           atomsCode("CAPABILITY", "IMAP4rev1 SASL-IR LITERAL+ AUTH=PLAIN",
                                     {"IMAP4rev1", "SASL-IR", "LITERAL+", "AUTH=PLAIN"}),
                           "Dovecot ready."});
    add("greeting_plain", "* OK IMAP4rev1 Service Ready\r\n",
        ImapStatusResponse{ImapStatus::ok, {}, "IMAP4rev1 Service Ready"});
    add("greeting_preauth", "* PREAUTH ready\r\n", ImapStatusResponse{ImapStatus::preauth, {}, "ready"});
    add("greeting_bye", "* BYE Too many connections\r\n",
        ImapStatusResponse{ImapStatus::bye, {}, "Too many connections"});
    // 3857529045 is above 2147483647, the largest signed 32-bit value, so this case fails if the
    // number is ever read through a signed 32-bit type.
    add("uidvalidity", "* OK [UIDVALIDITY 3857529045] UIDs valid\r\n",
        ImapStatusResponse{ImapStatus::ok, numberCode("UIDVALIDITY", "3857529045", 3857529045u), "UIDs valid"});
    add("uidnext", "* OK [UIDNEXT 4392] Predicted next UID\r\n",
        ImapStatusResponse{ImapStatus::ok, numberCode("UIDNEXT", "4392", 4392), "Predicted next UID"});
    add("unseen", "* OK [UNSEEN 12] first unseen\r\n",
        ImapStatusResponse{ImapStatus::ok, numberCode("UNSEEN", "12", 12), "first unseen"});
    // 715194045007 does not fit in 32 bits at all, which is why the number of a response code is a
    // quint64.
    add("highestmodseq", "* OK [HIGHESTMODSEQ 715194045007] Highest\r\n",
        ImapStatusResponse{ImapStatus::ok, numberCode("HIGHESTMODSEQ", "715194045007", 715194045007ULL), "Highest"});
    add("permanentflags", "* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Limited\r\n",
        ImapStatusResponse{ImapStatus::ok,
                           atomsCode("PERMANENTFLAGS", "(\\Deleted \\Seen \\*)", {"\\Deleted", "\\Seen", "\\*"}),
                           "Limited"});
    add("alert", "* OK [ALERT] System shutdown in 10 minutes\r\n",
        ImapStatusResponse{ImapStatus::ok, code("ALERT"), "System shutdown in 10 minutes"});
    add("trycreate", "a6 NO [TRYCREATE] Mailbox doesn't exist: Sent\r\n",
        ImapTaggedResponse{"a6", ImapStatus::no, code("TRYCREATE"), "Mailbox doesn't exist: Sent"});
    add("unknown_code_kept", "* OK [XYZZY foo bar] hi\r\n",
        ImapStatusResponse{ImapStatus::ok, code("XYZZY", "foo bar"), "hi"});
    // A known code whose argument does not read as a number must not cost the whole response: the
    // number stays unset, and the name, the argument text and the human-readable text are kept.
    add("malformed_known_code_kept_as_text", "* OK [UIDNEXT abc] odd\r\n",
        ImapStatusResponse{ImapStatus::ok, code("UIDNEXT", "abc"), "odd"});
    {
        ImapResponseCode c = code("APPENDUID", "38505 3955");
        c.appendUid = ImapAppendUid{38505, {3955}};
        add("appenduid", "a7 OK [APPENDUID 38505 3955] APPEND completed\r\n",
            ImapTaggedResponse{"a7", ImapStatus::ok, c, "APPEND completed"});
    }
    {
        // UID sets are expanded in the order sent: "304,319:320" gives 304, 319, 320 and
        // "3956:3958" gives 3956, 3957, 3958. Both lists come out with three entries, so a source
        // UID and its new UID share an index.
        ImapResponseCode c = code("COPYUID", "38505 304,319:320 3956:3958");
        c.copyUid = ImapCopyUid{38505, {304, 319, 320}, {3956, 3957, 3958}};
        add("copyuid", "* OK [COPYUID 38505 304,319:320 3956:3958] Moved UIDs.\r\n",
            ImapStatusResponse{ImapStatus::ok, c, "Moved UIDs."});
    }

    // mailbox data
    add("capability", "* CAPABILITY IMAP4rev1 AUTH=OAUTHBEARER MOVE\r\n",
        ImapCapabilityResponse{{"IMAP4rev1", "AUTH=OAUTHBEARER", "MOVE"}});
    add("exists", "* 172 EXISTS\r\n", ImapExistsResponse{172});
    add("recent", "* 1 RECENT\r\n", ImapRecentResponse{1});
    add("expunge", "* 44 EXPUNGE\r\n", ImapExpungeResponse{44});
    add("flags", "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft $Forwarded)\r\n",
        ImapFlagsResponse{{"\\Answered", "\\Flagged", "\\Deleted", "\\Seen", "\\Draft", "$Forwarded"}});
    add("list_special_use", "* LIST (\\HasNoChildren \\Sent) \"/\" \"Sent Items\"\r\n",
        ImapListResponse{ImapListEntry{{"\\HasNoChildren", "\\Sent"}, '/', QStringLiteral("Sent Items")}, false});
    add("list_nil_delimiter", "* LIST (\\Noselect) NIL Archive\r\n",
        ImapListResponse{ImapListEntry{{"\\Noselect"}, std::nullopt, QStringLiteral("Archive")}, false});
    // The path is expected exactly as sent, still in modified UTF-7, since that is the name the
    // server knows. Decoding is left to decodedName(), tested further down.
    add("list_dot_and_utf7", "* LIST (\\HasChildren \\Drafts) \".\" INBOX.Entw&APw-rfe\r\n",
        ImapListResponse{ImapListEntry{{"\\HasChildren", "\\Drafts"}, '.', QStringLiteral("INBOX.Entw&APw-rfe")},
                         false});
    // The 8 bytes after the announcement are the name: odd, a space, a quote and box. The quote is
    // plain data inside a literal and must not start a quoted string.
    add("list_literal_name", "* LIST () \"/\" {8}\r\nodd \"box\r\n",
        ImapListResponse{ImapListEntry{{}, '/', QStringLiteral("odd \"box")}, false});
    // On the wire the delimiter is a quoted string holding two backslashes, an escape for one.
    // Counting before unescaping would see two characters and refuse it, as "//" is refused below.
    add("list_escaped_backslash_delimiter", "* LIST (\\Junk \\Trash \\Archive \\All \\Flagged) \"\\\\\" Junk\r\n",
        ImapListResponse{ImapListEntry{{"\\Junk", "\\Trash", "\\Archive", "\\All", "\\Flagged"}, '\\', QStringLiteral("Junk")},
                         false});
    add("search", "* SEARCH 2 84 882\r\n", ImapSearchResponse{ImapSearchResult{{2, 84, 882}, std::nullopt, std::nullopt}});
    // A search without matches is an empty result, not a malformed response.
    add("search_empty", "* SEARCH\r\n", ImapSearchResponse{ImapSearchResult{}});
    add("search_modseq", "* SEARCH 2 5 (MODSEQ 917162500)\r\n",
        ImapSearchResponse{ImapSearchResult{{2, 5}, 917162500ULL, std::nullopt}});
    // The extended form gives the same type as a plain SEARCH. "4:5,9" is expanded to 4, 5, 9, the
    // COUNT goes into the last field, and the tag and the UID marker leave no trace in the
    // expected value.
    add("esearch", "* ESEARCH (TAG \"a3\") UID COUNT 3 ALL 4:5,9\r\n",
        ImapSearchResponse{ImapSearchResult{{4, 5, 9}, std::nullopt, 3u}});
    {
        ImapStatusInfo info;
        info.path = QStringLiteral("blurdybloop");
        info.messages = 231;
        info.uidNext = 44292;
        info.unseen = 3;
        add("status", "* STATUS blurdybloop (MESSAGES 231 UIDNEXT 44292 UNSEEN 3)\r\n", ImapStatusDataResponse{info});
    }
    add("unknown_untagged", "* ENABLED CONDSTORE\r\n", ImapUnknownResponse{"ENABLED", "* ENABLED CONDSTORE\r\n"});
    // For a response of an unknown kind only the keyword is picked out; the number 3 survives just
    // in the raw bytes, which are kept whole with their CR LF.
    add("unknown_numbered", "* 3 VANISHED\r\n", ImapUnknownResponse{"VANISHED", "* 3 VANISHED\r\n"});

    // FETCH
    {
        ImapMessageData m = message(12);
        m.uid = 4827313;
        m.flags = QList<QByteArray>{"\\Seen", "\\Flagged"};
        m.internalDate = QByteArray("17-Jul-1996 02:44:25 -0700");
        m.rfc822Size = 4286;
        add("fetch_summary",
            "* 12 FETCH (UID 4827313 FLAGS (\\Seen \\Flagged) INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" "
            "RFC822.SIZE 4286)\r\n",
            ImapFetchResponse{m});
    }
    {
        // "FLAGS ()" must give a list that is present and empty. That tells a message without
        // flags from a response that did not mention flags, where the field stays unset. The
        // literal's 21 bytes include three CR LF pairs, and the closing parenthesis comes right
        // after them.
        ImapMessageData m = message(1);
        m.uid = 7;
        m.flags = QList<QByteArray>{};
        m.sections.append({"", std::nullopt, QByteArray("Subject: hi\r\n\r\nbody\r\n")});
        add("fetch_body_literal", "* 1 FETCH (UID 7 FLAGS () BODY[] {21}\r\nSubject: hi\r\n\r\nbody\r\n)\r\n",
            ImapFetchResponse{m});
    }
    {
        // Section names are put into one form, upper case with single spaces, so that a lookup
        // does not depend on how the server writes them. "<0>" is the offset of a partial fetch,
        // and NIL gives a section that is listed but has no bytes.
        ImapMessageData m = message(2);
        m.sections.append({"HEADER.FIELDS (SUBJECT LIST-UNSUBSCRIBE)", std::nullopt, QByteArray("Subject: x\r\n\r\n")});
        m.sections.append({"1.2", 0u, std::nullopt});
        add("fetch_header_fields_and_partial",
            "* 2 FETCH (BODY[HEADER.FIELDS (Subject  List-Unsubscribe)] {14}\r\nSubject: x\r\n\r\n BODY[1.2]<0> NIL)\r\n",
            ImapFetchResponse{m});
    }
    {
        // RFC822 is stored under the empty section name, the same as BODY[], so readers need not
        // know which of the two was asked for. The unknown item at the end must be skipped along
        // with its parenthesised value.
        ImapMessageData m = message(3);
        m.sections.append({"", std::nullopt, QByteArray("raw")});
        m.modSeq = 12121231000ULL;
        add("fetch_rfc822_and_modseq", "* 3 FETCH (RFC822 \"raw\" MODSEQ (12121231000) X-UNKNOWN (a b))\r\n",
            ImapFetchResponse{m});
    }
    {
        // The subject stays an undecoded encoded word. The two NILs before the message id leave
        // their fields at the defaults, and the two cc addresses follow each other without a space
        // between them.
        ImapEnvelope e;
        e.date = QByteArray("Wed, 17 Jul 1996 02:23:25 -0700 (PDT)");
        e.subject = QByteArray("=?utf-8?q?caf=C3=A9?=");
        e.from = {address(QByteArray("Terry Gray"), "gray", "cac.washington.edu")};
        e.sender = e.from;
        e.replyTo = e.from;
        e.to = {address(std::nullopt, "imap", "cac.washington.edu")};
        e.cc = {address(std::nullopt, "minutes", "CNRI.Reston.VA.US"), address(QByteArray("John Klensin"), "KLENSIN", "MIT.EDU")};
        e.messageId = QByteArray("<B27397-0100000@cac.washington.edu>");
        ImapMessageData m = message(4);
        m.envelope = e;
        add("fetch_envelope",
            "* 4 FETCH (ENVELOPE (\"Wed, 17 Jul 1996 02:23:25 -0700 (PDT)\" \"=?utf-8?q?caf=C3=A9?=\" "
            "((\"Terry Gray\" NIL \"gray\" \"cac.washington.edu\")) ((\"Terry Gray\" NIL \"gray\" \"cac.washington.edu\")) "
            "((\"Terry Gray\" NIL \"gray\" \"cac.washington.edu\")) ((NIL NIL \"imap\" \"cac.washington.edu\")) "
            "((NIL NIL \"minutes\" \"CNRI.Reston.VA.US\")(\"John Klensin\" NIL \"KLENSIN\" \"MIT.EDU\")) NIL NIL "
            "\"<B27397-0100000@cac.washington.edu>\"))\r\n",
            ImapFetchResponse{m});
    }
    {
        // Part ids are not sent; they come from the position in the structure. The outermost
        // multipart has none, and its children are "1" and "2". The lone 1 after the size 12 is a
        // line count, which the PDF part does not have.
        ImapBodyPart text = leaf("1", "text", "plain", {{"charset", "utf-8"}}, "7BIT", 12);
        text.lines = 1;
        ImapBodyPart pdf = leaf("2", "application", "pdf", {{"name", "a.pdf"}}, "BASE64", 4000);
        pdf.disposition = ImapDisposition{"ATTACHMENT", {{"filename", "a.pdf"}, {"size", "2900"}}};
        ImapBodyPart root;
        root.type = "multipart";
        root.subtype = "mixed";
        root.params = {{"boundary", "xyz"}};
        root.children = {text, pdf};
        ImapMessageData m = message(5);
        m.uid = 9;
        m.bodyStructure = root;
        add("fetch_bodystructure_attachment",
            "* 5 FETCH (UID 9 BODYSTRUCTURE ((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" 12 1 NIL NIL NIL NIL)"
            "(\"APPLICATION\" \"PDF\" (\"NAME\" \"a.pdf\") NIL NIL \"BASE64\" 4000 NIL (\"ATTACHMENT\" (\"FILENAME\" \"a.pdf\" "
            "\"SIZE\" \"2900\")) NIL NIL) \"MIXED\" (\"BOUNDARY\" \"xyz\") NIL NIL NIL))\r\n",
            ImapFetchResponse{m});
    }
    {
        // The enclosed multipart shares the id "1" with the message part around it, since it adds
        // no level to the numbering; its own children are "1.1" and "1.2". The message's line
        // count, 20, comes only after the whole enclosed structure, so a mistake in reading that
        // structure shows up here too.
        ImapBodyPart plain = leaf("1.1", "text", "plain", {}, "7BIT", 5);
        plain.lines = 1;
        ImapBodyPart html = leaf("1.2", "text", "html", {}, "QUOTED-PRINTABLE", 7);
        html.lines = 1;
        ImapBodyPart inner;
        inner.partId = "1";
        inner.type = "multipart";
        inner.subtype = "alternative";
        inner.children = {plain, html};
        ImapBodyPart root = leaf("1", "message", "rfc822", {}, "7BIT", 500);
        ImapEnvelope e;
        e.subject = QByteArray("inner");
        root.envelope = e;
        root.children = {inner};
        root.lines = 20;
        ImapMessageData m = message(6);
        m.bodyStructure = root;
        add("fetch_body_message_rfc822",
            "* 6 FETCH (BODY (\"MESSAGE\" \"RFC822\" NIL NIL NIL \"7BIT\" 500 (NIL \"inner\" NIL NIL NIL NIL NIL NIL NIL NIL) "
            "((\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 5 1)(\"TEXT\" \"HTML\" NIL NIL NIL \"quoted-printable\" 7 1) "
            "\"ALTERNATIVE\") 20))\r\n",
            ImapFetchResponse{m});
    }
    {
        // A message that is not a multipart still has a part to fetch, numbered "1", so the root
        // gets an id here, unlike a multipart root.
        ImapBodyPart root = leaf("1", "text", "plain", {{"charset", "us-ascii"}}, "7BIT", 3);
        root.lines = 1;
        ImapMessageData m = message(7);
        m.bodyStructure = root;
        add("fetch_single_part_is_part_1",
            "* 7 FETCH (BODYSTRUCTURE (\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 3 1))\r\n",
            ImapFetchResponse{m});
    }
    return out;
}

class ImapParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ImapParseTable, ParsesToTypedValue)
{
    const ParseCase& c = GetParam();
    EXPECT_EQ(parseImapResponse(c.raw), c.expected);
}

// ValuesIn copies the values, so the temporary vector may go away at once. The lambda puts the
// case name into the test name, where there would otherwise be only an index.
INSTANTIATE_TEST_SUITE_P(Responses, ImapParseTable, ::testing::ValuesIn(cases()),
                         [](const auto& param) { return std::string(param.param.name); });

class ImapParseRefusals : public ::testing::TestWithParam<const char*> {};

TEST_P(ImapParseRefusals, ThrowsProtocolError)
{
    EXPECT_THROW(parseImapResponse(GetParam()), ImapProtocolError) << GetParam();
}

// These break the response itself, so nothing can be kept. BYE is no status for a tagged line, the
// literal announces 10 bytes where 6 are left, and 99999999999 does not fit in 32 bits. The
// unclosed BODYSTRUCTURE is refused as well: without its end the parser cannot tell where the next
// item starts.
INSTANTIATE_TEST_SUITE_P(Responses, ImapParseRefusals,
                         ::testing::Values("hello\r\n", "a1 MAYBE done\r\n", "a1 BYE x\r\n", "*\r\n",
                                           "* 1 FETCH (UID\r\n", "* 1 FETCH (UID 5\r\n",
                                           "* 1 FETCH (ENVELOPE (\"short\"))\r\n",
                                           "* 1 FETCH (BODYSTRUCTURE (\"text\" (\"x\")\r\n",
                                           "* LIST (\\X) \"//\" INBOX\r\n", "* SEARCH 1 x\r\n",
                                           "* 1 FETCH (BODY[] {10}\r\nabc)\r\n", "* 99999999999 EXISTS\r\n"));

// The depth of a structure's deepest part, the message's own part at 0.
int depthOf(const ImapBodyPart& part)
{
    // A part without children gives 0 and each level around it adds one, so a leaf in two nested
    // multiparts gives 2.
    int deepest = 0;
    for (const ImapBodyPart& child : part.children)
        deepest = std::max(deepest, depthOf(child) + 1);
    return deepest;
}

// A structure that costs more to read than one may, or does not read at all,
// is left out as if none had been sent, and the message's other items stand;
// within the bounds it is read as deep as a whole message is.
TEST(ImapParser, StructuresPastTheirBoundsReadAsNone)
{
    // Hides the builder function of the same name for the rest of this test: here it is raw text.
    const QByteArray leaf = "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 1 1)";
    // With levels at 2 this gives two opening parentheses, the leaf, and the "MIXED" ending twice,
    // so the depth read back equals the argument.
    const auto multiparts = [&](int levels) {
        return QByteArray(levels, '(') + leaf + QByteArray(" \"MIXED\")").repeated(levels);
    };
    // Wraps from the inside out. Each round makes the structure so far the body of a new enclosed
    // message, with a ten-field envelope before it and a line count after it, so depth again
    // equals the argument.
    const auto messages = [&](int levels) {
        QByteArray structure = leaf;
        for (int i = 0; i < levels; ++i)
            structure = "(\"MESSAGE\" \"RFC822\" NIL NIL NIL \"7BIT\" 1 (NIL \"s\" NIL NIL NIL NIL NIL NIL NIL NIL) "
                        + structure + " 1)";
        return structure;
    };
    // The multipart counts as a part itself: n leaves make n + 1 parts. That is why one leaf fewer
    // than the maximum is the largest structure still read.
    const auto wide = [&](int leaves) { return "(" + leaf.repeated(leaves) + " \"MIXED\")"; };
    // The text around the description takes 38 bytes, its quotes included, so the structure is
    // bytes + 38 long. The cases at the exact limit subtract 38, and 37 for one byte too many.
    const auto described = [](qsizetype bytes) {
        return "(\"TEXT\" \"PLAIN\" NIL NIL \"" + QByteArray(bytes, 'd') + "\" \"7BIT\" 1 1)";
    };
    // A description sent as a literal that came apart from the line.
    const auto detachedDescription = [](qsizetype bytes) {
        return "(\"TEXT\" \"PLAIN\" NIL NIL {" + QByteArray::number(bytes) + "}\r\n \"7BIT\" 1 1)";
    };
    // A hundred lists inside each other, deeper than the 64 levels allowed for parts. The cases
    // using it sit in extension data, which is skipped and must not count against that depth.
    const QByteArray deep = QByteArray(100, '(') + QByteArray(100, ')');
    struct Case {
        const char* name;
        QByteArray structure;
        int depth;  // of the structure read; -1: none
        qsizetype detached = 0;  // bytes of the structure's one literal, apart from the line
    };
    // The bounds are tested from both sides: 64 levels are read and 65 are not, for multiparts and
    // enclosed messages alike. The 100,000 levels stand for input on which unbounded recursion
    // could exhaust the stack. The last cases are malformed rather than too large, and still must
    // lose only the structure; an envelope that is too short throws when it is an item of the
    // FETCH itself.
    const Case cases[] = {
        {"41 multiparts", multiparts(41), 41},
        {"64 multiparts", multiparts(64), 64},
        {"65 multiparts", multiparts(65), -1},
        {"100,000 multiparts", multiparts(100'000), -1},
        {"64 enclosed messages", messages(64), 64},
        {"65 enclosed messages", messages(65), -1},
        {"as many parts as may be", wide(kMaxBodyStructureParts - 1), 1},
        {"a part more", wide(kMaxBodyStructureParts), -1},
        {"as many bytes as may be", described(kMaxBodyStructureBytes - 40), 0},
        {"more bytes", described(kMaxBodyStructureBytes), -1},
        {"exactly as many bytes as may be", described(kMaxBodyStructureBytes - 38), 0},
        {"a byte more, the closing parenthesis", described(kMaxBodyStructureBytes - 37), -1},
        {"a detached literal within the bytes", detachedDescription(5), 0, 5},
        {"a detached literal past the bytes", detachedDescription(kMaxBodyStructureBytes), -1, kMaxBodyStructureBytes},
        {"extension data right after what a part holds, nested deep",
         "(\"APPLICATION\" \"PDF\" NIL NIL NIL \"BASE64\" 10 NIL NIL NIL NIL " + deep + ")", 0},
        {"a multipart's extension data nested deep",
         "(" + leaf + " \"MIXED\" (\"boundary\" \"b\") NIL NIL NIL " + deep + ")", 1},
        {"extension data nested deep in a disposition",
         "(\"APPLICATION\" \"PDF\" NIL NIL NIL \"BASE64\" 10 NIL (\"attachment\" (\"filename\" \"a.pdf\") " + deep + "))",
         0},
        {"extension data past what is read, nested deep, skipped",
         "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 1 1 NIL NIL NIL NIL NIL NIL " + QByteArray(100, '(')
             + QByteArray(100, ')') + ")",
         0},
        {"a part too short", "(\"text\")", -1},
        {"an empty list", "()", -1},
        {"NIL", "NIL", -1},
        {"an envelope that does not read", "(\"MESSAGE\" \"RFC822\" NIL NIL NIL \"7BIT\" 1 (NIL) " + leaf + " 1)", -1},
    };
    // Guards the 38 used in the cases above. If the text in described() changes, this fails first,
    // rather than the limit cases quietly testing some other size.
    ASSERT_EQ(described(kMaxBodyStructureBytes - 38).size(), kMaxBodyStructureBytes);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray head = "* 3 FETCH (UID 5 BODYSTRUCTURE ";
        QList<ImapDetachedLiteral> detached;
        // The position is counted in the whole response, just past the CR LF of the announcement.
        // For the 5-byte case the head is 31 bytes and the closing brace is at 26 in the
        // structure, so the literal belongs at 31 + 26 + 3 = 60.
        if (c.detached > 0)
            detached.append({head.size() + c.structure.indexOf("}\r\n") + 3, QByteArray(c.detached, 'd')});
        // The item after the structure shows that the parser finds the structure's end even when
        // it drops it. Its own literal stays in the line, so one response may mix both kinds.
        const ImapResponse response =
            parseImapResponse(head + c.structure + " BODY[HEADER] {4}\r\nhead)\r\n", detached);
        ASSERT_TRUE(std::holds_alternative<ImapFetchResponse>(response));
        const ImapMessageData& m = std::get<ImapFetchResponse>(response).message;
        EXPECT_EQ(m.uid, 5u);
        EXPECT_EQ(m.section("HEADER"), QByteArray("head"));
        // A missing structure maps to -1 because 0 is already the depth of a single part.
        EXPECT_EQ(m.bodyStructure ? depthOf(*m.bodyStructure) : -1, c.depth);
    }
}

TEST(ImapParser, ListEntryHelpers)
{
    // The flag is sent in upper case and asked for in mixed case, so hasFlag() must ignore case.
    // In the name, "&APw-" is modified UTF-7 for U+00FC, the ü. The response is kept in a variable
    // because entry refers into it.
    const auto response = parseImapResponse("* LIST (\\HasNoChildren \\SENT) \".\" INBOX.Entw&APw-rfe\r\n");
    const ImapListEntry& entry = std::get<ImapListResponse>(response).entry;
    EXPECT_TRUE(entry.hasFlag("\\Sent"));
    EXPECT_FALSE(entry.hasFlag("\\Trash"));
    EXPECT_EQ(entry.decodedName(), QStringLiteral("INBOX.Entwürfe"));
}

TEST(ImapParser, MessageSectionLookup)
{
    // The lookup name below differs from the one sent in case and in its double space, and must
    // still match. Asking without a name means the whole message, the section sent as BODY[], and
    // a section that was not sent gives nullopt rather than empty bytes.
    const auto response = parseImapResponse(
        "* 1 FETCH (FLAGS (\\Seen) BODY[HEADER.FIELDS (SUBJECT)] {4}\r\nab\r\n BODY[] {2}\r\nxy)\r\n");
    const ImapMessageData& m = std::get<ImapFetchResponse>(response).message;
    EXPECT_EQ(m.section(), QByteArray("xy"));
    EXPECT_EQ(m.section("header.fields  (subject)"), QByteArray("ab\r\n"));
    EXPECT_EQ(m.section("TEXT"), std::nullopt);
    EXPECT_TRUE(m.hasFlag("\\seen"));
    EXPECT_FALSE(m.hasFlag("\\Flagged"));
}

}  // namespace
