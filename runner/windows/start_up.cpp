/*
 * Runs the program on one thread: COM starts first, the engine window opens with the data folder
 * and the arguments, and the message loop then lasts until a quit message.
 */
#include "runner/windows/start_up.h"

#include "runner/runner_config.h"
#include "runner/windows/debug_console.h"
#include "runner/windows/engine_host_window.h"
#include "runner/windows/utf8_arguments.h"

#include <windows.h>

#include <objbase.h>

#include <memory>

namespace vorn {

int RunVornMail()
{
    // The parent's console is used when there is one; a new one is made only under a debugger.
    if (!AttachConsole(ATTACH_PARENT_PROCESS) && IsDebuggerPresent())
        CreateDebugConsole();
    // Plug-ins and the engine use COM on this thread; a failure here shows up there.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

    EngineProject project = EngineProject::fromFolder(L"data");
    project.entryPointArguments = CommandLineArgumentsUtf8();

    auto window = std::make_unique<EngineHostWindow>(project);
    const std::wstring title(runner::kWindowTitle.begin(), runner::kWindowTitle.end());
    if (!window->Open(title, {runner::kWindowX, runner::kWindowY}, {runner::kWindowWidth, runner::kWindowHeight}))
        return runner::kExitFailure;
    window->SetQuitWhenClosed(true);

    MSG message;
    // GetMessageW gives 0 for WM_QUIT and -1 for an error, so comparing with 0 ends the loop on
    // both.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }

    CoUninitialize();
    return runner::kExitSuccess;
}

}  // namespace vorn
