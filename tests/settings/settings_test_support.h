/*
 * Gives each settings test its own store, clipboard and counters, since GoogleTest builds a new
 * fixture for every test. Data goes into the page through arguments() and services(); what the
 * page does comes back through the callbacks into calls, through stored() and through the
 * clipboard's texts. SetUp must run before a page is opened, because it resets the process-wide
 * installation settings and hands the store to the diagnostics log.
 */
#pragma once

// What the settings tests share: a real secure store in a temporary folder
// (also the diagnostics log's), a clipboard that keeps the text, and the
// page's arguments with callbacks that count their calls.

#include "core/installation_settings.h"
#include "data/diagnostics/mail_diagnostics.h"
#include "data/notifications/clipboard_port.h"
#include "platform/file_secure_store.h"
#include "tests/support/coro.h"
#include "widgets/mail_settings_page_controller.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace settingstest {

class FakeClipboard : public ClipboardPort {
public:
    QCoro::Task<void> setText(QString text) override
    {
        texts.append(text);
        co_return;
    }
    QStringList texts;
};

// What the callbacks of the page's arguments were called with.
struct Calls {
    QList<MailAppearance> appearances;
    int exports = 0;
    int imports = 0;
    int adds = 0;
    QList<int> signOuts;
    QList<bool> lockChanges;
};

class SettingsFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        InstallationSettings::setCurrent(InstallationSettings{});
        MailDiagnostics::setStore(store);
    }
    // Detaches the log while the fixture's store and folder still exist, so that nothing logged
    // later goes to a folder that has been deleted.
    void TearDown() override { MailDiagnostics::setStore(nullptr); }

    MailSettingsPageArguments arguments(QStringList emails = {QStringLiteral("ana@example.org"),
                                                              QStringLiteral("ben@gmail.com")})
    {
        MailSettingsPageArguments args;
        args.appearance = MailAppearance{};
        // The callbacks keep a bare pointer into the fixture, so a page opened with these
        // arguments must not outlive the test.
        Calls* counts = &calls;
        args.onAppearanceChanged = [counts](MailAppearance appearance) { counts->appearances.append(appearance); };
        args.onExportBackup = [counts]() -> QCoro::Task<void> {
            ++counts->exports;
            co_return;
        };
        args.onImportBackup = [counts]() -> QCoro::Task<void> {
            ++counts->imports;
            co_return;
        };
        args.onAddAccount = [counts]() -> QCoro::Task<void> {
            ++counts->adds;
            co_return;
        };
        args.accountEmails = std::move(emails);
        // Records the row's index and reports success, but leaves the account list as it was.
        args.onSignOut = [counts](int index) -> QCoro::Task<bool> {
            counts->signOuts.append(index);
            co_return true;
        };
        return args;
    }
    MailSettingsServices services()
    {
        return MailSettingsServices{.store = store, .supportFolder = supportFolder(), .clipboard = clipboard};
    }
    QString supportFolder() const { return dir.filePath(QStringLiteral("support")); }
    QString backupFolder() const { return supportFolder() + QStringLiteral("/quillet-pro/auto-backups"); }
    std::optional<QString> stored(const QString& key) { return runTask(store->read(key)); }

    // Must stay above the store: members are initialised in declaration order, and the store's
    // paths are built from this folder.
    QTemporaryDir dir;
    SecureStorePtr store = std::make_shared<FileSecureStore>(dir.filePath(QStringLiteral("store")),
                                                             dir.filePath(QStringLiteral("store.key")));
    std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
    Calls calls;
};

}  // namespace settingstest
