/*
 * Checks how MailDiagnostics reduces events and errors to a small fixed vocabulary. Table-driven
 * suites cover event names, type names, error kinds and provider details, and plain tests cover
 * IMAP codes, sign-in phases and the exceptions' own texts. The tables hold factories, so an error
 * is made only when its test runs. Most cases call a static classifier directly, but the kind
 * suite records through the fixture's store and reads the stored event back.
 */
#include "core/errors.h"
#include "core/https_client.h"
#include "data/accounts/google_desktop_oauth_exception.h"
#include "data/accounts/microsoft_desktop_oauth_exception.h"
#include "data/accounts/microsoft_imap_phase.h"
#include "data/accounts/secure_account_vault.h"
#include "data/diagnostics/mail_diagnostics.h"
#include "data/mail/imap/imap_diagnostic_code.h"
#include "data/mail/imap/imap_errors.h"
#include "tests/diagnostics/diagnostics_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>

using namespace std::chrono_literals;

namespace {

// An error of ours whose stable name is whatever the test says.
class NamedError : public AppException {
public:
    // The message is a fixed "x", so a result can only reflect the name.
    explicit NamedError(QString name) : AppException(QStringLiteral("x")), _name(std::move(name)) {}
    QString typeName() const override { return _name; }
    ErrorKind kind() const override { return ErrorKind::unexpected; }

private:
    QString _name;
};

// Leaves the response code empty, so a classification can rest only on the command, the status and
// the server's text.
ImapException imapError(const char* command, const char* serverText, ImapStatus status = ImapStatus::no)
{
    return ImapException(command, status, ImapResponseCode{}, QString::fromUtf8(serverText));
}

// Takes the stage first, while the exception's constructor takes code, reference, stage. All are
// strings, so a swap would compile unnoticed.
MicrosoftDesktopOAuthException microsoftError(const char* stage, const char* code,
                                              std::optional<QString> reference = std::nullopt)
{
    return MicrosoftDesktopOAuthException(QString::fromUtf8(code), std::move(reference), QString::fromUtf8(stage));
}

}  // namespace

// --- event names

struct NameCase {
    QString input;
    QString expected;
};

class EventNameTest : public ::testing::TestWithParam<NameCase> {};

// Characters outside the allowed set are replaced one for one, not dropped or lowered: "Mail
// Refresh!" has 13 characters and so has "_ail__efresh_", where M, the space, R and the
// exclamation mark each became an underscore.
TEST_P(EventNameTest, KeepsLengthAndCutsAtForty)
{
    // Comparing as std::string makes a null and an empty QString equal, so the empty case does not
    // depend on which one comes back.
    EXPECT_EQ(str(MailDiagnostics::safeEventName(GetParam().input)), str(GetParam().expected));
}

// The last two rows fix the limit. 60 letters shrink to 40, and in 39 letters plus XYZ the X is
// the fortieth character and turns into an underscore, while Y and Z are cut off.
INSTANTIATE_TEST_SUITE_P(
    Names, EventNameTest,
    ::testing::Values(NameCase{QStringLiteral("mail_refresh"), QStringLiteral("mail_refresh")},
                      NameCase{QStringLiteral("ms_imap_list_folders"), QStringLiteral("ms_imap_list_folders")},
                      NameCase{QStringLiteral("Mail Refresh!"), QStringLiteral("_ail__efresh_")},
                      NameCase{QStringLiteral("UPPER"), QStringLiteral("_____")},
                      NameCase{QStringLiteral("a.b/c-d:e@f"), QStringLiteral("a_b_c_d_e_f")},
                      NameCase{QStringLiteral("caf\u00e9\u00fc"), QStringLiteral("caf__")},
                      // One character outside the BMP is two UTF-16 units, two underscores.
                      NameCase{QStringLiteral("x\U0001F600"), QStringLiteral("x__")},
                      NameCase{QString(), QString()},
                      NameCase{QString(60, u'a'), QString(40, u'a')},
                      NameCase{QString(39, u'b') + QStringLiteral("XYZ"), QString(39, u'b') + QStringLiteral("_")}));

// --- type names

struct TypeCase {
    // Becomes part of the test's name through the generator at the end of the suite, so it must be
    // unique there and hold only letters, digits or underscores.
    const char* name;
    // Called in the test body. The parameters themselves are built earlier, when the suite is set
    // up.
    std::function<std::exception_ptr()> make;
    QString expected;
};

class ErrorTypeTest : public ::testing::TestWithParam<TypeCase> {};

