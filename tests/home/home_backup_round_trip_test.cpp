// A backup made in one window of the program and restored into a fresh one,
// through the pages and dialogs as the program registers them, each over an
// encrypted store file of its own. The file pickers and the dialogs are
// answered as a person would: by typing and clicking.

#include "tests/home/home_fixture.h"

#include "data/appearance/mail_appearance_store.h"
#include "main/mail_home_page.h"
#include "main/vorn_mail_app.h"
#include "main/vorn_mail_app_controller.h"
#include "platform/file_secure_store.h"
#include "tests/support/file_dialog_keys.h"
#include "ui/kit_motion.h"
#include "ui/kit_theme.h"
#include "ui/kit_ui_port.h"
#include "ui/page_stack.h"
#include "ui/snack_bar_host.h"
#include "ui/window_layers.h"
#include "widgets/mail_settings_page.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

namespace {

const QString inbox = QStringLiteral("INBOX");
const QString passphrase = QStringLiteral("harbour lights 42");

// One run of the program: its store folder, the root view with the pages
// registered as the program's entry registers them, and the home screen.
class Program {
public:
    // `ports` without the interaction port, which is the root view's.
    Program(GatedMail& mail, VirtualTime& time, MailHomePorts ports,
            const std::shared_ptr<MailNotifications>& notifications)
        : store(std::make_shared<FileSecureStore>(storeFolder.filePath(QStringLiteral("data")),
                                                  keyFolder.filePath(QStringLiteral("store.key")))),
          vault(std::make_shared<SecureAccountVault>(store)),
          root(std::make_shared<MailAppearanceStore>(store), std::make_shared<MailAppLock>(store), ports.lifecycle)
    {
        root.start();
        runTask(root.restored());
        app = std::make_unique<VornMailApp>(&root);
        registerMailSettingsPage(*app->ui(), MailSettingsServices{.store = store,
                                                                  .supportFolder = supportFolder.path(),
                                                                  .clock = &time,
                                                                  .clipboard = std::make_shared<FakeClipboard>()});
        MailHomeServices services{
            .vault = vault,
            .service = std::make_shared<const CpanelMailService>(),
            .mail = mail.operations(),
            .notifications = notifications,
            .autoBackup = std::make_shared<LocalAutoBackup>(store, supportFolder.path(), time),
            .smartStore = std::make_shared<MailSmartStore>(store),
            .findVerificationCode = {},
        };
        ports.ui = app->ui();
        // Shown before it starts, as the program's entry does.
        home = new MailHomeController(std::move(services), ports);
        app->showHome(home);
        app->resize(1280, 720);
        app->show();
    }

    void start()
    {
        home->start();
        runTask(home->started());
    }

