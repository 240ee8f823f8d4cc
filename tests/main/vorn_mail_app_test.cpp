/*
 * Checks the mail app's root controller and view against an in-memory store that can delay or fail
 * reads and writes on cue. Each test builds a controller through the fixture, which starts the
 * appearance load, and waits on restored() where the loaded result matters. Changes go through
 * _changeAppearance, after which a zero-length sleep turns the event loop so that the save can
 * finish. The theme and the async error hook are process-wide, so the fixture resets both after
 * each test.
 */
#include "core/app_assets.h"
#include "core/async.h"
#include "core/errors.h"
#include "data/appearance/mail_appearance_store.h"
#include "main/vorn_mail_app.h"
#include "main/vorn_mail_app_controller.h"
#include "tests/support/coro.h"
#include "tests/support/fake_app_lifecycle.h"
#include "tests/support/faulty_secure_store.h"
#include "tests/support/memory_secure_store.h"
#include "ui/kit_motion.h"
#include "ui/kit_theme.h"
#include "ui/kit_widgets.h"
#include "ui/page_stack.h"
#include "ui/snack_bar_host.h"
#include "ui/window_layers.h"
#include "widgets/mail_first_account_welcome.h"

#include <QApplication>
#include <QPushButton>

#include <gtest/gtest.h>

namespace {

using Op = FaultySecureStore::Operation;

class RootTest : public testing::Test {
protected:
    void SetUp() override
    {
        AppAssets::setDataDir(QStringLiteral(QP_BUILT_DATA_DIR));
        KitMotion::setScale(0);
        memory = std::make_shared<MemorySecureStore>();
        store = std::make_shared<FaultySecureStore>(memory);
        // Errors from tasks nobody awaits land in the fixture's list. The hook captures this, so
        // TearDown must clear it before the fixture is destroyed.
        setUncaughtAsyncErrorHook([this](std::exception_ptr error) { uncaught.append(error); });
    }
    void TearDown() override
    {
        setUncaughtAsyncErrorHook({});
        // KitTheme is a singleton that the view test changes; putting the default back keeps one
        // test's palette out of the next.
        KitTheme::instance().apply(MailAppearance{});
    }
    // Returns right after start(), so the load may still be pending. The controller is given the
    // address of the fixture's lifecycle and must not outlive the fixture.
    std::unique_ptr<VornMailAppController> started()
    {
        // The appearance store and the lock share one faulty store, so its read count covers both.
        auto controller = std::make_unique<VornMailAppController>(std::make_shared<MailAppearanceStore>(store),
                                                                  std::make_shared<MailAppLock>(store), &lifecycle);
        controller->start();
        return controller;
    }
    // Writes beneath the faulty wrapper, so seeding is neither counted, held nor failed.
    void stored(const QString& json) { memory->values.insert(MailAppearanceStore::key, json); }

