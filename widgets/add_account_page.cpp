// The add-account page: its frame, the e-mail-first step and rendering.

#include "widgets/add_account_page.h"

#include "core/async.h"
#include "ui/kit_ui_port.h"
#include "ui/kit_widgets.h"
#include "ui/window_layers.h"
#include "widgets/account_connection_progress.h"
#include "widgets/add_account_fields.h"
#include "widgets/quillet_brand_mark.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QKeyEvent>
#include <QStackedWidget>
#include <QVBoxLayout>

// Registers a factory for the add-account page and builds that page around one controller, which
// holds the state. The constructor puts an app bar and a stack of two faces, e-mail step and
// server form, inside the progress overlay, and ties the controller's changed signal to render().
// Input goes to the controller's setters or, for actions that wait, through run(); the controller
// alters its state, emits changed, and render() copies the state back into the widgets. A verified
// account leaves through completed, which finishes the page with that account as its result.
void registerAddAccountPage(KitUiPort& ui, AddAccountServices services)
{
    // The factory keeps this pointer and a copy of the services, so the port must outlive its
    // registration.
    KitUiPort* port = &ui;
    ui.registerPage(addAccountPageName, [port, services](const std::any& arguments) -> KitPage* {
        // Copied for each page opened, so what one page's arguments replace does not leak into the
        // next.
        AddAccountServices given = services;
        std::optional<MailAccount> account;
        // The pointer form of any_cast gives null on a type mismatch instead of throwing. Empty or
        // foreign arguments therefore open the page in add mode with the registered services.
        if (const auto* typed = std::any_cast<AddAccountPageArguments>(&arguments)) {
            account = typed->account;
            if (typed->service)
                given.service = typed->service;
            // Unlike the service, this is taken over even when it is empty; the controller then
            // skips the saving step.
            given.keep = typed->keep;
        }
        return new AddAccountPage(std::move(account), port, std::move(given));
    });
}

AddAccountPage::AddAccountPage(std::optional<MailAccount> account, UiPort* ui, AddAccountServices services,
                               QWidget* parent)
    : KitPage(parent), _controller(new AddAccountPageController(std::move(account), ui, std::move(services), this))
{
    setObjectName(QStringLiteral("add-account-page"));

    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("add-account-content"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* bar = new QWidget;
    bar->setObjectName(QStringLiteral("add-account-app-bar"));
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(8, 8, 16, 8);
    barRow->setSpacing(8);
    auto* back = new KitIconButton(KitIcon::arrowBack, QStringLiteral("Back"));
    back->setObjectName(QStringLiteral("add-account-back"));
    connect(back, &QToolButton::clicked, this, &AddAccountPage::goBack);
    barRow->addWidget(back);
    _title = new KitLabel(QString(), MailTextRole::titleLarge);
    _title->setObjectName(QStringLiteral("add-account-title"));
    barRow->addWidget(_title, 1);
    column->addWidget(bar);

    _faces = new QStackedWidget;
    _faces->setObjectName(QStringLiteral("add-account-faces"));
    // Edit mode has no e-mail step, but an empty widget still takes index 0 so that the form stays
    // at index 1, where render() expects it. The _step* pointers stay null in that case, so
    // renderEmailStep() must not run in edit mode.
    _faces->addWidget(_controller->isEditMode() ? new QWidget : buildEmailStep());
    _faces->addWidget(buildForm());
    column->addWidget(_faces, 1);

    // The overlay is given the whole content, app bar included, and is the one widget in the
    // page's own layout.
    _progress = new AccountConnectionProgress(content);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_progress);

    connect(_controller, &AddAccountPageController::changed, this, &AddAccountPage::render);
    connect(_controller, &AddAccountPageController::completed, this,
            [this](const MailAccount& verified) { finish(std::any(verified)); });
    // However the page closes, what is still running is dropped.
    connect(this, &KitPage::finished, _controller, &AddAccountPageController::dispose);
    // The controller was built before changed was connected, so the first state has to be drawn by
    // hand.
    render();
}

// Covers a page destroyed without having finished. The controller is a child and still exists
// here; a second dispose() does nothing.
AddAccountPage::~AddAccountPage() { _controller->dispose(); }

bool AddAccountPage::canGoBack() const { return KitPage::canGoBack() && !_progress->isBlockingBack(); }

// A plain Escape is accepted even when goBack() refuses, so it does not travel on to a parent
// widget. With a modifier held, the key takes the normal path.
void AddAccountPage::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        event->accept();
        goBack();
        return;
    }
    KitPage::keyPressEvent(event);
}

// Leaves through the page stack when this page is on top of it; otherwise, as when the page is
// shown outside a stack, it finishes without a result.
void AddAccountPage::goBack()
{
    if (!canGoBack())
        return;
    if (KitWindowLayers* layers = KitWindowLayers::of(this); layers && layers->pages()->top() == this)
        layers->pages()->back();
    else
        finish();
}

// The controller is held through a QPointer, so an action whose controller is gone by the time the
// task starts is skipped. After its first wait, the action has to check for itself whether the
// controller still exists.
void AddAccountPage::run(QCoro::Task<void> (AddAccountPageController::*action)())
{
    QPointer<AddAccountPageController> controller(_controller);
    spawn([controller, action]() -> QCoro::Task<void> {
        if (controller)
            co_await (controller.data()->*action)();
    });
}

