#include "data/drafts/mail_draft_store.h"

#include "core/errors.h"
#include "data/accounts/mail_account.h"
#include "platform/file_secure_store.h"
#include "tests/support/coro.h"
#include "tests/support/faulty_secure_store.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using Op = FaultySecureStore::Operation;

QString errorText(std::exception_ptr error) { return describeError(error).text; }

using testutil::failureOf;

class DraftStoreTest : public ::testing::Test {
protected:
    bool has(const QString& key) { return runTask(real->read(key)).has_value(); }

    QTemporaryDir dir;
    SecureStorePtr real =
        std::make_shared<FileSecureStore>(dir.filePath(QStringLiteral("store")), dir.filePath(QStringLiteral("store.key")));
    std::shared_ptr<FaultySecureStore> faulty = std::make_shared<FaultySecureStore>(real);
};

}  // namespace

TEST_F(DraftStoreTest, KeyIsTheEncodedTrimmedLowerCaseAddress)
{
    EXPECT_EQ(MailDraftStore::storageKey(QStringLiteral("  Ann@Example.ORG ")),
              QStringLiteral("quillet_pro.compose_drafts.v1.ann%40example.org"));
    EXPECT_EQ(MailDraftStore::storageKey(QStringLiteral("o'neil+x@a.org")),
              QStringLiteral("quillet_pro.compose_drafts.v1.o'neil%2Bx%40a.org"));
}

TEST_F(DraftStoreTest, KeyAgreesWithTheAccountIdForEveryTrimmedSpace)
{
    // The vault removes drafts by MailAccount::id; the compose screen keys them
    // by the address as entered. Both must name the same key, or drafts outlive
    // their account.
    for (const char16_t space : {u' ', u'\t', u'\u00A0', u'\u2003', u'\u3000', u'\uFEFF'}) {
        const QString address = QString(QChar(space)) + QStringLiteral("Ann@Example.org") + QChar(space);
        SCOPED_TRACE(int(space));
        const QString id = MailAccount(MailAccount::Fields{.email = address}).id();
        EXPECT_EQ(MailDraftStore::storageKey(address).toStdString(), MailDraftStore::storageKey(id).toStdString());
        EXPECT_EQ(MailDraftStore::storageKey(address).toStdString(), "quillet_pro.compose_drafts.v1.ann%40example.org");
    }
    EXPECT_THROW(MailDraftStore::storageKey(QStringLiteral("\uFEFF ")), ArgumentError);
}

TEST_F(DraftStoreTest, DeletesOnlyThatAccountsDrafts)
{
    const QString ann = MailDraftStore::storageKey(QStringLiteral("ann@example.org"));
    const QString bob = MailDraftStore::storageKey(QStringLiteral("bob@example.org"));
    runTask(real->write(ann, QStringLiteral("[]")));
    runTask(real->write(bob, QStringLiteral("[]")));

    runTask(MailDraftStore(faulty).deleteAllForAccount(QStringLiteral(" ANN@example.org")));
    EXPECT_FALSE(has(ann));
    EXPECT_TRUE(has(bob));
    // Nothing stored is not an error.
    runTask(MailDraftStore(faulty).deleteAllForAccount(QStringLiteral("ann@example.org")));
}

TEST_F(DraftStoreTest, AMissingAccountFailsAtOnceAndAStoreFailureKeepsTheDrafts)
{
    for (const QString& blank : {QString(), QStringLiteral(" \t ")}) {
        EXPECT_EQ(errorText(failureOf(MailDraftStore(faulty).deleteAllForAccount(blank))),
                  QStringLiteral("Invalid argument(s): Missing draft account"));
    }
    EXPECT_TRUE(faulty->calls().isEmpty());

    const QString ann = MailDraftStore::storageKey(QStringLiteral("ann@example.org"));
    runTask(real->write(ann, QStringLiteral("[]")));
    faulty->failAll(Op::remove);
    EXPECT_TRUE(failureOf(MailDraftStore(faulty).deleteAllForAccount(QStringLiteral("ann@example.org"))));
    EXPECT_TRUE(has(ann));
}

TEST_F(DraftStoreTest, OneAccountsOperationsQueueAcrossStoreInstances)
{
    auto hold = faulty->holdOn(Op::remove, 1);
    MailDraftStore first(faulty);
    QCoro::Task<void> a1 = first.deleteAllForAccount(QStringLiteral("ann@example.org"));
    runTask(hold->waitUntilReached());

    // A second store for the same account waits; another account does not.
    QCoro::Task<void> a2 = MailDraftStore(faulty).deleteAllForAccount(QStringLiteral("Ann@example.org"));
    runTask(MailDraftStore(faulty).deleteAllForAccount(QStringLiteral("bob@example.org")));
    EXPECT_EQ(faulty->count(Op::remove), 2);

    hold->release();
    runTask(std::move(a1));
    runTask(std::move(a2));
    EXPECT_EQ(faulty->count(Op::remove), 3);
}
