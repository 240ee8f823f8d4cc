#pragma once

#include "runner/windows/engine_api.h"
#include "runner/windows/engine_project.h"

#include <optional>

namespace vorn {

// Owns the engine's view controller, and through it the engine and the view.
class EngineViewController {
public:
    // Creates the engine for `project`, then its view of the given physical size.
    // Either may fail: then engine() or view() is null.
    EngineViewController(int width, int height, const EngineProject& project);
    ~EngineViewController();
    EngineViewController(const EngineViewController&) = delete;
    EngineViewController& operator=(const EngineViewController&) = delete;

    VornEngine* engine() const { return _engine; }
    VornView* view() const { return _view; }
    HWND viewWindow() const;

    void forceRedraw();
    // The result when the engine or a plug-in handled the message.
    std::optional<LRESULT> handleTopLevelWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

private:
    VornViewController* _controller = nullptr;
    VornEngine* _engine = nullptr;
    VornView* _view = nullptr;
};

}  // namespace vorn
