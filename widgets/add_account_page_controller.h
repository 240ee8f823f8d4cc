#pragma once

#include "core/clock.h"
#include "data/accounts/desktop_oauth.h"
#include "data/accounts/mail_account.h"
#include "data/accounts/mail_provider_presets.h"
#include "data/accounts/mail_settings_discovery.h"
#include "data/accounts/oauth_session.h"
#include "data/accounts/yahoo_desktop_oauth.h"
#include "data/mail/records/mail_verify_options.h"
#include "platform/secure_store.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class CpanelMailService;
class UiPort;

// How the home screen opens the add-account screen through the interaction
// port's page registry:
//
//   ui.pushPage<MailAccount>(addAccountPageName, AddAccountPageArguments{account, service})
//
// completes with the verified account, or none when the user left the page.
// With no account it adds one, with an account it edits that account's
// servers. The page stores nothing but a provider sign-in's OAuth session;
// the caller stores the returned account, through `keep` while the page is
// still open when it gives one.
inline const QString addAccountPageName = QStringLiteral("add-account");

// The caller's storing of a verified account before the page closes. A failure
// keeps the page open as typed, showing friendlyMailError of it.
using AddAccountKeep = std::function<QCoro::Task<void>(MailAccount account)>;

struct AddAccountPageArguments {
    std::optional<MailAccount> account;                // none: add mode
    std::shared_ptr<const CpanelMailService> service;  // the shared service; none: the page makes one
    AddAccountKeep keep;                               // none: the caller stores what the page returns
};

// What the add-account screen reaches outside itself. Every empty member is
// the real one: the given mail service's verify (a new service when none is
// given), settings discovery (its whole limit on `timers`), the provider
// sign-in and Google identity of OAuthMailAuth, the process's OAuth session
// store, the system browser and the system timers. Tests replace what a real
// peer will not do on cue.
struct AddAccountServices {
    using Verify = std::function<QCoro::Task<MailAccount>(MailAccount account, MailVerifyOptions options)>;
    using Discover = std::function<QCoro::Task<std::optional<DiscoveredMailConfig>>(QString address)>;
    using SignIn = std::function<QCoro::Task<OAuthSession>(QString providerId, QString addressHint,
                                                           std::optional<YahooOAuthCancellation> cancellation)>;
    using AccountEmail = std::function<QCoro::Task<QString>(QString accessToken)>;

    std::shared_ptr<const CpanelMailService> service;
    Verify verify;
    Discover discover;
    SignIn signIn;
    AccountEmail googleAccountEmail;
    SecureStorePtr sessionStore;
    BrowserLauncher openUrl;
    ITimerSource* timers = nullptr;
    AddAccountKeep keep;  // no default: none means the caller stores the result

    // The same with every empty member filled in.
    AddAccountServices resolved() const;
};

// What the server settings form shows, worked out from the state; the view
// only maps it onto its controls.
struct AddAccountForm {
    struct ProviderItem {
        QString id;
        QString label;
    };

    QString title;                          // the title bar
    bool providerCards = false;             // edit mode
    QString googleCardTitle;
    QString googleCardSubtitle;
    bool emailSummary = false;              // add mode
    QString providerName;                   // under the summary's address
    std::optional<QString> signInButton;    // "Sign in with Google" / "Continue with Microsoft"
    bool yahooCard = false;
    bool yahooSignInButton = false;         // else the configuration hint
    bool gmailGuidance = false;
    bool passwordBlock = false;
    QString passwordLabel;
    std::optional<QString> passwordGuidance;
    std::optional<QString> passwordHelpLink;
    bool googleOAuthHint = false;
    bool outlookUnavailable = false;
    bool moreOptionsSection = false;
    QList<ProviderItem> providerItems;
    bool googleAppPasswordSwitch = false;
    bool googleAppPasswordGuidance = false;
    bool discoveryButtons = false;          // "Find verified settings", "Suggest mail hostname"
    bool advancedToggleEnabled = false;
    QString advancedSubtitle;
    bool manualFields = false;              // else the line about automatic settings
    bool errorBox = false;
    QString errorTitle;  // "Connection could not be verified", or that the account could not be saved
    QString errorHelp;   // empty: none
    bool verifyButton = false;
    QString verifyLabel;
    // Where the password goes when the preset's servers are used (hand-entered
    // ones are in their fields); none when nothing would be verified.
    std::optional<QString> serverSummary;
};

