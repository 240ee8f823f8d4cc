#pragma once

#include "platform/secure_store.h"
#include "ui/page_stack.h"
#include "widgets/mail_automation_page_controller.h"

#include <QList>

class KitDropDown;
class KitButton;
class KitIconButton;
class KitLabel;
class KitLinearProgress;
class KitSwitchTile;
class KitUiPort;
class MailAutomationTile;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;
class UiPort;

// "Smart Mail Automation": per account the priority senders, the signature,
// the local sorting rules and the alert mute; for all accounts the quiet
// hours. It renders its controller's state and forwards input.
class MailAutomationPage : public KitPage {
    Q_OBJECT
public:
    MailAutomationPage(MailAutomationPageArguments arguments, SecureStorePtr store, UiPort* ui,
                       QWidget* parent = nullptr);

    MailAutomationPageController* controller() const { return _controller; }

private:
    void render();
    void renderRules();

    MailAutomationPageController* _controller;
    QStackedWidget* _faces;
    QScrollArea* _scroll;
    QWidget* _accountBlock;
    KitDropDown* _accountPicker;
    QWidget* _accountSection;
    MailAutomationTile* _vip;
    MailAutomationTile* _signature;
    KitLabel* _rulesSubtitle;
    KitIconButton* _addRule;
    QVBoxLayout* _ruleRows;
    QList<QWidget*> _ruleWidgets;
    QList<MailSmartRule> _shownRules;
    KitSwitchTile* _mute;
    KitSwitchTile* _quiet;
    QWidget* _quietTimes;
    KitButton* _quietStart;
    KitButton* _quietEnd;
    KitLinearProgress* _saving;
    KitLabel* _error;
};

// Registers the automation page (MailAutomationPageArguments) and its dialogs;
// the page keeps its record in `store`.
void registerMailAutomationPage(KitUiPort& ui, SecureStorePtr store);
