#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>

// Which provider an account's badge names, from its address and IMAP host;
// the first rule that fits decides (Google, Yahoo, mail.com, Microsoft, the
// built-in default server, else a custom provider).
struct MailAccountBadgeStyle {
    QString glyph;
    std::optional<quint32> color;  // 0xAARRGGBB; none: the theme's primary colour
    QString provider;              // "Google", ... "Custom email provider"
    QString accessibleName() const { return provider + QStringLiteral(" account"); }

    friend bool operator==(const MailAccountBadgeStyle&, const MailAccountBadgeStyle&) = default;
};

MailAccountBadgeStyle mailAccountBadgeStyle(const QString& email, const std::optional<QString>& imapHost);
