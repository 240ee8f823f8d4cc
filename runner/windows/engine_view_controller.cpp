/*
 * Turns an EngineProject into the engine's C structure, creates engine and view controller from
 * it, and forwards redraws and window messages to them. Construction stops at the first failure
 * and leaves the remaining pointers null, which the other methods check before calling the engine.
 */
#include "runner/windows/engine_view_controller.h"

#include <vector>

namespace vorn {

EngineViewController::EngineViewController(int width, int height, const EngineProject& project)
{
    // These pointers borrow from the strings in project, which outlives the create call below.
    std::vector<const char*> argv;
    argv.reserve(project.entryPointArguments.size());
    for (const std::string& argument : project.entryPointArguments)
        argv.push_back(argument.c_str());
    VornEngineProject properties{};
    properties.structSize = sizeof properties;
    properties.assetsPath = project.assetsPath.c_str();
    properties.icuDataPath = project.icuDataPath.c_str();
    properties.appLibraryPath = project.appLibraryPath.c_str();
    properties.entryPoint = project.entryPoint.empty() ? nullptr : project.entryPoint.c_str();
    properties.entryPointArgc = static_cast<int>(argv.size());
    properties.entryPointArgv = argv.data();

    VornEngine* engine = VornEngineCreate(&properties);
    if (!engine)
        return;
    // The engine belongs to this call from here on, even when it returns null, so the early return
    // below must not release it.
    _controller = VornViewControllerCreate(width, height, engine);
    if (!_controller)
        return;
    // Both are borrowed from the controller and end with it, so the destructor destroys only the
    // controller.
    _engine = VornViewControllerGetEngine(_controller);
    _view = VornViewControllerGetView(_controller);
}

EngineViewController::~EngineViewController()
{
    if (_controller)
        VornViewControllerDestroy(_controller);
}

HWND EngineViewController::viewWindow() const
{
    return _view ? VornViewGetWindow(_view) : nullptr;
}

void EngineViewController::forceRedraw()
{
    if (_controller)
        VornViewControllerForceRedraw(_controller);
}

std::optional<LRESULT> EngineViewController::handleTopLevelWindowProc(HWND window, UINT message, WPARAM wparam,
                                                                      LPARAM lparam)
{
    LRESULT result = 0;
    // A handled message may have the result 0, so "not handled" is told by nullopt and not by the
    // value.
    if (_controller && VornViewControllerHandleTopLevelWindowProc(_controller, window, message, wparam, lparam, &result))
        return result;
    return std::nullopt;
}

}  // namespace vorn
