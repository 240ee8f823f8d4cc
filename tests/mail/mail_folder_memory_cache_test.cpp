/*
 * Pins down an in-memory store of mail folder entries that holds at most 32 and drops the least
 * recently used one when a new key would exceed that. Each test fills its own cache through the
 * two helpers and then looks at size, keys and read. A read also moves its entry to the newest
 * place, so the order of checks within a test matters.
 */
#include "data/mail/records/mail_folder_memory_cache.h"

#include <gtest/gtest.h>

namespace {

MailFolderMemoryEntry entry(int total)
{
    MailFolderMemoryEntry e;
    e.totalCount = total;
    return e;
}

QString key(int i) { return mailFolderMemoryKey(QStringLiteral("ann@example.com"), QStringLiteral("F%1").arg(i)); }

TEST(MailFolderMemoryCache, EvictsTheLeastRecentlyUsedBeyondThirtyTwo)
{
    MailFolderMemoryCache cache;
    // Keys 0 to 32 are one more than fits, so writing key 32 pushes out key 0.
    for (int i = 0; i < 33; ++i)
        cache.write(key(i), entry(i));
    EXPECT_EQ(cache.size(), 32);
    EXPECT_FALSE(cache.read(key(0)));
    EXPECT_EQ(cache.read(key(1))->totalCount, 1);
}

TEST(MailFolderMemoryCache, AReadMakesAnEntryTheNewest)
{
    MailFolderMemoryCache cache;
    for (int i = 0; i < 32; ++i)
        cache.write(key(i), entry(i));
    // This read makes key 0 the newest, which leaves key 1 to be evicted by the next write.
    ASSERT_TRUE(cache.read(key(0)));
    cache.write(key(32), entry(32));
    EXPECT_TRUE(cache.read(key(0)));
    EXPECT_FALSE(cache.read(key(1)));
}

TEST(MailFolderMemoryCache, RewritingAKeyReplacesItWithoutEvicting)
{
    MailFolderMemoryCache cache;
    for (int i = 0; i < 32; ++i)
        cache.write(key(i), entry(i));
    cache.write(key(0), entry(100));
    EXPECT_EQ(cache.size(), 32);
    // keys() ends with the newest entry, so a rewrite refreshes the position as well as the value.
    EXPECT_EQ(cache.keys().last(), key(0));
    EXPECT_EQ(cache.read(key(0))->totalCount, 100);
    EXPECT_TRUE(cache.read(key(1)));
}

TEST(MailFolderMemoryCache, RemoveAndRemoveAccountKeepOtherAccounts)
{
    MailFolderMemoryCache cache;
    EXPECT_FALSE(cache.remove(key(5)));
    // One address is a text prefix of the other, so matching accounts by bare prefix would remove
    // both entries.
    const QString shorter = mailFolderMemoryKey(QStringLiteral("ann@example.com"), QStringLiteral("INBOX"));
    const QString longer = mailFolderMemoryKey(QStringLiteral("ann@example.com.au"), QStringLiteral("INBOX"));
    cache.write(shorter, entry(1));
    cache.write(longer, entry(2));
    cache.removeAccount(QStringLiteral("nobody@example.com"));
    EXPECT_EQ(cache.size(), 2);
    cache.removeAccount(QStringLiteral("ann@example.com"));
    EXPECT_EQ(cache.keys(), QStringList{longer});
    EXPECT_EQ(cache.remove(longer)->totalCount, 2);
    EXPECT_EQ(cache.size(), 0);
}

TEST(MailFolderMemoryCache, AnEntryKeepsItsOwnCopyOfTheList)
{
    QList<MailItem> shown{MailItem(MailItem::Fields{.subject = QStringLiteral("one")})};
    MailFolderMemoryCache cache;
    cache.write(key(1), MailFolderMemoryEntry{shown, 1, 1, false});
    shown.append(MailItem());
    shown[0] = MailItem(MailItem::Fields{.subject = QStringLiteral("changed")});
    const auto stored = cache.read(key(1));
    ASSERT_EQ(stored->items.size(), 1);
    EXPECT_EQ(stored->items[0].subject(), QStringLiteral("one"));
}

}  // namespace
