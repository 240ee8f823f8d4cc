/*
 * Drives the update gate through checks, suspension, reminders and opening the product page, and
 * reads the result from its state and the fixture's fakes. A check starts from a shown frame, a
 * resume or a direct call, and one started within fifteen minutes of the last does not reach the
 * server. Time is virtual while the HTTPS exchange is real, so tests advance the clock to make a
 * check due and then wait for the reply to arrive. Buttons are pressed by running the gate's
 * coroutines directly.
 */
#include "tests/about/update_gate_fixture.h"

#include "core/time.h"

namespace {

using Op = FaultySecureStore::Operation;
using Reminders = MailUpdateReminderStore;

// The form in which a put-off release is stored: a fixed label, a colon and the tag as published,
// with its leading v.
const QString kIdentity = QStringLiteral("Quillet Pro updates:v0.5.19");

}  // namespace

TEST_F(UpdateGateTest, ChecksAfterTheFirstFrameAndOnResumeAtMostOnceInFifteenMinutes)
{
    offer();
    auto gate = make();
    lifecycle.report(MailLifecycleState::inactive);
    EXPECT_EQ(checks(), 0);  // nothing before the first frame

    gate->frameShown();
    idle(*gate);
    EXPECT_EQ(checks(), 1);
    EXPECT_EQ(shownTag(*gate), QStringLiteral("v0.5.19"));
    EXPECT_EQ(gate->bannerLine(), QStringLiteral("Version v0.5.19 is available via Quillet Pro updates."));
    EXPECT_EQ(gate->state().lastCheckStart, time.now());

    // Later frames and resumes within 15 minutes of the check's start do not ask again.
    gate->frameShown();
    lifecycle.report(MailLifecycleState::resumed);
    // 14:59 after the check's start is still too early; the one second added below makes it
    // exactly 15:00, which is enough.
    time.advance(14min + 59s);
    lifecycle.report(MailLifecycleState::resumed);
    idle(*gate);
    EXPECT_EQ(checks(), 1);
    time.advance(1s);
    // The check is due by now, so this shows that becoming inactive does not start one and that
    // only the resume does.
    lifecycle.report(MailLifecycleState::inactive);
    EXPECT_EQ(checks(), 1);
    lifecycle.report(MailLifecycleState::resumed);
    idle(*gate);
    EXPECT_EQ(checks(), 2);
}

TEST_F(UpdateGateTest, OneCheckRunsAtATime)
{
    offerSlowly();
    auto gate = make();
    gate->frameShown();
    ASSERT_TRUE(gate->state().checking);
    // Moves past the fifteen minutes so that the interval no longer holds a check back; only the
    // one still running can.
    time.advance(20min);
    lifecycle.report(MailLifecycleState::resumed);
    idle(*gate);
    EXPECT_EQ(checks(), 1);
    EXPECT_TRUE(gate->bannerShown());
}

TEST_F(UpdateGateTest, ASuspendedGateNeitherChecksNorShowsUntilTheNextFrameAfterIt)
{
    offer();
    auto gate = make(true);
    bool frameWanted = false;
    // The gate does not check on its own when the suspension ends. It asks for a frame through
    // this signal, and the test answers by calling frameShown as the view would.
    QObject::connect(gate.get(), &MailAutomaticUpdateGateController::frameWanted, [&] { frameWanted = true; });
    gate->frameShown();
    lifecycle.report(MailLifecycleState::inactive);
    lifecycle.report(MailLifecycleState::resumed);
    // Even a direct call is turned away while suspended, so the rule sits in the check itself and
    // not only in its triggers.
    check(*gate);
    EXPECT_EQ(checks(), 0);

    gate->setSuspended(false);
    EXPECT_TRUE(frameWanted);
    EXPECT_EQ(checks(), 0);  // the check follows the next frame
    gate->frameShown();
    idle(*gate);
    EXPECT_EQ(checks(), 1);
    EXPECT_TRUE(gate->bannerShown());

    // Locked again: the banner goes; unlocked within 15 minutes: it comes back without a new check.
    gate->setSuspended(true);
    EXPECT_FALSE(gate->bannerShown());
    // Five minutes is inside the interval, so the banner that returns can only come from the
    // earlier result, which the suspension hid but did not discard.
    time.advance(5min);
    gate->setSuspended(false);
    gate->frameShown();
    idle(*gate);
    EXPECT_EQ(checks(), 1);
    EXPECT_TRUE(gate->bannerShown());
}

