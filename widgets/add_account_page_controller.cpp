// The add-account screen's state, its two modes, the e-mail-first step,
// settings discovery and the server settings form.

#include "widgets/add_account_page_controller.h"

#include "core/async.h"
#include "core/errors.h"
#include "data/accounts/oauth_mail_auth.h"
#include "data/diagnostics/mail_diagnostics.h"
#include "data/mail/service/cpanel_mail_service.h"
#include "data/mail/service/friendly_mail_error.h"
#include "ui/ui_port.h"
#include "widgets/add_account_providers.h"

#include <QUrl>

namespace {

// Holds the state behind the add-account page and decides what each step does. Setters change that
// state and call update(), which tells the view to redraw; form() derives from it what the server
// form shows. An address entered first either selects a known provider or starts discovery, and
// both lead to the form or straight to a provider sign-in. _submit() verifies the account, hands
// it to the keep service and then emits completed. Work that waits holds a QPointer to the
// controller and checks gone() before touching it again, since the page may close meanwhile.
const QString& kRudodizo = addaccount::rudodizo;
const QString& kGmail = addaccount::gmail;
const QString& kOutlook = addaccount::outlook;
const QString& kYahoo = addaccount::yahoo;
const QString& kMailcom = addaccount::mailcom;
const QString& kOther = addaccount::other;

MailProviderPreset presetOf(const QString& providerId)
{
    // An unknown id falls back to the last preset in the list, so callers get a usable preset
    // without checking.
    return mailProviderPresetById(providerId).value_or(mailProviderPresets().back());
}

// Providers for which Continue on the e-mail step goes straight to a sign-in, provided
// _oauthAvailable() agrees.
bool isSignInProvider(const QString& providerId)
{
    return providerId == kGmail || providerId == kOutlook || providerId == kYahoo;
}

}  // namespace

// Fills each service left empty with the real one and keeps those given. The order matters: verify
// captures the service and discover the timers, so both must be settled first. With just a service
// given, for example, verify calls that service while discovery, sign-in and the rest use their
// defaults.
AddAccountServices AddAccountServices::resolved() const
{
    AddAccountServices out = *this;
    if (!out.timers)
        out.timers = &systemTimers();
    if (!out.service)
        out.service = std::make_shared<const CpanelMailService>();
    if (!out.verify)
        out.verify = [service = out.service](MailAccount account, MailVerifyOptions options) {
            return service->verify(std::move(account), std::move(options));
        };
    if (!out.discover)
        out.discover = [timers = out.timers](QString address) {
            return discoverProviderSettings(std::move(address), *timers);
        };
    if (!out.signIn)
        out.signIn = [](QString providerId, QString hint, std::optional<YahooOAuthCancellation> cancellation) {
            return OAuthMailAuth::signIn(std::move(providerId), std::move(hint), std::move(cancellation));
        };
    if (!out.googleAccountEmail)
        out.googleAccountEmail = [](QString token) { return OAuthMailAuth::googleAccountEmail(std::move(token)); };
    if (!out.sessionStore)
        out.sessionStore = OAuthMailAuth::defaultStore();
    if (!out.openUrl)
        out.openUrl = [](QUrl url) { return launchInSystemBrowser(std::move(url)); };
    return out;
}

