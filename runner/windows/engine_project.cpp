/*
 * Builds the engine's paths by appending to one folder, so "data" gives "data\app.so"; entry point
 * and arguments stay empty.
 */
#include "runner/windows/engine_project.h"

namespace vorn {

EngineProject EngineProject::fromFolder(const std::wstring& folder)
{
    EngineProject project;
    project.assetsPath = folder + L"\\app_assets";
    project.icuDataPath = folder + L"\\icudtl.dat";
    project.appLibraryPath = folder + L"\\app.so";
    return project;
}

}  // namespace vorn
