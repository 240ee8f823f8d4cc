// The add-account page's server settings form.

#include "widgets/add_account_page.h"

#include "ui/kit_drop_down.h"
#include "ui/kit_icons.h"
#include "ui/kit_switch.h"
#include "ui/kit_theme.h"
#include "ui/kit_widgets.h"
#include "ui/spinner.h"
#include "widgets/add_account_fields.h"
#include "widgets/quillet_brand_mark.h"

#include <QAction>
#include <QComboBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

// Wrapping lets long texts follow the column's width instead of setting it. The label has no
// parent yet; the layout it is added to hands it to that layout's widget. An empty key leaves it
// unnamed.
KitLabel* paragraph(const QString& text, const QString& key = {}, KitTone tone = KitTone::muted,
                    MailTextRole role = MailTextRole::bodyMedium)
{
    auto* label = new KitLabel(text, role, tone);
    if (!key.isEmpty())
        label->setObjectName(key);
    label->setWordWrap(true);
    return label;
}

KitLabel* heading(const QString& text, MailTextRole role = MailTextRole::titleSmall)
{
    auto* label = new KitLabel(text, role);
    label->setWordWrap(true);
    label->setProperty("kitWeight", QStringLiteral("bold"));
    return label;
}

// Installs the column as the owner's layout, so the owner must not have one already; widgets added
// to the column become the owner's children. Margins start at zero, and callers that draw a card
// set their own afterwards.
QVBoxLayout* stack(QWidget* owner, int spacing = 10)
{
    auto* column = new QVBoxLayout(owner);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing);
    return column;
}

}  // namespace

