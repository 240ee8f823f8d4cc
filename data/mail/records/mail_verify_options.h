#pragma once

#include "data/accounts/mail_account.h"
#include "data/accounts/microsoft_imap_phase.h"

#include <QString>

#include <functional>
#include <optional>

// How CpanelMailService::verify checks an account.
struct MailVerifyOptions {
    std::optional<QString> oauthAccessToken{};  // given: no token request
    // Called before each phase of the mailbox check, on the calling thread.
    std::function<void(MicrosoftImapPhase)> onMicrosoftImapPhase{};
    bool verifySmtp = true;
};

// The account as verify returns it for storing: the address trimmed, the
// effective hosts and ports spelled out (the default server's with no custom
// one), STARTTLS only with a custom server, and the transport "imap".
MailAccount verifiedMailAccount(const MailAccount& account);