TEST_F(UpdateGateTest, ACheckThatEndsWhileSuspendedChangesNothing)
{
    auto gate = make();
    // This first check finds the installed version, so an update in the state at the end could
    // only come from the second one.
    check(*gate);
    ASSERT_FALSE(gate->bannerShown());
    offerSlowly();
    time.advance(15min);
    lifecycle.report(MailLifecycleState::resumed);
    // Makes sure the suspension below falls in the middle of a check; otherwise the test would
    // pass without exercising anything.
    ASSERT_TRUE(gate->state().checking);
    gate->setSuspended(true);
    idle(*gate);
    // The reply offered v0.5.19, but a result that arrives during the suspension is not written to
    // the state.
    EXPECT_FALSE(gate->state().update.has_value());
}

TEST_F(UpdateGateTest, OnlyAVerifiedNewerReleaseWithAnInstallerIsOfferedAndOthersTakeTheBannerDown)
{
    // Each reply follows a check that put up the banner for v0.5.19, so a false here means the
    // banner was taken down, not that it never appeared.
    struct Case {
        const char* name;
        LocalHttpsReply reply;
        bool offered;
    };
    // The tag is newer and the record is well formed; only the asset, a .dmg instead of Setup.exe,
    // keeps it from being offered.
    const QByteArray noInstaller = QByteArray::fromStdString(
        Json::object({{"tag_name", "v0.5.19"}, {"prerelease", false}, {"draft", false},
                      {"assets", Json::array({Json::object(
                                     {{"name", "App.dmg"},
                                      {"browser_download_url",
                                       "https://github.com/quillet/quillet-pro/releases/download/v0.5.19/App.dmg"}})})}})
            .dump());
    // The installed version is 0.5.18. "0.5.18+60" counts as the same version despite the build
    // suffix and the absent v, and "1.0.0-beta" is not offered although its numbers are higher.
    const Case cases[] = {
        {"newer with an installer", LocalHttpsReply::json(release(QStringLiteral("v0.5.20"))), true},
        {"the same version", LocalHttpsReply::json(release(QStringLiteral("0.5.18+60"))), false},
        {"no installer for this device, with the product page", LocalHttpsReply::json(noInstaller), false},
        {"an unverifiable tag", LocalHttpsReply::json(release(QStringLiteral("1.0.0-beta"))), false},
        {"the service is down", LocalHttpsReply::text("busy", 503), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new gate has no earlier check to wait for, so its first check runs at once in every
        // round.
        auto gate = make();
        offer();
        check(*gate);
        ASSERT_EQ(shownTag(*gate), QStringLiteral("v0.5.19"));
        server.respondWith(c.reply);
        // Without this step the second check would fall inside the interval and the new reply
        // would never be fetched.
        time.advance(15min);
        check(*gate);
        EXPECT_EQ(gate->bannerShown(), c.offered);
        // The destination is the product page from the settings, not the download address given in
        // the release record.
        if (c.offered)
            EXPECT_EQ(gate->state().update->destination, productPage());
    }
}

// Differs from a feed that answers 503: that outcome takes the banner down, while an exception
// inside the check leaves the state's update as it was.
TEST_F(UpdateGateTest, ACheckThatFailsLeavesTheBannerAndStillCounts)
{
    auto gate = make();
    offer();
    check(*gate);
    ASSERT_TRUE(gate->bannerShown());
    // A tag that is no text makes the service throw.
    server.respondWith(LocalHttpsReply::json(R"({"tag_name": 519, "prerelease": false, "draft": false, "assets": []})"));
    time.advance(20min);
    // Virtual time stands still during the check, so this is exactly the start the gate records.
    const Instant failedAt = time.now();
    check(*gate);
    EXPECT_EQ(checks(), 2);
    EXPECT_EQ(shownTag(*gate), QStringLiteral("v0.5.19"));
    EXPECT_EQ(gate->state().lastCheckStart, failedAt);
    EXPECT_FALSE(gate->state().checking);
    EXPECT_EQ(ui.count(ScriptedUiPort::Kind::snackBar), 0);
    // Ten minutes after the failed check but thirty after the successful one: the count stays at 2
    // only because the failure restarted the interval.
    time.advance(10min);
    check(*gate);
    EXPECT_EQ(checks(), 2);
}

TEST_F(UpdateGateTest, LaterPutsThatReleaseOffForADay)
{
    offer();
    auto gate = make();
    check(*gate);
    runTask(gate->_later());
    EXPECT_FALSE(gate->bannerShown());
    EXPECT_EQ(memory->values.value(Reminders::releaseKey), kIdentity);
    // The clock stands at 2026-12-15 09:00 UTC, and one day is added to the moment of the press.
    EXPECT_EQ(memory->values.value(Reminders::untilKey), QStringLiteral("2026-12-16T09:00:00.000Z"));

    // A restart within the day: the same release stays away...
    gate = make();
    // The clock now reads 08:59 on the 16th, one minute before the stored end.
    time.advance(23h + 59min);
    check(*gate);
    EXPECT_FALSE(gate->bannerShown());
    // ...a newer one shows at once...
    offer(QStringLiteral("v0.5.20"));
    time.advance(15min);
    check(*gate);
    EXPECT_EQ(shownTag(*gate), QStringLiteral("v0.5.20"));
    // ...and the one put off comes back once the day is over.
    offer();
    // By now it is 09:29 on the 16th, past the stored end, so the reminder that still names this
    // release no longer counts.
    time.advance(15min);
    check(*gate);
    EXPECT_EQ(shownTag(*gate), QStringLiteral("v0.5.19"));
}

TEST_F(UpdateGateTest, TheReminderStoreFailsOpen)
{
    // A reminder holds the prompt back only if it can be read, names this release and has a
    // readable end still ahead; each other row breaks one of these and must prompt.
    struct Case {
        const char* name;
        QMap<QString, QString> stored;
        bool readFails;
        bool prompt;
    };
    // Three hours after the fixture's 09:00. The later call with now + 3h lands exactly on it and
    // already prompts, so the end itself is outside the snooze.
    const QString until = QStringLiteral("2026-12-15T12:00:00.000Z");
    const Case cases[] = {
        {"nothing stored", {}, false, true},
        {"snoozed", {{Reminders::releaseKey, kIdentity}, {Reminders::untilKey, until}}, false, false},
        {"another release snoozed",
         {{Reminders::releaseKey, QStringLiteral("Quillet Pro updates:v0.5.17")}, {Reminders::untilKey, until}}, false,
         true},
        {"snooze without an end", {{Reminders::releaseKey, kIdentity}}, false, true},
        {"unreadable end", {{Reminders::releaseKey, kIdentity}, {Reminders::untilKey, QStringLiteral("soon")}}, false,
         true},
        {"store cannot be read", {{Reminders::releaseKey, kIdentity}, {Reminders::untilKey, until}}, true, true},
    };
    MailUpdateCheck check{.status = MailUpdateStatus::updateAvailable, .tagName = QStringLiteral("v0.5.19")};
    const Instant now = time.now();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        memory->values = c.stored;
        // The store is shared by all rounds, so a failure rule left from one case would leak into
        // the next.
        store->clearRules();
        if (c.readFails)
            store->failAll(Op::read);
        const Reminders reminders(store);
        EXPECT_EQ(runTask(reminders.shouldPrompt(check, now)), c.prompt);
        // The snooze ends at its stored moment exactly.
        if (!c.prompt)
            EXPECT_TRUE(runTask(reminders.shouldPrompt(check, now + 3h)));
    }
    // Without a tag the identity falls back to one fixed word, so releases without a tag share a
    // single reminder.
    check.tagName.reset();
    EXPECT_EQ(Reminders::_identity(check), QStringLiteral("Quillet Pro updates:unknown"));
}

