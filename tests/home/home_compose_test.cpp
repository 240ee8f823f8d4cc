// Writing a new message from the home screen, against the test Dovecot.

#include "tests/home/home_fixture.h"

#include "data/mail/records/mail_compose_template.h"

namespace {

// Runs the home page's compose action twice over one cached Sent folder, with the scripted port
// answering the opened page first with false, then with true. False must leave the cache entry,
// the fetch log and the snack bars alone; true must drop the entry, add exactly one fetch and show
// the bar.
TEST_F(HomeDovecotTest, ASendFromComposeDropsTheSentCacheRefreshesAndSaysSo)
{
    const MailAccount alice = account();
    storeCountedAccounts({alice});
    storeCache(alice.id(), QStringLiteral("Sent"), {message(QStringLiteral("Older copy"), 1, QStringLiteral("Sent"))});
    const auto sentCached = [&] {
        return stored(SecureAccountVault::_cacheKey(alice.id(), QStringLiteral("Sent"))).has_value();
    };
    ASSERT_TRUE(sentCached());
    started();
    ASSERT_TRUE(settled());

    // Left without sending: nothing changes.
    ui.answerPage(mailComposePageName, false);
    // Counted once the start has settled, so the start's own fetches stay out of both comparisons
    // below.
    const int fetches = mail.count(QStringLiteral("fetch "));
    runTask(home->_compose());
    EXPECT_TRUE(sentCached());
    EXPECT_EQ(mail.count(QStringLiteral("fetch ")), fetches);
    EXPECT_FALSE(ui.snackBarTexts().contains(QStringLiteral("Message sent.")));

    ui.answerPage(mailComposePageName, true);
    runTask(home->_compose());
    EXPECT_FALSE(sentCached());
    EXPECT_EQ(mail.count(QStringLiteral("fetch ")), fetches + 1);
    EXPECT_EQ(ui.snackBarTexts().value(ui.snackBarTexts().size() - 1), QStringLiteral("Message sent."));

    const QList<ScriptedUiPort::Call> pages = ui.callsOf(ScriptedUiPort::Kind::page);
    ASSERT_EQ(pages.size(), 2);
    for (const ScriptedUiPort::Call& page : pages) {
        EXPECT_EQ(page.view.name, mailComposePageName);
        // any_cast throws when the page was handed another type, which fails the test as well.
        const auto request = std::any_cast<MailComposeRequest>(page.view.arguments);
        EXPECT_EQ(request.account.id(), alice.id());
        EXPECT_EQ(request.service, home->service());
        EXPECT_EQ(request.draft, MailComposeTemplate{});  // empty fields, no thread values
    }
}

}  // namespace
