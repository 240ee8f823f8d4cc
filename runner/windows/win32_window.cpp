/*
 * Opens a top-level window and routes its messages to the C++ object that made it. Open passes the
 * object to CreateWindowExW, WindowProcedure stores it in the window's user data at WM_NCCREATE,
 * and later messages go from there to the virtual HandleMessage. Destruction can start in Teardown
 * or in Windows; both ways run Teardown, which clears the handles. A count of live objects, kept
 * without a lock, decides when the window class is unregistered.
 */
#include "runner/windows/win32_window.h"

#include "runner/windows/engine_api.h"
#include "runner/windows/resources/resource.h"
#include "runner/windows/system_hooks.h"
#include "runner/windows/win32_extras.h"

namespace vorn {

namespace {

constexpr wchar_t kWindowClassName[] = L"VORN_MAIL_RUNNER_WINDOW";
constexpr wchar_t kPersonalizeKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr wchar_t kLightThemeValue[] = L"AppsUseLightTheme";

// Live Win32Window objects; touched only on the UI thread.
int liveWindowCount = 0;

// Keeps the registration state of the one window class. Clearing the flag in unregister lets a
// window opened later register the class again.
class WindowClassRegistrar {
public:
    static WindowClassRegistrar& instance()
    {
        static WindowClassRegistrar registrar;
        return registrar;
    }

    const wchar_t* ensureRegistered()
    {
        if (!_registered) {
            WNDCLASSW windowClass{};
            windowClass.style = CS_HREDRAW | CS_VREDRAW;
            windowClass.lpfnWndProc = Win32Window::WindowProcedure;
            windowClass.hInstance = GetModuleHandleW(nullptr);
            windowClass.hIcon = LoadIconW(windowClass.hInstance, MAKEINTRESOURCEW(IDI_APP_ICON));
            windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
            windowClass.lpszClassName = kWindowClassName;
            RegisterClassW(&windowClass);
            _registered = true;
        }
        return kWindowClassName;
    }

    void unregister()
    {
        UnregisterClassW(kWindowClassName, GetModuleHandleW(nullptr));
        _registered = false;
    }

private:
    bool _registered = false;
};

// Makes the frame and title bar follow the window's DPI on Windows 10 builds that
// do not do it by themselves for per-monitor windows.
void enableNonClientDpiScaling(HWND window)
{
    // Looked up at run time because older Windows versions lack the function; without it the step
    // is skipped. FreeLibrary gives back the reference that LoadLibraryA took.
    HMODULE user32 = LoadLibraryA("User32.dll");
    if (!user32)
        return;
    using EnableNonClientDpiScalingFn = BOOL(WINAPI*)(HWND);
    auto enable = reinterpret_cast<EnableNonClientDpiScalingFn>(
        reinterpret_cast<void*>(GetProcAddress(user32, "EnableNonClientDpiScaling")));
    if (enable)
        enable(window);
    FreeLibrary(user32);
}

// Logical units to pixels, cut toward zero: 10 at a scale of 1.25 is 12.5 and gives 12.
int scaled(int value, double scale)
{
    return static_cast<int>(value * scale);
}

}  // namespace

Win32Window::Win32Window()
{
    ++liveWindowCount;
}

Win32Window::~Win32Window()
{
    // Counted down first, so that Teardown sees 0 for the last object and unregisters the class.
    // The derived part is already destroyed here, so BeforeTeardown runs this class's empty
    // version; a derived class that needs its own must call Teardown from its own destructor.
    --liveWindowCount;
    Teardown();
}

const wchar_t* Win32Window::WindowClassName()
{
    return kWindowClassName;
}

bool Win32Window::Open(const std::wstring& title, Point origin, Size size)
{
    // A window from an earlier Open is closed first. The class stays registered, since this object
    // is itself counted.
    Teardown();
    const wchar_t* windowClass = WindowClassRegistrar::instance().ensureRegistered();

    const POINT target{origin.x, origin.y};
    HMONITOR monitor = MonitorFromPoint(target, MONITOR_DEFAULTTONEAREST);
    // 96 DPI is a scale of 1; at 144 the scale is 1.5 and a width of 1280 becomes 1920 pixels.
    const double scale = VornGetDpiForMonitor(monitor) / 96.0;

    HWND window = CreateWindowExW(0, windowClass, title.c_str(), WS_OVERLAPPEDWINDOW, scaled(origin.x, scale),
                                  scaled(origin.y, scale), scaled(size.width, scale), scaled(size.height, scale),
                                  nullptr, nullptr, GetModuleHandleW(nullptr), this);
    if (!window)
        return false;
    ApplyTitleBarTheme(window);
    return AfterCreate();
}

LRESULT CALLBACK Win32Window::WindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    // WM_NCCREATE carries the pointer given to CreateWindowExW. Messages that come before it, such
    // as WM_GETMINMAXINFO, find no user data and get default handling. The handle is stored here
    // so that handlers running inside CreateWindowExW can already use it.
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        auto* self = static_cast<Win32Window*>(create->lpCreateParams);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        enableNonClientDpiScaling(window);
        self->_window = window;
        return DefWindowProcW(window, message, wparam, lparam);
    }
    if (auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(window, GWLP_USERDATA)))
        return self->HandleMessage(window, message, wparam, lparam);
    return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT Win32Window::HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_DESTROY:
        _window = nullptr;
        Teardown();
        if (_quitWhenClosed)
            PostQuitMessage(0);
        return 0;
    case WM_DPICHANGED: {
        // The rectangle Windows suggests for the new DPI holds edges, not sizes: left 100 and
        // right 1060 mean a width of 960.
        const auto* suggested = reinterpret_cast<const RECT*>(lparam);
        SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WM_SIZE: {
        if (_childContent) {
            const RECT client = ClientRect();
            MoveWindow(_childContent, client.left, client.top, client.right - client.left, client.bottom - client.top,
                       TRUE);
        }
        return 0;
    }
    case WM_ACTIVATE:
        if (_childContent)
            SetFocus(_childContent);
        return 0;
    case WM_DWMCOLORIZATIONCOLORCHANGED:
        ApplyTitleBarTheme(window);
        return 0;
    default:
        // The message's own window: after WM_DESTROY the handle is already forgotten,
        // and WM_NCDESTROY still needs its default handling.
        return DefWindowProcW(window, message, wparam, lparam);
    }
}

