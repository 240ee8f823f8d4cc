// The sentences for a failed Microsoft sign-in: error x phase x flags.

#include "data/mail/service/microsoft_oauth_failure.h"

#include "core/errors.h"
#include "core/https_client.h"
#include "data/accounts/google_desktop_oauth_exception.h"
#include "data/accounts/microsoft_desktop_oauth_exception.h"
#include "data/accounts/microsoft_graph_client.h"
#include "data/mail/imap/imap_errors.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace std::chrono_literals;
using Phase = MicrosoftImapPhase;

namespace {

// Makes an exception of exactly type E without throwing it, so that failures of unrelated types
// can stand in one table.
template <class E, class... Args>
std::exception_ptr error(Args&&... args)
{
    // The stored type is the static type of the argument. Building E right here keeps it, where
    // passing a reference to a base class would store only the base part.
    return std::make_exception_ptr(E(std::forward<Args>(args)...));
}

// A refusal from the IMAP server with status NO and an empty response code. Rows differ only in
// the text and the command, so a change of sentence between them comes from those or from the
// phase and flags, not from the status.
std::exception_ptr imapRefusal(const char* text, const char* command = "AUTHENTICATE")
{
    return error<ImapException>(QByteArray(command), ImapStatus::no, ImapResponseCode{}, QString::fromLatin1(text));
}

// Starts with a full stop because it is joined to a sentence left open, as in "failed during Inbox
// selection". Whatever follows it brings its own leading space.
const QString kImapChecks = QStringLiteral(
    ". In Outlook.com, open Settings > Mail > Forwarding and IMAP and enable IMAP. Also check "
    "https://account.live.com/activity for a blocked IMAP sign-in and approve the matching IMAP session with "
    "\u201CThis was me\u201D if shown. If other mail apps are using this mailbox, pause their sync and retry. The "
    "password and Microsoft browser sign-in may be correct. If using a work/school account, the administrator may "
    "restrict IMAP.");
// Starts with a space, unlike the text above, because the sentence before it is already closed.
const QString kSessionChecks = QStringLiteral(
    " Check Outlook.com IMAP access. If other mail apps are using this mailbox, pause their sync and retry. In "
    "Microsoft account recent activity, approve the matching IMAP session with \u201CThis was me\u201D if shown. If "
    "it still fails, retry later and contact Microsoft support about the mailbox IMAP session.");
// Ends at the label, and each row adds the error kind and the full stop, as in "network."
const QString kOther = QStringLiteral(
    "Could not complete Microsoft sign-in. Check your connection and try again. If it continues, Quillet Pro needs "
    "its Microsoft app registration, supported account types, redirect URI and mail permissions checked. Safe "
    "diagnostic: ");

}  // namespace

