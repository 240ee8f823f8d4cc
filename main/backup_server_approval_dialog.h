#pragma once

#include "data/accounts/mail_account.h"

#include <QList>
#include <QString>

class KitModal;
class KitUiPort;
class QWidget;

// The approval of the custom mail servers a restore would add or change,
// through the interaction port's dialog registry:
//
//   ui.openDialog({backupServerApprovalDialogName, BackupServerApprovalRequest{accounts}})
//
// completes with true when the user chose "Approve servers"; false, or an
// empty value, otherwise. Every listed account's servers are shown.
inline const QString backupServerApprovalDialogName = QStringLiteral("backup-server-approval");

struct BackupServerApprovalRequest {
    QList<MailAccount> accounts;
};

// The three lines of one account: the address, "IMAP: host:port", "SMTP: host:port".
QString backupServerDestinationText(const MailAccount& account);

QWidget* buildBackupServerApproval(KitModal& dialog, const BackupServerApprovalRequest& request);
void registerBackupServerApprovalDialog(KitUiPort& ui);
