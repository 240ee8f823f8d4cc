#pragma once

#include <windows.h>

namespace vorn {

// Windows calls whose effect cannot be read back: tests put recorders here.
struct SystemHooks {
    HRESULT(WINAPI* setWindowAttribute)(HWND window, DWORD attribute, LPCVOID value, DWORD size);
};

SystemHooks& systemHooks();

}  // namespace vorn
