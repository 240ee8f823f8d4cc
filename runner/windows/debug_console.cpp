/*
 * Allocates a console, reopens stdout and stderr on it, then brings the C++ streams and the
 * engine's output in line.
 */
#include "runner/windows/debug_console.h"

#include "runner/windows/engine_api.h"

#include <windows.h>

#include <cstdio>
#include <io.h>
#include <iostream>

namespace vorn {

void CreateDebugConsole()
{
    // Fails if the process already has a console; the streams then stay untouched.
    if (!AllocConsole())
        return;
    FILE* unused = nullptr;
    if (freopen_s(&unused, "CONOUT$", "w", stdout) != 0)
        _dup2(_fileno(stdout), 1);
    if (freopen_s(&unused, "CONOUT$", "w", stderr) != 0)
        _dup2(_fileno(stdout), 2);
    std::ios::sync_with_stdio();
    VornResyncOutputStreams();
}

}  // namespace vorn
