#pragma once

#include <any>

class KitModal;
class KitUiPort;
class QWidget;

// The contents of the automation screen's four dialogs (priority senders,
// signature, new rule, time of day). Each closes its dialog once: with its
// value on the confirming button, with nothing on "Cancel".
QWidget* buildMailAutomationVipDialog(KitModal& dialog, const std::any& arguments);
QWidget* buildMailAutomationSignatureDialog(KitModal& dialog, const std::any& arguments);
QWidget* buildMailAutomationRuleDialog(KitModal& dialog, const std::any& arguments);
QWidget* buildMailAutomationTimeDialog(KitModal& dialog, const std::any& arguments);

// Registers the four under the names the controller opens them by.
void registerMailAutomationDialogs(KitUiPort& ui);
