#pragma once

#include <string>
#include <vector>

namespace vorn {

// Arguments longer than this many UTF-16 units are cut there.
inline constexpr size_t kMaxArgumentUnits = 32767;

// "" for a null or empty argument and for one that is not valid UTF-16.
std::string Utf16ToUtf8(const wchar_t* utf16);

// The process's arguments after the program path, as UTF-8; one that cannot be
// converted becomes "" and keeps its place.
std::vector<std::string> CommandLineArgumentsUtf8();
std::vector<std::string> CommandLineArgumentsUtf8(const wchar_t* commandLine);

}  // namespace vorn
