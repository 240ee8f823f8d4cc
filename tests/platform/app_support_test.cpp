/*
 * Checks where the application puts its data and its key file, and where the default secure store
 * keeps its key with and without a session keyring. The fixture points the environment at a
 * temporary tree and installs a company name, because the folder functions derive their paths from
 * both. Environment variables and the current InstallationSettings are shared by the whole
 * process, so they are saved before a test changes them and put back afterwards. The last test
 * swaps the dead bus address for that of a private keyring.
 */
#include "platform/app_support.h"

#include "core/errors.h"
#include "core/installation_settings.h"
#include "platform/file_secure_store.h"
#include "platform/secure_store_keys_keyring.h"
#include "tests/support/coro.h"
#include "tests/support/dovecot_server.h"
#include "tests/support/private_session_bus.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Points HOME and the XDG folders at a temporary tree and restores everything after.
class AppSupportTest : public ::testing::Test {
protected:
    QTemporaryDir root;
    InstallationSettings savedSettings = InstallationSettings::current();
    // An empty optional marks a variable that was not set; TearDown must unset it again, since an
    // empty value is not the same as none.
    QList<std::pair<const char*, std::optional<QByteArray>>> savedEnvironment;

    void SetUp() override
    {
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"})
            savedEnvironment.append({name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt});
        qputenv("HOME", root.filePath(QStringLiteral("home")).toUtf8());
        // Without these two, the folders fall back to .local/share and .config under HOME, which
        // the first test expects.
        qunsetenv("XDG_DATA_HOME");
        qunsetenv("XDG_CONFIG_HOME");
        // No session bus of the machine's: a test that wants one starts its own.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + QFile::encodeName(root.filePath(QStringLiteral("no-bus"))));
        qunsetenv("XDG_RUNTIME_DIR");
        setCompany(QStringLiteral("Acme Mail"));
    }
    void TearDown() override
    {
        for (const auto& [name, value] : savedEnvironment) {
            if (value)
                qputenv(name, *value);
            else
                qunsetenv(name);
        }
        InstallationSettings::setCurrent(savedSettings);
    }
    static void setCompany(const QString& name)
    {
        // Starts from the defaults on each call, so a name set earlier leaves nothing else behind.
        InstallationSettings settings = InstallationSettings::defaults();
        settings.companyName = name;
        InstallationSettings::setCurrent(settings);
    }
    QString path(const QString& relative) const { return root.filePath(relative); }
};

TEST_F(AppSupportTest, FoldersFollowXdgThenCompanyThenProduct)
{
    EXPECT_EQ(applicationSupportFolder(), path(QStringLiteral("home/.local/share/Acme Mail/vorn_mail")));
    EXPECT_EQ(keyFileFolder(), path(QStringLiteral("home/.config/Acme Mail/vorn_mail")));

    // A set variable replaces only the base folder; company and product are still appended.
    qputenv("XDG_DATA_HOME", path(QStringLiteral("data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", path(QStringLiteral("config")).toUtf8());
    EXPECT_EQ(applicationSupportFolder(), path(QStringLiteral("data/Acme Mail/vorn_mail")));
    EXPECT_EQ(keyFileFolder(), path(QStringLiteral("config/Acme Mail/vorn_mail")));

    // Asking creates nothing.
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("data/Acme Mail"))));
}

TEST_F(AppSupportTest, CompanyNamesThatLeaveTheFolderAreRefused)
{
    // Used as a folder name, these would climb, stay in place, add a level or cut the path short
    // at the null character.
    for (const QString& name : {QStringLiteral(".."), QStringLiteral("."), QStringLiteral("a/b"),
                                QStringLiteral("..\\up"), QStringLiteral("x") + QChar(0) + QStringLiteral("y")}) {
        setCompany(name);
        EXPECT_THROW(applicationSupportFolder(), StateError) << name.toStdString();
        EXPECT_THROW(defaultSecureStore(), StateError) << name.toStdString();
    }
}

TEST_F(AppSupportTest, DefaultStoreLivesInTheSupportFolderWithItsKeyFileElsewhereWithoutAKeyring)
{
    // The bus address from SetUp names a socket that does not exist, so no keyring can be reached
    // and the key must go to a file.
    auto store = defaultSecureStore();
    runTask(store->write(QStringLiteral("vorn_mail.appearance.v1"), QStringLiteral("{\"theme\":\"dark\"}")));
    auto* file = dynamic_cast<FileSecureStore*>(store.get());
    // ASSERT rather than EXPECT, because the lines below dereference the pointer.
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->filePath(), applicationSupportFolder() + QStringLiteral("/secure_store.db"));
    EXPECT_EQ(file->keyFilePath(), keyFileFolder() + QStringLiteral("/secure_store.key"));
    EXPECT_TRUE(QFileInfo(file->filePath()).isFile());
    EXPECT_TRUE(QFileInfo(file->keyFilePath()).isFile());
    EXPECT_EQ(runTask(defaultSecureStore()->read(QStringLiteral("vorn_mail.appearance.v1"))),
              QStringLiteral("{\"theme\":\"dark\"}"));
}

}  // namespace

namespace {

TEST_F(AppSupportTest, DefaultStoreKeepsItsKeyInTheSessionKeyring)
{
    QP_REQUIRE_AVAILABLE(TestKeyring::unavailableReason());
    TestKeyring keyring;
    // Has to come before the first defaultSecureStore() call, which would otherwise find the dead
    // address.
    qputenv("DBUS_SESSION_BUS_ADDRESS", keyring.busAddress().toUtf8());
    runTask(defaultSecureStore()->write(QStringLiteral("vorn_mail.appearance.v1"), QStringLiteral("{}")));
    EXPECT_FALSE(QFileInfo::exists(keyFileFolder() + QStringLiteral("/secure_store.key")));
    const QList<TestKeyring::Item> items = keyring.items(QLatin1String(SecretServiceKeyKeeper::kSchemaName));
    ASSERT_EQ(items.size(), 1);
    // The item carries the store's folder as an attribute, which ties the key to that one store.
    EXPECT_EQ(items.first().attributes.value(QStringLiteral("store")), applicationSupportFolder());
    EXPECT_EQ(runTask(defaultSecureStore()->read(QStringLiteral("vorn_mail.appearance.v1"))), QStringLiteral("{}"));
}

}  // namespace
