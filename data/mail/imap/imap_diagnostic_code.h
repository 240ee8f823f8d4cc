#pragma once

#include <QString>

#include <exception>
#include <optional>

// A code safe to show and record for an error of our IMAP client, read from
// fixed words of its message: "mailbox_session_unavailable",
// "imap_auth_rejected" or "imap_rejected". Any other error (a lost connection
// is a socket error, a time-out is a time-out) gives none.
std::optional<QString> microsoftImapDiagnosticCode(const std::exception& error);
std::optional<QString> microsoftImapDiagnosticCode(std::exception_ptr error);
