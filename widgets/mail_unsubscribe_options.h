#pragma once

#include "data/accounts/desktop_oauth.h"  // BrowserLauncher
#include "data/accounts/mail_account.h"
#include "data/mail/records/mail_item.h"

#include <QCoroTask>

#include <functional>
#include <memory>

class CpanelMailService;
class UiPort;

// The confirmation of an unsubscribe message, a dialog view under this name:
// the sender's name in bold above the text; it closes with "send" when the
// user sends.
inline const QString unsubscribeEmailView = QStringLiteral("unsubscribe-email");
struct MailUnsubscribeEmailPrompt {
    QString sender;
    QString text;
};

// Leaving one mailing list. A mailto destination that names one address is
// preferred: after the user confirms, a plain unsubscribe message goes from
// the account through the mail service. Otherwise the first safe https page
// is handed to the system browser once the user approves it. Every failure
// ends in a notice; nothing is thrown. `stillShown` tells whether the calling
// view is still there (empty: always); past a wait nothing happens without it.
QCoro::Task<void> showUnsubscribeOptions(UiPort* ui, BrowserLauncher openLink, MailItem message, MailAccount account,
                                         std::shared_ptr<const CpanelMailService> service,
                                         std::function<bool()> stillShown = {});
