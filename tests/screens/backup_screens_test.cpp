// Pictures of the backup dialogs over the welcome page, light and dark, at
// the window sizes people use; offscreen in the ordinary run, under Xvfb
// through scripts/screens.sh.

#include "core/async.h"
#include "data/appearance/mail_appearance.h"
#include "main/backup_server_approval_dialog.h"
#include "tests/support/coro.h"
#include "tests/support/kit_view_test.h"
#include "ui/kit_completion.h"
#include "ui/kit_fitting_scroll.h"
#include "ui/kit_modal.h"
#include "ui/kit_theme.h"
#include "ui/kit_ui_port.h"
#include "ui/page_stack.h"
#include "ui/window_layers.h"
#include "widgets/backup_passphrase_dialog.h"
#include "widgets/mail_first_account_welcome.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>

namespace {

// The name becomes part of the picture's file name and of the failure trace.
struct Size {
    const char* name;
    int width;
    int height;
};
const Size kSizes[] = {{"1280x720", 1280, 720}, {"960x640", 960, 640}, {"narrow", 420, 760}};

// Accounts are numbered from 1, so customAccounts(2) gives team1 with imap1 and smtp1, then team2
// with imap2 and smtp2. The server approval test rebuilds its expected texts from the same pattern
// and ports.
QList<MailAccount> customAccounts(int count)
{
    QList<MailAccount> accounts;
    for (int i = 1; i <= count; ++i)
        accounts.append(MailAccount({.email = QStringLiteral("team%1@studio-example.org").arg(i),
                                     .password = QStringLiteral("secret"),
                                     .imapHost = QStringLiteral("imap%1.hosting-example.net").arg(i),
                                     .smtpHost = QStringLiteral("smtp%1.hosting-example.net").arg(i),
                                     .useCustomServer = true,
                                     .customImapPort = 993,
                                     .customSmtpPort = 587,
                                     .smtpStartTls = true}));
    return accounts;
}

// The tests differ only in the three callbacks they hand to shoot, which builds a new window for
// each combination of theme and size and runs open, check and close on it in that order.
class BackupScreens : public KitViewTest {
protected:
    // Opens a scene with `open`, checks it with `check`, takes its picture at
    // every size in both themes, then closes it with `close`.
    void shoot(const QString& name, const std::function<void(KitUiPort&)>& open,
               const std::function<void(KitWindowLayers&)>& check, const std::function<void(KitWindowLayers&)>& close)
    {
        for (const bool dark : {false, true}) {
            // The theme is one shared instance and is applied before the window is built, so the
            // widgets are created under it. A default MailAppearance is the light look.
            KitTheme::instance().apply(dark ? MailAppearance::fromPreset(MailThemePreset::midnight) : MailAppearance{});
            for (const Size& size : kSizes) {
                SCOPED_TRACE(name.toStdString() + " " + size.name + (dark ? " dark" : " light"));
                // The window lives for one picture. The layers are its child and are deleted with
                // it, and the port, declared later, goes before it.
                QWidget window;
                window.resize(size.width, size.height);
                auto* layers = new KitWindowLayers(&window);
                layers->resize(size.width, size.height);
                auto* root = new KitPage;
                auto* column = new QVBoxLayout(root);
                column->setContentsMargins(0, 0, 0, 0);
                column->addWidget(new MailFirstAccountWelcome([] {}));
                layers->pages()->setRoot(root);
                KitUiPort ui(layers);
                // Dialogs are opened by name through the port, so both have to be registered
                // before open runs.
                registerBackupPassphraseDialog(ui);
                registerBackupServerApprovalDialog(ui);
                window.show();
                open(ui);
                // Layout changes arrive as posted events, and handling one can post another, so a
                // single round might leave the card at an unfinished size.
                for (int i = 0; i < 3; ++i)
                    QApplication::processEvents();
                // A fatal failure here leaves shoot altogether, so the remaining sizes and themes
                // of this scene are not tried.
                ASSERT_FALSE(layers->overlays().isEmpty());
                auto* modal = qobject_cast<KitModal*>(layers->topOverlay());
                ASSERT_TRUE(modal);
                // The card stays inside the window with its margin.
                const QRect card = modal->card()->geometry();
                // The allowed area is the window less 23 pixels on each side: for 960x640 it
                // starts at 23,23 and measures 914x594.
                EXPECT_TRUE(QRect(0, 0, size.width, size.height).adjusted(23, 23, -23, -23).contains(card))
                    << card.x() << "," << card.y() << " " << card.width() << "x" << card.height();
                // An ASSERT that fails inside check returns from that callback alone, so the
                // picture is still taken and the dialog still closed.
                check(*layers);
                for (int i = 0; i < 3; ++i)
                    QApplication::processEvents();
                // Content that scrolls while the window has room for more is cut for nothing.
                if (card.height() < size.height - 48) {
                    // A card lower than the window height less 48, two margins of 24, could still
                    // grow: in a 720 high window that means below 672. The height compared is the
                    // one copied before check ran, while the message prints the present one.
                    for (auto* scroll : modal->findChildren<KitFittingScrollArea*>()) {
                        EXPECT_FALSE(scroll->verticalScrollBar()->isVisible())
                            << scroll->objectName().toStdString() << " viewport " << scroll->viewport()->height()
                            << " wants " << scroll->heightForWidth(scroll->width()) << " card " << modal->card()->height();
                    }
                }
                // Without this variable no file is written, but all the checks above still run.
                const QString dir = qEnvironmentVariable("QP_SCREENS_DIR");
                if (!dir.isEmpty()) {
                    // Pictures only: lets the spinner turn to a readable arc.
                    QEventLoop settle;
                    QTimer::singleShot(350, &settle, &QEventLoop::quit);
                    settle.exec();
                    QDir().mkpath(dir);
                    // For example "backup-server-approval-narrow-dark.png" in the chosen folder.
                    const QString file = QStringLiteral("%1/backup-%2-%3-%4.png")
                                             .arg(dir, name, QString::fromLatin1(size.name),
                                                  dark ? QStringLiteral("dark") : QStringLiteral("light"));
                    EXPECT_TRUE(window.grab().save(file)) << file.toStdString();
                }
                close(*layers);
                // Closing may take further turns of the event loop, so the overlays are waited for
                // while the window and the port still exist.
                EXPECT_TRUE(testutil::waitUntil([&] { return layers->overlays().isEmpty(); }));
            }
        }
    }