// The add-account screen's behaviour, without widgets: the e-mail-first step,
// the server settings form with password verification, and the provider
// sign-in road. The page (AddAccountPage) renders the state and forwards input.
//
// Add mode starts without an account; edit mode with the account whose
// servers change. The result, emitted once through completed(), is the account
// as verify returned it. The page stores nothing but the OAuth session of a
// successful provider sign-in. After every wait the controller checks that the
// page is still shown (not disposed, not destroyed) and otherwise drops what
// arrived.
class AddAccountPageController : public QObject {
    Q_OBJECT
public:
    struct State {
        QString email;
        QString password;
        QString imapHost;
        QString smtpHost;
        QString imapPort = QStringLiteral("993");
        QString smtpPort = QStringLiteral("465");
        QString providerId = QStringLiteral("rudodizo");
        bool showMoreOptions = false;
        bool manualOverride = false;
        bool useGoogleAppPassword = false;
        bool smtpStartTls = false;
        bool obscurePassword = true;
        bool busy = false;
        bool completed = false;
        bool findingSettings = false;
        bool emailStepDone = false;
        bool yahooSignInActive = false;
        QString progressMessage = QStringLiteral("Connecting securely\u2026");
        std::optional<QString> error;
    };

    // How long the browser sign-in may take before it is given up.
    static constexpr std::chrono::seconds signInLimit{180};

    AddAccountPageController(std::optional<MailAccount> account, UiPort* ui, AddAccountServices services,
                             QObject* parent = nullptr);
    ~AddAccountPageController() override;

    const State& state() const { return _state; }
    const std::optional<MailAccount>& account() const { return _account; }
    bool isEditMode() const { return _account.has_value(); }
    // Not disposed: results of waits are still applied.
    bool isShown() const { return !_disposed; }

    // Sign-in for the provider is supported and configured in this installation.
    static bool _oauthAvailable(const QString& providerId);

    // Which face shows, and what the overlay over it shows.
    bool showsEmailStep() const { return !isEditMode() && !_state.emailStepDone; }
    bool overlayBusy() const;
    QString overlayMessage() const;
    bool overlayOffersCancel() const { return _state.yahooSignInActive; }
    // The e-mail step's Google button.
    bool offersEmailStepGoogle() const;
    AddAccountForm form() const;

    // Input.
    void setEmail(const QString& text);
    void setPassword(const QString& text);
    void setImapHost(const QString& text);
    void setSmtpHost(const QString& text);
    void setImapPort(const QString& text);
    void setSmtpPort(const QString& text);
    void toggleObscurePassword();
    void toggleMoreOptions();
    void setManualOverride(bool on);
    void setUseGoogleAppPassword(bool on);
    // 465 and 587 follow the switch; any other port stays as typed.
    void setSmtpStartTls(bool on);
    // "Advanced IMAP / SMTP setup" on the e-mail step.
    void chooseAdvancedSetup();
    // "Change" on the form: back to the e-mail step.
    void changeEmail();
    void suggestMailHostname();
    // The provider menu.
    void chooseProviderFromMenu(const QString& providerId);

    void _choosePreset(const QString& providerId, std::optional<bool> showMoreOptions = std::nullopt);
    QCoro::Task<void> _continueFromEmail();
    QCoro::Task<void> _findMailSettings();
    QCoro::Task<void> _submit();
    // A provider card: choose it and, where available, sign in (not awaited).
    void _quickConnect(const QString& providerId);
    // The e-mail step's "Sign in with Google" (the sign-in is not awaited).
    void signInWithGoogleFromEmailStep();
    QCoro::Task<void> _connectWithProviderMfa();
    void _cancelYahooOAuth();
    QCoro::Task<void> _openOfficialProviderHelp();
    QCoro::Task<void> openGoogleSignInHelp();

    // The page is gone: later results are dropped and a running sign-in is
    // cancelled (its receiver closes). Called when the page closes.
    void dispose();

    static QString googleSignInHelpUrl();
    // Only an https address with a host is handed to the browser.
    static bool isOpenableHelpUrl(const QString& url);

Q_SIGNALS:
    void changed();
    // The page pops with this account.
    void completed(const MailAccount& account);

private:
    static bool gone(const QPointer<AddAccountPageController>& self) { return !self || self->_disposed; }
    void update();
    void fillDiscovered(const DiscoveredMailConfig& found);
    QCoro::Task<OAuthSession> signInWithinLimit(QString providerId, QString address,
                                                YahooOAuthCancellation cancellation);
    QCoro::Task<void> openHelp(QString url, bool reportFailure);
    // The caller's keep of a verified account; the failure's text when it failed.
    QCoro::Task<std::optional<QString>> keepVerified(MailAccount account);
    // A verified account that could not be kept: the form stays as typed, with why.
    void showNotKept(const QString& text);
    QString sessionNotSavedText(const QString& providerId, std::exception_ptr failure,
                                std::optional<MicrosoftImapPhase> phase) const;
    QString signInFailureText(const QString& providerId, std::exception_ptr failure,
                              std::optional<MicrosoftImapPhase> phase, bool verificationBegun, bool verified,
                              bool cancelled) const;

    std::optional<MailAccount> _account;
    UiPort* _ui;
    AddAccountServices _services;
    State _state;
    std::optional<YahooOAuthCancellation> _signInCancellation;
    std::optional<QString> _notKept;  // the text of the last verified account that could not be kept
    bool _disposed = false;
};
