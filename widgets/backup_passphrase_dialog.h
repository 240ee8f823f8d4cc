#pragma once

#include "widgets/backup_passphrase_request.h"

#include <QCoroTask>
#include <QString>
#include <QWidget>

#include <optional>

class AddAccountTextField;
class KitButton;
class KitLabel;
class KitModal;
class KitUiPort;

// The content of the passphrase dialog. A new passphrase must have at least
// 10 characters and be typed the same twice; an existing one at least 10.
// It closes its dialog once with the passphrase as typed (no trimming);
// "Cancel" and a click outside close it with nothing. Its fields are emptied
// when it closes and when it goes.
class BackupPassphraseDialog : public QWidget {
    Q_OBJECT
public:
    BackupPassphraseDialog(KitModal& dialog, bool create, QWidget* parent = nullptr);
    ~BackupPassphraseDialog() override;

    bool create() const { return _create; }
    // The text beneath the passphrase field; empty while there is none.
    QString errorText() const;
    bool submitted() const { return _submitted; }

    // The second button and Enter where it submits.
    void submit();

private:
    void clearFields();

    KitModal* _dialog;
    bool _create;
    bool _submitted = false;
    AddAccountTextField* _passphrase;
    AddAccountTextField* _confirmation = nullptr;
    KitLabel* _error;
};

// Shows the dialog above every page of the window that holds `context` and
// completes, after its closing transition, with the passphrase or none.
QCoro::Task<std::optional<QString>> showBackupPassphraseDialog(QWidget* context, bool create);

// Registers the dialog under backupPassphraseDialogName.
void registerBackupPassphraseDialog(KitUiPort& ui);