    // The shown widget of that name, once it is there (null after the harness's wait).
    template <class T = QWidget>
    T* shown(const QString& name)
    {
        T* found = nullptr;
        testutil::waitUntil([&] {
            for (T* candidate : app->findChildren<T*>(name)) {
                if (candidate->isVisible()) {
                    found = candidate;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    void tap(const QString& name)
    {
        QWidget* target = shown(name);
        ASSERT_TRUE(target) << str(name);
        QTest::mouseClick(target, Qt::LeftButton, Qt::NoModifier, target->rect().center());
    }
    void type(const QString& name, const QString& text)
    {
        auto* field = shown<QLineEdit>(name);
        ASSERT_TRUE(field) << str(name);
        field->setFocus(Qt::MouseFocusReason);
        QTest::keyClicks(field, text);
    }
    QString snackText() const { return app->layers()->snackBars()->currentText(); }
    int depth() const { return app->layers()->pages()->depth(); }

    QTemporaryDir storeFolder;
    QTemporaryDir keyFolder;
    QTemporaryDir supportFolder;
    std::shared_ptr<FileSecureStore> store;
    std::shared_ptr<SecureAccountVault> vault;
    VornMailAppController root;
    std::unique_ptr<VornMailApp> app;
    MailHomeController* home;  // the root view's once shown
};

// Types the path into the dialog's name field and presses its button.
void answer(QFileDialog* dialog, const QString& path)
{
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_TRUE(name);
    name->setText(path);
    static_cast<QDialog*>(dialog)->accept();  // as the dialog's own button does
}

class BackupRoundTripTest : public HomeTest {
protected:
    BackupRoundTripTest()
    {
        KitMotion::setScale(0);
        KitTheme::instance().apply(MailAppearance{});
    }
    ~BackupRoundTripTest() override { KitTheme::instance().apply(MailAppearance{}); }

    std::unique_ptr<Program> program()
    {
        return std::make_unique<Program>(mail, time, portsWith(nullptr), notifications);
    }
    // Waits, on virtual time, until the home screen's flag is down.
    bool finished(const Program& running, bool MailHomeController::State::* busy)
    {
        return testutil::waitUntil([&] {
            time.settle();
            return !(running.home->state().*busy);
        });
    }
    bool synced(const Program& running)
    {
        return finished(running, &MailHomeController::State::syncing) &&
               finished(running, &MailHomeController::State::loadingOlder);
    }

    QTemporaryDir saved;
};

TEST_F(BackupRoundTripTest, ABackupSavedFromSettingsRestoresIntoAFreshProgram)
{
    const MailAccount ann = offlineAccount(QStringLiteral("ann@example.test"));
    const QList<MailItem> cached{message(QStringLiteral("Quarterly figures"), 12),
                                 message(QStringLiteral("Lunch on Friday"), 11)};
    const QString target = saved.filePath(QStringLiteral("ann.vrmail"));

    {
        // A program that has been used: an account whose Inbox was cached, its server now out of reach.
        const auto first = program();
        runTask(first->vault->replaceAll({ann}));
        runTask(first->vault->writeMailCache(ann.id(), inbox, MailHomeController::mailCacheText(cached)));
        first->start();
        ASSERT_TRUE(synced(*first));

        first->tap(QStringLiteral("desktop-nav-settings"));
        first->tap(QStringLiteral("settings-section-backups"));
        first->tap(QStringLiteral("settings-export-backup"));
        first->type(QStringLiteral("backup-passphrase"), passphrase);
        first->type(QStringLiteral("backup-passphrase-confirm"), passphrase);
        first->tap(QStringLiteral("backup-passphrase-submit"));

        QFileDialog* save = filedialogkeys::opened();
        ASSERT_TRUE(save);
        EXPECT_EQ(save->acceptMode(), QFileDialog::AcceptSave);
        answer(save, target);
        ASSERT_TRUE(finished(*first, &MailHomeController::State::exportingBackup));
        EXPECT_EQ(first->snackText(), QStringLiteral("Verified encrypted backup saved. Keep the passphrase safe."));
        EXPECT_EQ(first->depth(), 1) << "the settings pages closed for the export";
    }

    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    for (const char* clear : {"Quarterly figures", "ann@example.test", "secret"})
        EXPECT_FALSE(bytes.contains(clear)) << clear << " is in the file in the clear";

    auto second = program();
    second->start();
    ASSERT_TRUE(synced(*second));
    ASSERT_TRUE(second->shown(QStringLiteral("first-account-welcome")));
    // Before an account exists the desktop app bar holds the way to Settings.
    second->tap(QStringLiteral("desktop-settings"));
    second->tap(QStringLiteral("settings-section-backups"));
    second->tap(QStringLiteral("settings-import-backup"));

    QFileDialog* open = filedialogkeys::opened();
    ASSERT_TRUE(open);
    EXPECT_EQ(open->acceptMode(), QFileDialog::AcceptOpen);
    answer(open, target);

    // The file chosen, the person types the passphrase at once: the field has the keyboard.
    auto* field = second->shown<QLineEdit>(QStringLiteral("backup-passphrase"));
    ASSERT_TRUE(field);
    EXPECT_TRUE(testutil::waitUntil([field] { return field->hasFocus(); }))
        << "the focus is on " << (QApplication::focusWidget() ? str(QApplication::focusWidget()->objectName()) : "nothing");
    if (QWidget* focused = QApplication::focusWidget())
        QTest::keyClicks(focused, passphrase);
    EXPECT_EQ(field->text(), passphrase);
    second->tap(QStringLiteral("backup-passphrase-submit"));

    auto* question = second->shown<QLabel>(QStringLiteral("kit-dialog-text"));
    ASSERT_TRUE(question);
    EXPECT_TRUE(question->text().startsWith(QStringLiteral("Add 1 new account(s) and 1 cached folder(s).")))
        << str(question->text());
    second->tap(QStringLiteral("backup-restore-confirm"));
    // The account's own server is a custom one: sending it the password needs the person's approval.
    second->tap(QStringLiteral("backup-server-approve"));
    ASSERT_TRUE(finished(*second, &MailHomeController::State::importingBackup));
    ASSERT_TRUE(synced(*second));

    EXPECT_EQ(second->snackText(), QStringLiteral("Imported 1 new account(s). Existing accounts were kept."));
    EXPECT_EQ(second->depth(), 1) << "the settings pages closed for the import";
    ASSERT_EQ(second->home->state().accounts.size(), 1);
    ASSERT_TRUE(second->home->activeAccount());
    EXPECT_EQ(second->home->activeAccount()->email(), ann.email());
    EXPECT_EQ(subjects(second->home->state().messages), subjects(cached)) << "the restored Inbox is shown";
    EXPECT_TRUE(second->shown(QStringLiteral("desktop-nav-account-") + ann.id()));

    // What a later start of the program would find in its store file.
    SecureAccountVault stored(
        std::make_shared<FileSecureStore>(second->store->folder(), second->store->keyFilePath()));
    const QList<MailAccount> accounts = runTask(stored.readAll());
    ASSERT_EQ(accounts.size(), 1);
    EXPECT_EQ(accounts.first().email(), ann.email());
    EXPECT_EQ(accounts.first().password(), ann.password());
    EXPECT_EQ(runTask(stored.readSelectedAccountId()), ann.id());
    const std::optional<QString> restoredInbox = runTask(stored.readMailCache(ann.id(), inbox));
    ASSERT_TRUE(restoredInbox);
    EXPECT_EQ(subjects(MailHomeController::mailCacheItems(*restoredInbox).value_or(QList<MailItem>())),
              subjects(cached));
}

}  // namespace
