#pragma once

// The pages the home screen opens by name through the interaction port, and
// what each is opened with. A page this build does not register opens nothing.

#include "data/accounts/mail_account.h"
#include "data/appearance/mail_appearance.h"
#include "data/mail/records/mail_compose_template.h"
#include "data/mail/records/mail_item.h"
#include "widgets/mail_about_page_arguments.h"
#include "widgets/mail_automation_page_arguments.h"
#include "widgets/mail_settings_page_arguments.h"
#include "widgets/mail_subscriptions_controller.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class CpanelMailService;

// The message detail screen, opened with MailDetailPageArguments. No result.
inline const QString mailDetailPageName = QStringLiteral("detail");

// "compose" (mailComposePageName) gives a bool: true after a successful send.
// Opened with MailComposeRequest.

// The mailing lists of the loaded Inbox. No result.
inline const QString mailSubscriptionsPageName = QStringLiteral("subscriptions");

// "settings" (mailSettingsPageName, MailSettingsPageArguments), "automation"
// (mailAutomationPageName, MailAutomationPageArguments) and "about"
// (mailAboutPageName, no arguments): each gives no result.
