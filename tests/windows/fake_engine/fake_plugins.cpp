// The native plug-ins: each only tells the fake engine which registrar it got.
// Built once per plug-in DLL (VORN_FAKE_PLUGIN_FUNCTION names the one), or all
// at once for the test program.

#include "tests/windows/fake_engine/fake_engine.h"

#ifdef VORN_FAKE_PLUGIN_FUNCTION
#define FAKE_PLUGIN_API __declspec(dllexport)
#else
#define FAKE_PLUGIN_API
#endif

#define FAKE_PLUGIN(function, library)                                    \
    extern "C" FAKE_PLUGIN_API void function(VornPluginRegistrar* registrar) \
    {                                                                     \
        VornFakeEngineNotePlugin(registrar, library);                     \
    }

#ifdef VORN_FAKE_PLUGIN_FUNCTION
FAKE_PLUGIN(VORN_FAKE_PLUGIN_FUNCTION, VORN_FAKE_PLUGIN_LIBRARY)
#else
FAKE_PLUGIN(VornSecureStoragePluginRegister, "vorn_secure_storage")
FAKE_PLUGIN(VornLocalAuthPluginRegister, "vorn_local_auth")
FAKE_PLUGIN(VornPrintingPluginRegister, "vorn_printing")
FAKE_PLUGIN(VornScreenInfoPluginRegister, "vorn_screen_info")
FAKE_PLUGIN(VornUrlLauncherPluginRegister, "vorn_url_launcher")
FAKE_PLUGIN(VornWindowManagerPluginRegister, "vorn_window_manager")
#endif