    std::shared_ptr<MemorySecureStore> memory;
    std::shared_ptr<FaultySecureStore> store;
    FakeAppLifecycle lifecycle;
    QList<std::exception_ptr> uncaught;
};

TEST_F(RootTest, StartsWithTheDefaultAndThenTheStoredAppearance)
{
    stored(QStringLiteral(R"({"palette":"midnight","font":"lora","layout":"cards","ghostMode":true})"));
    // The hold has to be in place before start(), or the first read could finish before the
    // default state is checked.
    auto hold = store->holdOn(Op::read, 1);
    auto controller = started();
    EXPECT_EQ(controller->state().activeAppearance, MailAppearance{});
    EXPECT_FALSE(controller->state().appearanceRestored);
    hold->release();
    runTask(controller->restored());
    EXPECT_EQ(controller->state().activeAppearance,
              (MailAppearance{.palette = MailPalette::midnight, .font = MailFont::lora, .layout = MailLayout::cards,
                              .ghostMode = true}));
}

TEST_F(RootTest, AnUnreadableStoreStartsWithTheDefault)
{
    // One bad entry rejects the whole value: the custom radius is not accepted, and the frost
    // palette is dropped with it.
    stored(QStringLiteral(R"({"palette":"frost","custom":{"radius":"round"}})"));
    auto controller = started();
    runTask(controller->restored());
    EXPECT_EQ(controller->state().activeAppearance, MailAppearance{});
    // The second case fails the read itself. Both cases must end in the default without an error
    // reaching the hook.
    store->failAll(Op::read);
    auto second = started();
    runTask(second->restored());
    EXPECT_EQ(second->state().activeAppearance, MailAppearance{});
    EXPECT_TRUE(uncaught.isEmpty());
}

TEST_F(RootTest, AChangeShowsAtOnceAndIsStoredEvenWhenTheWriteFails)
{
    auto controller = started();
    runTask(controller->restored());
    int changes = 0;
    QObject::connect(controller.get(), &VornMailAppController::changed, [&changes] { ++changes; });
    const MailAppearance ocean = MailAppearance::fromPreset(MailThemePreset::ocean);
    controller->_changeAppearance(ocean);
    // Checked before the event loop turns, so the signal and the new state must come synchronously
    // from the call, ahead of the save.
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(controller->state().activeAppearance, ocean);
    runTask(sleep(std::chrono::milliseconds(0)));
    // Loads from the inner store directly, which shows what was really written and keeps working
    // when the wrapper is set to fail.
    EXPECT_EQ(runTask(MailAppearanceStore(memory).load()), ocean);

    store->failAll(Op::write);
    const MailAppearance rose = MailAppearance::fromPreset(MailThemePreset::rose);
    controller->_changeAppearance(rose);
    runTask(sleep(std::chrono::milliseconds(0)));
    EXPECT_EQ(controller->state().activeAppearance, rose);
    // State and storage now differ: rose stays on screen while the store still holds ocean from
    // the last good write.
    EXPECT_EQ(runTask(MailAppearanceStore(memory).load()), ocean);
    ASSERT_EQ(uncaught.size(), 1) << "the failed save goes to the diagnostics hook";
    EXPECT_TRUE(testutil::isA<StateError>(uncaught.first()));
}

TEST_F(RootTest, AChangeMadeWhileLoadingIsNotUndoneByTheLoad)
{
    stored(QStringLiteral(R"({"palette":"midnight"})"));
    // Forces the risky order: the read begins, the user picks mint, and only then does the read
    // deliver midnight. The late result must not replace the choice.
    auto hold = store->holdOn(Op::read, 1);
    auto controller = started();
    const MailAppearance mint = MailAppearance::fromPreset(MailThemePreset::mint);
    controller->_changeAppearance(mint);
    hold->release();
    runTask(controller->restored());
    EXPECT_EQ(controller->state().activeAppearance, mint);
}

TEST_F(RootTest, TheLockIsSettledOffAndNeverComesOnTheDesktop)
{
    auto controller = started();
    // Asserted before restored() is awaited, so the lock state must already be settled when
    // start() returns.
    EXPECT_TRUE(controller->state().lockReady);
    EXPECT_FALSE(controller->state().lockEnabled);
    EXPECT_FALSE(controller->state().locked);
    EXPECT_FALSE(controller->updateGateSuspended());
    lifecycle.moveTo(MailLifecycleState::paused);
    lifecycle.moveTo(MailLifecycleState::resumed);
    EXPECT_FALSE(controller->state().locked);
    EXPECT_EQ(store->count(Op::read), 1) << "only the appearance is read";
    runTask(controller->restored());

    // The root owns the lock preference over the program's store, and never asks it here.
    ASSERT_TRUE(controller->appLock());
    // The preference is switched on behind the controller's back. Going hidden must leave the read
    // count at 1, and the direct isEnabled() call then proves that the stored value was there to
    // be found.
    memory->values.insert(MailAppLock::enabledKey, QStringLiteral("true"));
    lifecycle.moveTo(MailLifecycleState::hidden);
    EXPECT_FALSE(controller->state().lockEnabled);
    EXPECT_FALSE(controller->state().locked);
    EXPECT_EQ(store->count(Op::read), 1);
    EXPECT_TRUE(runTask(controller->appLock()->isEnabled()));
}

TEST_F(RootTest, TextScaleComesFromTheCustomStyle)
{
    MailCustomStyle custom;
    custom.textScale = 1.25;
    auto controller = started();
    runTask(controller->restored());
    EXPECT_EQ(controller->textScaleFactor(), 1.0);
    controller->_changeAppearance(MailAppearance{.custom = custom});
    EXPECT_EQ(controller->textScaleFactor(), 1.25);
    // Lets the save begun by the change finish before the controller and the stores go away.
    runTask(sleep(std::chrono::milliseconds(0)));
}

TEST_F(RootTest, TheViewThemesEveryPageFromTheControllerAndShowsTheWelcome)
{
    auto controller = started();
    runTask(controller->restored());
    // Declared after the controller, whose raw pointer it takes, so the view is destroyed first.
    VornMailApp root(controller.get());
    EXPECT_FALSE(root.findChild<MailFirstAccountWelcome*>()) << "a home screen put there first needs none";
    root.resize(1280, 720);
    root.show();
    // The welcome is looked up again only after show() and a round of events, because it does not
    // exist straight after construction.
    QApplication::processEvents();
    EXPECT_EQ(KitTheme::instance().appearance(), MailAppearance{});
    auto* welcome = root.findChild<MailFirstAccountWelcome*>();
    ASSERT_TRUE(welcome);
    EXPECT_TRUE(welcome->isVisible());
    EXPECT_EQ(root.layers()->pages()->root()->objectName(), QStringLiteral("home-page"));

    controller->_changeAppearance(MailAppearance::fromPreset(MailThemePreset::midnight));
    // No events are processed in between, so the theme must follow the controller's change
    // directly.
    EXPECT_EQ(KitTheme::instance().appearance(), MailAppearance::fromPreset(MailThemePreset::midnight));
    EXPECT_TRUE(KitTheme::instance().dark());

    // "Add email account" opens the add-account page; going back closes it.
    welcome->addButton()->click();
    QApplication::processEvents();
    KitPageStack* pages = root.layers()->pages();
    // Depth counts the home page too, so 2 means home plus the page just opened.
    ASSERT_EQ(pages->depth(), 2);
    EXPECT_EQ(pages->top()->objectName(), QStringLiteral("add-account-page"));
    EXPECT_TRUE(pages->back());
    // Gives the stack a turn of the event loop to drop the closed page before the depth is read.
    runTask(sleep(std::chrono::milliseconds(0)));
    EXPECT_EQ(pages->depth(), 1);
}

}  // namespace
