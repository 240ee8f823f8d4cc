/*
 * Windows entry point; the process exit code is whatever RunVornMail returns.
 */
#include "runner/windows/start_up.h"

#include <windows.h>

int APIENTRY wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int)
{
    return vorn::RunVornMail();
}
