/*
 * Opens real EngineHostWindow objects against the fake engine linked into this program, then
 * compares what the fake recorded with what the window should have asked of it. Each test builds a
 * window with host(), opens it with open() and reads fake_engine::record(). The fake's options and
 * record are shared by the whole process, so they are reset before a test and again for each case
 * inside a loop. Options must be set before open(), because engine and view creation read them.
 */
#include "runner/runner_config.h"
#include "runner/windows/engine_host_window.h"
#include "tests/windows/fake_engine/fake_engine.h"
#include "tests/windows/test_support.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using vorn::EngineHostWindow;
using vorn::EngineProject;

class EngineHostWindowTest : public testing::Test {
protected:
    void SetUp() override { fake_engine::reset(); }

    // Only builds the object, so a test can still check the result of open() on its own. The
    // relative folder "data" is the prefix of the paths the tests expect.
    static std::unique_ptr<EngineHostWindow> host(std::vector<std::string> arguments = {})
    {
        EngineProject project = EngineProject::fromFolder(L"data");
        project.entryPointArguments = std::move(arguments);
        return std::make_unique<EngineHostWindow>(project);
    }

    static bool open(EngineHostWindow& window)
    {
        return window.Open(L"vorn_mail", {runner::kWindowX, runner::kWindowY},
                           {runner::kWindowWidth, runner::kWindowHeight});
    }
};

TEST_F(EngineHostWindowTest, StaysHiddenUntilTheEngineDrawsAFrameAfterCreation)
{
    auto window = host();
    ASSERT_TRUE(open(*window));
    // The reference is to the fake's static record, so the same variable shows new values once
    // messages have been pumped.
    const fake_engine::Record& record = fake_engine::record();
    // The engine drew its first frame inside creation, before the callback existed.
    EXPECT_EQ(record.framesDrawn, 1);
    EXPECT_FALSE(IsWindowVisible(window->Handle()));

    // The redraw is a posted message, so the frame callback cannot run before messages are pumped.
    // Hidden before the callback and visible after it means that the callback itself shows the
    // window.
    ASSERT_TRUE(vorn_test::pumpUntil([&] { return IsWindowVisible(window->Handle()) != FALSE; }));
    EXPECT_EQ(record.frameCallbacks, 1);
    EXPECT_FALSE(record.visibleBeforeCallback);
    EXPECT_TRUE(record.visibleAfterCallback);
    EXPECT_TRUE(record.viewEmbedded);
    const RECT client = window->ClientRect();
    EXPECT_EQ(record.viewWidth, client.right - client.left);
    EXPECT_EQ(record.viewHeight, client.bottom - client.top);
}

TEST_F(EngineHostWindowTest, GivesTheEngineTheProjectAndRegistersThePluginsInOrder)
{
    // An argument with a space and an empty one show that the list arrives entry by entry, neither
    // joined and split again nor stripped of empty entries.
    auto window = host({"--account", "two words", ""});
    ASSERT_TRUE(open(*window));
    const fake_engine::Record& record = fake_engine::record();
    EXPECT_EQ(record.assetsPath, L"data\\app_assets");
    EXPECT_EQ(record.icuDataPath, L"data\\icudtl.dat");
    EXPECT_EQ(record.appLibraryPath, L"data\\app.so");
    EXPECT_FALSE(record.entryPointGiven);
    EXPECT_EQ(record.arguments, (std::vector<std::string>{"--account", "two words", ""}));

    const std::vector<std::string> order(runner::kPluginOrder.begin(), runner::kPluginOrder.end());
    EXPECT_EQ(record.registrarNames, order);
    // Runs parallel to runner::kPluginOrder: the loop below indexes it up to order.size(), so a
    // change to that list needs the same change here.
    const char* libraries[] = {"vorn_secure_storage", "vorn_local_auth",   "vorn_printing",
                               "vorn_screen_info",    "vorn_url_launcher", "vorn_window_manager"};
    ASSERT_EQ(record.plugins.size(), order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(record.plugins[i].first, libraries[i]);
        EXPECT_EQ(record.plugins[i].second, order[i]) << libraries[i];
    }
}

TEST_F(EngineHostWindowTest, RefusesToOpenWithoutAnEngineOrAView)
{
    // The first pass fails the engine, the second the view. An empty registrar list shows that
    // open() gave up before it registered a plug-in.
    for (const bool failEngine : {true, false}) {
        fake_engine::reset();
        fake_engine::options().failEngine = failEngine;
        fake_engine::options().failView = !failEngine;
        auto window = host();
        EXPECT_FALSE(open(*window)) << failEngine;
        EXPECT_TRUE(fake_engine::record().registrarNames.empty()) << failEngine;
    }
}

TEST_F(EngineHostWindowTest, CloseRequestDestroysTheWindowUnlessTheEngineHandlesIt)
{
    // With WM_CLOSE claimed, the fake answers 7, which must come back from SendMessageW with the
    // window still alive. In the second pass nothing is claimed, so the window's own handling must
    // destroy the window, the controller and the child view.
    for (const bool engineHandlesClose : {true, false}) {
        fake_engine::reset();
        if (engineHandlesClose) {
            fake_engine::options().claimedMessage = WM_CLOSE;
            fake_engine::options().claimedResult = 7;
        }
        auto window = host();
        ASSERT_TRUE(open(*window));
        HWND handle = window->Handle();
        const LRESULT result = SendMessageW(handle, WM_CLOSE, 0, 0);
        EXPECT_EQ(IsWindow(handle) != FALSE, engineHandlesClose);
        EXPECT_EQ(fake_engine::record().controllerDestroyed, !engineHandlesClose);
        if (engineHandlesClose) {
            EXPECT_EQ(result, 7);
        } else {
            EXPECT_FALSE(IsWindow(fake_engine::record().viewWindow));
        }
    }
}

TEST_F(EngineHostWindowTest, FontChangeReloadsTheSystemFonts)
{
    auto window = host();
    ASSERT_TRUE(open(*window));
    SendMessageW(window->Handle(), WM_FONTCHANGE, 0, 0);
    EXPECT_EQ(fake_engine::record().fontReloads, 1);
}

TEST_F(EngineHostWindowTest, DestroyingTheObjectShutsTheEngineDown)
{
    auto window = host();
    ASSERT_TRUE(open(*window));
    // Copied out first, since the object can no longer be asked for its handle after reset().
    HWND handle = window->Handle();
    window.reset();
    EXPECT_TRUE(fake_engine::record().controllerDestroyed);
    EXPECT_FALSE(IsWindow(handle));
}

}  // namespace
