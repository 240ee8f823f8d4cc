/*
 * Asks the user to approve the mail servers that a restore brings with it. The registration hands
 * the dialog registry a builder, which unpacks the request and fills the modal with a title, a
 * scrolling list holding one text block per account, and two buttons. The answer leaves through
 * the modal's finish call, with false for cancelling and true for approving; nothing here stores
 * or changes an account.
 */
#include "main/backup_server_approval_dialog.h"

#include "ui/kit_fitting_scroll.h"
#include "ui/kit_modal.h"
#include "ui/kit_ui_port.h"
#include "ui/kit_widgets.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

// The host and port come from the account's effective accessors, so a port of 993 ends the second
// line as "IMAP: host:993".
QString backupServerDestinationText(const MailAccount& account)
{
    return account.email() + QLatin1Char('\n') + QStringLiteral("IMAP: ") + account.effectiveImapHost()
           + QLatin1Char(':') + QString::number(account.effectiveImapPort()) + QLatin1Char('\n')
           + QStringLiteral("SMTP: ") + account.effectiveSmtpHost() + QLatin1Char(':')
           + QString::number(account.effectiveSmtpPort());
}

QWidget* buildBackupServerApproval(KitModal& dialog, const BackupServerApprovalRequest& request)
{
    dialog.setMaximumCardWidth(520);
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("backup-server-approval-content"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    auto* title = new KitLabel(QStringLiteral("Approve restored email servers?"), MailTextRole::headlineSmall);
    title->setObjectName(QStringLiteral("kit-dialog-title"));
    title->setWordWrap(true);
    column->addWidget(title);

    auto* list = new QWidget;
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 8, 0);
    rows->setSpacing(12);
    auto* intro = new KitLabel(QStringLiteral("This backup contains new or changed Advanced server destinations. Your "
                                              "email credentials may be sent to these servers only if you approve "
                                              "them:"),
                               MailTextRole::bodyMedium, KitTone::muted);
    intro->setObjectName(QStringLiteral("backup-server-approval-text"));
    intro->setWordWrap(true);
    rows->addWidget(intro);
    // The object name carries the position in the request, so the first account's block is
    // backup-server-destination-0.
    for (qsizetype i = 0; i < request.accounts.size(); ++i) {
        auto* block = new KitLabel(backupServerDestinationText(request.accounts[i]), MailTextRole::bodyMedium);
        block->setObjectName(QStringLiteral("backup-server-destination-%1").arg(i));
        block->setWordWrap(true);
        block->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        rows->addWidget(block);
    }
    auto* scroll = new KitFittingScrollArea(list);
    scroll->setObjectName(QStringLiteral("backup-server-approval-scroll"));
    // The stretch factor of 1 gives spare height to the list; title and buttons sit outside the
    // scroll area and stay visible however many accounts are listed.
    column->addWidget(scroll, 1);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch();
    // The click handlers hold this guarded pointer instead of the reference, so a click arriving
    // after the modal is destroyed does nothing.
    QPointer<KitModal> target(&dialog);
    const auto addButton = [&](const QString& label, bool value, KitButtonKind kind, const QString& key) {
        auto* button = new KitButton(label, kind);
        button->setObjectName(key);
        QObject::connect(button, &QPushButton::clicked, button, [target, value] {
            if (target)
                target->finish(value);
        });
        buttons->addWidget(button);
    };
    addButton(QStringLiteral("Cancel restore"), false, KitButtonKind::text, QStringLiteral("backup-server-cancel"));
    addButton(QStringLiteral("Approve servers"), true, KitButtonKind::filled, QStringLiteral("backup-server-approve"));
    column->addLayout(buttons);
    return content;
}

void registerBackupServerApprovalDialog(KitUiPort& ui)
{
    ui.registerDialog(backupServerApprovalDialogName, [](KitModal& dialog, const std::any& arguments) -> QWidget* {
        // The pointer form of any_cast yields null for a missing or differently typed argument
        // instead of throwing; the dialog then shows the introduction with no accounts below it.
        const auto* request = std::any_cast<BackupServerApprovalRequest>(&arguments);
        return buildBackupServerApproval(dialog, request ? *request : BackupServerApprovalRequest{});
    });
}
