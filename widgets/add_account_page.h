#pragma once

#include "data/accounts/mail_account.h"
#include "ui/page_stack.h"
#include "widgets/add_account_page_controller.h"

#include <QHash>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

class AccountConnectionProgress;
class AddAccountElidedLabel;
class AddAccountProviderCard;
class AddAccountTextField;
class CpanelMailService;
class KitButton;
class KitCard;
class KitIconButton;
class KitLabel;
class KitSpinner;
class KitSwitchTile;
class KitUiPort;
class QComboBox;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

// Registers the page under addAccountPageName. `services` are those of every
// page opened (tests replace some); the arguments' service takes precedence.
void registerAddAccountPage(KitUiPort& ui, AddAccountServices services = {});

// The add-account screen: the e-mail-first step (add mode) and the server
// settings form, under the connection progress overlay. It renders its
// controller's state and forwards input; back, Escape and the window's close
// are refused while a step runs.
class AddAccountPage : public KitPage {
    Q_OBJECT
public:
    AddAccountPage(std::optional<MailAccount> account, UiPort* ui, AddAccountServices services,
                   QWidget* parent = nullptr);
    ~AddAccountPage() override;

    AddAccountPageController* controller() const { return _controller; }
    AccountConnectionProgress* progress() const { return _progress; }
    bool canGoBack() const override;

protected:
    // Escape goes back, as the back button does.
    void keyPressEvent(QKeyEvent* event) override;

private:
    QWidget* buildEmailStep();
    QWidget* buildForm();
    void buildProviderCards(QVBoxLayout* column);
    void buildMoreOptions(QVBoxLayout* column);
    void render();
    void renderEmailStep();
    void renderForm();
    void goBack();
    // Runs a controller action that waits, without holding the view.
    void run(QCoro::Task<void> (AddAccountPageController::*action)());

    AddAccountPageController* _controller;
    AccountConnectionProgress* _progress = nullptr;
    KitLabel* _title = nullptr;
    QStackedWidget* _faces = nullptr;

    // The e-mail step (add mode).
    AddAccountTextField* _stepEmail = nullptr;
    KitButton* _continue = nullptr;
    QWidget* _stepGoogle = nullptr;
    KitButton* _stepGoogleButton = nullptr;
    KitLabel* _stepError = nullptr;
    KitButton* _stepAdvanced = nullptr;

    // The form.
    QScrollArea* _formScroll = nullptr;
    QWidget* _cards = nullptr;
    AddAccountProviderCard* _rudodizoCard = nullptr;
    AddAccountProviderCard* _googleCard = nullptr;
    AddAccountTextField* _formEmail = nullptr;
    KitCard* _summary = nullptr;
    AddAccountElidedLabel* _summaryEmail = nullptr;
    KitLabel* _summaryProvider = nullptr;
    KitButton* _change = nullptr;
    KitButton* _signIn = nullptr;
    KitCard* _yahooCard = nullptr;
    KitButton* _yahooSignIn = nullptr;
    KitLabel* _yahooHint = nullptr;
    QWidget* _gmailGuidance = nullptr;
    QWidget* _passwordBlock = nullptr;
    AddAccountTextField* _password = nullptr;
    KitIconButton* _passwordVisibility = nullptr;
    KitLabel* _passwordGuidance = nullptr;
    KitButton* _passwordHelp = nullptr;
    KitLabel* _googleOAuthHint = nullptr;
    KitLabel* _outlookUnavailable = nullptr;
    KitButton* _moreOptions = nullptr;
    QWidget* _moreSection = nullptr;
    QComboBox* _providerMenu = nullptr;
    KitSwitchTile* _googleAppPassword = nullptr;
    KitLabel* _googleAppPasswordGuidance = nullptr;
    QWidget* _discoveryRow = nullptr;
    KitButton* _findSettings = nullptr;
    KitButton* _suggestHost = nullptr;
    KitSwitchTile* _advanced = nullptr;
    QWidget* _manualFields = nullptr;
    AddAccountTextField* _imapHost = nullptr;
    AddAccountTextField* _imapPort = nullptr;
    AddAccountTextField* _smtpHost = nullptr;
    AddAccountTextField* _smtpPort = nullptr;
    KitSwitchTile* _startTls = nullptr;
    KitLabel* _automaticLine = nullptr;
    QFrame* _errorBox = nullptr;
    KitLabel* _errorTitle = nullptr;
    KitLabel* _errorText = nullptr;
    KitLabel* _errorHelp = nullptr;
    KitLabel* _serverSummary = nullptr;
    KitButton* _verify = nullptr;
    KitSpinner* _verifySpinner = nullptr;
    std::optional<QString> _shownError;
};
