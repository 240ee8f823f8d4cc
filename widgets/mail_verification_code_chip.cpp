/*
 * Shows a button that copies the one-time code found in a message. The search runs once, in the
 * constructor, and its result decides whether a button exists at all; a click then starts a
 * coroutine that may outlive the widget.
 */
#include "widgets/mail_verification_code_chip.h"

#include "core/async.h"
#include "data/mail/reading/mail_verification_code.h"
#include "ui/kit_widgets.h"
#include "ui/ui_port.h"

#include <QHBoxLayout>
#include <QPointer>

MailVerificationCodeChip::MailVerificationCodeChip(const QString& subject, const QString& text,
                                                   MailReadingServices services, QWidget* parent)
    : QWidget(parent), _services(std::move(services)), _code(findMailVerificationCode(subject, text))
{
    setObjectName(QStringLiteral("mail-verification-code-chip"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    // Without a code no button is made and _button stays null, so callers of button() have to
    // allow for that.
    if (!_code) {
        setVisible(false);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
        return;
    }
    _button = new KitButton(QStringLiteral("Copy code \u00B7 ") + *_code, KitButtonKind::outlined, KitIcon::contentCopy, this);
    _button->setObjectName(QStringLiteral("copy-mail-verification-code"));
    row->addWidget(_button);
    row->addStretch(1);
    connect(_button, &QPushButton::clicked, this, &MailVerificationCodeChip::copy);
}

void MailVerificationCodeChip::copy()
{
    if (!_code || !_services.clipboard)
        return;
    // The coroutine works on its own copies of the code and the clipboard, so a copy under way
    // completes even if the chip is deleted; the QPointer then turns null and the notice is
    // dropped.
    const QPointer<MailVerificationCodeChip> self(this);
    spawn([self, code = *_code, clipboard = _services.clipboard, ui = _services.ui]() -> QCoro::Task<void> {
        co_await clipboard->setText(code);
        if (self && ui)
            ui->notice(QStringLiteral("Verification code copied"));
    });
}