// Without an account the controller starts in add mode with the default state. With one it is in
// edit mode, and the state is filled from the stored settings. Nothing is emitted here, so the
// view must draw once by itself.
AddAccountPageController::AddAccountPageController(std::optional<MailAccount> account, UiPort* ui,
                                                   AddAccountServices services, QObject* parent)
    : QObject(parent), _account(std::move(account)), _ui(ui), _services(services.resolved())
{
    if (!_account)
        return;
    // Edit mode: the stored servers, as the account connects to them.
    const MailAccount& stored = *_account;
    _state.email = stored.email();
    _state.password = stored.password();
    const bool custom = stored.useCustomServer();
    _state.imapHost = stored.effectiveImapHost();
    _state.smtpHost = stored.effectiveSmtpHost();
    _state.imapPort = QString::number(stored.effectiveImapPort());
    _state.smtpPort = QString::number(stored.effectiveSmtpPort());
    _state.smtpStartTls = stored.effectiveSmtpStartTls();

    // The IMAP port counts too: a preset always means 993, and showing a custom
    // port as the preset would reset it on the next save.
    const MailProviderPreset preset = presetForEmail(stored.email());
    // All six conditions must hold for the account to count as the preset. With the preset's hosts
    // but IMAP port 143, matches is false and the account opens as "other" with 143 in the
    // hand-entered fields.
    const bool matches = preset.id != kOther && _state.imapHost == preset.imapHost
                         && _state.smtpHost == preset.smtpHost && _state.imapPort == QStringLiteral("993")
                         && _state.smtpPort == QString::number(preset.smtpPort)
                         && _state.smtpStartTls == preset.smtpStartTls;
    // Three cases: no custom server gives kRudodizo, whatever the address; custom servers equal to
    // the preset give that preset; other custom servers give kOther. Only the last opens the
    // manual fields and the options section, so the stored values are in view.
    _state.providerId = !custom ? kRudodizo : (matches ? preset.id : kOther);
    _state.manualOverride = custom && !matches;
    _state.showMoreOptions = custom && !matches;
}

AddAccountPageController::~AddAccountPageController() { dispose(); }

// May be called repeatedly: the page's finished signal, the page's destructor and this object's
// destructor all lead here.
void AddAccountPageController::dispose()
{
    if (_disposed)
        return;
    // Set before cancelling, so that update() stays silent if the cancellation leads back into
    // this object.
    _disposed = true;
    // Any sign-in still waiting ends here and frees its loopback port.
    if (_signInCancellation)
        _signInCancellation->cancel();
}

// Every state change is announced through here. After dispose() the state may still change, but
// the view hears nothing of it.
void AddAccountPageController::update()
{
    if (!_disposed)
        Q_EMIT changed();
}

// Knowing how to sign in to a provider is not enough; its setup must also be configured. Callers
// use the answer both to offer a sign-in button and to decide whether to start one.
bool AddAccountPageController::_oauthAvailable(const QString& providerId)
{
    if (!OAuthMailAuth::supportsProvider(providerId))
        return false;
    const std::optional<OAuthProviderSetup> setup = OAuthProviderSetup::forProvider(providerId);
    return setup && setup->isConfigured();
}

bool AddAccountPageController::overlayBusy() const
{
    // On the form, discovery does not raise the overlay; only a running verification or sign-in,
    // marked by busy, does.
    return showsEmailStep() ? (_state.findingSettings || _state.busy) : _state.busy;
}

QString AddAccountPageController::overlayMessage() const
{
    // Discovery on the e-mail step has its own text. Otherwise the last progressMessage is
    // returned, which may be left over from an earlier run and matters only while the overlay is
    // busy.
    if (showsEmailStep() && _state.findingSettings)
        return QStringLiteral("Checking secure mail settings\u2026");
    return _state.progressMessage;
}

bool AddAccountPageController::offersEmailStepGoogle() const
{
    // The address is judged without its surrounding blanks, while the state keeps it as typed. The
    // button thus appears as soon as a complete Gmail address is in the field.
    const QString address = trimmedMailText(_state.email);
    return isValidMailAddress(address) && presetForEmail(address).id == kGmail && _oauthAvailable(kGmail);
}