// Fixes which fact wins when several apply. A Graph error is answered by its own code even with a
// phase and both flags set, and a failed save wins over the connecting phase. A refusal from the
// Microsoft sign-in itself gets its own sentence both at verification and before it. For the other
// errors the verification flag decides first: without it the general sentence is used, and with it
// the phase and the server's text choose the wording.
TEST(MicrosoftOAuthFailure, SentencesByErrorPhaseAndFlags)
{
    struct Case {
        const char* name;
        // Held as a pointer to the exception, since the rows mix types that share no
        // table-friendly base, and the code under test has to find the type out itself.
        std::exception_ptr failure;
        // The IMAP step that was under way, or none. It changes the wording: with a phase the
        // sentence can say that authentication completed and name the failed step, and without one
        // those parts are left out.
        std::optional<Phase> phase;
        // When false, a set phase is not enough to get an IMAP sentence: the refused AUTHENTICATE
        // outside verification gives the general text with the kind "unexpected".
        bool atVerification;
        // Leads to the sentence about device storage, except where the failure is a Graph error,
        // as the first row shows.
        bool saveFailed;
        // The complete sentence, so a diagnostic that goes missing or appears where it should not
        // is noticed as well.
        QString sentence;
    };
    // The status is 401 in every row, so the code alone picks among the Graph sentences. It is
    // repeated unchanged at the end, capitals included.
    const auto graph = [](const char* code) { return error<MicrosoftGraphException>(QString::fromLatin1(code), 401); };
    // The diagnostic is written as stage, slash, code, for example token_refresh/invalid_grant.
    // The reference sentence is added only when a reference is given.
    const auto refusal = [](const char* code, std::optional<QString> reference, const char* stage) {
        return error<MicrosoftDesktopOAuthException>(QString::fromLatin1(code), std::move(reference),
                                                     QString::fromLatin1(stage));
    };
    // Some rows are meant to be read in pairs. A refused login and a login that timed out share
    // their wording, but only the refusal ends with imap_auth_rejected. "User is authenticated but
    // not connected." selects the missing-session sentence after LIST and after AUTHENTICATE
    // alike, so the text matters there and not the command. A rejected command ends with
    // imap_rejected, while a connection lost in the listing phase gets the same advice without a
    // diagnostic.
    const Case cases[] = {
        {"Graph token refused", graph("InvalidAuthenticationToken"), Phase::selectingInbox, true, true,
         QStringLiteral("Microsoft Graph rejected this sign-in token. Sign in again and approve the requested mailbox "
                        "permissions. Safe diagnostic: InvalidAuthenticationToken.")},
        {"Graph permissions", graph("forbidden"), std::nullopt, false, false,
         QStringLiteral("Microsoft did not grant the mailbox permissions required by Quillet Pro. Re-consent to the "
                        "Microsoft Graph mail access. Safe diagnostic: forbidden.")},
        {"Graph mailbox", graph("ErrorMailboxNotEnabledForRESTAPI"), std::nullopt, true, false,
         QStringLiteral("Microsoft Graph could not open this mailbox. Check the Microsoft account type and mailbox "
                        "availability. Safe diagnostic: ErrorMailboxNotEnabledForRESTAPI.")},
        {"Graph connection", graph("tls"), std::nullopt, true, false,
         QStringLiteral("A secure connection to Microsoft Graph could not be completed. Check the internet connection "
                        "and try again. Safe diagnostic: tls.")},
        {"Graph other", graph("pagination_limit"), std::nullopt, true, false,
         QStringLiteral("Microsoft Graph could not verify mailbox access. Safe diagnostic: pagination_limit.")},
        {"save failed", error<StateError>(QStringLiteral("store")), Phase::connecting, true, true,
         QStringLiteral("Microsoft mailbox access was verified, but the account session could not be saved on this "
                        "device. Check device storage and try secure sign-in again.")},
        {"refresh grant with reference", refusal("invalid_grant", QStringLiteral("AADSTS70008"), "token_refresh"),
         std::nullopt, false, false,
         QStringLiteral("Microsoft rejected the one-time sign-in code or refresh grant. Start sign-in again and "
                        "complete it once in the same browser. Microsoft diagnostic: token_refresh/invalid_grant. "
                        "Microsoft reference: AADSTS70008.")},
        {"consent denied", refusal("user_cancelled", std::nullopt, "authorization"), std::nullopt, true, false,
         QStringLiteral("Microsoft sign-in was cancelled or consent was denied. Retry and approve the requested Outlook "
                        "mail access. Microsoft diagnostic: authorization/user_cancelled.")},
        {"scopes", refusal("invalid_scope", std::nullopt, "token_exchange"), std::nullopt, false, false,
         QStringLiteral("Microsoft did not grant all required Graph mail permissions. Check that delegated User.Read, "
                        "Mail.ReadWrite and Mail.Send scopes are registered and consent is allowed. Microsoft "
                        "diagnostic: token_exchange/invalid_scope.")},
        {"unlisted code", refusal("oauth_error", std::nullopt, "authorization"), std::nullopt, false, false,
         QStringLiteral("Could not complete Microsoft sign-in. Check the app registration, redirect URI and mail "
                        "permissions. Microsoft diagnostic: authorization/oauth_error.")},
        {"state error at verification", error<StateError>(QStringLiteral("x")), std::nullopt, true, false,
         QStringLiteral("Microsoft sign-in returned to Quillet Pro, but mailbox access could not be verified. Sign in "
                        "again and approve the requested Microsoft Graph mail permissions. Safe diagnostic: "
                        "local_state.")},
        {"Google refusal counts as state", error<GoogleDesktopOAuthException>(QStringLiteral("access_denied")),
         std::nullopt, true, false,
         QStringLiteral("Microsoft sign-in returned to Quillet Pro, but mailbox access could not be verified. Sign in "
                        "again and approve the requested Microsoft Graph mail permissions. Safe diagnostic: "
                        "local_state.")},
        {"socket error outside verification", error<SocketException>(QStringLiteral("Connection refused")),
         std::nullopt, false, false, kOther + QStringLiteral("network.")},
        {"IMAP error outside verification", imapRefusal("AUTHENTICATE failed"), Phase::authenticating, false, false,
         kOther + QStringLiteral("unexpected.")},
        {"connecting", error<TimeoutException>(QStringLiteral("IMAP greeting"), 20s), Phase::connecting, true, false,
         QStringLiteral("Microsoft sign-in returned to the app, but a secure connection to Outlook IMAP could not be "
                        "established. Check the internet connection, firewall, and Outlook IMAP server access.")},
        {"authentication refused", imapRefusal("AUTHENTICATE failed."), Phase::authenticating, true, false,
         QStringLiteral("Microsoft sign-in returned to the app, but Outlook IMAP rejected OAuth authentication. Check "
                        "that delegated IMAP access is enabled for this app and account, and that organization "
                        "policies allow it. Safe diagnostic: imap_auth_rejected.")},
        {"authentication timed out", error<TimeoutException>(QStringLiteral("login"), 25s), Phase::authenticating,
         true, false,
         QStringLiteral("Microsoft sign-in returned to the app, but Outlook IMAP rejected OAuth authentication. Check "
                        "that delegated IMAP access is enabled for this app and account, and that organization "
                        "policies allow it.")},
        {"no session after login", imapRefusal("User is authenticated but not connected.", "LIST"), Phase::listingFolders,
         true, false,
         QStringLiteral("Microsoft sign-in returned to the app, but Outlook did not open an IMAP mailbox session after "
                        "OAuth authentication.")
             + kSessionChecks
             + QStringLiteral(" Failure phase: mail folder listing. Safe diagnostic: mailbox_session_unavailable.")},
        {"no session, no phase", imapRefusal("User is authenticated but not connected."), std::nullopt, true, false,
         QStringLiteral("Microsoft sign-in returned to the app, but Outlook did not open an IMAP mailbox session.")
             + kSessionChecks + QStringLiteral(" Safe diagnostic: mailbox_session_unavailable.")},
        {"refused at the inbox", imapRefusal("Mailbox unavailable", "SELECT"), Phase::selectingInbox, true, false,
         QStringLiteral("Microsoft sign-in returned to the app, but OAuth IMAP authentication completed and Microsoft "
                        "mailbox verification failed during Inbox selection")
             + kImapChecks + QStringLiteral(" Failure phase: Inbox selection. Safe diagnostic: imap_rejected.")},
        {"refused without phase", imapRefusal("Nope", "LIST"), std::nullopt, true, false,
         QStringLiteral("Microsoft sign-in returned to the app, but Microsoft mailbox verification failed") + kImapChecks
             + QStringLiteral(" Safe diagnostic: imap_rejected.")},
        {"lost while listing", error<SocketException>(QStringLiteral("reset")), Phase::listingFolders, true, false,
         QStringLiteral("Microsoft sign-in returned to the app, but OAuth IMAP authentication completed and Microsoft "
                        "mailbox verification failed during mail folder listing")
             + kImapChecks + QStringLiteral(" Failure phase: mail folder listing.")},
    };
    for (const Case& c : cases) {
        // Names the row in a failure report, as the long sentences are hard to tell apart.
        SCOPED_TRACE(c.name);
        // Both sides are compared as UTF-8 strings, which the test library prints readably without
        // a printer for QString.
        EXPECT_EQ(microsoftOAuthFailure(c.failure, c.phase, c.atVerification, c.saveFailed).toStdString(),
                  c.sentence.toStdString());
    }
}

