#pragma once

#include <QString>
#include <QWidget>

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

// A circle of radius 18: a faint fill of the provider's colour with its glyph.
class MailAccountBadge : public QWidget {
    Q_OBJECT
public:
    MailAccountBadge(const QString& email, const std::optional<QString>& imapHost, QWidget* parent = nullptr);
    const MailAccountBadgeStyle& style() const { return _style; }
    QSize sizeHint() const override { return {36, 36}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    MailAccountBadgeStyle _style;
};
