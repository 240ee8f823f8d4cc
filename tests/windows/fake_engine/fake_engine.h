#pragma once
// A stand-in for the UI engine and the native plug-ins: it records what the
// runner asks of it and draws a frame into its view when asked to redraw.
// Linked into the test program it is driven through options() and read through
// record(); built as the engine's DLL it takes its options from the environment
// and writes its record to the file VORN_FAKE_ENGINE_LOG names.

#include "runner/windows/engine_api.h"

#include <string>
#include <utility>
#include <vector>

extern "C" {
// Called by each fake plug-in with the registrar it was given.
void VornFakeEngineNotePlugin(VornPluginRegistrar* registrar, const char* library);
}

namespace fake_engine {

struct Options {
    UINT dpi = 96;
    bool failEngine = false;
    bool failView = false;
    // A top-level message the engine claims as handled, with its result.
    UINT claimedMessage = 0;
    LRESULT claimedResult = 0;
    // Close the top-level window once the first frame has been shown, as a user would.
    bool closeAfterFirstFrame = false;
};

struct Record {
    std::wstring assetsPath;
    std::wstring icuDataPath;
    std::wstring appLibraryPath;
    bool entryPointGiven = false;
    std::vector<std::string> arguments;
    int viewWidth = 0;
    int viewHeight = 0;
    HWND viewWindow = nullptr;
    std::vector<std::string> registrarNames;
    std::vector<std::pair<std::string, std::string>> plugins;  // library, the registrar name it got
    std::vector<UINT> offeredMessages;
    int framesDrawn = 0;
    int frameCallbacks = 0;
    // Taken around the first frame callback, from the view's top-level window.
    bool visibleBeforeCallback = false;
    bool visibleAfterCallback = false;
    bool viewEmbedded = false;
    bool classIcon = false;
    std::wstring titleAtCallback;
    RECT windowAtCallback{};
    int fontReloads = 0;
    bool controllerDestroyed = false;
};

Options& options();
Record& record();
void reset();

// How the DLL writes arguments into its record: any byte survives a text line.
inline std::string hexBytes(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace fake_engine
