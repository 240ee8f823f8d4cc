// The add-account screen's provider sign-in: the browser sign-in, the mailbox
// check with its token, the stored session, and the texts of its failures.

#include "widgets/add_account_page_controller.h"

#include "core/async.h"
#include "core/errors.h"
#include "data/accounts/google_desktop_oauth.h"
#include "data/accounts/oauth_mail_auth.h"
#include "data/accounts/secure_storage_failure.h"
#include "data/diagnostics/mail_diagnostics.h"
#include "data/mail/service/microsoft_oauth_failure.h"
#include "ui/ui_port.h"
#include "widgets/add_account_providers.h"

namespace {

// References bind to the provider constants without copying them, and the binding itself does not
// depend on when those strings are initialised.
const QString& kGmail = addaccount::gmail;
const QString& kOutlook = addaccount::outlook;
const QString& kYahoo = addaccount::yahoo;

// The full mail-access scope the Google sign-in asks for.
const QString kGoogleMailScope = QStringLiteral("https://mail.google.com/");

// Refusals of a signed-in account other than the one typed: their own sentence
// is the explanation.
const QString kGoogleChooseMatching = QStringLiteral("Choose the Google account matching the email entered.");
// Thrown by _connectWithProviderMfa and recognised again by its exact text in signInFailureText,
// so both must keep using this one constant.
const QString kGoogleMismatch = QStringLiteral("The Google account selected does not match the email entered.");
const QString kYahooChooseMatching = QStringLiteral("Choose the Yahoo account matching the email entered.");

// Any id other than Gmail or Outlook yields "Yahoo", so a further provider needs its own branch
// here.
QString providerWord(const QString& providerId)
{
    if (providerId == kGmail)
        return QStringLiteral("Google");
    if (providerId == kOutlook)
        return QStringLiteral("Microsoft");
    return QStringLiteral("Yahoo");
}

// Rethrows the stored exception to test its type; classes derived from T match too. The failure
// must not be null, and the returned pointer owns nothing, so the caller keeps its own
// exception_ptr while using it.
template <class T>
const T* failureAs(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const T& typed) {
        return &typed;
    } catch (...) {
    }
    return nullptr;
}

// The message of a plain state error that is one of `sentences`.
std::optional<QString> mismatchSentence(std::exception_ptr failure, std::initializer_list<QString> sentences)
{
    const StateError* state = failureAs<StateError>(failure);
    // failureAs also accepts derived errors, so the type name narrows the match to a plain
    // StateError.
    if (!state || state->typeName() != QStringLiteral("StateError"))
        return std::nullopt;
    for (const QString& sentence : sentences) {
        if (state->message() == sentence)
            return sentence;
    }
    return std::nullopt;
}

// A cancellation by the user gets its own sentence and is kept out of the diagnostics.
bool isYahooCancellation(std::exception_ptr failure)
{
    const YahooDesktopOAuthException* yahoo = failureAs<YahooDesktopOAuthException>(failure);
    return yahoo && yahoo->code() == QStringLiteral("cancelled");
}

// A stored session back as it was before a sign-in replaced it; none: deleted.
QCoro::Task<void> restoreSession(SecureStorePtr store, QString accountId, std::optional<OAuthSession> prior)
{
    // A prior session with an empty access token counts as none and leads to deletion. The
    // arguments are taken by value because callers spawn this and return without waiting for it.
    if (prior && !prior->accessToken.isEmpty())
        co_await OAuthMailAuth::save(store, accountId, *prior);
    else
        co_await OAuthMailAuth::forget(store, accountId);
}

}  // namespace

// Races the provider's sign-in against a delay of signInLimit on the injected timers. A failure of
// the sign-in itself passes through to the caller.
QCoro::Task<OAuthSession> AddAccountPageController::signInWithinLimit(QString providerId, QString address,
                                                                      YahooOAuthCancellation cancellation)
{
    auto first = co_await firstOf(_services.signIn(providerId, address, cancellation),
                                  afterDelay(signInLimit, *_services.timers));
    // The index tells who finished first: 0 is the session, 1 the delay, meaning 180 seconds
    // passed without a sign-in.
    if (first.index() == 1) {
        // The flow stops listening on its loopback port, and a late return is refused.
        cancellation.cancel();
        throw TimeoutException(QStringLiteral("The browser sign-in did not return"), signInLimit);
    }
    co_return std::get<0>(std::move(first));
}