// Works out everything the form shows from the state and the chosen preset, and changes nothing.
// Flags and texts not set here keep the defaults of AddAccountForm, so an empty text such as
// signInButton means there is nothing to show.
AddAccountForm AddAccountPageController::form() const
{
    const State& s = _state;
    const QString& id = s.providerId;
    const MailProviderPreset preset = presetOf(id);
    const bool gmailSignIn = _oauthAvailable(kGmail);
    AddAccountForm f;
    f.title = isEditMode() ? QStringLiteral("Edit mail server settings") : QStringLiteral("Connect account");
    f.providerCards = isEditMode();
    f.googleCardTitle = gmailSignIn ? QStringLiteral("Google") : QStringLiteral("Google (Gmail)");
    f.googleCardSubtitle = gmailSignIn ? QStringLiteral("Gmail \u00b7 Google Workspace")
                                       : QStringLiteral("Official Google sign-in required");
    f.emailSummary = !isEditMode();
    f.providerName = preset.name;
    // Yahoo is left out because its sign-in button sits on its own card, set just below.
    if (_oauthAvailable(id) && id != kYahoo) {
        if (id == kGmail)
            f.signInButton = QStringLiteral("Sign in with Google");
        else if (id == kOutlook)
            f.signInButton = QStringLiteral("Continue with Microsoft");
    }
    // For Yahoo, this card and the password block exclude each other: manual override off shows
    // the card, on shows the password field.
    f.yahooCard = id == kYahoo && !s.manualOverride;
    f.yahooSignInButton = f.yahooCard && _oauthAvailable(kYahoo);
    f.gmailGuidance = id == kGmail;
    // Hidden wherever a password would not be used. Gmail shows it only with the app-password
    // switch on, Yahoo only with manual override, Outlook in no case; the other providers show it
    // throughout.
    f.passwordBlock = !(id == kOutlook || (id == kGmail && !s.useGoogleAppPassword) || (id == kYahoo && !s.manualOverride));
    if (id == kYahoo)
        f.passwordLabel = QStringLiteral("Yahoo app password");
    else if (id == kMailcom)
        f.passwordLabel = QStringLiteral("mail.com password or app-specific password");
    else if (preset.usesAppPassword)
        f.passwordLabel = QStringLiteral("App password");
    else
        f.passwordLabel = QStringLiteral("Email password");
    if (id == kYahoo) {
        f.passwordGuidance = QStringLiteral("Yahoo needs an app password, not your regular account password.");
        f.passwordHelpLink = QStringLiteral("Get a Yahoo app password");
    } else if (id == kMailcom) {
        f.passwordGuidance = QStringLiteral("mail.com requires Premium for IMAP/SMTP. Enable POP3/IMAP in mailbox "
                                            "settings; with two-step verification, use an application-specific "
                                            "password.");
        f.passwordHelpLink = QStringLiteral("mail.com IMAP and app-password help");
    }
    f.googleOAuthHint = id == kGmail && !gmailSignIn;
    f.outlookUnavailable = id == kOutlook && !_oauthAvailable(kOutlook);
    // "Other" and manual override hold the section open, whatever toggleMoreOptions() has set,
    // because the fields they need are in it.
    f.moreOptionsSection = s.showMoreOptions || id == kOther || s.manualOverride;
    for (const MailProviderPreset& item : mailProviderPresets()) {
        // A sign-in-only provider without its sign-in is left out, unless it is
        // the one chosen (the menu then still names it).
        const bool unusable = item.offersOAuth && !item.usesAppPassword && !_oauthAvailable(item.id);
        if (unusable && item.id != id)
            continue;
        QString label = item.name;
        if (item.id == kYahoo || item.id == kGmail)
            label += QStringLiteral(" \u00b7 OAuth / Advanced app password");
        f.providerItems.append({item.id, label});
    }
    f.googleAppPasswordSwitch = id == kGmail;
    f.googleAppPasswordGuidance = id == kGmail && s.useGoogleAppPassword;
    f.discoveryButtons = id == kOther;
    // Follows the conditions under which setManualOverride() refuses a change, so the switch is
    // not offered when it would do nothing.
    f.advancedToggleEnabled = !s.busy && id != kOther;
    if (id == kOther)
        f.advancedSubtitle = QStringLiteral("Required for custom domains and cPanel hosts.");
    else if (s.manualOverride)
        f.advancedSubtitle = QStringLiteral("Manual override is enabled for this provider.");
    else
        f.advancedSubtitle = QStringLiteral("Off: use this provider\u2019s built-in official server settings.");
    f.manualFields = s.manualOverride;
    f.errorBox = s.error.has_value();
    // A verified account the store could not keep is no connection problem.
    const bool notKept = s.error && s.error == _notKept;
    f.errorTitle = notKept ? QStringLiteral("The account could not be saved")
                           : QStringLiteral("Connection could not be verified");
    if (!notKept)
        f.errorHelp = providerConnectionHelp(id);
    // Yahoo keeps the button even without manual override; _submit() then answers with an
    // explanation of what to do instead.
    f.verifyButton = !(id == kOutlook || (id == kGmail && !s.useGoogleAppPassword));
    // Shown only when the preset's own servers will be used; with manual override the fields
    // themselves show them. A preset with SMTP port 587 and STARTTLS ends in "(SMTP, port 587,
    // STARTTLS)", one with 465 and no STARTTLS in "(SMTP, port 465, TLS)".
    if (f.verifyButton && f.passwordBlock && !s.manualOverride && !preset.imapHost.isEmpty())
        f.serverSummary = QStringLiteral("Verifies with %1 (IMAP, port 993, TLS) and %2 (SMTP, port %3, %4).")
                              .arg(preset.imapHost, preset.smtpHost, QString::number(preset.smtpPort),
                                   preset.smtpStartTls ? QStringLiteral("STARTTLS") : QStringLiteral("TLS"));
    f.verifyLabel = s.busy ? QStringLiteral("Testing secure connection\u2026")
                           : (isEditMode() ? QStringLiteral("Verify and save server settings")
                                           : QStringLiteral("Verify and connect"));
    return f;
}

