/*
 * Carries a failed Microsoft sign-in, with a message such as "Microsoft desktop sign-in failed
 * (token_refresh: invalid_grant)".
 */
#include "data/accounts/microsoft_desktop_oauth_exception.h"

static QString describe(const QString& code, const QString& stage)
{
    return QStringLiteral("Microsoft desktop sign-in failed (") + stage + QStringLiteral(": ") + code
           + QLatin1Char(')');
}

// The base is initialised first, so the message is built before code and stage are moved into the
// members.
MicrosoftDesktopOAuthException::MicrosoftDesktopOAuthException(QString code, std::optional<QString> reference,
                                                               QString stage)
    : AppException(describe(code, stage)),
      _code(std::move(code)),
      _reference(std::move(reference)),
      _stage(std::move(stage))
{
}

QString MicrosoftDesktopOAuthException::toString() const { return message(); }
