#pragma once

#include "widgets/mail_account_badge_style.h"

#include <QString>
#include <QWidget>

#include <optional>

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