// Covers the short word that follows the diagnostic label in the general sentence, separately from
// the sentences, so that each error type can be tried without a phase or flags.
TEST(MicrosoftOAuthFailure, ErrorKinds)
{
    struct Case {
        std::exception_ptr failure;
        const char* kind;
    };
    // Several types share a word: a lost IMAP connection counts as "network" like a socket error,
    // and argument and range errors are both "local_request". A failed handshake must stay "tls"
    // and not become "network". The last row holds an int, which is no std::exception, so the
    // function needs a fallback that catches anything at all.
    const Case cases[] = {
        {error<SocketException>(QStringLiteral("Failed host lookup")), "network"},
        {error<ImapConnectionLost>(QStringLiteral("gone")), "network"},
        {error<HandshakeException>(QStringLiteral("certificate")), "tls"},
        {error<HttpProtocolException>(QStringLiteral("Invalid HTTPS response status line")), "http_transport"},
        {error<TimeoutException>(QStringLiteral("t"), 1s), "timeout"},
        {error<FormatException>(QStringLiteral("f")), "response_format"},
        {error<StateError>(QStringLiteral("s")), "local_state"},
        {error<ArgumentError>(QStringLiteral("a")), "local_request"},
        {error<RangeError>(QStringLiteral("r")), "local_request"},
        {std::make_exception_ptr(std::runtime_error("other")), "unexpected"},
        {std::make_exception_ptr(42), "unexpected"},
    };
    // The expected word is added to the report because an exception pointer has no readable form
    // that would identify the row.
    for (const Case& c : cases)
        EXPECT_EQ(microsoftOAuthErrorKind(c.failure), QString::fromLatin1(c.kind)) << c.kind;
}
