#pragma once

#include "data/accounts/mail_account.h"

#include <QString>

#include <memory>
#include <optional>

class CpanelMailService;
class MailItem;

enum class MailComposeKind { reply, replyAll, forward };

// The values a compose screen opens with: recipients, subject, the quoted
// body and the threading fields of the message answered or forwarded.
struct MailComposeTemplate {
    QString to;
    QString cc;
    QString subject;
    QString body;
    std::optional<QString> inReplyTo;
    std::optional<QString> references;
    std::optional<QString> replyToRemoteId;
    std::optional<QString> forwardOfRemoteId;

    friend bool operator==(const MailComposeTemplate&, const MailComposeTemplate&) = default;
};

struct MailComposeTemplateOptions {
    // Stands for an empty subject before the "Re: " or "Fwd: " mark (the
    // desktop preview gives "(No subject)"); empty: the subject as it is.
    QString emptySubject;
};

// Reply: to the Reply-To address, else the sender; "Re: " unless the subject
// already begins with "re:" in any case; the plain body quoted under "On
// <time>, <sender> wrote:"; In-Reply-To, References and the remote id.
// Reply to all: the recipients of replyAllRecipients for `ownAddress`, joined
// with ", " (its FormatException, such as "Enter at least one To recipient.",
// passes on). Forward: no recipients, "Fwd: " always, the forwarded header
// block and the plain body, and the remote id of the forwarded message.
MailComposeTemplate buildMailComposeTemplate(const MailItem& message, MailComposeKind kind,
                                             const QString& ownAddress = {},
                                             const MailComposeTemplateOptions& options = {});

// "Re: " in front unless the subject already begins with "re:" in any case.
QString mailReplySubject(const QString& subject);

// The compose page, pushed with a MailComposeRequest; it closes with true
// after a successful send and with false (or no result) when it is left:
//
//   const std::optional<bool> sent = co_await ui.pushPage<bool>(
//       mailComposePageName, MailComposeRequest{.account = account, .service = service});
inline const QString mailComposePageName = QStringLiteral("compose");

// What the compose page is opened with: the sending account, the shared mail
// service (used only to send) and the values its fields open with, all empty
// for a new message. The thread values go out with the message and are kept
// in its drafts.
struct MailComposeRequest {
    MailAccount account;
    std::shared_ptr<const CpanelMailService> service;
    MailComposeTemplate draft;
};
