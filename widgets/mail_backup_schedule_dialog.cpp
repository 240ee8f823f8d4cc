/*
 * Collects how often to back up and under which passphrase, and returns the choice through the
 * modal that hosts the widget. A request fills the frequency and interval; picking a frequency
 * merely writes its days into the interval field, so the answer carries the interval as text and
 * no separate frequency. Saving copies the fields into an answer, empties the passphrase field and
 * then finishes the modal, in that order. Cancelling finishes it without an answer. The registered
 * factory builds the widget from a type-erased request.
 */
#include "widgets/mail_backup_schedule_dialog.h"

#include "core/secret_text.h"
#include "ui/kit_drop_down.h"
#include "ui/kit_fitting_scroll.h"
#include "ui/kit_modal.h"
#include "ui/kit_ui_port.h"
#include "ui/kit_widgets.h"
#include "widgets/add_account_fields.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QVBoxLayout>

namespace {

// The key becomes the object name. Word wrap lets a long text run onto more lines instead of
// asking for its full width.
KitLabel* wrapped(const QString& text, MailTextRole role, KitTone tone, const QString& key)
{
    auto* label = new KitLabel(text, role, tone);
    label->setObjectName(key);
    label->setWordWrap(true);
    return label;
}

}  // namespace

MailBackupScheduleDialog::MailBackupScheduleDialog(KitModal& dialog, MailBackupScheduleRequest request,
                                                   QWidget* parent)
    : QWidget(parent), _dialog(&dialog), _frequency(new KitDropDown(QStringLiteral("backup-schedule-frequency"))),
      _interval(new AddAccountTextField(QStringLiteral("backup-schedule-interval"),
                                        QStringLiteral("Or custom interval (1–365 days)"), QString())),
      _passphrase(new AddAccountTextField(QStringLiteral("backup-schedule-passphrase"), request.passphraseLabel,
                                          QString()))
{
    setObjectName(QStringLiteral("backup-schedule-dialog"));
    dialog.setMaximumCardWidth(520);

    auto* inner = new QWidget;
    auto* column = new QVBoxLayout(inner);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    column->addWidget(wrapped(QStringLiteral("The app creates backups when next opened after the scheduled interval. "
                                             "Background execution is not guaranteed. Files remain on this device: "
                                             "export copies elsewhere before uninstalling or replacing your phone."),
                              MailTextRole::bodyMedium, KitTone::muted, QStringLiteral("backup-schedule-text")));

    auto* frequencyBlock = new QVBoxLayout;
    frequencyBlock->setSpacing(6);
    auto* frequencyLabel = new KitLabel(QStringLiteral("Frequency"), MailTextRole::labelLarge, KitTone::muted);
    frequencyLabel->setBuddy(_frequency);
    frequencyBlock->addWidget(frequencyLabel);
    _frequency->setAccessibleName(QStringLiteral("Frequency"));
    for (const MailSettingsPageController::Frequency& entry : MailSettingsPageController::frequencies())
        _frequency->addItem(QString::fromUtf8(entry.label), entry.days);
    _frequency->setPlaceholderText(QStringLiteral("Custom"));
    // findData returns -1 when no entry has the requested days, so an unlisted frequency ends up
    // like a missing one: nothing is selected and the placeholder "Custom" shows.
    _frequency->setCurrentIndex(request.frequency ? _frequency->findData(*request.frequency) : -1);
    frequencyBlock->addWidget(_frequency);
    column->addLayout(frequencyBlock);

    QLineEdit* interval = _interval->input();
    interval->setText(request.intervalText);
    // This is a hint for on-screen keyboards, not a validator: other characters can still arrive,
    // and save() passes the text on as it stands.
    interval->setInputMethodHints(Qt::ImhDigitsOnly);
    column->addWidget(_interval);
    // activated fires on a user's choice and not on setCurrentIndex, so the selection made above
    // does not overwrite the requested interval text. Choosing an entry whose data is 7 writes "7"
    // into the field.
    connect(_frequency, &QComboBox::activated, this, [this](int index) {
        if (index >= 0)
            _interval->input()->setText(QString::number(_frequency->itemData(index).toInt()));
    });

    QLineEdit* secret = _passphrase->input();
    secret->setEchoMode(QLineEdit::Password);
    secret->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    // textEdited reports typing but not setText, so the flag separates a passphrase field the user
    // never touched from one typed in and emptied again. Both would otherwise reach the answer as
    // an empty string.
    connect(secret, &QLineEdit::textEdited, this, [this] { _passphraseEdited = true; });
    column->addWidget(_passphrase);

    column->addWidget(wrapped(QStringLiteral("The passphrase is saved in device secure storage for future automatic "
                                             "backups. Keep your own copy in a password manager for restoring "
                                             "exported files."),
                              MailTextRole::bodySmall, KitTone::muted, QStringLiteral("backup-schedule-note")));

    auto* scroll = new KitFittingScrollArea(inner);
    scroll->setObjectName(QStringLiteral("backup-schedule-scroll"));

    auto* title = new KitLabel(QStringLiteral("Automatic encrypted backup"), MailTextRole::headlineSmall);
    title->setObjectName(QStringLiteral("backup-schedule-title"));
    title->setWordWrap(true);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch();
    auto* cancelButton = new KitButton(QStringLiteral("Cancel"), KitButtonKind::text);
    cancelButton->setObjectName(QStringLiteral("backup-schedule-cancel"));
    auto* saveButton = new KitButton(QStringLiteral("Save"));
    saveButton->setObjectName(QStringLiteral("backup-schedule-save"));
    // With auto-default off, Return pressed in one of the fields is not taken as a click on either
    // button.
    cancelButton->setAutoDefault(false);
    saveButton->setAutoDefault(false);
    buttons->addWidget(cancelButton);
    buttons->addWidget(saveButton);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(16);
    outer->addWidget(title);
    // The stretch gives spare height to the scroll area; the title and buttons sit outside it and
    // stay in view while the fields scroll.
    outer->addWidget(scroll, 1);
    outer->addLayout(buttons);

    connect(cancelButton, &QPushButton::clicked, this, &MailBackupScheduleDialog::cancel);
    connect(saveButton, &QPushButton::clicked, this, &MailBackupScheduleDialog::save);
    // A dismissal does not pass through cancel(), so the field needs its own connection to be
    // emptied then.
    connect(&dialog, &KitOverlay::dismissRequested, this, &MailBackupScheduleDialog::clearPassphrase);
    dialog.setInitialFocus(interval);
}