// Runs the whole sign-in: obtain a session, settle the address, verify the mailbox, save the
// session, let the caller keep the account, then emit completed(). The session is saved before the
// account is kept, so a refusal by the caller has to undo the save. Failures meet in one place
// after the try block, where the flags set along the way choose the text.
QCoro::Task<void> AddAccountPageController::_connectWithProviderMfa()
{
    // Nothing suspends between this test and setting busy below, so a second click cannot start a
    // parallel sign-in.
    if (_state.busy)
        co_return;
    const QString address = trimmedMailText(_state.email);
    const std::optional<MailProviderPreset> found = mailProviderPresetById(_state.providerId);
    if (!found)
        co_return;
    // Copied before the first wait, so the rest of the flow keeps to one provider even if the
    // state changes meanwhile.
    const MailProviderPreset preset = *found;
    const QString provider = preset.id;

    // Outlook and Yahoo need a typed address because it becomes the account's address when the
    // session names none. Google may start with an empty one, since its address can be asked for
    // with the token.
    if ((provider == kOutlook || provider == kYahoo) && !isValidMailAddress(address)) {
        _state.error = QStringLiteral("Enter your ") + providerWord(provider)
                       + QStringLiteral(" mailbox address, then continue securely.");
        update();
        co_return;
    }
    if (!_oauthAvailable(provider)) {
        _state.error = QStringLiteral("This release does not have a registered OAuth client for this provider and "
                                      "platform. Your administrator must configure the official public client ID "
                                      "and redirect URI.");
        update();
        co_return;
    }

    // One cancellation for every provider: the time limit and leaving the
    // page end the flow; for Yahoo the overlay also offers it to the user.
    const YahooOAuthCancellation cancellation;
    // The member lets _cancelYahooOAuth reach the running flow; the local one is still needed
    // after the member is reset, to tell whether the flow was cancelled.
    _signInCancellation = cancellation;
    _state.yahooSignInActive = provider == kYahoo;
    _state.busy = true;
    _state.error.reset();
    _state.progressMessage = QStringLiteral("Waiting for ") + providerWord(provider) + QStringLiteral(" sign-in\u2026");
    update();

    // The controller can be destroyed during any co_await, so gone(self) has to be checked after a
    // wait before members are touched.
    QPointer<AddAccountPageController> self(this);
    // The overlay is drawn before the browser takes the user away.
    co_await sleep(std::chrono::milliseconds(0), systemTimers());
    if (gone(self))
        co_return;

    // Declared outside the try block because the failure handling reads them. A timeout with
    // verificationBegun false, for instance, is explained as the browser not returning.
    bool verificationBegun = false;
    bool verified = false;
    bool notSaved = false;
    // Shared with the callback given to verify, so a phase reported late still writes to a living
    // object.
    auto lastPhase = std::make_shared<std::optional<MicrosoftImapPhase>>();
    std::exception_ptr failure;
    try {
        OAuthSession session = co_await signInWithinLimit(provider, address, cancellation);
        // Tests only for destruction: a page that is disposed but still exists gets its
        // cancellation state cleared too.
        if (self) {
            _signInCancellation.reset();
            _state.yahooSignInActive = false;
        }
        if (gone(self))
            co_return;
        _state.progressMessage = QStringLiteral("Sign-in received. Checking mailbox access\u2026");
        update();

        QString accountAddress = session.accountEmail.value_or(QString());
        if (accountAddress.isEmpty()) {
            if (provider == kGmail) {
                accountAddress = co_await _services.googleAccountEmail(session.accessToken);
                if (gone(self))
                    co_return;
            } else {
                accountAddress = address.toLower();
            }
        }
        if (provider == kGmail && !address.isEmpty() && address.toLower() != accountAddress)
            throw StateError(kGoogleMismatch);

        const MailAccount account(MailAccount::Fields{
            .email = accountAddress,
            .password = QString(),
            .imapHost = preset.imapHost,
            .smtpHost = preset.smtpHost,
            .displayName = QString(),
            .useCustomServer = true,
            .customImapPort = MailAccount::defaultImapPort,
            .customSmtpPort = preset.smtpPort,
            .smtpStartTls = preset.smtpStartTls,
            .useOAuth2 = true,
            .oauthTransport = provider == kOutlook ? MailAccount::graphTransport() : MailAccount::imapTransport(),
        });

        // Set before the call, so that a failure inside verify is already explained as a mailbox
        // problem.
        verificationBegun = true;
        _state.progressMessage = QStringLiteral("Connecting your mailbox securely\u2026");
        update();
        // SMTP is not checked for Outlook, which is why the closing notice says outgoing mail is
        // checked on the first send.
        MailVerifyOptions options{.oauthAccessToken = session.accessToken, .verifySmtp = provider != kOutlook};
        if (provider == kOutlook)
            options.onMicrosoftImapPhase = [lastPhase](MicrosoftImapPhase phase) { *lastPhase = phase; };
        const MailAccount verifiedAccount = co_await _services.verify(account, options);
        if (gone(self))
            co_return;
        _state.progressMessage = QStringLiteral("Preparing your inbox\u2026");
        verified = true;
        update();

        // Kept under the id the home screen will store the account under.
        const SecureStorePtr store = _services.sessionStore;
        const QString accountId = verifiedAccount.id();
        std::optional<OAuthSession> prior;
        // If loading fails, prior stays empty, and a later undo deletes the entry instead of
        // restoring it.
        try {
            prior = co_await OAuthMailAuth::load(store, accountId);
        } catch (...) {
            // An unreadable session is replaced either way.
        }
        try {
            co_await OAuthMailAuth::save(store, accountId, session);
        } catch (...) {
            // Tells the shared failure handling that storage refused the session, not that the
            // sign-in or the mailbox check failed.
            notSaved = true;
            throw;
        }
        if (gone(self)) {
            // Nobody will store the account: the session must not stay behind.
            spawn(restoreSession(store, accountId, std::move(prior)));
            co_return;
        }
        // A returned text means the caller could not keep the account. The session is then rolled
        // back even if the page is gone; only showing the text needs the page.
        const std::optional<QString> notKept = co_await keepVerified(verifiedAccount);
        if (notKept) {
            spawn(restoreSession(store, accountId, std::move(prior)));
            if (!gone(self))
                showNotKept(*notKept);
            co_return;
        }
        if (gone(self))
            co_return;
        // Copied before the signal because a receiver of completed() may destroy the controller;
        // no member is read after the emit. The state stays busy, which blocks another sign-in.
        UiPort* ui = _ui;
        _state.completed = true;
        Q_EMIT completed(verifiedAccount);
        if (provider == kOutlook && ui)
            ui->showSnackBar(UiSnackBar{
                .text = QStringLiteral(
                    "Microsoft inbox connected. Outgoing mail access will be checked when you first send."),
                .duration = std::chrono::seconds(7)});
        co_return;
    } catch (...) {
        // Holding the exception here keeps it available to the type checks that follow the
        // handler.
        failure = std::current_exception();
    }

    const bool cancelled = isYahooCancellation(failure);
    // An Outlook failure is recorded under the last phase reported; without a phase, or for
    // another provider, the general event name is used.
    const QString event = provider == kOutlook && *lastPhase ? MailDiagnostics::microsoftImapEvent(**lastPhase)
                                                             : QStringLiteral("account_connect");
    // A sign-in ended because the page went away is no failure to record.
    const bool left = gone(self) && cancellation.isCancelled();
    // Uses only locals, so it can run before the check that the page still exists.
    if (!cancelled && !left)
        MailDiagnostics::recordLater(event, failure);
    if (gone(self))
        co_return;
    // Repeated here because a sign-in that throws skips the same reset inside the try block.
    _signInCancellation.reset();
    _state.yahooSignInActive = false;
    if (notSaved)
        _notKept = sessionNotSavedText(provider, failure, *lastPhase);
    _state.error = notSaved ? *_notKept
                            : signInFailureText(provider, failure, *lastPhase, verificationBegun, verified, cancelled);
    // An exception raised after completion must not make the form usable again.
    if (!_state.completed)
        _state.busy = false;
    update();
}