// A name is kept whole or replaced by "other", never trimmed or repaired. To be kept it must start
// with an ASCII letter, go on with ASCII letters, digits or underscores, and have at most 40
// characters.
TEST_P(ErrorTypeTest, OnlyPlainStableNames)
{
    EXPECT_EQ(str(MailDiagnostics::safeErrorType(GetParam().make())), str(GetParam().expected));
}

std::function<std::exception_ptr()> named(QString name)
{
    // Captures the name by value because the factory outlives this call, and copies it into each
    // error, so it can be called more than once.
    return [name] { return errorOf(NamedError(name)); };
}

// Forty letters pass but forty-one give "other", unlike event names, which are cut.
// ImapConnectionLost reports SocketException, so the name is the one typeName() returns and not
// the C++ class. Standard exceptions, a thrown int and a null pointer have no such name and share
// "other".
INSTANTIATE_TEST_SUITE_P(
    Types, ErrorTypeTest,
    ::testing::Values(
        TypeCase{"ours", [] { return errorOf(ImapException("LOGIN", ImapStatus::no, {}, {})); },
                 QStringLiteral("ImapException")},
        TypeCase{"inheritedName", [] { return errorOf(ImapConnectionLost(QStringLiteral("gone"))); },
                 QStringLiteral("SocketException")},
        TypeCase{"oneLetter", named(QStringLiteral("E")), QStringLiteral("E")},
        TypeCase{"digitsAndUnderscores", named(QStringLiteral("Error_2x")), QStringLiteral("Error_2x")},
        TypeCase{"fortyCharacters", named(QString(40, u'A')), QString(40, u'A')},
        TypeCase{"fortyOneCharacters", named(QString(41, u'A')), QStringLiteral("other")},
        TypeCase{"leadingUnderscore", named(QStringLiteral("_Private")), QStringLiteral("other")},
        TypeCase{"generic", named(QStringLiteral("Box<int>")), QStringLiteral("other")},
        TypeCase{"leadingDigit", named(QStringLiteral("1Error")), QStringLiteral("other")},
        TypeCase{"namespaced", named(QStringLiteral("ns::Error")), QStringLiteral("other")},
        TypeCase{"space", named(QStringLiteral("Bad Error")), QStringLiteral("other")},
        TypeCase{"nonAscii", named(QStringLiteral("\u00c9rror")), QStringLiteral("other")},
        TypeCase{"empty", named(QString()), QStringLiteral("other")},
        TypeCase{"standardLibrary", [] { return errorOf(std::runtime_error("boom")); }, QStringLiteral("other")},
        TypeCase{"notAnException", [] { return std::make_exception_ptr(42); }, QStringLiteral("other")},
        TypeCase{"none", [] { return std::exception_ptr(); }, QStringLiteral("other")}),
    [](const ::testing::TestParamInfo<TypeCase>& testInfo) { return std::string(testInfo.param.name); });

// --- kinds, through recorded events

struct KindCase {
    const char* name;
    std::function<std::exception_ptr()> make;
    // The broad group of the failure, found separately from the type: std::out_of_range has the
    // kind "argument" although its type is only "other".
    const char* kind;
    const char* type;
};

// DiagnosticsTest is already a gtest Test, so only the parameter interface is added. TestWithParam
// would bring in a second Test base.
class ErrorKindTest : public DiagnosticsTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(ErrorKindTest, RecordsKindAndType)
{
    // Waits until the write is done, which makes the read on the next line dependable. It goes
    // through the wrapped store, while storedEvents() reads the real one beneath it.
    record(QStringLiteral("mail_action"), GetParam().make());
    const Json events = storedEvents();
    // Must hold before events[0] is touched, and shows that one call stores one event and not
    // several.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(str(field(events[0], "kind")), GetParam().kind);
    EXPECT_EQ(str(field(events[0], "type")), GetParam().type);
}

