#pragma once
// The UI engine's embedding interface and the native plug-ins' registration
// functions, as the runner calls them. The engine and each plug-in are their own
// DLL, bound by the system loader when the program starts; their export lists
// are engine/vorn_engine.def and, for the plug-ins, CMakeLists.txt.

#include <windows.h>

extern "C" {

typedef struct VornEngine VornEngine;
typedef struct VornViewController VornViewController;
typedef struct VornView VornView;
typedef struct VornPluginRegistrar VornPluginRegistrar;

// Paths are relative to the executable's folder unless absolute.
typedef struct VornEngineProject {
    size_t structSize;  // sizeof(VornEngineProject), for later additions
    const wchar_t* assetsPath;
    const wchar_t* icuDataPath;
    const wchar_t* appLibraryPath;
    const char* entryPoint;  // null or empty: the application's default entry
    int entryPointArgc;
    const char* const* entryPointArgv;  // UTF-8
} VornEngineProject;

typedef void (*VornFrameCallback)(void* userData);

// Null on failure.
VornEngine* VornEngineCreate(const VornEngineProject* project);
// Takes the engine over, also when it fails (then null). Sizes in physical pixels.
VornViewController* VornViewControllerCreate(int width, int height, VornEngine* engine);
// Shuts the view and the engine down and releases them.
void VornViewControllerDestroy(VornViewController* controller);
VornEngine* VornViewControllerGetEngine(VornViewController* controller);
VornView* VornViewControllerGetView(VornViewController* controller);
void VornViewControllerForceRedraw(VornViewController* controller);
// True when the engine or a plug-in handled the message; its result is in *result.
bool VornViewControllerHandleTopLevelWindowProc(VornViewController* controller, HWND window, UINT message,
                                               WPARAM wparam, LPARAM lparam, LRESULT* result);
HWND VornViewGetWindow(VornView* view);
VornPluginRegistrar* VornEngineGetPluginRegistrar(VornEngine* engine, const char* registrationName);
// The callback runs once, on the UI thread, after the next frame has been drawn.
void VornEngineSetNextFrameCallback(VornEngine* engine, VornFrameCallback callback, void* userData);
void VornEngineReloadSystemFonts(VornEngine* engine);
// 96 at 100 % scaling.
UINT VornGetDpiForMonitor(HMONITOR monitor);
// Points the engine's own output at a newly opened console.
void VornResyncOutputStreams(void);

// One per plug-in library, in the order the runner calls them.
void VornSecureStoragePluginRegister(VornPluginRegistrar* registrar);
void VornLocalAuthPluginRegister(VornPluginRegistrar* registrar);
void VornPrintingPluginRegister(VornPluginRegistrar* registrar);
void VornScreenInfoPluginRegister(VornPluginRegistrar* registrar);
void VornUrlLauncherPluginRegister(VornPluginRegistrar* registrar);
void VornWindowManagerPluginRegister(VornPluginRegistrar* registrar);

}  // extern "C"
