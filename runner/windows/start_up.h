#pragma once

namespace vorn {

// The whole life of the program: console, COM, the engine's main window and the
// message loop. Gives the process exit code.
int RunVornMail();

}  // namespace vorn
