/*
 * Registers the native plug-ins with the engine, pairing each name with the function at the same
 * index.
 */
#include "runner/windows/plugin_registration.h"

#include "runner/runner_config.h"

#include <array>
#include <string>

namespace vorn {

namespace {

using RegisterFn = void (*)(VornPluginRegistrar*);

// Index for index beside runner::kPluginOrder.
constexpr std::array<RegisterFn, runner::kPluginOrder.size()> kRegisterFunctions = {
    VornSecureStoragePluginRegister, VornLocalAuthPluginRegister,   VornPrintingPluginRegister,
    VornScreenInfoPluginRegister,    VornUrlLauncherPluginRegister, VornWindowManagerPluginRegister,
};

}  // namespace

void RegisterPlugins(VornEngine* engine)
{
    // Index 0 pairs "SecureStoragePlugin" with VornSecureStoragePluginRegister; reordering one
    // array alone would hand a plug-in another's registrar.
    for (size_t i = 0; i < runner::kPluginOrder.size(); ++i) {
        // Copied because a string_view does not promise the terminating null that the C call
        // needs.
        const std::string name(runner::kPluginOrder[i]);
        kRegisterFunctions[i](VornEngineGetPluginRegistrar(engine, name.c_str()));
    }
}

}  // namespace vorn
