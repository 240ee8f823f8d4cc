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
struct MailComposeDraft {
    QString to;
    QString cc;
    QString subject;
    QString body;
    std::optional<QString> inReplyTo;
    std::optional<QString> references;
    std::optional<QString> replyToRemoteId;
    std::optional<QString> forwardOfRemoteId;

    friend bool operator==(const MailComposeDraft&, const MailComposeDraft&) = default;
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
MailComposeDraft buildMailComposeTemplate(const MailItem& message, MailComposeKind kind,
                                          const QString& ownAddress = {}, const MailComposeTemplateOptions& options = {});

// What the "compose" page is opened with.
struct MailComposeRequest {
    MailAccount account;
    std::shared_ptr<CpanelMailService> service;
    MailComposeDraft draft;
};
