#pragma once

namespace vorn {

// Opens a console for a program started under a debugger without one, and binds
// standard output and error to it.
void CreateDebugConsole();

}  // namespace vorn
