#pragma once

#include "widgets/mail_reading_services.h"

#include <QString>
#include <QWidget>

#include <optional>

class KitButton;

// "Copy code · <code>" for the one-time code of a message (found anew each
// time the chip is built); nothing at all, taking no room, when there is none.
// Copying waits for the clipboard, then notices "Verification code copied"
// while the chip is still there.
class MailVerificationCodeChip : public QWidget {
    Q_OBJECT
public:
    MailVerificationCodeChip(const QString& subject, const QString& text, MailReadingServices services,
                             QWidget* parent = nullptr);

    const std::optional<QString>& code() const { return _code; }
    KitButton* button() const { return _button; }
    void copy();

private:
    MailReadingServices _services;
    std::optional<QString> _code;
    KitButton* _button = nullptr;
};