// Builds face 0. The stretches at top and bottom centre the column when there is height to spare,
// and the scroll area takes over when there is not. Texts and states that vary are left to
// renderEmailStep().
QWidget* AddAccountPage::buildEmailStep()
{
    QVBoxLayout* column = nullptr;
    QScrollArea* scroll = addAccountScrollingColumn(QStringLiteral("connect-email-step"), 440, column);
    column->addStretch(1);

    auto* heading = new KitLabel(QStringLiteral("Connect account"), MailTextRole::headlineMedium);
    heading->setObjectName(QStringLiteral("connect-email-title"));
    heading->setAlignment(Qt::AlignHCenter);
    column->addWidget(heading);
    column->addSpacing(4);
    column->addWidget(new QuilletBrandIdentity(104), 0, Qt::AlignHCenter);
    column->addSpacing(8);

    _stepEmail = new AddAccountTextField(QStringLiteral("connect-email"), QStringLiteral("Email address"),
                                         QStringLiteral("you@example.com"));
    QLineEdit* email = _stepEmail->input();
    email->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
    // textEdited fires for the user's typing but not for QLineEdit::setText, so writing the state
    // back while rendering does not call setEmail() again.
    connect(email, &QLineEdit::textEdited, _controller, &AddAccountPageController::setEmail);
    // Enter and the Continue button start the same action. A second start while the first still
    // runs is dropped by the action's own check.
    connect(email, &QLineEdit::returnPressed, this, [this] { run(&AddAccountPageController::_continueFromEmail); });
    column->addWidget(_stepEmail);

    _continue = new KitButton(QStringLiteral("Continue"));
    _continue->setObjectName(QStringLiteral("connect-email-continue"));
    connect(_continue, &QPushButton::clicked, this, [this] { run(&AddAccountPageController::_continueFromEmail); });
    column->addWidget(_continue);

    _stepGoogle = new QWidget;
    _stepGoogle->setObjectName(QStringLiteral("email-first-google"));
    auto* googleColumn = new QVBoxLayout(_stepGoogle);
    googleColumn->setContentsMargins(0, 0, 0, 0);
    googleColumn->setSpacing(6);
    _stepGoogleButton = new KitButton(QStringLiteral("Sign in with Google"), KitButtonKind::outlined);
    _stepGoogleButton->setObjectName(QStringLiteral("email-first-google-sign-in"));
    // Connected without run() because this slot returns at once and spawns its waiting part
    // itself.
    connect(_stepGoogleButton, &QPushButton::clicked, _controller,
            &AddAccountPageController::signInWithGoogleFromEmailStep);
    googleColumn->addWidget(_stepGoogleButton);
    auto* googleLine = new KitLabel(QStringLiteral("Choose a Google account or use another account securely."),
                                    MailTextRole::bodySmall, KitTone::muted);
    googleLine->setAlignment(Qt::AlignHCenter);
    googleLine->setWordWrap(true);
    googleColumn->addWidget(googleLine);
    column->addWidget(_stepGoogle);

    _stepError = new KitLabel(QString(), MailTextRole::bodyMedium, KitTone::error);
    _stepError->setObjectName(QStringLiteral("connect-email-error"));
    _stepError->setWordWrap(true);
    _stepError->setAlignment(Qt::AlignHCenter);
    column->addWidget(_stepError);

    _stepAdvanced = new KitButton(QStringLiteral("Advanced IMAP / SMTP setup"), KitButtonKind::text);
    _stepAdvanced->setObjectName(QStringLiteral("connect-email-advanced"));
    connect(_stepAdvanced, &QPushButton::clicked, _controller, &AddAccountPageController::chooseAdvancedSetup);
    column->addWidget(_stepAdvanced, 0, Qt::AlignHCenter);

    auto* footer = new KitLabel(QStringLiteral("Your email is checked on this device to choose a secure sign-in method."),
                                MailTextRole::bodySmall, KitTone::muted);
    footer->setObjectName(QStringLiteral("connect-email-footer"));
    footer->setAlignment(Qt::AlignHCenter);
    footer->setWordWrap(true);
    column->addWidget(footer);
    column->addStretch(1);
    return scroll;
}

// Redraws from the controller's state on every change, so it must stay free of side effects on
// that state: a setter called from here would emit changed and re-enter it.
void AddAccountPage::render()
{
    const bool emailStep = _controller->showsEmailStep();
    _faces->setCurrentIndex(emailStep ? 0 : 1);
    // The e-mail step carries its own large heading, so the app bar title stays blank there.
    _title->setText(emailStep ? QString() : _controller->form().title);
    if (emailStep)
        renderEmailStep();
    else
        renderForm();

    // Message and cancel action are put in place before setBusy(), so the overlay has both when it
    // is told to show.
    _progress->setMessage(_controller->overlayMessage());
    if (_controller->overlayOffersCancel()) {
        QPointer<AddAccountPageController> controller(_controller);
        _progress->setOnCancel([controller] {
            if (controller)
                controller->_cancelYahooOAuth();
        });
    } else {
        // The overlay lives as long as the page, so a cancel action from an earlier sign-in has to
        // be cleared explicitly.
        _progress->setOnCancel({});
    }
    _progress->setBusy(_controller->overlayBusy());
}

void AddAccountPage::renderEmailStep()
{
    const AddAccountPageController::State& s = _controller->state();
    _stepEmail->setText(s.email);
    _continue->setText(s.findingSettings ? QStringLiteral("Checking email provider\u2026") : QStringLiteral("Continue"));
    // Settings discovery and sign-in have separate flags; either one blocks Continue, while only
    // discovery changes its label.
    _continue->setEnabled(!s.findingSettings && !s.busy);
    _stepGoogle->setVisible(_controller->offersEmailStepGoogle());
    _stepGoogleButton->setEnabled(!s.busy);
    _stepError->setText(s.error.value_or(QString()));
    _stepError->setVisible(s.error.has_value());
}