// Several rows show that a base class decides: ImapConnectionLost counts as network and RangeError
// as argument. The two sign-in errors differ on purpose in this table: the Google one is a
// StateError and gives "state", the Microsoft one is not and gives "unexpected". An exception that
// fits no group also ends as "unexpected", even when its type name is kept.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ErrorKindTest,
    ::testing::Values(
        KindCase{"socket", [] { return errorOf(SocketException(QStringLiteral("Failed host lookup: 'x'"))); },
                 "network", "SocketException"},
        KindCase{"imapConnectionLost", [] { return errorOf(ImapConnectionLost(QStringLiteral("closed"))); },
                 "network", "SocketException"},
        KindCase{"tls", [] { return errorOf(HandshakeException(QStringLiteral("certificate"))); }, "tls",
                 "HandshakeException"},
        KindCase{"timeout", [] { return errorOf(TimeoutException(QStringLiteral("read"), 25s)); }, "timeout",
                 "TimeoutException"},
        KindCase{"format", [] { return errorOf(FormatException(QStringLiteral("bad"))); }, "parsing",
                 "FormatException"},
        KindCase{"tooLarge", [] { return errorOf(HttpsResponseTooLargeException(10)); }, "parsing",
                 "FormatException"},
        KindCase{"imapProtocol", [] { return errorOf(ImapProtocolError(QStringLiteral("garbage"))); }, "parsing",
                 "ImapProtocolError"},
        KindCase{"state", [] { return errorOf(StateError(QStringLiteral("closed"))); }, "state", "StateError"},
        KindCase{"googleOAuth", [] { return errorOf(GoogleDesktopOAuthException(QStringLiteral("access_denied"))); },
                 "state", "GoogleDesktopOAuthException"},
        // A failure of ours that is not a state error.
        KindCase{"accountLimit", [] { return errorOf(AccountLimitReachedException()); }, "unexpected",
                 "AccountLimitReachedException"},
        KindCase{"argument", [] { return errorOf(ArgumentError(QStringLiteral("bad"))); }, "argument",
                 "ArgumentError"},
        KindCase{"range", [] { return errorOf(RangeError(QStringLiteral("index"))); }, "argument", "RangeError"},
        KindCase{"stdOutOfRange", [] { return errorOf(std::out_of_range("index")); }, "argument", "other"},
        KindCase{"stdInvalidArgument", [] { return errorOf(std::invalid_argument("x")); }, "argument", "other"},
        KindCase{"typeError", [] { return errorOf(TypeError(QStringLiteral("x"))); }, "unexpected", "TypeError"},
        KindCase{"mailConnection", [] { return errorOf(MailConnectionException(QStringLiteral("Try again."))); },
                 "unexpected", "MailConnectionException"},
        KindCase{"deliveryUncertain",
                 [] { return errorOf(MailDeliveryUncertainException(QStringLiteral("Maybe sent."))); }, "unexpected",
                 "MailDeliveryUncertainException"},
        KindCase{"imap", [] { return errorOf(imapError("SELECT", "No such mailbox")); }, "unexpected",
                 "ImapException"},
        KindCase{"microsoftOAuth", [] { return errorOf(microsoftError("token_exchange", "invalid_grant")); },
                 "unexpected", "MicrosoftDesktopOAuthException"},
        KindCase{"stdRuntime", [] { return errorOf(std::runtime_error("x")); }, "unexpected", "other"},
        KindCase{"notAnException", [] { return std::make_exception_ptr(42); }, "unexpected", "other"}),
    [](const ::testing::TestParamInfo<KindCase>& testInfo) { return std::string(testInfo.param.name); });

// --- provider details

struct DetailsCase {
    const char* name;
    std::function<std::exception_ptr()> make;
    // The order counts, since both sides are compared as printed text. An empty list means the
    // error yields no provider fields at all.
    DiagnosticFields expected;
};

class ProviderDetailsTest : public ::testing::TestWithParam<DetailsCase> {};

// Flattens the fields into one line such as "provider_stage=token_refresh
// provider_code=server_error", so a mismatch shows the full list. No fields give an empty string.
std::string printed(const DiagnosticFields& fields)
{
    QStringList parts;
    for (const auto& [key, value] : fields)
        parts.append(key + QLatin1Char('=') + value);
    return parts.join(QLatin1Char(' ')).toStdString();
}

// Text taken from a provider may pass only if it matches a known value or shape. Otherwise a fixed
// word stands in for it or the field is left out.
TEST_P(ProviderDetailsTest, OnlyKnownValues)
{
    EXPECT_EQ(printed(MailDiagnostics::safeProviderDetails(GetParam().make())), printed(GetParam().expected));
}

// Builds the expected fields in the order the classifier must return them: stage, code, then
// reference.
DiagnosticFields provider(const char* stage, const char* code, const char* reference = nullptr)
{
    DiagnosticFields fields{{QStringLiteral("provider_stage"), QString::fromUtf8(stage)},
                            {QStringLiteral("provider_code"), QString::fromUtf8(code)}};
    // A null reference leaves the field out altogether. An empty value would print as
    // "provider_reference=" and fail the comparison.
    if (reference)
        fields.append({QStringLiteral("provider_reference"), QString::fromUtf8(reference)});
    return fields;
}

DiagnosticFields imapCode(const char* code) { return {{QStringLiteral("imap_code"), QString::fromUtf8(code)}}; }