    // Opens a blocking progress dialog whose task reports one text and then waits on a completion,
    // so the dialog stays up until the close callback completes it. The callbacks refer to locals
    // of this method, which works because shoot calls them before it returns.
    void shootProgress(const QString& name, const QString& title, const QString& text)
    {
        KitCompletion done;
        shoot(
            name,
            [&](KitUiPort& ui) {
                // Each picture needs a new completion: the previous one was completed when its
                // dialog closed, and a task waiting on it would end at once. The task holds a
                // copy, so copies have to share one state for done.complete() to reach it.
                done = KitCompletion();
                spawn(ui.runBlocking(title, [text, done](UiProgressReport report) -> QCoro::Task<void> {
                    report(text);
                    co_await done.wait();
                }));
            },
            [&](KitWindowLayers& layers) {
                auto* shown = layers.findChild<QLabel*>(QStringLiteral("kit-progress-text"));
                ASSERT_TRUE(shown);
                EXPECT_EQ(shown->text(), text);
            },
            [&](KitWindowLayers&) { done.complete(); });
    }

    // Static, so that its address can be passed as the close callback. If the top layer is no
    // KitModal it does nothing, and the wait at the end of shoot then fails.
    static void finishTop(KitWindowLayers& layers)
    {
        if (auto* modal = qobject_cast<KitModal*>(layers.topOverlay()))
            modal->finish();
    }
};

TEST_F(BackupScreens, ProgressDialogs)
{
    // Each call goes through two themes and three sizes, so it makes six pictures when a folder is
    // set.
    shootProgress(QStringLiteral("progress-export"), QStringLiteral("Creating encrypted backup"),
                  QStringLiteral("Collecting cached mail: account 2 of 3"));
    shootProgress(QStringLiteral("progress-check"), QStringLiteral("Checking backup"),
                  QStringLiteral("Decrypting and checking backup integrity\u2026"));
    shootProgress(QStringLiteral("progress-restore"), QStringLiteral("Restoring backup"),
                  QStringLiteral("Saving accounts and cached mail\u2026"));
}

TEST_F(BackupScreens, PassphraseDialog)
{
    for (const bool create : {true, false}) {
        shoot(
            create ? QStringLiteral("passphrase-protect") : QStringLiteral("passphrase-unlock"),
            [create](KitUiPort& ui) {
                // The dialog's task ends when the dialog does, so it is spawned; waiting for it
                // here would keep shoot from reaching the checks.
                spawn(ui.openDialog(UiViewRequest{backupPassphraseDialogName, BackupPassphraseRequest{create}}));
            },
            [create](KitWindowLayers& layers) {
                auto* dialog = layers.findChild<BackupPassphraseDialog*>();
                ASSERT_TRUE(dialog);
                // Shown after a refused submit, so the error is in the picture.
                dialog->findChild<QLineEdit*>(QStringLiteral("backup-passphrase"))->setText(QStringLiteral("short"));
                // Only the form for a new passphrase has the second field. It gets the same text,
                // so the refusal cannot come from the two entries differing.
                if (create)
                    dialog->findChild<QLineEdit*>(QStringLiteral("backup-passphrase-confirm"))
                        ->setText(QStringLiteral("short"));
                dialog->submit();
                // Gives the error text time to be laid out before the widths below are measured.
                for (int i = 0; i < 3; ++i)
                    QApplication::processEvents();
                EXPECT_FALSE(dialog->errorText().isEmpty());
                for (const char* key : {"backup-passphrase-submit", "backup-passphrase-cancel", "backup-passphrase"}) {
                    auto* control = dialog->findChild<QWidget*>(QLatin1String(key));
                    ASSERT_TRUE(control) << key;
                    EXPECT_TRUE(control->isVisible()) << key;
                    // A control narrower than its minimum size hint would have its content cut,
                    // most likely in the narrow window.
                    EXPECT_GE(control->width(), control->minimumSizeHint().width()) << key;
                }
            },
            &BackupScreens::finishTop);
    }
}

TEST_F(BackupScreens, ServerApprovalDialog)
{
    // Enough destinations to make the text longer than the card can show at once; their blocks are
    // numbered 0 to 14.
    const QList<MailAccount> accounts = customAccounts(15);
    shoot(
        QStringLiteral("server-approval"),
        [&](KitUiPort& ui) {
            spawn(ui.openDialog(UiViewRequest{backupServerApprovalDialogName, BackupServerApprovalRequest{accounts}}));
        },
        [&](KitWindowLayers& layers) {
            // Every destination is listed, selectable, in the scrolling text.
            for (int i = 0; i < accounts.size(); ++i) {
                auto* block = layers.findChild<QLabel*>(QStringLiteral("backup-server-destination-%1").arg(i));
                ASSERT_TRUE(block) << i;
                // Block numbers start at 0 and account numbers at 1, so block 0 shows team1. The
                // single arg call fills all three places marked %1.
                EXPECT_EQ(block->text(), QStringLiteral("team%1@studio-example.org\nIMAP: imap%1.hosting-example.net:993\n"
                                                        "SMTP: smtp%1.hosting-example.net:587")
                                             .arg(i + 1));
                EXPECT_TRUE(block->textInteractionFlags() & Qt::TextSelectableByMouse);
            }
            // Index 15 is one past the last account, so a block there would be a destination
            // nobody asked about.
            EXPECT_FALSE(layers.findChild<QLabel*>(QStringLiteral("backup-server-destination-15")));
            // The buttons must stay visible however long the list is, or the user could neither
            // approve nor cancel.
            for (const char* key : {"backup-server-approve", "backup-server-cancel"}) {
                auto* button = layers.findChild<QPushButton*>(QLatin1String(key));
                ASSERT_TRUE(button) << key;
                EXPECT_TRUE(button->isVisible()) << key;
            }
        },
        &BackupScreens::finishTop);
}

}  // namespace