// The secure store refused the verified session: said as a storage failure,
// the keyring's own trouble in its words.
QString AddAccountPageController::sessionNotSavedText(const QString& providerId, std::exception_ptr failure,
                                                      std::optional<MicrosoftImapPhase> phase) const
{
    const SecureStorageProblem problem = secureStorageProblemOf(failure);
    // Both flags are true because a session is saved only after verify has succeeded.
    if (providerId == kOutlook && problem == SecureStorageProblem::other)
        return microsoftOAuthFailure(failure, phase, true, true);
    return secureStorageSaveFailureText(problem);
}

// Tests run from the most specific cause to the general one, so their order decides which text the
// user sees.
QString AddAccountPageController::signInFailureText(const QString& providerId, std::exception_ptr failure,
                                                    std::optional<MicrosoftImapPhase> phase, bool verificationBegun,
                                                    bool verified, bool cancelled) const
{
    if (providerId == kOutlook) {
        // Only the browser's return can time out before the mailbox check.
        if (!verificationBegun && failureAs<TimeoutException>(failure))
            return QStringLiteral("Microsoft sign-in did not return to Quillet Pro. Reopen sign-in and choose "
                                  "Continue in the browser. If it happens again, check the app redirect registration "
                                  "and allow the browser to return to Quillet Pro.");
        return microsoftOAuthFailure(failure, phase, verificationBegun, verified);
    }
    if (providerId == kGmail) {
        if (const auto sentence = mismatchSentence(failure, {kGoogleChooseMatching, kGoogleMismatch}))
            return *sentence;
        // Checked before verificationBegun, so an OAuth error is explained by its own stage and
        // code whenever it occurs.
        if (const auto* google = failureAs<GoogleDesktopOAuthException>(failure))
            return googleDesktopOAuthStageExplanation(google->stage(), google->code());
        if (verificationBegun)
            return QStringLiteral("Google sign-in succeeded, but Gmail rejected mailbox access during IMAP/SMTP "
                                  "verification. Check Gmail IMAP access and whether the Google OAuth app is allowed "
                                  "to use the ")
                   + kGoogleMailScope + QStringLiteral(" scope.");
        return QStringLiteral("Could not complete Google Desktop sign-in or mailbox verification. Check that this build "
                              "includes the registered Desktop OAuth client credentials, consent and test-user "
                              "access, and loopback callback. If sign-in completed, verify Gmail mail-scope approval "
                              "and IMAP access.");
    }
    if (cancelled)
        return QStringLiteral("Yahoo sign-in was cancelled.");
    if (const auto sentence = mismatchSentence(failure, {kYahooChooseMatching}))
        return *sentence;
    // The page's limit, or the flow's own for the browser and its return.
    if (!verificationBegun && failureAs<TimeoutException>(failure))
        return QStringLiteral("Yahoo sign-in timed out before the browser returned to Quillet Pro. Reopen sign-in "
                              "and approve the mail access in the browser. If it happens again, check the registered "
                              "redirect and allow the browser to return to Quillet Pro.");
    const auto* yahoo = failureAs<YahooDesktopOAuthException>(failure);
    // Only the short code is shown, not the exception's message. A failure of another type ends
    // with "mailbox_verification_failed."
    return QStringLiteral("Yahoo sign-in could not be completed. Check the public app client, registered redirect, "
                          "and Yahoo approval for mail-r/mail-w. Safe diagnostic: ")
           + (yahoo ? yahoo->code() : QStringLiteral("mailbox_verification_failed")) + QLatin1Char('.');
}

void AddAccountPageController::_cancelYahooOAuth()
{
    // A second press, or one after the sign-in has returned, does nothing.
    if (!_state.yahooSignInActive || !_signInCancellation || _signInCancellation->isCancelled())
        return;
    // The cancel offer is withdrawn and drawn before cancel() runs, so whatever the ending flow
    // sets comes last. Busy stays on until _connectWithProviderMfa handles the resulting failure.
    _state.yahooSignInActive = false;
    _state.progressMessage = QStringLiteral("Cancelling Yahoo sign-in\u2026");
    update();
    _signInCancellation->cancel();
}