// Creates the form's widgets once, in the order they appear from top to bottom, and wires them to
// the controller. Texts and visibility that depend on the state are left to renderForm(), which is
// why several labels and buttons start out empty here. The returned scroll area has no parent yet,
// so the caller has to place it.
QWidget* AddAccountPage::buildForm()
{
    QVBoxLayout* column = nullptr;
    _formScroll = addAccountScrollingColumn(QStringLiteral("connect-form"), 520, column);
    AddAccountPageController* c = _controller;

    // The mode is read at build time: edit mode gets the provider cards and the other mode gets
    // the address summary. renderForm() therefore tests _cards and _summary before it touches
    // them, and a later change of mode would need a newly built form.
    if (c->isEditMode())
        buildProviderCards(column);

    if (!c->isEditMode()) {
        _summary = new KitCard;
        _summary->setObjectName(QStringLiteral("connect-email-summary"));
        auto* row = new QHBoxLayout(_summary);
        row->setContentsMargins(16, 12, 8, 12);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        // An address can be longer than the card is wide, so it goes into the eliding label, which
        // keeps the whole text in its tooltip.
        _summaryEmail = new AddAccountElidedLabel(QStringLiteral("connect-email-summary-address"));
        _summaryProvider = new KitLabel(QString(), MailTextRole::bodySmall, KitTone::muted);
        _summaryProvider->setObjectName(QStringLiteral("connect-email-summary-provider"));
        texts->addWidget(_summaryEmail);
        texts->addWidget(_summaryProvider);
        row->addLayout(texts, 1);
        _change = new KitButton(QStringLiteral("Change"), KitButtonKind::text);
        _change->setObjectName(QStringLiteral("connect-email-change"));
        connect(_change, &QPushButton::clicked, c, &AddAccountPageController::changeEmail);
        row->addWidget(_change, 0, Qt::AlignVCenter);
        column->addWidget(_summary);
    }

    // Built without a caption because renderForm() takes it from signInButton, which also decides
    // whether the button shows. It starts the same controller method as the Yahoo button below.
    _signIn = new KitButton(QString());
    _signIn->setObjectName(QStringLiteral("provider-mfa-sign-in"));
    connect(_signIn, &QPushButton::clicked, this, [this] { run(&AddAccountPageController::_connectWithProviderMfa); });
    column->addWidget(_signIn);

    _yahooCard = new KitCard;
    _yahooCard->setObjectName(QStringLiteral("yahoo-oauth-card"));
    {
        QVBoxLayout* inner = stack(_yahooCard, 8);
        inner->setContentsMargins(16, 14, 16, 14);
        inner->addWidget(heading(QStringLiteral("Sign in securely with Yahoo"), MailTextRole::titleMedium));
        inner->addWidget(paragraph(QStringLiteral("Yahoo\u2019s official sign-in opens in your system browser. Quillet "
                                                  "Pro uses a public OAuth client with PKCE and never asks for your "
                                                  "Yahoo password.")));
        _yahooSignIn = new KitButton(QStringLiteral("Sign in with Yahoo"));
        _yahooSignIn->setObjectName(QStringLiteral("yahoo-oauth-sign-in"));
        connect(_yahooSignIn, &QPushButton::clicked, this,
                [this] { run(&AddAccountPageController::_connectWithProviderMfa); });
        inner->addWidget(_yahooSignIn);
        // Stands in for the button above: renderForm() shows one or the other inside the card,
        // depending on yahooSignInButton.
        _yahooHint = paragraph(QStringLiteral("Yahoo OAuth is not enabled in this build yet. The app registration must "
                                              "include this platform redirect and Yahoo-approved mail-r/mail-w access."),
                               QStringLiteral("yahoo-oauth-configuration-hint"), KitTone::error);
        inner->addWidget(_yahooHint);
    }
    column->addWidget(_yahooCard);

    _gmailGuidance = new QWidget;
    _gmailGuidance->setObjectName(QStringLiteral("gmail-sign-in-guidance"));
    {
        QVBoxLayout* inner = stack(_gmailGuidance, 4);
        inner->addWidget(paragraph(QStringLiteral("Google offers the sign-in methods available for your account: "
                                                  "password, passkey, security key, phone approval or QR. Choose "
                                                  "\u201cTry another way\u201d on Google\u2019s screen when available.")));
        auto* help = new KitButton(QStringLiteral("Google sign-in help"), KitButtonKind::text, KitIcon::openInNew);
        help->setObjectName(QStringLiteral("google-sign-in-help"));
        connect(help, &QPushButton::clicked, this, [this] { run(&AddAccountPageController::openGoogleSignInHelp); });
        inner->addWidget(help, 0, Qt::AlignLeft);
    }
    column->addWidget(_gmailGuidance);

    _passwordBlock = new QWidget;
    _passwordBlock->setObjectName(QStringLiteral("connect-password-block"));
    {
        QVBoxLayout* inner = stack(_passwordBlock, 6);
        _password = new AddAccountTextField(QStringLiteral("connect-password"), QString(), QString());
        QLineEdit* input = _password->input();
        // These hints speak to input methods, asking them not to suggest, store or capitalise what
        // is typed. They do not mask the text on screen; that is the echo mode set in
        // renderForm().
        input->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText
                                   | Qt::ImhNoAutoUppercase);
        input->addAction(KitIcons::icon(KitIcon::lock, KitTheme::qcolor(KitTheme::instance().scheme().onSurfaceVariant), 20),
                         QLineEdit::LeadingPosition);
        // A button inside the field rather than a line-edit action, which Qt
        // leaves out of the Tab order and of what screen readers reach.
        _passwordVisibility = new KitIconButton(KitIcon::visibility, QStringLiteral("Show password"), input);
        _passwordVisibility->setObjectName(QStringLiteral("connect-password-visibility"));
        _passwordVisibility->setIconSize(QSize(20, 20));
        _passwordVisibility->setIconColor(KitTheme::qcolor(KitTheme::instance().scheme().onSurfaceVariant));
        // A layout set on the line edit itself keeps the button at the right edge at any width:
        // the stretch takes up the space to its left.
        auto* trailing = new QHBoxLayout(input);
        trailing->setContentsMargins(0, 0, 4, 0);
        trailing->addStretch();
        trailing->addWidget(_passwordVisibility);
        // Reserves the button's width plus the layout's right margin of 4, so a long password
        // scrolls beside the button and not beneath it; a hint of 32 reserves 36. It is read after
        // setIconSize() because a tool button's size hint follows its icon size.
        input->setTextMargins(0, 0, _passwordVisibility->sizeHint().width() + 4, 0);
        // The button changes nothing here by itself. It flips the flag in the controller, and
        // renderForm() then derives the echo mode, the icon and the tooltip from obscurePassword,
        // so the three cannot drift apart.
        connect(_passwordVisibility, &QToolButton::clicked, c, &AddAccountPageController::toggleObscurePassword);
        // textEdited reports the user's typing but not setText(). With textChanged, the text
        // written back by renderForm() would be sent to the controller again.
        connect(input, &QLineEdit::textEdited, c, &AddAccountPageController::setPassword);
        connect(input, &QLineEdit::returnPressed, this, [this] { run(&AddAccountPageController::_submit); });
        inner->addWidget(_password);
        _passwordGuidance = paragraph(QString(), QStringLiteral("provider-password-guidance"), KitTone::muted,
                                      MailTextRole::bodySmall);
        inner->addWidget(_passwordGuidance);
        _passwordHelp = new KitButton(QString(), KitButtonKind::text, KitIcon::openInNew);
        _passwordHelp->setObjectName(QStringLiteral("provider-app-password-help"));
        connect(_passwordHelp, &QPushButton::clicked, this,
                [this] { run(&AddAccountPageController::_openOfficialProviderHelp); });
        inner->addWidget(_passwordHelp, 0, Qt::AlignLeft);
    }
    column->addWidget(_passwordBlock);

    // This hint and the next one belong to different providers and are both created here;
    // renderForm() shows each by its own flag.
    _googleOAuthHint = paragraph(QStringLiteral("Google sign-in is not configured in this build. You can use a "
                                                "Google-generated app password under More sign-in options if your "
                                                "account is eligible. A regular Google password is not accepted."),
                                 QStringLiteral("provider-oauth-configuration-hint"));
    column->addWidget(_googleOAuthHint);
    _outlookUnavailable = paragraph(QStringLiteral("Microsoft sign-in is not configured in this build yet. This needs an "
                                                   "app registration update from Quillet Pro; your password is not the "
                                                   "cause."),
                                    QStringLiteral("provider-oauth-unavailable"));
    column->addWidget(_outlookUnavailable);

    _moreOptions = new KitButton(QStringLiteral("More sign-in options / advanced setup"), KitButtonKind::text,
                                 KitIcon::settings);
    _moreOptions->setObjectName(QStringLiteral("connect-more-options"));
    connect(_moreOptions, &QPushButton::clicked, c, &AddAccountPageController::toggleMoreOptions);
    column->addWidget(_moreOptions, 0, Qt::AlignLeft);

    // Adds its section to the same column, so the place of this call puts the section right under
    // the button that opens it.
    buildMoreOptions(column);

    _errorBox = new QFrame;
    _errorBox->setObjectName(QStringLiteral("connect-error-box"));
    _errorBox->setProperty("kitCard", QStringLiteral("tinted"));
    {
        QVBoxLayout* inner = stack(_errorBox, 6);
        inner->setContentsMargins(16, 14, 16, 14);
        _errorTitle = heading(QStringLiteral("Connection could not be verified"), MailTextRole::titleMedium);
        _errorTitle->setObjectName(QStringLiteral("connect-error-title"));
        // heading() has no tone parameter, so the error tone is set on the finished label. Its
        // text is a starting value that renderForm() replaces with errorTitle.
        KitTheme::setTone(_errorTitle, KitTone::error);
        inner->addWidget(_errorTitle);
        _errorText = paragraph(QString(), QStringLiteral("connect-error-text"), KitTone::normal);
        // Lets the user select the message with mouse or keyboard and copy it, for example into a
        // support request.
        _errorText->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        inner->addWidget(_errorText);
        _errorHelp = paragraph(QString(), QStringLiteral("connect-error-help"), KitTone::muted, MailTextRole::bodySmall);
        inner->addWidget(_errorHelp);
    }
    column->addWidget(_errorBox);

    _serverSummary = paragraph(QString(), QStringLiteral("connect-server-summary"), KitTone::muted,
                               MailTextRole::bodySmall);
    column->addWidget(_serverSummary);

    _verify = new KitButton(QString(), KitButtonKind::filled, KitIcon::lock);
    _verify->setObjectName(QStringLiteral("connect-verify"));
    {
        // The button paints its own icon and caption; this layout only lays the spinner over its
        // left side. While busy, renderForm() removes the icon and shows the spinner, so the two
        // do not appear together.
        auto* inside = new QHBoxLayout(_verify);
        inside->setContentsMargins(18, 0, 18, 0);
        _verifySpinner = new KitSpinner(18, 2.2);
        _verifySpinner->setObjectName(QStringLiteral("connect-verify-spinner"));
        _verifySpinner->setColor(KitTheme::qcolor(KitTheme::instance().scheme().onSurface));
        _verifySpinner->hide();
        inside->addWidget(_verifySpinner, 0, Qt::AlignVCenter);
        inside->addStretch(1);
    }
    // The same action as pressing Return in the password field, so both ways of submitting stay
    // alike.
    connect(_verify, &QPushButton::clicked, this, [this] { run(&AddAccountPageController::_submit); });
    column->addWidget(_verify);

    auto* footer = paragraph(QStringLiteral("Mail account passwords are stored in this device\u2019s secure vault and "
                                            "used only to connect directly to your selected mail provider."),
                             QStringLiteral("connect-form-footer"), KitTone::muted, MailTextRole::bodySmall);
    footer->setAlignment(Qt::AlignHCenter);
    column->addWidget(footer);
    // Takes up the spare height when the form is shorter than the viewport. Without it the layout
    // would spread that height among the widgets above.
    column->addStretch(1);
    return _formScroll;
}

