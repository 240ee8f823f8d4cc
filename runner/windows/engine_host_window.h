#pragma once

#include "runner/windows/engine_project.h"
#include "runner/windows/engine_view_controller.h"
#include "runner/windows/win32_window.h"

#include <memory>

namespace vorn {

// The main window: hosts the engine's view, registers the native plug-ins and
// becomes visible with the engine's first frame.
class EngineHostWindow : public Win32Window {
public:
    explicit EngineHostWindow(const EngineProject& project);
    ~EngineHostWindow() override;

protected:
    LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override;
    bool AfterCreate() override;
    void BeforeTeardown() override;

private:
    EngineProject _project;
    std::unique_ptr<EngineViewController> _controller;
};

}  // namespace vorn
