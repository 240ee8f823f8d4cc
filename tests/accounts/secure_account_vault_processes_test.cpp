// Two copies of the program adding an account to one store at the same moment,
// on a store made by the adds themselves and on one that exists: both accounts
// are kept, and a 26th account is refused against the list as it is then.

#include "data/accounts/secure_account_vault.h"

#include "platform/file_secure_store.h"
#include "tests/support/coro.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace {

constexpr int kTrials = 8;
constexpr char kReady[] = "vault helper ready";

MailAccount account(const QString& email)
{
    return MailAccount({.email = email, .password = QStringLiteral("pw")});
}

std::shared_ptr<SecureAccountVault> vaultAt(const QString& folder, const QString& keyFile)
{
    return std::make_shared<SecureAccountVault>(std::make_shared<FileSecureStore>(folder, keyFile));
}

// Runs only inside the helper processes the test below starts: opens the store,
// says so, and adds its account when the parent says go.
TEST(VaultHelperProcess, Run)
{
    const QString address = qEnvironmentVariable("QP_VAULT_ADD");
    if (address.isEmpty())
        GTEST_SKIP() << "runs only as a helper process";
    auto vault = vaultAt(qEnvironmentVariable("QP_VAULT_FOLDER"), qEnvironmentVariable("QP_VAULT_KEY"));
    // An existing store is opened first, so that the two adds meet at the list itself.
    runTask(vault->readAll());
    std::printf("\n%s\n", kReady);
    std::fflush(stdout);
    char go[8] = {};
    ASSERT_TRUE(std::fgets(go, sizeof go, stdin));
    try {
        runTask(vault->add(account(address)));
    } catch (const AccountLimitReachedException&) {
        std::printf("\nrefused\n");
        std::fflush(stdout);
    }
}

class VaultProcessesTest : public ::testing::Test {
protected:
    struct Helper {
        std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
        QByteArray output;
    };

    void start(Helper& helper, const QString& folder, const QString& keyFile, const QString& address)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QP_VAULT_ADD"), address);
        environment.insert(QStringLiteral("QP_VAULT_FOLDER"), folder);
        environment.insert(QStringLiteral("QP_VAULT_KEY"), keyFile);
        helper.process->setProcessEnvironment(environment);
        helper.process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        helper.process->start(QCoreApplication::applicationFilePath(),
                              {QStringLiteral("--gtest_filter=VaultHelperProcess.Run")});
        ASSERT_TRUE(helper.process->waitForStarted());
    }

    static void waitReady(Helper& helper)
    {
        while (!helper.output.contains(kReady) && helper.process->waitForReadyRead(60'000))
            helper.output += helper.process->readAllStandardOutput();
        ASSERT_TRUE(helper.output.contains(kReady)) << helper.output.toStdString();
    }

    static void finish(Helper& helper)
    {
        if (helper.process->state() != QProcess::NotRunning) {
            ASSERT_TRUE(helper.process->waitForFinished(60'000));
        }
        helper.output += helper.process->readAllStandardOutput();
        ASSERT_EQ(helper.process->exitStatus(), QProcess::NormalExit);
        ASSERT_EQ(helper.process->exitCode(), 0) << helper.output.toStdString();
    }

    // The two helpers' adds, let go at once; the ids stored afterwards.
    QStringList addAtOnce(const QString& folder, const QString& keyFile, const QString& first, const QString& second,
                          QByteArray* outputs = nullptr)
    {
        Helper helpers[2];
        start(helpers[0], folder, keyFile, first);
        start(helpers[1], folder, keyFile, second);
        for (Helper& helper : helpers)
            waitReady(helper);
        // Both told before either is waited for: a write is sent only while its process is waited on.
        for (Helper& helper : helpers)
            helper.process->write("go\n");
        for (Helper& helper : helpers)
            EXPECT_TRUE(helper.process->waitForBytesWritten(60'000));
        for (Helper& helper : helpers) {
            helper.process->closeWriteChannel();
            finish(helper);
            if (outputs)
                *outputs += helper.output;
        }
        QStringList ids;
        for (const MailAccount& stored : runTask(vaultAt(folder, keyFile)->readAll()))
            ids.append(stored.id());
        return ids;
    }

    QTemporaryDir root;
};

TEST_F(VaultProcessesTest, TwoCopiesAddingAtOnceKeepBothAccounts)
{
    struct Case {
        const char* what;
        bool existing;
    };
    for (const Case& c : {Case{"a store the adds make", false}, Case{"a store that exists", true}}) {
        SCOPED_TRACE(c.what);
        for (int trial = 0; trial < kTrials; ++trial) {
            SCOPED_TRACE(trial);
            const QString base = root.filePath(QStringLiteral("%1-%2").arg(c.existing).arg(trial));
            const QString folder = base + QStringLiteral("/data");
            const QString keyFile = base + QStringLiteral("/config/secure_store.key");
            QStringList expected;
            if (c.existing) {
                runTask(vaultAt(folder, keyFile)->add(account(QStringLiteral("first@example.org"))));
                expected.append(QStringLiteral("first@example.org"));
            }
            const QString ann = QStringLiteral("ann%1@example.org").arg(trial);
            const QString ben = QStringLiteral("ben%1@example.org").arg(trial);
            QStringList stored = addAtOnce(folder, keyFile, ann, ben);
            // Either may come first.
            EXPECT_EQ(stored.size(), expected.size() + 2) << stored.join(u' ').toStdString();
            EXPECT_TRUE(stored.contains(ann)) << stored.join(u' ').toStdString();
            EXPECT_TRUE(stored.contains(ben)) << stored.join(u' ').toStdString();
            for (const QString& id : expected)
                EXPECT_TRUE(stored.contains(id));
        }
    }
}

TEST_F(VaultProcessesTest, TheTwentySixthAccountIsRefusedAgainstTheListAsItIsThen)
{
    const QString folder = root.filePath(QStringLiteral("full/data"));
    const QString keyFile = root.filePath(QStringLiteral("full/config/secure_store.key"));
    QList<MailAccount> accounts;
    for (int i = 0; i < SecureAccountVault::maxAccounts - 1; ++i)
        accounts.append(account(QStringLiteral("user%1@example.org").arg(i)));
    runTask(vaultAt(folder, keyFile)->replaceAll(accounts));

    // 24 stored: each copy saw room for one more, and only one of them gets it.
    QByteArray outputs;
    const QStringList stored = addAtOnce(folder, keyFile, QStringLiteral("ann@example.org"),
                                         QStringLiteral("ben@example.org"), &outputs);
    EXPECT_EQ(stored.size(), SecureAccountVault::maxAccounts);
    EXPECT_NE(stored.contains(QStringLiteral("ann@example.org")), stored.contains(QStringLiteral("ben@example.org")));
    EXPECT_EQ(outputs.count("\nrefused\n"), 1) << outputs.toStdString();
}

}  // namespace