// --- input

void AddAccountPageController::setEmail(const QString& text)
{
    // Setting the same text again must not clear an error that still applies, nor cause a redraw.
    if (_state.email == text)
        return;
    _state.email = text;
    _state.error.reset();
    update();
}

// Leaves a shown error in place, unlike setEmail(), so the user can still read it while typing
// another password. The host and port setters do the same.
void AddAccountPageController::setPassword(const QString& text)
{
    _state.password = text;
    update();
}

void AddAccountPageController::setImapHost(const QString& text)
{
    _state.imapHost = text;
    update();
}

void AddAccountPageController::setSmtpHost(const QString& text)
{
    _state.smtpHost = text;
    update();
}

void AddAccountPageController::setImapPort(const QString& text)
{
    _state.imapPort = text;
    update();
}

void AddAccountPageController::setSmtpPort(const QString& text)
{
    _state.smtpPort = text;
    update();
}

void AddAccountPageController::toggleObscurePassword()
{
    _state.obscurePassword = !_state.obscurePassword;
    update();
}

void AddAccountPageController::toggleMoreOptions()
{
    if (_state.busy)
        return;
    _state.showMoreOptions = !_state.showMoreOptions;
    update();
}

// Only switches between preset and hand-entered servers. The values in the fields stay, so turning
// it off and on again brings them back.
void AddAccountPageController::setManualOverride(bool on)
{
    // "other" has nothing but hand-entered servers.
    if (_state.busy || _state.providerId == kOther)
        return;
    _state.manualOverride = on;
    _state.error.reset();
    update();
}

void AddAccountPageController::setUseGoogleAppPassword(bool on)
{
    if (_state.busy)
        return;
    _state.useGoogleAppPassword = on;
    // A Google app password and a normal password are not interchangeable, so what was typed for
    // one way of signing in is not carried to the other.
    _state.password.clear();
    _state.error.reset();
    update();
}

void AddAccountPageController::setSmtpStartTls(bool on)
{
    const QString port = trimmedMailText(_state.smtpPort);
    // Only the two standard ports follow the switch: 465 becomes 587 when it goes on, and 587
    // becomes 465 when it goes off. A custom port such as 2525 is left alone.
    if (port == QStringLiteral("465") || port == QStringLiteral("587"))
        _state.smtpPort = on ? QStringLiteral("587") : QStringLiteral("465");
    _state.smtpStartTls = on;
    _state.error.reset();
    update();
}

