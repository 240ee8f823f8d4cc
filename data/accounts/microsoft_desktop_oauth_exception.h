#pragma once

#include "core/errors.h"

#include <QString>

#include <optional>

// Microsoft refused a desktop sign-in or a token refresh. Not a state error:
// diagnostics counts it as "unexpected" and reads its three fields instead.
class MicrosoftDesktopOAuthException : public AppException {
public:
    // `code`: a safe Microsoft code or "oauth_error"; `reference`: an AADSTS
    // number or none; `stage`: "authorization", "token_exchange" or "token_refresh".
    // The fields are kept as given; the sign-in flow chooses safe values.
    MicrosoftDesktopOAuthException(QString code, std::optional<QString> reference, QString stage);

    QString typeName() const override { return QStringLiteral("MicrosoftDesktopOAuthException"); }
    ErrorKind kind() const override { return ErrorKind::unexpected; }
    // "Microsoft desktop sign-in failed (<stage>: <code>)"
    QString toString() const override;

    const QString& code() const { return _code; }
    const std::optional<QString>& reference() const { return _reference; }
    const QString& stage() const { return _stage; }

private:
    QString _code;
    std::optional<QString> _reference;
    QString _stage;
};