// Called from buildForm() in edit mode and nowhere else in the form, before anything else is
// added, so the cards head the column. The cards pick a provider; the address below them is for
// display.
void AddAccountPage::buildProviderCards(QVBoxLayout* column)
{
    AddAccountPageController* c = _controller;
    _cards = new QWidget;
    _cards->setObjectName(QStringLiteral("connect-provider-cards"));
    QVBoxLayout* inner = stack(_cards, 10);
    inner->addWidget(heading(QStringLiteral("Connect an account"), MailTextRole::headlineSmall));
    inner->addWidget(paragraph(QStringLiteral("Choose your secure sign-in method")));
    inner->addSpacing(4);
    inner->addWidget(heading(QStringLiteral("Available sign-in options")));

    auto* mark = new QuilletBrandMark(36);
    _rudodizoCard = new AddAccountProviderCard(QStringLiteral("quick-provider-rudodizo"), mark, ActiveAppearance::orange());
    _rudodizoCard->setTexts(QStringLiteral("RudoDizo"), QStringLiteral("Preferred secure cPanel mailbox"));
    // The controller is the connection's context object, so Qt drops the connection when the
    // controller is destroyed and the captured pointer is not used after that.
    connect(_rudodizoCard, &AddAccountProviderCard::clicked, c, [c] { c->_quickConnect(QStringLiteral("rudodizo")); });
    inner->addWidget(_rudodizoCard);
    _googleCard = new AddAccountProviderCard(QStringLiteral("quick-provider-google"), googleGlyph(40), QColor(0xFF4285F4));
    // The id passed on is "gmail", although the card's key says "google". renderForm() compares
    // providerId with the same id to mark the card as selected, so the two places must change
    // together. The card's texts also come from there.
    connect(_googleCard, &AddAccountProviderCard::clicked, c, [c] { c->_quickConnect(QStringLiteral("gmail")); });
    inner->addWidget(_googleCard);
    inner->addSpacing(6);
    inner->addWidget(heading(QStringLiteral("Or connect with your email address")));
    _formEmail = new AddAccountTextField(QStringLiteral("connect-email"), QStringLiteral("Email address"),
                                         QStringLiteral("you@example.com"));
    // The field mirrors the address in the state. Being read-only, it needs no textEdited
    // connection, unlike the password and server fields.
    _formEmail->input()->setReadOnly(true);
    inner->addWidget(_formEmail);
    column->addWidget(_cards);
}