// Goes to the form without _choosePreset(), so the address and any servers already in the state
// are kept for the user to edit.
void AddAccountPageController::chooseAdvancedSetup()
{
    _state.emailStepDone = true;
    _state.providerId = kOther;
    _state.manualOverride = true;
    _state.showMoreOptions = true;
    // What the e-mail step said of the address does not belong on the form.
    _state.error.reset();
    update();
}

// Returns to the e-mail step. The provider chosen before stays in the state until Continue chooses
// again.
void AddAccountPageController::changeEmail()
{
    if (_state.busy)
        return;
    _state.emailStepDone = false;
    _state.error.reset();
    update();
}

// Uses one suggested name for both IMAP and SMTP and leaves the ports as they are. An address that
// yields no suggestion changes nothing.
void AddAccountPageController::suggestMailHostname()
{
    const std::optional<QString> host = suggestedMailHost(_state.email);
    if (!host)
        return;
    _state.manualOverride = true;
    _state.imapHost = *host;
    _state.smtpHost = *host;
    update();
}

void AddAccountPageController::chooseProviderFromMenu(const QString& providerId)
{
    // Choosing the current provider again is ignored, because _choosePreset() would wipe the
    // password and reset the servers.
    if (_state.busy || providerId == _state.providerId)
        return;
    _choosePreset(providerId, true);
}

// Puts the state into a fresh start for one provider: password, error and app-password switch are
// cleared, and servers come from the preset. The address is kept. An unknown id changes nothing.
// Call it before setting flags that should survive, such as findingSettings or a new error.
void AddAccountPageController::_choosePreset(const QString& providerId, std::optional<bool> showMoreOptions)
{
    const std::optional<MailProviderPreset> preset = mailProviderPresetById(providerId);
    if (!preset)
        return;
    _state.providerId = preset->id;
    _state.password.clear();
    _state.useGoogleAppPassword = false;
    // Callers may decide this themselves: Continue passes false, the menu true. Without a value,
    // it opens for "other" and for Yahoo, whose app-password route is under these options.
    _state.showMoreOptions = showMoreOptions.value_or(preset->id == kOther || preset->id == kYahoo);
    _state.manualOverride = preset->id == kOther;
    // Without manual override _submit() reads hosts and ports from the preset itself; these copies
    // are what the manual fields start from when the user turns it on.
    _state.imapHost = preset->imapHost;
    _state.smtpHost = preset->smtpHost;
    _state.smtpPort = QString::number(preset->smtpPort);
    _state.imapPort = QStringLiteral("993");
    // _submit() passes this flag on from the state even without manual override, so it has to
    // change together with the provider.
    _state.smtpStartTls = preset->smtpStartTls;
    _state.error.reset();
    update();
}

// Enters found servers as if typed by hand: with "other" and manual override set, _submit() reads
// them from these fields. It does not announce the change, so the caller must call update().
void AddAccountPageController::fillDiscovered(const DiscoveredMailConfig& found)
{
    _state.imapHost = found.imapHost;
    _state.smtpHost = found.smtpHost;
    _state.imapPort = QStringLiteral("993");
    _state.smtpPort = QString::number(found.smtpPort);
    _state.smtpStartTls = found.smtpStartTls;
    _state.providerId = kOther;
    _state.manualOverride = true;
}

// --- the e-mail step

