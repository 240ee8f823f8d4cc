/*
 * Checks the stored App Lock preference against a real file store in a temporary folder. One test
 * writes raw values and reads them back through the lock; the other tries to change the preference
 * where device unlock is not available and looks in the store to see that nothing was written.
 */
#include "data/security/mail_app_lock.h"

#include "core/errors.h"
#include "platform/file_secure_store.h"
#include "tests/support/coro.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using testutil::failureOf;
using testutil::isA;

namespace {

class MailAppLockTest : public ::testing::Test {
protected:
    // Members are built in this order: the store needs the folder's path and the lock needs the
    // store.
    QTemporaryDir dir;
    SecureStorePtr store = std::make_shared<FileSecureStore>(dir.filePath(QStringLiteral("store")),
                                                             dir.filePath(QStringLiteral("store.key")));
    MailAppLock lock{store};
};

}  // namespace

TEST_F(MailAppLockTest, StoredPreferenceIsReadStrictly)
{
    // Nothing stored yet counts as off, unlike an empty stored text, which is refused below.
    EXPECT_FALSE(runTask(lock.isEnabled()));
    struct Case {
        const char* stored;
        std::optional<bool> enabled;  // none: refused
    };
    const Case cases[] = {{"true", true}, {"false", false}, {"TRUE", std::nullopt}, {"1", std::nullopt},
                          {"", std::nullopt}, {" true", std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        runTask(store->write(MailAppLock::enabledKey, QString::fromUtf8(c.stored)));
        if (c.enabled) {
            EXPECT_EQ(runTask(lock.isEnabled()), *c.enabled);
        } else {
            const std::exception_ptr error = failureOf(lock.isEnabled());
            ASSERT_TRUE(isA<FormatException>(error));
            EXPECT_EQ(describeError(error).text, QStringLiteral("FormatException: Invalid App Lock preference"));
        }
    }
}

TEST_F(MailAppLockTest, WithoutDeviceUnlockThePreferenceNeverChanges)
{
    runTask(store->write(MailAppLock::enabledKey, QStringLiteral("true")));
    EXPECT_FALSE(runTask(lock.isAvailable()));
    EXPECT_TRUE(runTask(lock.isEnabled()));
    EXPECT_FALSE(runTask(lock.changeEnabled(false)));
    EXPECT_FALSE(runTask(lock.changeEnabled(true)));
    EXPECT_EQ(runTask(store->read(MailAppLock::enabledKey)), QStringLiteral("true"));

    runTask(store->remove(MailAppLock::enabledKey));
    // With no preference stored, a refused change must not create one either.
    EXPECT_FALSE(runTask(lock.changeEnabled(true)));
    EXPECT_FALSE(runTask(store->read(MailAppLock::enabledKey)));
}