TEST_F(UpdateGateTest, ALaterThatCannotBeStoredOnlyLastsUntilTheNextCheck)
{
    offer();
    auto gate = make();
    check(*gate);
    // Only writes fail. Reads still work and find nothing stored, which is why the next check
    // prompts again.
    store->failAll(Op::write);
    runTask(gate->_later());
    // The banner goes although the write failed, and the user sees no error for it.
    EXPECT_FALSE(gate->bannerShown());
    EXPECT_EQ(ui.count(ScriptedUiPort::Kind::snackBar), 0);
    time.advance(15min);
    check(*gate);
    EXPECT_TRUE(gate->bannerShown());
}

TEST_F(UpdateGateTest, UpdateNowOpensTheProductPageAndStoresNoSnooze)
{
    offer();
    auto gate = make();
    check(*gate);
    runTask(gate->_updateNow());
    // The page opened is the product page, although the release record also carries a direct link
    // to the installer.
    EXPECT_EQ(opened, QList<QUrl>{productPage()});
    EXPECT_FALSE(gate->bannerShown());
    EXPECT_FALSE(gate->state().opening);
    // Opening the page is no promise that the update was installed, so nothing is stored and the
    // next due check shows the banner again.
    EXPECT_TRUE(memory->values.isEmpty());
    EXPECT_EQ(ui.count(ScriptedUiPort::Kind::snackBar), 0);
    time.advance(15min);
    check(*gate);
    EXPECT_TRUE(gate->bannerShown());
}

