/*
 * Chooses the sentence shown for a failed Microsoft sign-in by testing the causes in a fixed
 * order. microsoftOAuthFailure() looks for a Graph error, then a failed save, then a refusal by
 * the sign-in service, and only then at the IMAP code and phase. Each cause has a builder that
 * joins fixed text with a code, stage or phase label. When nothing specific is known, the word
 * from microsoftOAuthErrorKind() serves as the diagnostic. An earlier test hides the later ones,
 * so their order is part of the result.
 */
#include "data/mail/service/microsoft_oauth_failure.h"

#include "core/errors.h"
#include "core/https_client.h"
#include "data/accounts/microsoft_desktop_oauth_exception.h"
#include "data/accounts/microsoft_graph_client.h"
#include "data/mail/imap/imap_diagnostic_code.h"

#include <initializer_list>

namespace {

const QString kRecentActivityPage = QStringLiteral("https://account.live.com/activity");

// The comparison is exact and case-sensitive: "Forbidden" does not match "forbidden", and a code
// spelled differently falls through to the caller's last sentence.
bool isOneOf(const QString& code, std::initializer_list<const char*> codes)
{
    for (const char* candidate : codes)
        if (code == QLatin1String(candidate))
            return true;
    return false;
}

QString phaseLabel(MicrosoftImapPhase phase)
{
    switch (phase) {
    case MicrosoftImapPhase::connecting: return QStringLiteral("secure IMAP connection");
    case MicrosoftImapPhase::authenticating: return QStringLiteral("OAuth IMAP authentication");
    case MicrosoftImapPhase::listingFolders: return QStringLiteral("mail folder listing");
    // Leaves the switch for the return below it, which also gives the function a result for a
    // value outside the enum.
    case MicrosoftImapPhase::selectingInbox: break;
    }
    return QStringLiteral("Inbox selection");
}

QString graphSentence(const QString& code)
{
    QString sentence;
    if (isOneOf(code, {"unauthorized", "InvalidAuthenticationToken"}))
        sentence = QStringLiteral("Microsoft Graph rejected this sign-in token. Sign in again and approve the requested "
                                  "mailbox permissions.");
    else if (isOneOf(code, {"forbidden", "Authorization_RequestDenied", "ErrorAccessDenied"}))
        sentence = QStringLiteral("Microsoft did not grant the mailbox permissions required by Quillet Pro. Re-consent "
                                  "to the Microsoft Graph mail access.");
    else if (isOneOf(code, {"mailbox_unavailable", "ErrorMailboxNotEnabledForRESTAPI"}))
        sentence = QStringLiteral("Microsoft Graph could not open this mailbox. Check the Microsoft account type and "
                                  "mailbox availability.");
    else if (isOneOf(code, {"network", "timeout", "tls"}))
        sentence = QStringLiteral("A secure connection to Microsoft Graph could not be completed. Check the internet "
                                  "connection and try again.");
    else
        sentence = QStringLiteral("Microsoft Graph could not verify mailbox access.");
    // Added whichever sentence was chosen, so a code that no list names still shows up after the
    // general sentence.
    return sentence + QStringLiteral(" Safe diagnostic: ") + code + QLatin1Char('.');
}

QString signInSentence(const MicrosoftDesktopOAuthException& failure)
{
    const QString& code = failure.code();
    QString sentence;
    if (isOneOf(code, {"access_denied", "user_cancelled"}))
        sentence = QStringLiteral("Microsoft sign-in was cancelled or consent was denied. Retry and approve the "
                                  "requested Outlook mail access.");
    else if (isOneOf(code, {"invalid_client", "unauthorized_client"}))
        sentence = QStringLiteral("Microsoft rejected the public app registration. Check its supported account types "
                                  "and desktop/public-client configuration.");
    else if (code == QLatin1String("invalid_scope"))
        sentence = QStringLiteral("Microsoft did not grant all required Graph mail permissions. Check that delegated "
                                  "User.Read, Mail.ReadWrite and Mail.Send scopes are registered and consent is "
                                  "allowed.");
    else if (code == QLatin1String("invalid_grant"))
        sentence = QStringLiteral("Microsoft rejected the one-time sign-in code or refresh grant. Start sign-in again "
                                  "and complete it once in the same browser.");
    else if (code == QLatin1String("invalid_request"))
        sentence = QStringLiteral("Microsoft rejected the authorization request. Check the registered desktop redirect "
                                  "URI and try again.");
    else if (isOneOf(code, {"temporarily_unavailable", "server_error"}))
        sentence = QStringLiteral("Microsoft sign-in is temporarily unavailable. Wait briefly and retry.");
    else
        sentence = QStringLiteral("Could not complete Microsoft sign-in. Check the app registration, redirect URI and "
                                  "mail permissions.");
    // Stage and code are joined by a slash: a stage "token" with the code "invalid_grant" reads
    // "Microsoft diagnostic: token/invalid_grant." The fallback sentence gets this as well.
    sentence += QStringLiteral(" Microsoft diagnostic: ") + failure.stage() + QLatin1Char('/') + code + QLatin1Char('.');
    if (failure.reference())
        sentence += QStringLiteral(" Microsoft reference: ") + *failure.reference() + QLatin1Char('.');
    return sentence;
}

// The phase is judged before the code: connecting and authenticating have their own sentences and
// return first. Past those two, the phase is folder listing, Inbox selection or unknown.
QString imapSentence(std::optional<MicrosoftImapPhase> phase, const std::optional<QString>& imapCode)
{
    // Both fragments begin with a space and end with a full stop, or are empty, so they can be
    // appended without any test.
    const QString diagnostic = imapCode ? QStringLiteral(" Safe diagnostic: ") + *imapCode + QLatin1Char('.') : QString();
    const QString failurePhase =
        phase ? QStringLiteral(" Failure phase: ") + phaseLabel(*phase) + QLatin1Char('.') : QString();
    // An empty optional equals no phase, so an unknown phase counts as not after login and the
    // text claims no completed authentication.
    const bool afterLogin =
        phase == MicrosoftImapPhase::listingFolders || phase == MicrosoftImapPhase::selectingInbox;

    // No code or phase is appended here, even if there is one: the sentence itself names the step
    // that failed.
    if (phase == MicrosoftImapPhase::connecting)
        return QStringLiteral("Microsoft sign-in returned to the app, but a secure connection to Outlook IMAP could "
                              "not be established. Check the internet connection, firewall, and Outlook IMAP server "
                              "access.");
    // A mailbox_session_unavailable code in this phase also ends here and appears only as the
    // diagnostic.
    if (phase == MicrosoftImapPhase::authenticating)
        return QStringLiteral("Microsoft sign-in returned to the app, but Outlook IMAP rejected OAuth authentication. "
                              "Check that delegated IMAP access is enabled for this app and account, and that "
                              "organization policies allow it.")
               + diagnostic;
    // The condition has already fixed the code, so the text spells it out instead of using the
    // diagnostic fragment.
    if (imapCode == QStringLiteral("mailbox_session_unavailable"))
        return QStringLiteral("Microsoft sign-in returned to the app, but Outlook did not open an IMAP ")
               + (afterLogin ? QStringLiteral("mailbox session after OAuth authentication.")
                             : QStringLiteral("mailbox session."))
               + QStringLiteral(" Check Outlook.com IMAP access. If other mail apps are using this mailbox, pause "
                                "their sync and retry. In Microsoft account recent activity, approve the matching IMAP "
                                "session with \u201CThis was me\u201D if shown. If it still fails, retry later and "
                                "contact Microsoft support about the mailbox IMAP session.")
               + failurePhase + QStringLiteral(" Safe diagnostic: mailbox_session_unavailable.");
    // For listingFolders this reads "OAuth IMAP authentication completed and Microsoft mailbox
    // verification failed during mail folder listing." Without a phase it is just "Microsoft
    // mailbox verification failed." and the phase fragment at the end is empty.
    return QStringLiteral("Microsoft sign-in returned to the app, but ")
           + (afterLogin ? QStringLiteral("OAuth IMAP authentication completed and ") : QString())
           + QStringLiteral("Microsoft mailbox verification ")
           + (phase ? QStringLiteral("failed during ") + phaseLabel(*phase) : QStringLiteral("failed"))
           + QStringLiteral(". In Outlook.com, open Settings > Mail > Forwarding and IMAP and enable IMAP. Also check ")
           + kRecentActivityPage
           + QStringLiteral(" for a blocked IMAP sign-in and approve the matching IMAP session with \u201CThis was "
                            "me\u201D if shown. If other mail apps are using this mailbox, pause their sync and retry. "
                            "The password and Microsoft browser sign-in may be correct. If using a work/school "
                            "account, the administrator may restrict IMAP.")
           + failurePhase + diagnostic;
}

// Finds out whether the failure is a T, or derived from it, by rethrowing and catching it. The
// result is null for any other type and for an empty pointer. The caller must keep its own
// exception_ptr while it uses the result, because the parameter is released on return.
template <class T>
const T* caught(std::exception_ptr error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const T& failure) {
        // The exception object lives as long as `error` holds it.
        return &failure;
    } catch (...) {
    }
    return nullptr;
}

}  // namespace

