#include "runner/windows/engine_host_window.h"

#include "runner/windows/plugin_registration.h"

#include <cstdio>

namespace vorn {

EngineHostWindow::EngineHostWindow(const EngineProject& project) : _project(project) {}

EngineHostWindow::~EngineHostWindow()
{
    // The base destructor only reaches the base's BeforeTeardown.
    _controller.reset();
}

bool EngineHostWindow::AfterCreate()
{
    if (!Win32Window::AfterCreate())
        return false;
    const RECT frame = ClientRect();
    _controller = std::make_unique<EngineViewController>(frame.right - frame.left, frame.bottom - frame.top, _project);
    if (!_controller->engine() || !_controller->view()) {
        std::fputs("Failed to create view controller.\n", stderr);
        std::fflush(stderr);
        return false;
    }
    RegisterPlugins(_controller->engine());
    EmbedChild(_controller->viewWindow());
    VornEngineSetNextFrameCallback(
        _controller->engine(), [](void* self) { static_cast<EngineHostWindow*>(self)->ShowNormal(); }, this);
    // The first frame may have been drawn before the callback was set.
    _controller->forceRedraw();
    return true;
}

LRESULT EngineHostWindow::HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (_controller) {
        if (const auto result = _controller->handleTopLevelWindowProc(window, message, wparam, lparam))
            return *result;
    }
    if (message == WM_FONTCHANGE && _controller && _controller->engine())
        VornEngineReloadSystemFonts(_controller->engine());
    return Win32Window::HandleMessage(window, message, wparam, lparam);
}

void EngineHostWindow::BeforeTeardown()
{
    // Moved out first: destroying the view sends messages that come back here.
    std::unique_ptr<EngineViewController> controller = std::move(_controller);
}

}  // namespace vorn
