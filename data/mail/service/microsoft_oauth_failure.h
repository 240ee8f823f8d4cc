#pragma once

#include "data/accounts/microsoft_imap_phase.h"

#include <QString>

#include <exception>
#include <optional>

// The sentence the add-account screen shows when a Microsoft sign-in fails:
// `error` as caught, the last IMAP phase reported (if any), whether the failure
// came during or after the mailbox check, and whether storing the verified
// session failed. Only fixed sentences, safe codes, stages, references and
// phase labels are used; never tokens, addresses or provider texts.
QString microsoftOAuthFailure(std::exception_ptr error, std::optional<MicrosoftImapPhase> phase, bool atVerification,
                              bool saveFailed);

// The kind of a failure as the texts name it: "network", "tls",
// "http_transport", "timeout", "response_format", "local_state",
// "local_request", "io_transport" or "unexpected".
QString microsoftOAuthErrorKind(std::exception_ptr error);
