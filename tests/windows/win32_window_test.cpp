/*
 * Opens real windows through Win32Window and compares what Windows reports about them with what is
 * expected: class registration, scaled position and size, title-bar calls, the place of an
 * embedded child and the quit message. The fixture resets the fake engine before each test, and
 * the DPI is set through that engine's options. The window class, the theme value and the message
 * queue outlast a single test body, so tests must leave them as the next one expects.
 */
#include "runner/windows/win32_extras.h"
#include "runner/windows/win32_window.h"
#include "tests/windows/fake_engine/fake_engine.h"
#include "tests/windows/test_support.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using vorn::Win32Window;
using vorn_test::TitleBarRecorder;

class Win32WindowTest : public testing::Test {
protected:
    void SetUp() override { fake_engine::reset(); }

    static std::unique_ptr<Win32Window> opened()
    {
        auto window = std::make_unique<Win32Window>();
        // A failed expectation in this helper does not stop the test; the window object is
        // returned even when Open fails.
        EXPECT_TRUE(window->Open(L"test window", {10, 10}, {1280, 720}));
        return window;
    }

    static RECT windowRect(HWND window)
    {
        RECT rect{};
        GetWindowRect(window, &rect);
        return rect;
    }
};

bool classRegistered()
{
    WNDCLASSEXW info{};
    info.cbSize = sizeof info;
    // Asks Windows rather than a window object, so it also works when no such object exists.
    return GetClassInfoExW(GetModuleHandleW(nullptr), Win32Window::WindowClassName(), &info) != 0;
}

TEST_F(Win32WindowTest, IsCreatedHiddenAtTheOriginAndSizeScaledToTheMonitorDpi)
{
    struct Case {
        UINT dpi;
        RECT expected;
    };
    // Position and size are scaled by dpi / 96 and fractions are cut. At 120 the origin 10 becomes
    // 12.5, so 12; the width 1280 becomes 1600 and the right edge 12 + 1600 = 1612.
    const Case cases[] = {
        {96, {10, 10, 1290, 730}},
        {120, {12, 12, 1612, 912}},
        {144, {15, 15, 1935, 1095}},
        {192, {20, 20, 2580, 1460}},
    };
    for (const Case& c : cases) {
        // Has to be set before the window opens, since the scaling is checked on the freshly
        // opened window.
        fake_engine::options().dpi = c.dpi;
        auto window = opened();
        const RECT rect = windowRect(window->Handle());
        EXPECT_EQ(rect.left, c.expected.left) << c.dpi;
        EXPECT_EQ(rect.top, c.expected.top) << c.dpi;
        EXPECT_EQ(rect.right, c.expected.right) << c.dpi;
        EXPECT_EQ(rect.bottom, c.expected.bottom) << c.dpi;
        EXPECT_FALSE(IsWindowVisible(window->Handle())) << c.dpi;
    }
}

TEST_F(Win32WindowTest, ClassStaysRegisteredWhileAnyWindowObjectLives)
{
    // Holds only if no window object from an earlier test is still alive.
    EXPECT_FALSE(classRegistered());
    auto first = opened();
    auto second = opened();
    ASSERT_TRUE(classRegistered());
    WNDCLASSEXW info{};
    info.cbSize = sizeof info;
    GetClassInfoExW(GetModuleHandleW(nullptr), Win32Window::WindowClassName(), &info);
    EXPECT_EQ(info.style, static_cast<UINT>(CS_HREDRAW | CS_VREDRAW));
    EXPECT_EQ(info.hbrBackground, nullptr);

    first.reset();
    EXPECT_TRUE(classRegistered());
    EXPECT_TRUE(IsWindow(second->Handle()));

    // A torn-down window does not end the class while its object lives.
    second->Teardown();
    EXPECT_TRUE(classRegistered());
    second.reset();
    EXPECT_FALSE(classRegistered());

    // The class is gone by now, so this window can open only if the class is registered anew.
    auto third = opened();
    EXPECT_TRUE(IsWindow(third->Handle()));
}