// The child widgets are deleted later, by the base class destructor, so the passphrase field still
// exists here.
MailBackupScheduleDialog::~MailBackupScheduleDialog() { clearPassphrase(); }

void MailBackupScheduleDialog::save()
{
    // Once the modal has finished, a further click must not deliver a second answer.
    if (!_dialog || _dialog->isFinished())
        return;
    // The fields have to be read before clearPassphrase(), or the answer would carry an empty
    // passphrase.
    MailBackupScheduleAnswer answer{.intervalText = _interval->input()->text(),
                                    .passphrase = _passphrase->input()->text(),
                                    .passphraseEdited = _passphraseEdited};
    clearPassphrase();
    _dialog->finish(std::move(answer));
}

void MailBackupScheduleDialog::cancel()
{
    clearPassphrase();
    if (_dialog)
        _dialog->finish();
}

void MailBackupScheduleDialog::clearPassphrase()
{
    // setText does not emit textEdited, so emptying the field leaves _passphraseEdited as it was.
    // A second call, such as the destructor's after a save, finds the field already empty.
    QLineEdit* input = _passphrase->input();
    QString text = input->text();
    input->setText(QString());
    wipeSecretText(text);
}

void registerMailBackupScheduleDialog(KitUiPort& ui)
{
    ui.registerDialog(mailBackupScheduleDialogName, [](KitModal& dialog, const std::any& arguments) -> QWidget* {
        // The pointer form of any_cast yields null for empty or differently typed arguments
        // instead of throwing; the dialog then opens from a default request.
        const auto* request = std::any_cast<MailBackupScheduleRequest>(&arguments);
        return new MailBackupScheduleDialog(dialog, request ? *request : MailBackupScheduleRequest{});
    });
}
