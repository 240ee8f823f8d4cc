#pragma once

#include "runner/windows/engine_api.h"

namespace vorn {

// Hands each native plug-in the registrar of its name, in the shared order.
void RegisterPlugins(VornEngine* engine);

}  // namespace vorn
