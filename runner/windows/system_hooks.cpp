/*
 * Holds the process's one table of replaceable Windows calls, filled on first use.
 */
#include "runner/windows/system_hooks.h"

#include <dwmapi.h>

namespace vorn {

SystemHooks& systemHooks()
{
    static SystemHooks hooks{&DwmSetWindowAttribute};
    return hooks;
}

}  // namespace vorn
