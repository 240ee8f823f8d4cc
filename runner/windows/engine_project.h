#pragma once

#include <string>
#include <vector>

namespace vorn {

// Where the engine finds the application code and its assets, and what it hands
// to the application's entry point.
struct EngineProject {
    std::wstring assetsPath;
    std::wstring icuDataPath;
    std::wstring appLibraryPath;
    std::string entryPoint;  // empty: the application's default entry
    std::vector<std::string> entryPointArguments;

    // `folder` is resolved by the engine against the executable's folder.
    static EngineProject fromFolder(const std::wstring& folder);
};

}  // namespace vorn