// Builds the section that the "More sign-in options" button opens, with its parts in visual order:
// provider menu, app password switch, discovery buttons, then the manual server fields or the line
// that replaces them. All are created up front and renderForm() picks what shows.
void AddAccountPage::buildMoreOptions(QVBoxLayout* column)
{
    AddAccountPageController* c = _controller;
    // On the page itself: the kit's inputs stand out from the page, not from a card.
    _moreSection = new QWidget;
    _moreSection->setObjectName(QStringLiteral("connect-more-section"));
    QVBoxLayout* inner = stack(_moreSection, 10);

    auto* menuLabel = new KitLabel(QStringLiteral("Email provider"), MailTextRole::labelLarge, KitTone::muted);
    inner->addWidget(menuLabel);
    _providerMenu = new KitDropDown(QStringLiteral("connect-provider-selector"));
    _providerMenu->setAccessibleName(QStringLiteral("Email provider"));
    menuLabel->setBuddy(_providerMenu);
    // activated is emitted for a choice made by the user and not when the index is set from code,
    // so filling the menu in renderForm() does not look like a new choice. The provider id travels
    // as item data, which keeps the visible label free to differ from it.
    connect(_providerMenu, &QComboBox::activated, this, [this](int index) {
        _controller->chooseProviderFromMenu(_providerMenu->itemData(index).toString());
    });
    inner->addWidget(_providerMenu);

    _googleAppPassword = new KitSwitchTile(QStringLiteral("Use a Google app password"),
                                           QStringLiteral("Advanced alternative for eligible accounts with 2-Step "
                                                          "Verification. Do not use your regular Google password."));
    _googleAppPassword->setObjectName(QStringLiteral("connect-google-app-password-alternative"));
    connect(_googleAppPassword, &KitSwitchTile::toggled, c, &AddAccountPageController::setUseGoogleAppPassword);
    inner->addWidget(_googleAppPassword);
    _googleAppPasswordGuidance = paragraph(QStringLiteral("Generate the app password in your Google Account security "
                                                          "settings. Some work, school, or Advanced Protection accounts "
                                                          "cannot use app passwords."),
                                           QStringLiteral("google-app-password-guidance"), KitTone::muted,
                                           MailTextRole::bodySmall);
    inner->addWidget(_googleAppPasswordGuidance);

    // The row puts its buttons under each other when their captions do not fit side by side. The
    // local pointer is used for addButton(); the member is there for renderForm() to show or hide
    // the row as a whole.
    auto* discovery = new AddAccountButtonRow(QStringLiteral("connect-discovery"));
    _discoveryRow = discovery;
    {
        _findSettings = new KitButton(QStringLiteral("Find verified settings"), KitButtonKind::tonal, KitIcon::search);
        _findSettings->setObjectName(QStringLiteral("connect-find-settings"));
        connect(_findSettings, &QPushButton::clicked, this, [this] { run(&AddAccountPageController::_findMailSettings); });
        discovery->addButton(_findSettings);
        _suggestHost = new KitButton(QStringLiteral("Suggest mail hostname"), KitButtonKind::outlined);
        _suggestHost->setObjectName(QStringLiteral("connect-suggest-host"));
        connect(_suggestHost, &QPushButton::clicked, c, &AddAccountPageController::suggestMailHostname);
        discovery->addButton(_suggestHost);
    }
    inner->addWidget(_discoveryRow);

    _advanced = new KitSwitchTile(QStringLiteral("Advanced IMAP / SMTP settings"));
    _advanced->setObjectName(QStringLiteral("connect-advanced-toggle"));
    connect(_advanced, &KitSwitchTile::toggled, c, &AddAccountPageController::setManualOverride);
    inner->addWidget(_advanced);

    _manualFields = new QWidget;
    _manualFields->setObjectName(QStringLiteral("connect-manual-servers"));
    {
        QVBoxLayout* fields = stack(_manualFields, 10);
        // Hostnames get a keyboard suited to URLs, without automatic capitals or word suggestions,
        // which would alter a name while it is typed.
        const auto hostField = [](const QString& key, const QString& label) {
            auto* field = new AddAccountTextField(key, label, QStringLiteral("mail.example.com"));
            field->input()->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase
                                                | Qt::ImhNoPredictiveText);
            return field;
        };
        // The hint asks on-screen keyboards for digits but does not filter a physical one, so the
        // text passed to the controller can hold other characters. The port shown as a hint is a
        // placeholder and not a value: a field left blank reads as an empty string, not as 993.
        const auto portField = [](const QString& key, const QString& label, const QString& hint) {
            auto* field = new AddAccountTextField(key, label, hint);
            field->input()->setInputMethodHints(Qt::ImhDigitsOnly);
            return field;
        };
        auto* incoming = new KitLabel(QStringLiteral("INCOMING MAIL \u00b7 IMAP"), MailTextRole::labelMedium, KitTone::accent);
        incoming->setProperty("kitWeight", QStringLiteral("bold"));
        fields->addWidget(incoming);
        _imapHost = hostField(QStringLiteral("connect-imap-host"), QStringLiteral("IMAP hostname"));
        fields->addWidget(_imapHost);
        _imapPort = portField(QStringLiteral("connect-imap-port"), QStringLiteral("IMAP port (implicit TLS)"),
                              QStringLiteral("993"));
        fields->addWidget(_imapPort);
        auto* outgoing = new KitLabel(QStringLiteral("OUTGOING MAIL \u00b7 SMTP"), MailTextRole::labelMedium, KitTone::accent);
        outgoing->setProperty("kitWeight", QStringLiteral("bold"));
        fields->addWidget(outgoing);
        _smtpHost = hostField(QStringLiteral("connect-smtp-host"), QStringLiteral("SMTP hostname"));
        fields->addWidget(_smtpHost);
        _smtpPort = portField(QStringLiteral("connect-smtp-port"), QStringLiteral("SMTP port"),
                              QStringLiteral("465 or 587"));
        fields->addWidget(_smtpPort);
        // The switch sets the STARTTLS flag and nothing else here; the port field next to it keeps
        // its text, so the subtitle names the usual port for each position.
        _startTls = new KitSwitchTile(QStringLiteral("Use STARTTLS for outgoing mail"),
                                      QStringLiteral("Off: implicit TLS (usually 465). On: STARTTLS (usually 587)."));
        _startTls->setObjectName(QStringLiteral("connect-starttls"));
        fields->addWidget(_startTls);
        fields->addWidget(paragraph(QStringLiteral("For Namecheap hosting, open cPanel \u2192 Server Information and copy "
                                                   "the current full server hostname. A previously saved hostname may "
                                                   "stop working after server migration. Use secure IMAP 993 and SMTP "
                                                   "465 (or 587 STARTTLS). Never disable certificate validation."),
                                    QStringLiteral("connect-manual-help"), KitTone::muted, MailTextRole::bodySmall));
        // The four inputs report each edit as raw text, so the controller's state holds what was
        // typed and renderForm() can write it back unchanged.
        connect(_imapHost->input(), &QLineEdit::textEdited, c, &AddAccountPageController::setImapHost);
        connect(_imapPort->input(), &QLineEdit::textEdited, c, &AddAccountPageController::setImapPort);
        connect(_smtpHost->input(), &QLineEdit::textEdited, c, &AddAccountPageController::setSmtpHost);
        connect(_smtpPort->input(), &QLineEdit::textEdited, c, &AddAccountPageController::setSmtpPort);
        connect(_startTls, &KitSwitchTile::toggled, c, &AddAccountPageController::setSmtpStartTls);
    }
    inner->addWidget(_manualFields);
    // The counterpart of the manual fields: renderForm() shows exactly one of the two, so the
    // section says either what to enter or that nothing needs entering.
    _automaticLine = paragraph(QStringLiteral("Provider settings are automatically configured with encrypted IMAP and "
                                              "SMTP."),
                               QStringLiteral("connect-automatic-settings"), KitTone::muted, MailTextRole::bodySmall);
    inner->addWidget(_automaticLine);
    column->addWidget(_moreSection);
}