QCoro::Task<void> AddAccountPageController::_continueFromEmail()
{
    if (_state.findingSettings || _state.busy)
        co_return;
    const QString address = trimmedMailText(_state.email);
    if (!isValidMailAddress(address)) {
        _state.error = QStringLiteral("Enter a valid email address.");
        update();
        co_return;
    }
    const QString id = presetForEmail(address).id;
    // Passing false keeps the options closed for a known provider. For "other", form() shows the
    // section anyway.
    _choosePreset(id, false);

    // The page may close during the wait and take this object with it. The pointer lives in the
    // coroutine and can still be asked afterwards.
    QPointer<AddAccountPageController> self(this);
    if (id == kOther) {
        _state.findingSettings = true;
        update();
        std::optional<DiscoveredMailConfig> found;
        try {
            found = co_await _services.discover(address);
        } catch (...) {
            // Discovery reports every failure as nothing found.
        }
        // Must come before any use of a member. If the page has closed, the result is dropped.
        if (gone(self))
            co_return;
        _state.findingSettings = false;
        // The form opens whatever discovery found, because that is where an error or the found
        // servers can be acted on.
        _state.emailStepDone = true;
        if (!found) {
            _state.manualOverride = true;
            _state.error = QStringLiteral("We could not find verified mail settings for this domain. Enter the server "
                                          "details from your email host under Advanced setup.");
        } else if (found->oauthOnly) {
            _state.manualOverride = true;
            _state.error = QStringLiteral("This provider requires secure OAuth sign-in. Choose it from provider "
                                          "options if available.");
        } else {
            // Shown in the form; nothing connects before the user verifies.
            fillDiscovered(*found);
        }
        update();
        co_return;
    }

    _state.emailStepDone = true;
    // Shows the form before the sign-in starts, so the user is already there if it fails or is
    // cancelled.
    update();
    if (isSignInProvider(id) && _oauthAvailable(id))
        co_await _connectWithProviderMfa();
}

// Chooses Gmail directly instead of deriving it from the address. The preset comes first because
// it clears the old password and error, and the sign-in is spawned because a slot cannot wait for
// it.
void AddAccountPageController::signInWithGoogleFromEmailStep()
{
    if (_state.busy)
        return;
    _choosePreset(kGmail);
    _state.emailStepDone = true;
    update();
    spawn(_connectWithProviderMfa());
}

// Discovery from the form. Unlike the e-mail step, it asks before replacing anything: until the
// user approves, the servers in the state stay as they were, and a failure changes only the error
// text.
QCoro::Task<void> AddAccountPageController::_findMailSettings()
{
    if (_state.findingSettings)
        co_return;
    if (!isValidMailAddress(_state.email)) {
        _state.error = QStringLiteral("Enter a valid email address first.");
        update();
        co_return;
    }
    _state.findingSettings = true;
    _state.error.reset();
    update();
    QPointer<AddAccountPageController> self(this);
    std::optional<DiscoveredMailConfig> found;
    try {
        found = co_await _services.discover(_state.email);
    } catch (...) {
    }
    if (gone(self))
        co_return;
    _state.findingSettings = false;
    if (!found) {
        _state.error = QStringLiteral("No verified secure settings found. Enter the IMAP/SMTP settings provided by "
                                      "your hosting company in Advanced setup.");
        update();
        co_return;
    }
    if (found->oauthOnly) {
        _state.error = QStringLiteral("This provider requires OAuth2. Automatic password login is not supported yet.");
        update();
        co_return;
    }
    // Ends the searching state in the view before the dialog opens, as the wait for the user's
    // answer can be long.
    update();

    const QString text = QStringLiteral("From ") + found->source + QStringLiteral(":\n\nIMAP: ") + found->imapHost
                         + QLatin1Char(':') + QString::number(found->imapPort) + QStringLiteral("\nSMTP: ")
                         + found->smtpHost + QLatin1Char(':') + QString::number(found->smtpPort) + QLatin1Char(' ')
                         + (found->smtpStartTls ? QStringLiteral("(STARTTLS)") : QStringLiteral("(TLS)"))
                         + QStringLiteral("\n\nOnly after you approve will Quillet Pro attempt a login to these "
                                          "exact hosts using encrypted connections.");
    const bool approved = co_await _ui->confirm(UiConfirmRequest{
        .title = QStringLiteral("Confirm discovered mail servers"),
        .text = text,
        .confirmLabel = QStringLiteral("Use settings"),
        .cancelLabel = QStringLiteral("Cancel"),
        .objectName = QStringLiteral("confirm-discovered-servers"),
    });
    // The dialog is a second wait, so the object has to be checked again. Declining leaves the
    // form as it was, with no error.
    if (!approved || gone(self))
        co_return;
    fillDiscovered(*found);
    _state.error.reset();
    update();
}

