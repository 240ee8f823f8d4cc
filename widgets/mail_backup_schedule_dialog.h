#pragma once

#include "widgets/mail_settings_page_controller.h"

#include <QWidget>

class KitDropDown;
class AddAccountTextField;
class KitModal;
class KitUiPort;

// The content of the "Automatic encrypted backup" dialog: the frequency
// drop-down, the custom interval, the passphrase and "Cancel" / "Save".
// "Save" is always enabled and closes the dialog with a
// MailBackupScheduleAnswer (the controller checks it); "Cancel" and a
// dismissal close it with nothing. The passphrase field is emptied when the
// dialog closes and when it goes.
class MailBackupScheduleDialog : public QWidget {
    Q_OBJECT
public:
    MailBackupScheduleDialog(KitModal& dialog, MailBackupScheduleRequest request, QWidget* parent = nullptr);
    ~MailBackupScheduleDialog() override;

    KitDropDown* frequency() const { return _frequency; }
    AddAccountTextField* interval() const { return _interval; }
    AddAccountTextField* passphrase() const { return _passphrase; }

    void save();
    void cancel();

private:
    void clearPassphrase();

    KitModal* _dialog;
    KitDropDown* _frequency;
    AddAccountTextField* _interval;
    AddAccountTextField* _passphrase;
    bool _passphraseEdited = false;
};

// Registers the dialog under mailBackupScheduleDialogName.
void registerMailBackupScheduleDialog(KitUiPort& ui);