// Brings the widgets in line with the controller's state; data runs one way, from state to widget.
// It may run at any time and repeatedly, so the setters used here must neither disturb the user's
// typing nor report back to the controller as if the user had acted. It relies on buildForm()
// having created the widgets.
void AddAccountPage::renderForm()
{
    const AddAccountPageController::State& s = _controller->state();
    const AddAccountForm f = _controller->form();
    const bool busy = s.busy;

    if (_cards) {
        _googleCard->setTexts(f.googleCardTitle, f.googleCardSubtitle);
        // Selection follows the provider id and not the last click. With an id other than these
        // two, neither card is selected.
        _rudodizoCard->setSelected(s.providerId == QStringLiteral("rudodizo"));
        _googleCard->setSelected(s.providerId == QStringLiteral("gmail"));
        _formEmail->setText(s.email);
    }
    if (_summary) {
        _summaryEmail->setFullText(s.email);
        _summaryProvider->setText(f.providerName);
        _change->setEnabled(!busy);
    }
    _signIn->setVisible(f.signInButton.has_value());
    // An absent caption becomes an empty string, which is not seen because the line above has
    // hidden the button. The same pattern serves the other optional texts below. The accessible
    // name is set along with the caption so that the two agree.
    _signIn->setText(f.signInButton.value_or(QString()));
    _signIn->setAccessibleName(f.signInButton.value_or(QString()));
    _signIn->setEnabled(!busy);
    _yahooCard->setVisible(f.yahooCard);
    _yahooSignIn->setVisible(f.yahooSignInButton);
    _yahooSignIn->setEnabled(!busy);
    // Both conditions are needed: with yahooCard true and yahooSignInButton false the hint shows,
    // with both true the button shows, and with yahooCard false neither is wanted.
    _yahooHint->setVisible(f.yahooCard && !f.yahooSignInButton);
    _gmailGuidance->setVisible(f.gmailGuidance);

    _passwordBlock->setVisible(f.passwordBlock);
    _password->setLabel(f.passwordLabel);
    // Goes through AddAccountTextField::setText(), which skips equal text. A letter typed in the
    // middle of the password comes back from the state unchanged and leaves the cursor where it
    // is.
    _password->setText(s.password);
    QLineEdit* input = _password->input();
    input->setEchoMode(s.obscurePassword ? QLineEdit::Password : QLineEdit::Normal);
    _passwordVisibility->setIconColor(KitTheme::qcolor(KitTheme::instance().scheme().onSurfaceVariant));
    // Icon and tooltip name what a click will do, not the present state: while the password is
    // hidden they offer to show it.
    _passwordVisibility->setKitIcon(s.obscurePassword ? KitIcon::visibility : KitIcon::visibilityOff);
    _passwordVisibility->setToolTip(s.obscurePassword ? QStringLiteral("Show password") : QStringLiteral("Hide password"));
    _passwordGuidance->setVisible(f.passwordGuidance.has_value());
    _passwordGuidance->setText(f.passwordGuidance.value_or(QString()));
    _passwordHelp->setVisible(f.passwordHelpLink.has_value());
    _passwordHelp->setText(f.passwordHelpLink.value_or(QString()));
    _passwordHelp->setAccessibleName(f.passwordHelpLink.value_or(QString()));

    _googleOAuthHint->setVisible(f.googleOAuthHint);
    _outlookUnavailable->setVisible(f.outlookUnavailable);
    _moreOptions->setEnabled(!busy);
    _moreOptions->setKitIcon(s.showMoreOptions ? KitIcon::expandLess : KitIcon::settings);

    _moreSection->setVisible(f.moreOptionsSection);
    {
        // clear(), addItem() and setCurrentIndex() can each change the current index and emit
        // signals. The blocker silences the menu until the end of this block.
        const QSignalBlocker quiet(_providerMenu);
        // Compares the number of items and the ids in order: a list of a, b against b, a is
        // rebuilt, while an equal list is left alone. Labels are not compared, so a new label
        // under an unchanged id would not reach the menu.
        bool same = _providerMenu->count() == f.providerItems.size();
        for (qsizetype i = 0; same && i < f.providerItems.size(); ++i)
            same = _providerMenu->itemData(int(i)).toString() == f.providerItems[i].id;
        if (!same) {
            _providerMenu->clear();
            for (const AddAccountForm::ProviderItem& item : f.providerItems)
                _providerMenu->addItem(item.label, item.id);
        }
        // Set after any rebuild because clear() loses the selection. An id that is not in the list
        // gives -1 from findData(), which leaves the menu with nothing selected.
        _providerMenu->setCurrentIndex(_providerMenu->findData(s.providerId));
    }
    _providerMenu->setEnabled(!busy);
    _googleAppPassword->setVisible(f.googleAppPasswordSwitch);
    _googleAppPassword->setChecked(s.useGoogleAppPassword);
    _googleAppPassword->setEnabled(!busy);
    _googleAppPasswordGuidance->setVisible(f.googleAppPasswordGuidance);
    _discoveryRow->setVisible(f.discoveryButtons);
    // Depends on findingSettings and not on busy, because the search has a progress state of its
    // own, shown in the caption and the icon below.
    _findSettings->setEnabled(!s.findingSettings);
    _findSettings->setText(s.findingSettings ? QStringLiteral("Finding mail settings\u2026")
                                             : QStringLiteral("Find verified settings"));
    _findSettings->setKitIcon(s.findingSettings ? KitIcon::hourglass : KitIcon::search);
    _advanced->setChecked(s.manualOverride);
    _advanced->setEnabled(f.advancedToggleEnabled);
    _advanced->setSubtitle(f.advancedSubtitle);
    _manualFields->setVisible(f.manualFields);
    // Like the password, these four skip equal text, and setting them emits no textEdited, so
    // values found by a search can fill the fields without being reported as typed.
    _imapHost->setText(s.imapHost);
    _imapPort->setText(s.imapPort);
    _smtpHost->setText(s.smtpHost);
    _smtpPort->setText(s.smtpPort);
    _startTls->setChecked(s.smtpStartTls);
    _automaticLine->setVisible(!f.manualFields);

    _errorBox->setVisible(f.errorBox);
    // An absent error clears the text, so an old message does not linger in the hidden box.
    _errorText->setText(s.error.value_or(QString()));
    _errorTitle->setText(f.errorTitle);
    _errorHelp->setText(f.errorHelp);
    _errorHelp->setVisible(!f.errorHelp.isEmpty());
    // A new error is brought into view once the form has its new layout.
    if (s.error && s.error != _shownError) {
        // The call below is queued and runs after this function has returned. The guard lets it
        // notice that the page is gone by then.
        QPointer<AddAccountPage> self(this);
        QMetaObject::invokeMethod(
            this,
            [self] {
                // The error may have been cleared between queuing and running, and a hidden box
                // has no useful place to scroll to.
                if (!self || !self->_errorBox->isVisible())
                    return;
                // The button to try again under it too, where both fit.
                if (self->_verify->isVisible())
                    self->_formScroll->ensureWidgetVisible(self->_verify, 0, 24);
                // Comes last so that the message wins: where the box and the button do not both
                // fit, this second scroll brings the box back into view. The 24 leaves some space
                // above or below it.
                self->_formScroll->ensureWidgetVisible(self->_errorBox, 0, 24);
            },
            Qt::QueuedConnection);
    }
    // Stored on each render, also when there is no error. The same error rendered twice scrolls
    // once, but after a render without an error the same text counts as new and is scrolled to
    // again.
    _shownError = s.error;

    _serverSummary->setVisible(f.serverSummary.has_value());
    _serverSummary->setText(f.serverSummary.value_or(QString()));
    _verify->setVisible(f.verifyButton);
    _verify->setText(f.verifyLabel);
    _verify->setAccessibleName(f.verifyLabel);
    _verify->setEnabled(!busy);
    // An empty optional removes the lock while busy, because the spinner shown by the next line
    // sits on the left side of the button. Both follow the same flag, so the lock returns when the
    // spinner goes.
    _verify->setKitIcon(busy ? std::nullopt : std::optional<KitIcon>(KitIcon::lock));
    _verifySpinner->setVisible(busy);
}