bool Win32Window::AfterCreate()
{
    return true;
}

void Win32Window::BeforeTeardown() {}

void Win32Window::Teardown()
{
    // Runs twice when the destruction starts here, now and again in the nested call through
    // WM_DESTROY, so an override must bear repetition.
    BeforeTeardown();
    if (_window) {
        // Forgotten first: the destruction comes back here through WM_DESTROY.
        HWND window = _window;
        _window = nullptr;
        DestroyWindow(window);
    }
    // It went with the window; its handle may be reused by another.
    _childContent = nullptr;
    if (liveWindowCount == 0)
        WindowClassRegistrar::instance().unregister();
}

bool Win32Window::ShowNormal()
{
    return ShowWindow(_window, SW_SHOWNORMAL);
}

void Win32Window::EmbedChild(HWND content)
{
    // Remembered so that WM_SIZE and WM_ACTIVATE can pass size and focus on to it. The first
    // fitting is done below, without waiting for a WM_SIZE.
    _childContent = content;
    SetParent(content, _window);
    const RECT client = ClientRect();
    MoveWindow(content, client.left, client.top, client.right - client.left, client.bottom - client.top, TRUE);
    SetFocus(content);
}

void Win32Window::SetQuitWhenClosed(bool quitWhenClosed)
{
    _quitWhenClosed = quitWhenClosed;
}

RECT Win32Window::ClientRect() const
{
    RECT client{};
    GetClientRect(_window, &client);
    return client;
}

void Win32Window::ApplyTitleBarTheme(HWND window)
{
    DWORD lightTheme = 0;
    DWORD size = sizeof lightTheme;
    const LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, kPersonalizeKey, kLightThemeValue, RRF_RT_REG_DWORD,
                                        nullptr, &lightTheme, &size);
    if (status != ERROR_SUCCESS)
        return;
    // The setting counts light as true, the window attribute counts dark as true: 0 becomes TRUE
    // and 1 becomes FALSE.
    const BOOL dark = lightTheme == 0;
    systemHooks().setWindowAttribute(window, DWMWA_USE_IMMERSIVE_DARK_MODE, &dark, sizeof dark);
}

}  // namespace vorn