std::function<std::exception_ptr()> microsoft(const char* stage, const char* code, std::optional<QString> reference)
{
    // Copies the two pointers, not the characters, so stage and code must outlive the factory. The
    // string literals in the table do.
    return [=] { return errorOf(microsoftError(stage, code, reference)); };
}

// An unknown code becomes "oauth_error" and an unknown stage "unknown", each without disturbing
// the other. Codes are matched with their case, so "Access_Denied" is unknown. A reference must be
// exactly AADSTS and four to eight ASCII digits: 1234 passes, 123 and 123456789 do not, nor does
// text on either side. A reference that fails is dropped, while stage and code stay.
INSTANTIATE_TEST_SUITE_P(
    Details, ProviderDetailsTest,
    ::testing::Values(
        DetailsCase{"allThree", microsoft("token_exchange", "invalid_grant", QStringLiteral("AADSTS70008")),
                    provider("token_exchange", "invalid_grant", "AADSTS70008")},
        DetailsCase{"refreshNoReference", microsoft("token_refresh", "server_error", std::nullopt),
                    provider("token_refresh", "server_error")},
        DetailsCase{"unknownCode", microsoft("authorization", "interaction_required", std::nullopt),
                    provider("authorization", "oauth_error")},
        DetailsCase{"oauthErrorKept", microsoft("authorization", "oauth_error", std::nullopt),
                    provider("authorization", "oauth_error")},
        DetailsCase{"cancelledKept", microsoft("authorization", "user_cancelled", std::nullopt),
                    provider("authorization", "user_cancelled")},
        DetailsCase{"unknownStage", microsoft("device_code", "access_denied", std::nullopt),
                    provider("unknown", "access_denied")},
        DetailsCase{"codeCase", microsoft("authorization", "Access_Denied", std::nullopt),
                    provider("authorization", "oauth_error")},
        DetailsCase{"fourDigits", microsoft("authorization", "invalid_request", QStringLiteral("AADSTS1234")),
                    provider("authorization", "invalid_request", "AADSTS1234")},
        DetailsCase{"eightDigits", microsoft("authorization", "invalid_scope", QStringLiteral("AADSTS12345678")),
                    provider("authorization", "invalid_scope", "AADSTS12345678")},
        DetailsCase{"threeDigits", microsoft("authorization", "invalid_client", QStringLiteral("AADSTS123")),
                    provider("authorization", "invalid_client")},
        DetailsCase{"nineDigits", microsoft("authorization", "invalid_client", QStringLiteral("AADSTS123456789")),
                    provider("authorization", "invalid_client")},
        DetailsCase{"textAfter", microsoft("authorization", "invalid_client", QStringLiteral("AADSTS50126: user x")),
                    provider("authorization", "invalid_client")},
        DetailsCase{"textBefore", microsoft("authorization", "invalid_client", QStringLiteral("xAADSTS50126")),
                    provider("authorization", "invalid_client")},
        DetailsCase{"lowerCase", microsoft("authorization", "invalid_client", QStringLiteral("aadsts50126")),
                    provider("authorization", "invalid_client")},
        DetailsCase{"wideDigits",
                    microsoft("authorization", "invalid_client", QStringLiteral("AADSTS\uff15\uff10\uff11\uff12")),
                    provider("authorization", "invalid_client")},
        DetailsCase{"imapAuthenticate", [] { return errorOf(imapError("AUTHENTICATE", "Authentication rejected")); },
                    imapCode("imap_auth_rejected")},
        DetailsCase{"imapLogin", [] { return errorOf(imapError("LOGIN", "Authentication failed.")); },
                    imapCode("imap_auth_rejected")},
        DetailsCase{"imapSession",
                    [] {
                        // The server's wording decides here: the same SELECT command with "No such
                        // mailbox" gives the general imap_rejected in the next row.
                        return errorOf(
                            imapError("SELECT", "User is authenticated but not connected.", ImapStatus::bad));
                    },
                    imapCode("mailbox_session_unavailable")},
        DetailsCase{"imapOther", [] { return errorOf(imapError("SELECT", "No such mailbox")); },
                    imapCode("imap_rejected")},
        DetailsCase{"imapProtocol", [] { return errorOf(ImapProtocolError(QStringLiteral("no greeting"))); },
                    imapCode("imap_rejected")},
        DetailsCase{"socket", [] { return errorOf(ImapConnectionLost(QStringLiteral("closed"))); }, {}},
        DetailsCase{"timeout", [] { return errorOf(TimeoutException(QStringLiteral("x"), 25s)); }, {}},
        DetailsCase{"google", [] { return errorOf(GoogleDesktopOAuthException(QStringLiteral("access_denied"))); },
                    {}},
        DetailsCase{"notAnException", [] { return std::make_exception_ptr(7); }, {}}),
    [](const ::testing::TestParamInfo<DetailsCase>& testInfo) { return std::string(testInfo.param.name); });

