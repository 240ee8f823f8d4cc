#pragma once
// What the Linux and the Windows runner agree on. Plain C++ without Qt or Win32,
// so both hosts include it as it is.

#include "core/build_info.h"

#include <array>
#include <string_view>

namespace runner {

// The window's name until the application retitles it.
inline constexpr std::string_view kWindowTitle = "vorn_mail";

// In logical units; the Windows runner scales them to the monitor's DPI.
inline constexpr int kWindowX = 10;
inline constexpr int kWindowY = 10;
inline constexpr int kWindowWidth = 1280;
inline constexpr int kWindowHeight = 720;

inline constexpr int kExitSuccess = 0;
// The window, the engine or its view could not be created.
inline constexpr int kExitFailure = 1;

// Registration names of the native plug-ins, in the order they are registered.
inline constexpr std::array<std::string_view, 6> kPluginOrder = {
    "SecureStoragePlugin", "LocalAuthPlugin",   "PrintingPlugin",
    "ScreenInfoPlugin",    "UrlLauncherPlugin", "WindowManagerPlugin",
};

// The version shown by the application and compared with the update feed.
inline constexpr std::string_view kProductVersion = buildinfo::kProductVersion;
inline constexpr std::string_view kProductName = buildinfo::kProductName;

}  // namespace runner