// One test, so that no other test process changes the theme value meanwhile.
TEST_F(Win32WindowTest, TitleBarFollowsTheAppThemeWhenOpenedAndWhenColoursChange)
{
    struct Case {
        std::optional<DWORD> appsUseLightTheme;
        std::optional<BOOL> dark;  // nullopt: the title bar is left alone
    };
    const Case cases[] = {{0, TRUE}, {1, FALSE}, {std::nullopt, std::nullopt}};
    for (const Case& c : cases) {
        // Installed before the window opens, as the expected call is made during opening. Being
        // declared first, it also outlives the window.
        TitleBarRecorder recorder;
        vorn_test::setAppsUseLightTheme(c.appsUseLightTheme);
        auto window = opened();
        if (!c.dark) {
            EXPECT_TRUE(recorder.calls().empty());
            continue;
        }
        ASSERT_EQ(recorder.calls().size(), 1u);
        const auto& call = recorder.calls()[0];
        EXPECT_EQ(call.window, window->Handle());
        EXPECT_EQ(call.attribute, static_cast<DWORD>(DWMWA_USE_IMMERSIVE_DARK_MODE));
        EXPECT_EQ(call.value, *c.dark);
        EXPECT_EQ(call.size, sizeof(BOOL));
    }

    // A colourisation change reads the value as it is then.
    TitleBarRecorder recorder;
    vorn_test::setAppsUseLightTheme(0);
    auto window = opened();
    vorn_test::setAppsUseLightTheme(1);
    // SendMessageW runs the window procedure of a window on the same thread before it returns, so
    // the second call is already recorded on the next line.
    SendMessageW(window->Handle(), WM_DWMCOLORIZATIONCOLORCHANGED, 0, 0);
    ASSERT_EQ(recorder.calls().size(), 2u);
    EXPECT_EQ(recorder.calls()[0].value, TRUE);
    EXPECT_EQ(recorder.calls()[1].value, FALSE);
    // The registry value would outlast the process, so the test ends by removing it.
    vorn_test::setAppsUseLightTheme(std::nullopt);
}

TEST_F(Win32WindowTest, DpiChangeMovesTheWindowToTheSuggestedRectangle)
{
    auto window = opened();
    // 1920 by 1080 is the default 1280 by 720 at 144 DPI, but the position differs from the
    // opening one, so a window that only resized itself would fail.
    RECT suggested{100, 50, 100 + 1920, 50 + 1080};
    EXPECT_EQ(SendMessageW(window->Handle(), WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested)),
              0);
    const RECT rect = windowRect(window->Handle());
    EXPECT_EQ(rect.left, 100);
    EXPECT_EQ(rect.top, 50);
    EXPECT_EQ(rect.right, 2020);
    EXPECT_EQ(rect.bottom, 1130);
}

TEST_F(Win32WindowTest, EmbeddedChildFillsTheClientAreaAsItChanges)
{
    auto window = opened();
    // A WS_CHILD window cannot be created without a parent, so the message-only parent stands in
    // until EmbedChild gives it the real one.
    HWND child = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, HWND_MESSAGE, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(child, nullptr);
    window->EmbedChild(child);
    EXPECT_EQ(GetParent(child), window->Handle());

    auto expectFilled = [&](const char* when) {
        const RECT client = window->ClientRect();
        RECT childRect{};
        GetWindowRect(child, &childRect);
        // GetWindowRect answers in screen coordinates. The rectangle is converted as two points so
        // that it can be compared with the client area.
        MapWindowPoints(HWND_DESKTOP, window->Handle(), reinterpret_cast<POINT*>(&childRect), 2);
        EXPECT_EQ(childRect.left, client.left) << when;
        EXPECT_EQ(childRect.top, client.top) << when;
        EXPECT_EQ(childRect.right, client.right) << when;
        EXPECT_EQ(childRect.bottom, client.bottom) << when;
    };
    expectFilled("embedded");
    // SWP_NOMOVE makes the zero position ignored. The size messages are handled before the call
    // returns, so no pumping is needed.
    SetWindowPos(window->Handle(), nullptr, 0, 0, 800, 600, SWP_NOZORDER | SWP_NOMOVE | SWP_NOACTIVATE);
    expectFilled("resized");
}

TEST_F(Win32WindowTest, DestructionEndsTheMessageLoopOnlyWhenAskedTo)
{
    for (const bool quitWhenClosed : {false, true}) {
        auto window = opened();
        window->SetQuitWhenClosed(quitWhenClosed);
        DestroyWindow(window->Handle());
        EXPECT_EQ(window->Handle(), nullptr);
        MSG message;
        // Looks for the quit message alone and removes it, so that it cannot end a message loop in
        // a later test.
        const bool quitPosted = PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
        EXPECT_EQ(quitPosted, quitWhenClosed);
        if (quitPosted) {
            EXPECT_EQ(message.wParam, 0u);
        }
    }
}

}  // namespace