// --- the form

void AddAccountPageController::_quickConnect(const QString& providerId)
{
    if (_state.busy)
        return;
    // In edit mode the address is the account being edited and stays: the
    // sign-in must return that account.
    if (!isEditMode() && !_state.email.isEmpty()) {
        const QString typed = presetForEmail(_state.email).id;
        // Drops an address that plainly belongs elsewhere: a Gmail address is cleared when Yahoo
        // is chosen. An address on an unknown domain is kept, since such a domain may be hosted by
        // the chosen provider.
        if (typed != providerId && typed != kOther)
            _state.email.clear();
    }
    _choosePreset(providerId);
    if (_oauthAvailable(providerId))
        spawn(_connectWithProviderMfa());
}

// Verifies with a password, in this order: refuse providers that need a sign-in, check the input,
// verify with the server, have the account kept, then report completion. The early refusals return
// before busy is set, so they have nothing to undo.
QCoro::Task<void> AddAccountPageController::_submit()
{
    if (_state.busy)
        co_return;
    // Has no visible effect until busy is set further down, since the overlay shows it only then.
    _state.progressMessage = QStringLiteral("Checking your secure mail connection\u2026");
    const QString address = trimmedMailText(_state.email);
    const QString id = _state.providerId;

    if (id == kGmail && !_state.useGoogleAppPassword) {
        _state.error = QStringLiteral("Use Sign in with Google, or enable the Google app-password alternative under "
                                      "More sign-in options.");
        update();
        co_return;
    }
    if (id == kOutlook) {
        _state.error = QStringLiteral("Microsoft sign-in is not configured in this build yet.");
        update();
        co_return;
    }
    // Without manual override Yahoo has no password field, so the checks below could only complain
    // about a missing password. The text depends on whether the sign-in is available.
    if (id == kYahoo && !_state.manualOverride) {
        _state.error = _oauthAvailable(kYahoo)
                           ? QStringLiteral("Use Sign in with Yahoo. To use a Yahoo-generated app password instead, "
                                            "open More sign-in options and enable Advanced.")
                           : QStringLiteral("Yahoo OAuth is not configured in this build. Configure its public client "
                                            "and approved mail scopes, or open More sign-in options and enable "
                                            "Advanced to use a Yahoo app password.");
        update();
        co_return;
    }
    if (!isValidMailAddress(address) || _state.password.isEmpty()) {
        // A passing notice, not an error in the form: the state is unchanged, and an error box
        // already shown stays.
        _ui->notice(QStringLiteral("Enter a valid email address and password."));
        co_return;
    }

    const MailProviderPreset preset = presetOf(id);
    QString imapHost = preset.imapHost;
    QString smtpHost = preset.smtpHost;
    // Optional so that a port that cannot be read is carried to the check below as "no value"
    // instead of as some number.
    std::optional<int> imapPort = MailAccount::defaultImapPort;
    std::optional<int> smtpPort = preset.smtpPort;
    if (_state.manualOverride) {
        imapHost = trimmedMailText(_state.imapHost);
        smtpHost = trimmedMailText(_state.smtpHost);
        imapPort = validMailPort(trimmedMailText(_state.imapPort));
        smtpPort = validMailPort(trimmedMailText(_state.smtpPort));
    }
    // Preset and hand-entered values both pass through this check. It is also what makes
    // dereferencing the two ports below valid.
    if (!isValidMailServerHost(imapHost) || !isValidMailServerHost(smtpHost) || !imapPort || !smtpPort) {
        _state.error = QStringLiteral("Enter valid IMAP/SMTP hostnames and ports (1\u201365535). Use hostnames only, "
                                      "without https:// or :port.");
        update();
        co_return;
    }

    _state.busy = true;
    _state.error.reset();
    update();
    QPointer<AddAccountPageController> self(this);
    // The exception is kept so that it can be recorded and turned into text after the handler, on
    // the ordinary path.
    std::exception_ptr failure;
    std::optional<MailAccount> verified;
    try {
        const MailAccount account = mailAccountForProvider(_state.manualOverride, imapHost, *imapPort, smtpHost,
                                                           *smtpPort, _state.smtpStartTls, address, _state.password, id);
        verified = co_await _services.verify(account, MailVerifyOptions{});
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Recorded before the check for a closed page, so a failure is noted even if nobody is
        // left to see it.
        MailDiagnostics::recordLater(QStringLiteral("account_connect"), failure);
        if (gone(self))
            co_return;
        _state.error = friendlyMailError(failure);
        _state.busy = false;
        update();
        co_return;
    }
    // If the page closed during verification, the account is not kept, even though it was
    // verified.
    if (gone(self))
        co_return;
    // busy stays set throughout, so the overlay passes from checking to saving without the form
    // becoming usable in between.
    const std::optional<QString> notKept = co_await keepVerified(*verified);
    if (gone(self))
        co_return;
    if (notKept) {
        showNotKept(*notKept);
        co_return;
    }
    // busy is left set on success: a second submit is refused while the page reacts to completed
    // and closes.
    _state.completed = true;
    Q_EMIT completed(*verified);
}

