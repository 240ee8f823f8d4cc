#pragma once

#include <windows.h>

#include <string>

namespace vorn {

// A top-level window whose messages reach the object that opened it. The window
// class is registered with the first window and unregistered with the last
// object, so a process that outlives its windows leaves nothing behind.
class Win32Window {
public:
    struct Point {
        int x = 0;
        int y = 0;
    };
    struct Size {
        int width = 0;
        int height = 0;
    };

    Win32Window();
    virtual ~Win32Window();
    Win32Window(const Win32Window&) = delete;
    Win32Window& operator=(const Win32Window&) = delete;

    // Creates the window hidden, `origin` and `size` in logical units scaled to
    // the DPI of the monitor nearest to `origin`. False when it could not be
    // created or AfterCreate refused it.
    bool Open(const std::wstring& title, Point origin, Size size);
    // Whether the window was visible before.
    bool ShowNormal();
    void Teardown();
    // The window's own content: reparented into this window, kept filling it.
    void EmbedChild(HWND content);
    // Makes the destruction of the window end the thread's message loop.
    void SetQuitWhenClosed(bool quitWhenClosed);
    RECT ClientRect() const;
    HWND Handle() const { return _window; }

    // The title bar follows the user's app theme: dark exactly when apps are set
    // to the dark theme; unchanged when that setting cannot be read.
    static void ApplyTitleBarTheme(HWND window);
    static LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    static const wchar_t* WindowClassName();

protected:
    virtual LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    virtual bool AfterCreate();
    virtual void BeforeTeardown();

private:
    bool _quitWhenClosed = false;
    HWND _window = nullptr;
    HWND _childContent = nullptr;
};

}  // namespace vorn