TEST_F(UpdateGateTest, AnUpdateThatCannotBeOpenedKeepsTheBannerAndSaysSo)
{
    struct Case {
        const char* name;
        QString page;
        bool opens;
        bool throws;
        bool handedOver;
    };
    // In the first three rows the browser would succeed if asked, so the refusal has to come from
    // the gate. The look-alike address starts with github.com, but its host ends in evil.example.
    const Case cases[] = {
        {"plain http", QStringLiteral("http://github.com/quillet/quillet-pro"), true, false, false},
        {"a host off the list", QStringLiteral("https://downloads.example/quillet"), true, false, false},
        {"a look-alike host", QStringLiteral("https://github.com.evil.example/quillet"), true, false, false},
        {"the browser refuses", productPage().toString(), false, false, true},
        {"the browser fails", productPage().toString(), true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the check, because the check's result carries the page that the button will
        // open.
        setProductPage(c.page);
        browserOpens = c.opens;
        browserThrows = c.throws;
        opened.clear();
        // A separate port for each round lets the list below be compared whole: exactly one
        // message, with none left from earlier rounds. It is declared before the gate, so it
        // outlives it.
        ScriptedUiPort port;
        MailUpdateGatePorts with = ports();
        with.ui = &port;
        MailAutomaticUpdateGateController gate(with, false);
        offer();
        check(gate);
        ASSERT_TRUE(gate.bannerShown());
        runTask(gate._updateNow());
        // A page that fails the gate's own test never reaches the browser; a browser that refuses
        // or throws was still asked once.
        EXPECT_EQ(opened.size(), c.handedOver ? 1 : 0);
        EXPECT_TRUE(gate.bannerShown());
        EXPECT_FALSE(gate.state().opening);
        EXPECT_EQ(port.snackBarTexts(), QStringList{MailAutomaticUpdateGateController::openFailedText});
    }
}

TEST_F(UpdateGateTest, OnlyHttpsPagesOnTheThreeTrustedHostsAreHandedToTheBrowser)
{
    const std::pair<const char*, bool> cases[] = {
        {"https://github.com/quillet/quillet-pro", true},
        {"https://GitHub.com/quillet/quillet-pro/releases", true},
        {"https://play.google.com/store/apps/details?id=quillet", true},
        {"https://apps.apple.com/app/quillet-pro/id1", true},
        {"http://play.google.com/store", false},
        {"ftp://github.com/quillet", false},
        {"https://api.github.com/repos/quillet/quillet-pro", false},
        {"https://github.com@evil.example/", false},
        {"not a web address", false},
    };
    auto gate = make();
    for (const auto& [address, trusted] : cases) {
        SCOPED_TRACE(address);
        opened.clear();
        // The fake browser reports success by default, so a false result here comes from the
        // address alone.
        EXPECT_EQ(runTask(gate->_openTrusted(QUrl(QString::fromLatin1(address)))), trusted);
        EXPECT_EQ(opened.size(), trusted ? 1 : 0);
    }
}

TEST_F(UpdateGateTest, WhileAnUpdateOpensNoCheckStartsAndButtonsDoNothing)
{
    offer();
    auto gate = make();
    check(*gate);
    // Holds the browser's answer back so that the opening stays in progress for the calls below.
    browserHeld = std::make_shared<KitCompletion>();
    // Spawned instead of run to its end, because it cannot finish until the completion is released
    // further down.
    spawn(gate->_updateNow());
    ASSERT_TRUE(gate->state().opening);
    // Past the interval, so only the opening in progress can keep the check from starting.
    time.advance(20min);
    check(*gate);
    runTask(gate->_updateNow());
    runTask(gate->_later());
    EXPECT_EQ(checks(), 1);
    EXPECT_EQ(opened.size(), 1);
    // The press on the later button was dropped as well; otherwise a reminder would be stored
    // here.
    EXPECT_TRUE(memory->values.isEmpty());
    browserHeld->complete();
    // The gate's coroutine may finish only after control returns to the event loop, so its end is
    // waited for.
    ASSERT_TRUE(testutil::waitUntil([&] { return !gate->state().opening; }));
    EXPECT_FALSE(gate->bannerShown());
}

TEST_F(UpdateGateTest, AGateThatIsGoneDropsWhatArrivesLater)
{
    offerSlowly();
    auto gate = make();
    gate->frameShown();
    ASSERT_TRUE(gate->state().checking);
    // The gate is destroyed with its request still out. The coroutine then has to end without
    // touching the object that started it.
    gate.reset();
    // The gate has taken itself off the lifecycle, which would otherwise go on calling a destroyed
    // observer.
    EXPECT_EQ(lifecycle.observers(), 0);
    // Stays until the spawned check is over, so a late reply still arrives within this test.
    ASSERT_TRUE(testutil::waitUntil([&] { return runningSpawnedTasks() == 0; }));
    EXPECT_EQ(checks(), 1);
}

// The wall clock set a day ahead for a check and then right again, or an
// hour back after one: the last check's start lies in the future, and the
// next resume checks instead of waiting for that time to come round.
TEST_F(UpdateGateTest, AClockSetBackDoesNotHoldTheNextCheck)
{
    offer();
    auto gate = make();
    gate->frameShown();
    idle(*gate);
    ASSERT_EQ(checks(), 1);
    struct Case {
        const char* what;
        std::chrono::hours before;  // the wall clock's step before a check
        std::chrono::hours after;   // and after it
    };
    // In the first case the last check lies 23 h 59 min ahead of the corrected clock, in the
    // second 59 min ahead. Taken as elapsed time both are negative, and a plain "less than 15
    // minutes" test would hold the check back.
    for (const Case& c : {Case{"a day ahead, then set right", 24h, -24h}, Case{"an hour back", 0h, -1h}}) {
        SCOPED_TRACE(c.what);
        time.advance(15min);
        time.stepWallClock(c.before);
        lifecycle.report(MailLifecycleState::resumed);
        idle(*gate);
        // Counted anew in each round, since the server keeps the requests of the earlier ones.
        const qsizetype before = checks();
        time.stepWallClock(c.after);
        // One minute is far less than the interval, so the check that follows is due only because
        // the last start lies in the future.
        time.advance(1min);
        lifecycle.report(MailLifecycleState::resumed);
        idle(*gate);
        EXPECT_EQ(checks(), before + 1);
        // From that check on, the 15 minutes hold again.
        lifecycle.report(MailLifecycleState::resumed);
        idle(*gate);
        EXPECT_EQ(checks(), before + 1);
        // Undoes both steps: nothing remains to undo after the first case, and an hour is given
        // back after the second.
        time.stepWallClock(-c.before - c.after);
    }
}

// A release feed that answers a byte every 5 s keeps within each step's
// limit (7 s); the whole check still ends at 20 s on the gate's clock, the
// connection dropped, and the banner is what an unreachable feed leaves.
TEST_F(UpdateGateTest, ADrippingFeedEndsTheCheckAtItsWholeLimit)
{
    EXPECT_EQ(MailUpdateLimits{}.whole, 20s);
    MailUpdateGatePorts gatePorts = ports();
    // Puts the gate's limits on the virtual clock; the fixture's ports leave this unset.
    gatePorts.timers = &time;
    MailAutomaticUpdateGateController gate(gatePorts, false);
    server.respondWith(LocalHttpsReply::dripping(262144, 5s, time));
    gate.frameShown();
    // The connection is real, so its start has to be waited for before virtual time moves;
    // otherwise the limit could pass before the feed has answered at all.
    ASSERT_TRUE(testutil::waitUntil([&] { return !server.deliveries().isEmpty(); }));  // the head is out
    // Advances to 19 s in single steps and finds the check running after each; the second after
    // the loop makes it 20.
    for (int second = 1; second < 20; ++second) {
        time.advance(1s);
        ASSERT_TRUE(gate.state().checking) << second << " s";
    }
    time.advance(1s);
    // No real waiting: the limit drops the exchange at once.
    ASSERT_FALSE(gate.state().checking);
    EXPECT_FALSE(gate.bannerShown());
    // The server learns of the dropped connection through the socket, so this needs a real wait
    // although the gate's state changed at once.
    EXPECT_TRUE(testutil::waitUntil([&] { return server.closedConnections() == 1; }));
    EXPECT_FALSE(server.deliveries().first().complete);

    // The next check is not held by it.
    offer();
    // The interval counts from the start of the check that ran out of time, so by now 15 min 20 s
    // have passed.
    time.advance(15min);
    lifecycle.report(MailLifecycleState::resumed);
    idle(gate);
    EXPECT_EQ(checks(), 2);
    EXPECT_TRUE(gate.bannerShown());
}
