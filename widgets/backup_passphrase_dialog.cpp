/*
 * Builds the content of the backup passphrase dialog, for choosing a new passphrase or entering an
 * existing one. The text leaves by one path: submit reads the fields, has backupPassphraseProblem
 * judge them and finishes the KitModal with the passphrase. Cancel, a dismissal and the destructor
 * run clearFields without handing anything over. The two functions at the end open the dialog, one
 * above a widget's window and one through the dialog registry of the UI port.
 */
#include "widgets/backup_passphrase_dialog.h"

#include "core/secret_text.h"
#include "ui/kit_fitting_scroll.h"
#include "ui/kit_modal.h"
#include "ui/kit_ui_port.h"
#include "ui/kit_widgets.h"
#include "ui/show_mail_dialog.h"
#include "widgets/add_account_fields.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QVBoxLayout>

namespace {

const QString explanation =
    QStringLiteral("This passphrase encrypts mailbox passwords and saved mail. You will need it to restore the file.");

// Returns a masked field without a parent; the layout it joins gives it one. The style sheet wants
// a decimal code point: the bullet is U+2022, and 0x2022 is 8226.
AddAccountTextField* secretField(const QString& key, const QString& label)
{
    auto* field = new AddAccountTextField(key, label, QString());
    QLineEdit* input = field->input();
    input->setEchoMode(QLineEdit::Password);
    // Asks input methods not to store the passphrase or suggest it later, which the masking alone
    // does not cover.
    input->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    // Drawn as "•" whatever the style's own password character is.
    input->setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));
    return field;
}

// The field's text goes with its undo history.
void empty(QLineEdit* input)
{
    // Taken before the field is cleared, since afterwards the field has nothing left to pass to
    // wipeSecretText.
    QString text = input->text();
    input->setText(QString());
    wipeSecretText(text);
}

}  // namespace

BackupPassphraseDialog::BackupPassphraseDialog(KitModal& dialog, bool create, QWidget* parent)
    : QWidget(parent), _dialog(&dialog), _create(create),
      _passphrase(secretField(QStringLiteral("backup-passphrase"), QStringLiteral("Backup passphrase"))),
      _error(new KitLabel(QString(), MailTextRole::bodySmall, KitTone::error))
{
    setObjectName(QStringLiteral("backup-passphrase-dialog"));
    dialog.setMaximumCardWidth(460);

    auto* inner = new QWidget;
    auto* column = new QVBoxLayout(inner);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    auto* title = new KitLabel(create ? QStringLiteral("Protect backup") : QStringLiteral("Unlock backup"),
                               MailTextRole::headlineSmall);
    title->setObjectName(QStringLiteral("backup-passphrase-title"));
    title->setWordWrap(true);
    column->addWidget(title);
    auto* text = new KitLabel(explanation, MailTextRole::bodyMedium, KitTone::muted);
    text->setObjectName(QStringLiteral("backup-passphrase-text"));
    text->setWordWrap(true);
    column->addWidget(text);

    auto* passphraseBlock = new QVBoxLayout;
    passphraseBlock->setSpacing(6);
    passphraseBlock->addWidget(_passphrase);
    _error->setObjectName(QStringLiteral("backup-passphrase-error"));
    _error->setWordWrap(true);
    _error->hide();
    passphraseBlock->addWidget(_error);
    column->addLayout(passphraseBlock);
    // Enter submits from the last field only: in create mode the first field has no such
    // connection, as the confirmation is still to be typed.
    if (create) {
        _confirmation = secretField(QStringLiteral("backup-passphrase-confirm"), QStringLiteral("Confirm passphrase"));
        column->addWidget(_confirmation);
        connect(_confirmation->input(), &QLineEdit::returnPressed, this, &BackupPassphraseDialog::submit);
    } else {
        connect(_passphrase->input(), &QLineEdit::returnPressed, this, &BackupPassphraseDialog::submit);
    }

    // The window may be too low for the whole content.
    auto* scroll = new KitFittingScrollArea(inner);
    scroll->setObjectName(QStringLiteral("backup-passphrase-scroll"));

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch();
    auto* cancel = new KitButton(QStringLiteral("Cancel"), KitButtonKind::text);
    cancel->setObjectName(QStringLiteral("backup-passphrase-cancel"));
    auto* accept = new KitButton(create ? QStringLiteral("Encrypt") : QStringLiteral("Unlock"));
    accept->setObjectName(QStringLiteral("backup-passphrase-submit"));
    accept->setAutoDefault(false);
    cancel->setAutoDefault(false);
    buttons->addWidget(cancel);
    buttons->addWidget(accept);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(20);
    // Only the text and fields scroll; the buttons lie outside the scroll area and stay in view in
    // a low window.
    outer->addWidget(scroll, 1);
    outer->addLayout(buttons);

    // Becomes null if the dialog is destroyed first; Cancel then just empties the fields.
    QPointer<KitModal> target(&dialog);
    connect(cancel, &QPushButton::clicked, this, [this, target] {
        clearFields();
        if (target)
            target->finish();
    });
    connect(accept, &QPushButton::clicked, this, &BackupPassphraseDialog::submit);
    // A click outside or Escape closes the dialog without the fields' help.
    connect(&dialog, &KitOverlay::dismissRequested, this, &BackupPassphraseDialog::clearFields);
    // Typing starts in the first field.
    dialog.setInitialFocus(_passphrase->input());
}

// The inputs still exist here: ~QWidget deletes the children after this body has run.
BackupPassphraseDialog::~BackupPassphraseDialog() { clearFields(); }

// isHidden reports the label's own flag, so the text is found even while the dialog itself is not
// on screen.
QString BackupPassphraseDialog::errorText() const { return _error->isHidden() ? QString() : _error->text(); }

void BackupPassphraseDialog::submit()
{
    // Enter and the button both lead here, so a second call after success must do nothing. A
    // refused attempt leaves _submitted false and the fields filled, ready for another try.
    if (_submitted || !_dialog || _dialog->isFinished())
        return;
    QString passphrase = _passphrase->input()->text();
    QString confirmation = _confirmation ? _confirmation->input()->text() : QString();
    // When unlocking, the confirmation is empty and is not compared. When creating, nine
    // characters typed twice are refused, ten typed twice are accepted.
    const std::optional<QString> problem = backupPassphraseProblem(_create, passphrase, confirmation);
    wipeSecretText(confirmation);
    if (problem) {
        wipeSecretText(passphrase);
        _error->setText(*problem);
        _error->show();
        return;
    }
    // Set before the focus and the fields change, so that a submit triggered by those steps stops
    // at the guard above.
    _submitted = true;
    if (QWidget* focused = focusWidget())
        focused->clearFocus();
    clearFields();
    _dialog->finish(passphrase);
}

void BackupPassphraseDialog::clearFields()
{
    empty(_passphrase->input());
    if (_confirmation)
        empty(_confirmation->input());
}

QCoro::Task<std::optional<QString>> showBackupPassphraseDialog(QWidget* context, bool create)
{
    co_return co_await showMailDialogFor<QString>(
        context, [create](KitModal& dialog) -> QWidget* { return new BackupPassphraseDialog(dialog, create); });
}

void registerBackupPassphraseDialog(KitUiPort& ui)
{
    ui.registerDialog(backupPassphraseDialogName, [](KitModal& dialog, const std::any& arguments) -> QWidget* {
        // The pointer form of any_cast gives null for a missing or different type, so such a call
        // opens the dialog in unlock mode instead of throwing.
        const auto* request = std::any_cast<BackupPassphraseRequest>(&arguments);
        return new BackupPassphraseDialog(dialog, request && request->create);
    });
}
