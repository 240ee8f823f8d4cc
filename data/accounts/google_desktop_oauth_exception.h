#pragma once

#include "core/errors.h"

#include <QString>

// Google refused a desktop sign-in. A state error, so every classification
// that tests for state errors counts it as one.
class GoogleDesktopOAuthException : public StateError {
public:
    // `code`: a safe Google code or "oauth_error"; `stage`: "authorization" or "token_exchange".
    explicit GoogleDesktopOAuthException(QString code, QString stage = QStringLiteral("authorization"))
        : StateError(QStringLiteral("Google desktop sign-in failed (") + stage + QStringLiteral(": ") + code
                     + QStringLiteral(").")),
          _code(std::move(code)),
          _stage(std::move(stage))
    {
    }

    QString typeName() const override { return QStringLiteral("GoogleDesktopOAuthException"); }

    const QString& code() const { return _code; }
    const QString& stage() const { return _stage; }

private:
    QString _code;
    QString _stage;
};