QString microsoftOAuthErrorKind(std::exception_ptr error)
{
    // Asked before the general kind, so that an HTTP protocol failure gets its own word whatever
    // kind describeError() gives it.
    if (caught<HttpProtocolException>(error))
        return QStringLiteral("http_transport");
    switch (describeError(error).kind) {
    case ErrorKind::network: return QStringLiteral("network");
    case ErrorKind::tls: return QStringLiteral("tls");
    case ErrorKind::timeout: return QStringLiteral("timeout");
    case ErrorKind::parsing: return QStringLiteral("response_format");
    case ErrorKind::state: return QStringLiteral("local_state");
    case ErrorKind::argument: return QStringLiteral("local_request");
    case ErrorKind::unexpected: break;
    }
    // No other input or output failure type exists here, so "io_transport"
    // is never reached.
    return QStringLiteral("unexpected");
}

QString microsoftOAuthFailure(std::exception_ptr error, std::optional<MicrosoftImapPhase> phase, bool atVerification,
                              bool saveFailed)
{
    // Comes before saveFailed, so a Graph error keeps its own sentence and code even when that
    // flag is set.
    if (const auto* graph = caught<MicrosoftGraphException>(error))
        return graphSentence(graph->code());
    // From here the type of the error no longer matters: the access was verified, and the advice
    // is about the device's storage.
    if (saveFailed)
        return QStringLiteral("Microsoft mailbox access was verified, but the account session could not be saved on "
                              "this device. Check device storage and try secure sign-in again.");
    if (const auto* refusal = caught<MicrosoftDesktopOAuthException>(error))
        return signInSentence(*refusal);
    const std::optional<QString> imapCode = microsoftImapDiagnosticCode(error);
    // With neither a code nor a phase nothing points to IMAP, so the advice is about Graph
    // permissions and only the kind of the failure is named.
    if (atVerification && !imapCode && !phase)
        return QStringLiteral("Microsoft sign-in returned to Quillet Pro, but mailbox access could not be verified. "
                              "Sign in again and approve the requested Microsoft Graph mail permissions. Safe "
                              "diagnostic: ")
               + microsoftOAuthErrorKind(error) + QLatin1Char('.');
    // At least one of phase and imapCode is set here, since the case with neither has returned
    // above.
    if (atVerification)
        return imapSentence(phase, imapCode);
    // The failure came before the mailbox check, so a phase or an IMAP code, if there is one, is
    // left out of the text.
    return QStringLiteral("Could not complete Microsoft sign-in. Check your connection and try again. If it continues, "
                          "Quillet Pro needs its Microsoft app registration, supported account types, redirect URI and "
                          "mail permissions checked. Safe diagnostic: ")
           + microsoftOAuthErrorKind(error) + QLatin1Char('.');
}