// Stores the text twice so that form() can recognise this error and give it the title for an
// unsaved account. Clearing busy lets the user submit again.
void AddAccountPageController::showNotKept(const QString& text)
{
    _notKept = text;
    _state.error = text;
    _state.busy = false;
    update();
}

// Hands the account to the keep service and returns nothing on success, or the text to show on
// failure. Without such a service it counts as success, and the account goes out with completed
// alone.
QCoro::Task<std::optional<QString>> AddAccountPageController::keepVerified(MailAccount account)
{
    if (!_services.keep)
        co_return std::nullopt;
    // Held by the call: the page may close while the store waits (an unlock prompt).
    const AddAccountKeep keep = _services.keep;
    _state.progressMessage = QStringLiteral("Saving the account securely\u2026");
    update();
    std::exception_ptr failure;
    try {
        co_await keep(std::move(account));
    } catch (...) {
        failure = std::current_exception();
    }
    // From here on no member is used, because this object may be gone after the wait. The caller
    // checks that before it acts on the result.
    if (!failure)
        co_return std::nullopt;
    co_return friendlyMailError(failure);
}

// --- help pages

QString AddAccountPageController::googleSignInHelpUrl()
{
    return QStringLiteral("https://support.google.com/accounts/answer/185839");
}

QCoro::Task<void> AddAccountPageController::_openOfficialProviderHelp()
{
    // Passes on the task of openHelp() without being a coroutine itself. The address is copied
    // into that task, so the temporary preset may end here.
    return openHelp(presetOf(_state.providerId).helpUrl, true);
}

// A failure to open this page is not reported to the user.
QCoro::Task<void> AddAccountPageController::openGoogleSignInHelp() { return openHelp(googleSignInHelpUrl(), false); }

// Accepts an address only if it parses strictly, uses https and names a host. An empty text or an
// http address is refused, and openHelp() then does nothing.
bool AddAccountPageController::isOpenableHelpUrl(const QString& url)
{
    const QUrl address(url, QUrl::StrictMode);
    return address.isValid() && address.scheme() == QStringLiteral("https") && !address.host().isEmpty();
}

// The address is taken by value because the task can outlive the caller's string.
QCoro::Task<void> AddAccountPageController::openHelp(QString url, bool reportFailure)
{
    if (!isOpenableHelpUrl(url))
        co_return;
    const QUrl address(url, QUrl::StrictMode);
    QPointer<AddAccountPageController> self(this);
    bool opened = false;
    try {
        opened = co_await _services.openUrl(address);
    } catch (...) {
        opened = false;
    }
    // The gone() check comes before _ui is used, since _ui is a member and the page may have
    // closed while the browser was starting.
    if (!opened && reportFailure && !gone(self))
        _ui->notice(QStringLiteral("Could not open the official provider guide."));
}
