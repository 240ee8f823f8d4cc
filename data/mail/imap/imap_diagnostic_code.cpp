#include "data/mail/imap/imap_diagnostic_code.h"

#include "core/errors.h"
#include "data/mail/imap/imap_errors.h"

std::optional<QString> microsoftImapDiagnosticCode(const std::exception& error)
{
    // The client's own failures: a refusal (NO, BAD, BYE) or a reply that is no
    // IMAP. Its lost connections are socket errors and its time-outs time-outs.
    const AppException* imapError = errorAs<ImapException>(error);
    if (!imapError)
        imapError = errorAs<ImapProtocolError>(error);
    if (!imapError)
        return std::nullopt;
    const QString text = imapError->message().toLower();
    if (text.contains(QLatin1String("authenticated but not connected")))
        return QStringLiteral("mailbox_session_unavailable");
    if (text.contains(QLatin1String("authentication failed")) || text.contains(QLatin1String("authenticate failed")))
        return QStringLiteral("imap_auth_rejected");
    return QStringLiteral("imap_rejected");
}

std::optional<QString> microsoftImapDiagnosticCode(std::exception_ptr error)
{
    if (!error)
        return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return microsoftImapDiagnosticCode(e);
    } catch (...) {
    }
    return std::nullopt;
}