// Shows which sign wins. A failed AUTHENTICATE is a rejected sign-in even with no server text, and
// the wording is matched in any letter case. When a text holds both phrases, the lost session
// takes precedence over the failed authentication. Anything left over from the IMAP client is
// imap_rejected.
TEST(MicrosoftImapDiagnostics, CodesFromMessageWords)
{
    struct Case {
        std::exception_ptr error;
        // Has no value for errors that are not IMAP ones, even if their message reads
        // "authentication failed", and none for a null pointer.
        std::optional<QString> expected;
    } cases[] = {
        {errorOf(imapError("AUTHENTICATE", "")), QStringLiteral("imap_auth_rejected")},
        {errorOf(imapError("LOGIN", "AUTHENTICATE FAILED")), QStringLiteral("imap_auth_rejected")},
        {errorOf(imapError("LIST", "authenticated but not connected; authentication failed")),
         QStringLiteral("mailbox_session_unavailable")},
        {errorOf(imapError("LOGOUT", "", ImapStatus::bye)), QStringLiteral("imap_rejected")},
        {errorOf(SocketException(QStringLiteral("authentication failed"))), std::nullopt},
        {errorOf(StateError(QStringLiteral("The IMAP client is not connected"))), std::nullopt},
        {std::exception_ptr(), std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(microsoftImapDiagnosticCode(c.error), c.expected) << str(describeError(c.error).text);
}

// Ties each phase to its printed name and to the event recorded for it. A renamed event would no
// longer match entries already stored under the old name.
TEST(MicrosoftImapDiagnostics, PhasesAndTheirEvents)
{
    const struct {
        MicrosoftImapPhase phase;
        const char* text;
        const char* event;
    } cases[] = {
        {MicrosoftImapPhase::connecting, "MicrosoftImapPhase.connecting", "ms_imap_connect"},
        {MicrosoftImapPhase::authenticating, "MicrosoftImapPhase.authenticating", "ms_imap_authenticate"},
        {MicrosoftImapPhase::listingFolders, "MicrosoftImapPhase.listingFolders", "ms_imap_list_folders"},
        {MicrosoftImapPhase::selectingInbox, "MicrosoftImapPhase.selectingInbox", "ms_imap_select_inbox"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(str(toString(c.phase)), c.text);
        EXPECT_EQ(str(MailDiagnostics::microsoftImapEvent(c.phase)), c.event);
        // The event name has to pass the name filter unchanged. An upper-case letter would turn
        // into an underscore and anything past 40 characters would be lost.
        EXPECT_EQ(str(MailDiagnostics::safeEventName(MailDiagnostics::microsoftImapEvent(c.phase))), c.event);
    }
}

TEST(ProviderExceptions, TextForms)
{
    const MicrosoftDesktopOAuthException microsoftFailure(
        QStringLiteral("invalid_grant"), QStringLiteral("AADSTS70008"), QStringLiteral("token_refresh"));
    // The reference AADSTS70008 was given to the constructor but does not appear in the text, only
    // stage and code do.
    EXPECT_EQ(str(microsoftFailure.toString()), "Microsoft desktop sign-in failed (token_refresh: invalid_grant)");
    // what() must carry the same text as toString(), so code that knows only std::exception sees
    // the same message.
    EXPECT_STREQ(microsoftFailure.what(), "Microsoft desktop sign-in failed (token_refresh: invalid_grant)");
    EXPECT_EQ(microsoftFailure.kind(), ErrorKind::unexpected);
    // Not being a StateError is what keeps this failure out of the "state" kind in the table
    // above.
    EXPECT_EQ(errorAs<StateError>(microsoftFailure), nullptr);

    const GoogleDesktopOAuthException googleFailure(QStringLiteral("access_denied"));
    // The stage was not passed, so this pins the constructor's default.
    EXPECT_EQ(str(googleFailure.stage()), "authorization");
    EXPECT_EQ(str(googleFailure.message()), "Google desktop sign-in failed (authorization: access_denied).");
    // Handlers that catch StateError also receive this failure, and its recorded kind "state"
    // follows from that.
    EXPECT_NE(errorAs<StateError>(googleFailure), nullptr);
    const GoogleDesktopOAuthException exchange(QStringLiteral("invalid_grant"), QStringLiteral("token_exchange"));
    EXPECT_EQ(str(exchange.message()), "Google desktop sign-in failed (token_exchange: invalid_grant).");
}
